#include "daemon/modem/sim_status.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/modem/modem_init.h"
#include "daemon/platform/platform.h"
#include "daemon/platform/run_files.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "bolm";

namespace
{
constexpr int status_segment_id = 99;
constexpr int aux_segment_id = 9;
constexpr size_t aux_segment_size = 5;
constexpr char ld_fifo_path[] = "/var/run/LD_FIFO";
constexpr long ld_fifo_retry_ms = 1000;
constexpr time_t ld_fifo_reopen_log_pause_s = 60;

struct disabling_row {
    const char *indication;
    const char *status_text;
};

constexpr disabling_row disabling_rows[] = {
    {"+WIND: 0", "Disabled - No SIM"},
    {"+WIND: 1", "Disabled - SIM Inactive"},
};

int segment_key(int id)
{
    const char *root = fixed_path_root();
    if (root != nullptr && root[0] != '\0') {
        return static_cast<int>(ftok(root, id));
    }
    return id;
}

// Whether the last write found the pipe full: said once until the reader takes lines again.
bool ld_fifo_full_told = false;

constexpr unsigned answer_id = 4294967295u;

int free_line(char *line, size_t size)
{
    return snprintf(line, size, "free:%d%s", modem_state.modem_index, "\n");
}

// The state a line tells the load distributor (the ld_fifo_state_told letters); 0 for a job's
// outcome.
char state_told_by(const char *line, int length)
{
    std::string_view l(line, static_cast<size_t>(length));
    if (l.starts_with("free:")) {
        return 'F';
    }
    if (l.starts_with("busy:")) {
        return 'b';
    }
    char answer_end[24];
    int n = snprintf(answer_end, sizeof answer_end, ":1:%u\n", answer_id);
    return n > 0 && l.starts_with("Msg_Modem:") && l.ends_with(answer_end) ? 'f' : 0;
}

// A state line the FIFO did not take, or any line when its reader may be gone (a new one
// knows nothing): the load distributor is to be told the modem's state again.
void state_lost()
{
    modem_state.ld_fifo_state_owed = true;
    modem_state.ld_fifo_state_told = 0;
}

// Opens the FIFO for writing without waiting for a reader (ENXIO while there is none), never
// through a link and only when it is a FIFO of root's or this daemon's user. The descriptor
// stays non-blocking: a reader that stops reading fills the pipe, and a full pipe must cost
// a held outcome, not the daemon. A line is shorter than PIPE_BUF, so it goes in whole or
// not at all. Returns it (never 0, which the state record reads as "not opened"), or -1 with
// the reason in *err.
int open_for_writes(int *err)
{
    char path[4096];
    if (fixed_path(ld_fifo_path, path, sizeof path) != 0) {
        *err = ENAMETOOLONG;
        return -1;
    }
    int fd = run_file_open(path, O_WRONLY | O_NONBLOCK, S_IFIFO);
    *err = errno;
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        *err = errno;
        (void)close(fd);
        fd = moved;
    }
    return fd;
}

void *attach(int id, int flags)
{
    void *at = shmat(id, nullptr, flags);
    return at == reinterpret_cast<void *>(-1) ? nullptr : at;
}
} // namespace

void update_sim_status(const char *text)
{
    if (text == nullptr) {
        return;
    }
    for (const disabling_row &row : disabling_rows) {
        if (strstr(text, row.indication) == nullptr) {
            continue;
        }
        LOG(2, "Received a %s. Disabling the modem.\n", row.indication);
        sim_status_disable(row.status_text);
        modem_state.ready_answer_owed = 0; // the next ready indication is a new start
        if (modem_state.reset_setting_up != 0) {
            modem_state.setup_lost = 1;
        }
    }
    if (strstr(text, "+WIND: 4") == nullptr) {
        return;
    }
    LOG(2, "Received a %s. Enabling the modem.\n", "+WIND: 4");
    shm_status_set_byte('1');
    (void)copy_text(modem_state.sim_status, "Enabled");
    modem_state.modem_enabled = 1;
    modem_state.sim_ready_since_reset = 1;
    // Not inside a run already going: that run re-sends every command anyway. Nor for the
    // answer to the last run's AT+WIND=9: a run for it would ask again, without end.
    bool answer_to_the_run =
        modem_state.ready_answer_owed != 0 &&
        (modem_state.ready_answer_due_by == 0 || plat().now_s() <= modem_state.ready_answer_due_by);
    modem_state.ready_answer_owed = 0;
    modem_state.ready_answer_due_by = 0;
    if (modem_state.reinit_on_ready == 1 && !init_commands_in_progress() && !answer_to_the_run) {
        (void)issue_init_commands(modem_state.ttyfd);
    }
    if (modem_state.free_announced == 0) {
        char line[32];
        int n = free_line(line, sizeof line);
        if (n > 0 && static_cast<size_t>(n) < sizeof line && send_to_ld_fifo(line, n) == 1) {
            modem_state.free_announced = 1;
        }
    }
}

void sim_status_disable(const char *status_text)
{
    shm_status_set_byte('0');
    (void)copy_text(modem_state.sim_status, status_text);
    modem_state.disabled_since = plat().now_s();
    modem_state.modem_enabled = 0;
}

void initialize_ld_fifo()
{
    int err = 0;
    // Opened without blocking and retried through the platform's waits, so a signal at any
    // moment of the wait is acted on (SIGTERM ends the daemon before the modem is touched)
    // and the wait is visible in the log.
    bool told = false;
    int fd = open_for_writes(&err);
    while (fd < 0 && err == ENXIO) {
        if (!told) {
            LOG(2, "Waiting for the load distributor to open %s\n", ld_fifo_path);
            told = true;
        }
        (void)plat().wait_readable(nullptr, 0, ld_fifo_retry_ms, nullptr, nullptr);
        fd = open_for_writes(&err);
    }
    if (fd >= 0 && told) {
        LOG(2, "The load distributor has opened %s\n", ld_fifo_path);
    }
    modem_state.ld_fifo_fd = fd;
    if (fd < 0) {
        LOG(2, "FIFO opening error\n");
        LOG(2, "%s: %s\n", ld_fifo_path, run_file_refusal(err));
        modem_state.ld_fifo_reopen_failing = true;
        modem_state.ld_fifo_reopen_logged_s = plat().now_s();
    }
}

int ld_fifo_reopen()
{
    if (modem_state.ld_fifo_fd > 0) {
        return 1;
    }
    if (modem_state.ld_fifo_fd == 0) {
        return 0; // the start-up has not opened it yet
    }
    int err = 0;
    int fd = open_for_writes(&err);
    if (fd >= 0) {
        modem_state.ld_fifo_fd = fd;
        modem_state.ld_fifo_reopen_failing = false;
        LOG(2, "The load distributor has opened %s\n", ld_fifo_path);
        return 1;
    }
    // Tried every second while the reader is away: said once a minute.
    time_t now = plat().now_s();
    time_t since = now - modem_state.ld_fifo_reopen_logged_s;
    if (!modem_state.ld_fifo_reopen_failing || since >= ld_fifo_reopen_log_pause_s || since < 0) {
        modem_state.ld_fifo_reopen_failing = true;
        modem_state.ld_fifo_reopen_logged_s = now;
        if (err == ENXIO) {
            LOG(2, "Waiting for the load distributor to open %s\n", ld_fifo_path);
        } else {
            LOG(2, "FIFO opening error\n");
            LOG(2, "%s: %s\n", ld_fifo_path, run_file_refusal(err));
        }
    }
    return 0;
}

int send_to_ld_fifo(const char *buffer, int length)
{
    if (modem_state.ld_fifo_fd < 0) {
        (void)ld_fifo_reopen();
    }
    if (modem_state.ld_fifo_fd <= 0) {
        LOG(3, "Invalid FIFO descriptor:%d\n", modem_state.ld_fifo_fd);
        state_lost();
        return 0;
    }
    if (length <= 0 || buffer == nullptr) {
        LOG(3, "Zero buffer length\n");
        return 0;
    }
    // A reader that went away gives EPIPE here; the process ignores SIGPIPE.
    ssize_t n = write(modem_state.ld_fifo_fd, buffer, static_cast<size_t>(length));
    if (n > 0) {
        char told = state_told_by(buffer, length);
        if (told != 0) {
            modem_state.ld_fifo_state_told = told;
            modem_state.ld_fifo_free_taken = modem_state.ld_fifo_free_taken || told == 'F';
        }
        if (ld_fifo_full_told) {
            ld_fifo_full_told = false;
            LOG(2, "%s takes lines again\n", ld_fifo_path);
        }
        log_printf(5, "debug: %s: %s: bolm written to ld: size:%d, buffer:[%.*s]", log_unit,
                   "send_to_ld_fifo", length, length, buffer);
        return 1;
    }
    int err = errno;
    if (err == EAGAIN) {
        // The reader keeps every line before this one: only a state line is missed.
        if (state_told_by(buffer, length) != 0) {
            state_lost();
        }
        if (!ld_fifo_full_told) {
            LOG(3, "Write FIFO Error\n");
            LOG(2, "%s is full: the load distributor does not read; outcomes wait\n", ld_fifo_path);
            ld_fifo_full_told = true;
        }
        return 0;
    }
    LOG(3, "Write FIFO Error\n");
    LOG(3, "%s: %s\n", ld_fifo_path, strerror(err));
    state_lost();
    // Opened again at the next write: the load distributor may come back on a new FIFO, and a
    // descriptor that failed otherwise is no better kept.
    if (err != EINTR && err != EAGAIN) {
        (void)close(modem_state.ld_fifo_fd);
        modem_state.ld_fifo_fd = -1;
    }
    return 0;
}

int ld_fifo_answer_line(char *line, size_t size)
{
    return modem_state.modem_enabled == 1
               ? snprintf(line, size, "Msg_Modem:%d:%d:%u%s", modem_state.modem_index, 1, answer_id,
                          "\n")
               : snprintf(line, size, "busy:%d%s", modem_state.modem_index, "\n");
}

void ld_fifo_tell_state()
{
    bool enabled = modem_state.modem_enabled == 1;
    bool free_taken = modem_state.ld_fifo_free_taken;
    // The start-up counts its announcement as made whatever the write did: while it has not
    // reached the load distributor it is owed, also after a busy line told in the meantime.
    bool free_owed = enabled && modem_state.free_announced == 1 && !free_taken;
    if (!modem_state.ld_fifo_state_owed && !free_owed) {
        return;
    }
    char state = !enabled ? 'b' : free_taken ? 'f' : 'F';
    char told = modem_state.ld_fifo_state_told;
    // Either free line tells the same.
    if (state == 'b' ? told == 'b' : state == 'f' && (told == 'f' || told == 'F')) {
        modem_state.ld_fifo_state_owed = false;
        return;
    }
    if (ld_fifo_reopen() != 1) {
        return;
    }
    char line[64];
    int n = state == 'F' ? free_line(line, sizeof line) : ld_fifo_answer_line(line, sizeof line);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line || send_to_ld_fifo(line, n) != 1) {
        return;
    }
    modem_state.ld_fifo_state_owed = false;
    if (state == 'F') {
        modem_state.free_announced = 1;
    }
    LOG(3, "The modem's state written to the load distributor again: [%.*s]", n - 1, line);
}

int shm_status_key()
{
    return segment_key(status_segment_id);
}

int shm_aux_key()
{
    return segment_key(aux_segment_id);
}

int shm_status_attach()
{
    size_t size =
        modem_state.number_of_modems > 0 ? static_cast<size_t>(modem_state.number_of_modems) : 0;
    int id = shmget(static_cast<key_t>(shm_status_key()), size, 0666);
    if (id < 0) {
        return -1;
    }
    void *at = attach(id, 0);
    if (at == nullptr) {
        return -1;
    }
    // The segment's own size: its creator knows the board better than a model file.
    struct shmid_ds ds {
    };
    modem_state.shm_status_size = shmctl(id, IPC_STAT, &ds) == 0 ? ds.shm_segsz : size;
    modem_state.shm_status_id = id;
    modem_state.shm_status = static_cast<char *>(at);
    return 0;
}

int shm_aux_attach()
{
    int id = shmget(static_cast<key_t>(shm_aux_key()), aux_segment_size, 0444);
    if (id < 0) {
        return -1;
    }
    // Never read or written by the daemon: read-only is all it needs.
    void *at = attach(id, SHM_RDONLY);
    if (at == nullptr) {
        return -1;
    }
    modem_state.shm_aux_id = id;
    modem_state.shm_aux = static_cast<char *>(at);
    return 0;
}

void shm_aux_detach()
{
    if (modem_state.shm_aux != nullptr) {
        (void)shmdt(modem_state.shm_aux);
        modem_state.shm_aux = nullptr;
    }
}

void shm_status_detach()
{
    if (modem_state.shm_status != nullptr) {
        (void)shmdt(modem_state.shm_status);
        modem_state.shm_status = nullptr;
        modem_state.shm_status_size = 0;
    }
}

void shm_status_set_byte(char value)
{
    // Only this modem's byte, and only inside the segment.
    if (modem_state.shm_status != nullptr &&
        modem_state.modem_index < modem_state.shm_status_size) {
        modem_state.shm_status[modem_state.modem_index] = value;
    }
}
