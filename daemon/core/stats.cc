#include "daemon/core/stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common-quillpost/conf.h"
#include "common-quillpost/handles.h"
#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/platform/run_files.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "bolm";

namespace
{
constexpr size_t stats_path_size = 128;
constexpr int model_line_size = 64;
constexpr size_t pid_path_len = 15;
constexpr size_t tty_slot_position = 11; // the letter after "/dev/ttyMU1"

// A cache of the statistics path, made at start-up for the crash handler, which cannot format
// it; owned here, outside the state record, which the handler only reads.
char prepared_stats_path[512] = "";

// The appliance path of the statistics file of index.
int stats_appliance_path(int modem_index, char *out, size_t out_size)
{
    int n = snprintf(out, out_size, "/var/run/sms_stats_modem%d", modem_index);
    // snprintf returns the length it needed, so a result equal to out_size already means that the
    // path was cut.
    return n < 0 || static_cast<size_t>(n) >= out_size ? -1 : 0;
}

// The same, moved under the fixed-path root, for opening it directly.
int stats_path_of(int modem_index, char *out, size_t out_size)
{
    char path[stats_path_size];
    if (stats_appliance_path(modem_index, path, sizeof path) != 0) {
        return -1;
    }
    return fixed_path(path, out, out_size);
}

// Returns 0, or the errno of the failed step with *step naming it. Logs nothing: the crash
// path writes the file too.
int write_stats_to(const char *path, const char **step)
{
    *step = "path";
    if (path[0] == '\0') {
        return ENAMETOOLONG;
    }
    signal_safe_text b; // stores only
    b.add("sigVal=");
    b.add(modem_state.sigVal, sizeof modem_state.sigVal);
    b.add("\nsmsCount=");
    b.add_number(modem_state.smsCount);
    b.add("\nsend_rate=");
    b.add_number(modem_state.send_rate);
    b.add("\nrecv_rate=");
    b.add_number(modem_state.recv_rate);
    b.add("\nsim_status=");
    b.add(modem_state.sim_status, sizeof modem_state.sim_status);
    b.add("\n");
    // Readers see the last file whole or the new one whole: never an empty or cut file.
    return run_file_replace(path, b.text, b.len, 0644, step);
}

// Changes the field only when the key was read, so a missing key keeps the current value; a value
// without leading digits stores 0.
void read_stats_int(const char *path, const char *key, int *field)
{
    char value[128] = "";
    if (conf_read_key(path, key, value, sizeof value) == 0) {
        *field = static_cast<int>(strtol(value, nullptr, 10));
    }
}
} // namespace

uint8_t tty_to_modem_index(const char *path)
{
    static const char *const paths[] = {"/dev/ttyMU1a", "/dev/ttyMU1b", "/dev/ttyMU1c",
                                        "/dev/ttyMU1d", "/dev/ttyMU1e", "/dev/ttyMU1f",
                                        "/dev/ttyMU1g", "/dev/ttyMU1h"};
    if (path == nullptr) {
        return 0;
    }
    for (uint8_t i = 0; i < sizeof paths / sizeof paths[0]; ++i) {
        if (strcmp(path, paths[i]) == 0) {
            return i;
        }
    }
    // The same result as for "/dev/ttyMU1a", so a caller cannot tell an unknown path from the
    // first modem by the index alone.
    return 0;
}

char *detect_model_no(char *buffer, int size)
{
    if (buffer == nullptr || size <= 0) {
        return nullptr;
    }
    // The smaller of the two sizes: 16 stays 16, 512 becomes 64.
    size_t n = static_cast<size_t>(size < model_line_size ? size : model_line_size);
    char path[512];
    // A path that does not fit is treated like a missing file, and both lead to the default model.
    unique_file f(fixed_path("/var/run/model-no", path, sizeof path) == 0 ? fopen(path, "r")
                                                                          : nullptr);
    if (!f) {
        copy_text(buffer, n, "LM-A01Z");
        return buffer;
    }
    char line[model_line_size];
    if (fgets(line, sizeof line, f.get()) != nullptr) {
        copy_text(buffer, n, line);
    } else {
        fprintf(stderr, "detect_model_no: fgets: %s\n", strerror(errno));
    }
    return buffer;
}

int get_number_of_modems()
{
    // Zeroed because detect_model_no leaves the buffer alone when the read fails; the empty text
    // then matches neither model and the result is 1.
    char model[model_line_size] = {};
    (void)detect_model_no(model, sizeof model);
    // Only seven characters are compared, so a line end or a suffix after the model name does not
    // matter.
    if (strncmp(model, "LM-H08Z", 7) == 0) {
        return 8;
    }
    if (strncmp(model, "LM-D04Z", 7) == 0) {
        return 4;
    }
    return 1;
}

void write_pid_file(const char *path)
{
    if (path == nullptr || strlen(path) <= tty_slot_position) {
        return;
    }
    char letter = path[tty_slot_position];
    if (letter < 'a' || letter >= 'a' + pid_slot_count) {
        return; // no slot of its own: writing anywhere would overwrite another modem's record
    }
    char real_path[512];
    if (fixed_path("/var/run/bolm_pid_file", real_path, sizeof real_path) != 0) {
        return;
    }
    // Written in place (every daemon owns one slot of it), so it must be the appliance's file
    // itself, not a link or another user's file.
    unique_fd fd(run_file_open(real_path, O_RDWR, S_IFREG));
    if (fd.get() < 0) {
        if (errno != ENOENT) {
            DEBUG_LOG(2, "pid file /var/run/bolm_pid_file not written: %s",
                      run_file_refusal(errno));
        }
        return;
    }
    unsigned char record[pid_record_size] = {};
    size_t len = strnlen(path, pid_path_len);
    memcpy(record, path, len);
    off_t offset = static_cast<off_t>(letter - 'a') * pid_record_size;
    DEBUG_LOG(4, "device name:[%s]", path);
    uint16_t pid16 = static_cast<uint16_t>(getpid() & 0xffff);
    memcpy(record + 16, &pid16, sizeof pid16);
    DEBUG_LOG(4, "bolm pid:%d", static_cast<int>(pid16));
    if (pwrite(fd.get(), record, sizeof record, offset) != static_cast<ssize_t>(sizeof record)) {
        DEBUG_LOG(3, "pid file write failed: %s", strerror(errno));
    }
}

void write_stats_file(int)
{
    char path[512];
    const char *step = "path";
    int err = ENAMETOOLONG;
    if (stats_path_of(modem_state.modem_index, path, sizeof path) == 0) {
        err = write_stats_to(path, &step);
    }
    if (err != 0) {
        LOG(1,
            "statistics file /var/run/sms_stats_modem%d not written (%s failed: %s); the last one stays\n",
            modem_state.modem_index, step, strerror(err));
    }
}

int stats_prepare_path()
{
    if (stats_path_of(modem_state.modem_index, prepared_stats_path, sizeof prepared_stats_path) !=
        0) {
        // Emptied so that a later prepared write is skipped instead of using a path left from a
        // failed preparation.
        prepared_stats_path[0] = '\0';
        return -1;
    }
    return 0;
}

void write_stats_file_prepared()
{
    const char *step = nullptr;
    (void)write_stats_to(prepared_stats_path, &step);
}

void read_stats_file(int modem_index)
{
    char path[stats_path_size];
    if (stats_appliance_path(modem_index, path, sizeof path) != 0) {
        return;
    }
    // The values come back out in a file others read: never taken from another file through
    // a link or from a file someone else wrote.
    char real_path[512];
    if (stats_path_of(modem_index, real_path, sizeof real_path) != 0) {
        return;
    }
    int fd = run_file_open(real_path, O_RDONLY, S_IFREG);
    if (fd < 0) {
        if (errno != ENOENT) {
            LOG(2, "statistics file %s not read: %s\n", path, run_file_refusal(errno));
        }
        return;
    }
    (void)close(fd);
    (void)conf_read_key(path, "sigVal", modem_state.sigVal, sizeof modem_state.sigVal);
    read_stats_int(path, "smsCount", &modem_state.smsCount);
    read_stats_int(path, "send_rate", &modem_state.send_rate);
    read_stats_int(path, "recv_rate", &modem_state.recv_rate);
    // At most 29 characters, as the appliance's readers expect.
    (void)conf_read_key(path, "sim_status", modem_state.sim_status, 30);
}
