#include "daemon/modem/at_io.h"

#include <cerrno>
#include <cstring>

#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/platform/platform.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "utilities";

namespace
{
int write_run(int fd, const char *bytes, size_t length)
{
    ssize_t bytes_result = plat().write_fd(fd, bytes, length);
    ssize_t cr_result = plat().write_fd(fd, "\r", 1);
    return bytes_result < 0 || cr_result < 0 ? -1 : 0;
}
} // namespace

int write_with_carriage_return(int fd, const char *bytes, size_t length)
{
    int r = write_run(fd, bytes, length);
    // Noted even when a write failed, because part of the bytes may have gone out all the same.
    reader_note_written(bytes, length, false);
    return r;
}

int at_command_write(int fd, const char *command)
{
    LOG(3, "Writing command to modem: [%s]", command);
    if (write_with_carriage_return(fd, command, strlen(command)) != 0) {
        LOG(3, "Error writing command to modem: [%s]", command);
        return -1;
    }
    livelog(command, "SEND");
    return 0;
}

int write_bytes_to_modem(int fd, const char *bytes, int length)
{
    LOG(5, "Writing [%d] bytes of [%s] to modem", length, bytes);
    // A negative length counts as zero, so only the carriage return goes out.
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    int r = write_run(fd, bytes, n);
    reader_note_written(bytes, n, true);
    if (r != 0) {
        LOG(3, "Error writing command to modem: [%s]", bytes);
        return -1;
    }
    livelog(bytes, "SEND");
    return 0;
}

int read_modem_buffer(int fd, char *buffer, int size)
{
    if (size < 2) {
        LOG(4, "bufsize too small. bufsize: %d", size);
        return -1;
    }
    memset(buffer, 0, static_cast<size_t>(size));
    // Bytes the reader holds came first and go first.
    size_t held = reader_take_raw(buffer, static_cast<size_t>(size));
    size_t room = static_cast<size_t>(size - 1) - held;
    ssize_t n = room > 0 ? plat().read_fd(fd, buffer + held, room) : 0;
    // A read may end anywhere in what has arrived; the caller looks at the answer whole.
    while (n > 0 && static_cast<size_t>(n) < room) {
        ssize_t more = plat().read_fd(fd, buffer + held + n, room - static_cast<size_t>(n));
        if (more <= 0) {
            break;
        }
        n += more;
    }
    if (n < 0 && held == 0) {
        LOG(5, "Error reading modem buffer. bufsize: %d", size);
        return -1;
    }
    if (n <= 0 && held == 0) {
        LOG(5, "No bytes read from modem buffer. bufsize: %d", size);
        return 0;
    }
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    blank_control_bytes(buffer + held, got);
    size_t total = held + got;
    if (got > 0) {
        // A message still crossing the line waits for its rest: cut here, the lines of its
        // text that come with the next read would be taken for modem output.
        size_t whole = reader_whole_before_message(buffer, total);
        size_t kept = reader_put_back(buffer + whole, total - whole);
        total -= kept;
        memset(buffer + total, 0, kept);
    }
    return static_cast<int>(total);
}

int read_from_modem(int fd, char *buffer, int size, int timeout_s)
{
    if (size < 2) {
        return READ_FAILED;
    }
    memset(buffer, 0, static_cast<size_t>(size));
    int r = reader_fill(fd, timeout_s);
    // A failed read does not return yet: bytes held from earlier reads are still handed over, and
    // READ_FAILED is given only when there are none.
    if (r < 0 && r != READ_FAILED) {
        return r;
    }
    int count = static_cast<int>(reader_take_raw(buffer, static_cast<size_t>(size)));
    LOG(5, "Read modem buffer: [%s], bytes read: %d, bufsize: %d", buffer, count, size);
    if (r < 0 && count == 0) {
        return READ_FAILED;
    }
    return count;
}

void check_response_for_events(const char *buffer)
{
    if (buffer != nullptr && buffer[0] != '\0') {
        queue_events_in(buffer);
    }
    dispatch_events();
}

int event_dispatch_depth()
{
    return modem_state.reader.dispatching ? 1 : 0;
}
