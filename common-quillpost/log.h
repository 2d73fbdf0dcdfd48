// The one logging call of the appliance's programs, and the system-log client behind it.
// log_printf stamps, filters by the configured level (reread from the general configuration
// at most once a minute) and writes to the system log and standard error. The system log is
// an RFC 3164 datagram on the socket /dev/log (under the fixed-path root when one is set).
#pragma once
#include <sys/time.h>
#include <syslog.h>

#include <cstddef>

// Writes one line when level <= configured_log_level. See the conventions of the callers:
// formats begin "%s: %d: %s: tty[%s]: " with file, line, function and tty path. The level is
// reread from the general configuration more than a minute after the last read (or when the
// clock went back behind it); a value that is no decimal number gives 3 and one warning.
void log_printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One warning line, whatever the level (a bad level setting must not silence it), to the
// system log at LOG_WARNING and to standard error: "<timestamp> PATH: KEY=VALUE is not valid;
// using the default (DEFAULT_TEXT)." For configuration readers that fall back to a default.
void log_invalid_setting(const char *path, const char *key, const char *value,
                         const char *default_text);

// Under a service manager standard error is the journal: a burst of texts must not flood
// it, so the traces of the alphabet, PDU and string functions are for log level 5 or
// someone watching a terminal. True when they are to be written.
[[nodiscard]] bool traces_wanted();

// Opens the system log with the modem's identity ("modem", "bolm1-modem" ... "bolm7-modem")
// and facility LOG_LOCAL0. An index outside 0..7 leaves the log as it was.
void open_syslog_for_modem(int modem_index);

// Sends message to the system log at priority (a severity; the facility of the open log is
// added unless priority already carries one). No level test, nothing on standard error.
void syslog_send(int priority, const char *message);

// Async-signal-safe log_printf for the crash path: when level is within the configured
// threshold, writes "<timestamp> <text>" (text of len bytes, already formatted) to standard
// error and as a system-log record at LOG_DEBUG, with the same timestamp and record header
// as log_printf. Local time comes from the UTC offset last seen outside a handler.
void log_emergency(int level, const char *text, size_t len);

// Bounded text assembly with stores only (no formatting library, no locks), for what the
// crash path writes. Text beyond the capacity is dropped; text is not zero-terminated.
struct signal_safe_text {
    char text[640];
    size_t len = 0;

    void add(char c)
    {
        if (len < sizeof text) {
            text[len++] = c;
        }
    }
    // At most max_len characters of s, up to its terminator.
    void add(const char *s, size_t max_len = sizeof text)
    {
        for (size_t i = 0; i < max_len && s[i] != '\0'; ++i) {
            add(s[i]);
        }
    }
    // value in decimal, its digits zero-padded to at least width; the most negative value
    // included (digits are taken one by one, never negated whole).
    void add_number(long value, int width = 1)
    {
        constexpr int max_digits = 20;
        char digits[max_digits];
        int nd = 0;
        bool negative = value < 0;
        do {
            long d = value % 10;
            digits[nd++] = static_cast<char>('0' + (d < 0 ? -d : d));
            value /= 10;
        } while (value != 0 && nd < max_digits);
        while (nd < width && nd < max_digits) {
            digits[nd++] = '0';
        }
        if (negative) {
            add('-');
        }
        while (nd > 0) {
            add(digits[--nd]);
        }
    }
};

// The current time with microseconds for the timestamps and the level reread; defaults to
// gettimeofday. The daemon binds its clock seam here.
void log_set_clock(void (*now)(struct timeval *tv));

// Tests: receive every system-log record (full priority and message) instead of the socket.
// Null restores the socket.
void log_set_sink(void (*sink)(int priority, const char *message));
// Tests: silence standard error.
void log_set_stderr_enabled(bool enabled);
