#include "daemon/core/main_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/core/log_unit.h"
#include "daemon/core/modem_state.h"
#include "daemon/core/number_check.h"
#include "daemon/core/reset.h"
#include "daemon/core/sd_notify.h"
#include "daemon/core/signals.h"
#include "daemon/core/sim_status.h"
#include "daemon/core/smsserver.h"
#include "daemon/core/stats.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/serial_port.h"
#include "daemon/modem/signal_pacing.h"
#include "daemon/platform/platform.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/sendqueue/scheduler.h"

static constexpr char log_unit[] = "bolm";


namespace {
constexpr long pass_wait_ms = 1000;
// "/dev" itself is refused: a device path needs more than the folder's four characters.
constexpr size_t max_invalid_tty_path_len = 4;
constexpr unsigned sigusr2_answer_id = 4294967295u;

int max_of(int a, int b)
{
    return a > b ? a : b;
}

void write_fifo_line(const char *line, int n)
{
    if (n > 0) {
        (void)send_to_ld_fifo(line, n);
    }
}

// Another process asks for a re-registration by creating the file; only this modem's daemon
// consumes it.
void consume_reregister_request()
{
    char path[64];
    int n = snprintf(path, sizeof path, "%s.%d", "/var/run/reregister_now", modem_state.modem_index);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        return;
    }
    char real_path[512];
    if (fixed_path(path, real_path, sizeof real_path) != 0 || unlink(real_path) != 0) {
        return;
    }
    LOG(3, "debug: %s: %d: %s: tty[%s]: Re-register modem. Call reset modem.");
    resetmodem2(modem_state.ttyfd, "AT+CFUN=1");
}

// Waits up to a second for the serial port or the command socket. Negative descriptors stay
// out of the wait set. On return tty_ready / comm_ready tell what is readable.
void wait_for_input(bool *tty_ready, bool *comm_ready)
{
    int fds[2];
    int roles[2]; // 0 serial port, 1 command socket
    int n = 0;
    if (modem_state.ttyfd >= 0) {
        fds[n] = modem_state.ttyfd;
        roles[n++] = 0;
    }
    if (modem_state.commfd >= 0) {
        fds[n] = modem_state.commfd;
        roles[n++] = 1;
    }
    *tty_ready = false;
    *comm_ready = false;
    long left_ms = pass_wait_ms;
    for (;;) {
        bool ready[2] = {false, false};
        long remaining = 0;
        int r = plat().wait_readable(fds, n, left_ms, ready, &remaining);
        if (r < 0 && errno == EINTR) {
            LOG(5, "debug: %s: %d: %s: tty[%s]: Select was interupted.");
            left_ms = remaining;
            if (left_ms > 0) {
                continue;
            }
            return;
        }
        if (r > 0) {
            for (int i = 0; i < n; ++i) {
                if (ready[i]) {
                    *(roles[i] == 0 ? tty_ready : comm_ready) = true;
                }
            }
        }
        return;
    }
}

void answer_sigusr2()
{
    int owed = take_sigusr2_count();
    for (int i = 0; i < owed; ++i) {
        LOG(3, "debug: %s: %d: %s: tty[%s]: sigusr2 was triggered. Preempt current send job.");
        char line[64];
        int n = modem_state.modem_enabled == 1
                    ? snprintf(line, sizeof line, "Msg_Modem:%d:%d:%u%s", modem_state.modem_index,
                               1, sigusr2_answer_id, "\n")
                    : snprintf(line, sizeof line, "busy:%d%s", modem_state.modem_index, "\n");
        write_fifo_line(line, n);
    }
}

void run_periodic_duties()
{
    time_t now = plat().now_s();
    if (now - modem_state.last_sweep_time > sweep_period_s) {
        receive_new_sms();
        process_rec_unread();
        modem_state.last_sweep_time = plat().now_s();
    }
    if (modem_state.modem_enabled == 0) {
        check_allow_send_timeout(modem_state.ttyfd);
    }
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
        LOG(1, "debug: %s: %d: %s: tty[%s]: ERROR! BOLM started with no arguments!");
        return 1;
    }
    modem_state.disabled_since = plat().now_s();
    int last = argc - 1;
    copy_text(modem_state.global_ttySX, argv[last]);
    LOG(1, "debug: %s: %d: %s: tty[%s]: Starting BOLM on %s, argv[%d]: [%s]",
        modem_state.global_ttySX, last, argv[last]);
    if (strlen(modem_state.global_ttySX) <= max_invalid_tty_path_len) {
        LOG(1, "debug: %s: %d: %s: tty[%s]: ERROR! BOLM started invalid global_ttySX: [%s]!",
            modem_state.global_ttySX);
        return 1;
    }
    modem_state.modem_index = tty_to_modem_index(modem_state.global_ttySX);
    install_early_signal_handlers();

    modem_state.unix_sockfd = start_unix_domain("/var/run/UNIXSOCKET");
    if (modem_state.unix_sockfd < 0) {
        LOG(2, "%s: %d: %s: tty[%s]: Cannot open Unix Domain Socket\n");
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

    modem_state.ttyfd = getserialfd();
    modem_state.commfd = smsserver_open_commfd();
    modem_state.max_fd = max_of(max_of(modem_state.ttyfd, modem_state.commfd), 0);

    if (shm_status_attach() != 0) {
        return 0;
    }
    (void)sd_notify_status("waiting for the load distributor to open /var/run/LD_FIFO");
    initialize_ld_fifo();
    if (shm_aux_attach() != 0) {
        return 1;
    }

    LOG(2, "%s: %d: %s: tty[%s]: Main startup. Calling resetmodem(ttyfd:%d)\n", modem_state.ttyfd);
    (void)sd_notify_status("resetting and initialising the modem");
    resetmodem(modem_state.ttyfd);
    update_signal_strength(modem_state.ttyfd);

    if (modem_state.modem_enabled == 1 && modem_state.free_announced == 0) {
        char line[32];
        write_fifo_line(line, snprintf(line, sizeof line, "free:%d%s", modem_state.modem_index, "\n"));
        modem_state.free_announced = 1;
    }
    modem_state.last_rate_update_time = plat().now_s();
    modem_state.last_sweep_time = modem_state.last_rate_update_time;

    LOG(4, "%s: %d: %s: tty[%s]: Send time setting sms.");
    send_time_settings_message();
    LOG(4, "%s: %d: %s: tty[%s]: Check unfinished_jobs file.");
    sendqueue_jobs_add_all_unfinished_jobs_file();
    LOG(4, "%s: %d: %s: tty[%s]: Start main loop.");
    (void)sd_notify_ready("modem initialised, serving jobs");
    return -1;
}

void main_loop_pass()
{
    consume_reregister_request();

    bool tty_ready = false;
    bool comm_ready = false;
    wait_for_input(&tty_ready, &comm_ready);

    act_on_signals();
    answer_sigusr2();

    if (tty_ready) {
        receive_new_sms();
    }
    if (comm_ready) {
        smsserver_process_cmds();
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
}
