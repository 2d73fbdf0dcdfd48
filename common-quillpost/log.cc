#include "common-quillpost/log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common-quillpost/conf.h"
#include "common-quillpost/conf_keys.h"
#include "common-quillpost/handles.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/shared_state.h"
#include "common-quillpost/text.h"

namespace
{
constexpr time_t log_level_reread_s = 60;
constexpr int default_log_level = 3;
constexpr int trace_log_level = 5;
constexpr size_t timestamp_size = 81;
constexpr size_t message_size = 5021;

// The log's connection and hooks. This code serves every program of the appliance, which sees
// no daemon state record: each program sets these once (the identity, a test's clock or sink).
struct syslog_client {
    char ident[32] = "bolm";
    int facility = LOG_USER;
    int fd = -1;
    sockaddr_un addr{};
    socklen_t addr_len = 0;
};
syslog_client syslog_conn;

void (*clock_fn)(struct timeval *) = [](struct timeval *tv) { gettimeofday(tv, nullptr); };
void (*sink_fn)(int, const char *) = nullptr;
bool stderr_enabled = true;
// Standard error is the journal (systemd's JOURNAL_STREAM names it), which also gets the
// system log: lines that go to the system log are not copied there.
bool stderr_is_journal = false;

bool stderr_is_journal_stream()
{
    const char *stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    // "DEVICE:INODE", both decimal.
    char *end = nullptr;
    unsigned long long dev = strtoull(stream, &end, 10);
    if (end == stream || *end != ':') {
        return false;
    }
    const char *ino_text = end + 1;
    unsigned long long ino = strtoull(ino_text, &end, 10);
    struct stat st {
    };
    return end != ino_text && *end == '\0' && fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev &&
           st.st_ino == ino;
}

// Whether a line that goes to the system log is copied to standard error.
bool copy_to_stderr()
{
    return stderr_enabled && !stderr_is_journal;
}

constexpr const char *month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The local time's offset from UTC as last seen outside a handler: the crash path cannot
// call localtime_r, so it breaks the time down with this offset.
volatile long utc_offset_s = 0;

void local_time(time_t secs, struct tm *out)
{
    localtime_r(&secs, out);
    utc_offset_s = out->tm_gmtoff;
}

void make_timestamp(const struct timeval &tv, char *out, size_t out_size)
{
    struct tm tm_now {
    };
    local_time(tv.tv_sec, &tm_now);
    snprintf(out, out_size, "[%02d/%02d/%02d %d:%02d:%2.3f]", tm_now.tm_mon + 1, tm_now.tm_mday,
             tm_now.tm_year - 100, tm_now.tm_hour, tm_now.tm_min,
             tm_now.tm_sec + tv.tv_usec / 1000000.0);
}

void reread_log_level(time_t now_s, const char *timestamp)
{
    static constexpr char general_conf[] = "/var/config/general_conf";
    // The value last warned about: a bad value is named once, not at every reread.
    static char warned_value[100] = "";
    char value[100] = "";
    int level = default_log_level;
    if (conf_get_value(general_conf, "log_level", value, sizeof value) == 1) {
        if (conf_log_level_value(value, &level)) {
            warned_value[0] = '\0';
        } else {
            level = default_log_level;
            if (strcmp(value, warned_value) != 0) {
                copy_text(warned_value, value);
                log_invalid_setting(general_conf, "log_level", value, "3");
            }
        }
        quillpost().configured_log_level = level;
        if (stderr_enabled) {
            fprintf(stderr, "%s Read configured log level value: %d.\n", timestamp,
                    quillpost().configured_log_level);
        }
    } else {
        quillpost().configured_log_level = default_log_level;
        if (stderr_enabled) {
            fprintf(stderr, "%s Error reading log level setting. Default to 3.\n", timestamp);
        }
    }
    quillpost().log_level_read_time = now_s;
}

// Calendar fields of a time in seconds, by arithmetic alone (usable in a signal handler).
struct civil_time {
    long year, month, day, hour, minute, second;

    static civil_time of(long long secs)
    {
        long long days = secs / 86400;
        long long rest = secs % 86400;
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        // Days since 1970-01-01 to year, month, day (proleptic Gregorian calendar).
        long long z = days + 719468;
        long long era = (z >= 0 ? z : z - 146096) / 146097;
        long long doe = z - era * 146097;
        long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        long long mp = (5 * doy + 2) / 153;
        civil_time t{};
        t.day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
        t.month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
        t.year = static_cast<long>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
        t.hour = static_cast<long>(rest / 3600);
        t.minute = static_cast<long>(rest / 60 % 60);
        t.second = static_cast<long>(rest % 60);
        return t;
    }
};

bool connect_syslog_socket()
{
    if (syslog_conn.fd >= 0) {
        return true;
    }
    char path[sizeof(sockaddr_un::sun_path)];
    if (fixed_path("/dev/log", path, sizeof path) != 0) {
        return false;
    }
    syslog_conn.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (syslog_conn.fd < 0) {
        return false;
    }
    // A busy log reader is waited for briefly (its queue holds only a few records), so a burst
    // of lines is not dropped; a reader that stays stuck costs each line at most this long.
    struct timeval send_wait = {0, 200000};
    (void)setsockopt(syslog_conn.fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
    syslog_conn.addr = {};
    syslog_conn.addr.sun_family = AF_UNIX;
    copy_text(syslog_conn.addr.sun_path, path);
    syslog_conn.addr_len = sizeof syslog_conn.addr;
    return true;
}

void send_record(const char *record, size_t len)
{
    if (!connect_syslog_socket()) {
        return;
    }
    // Nobody listening costs only this record, as with syslog(3).
    (void)retry_on_eintr([&] {
        return sendto(syslog_conn.fd, record, len, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr *>(&syslog_conn.addr), syslog_conn.addr_len);
    });
}
} // namespace

void log_set_clock(void (*now)(struct timeval *tv))
{
    if (now != nullptr) {
        clock_fn = now;
    }
}

void log_set_sink(void (*sink)(int priority, const char *message))
{
    sink_fn = sink;
}

void log_set_stderr_enabled(bool enabled)
{
    stderr_enabled = enabled;
}

void open_syslog_for_modem(int modem_index)
{
    static const char *const identities[] = {"modem",       "bolm1-modem", "bolm2-modem",
                                             "bolm3-modem", "bolm4-modem", "bolm5-modem",
                                             "bolm6-modem", "bolm7-modem"};
    if (modem_index < 0 || modem_index > 7) {
        return;
    }
    copy_text(syslog_conn.ident, identities[modem_index]);
    syslog_conn.facility = LOG_LOCAL0;
    struct timeval tv {
    };
    clock_fn(&tv);
    struct tm tm_now {
    };
    local_time(tv.tv_sec, &tm_now); // the crash path's UTC offset, known before any line
    stderr_is_journal = stderr_is_journal_stream();

    // Opened afresh, so the address follows the fixed-path root in force now, and opened now,
    // so that the crash path finds a ready socket.
    if (syslog_conn.fd >= 0) {
        (void)close(syslog_conn.fd);
        syslog_conn.fd = -1;
    }
    (void)connect_syslog_socket();
}

void syslog_send(int priority, const char *message)
{
    if ((priority & LOG_FACMASK) == 0) {
        priority |= syslog_conn.facility;
    }
    if (sink_fn != nullptr) {
        sink_fn(priority, message);
        return;
    }
    struct timeval tv {
    };
    clock_fn(&tv);
    struct tm tm_now {
    };
    local_time(tv.tv_sec, &tm_now);
    char record[message_size + 128];
    int n = snprintf(record, sizeof record, "<%d>%s %2d %02d:%02d:%02d %s: %s", priority,
                     month_names[tm_now.tm_mon], tm_now.tm_mday, tm_now.tm_hour, tm_now.tm_min,
                     tm_now.tm_sec, syslog_conn.ident, message);
    if (n < 0) {
        return;
    }
    size_t len =
        static_cast<size_t>(n) < sizeof record ? static_cast<size_t>(n) : sizeof record - 1;
    send_record(record, len);
}

void log_emergency(int level, const char *text, size_t len)
{
    if (level > quillpost().configured_log_level) {
        return;
    }
    struct timeval tv {
    };
    clock_fn(&tv);
    civil_time t = civil_time::of(tv.tv_sec + utc_offset_s);

    // The same line as log_printf writes: "<timestamp> <text>", built with stores only.
    signal_safe_text line;
    line.add('[');
    line.add_number(t.month, 2);
    line.add('/');
    line.add_number(t.day, 2);
    line.add('/');
    line.add_number(t.year - 2000, 2);
    line.add(' ');
    line.add_number(t.hour, 1);
    line.add(':');
    line.add_number(t.minute, 2);
    line.add(':');
    long ms = t.second * 1000L + (tv.tv_usec + 500) / 1000;
    line.add_number(ms / 1000, 1);
    line.add('.');
    line.add_number(ms % 1000, 3);
    line.add("] ");
    line.add(text, len);

    if (copy_to_stderr()) {
        signal_safe_text err = line;
        err.add('\n');
        (void)!write(STDERR_FILENO, err.text, err.len);
    }
    int priority = LOG_DEBUG | syslog_conn.facility;
    if (sink_fn != nullptr) {
        line.text[line.len < sizeof line.text ? line.len : sizeof line.text - 1] = '\0';
        sink_fn(priority, line.text);
        return;
    }
    if (syslog_conn.fd < 0) {
        return;
    }
    // "<PRI>Mmm dd hh:mm:ss IDENT: " as syslog_send writes it.
    signal_safe_text record;
    record.add('<');
    record.add_number(priority, 1);
    record.add('>');
    record.add(month_names[t.month - 1]);
    record.add(' ');
    if (t.day < 10) {
        record.add(' ');
    }
    record.add_number(t.day, 1);
    record.add(' ');
    record.add_number(t.hour, 2);
    record.add(':');
    record.add_number(t.minute, 2);
    record.add(':');
    record.add_number(t.second, 2);
    record.add(' ');
    record.add(syslog_conn.ident);
    record.add(": ");
    record.add(line.text, line.len);
    (void)sendto(syslog_conn.fd, record.text, record.len, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&syslog_conn.addr), syslog_conn.addr_len);
}

bool traces_wanted()
{
    if (quillpost().configured_log_level >= trace_log_level) {
        return true;
    }
    int saved_errno = errno;
    bool terminal = isatty(STDERR_FILENO) == 1;
    errno = saved_errno;
    return terminal;
}

void log_invalid_setting(const char *path, const char *key, const char *value,
                         const char *default_text)
{
    struct timeval tv {
    };
    clock_fn(&tv);
    char timestamp[timestamp_size];
    make_timestamp(tv, timestamp, sizeof timestamp);
    char line[512];
    int n = snprintf(line, sizeof line, "%s %s: %s=%s is not valid; using the default (%s).",
                     timestamp, path, key, value, default_text);
    if (n < 0) {
        return;
    }
    syslog_send(LOG_WARNING, line);
    if (copy_to_stderr()) {
        fprintf(stderr, "%s\n", line);
    }
}

void log_printf(int level, const char *format, ...)
{
    struct timeval tv {
    };
    clock_fn(&tv);
    char timestamp[timestamp_size] = "";
    // A read "in the future" means the clock was set back: read again now.
    if (tv.tv_sec - quillpost().log_level_read_time > log_level_reread_s ||
        tv.tv_sec < quillpost().log_level_read_time) {
        make_timestamp(tv, timestamp, sizeof timestamp);
        reread_log_level(tv.tv_sec, timestamp);
    }
    // Before any formatting: most lines are traces above the level, and formatting them cost
    // most of a message's time.
    if (level > quillpost().configured_log_level) {
        return;
    }
    if (timestamp[0] == '\0') {
        make_timestamp(tv, timestamp, sizeof timestamp);
    }

    char message[message_size];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    char line[timestamp_size + message_size + 2];
    snprintf(line, sizeof line, "%s %s", timestamp, message);
    syslog_send(LOG_DEBUG, line);
    if (copy_to_stderr()) {
        fprintf(stderr, "%s\n", line);
    }
}
