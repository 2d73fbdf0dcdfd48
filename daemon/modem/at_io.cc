#include "daemon/modem/at_io.h"

#include <cerrno>
#include <cstring>

#include "daemon/core/log_unit.h"
#include "daemon/core/sim_status.h"
#include "daemon/modem/msglog.h"
#include "daemon/platform/platform.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_stored_sms.h"

static constexpr char log_unit[] = "utilities";

namespace
{
constexpr int max_interrupted_waits = 4;
constexpr unsigned interrupted_wait_pause_s = 3;
// The rest of an answer usually follows the first bytes within this pause.
constexpr unsigned settle_before_read_s = 1;

int dispatch_depth = 0;

struct event_row {
    const char *marker;
    void (*handler)(const char *buffer); // null: traced only
};

// Fixed order: pushed messages, then storage announcements, then the SIM state, then the
// status-report trace.
constexpr event_row event_rows[] = {
    {"+CMT:", read_all_sms_from_buffer},
    {"+CMTI:", CMGR_read_all_CMTI},
    {"+WIND: ", update_sim_status},
    {"+CDS:", nullptr},
};
} // namespace

int write_with_carriage_return(int fd, const char *bytes, size_t length)
{
    ssize_t bytes_result = plat().write_fd(fd, bytes, length);
    ssize_t cr_result = plat().write_fd(fd, "\r", 1);
    return bytes_result < 0 || cr_result < 0 ? -1 : 0;
}

int at_command_write(int fd, const char *command)
{
    LOG(3, "%s: %d: %s: tty[%s]: Writing command to modem: [%s]", command);
    if (write_with_carriage_return(fd, command, strlen(command)) != 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Error writing command to modem: [%s]", command);
        return -1;
    }
    livelog(command, "SEND");
    return 0;
}

int write_bytes_to_modem(int fd, const char *bytes, int length)
{
    LOG(5, "%s: %d: %s: tty[%s]: Writing [%d] bytes of [%s] to modem", length, bytes);
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (write_with_carriage_return(fd, bytes, n) != 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Error writing command to modem: [%s]", bytes);
        return -1;
    }
    livelog(bytes, "SEND");
    return 0;
}

int read_modem_buffer(int fd, char *buffer, int size)
{
    if (size < 2) {
        LOG(4, "%s: %d: %s: tty[%s]: bufsize too small. bufsize: %d", size);
        return -1;
    }
    memset(buffer, 0, static_cast<size_t>(size));
    ssize_t n = plat().read_fd(fd, buffer, static_cast<size_t>(size - 1));
    if (n < 0) {
        LOG(5, "%s: %d: %s: tty[%s]: Error reading modem buffer. bufsize: %d", size);
        return -1;
    }
    if (n == 0) {
        LOG(5, "%s: %d: %s: tty[%s]: No bytes read from modem buffer. bufsize: %d", size);
        return 0;
    }
    // Zero bytes and other control bytes would cut or garble the text the results are
    // searched in; CR and LF stay because the parsers split on them.
    for (ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c < 0x20 && c != '\n' && c != '\r') {
            buffer[i] = ' ';
        }
    }
    return static_cast<int>(n);
}

int read_from_modem(int fd, char *buffer, int size, int timeout_s)
{
    if (size < 2) {
        return READ_FAILED;
    }
    memset(buffer, 0, static_cast<size_t>(size));
    long left_ms = timeout_s > 0 ? static_cast<long>(timeout_s) * 1000 : 0;
    int ready_count = 0;
    for (int wait = 1;; ++wait) {
        bool ready = false;
        long remaining_ms = 0;
        ready_count = plat().wait_readable(&fd, 1, left_ms, &ready, &remaining_ms);
        if (ready_count < 0) {
            int err = errno;
            LOG(4, "%s: %d: %s: tty[%s]: select() errno: %d\n", err);
            if (err != EINTR) {
                return READ_WAIT_FAILED;
            }
            if (wait == max_interrupted_waits) {
                return READ_INTERRUPTED;
            }
            plat().sleep_s(interrupted_wait_pause_s);
            left_ms = remaining_ms;
            continue;
        }
        if (ready_count == 0) {
            LOG(4, "%s: %d: %s: tty[%s]: select() timed out\n");
            return READ_TIMEOUT;
        }
        break;
    }
    plat().sleep_s(settle_before_read_s);
    int count = read_modem_buffer(fd, buffer, size);
    LOG(5, "%s: %d: %s: tty[%s]: Read modem buffer: [%s], bytes read: %d, bufsize: %d", buffer,
        count, size);
    if (count < 0) {
        return READ_FAILED;
    }
    if (count == 0) {
        LOG(4, "%s: %d: %s: tty[%s]: Error! No bytes read. c: %d, errno: %d", ready_count, errno);
        return 0;
    }
    return count;
}

void check_response_for_events(const char *buffer)
{
    if (buffer == nullptr || buffer[0] == '\0') {
        return;
    }
    ++dispatch_depth;
    for (const event_row &row : event_rows) {
        if (strstr(buffer, row.marker) == nullptr) {
            continue;
        }
        if (row.handler != nullptr) {
            row.handler(buffer);
        } else {
            LOG(3, "%s: %d: %s: tty[%s]: Send Status Report Received:[%s]\n", buffer);
        }
    }
    --dispatch_depth;
}

int event_dispatch_depth()
{
    return dispatch_depth;
}
