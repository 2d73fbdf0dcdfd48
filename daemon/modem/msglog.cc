/*
 * Builds one bounded text line for each dialogue run or message event and passes it to the system
 * log. Both sms_event_log forms get the length from received_text_len and write through
 * write_event_line; they differ in whether the caller's buffer is cut as well. A null argument
 * makes a call do nothing.
 */
#include "daemon/modem/msglog.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "common-quillpost/log.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "utilities";

namespace
{
// Room for a whole 2047-byte modem buffer with its prefix; a longer text is cut.
constexpr size_t msglog_line_size = 4096;

void write_event_line(const char *log_name, const char *direction, const char *number,
                      const char *text, int text_len)
{
    char line[msglog_line_size];
    int n = snprintf(line, sizeof line, "%s: [%s] : %s : [MSG] : %.*s", log_name, direction, number,
                     text_len, text);
    // Negative means a formatting error. A line that was only too long is still sent, cut to the
    // buffer.
    if (n < 0) {
        return;
    }
    syslog_send(LOG_INFO, line);
}

// For "RECV FROM", "Hello\r\nOK" gives 7: the line end before "OK" stays in.
int received_text_len(const char *direction, const char *text)
{
    int len = static_cast<int>(strlen(text));
    if (strcmp(direction, "RECV FROM") == 0) {
        const char *ok = strstr(text, "OK");
        if (ok != nullptr) {
            len = static_cast<int>(ok - text);
        }
    }
    return len;
}
} // namespace

void livelog(const char *text, const char *tag)
{
    if (text == nullptr || tag == nullptr) {
        return;
    }
    char line[msglog_line_size];
    int n = snprintf(line, sizeof line, "livelog: [%s] : %s", tag, text);
    if (n >= 0) {
        syslog_send(LOG_INFO, line);
    }
    DEBUG_LOG(1, "livelog: [%s] : [%s]", tag, text);
}

void sms_event_log(const char *number, const char *direction, const char *log_name, char *text)
{
    if (number == nullptr || direction == nullptr || log_name == nullptr || text == nullptr) {
        return;
    }
    int len = received_text_len(direction, text);
    // The length never exceeds strlen, so this lands at most on the existing terminator.
    text[len] = '\0';
    write_event_line(log_name, direction, number, text, len);
}

void sms_event_log(const char *number, const char *direction, const char *log_name,
                   const char *text)
{
    if (number == nullptr || direction == nullptr || log_name == nullptr || text == nullptr) {
        return;
    }
    write_event_line(log_name, direction, number, text, received_text_len(direction, text));
}
