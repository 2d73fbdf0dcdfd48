#include "daemon/core/main_loop.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/core/instance_lock.h"
#include "daemon/core/sd_notify.h"
#include "daemon/core/signals.h"
#include "daemon/core/smsserver.h"
#include "daemon/core/stats.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/reset.h"
#include "daemon/modem/serial_port.h"
#include "daemon/modem/signal_pacing.h"
#include "daemon/modem/sim_status.h"
#include "daemon/peers/command_senders.h"
#include "daemon/peers/smsserver_out.h"
#include "daemon/platform/platform.h"
#include "daemon/receive/concat_store.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/sendqueue/number_check.h"
#include "daemon/sendqueue/outbox.h"
#include "daemon/sendqueue/scheduler.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"
#include "daemon/state/published_state.h"

static constexpr char log_unit[] = "bolm";

namespace
{
constexpr long pass_wait_ms = 1000;
// "/dev" itself is refused: a device path needs more than the folder's four characters.
constexpr size_t max_invalid_tty_path_len = 4;
// A port that went away is tried again this often.
constexpr long port_reopen_pause_s = 30;
// Start-up and the main loop log under the names operators filter on.
constexpr char startup_func[] = "main";

int max_of(int a, int b)
{
    return a > b ? a : b;
}

void write_fifo_line(const char *line, int n)
{
    if (n > 0) {
        // A failed write is logged there; a status line is not held for later.
        (void)send_to_ld_fifo(line, n);
    }
}

// Another process asks for a re-registration by creating the file; only this modem's daemon
// consumes it. An inotify watch on its folder tells when it appears, so an idle pass asks
// nothing of the file system; where no watch can be set up, every pass tries the unlink.
struct reregister_watch {
    int fd = -1;
    // The folder the watch (or its failure) belongs to; another root means set up again.
    char folder[512] = "";
    bool tried = false;
    // The modem whose file was last looked for: a request left for another index is looked
    // for again when the index changes.
    int looked_for_index = -1;
    // The folder the watch is on: a folder renamed away, replaced or mounted over keeps its
    // watch on the old one, so every pass compares the name's folder with it.
    dev_t dev = 0;
    ino_t ino = 0;
};
// Owned by the main loop and kept outside the state record: a test's reset of the record must
// not drop the inotify descriptor without closing it.
reregister_watch rr_watch;

constexpr char reregister_folder[] = "/var/run";
constexpr char reregister_name[] = "reregister_now";

void close_reregister_watch()
{
    if (rr_watch.fd >= 0) {
        (void)close(rr_watch.fd);
    }
    rr_watch = reregister_watch{};
}

// Removes this modem's request file; only the one that removed it re-registers.
void take_reregister_request()
{
    char path[64];
    int n = snprintf(path, sizeof path, "%s/%s.%d", reregister_folder, reregister_name,
                     modem_state.modem_index);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        return;
    }
    char real_path[512];
    if (fixed_path(path, real_path, sizeof real_path) != 0 || unlink(real_path) != 0) {
        return;
    }
    DEBUG_LOG_AS(startup_func, 3, "Re-register modem. Call reset modem.");
    resetmodem2(modem_state.ttyfd, "AT+CFUN=1");
}

// Sets the watch up once per folder; a request that was there before it is taken at once.
void ensure_reregister_watch()
{
    char folder[sizeof rr_watch.folder];
    if (fixed_path(reregister_folder, folder, sizeof folder) != 0) {
        folder[0] = '\0';
    }
    struct stat st {
    };
    bool same_folder = rr_watch.fd < 0 || (stat(folder, &st) == 0 && st.st_dev == rr_watch.dev &&
                                           st.st_ino == rr_watch.ino);
    if (rr_watch.tried && strcmp(folder, rr_watch.folder) == 0 && same_folder) {
        if (rr_watch.fd >= 0 && rr_watch.looked_for_index != modem_state.modem_index) {
            rr_watch.looked_for_index = modem_state.modem_index;
            take_reregister_request();
        }
        return;
    }
    close_reregister_watch();
    rr_watch.tried = true;
    (void)copy_text(rr_watch.folder, folder);
    if (folder[0] == '\0') {
        return;
    }
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // The folder's identity first: a change between the two is seen at the next pass.
    if (stat(folder, &st) != 0 ||
        inotify_add_watch(fd, folder, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        (void)close(fd);
        return;
    }
    rr_watch.dev = st.st_dev;
    rr_watch.ino = st.st_ino;
    rr_watch.fd = fd;
    rr_watch.looked_for_index = modem_state.modem_index;
    take_reregister_request();
}

// Reads what the watch has queued: true when this modem's file may have appeared (also when
// events were lost). A folder that went away drops the watch; the next pass sets it up again.
bool drain_reregister_watch()
{
    char own[32];
    int own_len = snprintf(own, sizeof own, "%s.%d", reregister_name, modem_state.modem_index);
    bool seen = false;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t got = read(rr_watch.fd, buf, sizeof buf);
        if (got <= 0) {
            return seen;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
            const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
            if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                seen = true;
            } else if ((ev->mask & IN_IGNORED) != 0) {
                close_reregister_watch();
                return true;
            } else if (ev->len > 0 && own_len > 0 && strncmp(ev->name, own, sizeof own) == 0) {
                seen = true;
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
    }
}

// With the fast dialogue, messages announced during the last pass are read in this one
// without a second's wait for input first. The queue is emptied whenever it is read, so
// this never repeats without a new announcement.
bool announcements_in_hand()
{
    return modem_state.fast_dialogue == 1 && modem_state.cmti_queue[0] != '\0';
}

// Waits up to a second for the serial port, the command socket or this modem's re-register
// file. Negative descriptors stay out of the wait set. On return tty_ready / comm_ready tell
// what is readable and reregister_seen whether the request file may be there.
void wait_for_input(bool *tty_ready, bool *comm_ready, bool *reregister_seen)
{
    int fds[3];
    int roles[3]; // 0 serial port, 1 command socket, 2 re-register watch
    int n = 0;
    if (modem_state.ttyfd >= 0) {
        fds[n] = modem_state.ttyfd;
        roles[n++] = 0;
    }
    if (modem_state.commfd >= 0) {
        fds[n] = modem_state.commfd;
        roles[n++] = 1;
    }
    if (rr_watch.fd >= 0) {
        fds[n] = rr_watch.fd;
        roles[n++] = 2;
    }
    *tty_ready = false;
    *comm_ready = false;
    *reregister_seen = false;
    long left_ms = announcements_in_hand() ? 0 : pass_wait_ms;
    for (;;) {
        bool ready[3] = {false, false, false};
        long remaining = 0;
        unsigned long wakeups = platform_signal_wakeups();
        int r = plat().wait_readable(fds, n, left_ms, ready, &remaining);
        int err = errno;
        // The platform acts on a signal and waits on; the line still tells of each one.
        for (unsigned long w = platform_signal_wakeups(); w != wakeups; ++wakeups) {
            DEBUG_LOG_AS(startup_func, 5, "Select was interupted.");
        }
        if (r < 0 && err == EINTR) {
            left_ms = remaining;
            if (left_ms > 0) {
                continue;
            }
            return;
        }
        bool other_ready = false;
        if (r > 0) {
            for (int i = 0; i < n; ++i) {
                if (!ready[i]) {
                    continue;
                }
                if (roles[i] == 2) {
                    *reregister_seen = drain_reregister_watch();
                } else {
                    *(roles[i] == 0 ? tty_ready : comm_ready) = true;
                    other_ready = true;
                }
            }
        }
        // Another file in the folder is no reason to end the wait early.
        if (r > 0 && !other_ready && !*reregister_seen && remaining > 0 && rr_watch.fd >= 0) {
            left_ms = remaining;
            continue;
        }
        return;
    }
}

// A wall clock set back would hold every period until it caught up: a start in the future
// becomes now.
void restart_periods_from_the_future(time_t now)
{
    for (time_t *start : {&modem_state.last_sweep_time, &modem_state.last_rate_update_time,
                          &modem_state.disabled_since, &modem_state.port_reopen_tried}) {
        if (*start > now) {
            *start = now;
        }
    }
}

void run_periodic_duties()
{
    time_t now = plat().now_s();
    restart_periods_from_the_future(now);
    if (modem_state.port_closed != 0 &&
        now - modem_state.port_reopen_tried >= port_reopen_pause_s) {
        resetmodem(modem_state.ttyfd);
        now = plat().now_s();
    }
    // The sweep sets the routing again too: a modem that gave it up stores new messages
    // unannounced, and only the sweep finds them.
    if (now - modem_state.last_sweep_time > sweep_period_s || routing_restore_due(now)) {
        if (restore_message_routing(modem_state.ttyfd) != -2) {
            receive_new_sms();
            process_rec_unread();
        }
        modem_state.last_sweep_time = plat().now_s();
    }
    if (modem_state.modem_enabled == 0) {
        check_allow_send_timeout(modem_state.ttyfd);
    }
    concat_duty();
    long minutes = static_cast<long>(plat().now_s() - modem_state.last_rate_update_time) / 60;
    if (minutes >= rate_update_period_min) {
        update_signal_strength(modem_state.ttyfd);
        update_rates(static_cast<unsigned>(minutes));
        modem_state.recv_in_period = 0;
        modem_state.sent_in_period = 0;
        modem_state.last_rate_update_time = plat().now_s();
    }
}
} // namespace

void update_rates(unsigned minutes)
{
    if (minutes == 0) {
        return;
    }
    modem_state.send_rate = static_cast<int>(modem_state.sent_in_period / minutes);
    modem_state.recv_rate = static_cast<int>(modem_state.recv_in_period / minutes);
}

int bolm_startup(int argc, char **argv)
{
    if (argc < 2) {
        DEBUG_LOG_AS(startup_func, 1, "ERROR! BOLM started with no arguments!");
        return 1;
    }
    int option_status = bolm_command_line_options(argc, argv);
    if (option_status >= 0) {
        return option_status;
    }
    modem_state.disabled_since = plat().now_s();
    int last = argc - 1;
    copy_text(modem_state.global_ttySX, argv[last]);
    DEBUG_LOG_AS(startup_func, 1, "Starting BOLM on %s, argv[%d]: [%s]", modem_state.global_ttySX,
                 last, argv[last]);
    if (strlen(modem_state.global_ttySX) <= max_invalid_tty_path_len) {
        DEBUG_LOG_AS(startup_func, 1, "ERROR! BOLM started invalid global_ttySX: [%s]!",
                     modem_state.global_ttySX);
        return 1;
    }
    modem_state.modem_index = tty_to_modem_index(modem_state.global_ttySX);
    pid_t holder = 0;
    if (instance_lock_take(modem_state.modem_index, modem_state.global_ttySX, &holder) ==
        INSTANCE_LOCK_HELD_BY_OTHER) {
        return 1;
    }
    install_early_signal_handlers();

    modem_state.unix_sockfd = start_unix_domain("/var/run/UNIXSOCKET");
    if (modem_state.unix_sockfd < 0) {
        LOG_AS(startup_func, 2, "Cannot open Unix Domain Socket\n");
        return 1;
    }
    open_syslog_for_modem(modem_state.modem_index);

    read_stats_file(modem_state.modem_index);
    read_international_dialing_config();
    install_signal_handlers();

    modem_state.number_of_modems = get_number_of_modems();
    write_pid_file(modem_state.global_ttySX);

    char banner[256];
    int n = snprintf(banner, sizeof banner, "debug: %s: %s: global_ttySX:[%s]  argv[%d]:[%s]",
                     log_unit, "main", modem_state.global_ttySX, last, argv[last]);
    if (n > 0) {
        syslog_send(LOG_DEBUG, banner);
    }

    // Without its port or its command socket the daemon could only fail: the supervisor
    // restarts it with its own back-off.
    modem_state.ttyfd = getserialfd();
    if (modem_state.ttyfd < 0) {
        return 1;
    }
    platform_set_port_fault_hook(serial_port_fault);
    command_senders_configure();
    modem_state.commfd = smsserver_open_commfd();
    if (modem_state.commfd < 0) {
        return 1;
    }
    modem_state.max_fd = max_of(max_of(modem_state.ttyfd, modem_state.commfd), 0);

    if (shm_status_attach() != 0) {
        fprintf(stderr, "bolm: %s: no status segment of key %d: %s; start-up ends\n",
                modem_state.global_ttySX, shm_status_key(), strerror(errno));
        return 0;
    }
    (void)sd_notify_status("waiting for the load distributor to open /var/run/LD_FIFO");
    initialize_ld_fifo();
    if (shm_aux_attach() != 0) {
        return 1;
    }

    // A signal that came while nothing waited is acted on before the modem is touched.
    act_on_signals();
    LOG_AS(startup_func, 2, "Main startup. Calling resetmodem(ttyfd:%d)\n", modem_state.ttyfd);
    // From here on STATUS= follows every change of the modem's state.
    published_state_set_notifier([](const char *status) { (void)sd_notify_status(status); });
    resetmodem(modem_state.ttyfd);
    update_signal_strength(modem_state.ttyfd);

    if (modem_state.modem_enabled == 1 && modem_state.free_announced == 0) {
        char line[32];
        write_fifo_line(line,
                        snprintf(line, sizeof line, "free:%d%s", modem_state.modem_index, "\n"));
        modem_state.free_announced = 1;
    }
    modem_state.last_rate_update_time = plat().now_s();
    modem_state.last_sweep_time = modem_state.last_rate_update_time;

    LOG_AS(startup_func, 4, "Send time setting sms.");
    send_time_settings_message();
    LOG_AS(startup_func, 4, "Check unfinished_jobs file.");
    sendqueue_jobs_add_all_unfinished_jobs_file();
    LOG_AS(startup_func, 4, "Start main loop.");
    published_state_update();
    (void)sd_notify_ready(published_state_text());
    return -1;
}

int bolm_command_line_options(int argc, char **argv)
{
    static constexpr char usage[] =
        "Usage: bolm [--help | --version] TTY\n"
        "The message daemon of one modem. TTY, the last argument, is the modem's serial port:\n"
        "/dev/ttyMU1a is modem 0 ... /dev/ttyMU1h modem 7 (any other path: modem 0).\n"
        "  --help     print this text and exit\n"
        "  --version  print the version and exit\n"
        "Runs until SIGTERM, SIGINT or SIGHUP (exit status 0); a start-up that fails ends with\n"
        "status 1 (0 when the status segment is missing).\n";
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            continue;
        }
        if (strcmp(arg, "--help") == 0) {
            fputs(usage, stdout);
            return 0;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("bolm %s\n", bolm_version);
            return 0;
        }
        fprintf(stderr, "bolm: unknown option %s\n%s", arg, usage);
        return 1;
    }
    return -1;
}

void main_loop_pass()
{
    ensure_reregister_watch();
    if (rr_watch.fd < 0) {
        take_reregister_request();
    }

    bool tty_ready = false;
    bool comm_ready = false;
    bool reregister_seen = false;
    wait_for_input(&tty_ready, &comm_ready, &reregister_seen);
    if (reregister_seen) {
        take_reregister_request();
    }

    act_on_signals();
    // Held outcomes go before any that this pass may add.
    sendqueue_outbox_retry();

    if (tty_ready) {
        receive_new_sms();
    }
    if (comm_ready) {
        smsserver_take_waiting_cmds();
    }
    if (modem_state.pdu_mode_status != modem_state.pdu_mode_status_config) {
        (void)issue_init_commands(modem_state.ttyfd);
    }
    (void)sendqueue_send_next(modem_state.ttyfd);
    if (modem_state.pdu_mode_status_config == 0 &&
        modem_state.modem_enctype != modem_state.user_enctype) {
        (void)set_modem_encoding(modem_state.user_enctype);
    }
    CMTI_process_queue();
    run_periodic_duties();
    published_state_update();
}
