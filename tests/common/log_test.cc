/*
 * Checks the logging functions: which lines pass the configured level, how a line is stamped, cut
 * and labelled, and where it goes. Most tests log through log_printf and read the result from the
 * fixture's capture, while the fixture's clock and file tree stand in for the time and for
 * general_conf. Tests that need the finished record, with its priority number and identity, remove
 * the sink and read datagrams from a socket bound at dev/log under the test root. The level and
 * the time it was last read live in the state behind quillpost(), so several tests set the read
 * time or advance the clock to force a reread.
 */
#include "common-quillpost/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common-quillpost/shared_state.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"

namespace
{
// Writes one line at each level 1..5 and returns how many reached the system log.
int lines_written_at_levels_1_to_5(const log_capture &logs)
{
    // Counting from the present size leaves out older records. A warning that the first call
    // causes by rereading the level is still included, because it arrives after this point.
    int before = static_cast<int>(logs.records().size());
    for (int level = 1; level <= 5; ++level) {
        log_printf(level, "%s: %d: %s: tty[%s]: level %d", "bolm", 1, "test", "tty", level);
    }
    return static_cast<int>(logs.records().size()) - before;
}
} // namespace

using log_printf_test = modem_fixture;

TEST_F(log_printf_test, writes_timestamped_line_at_debug_priority)
{
    open_syslog_for_modem(0);
    log_printf(3, "%s: %d: %s: tty[%s]: hello", "bolm", 1, "main", "/dev/ttyMU1a");
    ASSERT_EQ(logs.records().size(), 1u) << logs.dump();
    EXPECT_EQ(logs.records()[0].priority, LOG_DEBUG | LOG_LOCAL0);
    EXPECT_NE(logs.records()[0].message.find("] bolm: 1: main: tty[/dev/ttyMU1a]: hello"),
              std::string::npos);
}

TEST_F(log_printf_test, timestamp_pads_month_day_year_but_not_hour_or_seconds)
{
    const char *old_tz = getenv("TZ");
    // Copied before setenv, since the pointer from getenv may no longer hold the old value once
    // the variable changes.
    std::string saved = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // 5 March 2024 9:07:03.250 UTC
    clock.advance_ms(1709629623250 - clock.now_ms());
    log_printf(1, "x");
    if (old_tz != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_EQ(logs.records().size(), 1u);
    // Month and day are padded to 03 and 05, while hour 9 and second 3 stay single digits. The
    // milliseconds follow the second after a dot.
    EXPECT_EQ(logs.records()[0].message, "[03/05/24 9:07:3.250] x");
}

struct level_case {
    const char *general_conf; // nullptr: no file
    int expected_level;
    int lines_of_levels_1_to_5; // the warning about a bad value included
    const char *warning;        // nullptr: none
};

// A threshold of N lets levels 1 to N through, so log_level=2 gives two lines and log_level=0
// gives none. A value is taken whole or not at all: 4x falls back to 3 instead of counting as 4. A
// line whose key does not match exactly is passed over without a warning.
const level_case level_cases[] = {
    {"log_level=5\n", 5, 5, nullptr},
    {"log_level=1\n", 1, 1, nullptr},
    {"log_level=0\n", 0, 0, nullptr},
    // Not a number: the default, and one line that says so whatever the level.
    {"log_level=abc\n", 3, 3 + 1,
     "/var/config/general_conf: log_level=abc is not valid; using the default (3)."},
    {"log_level=verbose\n", 3, 3 + 1,
     "/var/config/general_conf: log_level=verbose is not valid; using the default (3)."},
    {"log_level=4x\n", 3, 3 + 1,
     "/var/config/general_conf: log_level=4x is not valid; using the default (3)."},
    {"log_level = 4\n", 3, 3, nullptr}, // blanks around '=' are not the key
    {"log_level=4\r\n", 4, 4, nullptr}, // carriage return before the line feed
    {"other=1\nlog_level=2\n", 2, 2, nullptr},
    {"xlog_level=5\nlog_levelx=5\n", 3, 3, nullptr},
    {nullptr, 3, 3, nullptr}, // missing file: default
};

TEST_F(log_printf_test, threshold_from_general_conf)
{
    for (const auto &c : level_cases) {
        SCOPED_TRACE(c.general_conf != nullptr ? c.general_conf : "<no file>");
        if (c.general_conf != nullptr) {
            root.write_file("/var/config/general_conf", c.general_conf);
        } else {
            std::remove(root.at("/var/config/general_conf").c_str());
        }
        // A read time of 0 makes the level look long out of date, so the first log_printf of this
        // case reads the file just written instead of keeping the previous case's level.
        quillpost().log_level_read_time = 0;
        logs.clear();
        // For log_level=abc the first call adds the warning, levels 1, 2 and 3 pass and 4 and 5
        // are dropped, which makes 4 records.
        EXPECT_EQ(lines_written_at_levels_1_to_5(logs), c.lines_of_levels_1_to_5) << logs.dump();
        EXPECT_EQ(quillpost().configured_log_level, c.expected_level);
        EXPECT_EQ(quillpost().log_level_read_time, clock.now_s());
        EXPECT_EQ(logs.count("is not valid"), c.warning != nullptr ? 1 : 0) << logs.dump();
        if (c.warning != nullptr) {
            EXPECT_TRUE(logs.contains(c.warning)) << logs.dump();
        }
    }
}

TEST_F(log_printf_test, a_bad_level_is_named_once_not_at_every_reread)
{
    root.write_file("/var/config/general_conf", "log_level=verbose\n");
    quillpost().log_level_read_time = 0;
    logs.clear();
    // Each step of 61 s is past the 60 s limit, so the calls at 0, 61 and 122 s all reread the bad
    // value, yet one warning is expected in total.
    for (int minute = 0; minute < 3; ++minute) {
        log_printf(1, "x");
        clock.advance_ms(61 * 1000);
    }
    EXPECT_EQ(logs.count("log_level=verbose is not valid"), 1) << logs.dump();
    EXPECT_EQ(quillpost().configured_log_level, 3);
}

TEST_F(log_printf_test, a_clock_set_back_rereads_the_level_at_once)
{
    log_printf(5, "first");
    root.write_file("/var/config/general_conf", "log_level=2\n");
    // The last read lies 1200 s ahead of the clock now.
    quillpost().log_level_read_time = clock.now_s() + 1200;
    // The elapsed time is -1200 s here. A bare "more than 60 s" check would keep the old level
    // until the clock had caught up, 1260 s later.
    log_printf(4, "after the step back");
    EXPECT_EQ(quillpost().configured_log_level, 2);
    EXPECT_EQ(quillpost().log_level_read_time, clock.now_s());
}

TEST_F(log_printf_test, level_is_reread_only_after_more_than_60_seconds)
{
    log_printf(5, "first"); // reads log_level=5
    ASSERT_EQ(quillpost().configured_log_level, 5);
    time_t read_at = quillpost().log_level_read_time;
    root.write_file("/var/config/general_conf", "log_level=1\n");

    // Exactly 60 s is still inside the period: level 5 stays in force, so the level 3 line is
    // written although the file already says 1.
    clock.advance_ms(60 * 1000);
    logs.clear();
    log_printf(3, "at 60 s");
    EXPECT_EQ(logs.count("at 60 s"), 1) << "reread too early";
    EXPECT_EQ(quillpost().log_level_read_time, read_at);

    // One more second makes 61 s. The reread comes before the filter, so this very call is already
    // held to level 1 and its line is dropped.
    clock.advance_ms(1000);
    log_printf(3, "at 61 s");
    EXPECT_EQ(logs.count("at 61 s"), 0) << "level 1 not in force after 61 s";
    EXPECT_EQ(quillpost().configured_log_level, 1);
    EXPECT_EQ(quillpost().log_level_read_time, read_at + 61);
}

TEST_F(log_printf_test, reread_happens_even_for_a_message_that_is_not_written)
{
    log_printf(5, "first");
    root.write_file("/var/config/general_conf", "log_level=2\n");
    clock.advance_ms(61 * 1000);
    // Under the old level 5 this line would be written. Its absence shows that the reread comes
    // before the decision to drop the message.
    log_printf(4, "filtered");
    EXPECT_EQ(quillpost().configured_log_level, 2);
    EXPECT_FALSE(logs.contains("filtered"));
}

TEST_F(log_printf_test, message_longer_than_5020_characters_is_cut)
{
    std::string long_text(6000, 'x');
    log_printf(1, "%s", long_text.c_str());
    ASSERT_EQ(logs.records().size(), 1u);
    const std::string &m = logs.records()[0].message;
    // The time stamp holds no x, so the first one marks where the message text begins. The limit
    // of 5020 applies to that text alone, without the stamp.
    size_t start = m.find('x');
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(m.size() - start, 5020u);
    // Nothing may follow the cut text, neither a mark for the cut nor a line end.
    EXPECT_EQ(m.find_first_not_of('x', start), std::string::npos);
}

TEST_F(log_printf_test, syslog_identity_follows_modem_index)
{
    struct identity_case {
        int index;
        const char *ident;
    };
    const identity_case cases[] = {{0, "modem"}, {1, "bolm1-modem"}, {7, "bolm7-modem"}};
    // The sink sees priorities; the identity shows in records sent to the socket, so bind
    // DIR/dev/log and read them there.
    log_set_sink(nullptr);
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root.at("/dev/log");
    // Strictly less, because the copy below takes the terminating null as well.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        open_syslog_for_modem(c.index);
        syslog_send(LOG_DEBUG, "probe");
        char buf[256] = {};
        // A local datagram is already queued when the send returns, so a missing record fails the
        // test at once instead of blocking it.
        ssize_t n = recv(sock, buf, sizeof buf - 1, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        std::string record(buf, static_cast<size_t>(n));
        // The number is facility plus severity: LOG_LOCAL0 is 128 and LOG_DEBUG is 7, giving 135.
        // With LOG_INFO, which is 6, it becomes 134 further down.
        EXPECT_EQ(record.substr(0, 5), "<135>");
        EXPECT_NE(record.find(std::string(" ") + c.ident + ": probe"), std::string::npos) << record;
    }
    open_syslog_for_modem(8); // outside 0..7: nothing changes
    syslog_send(LOG_INFO, "probe");
    char buf[256] = {};
    ssize_t n = recv(sock, buf, sizeof buf - 1, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf).find(" bolm7-modem: probe"), std::string::npos) << buf;
    EXPECT_EQ(std::string(buf).substr(0, 5), "<134>");
    close(sock);
}

namespace
{
// Binds DIR/dev/log for the records that go to the socket instead of the test sink.
class syslog_socket
{
  public:
    // Removes the test sink, without which no record would reach the socket, and does not put it
    // back. A failure to bind is not reported here, so the caller must check bound() before
    // relying on next().
    explicit syslog_socket(const temp_root &root)
    {
        log_set_sink(nullptr);
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = root.at("/dev/log");
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        bound_ = fd_ >= 0 && path.size() < sizeof addr.sun_path &&
                 bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    // Closing the descriptor leaves the socket's file in place. Another bind on the same path
    // fails until that file is unlinked.
    ~syslog_socket()
    {
        close(fd_);
    }
    bool bound() const
    {
        return bound_;
    }
    // The next record, or "<none>".
    std::string next() const
    {
        // One call takes one datagram, so records never run together; anything past 1024 bytes of
        // a record is lost.
        char buf[1024];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<none>";
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// Sets TZ for the scope of a test.
class scoped_tz
{
  public:
    explicit scoped_tz(const char *tz)
    {
        const char *old = getenv("TZ");
        // Kept apart from the saved text so that an unset TZ is unset again at the end and not
        // left as an empty string.
        had_ = old != nullptr;
        saved_ = had_ ? old : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~scoped_tz()
    {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library must be told of the restored zone, or later local times could still use
        // the test's zone.
        tzset();
    }

  private:
    bool had_ = false;
    std::string saved_;
};
} // namespace

TEST_F(log_printf_test, crash_path_record_matches_an_ordinary_one)
{
    scoped_tz tz("CET-1"); // one hour east of UTC, no daylight saving
    syslog_socket sock(root);
    ASSERT_TRUE(sock.bound());
    struct crash_case {
        int64_t utc_ms;
        const char *record;
    };
    // The two stamps in a record differ in form: the leading one pads the day with a blank and the
    // hour with a zero, while the bracketed one pads month and day with zeros and leaves hour and
    // second bare. The cases run forward in time and cross a year end and a leap day.
    const crash_case cases[] = {
        // 5 March 2024 9:07:03.250 UTC
        {1709629623250, "<135>Mar  5 10:07:03 bolm3-modem: [03/05/24 10:07:3.250] x: crash\n"},
        // 31 December 2025 23:59:59.999 UTC: the next day and year in local time
        {1767225599999, "<135>Jan  1 00:59:59 bolm3-modem: [01/01/26 0:59:59.999] x: crash\n"},
        // 29 February 2028 14:00:00.000 UTC
        {1835445600000, "<135>Feb 29 15:00:00 bolm3-modem: [02/29/28 15:00:0.000] x: crash\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        clock.advance_ms(c.utc_ms - clock.now_ms());
        open_syslog_for_modem(3);
        log_printf(1, "x: crash\n");
        // Taken before the second record is sent, so that each read is matched to its sender. The
        // test clock is not moved in between, so both records must carry the same stamp.
        std::string ordinary = sock.next();
        const char text[] = "x: crash\n";
        // The length is passed separately and leaves out the terminating null, which would
        // otherwise count as part of the text.
        log_emergency(1, text, sizeof text - 1);
        EXPECT_EQ(sock.next(), ordinary);
        EXPECT_EQ(ordinary, c.record);
    }
}

TEST_F(log_printf_test, crash_path_keeps_the_threshold)
{
    log_printf(5, "reads log_level");
    root.write_file("/var/config/general_conf", "log_level=0\n");
    clock.advance_ms(61 * 1000);
    // This call brings level 0 into force, which must then hold back even a level 1 record on the
    // crash path.
    log_printf(1, "rereads");
    ASSERT_EQ(quillpost().configured_log_level, 0);
    logs.clear();
    log_emergency(1, "crash", 5);
    EXPECT_EQ(logs.records().size(), 0u) << logs.dump();
    root.write_file("/var/config/general_conf", "log_level=1\n");
    clock.advance_ms(61 * 1000);
    // Level 2 is above the new threshold of 1, so this call rereads the file but writes nothing
    // itself. The one record counted below is therefore the crash line.
    log_printf(2, "rereads");
    log_emergency(1, "crash", 5);
    ASSERT_EQ(logs.records().size(), 1u) << logs.dump();
    // The last 7 characters are the stamp's closing bracket, a blank and the 5 characters passed
    // in, so nothing is added after the text.
    EXPECT_EQ(logs.records()[0].message.substr(logs.records()[0].message.size() - 7), "] crash");
}

// A reader that is not there yet, or was started anew on the same path, still gets every
// line sent while it is there.
TEST_F(log_printf_test, records_reach_a_reader_that_came_late_or_was_started_anew)
{
    log_set_sink(nullptr);
    open_syslog_for_modem(0);
    syslog_send(LOG_INFO, "before any reader"); // dropped, as syslog(3) drops it
    std::string path = root.at("/dev/log");
    for (const char *round : {"first reader", "second reader", "third reader"}) {
        SCOPED_TRACE(round);
        (void)unlink(path.c_str());
        syslog_socket sock(root);
        ASSERT_TRUE(sock.bound());
        // The first line shows that the sender finds the new reader without losing a record, the
        // second that the connection goes on working.
        for (int line = 0; line < 2; ++line) {
            syslog_send(LOG_INFO, round);
            std::string record = sock.next();
            EXPECT_EQ(record.substr(0, 5), "<134>");
            std::string tail = std::string(" modem: ") + round;
            EXPECT_TRUE(record.size() > tail.size() &&
                        record.compare(record.size() - tail.size(), tail.size(), tail) == 0)
                << record;
        }
        // Nothing is left over, so no line was delivered twice.
        EXPECT_EQ(sock.next(), "<none>");
    }
}

// Under systemd both standard error and the system log reach the journal: a line written to
// both would show twice. The copy on standard error goes only where it is not the journal.
TEST_F(log_printf_test, a_standard_error_that_is_the_journal_gets_no_copy_of_logged_lines)
{
    struct stream_case {
        bool names_stderr; // JOURNAL_STREAM names the file standard error is
        bool copied;
    };
    const stream_case cases[] = {{true, false}, {false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names_stderr ? "JOURNAL_STREAM is standard error" : "another stream");
        // A temporary file takes the place of standard error, which gives it a known device and
        // inode and lets the test read back what was written.
        FILE *err_file = tmpfile();
        ASSERT_NE(err_file, nullptr);
        int saved_stderr = dup(STDERR_FILENO);
        ASSERT_EQ(dup2(fileno(err_file), STDERR_FILENO), STDERR_FILENO);
        struct stat st {
        };
        ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
        // JOURNAL_STREAM has the form device:inode in decimal. Adding 1 to the inode names a
        // different file, as when the variable was inherited but standard error was redirected.
        std::string stream = std::to_string(st.st_dev) + ":" +
                             std::to_string(c.names_stderr ? st.st_ino : st.st_ino + 1);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        log_set_stderr_enabled(true);
        open_syslog_for_modem(0);
        log_printf(1, "logged once");
        fflush(stderr);
        log_set_stderr_enabled(false);
        unsetenv("JOURNAL_STREAM");
        // Opened again with the variable gone, so that this case's stream does not carry over into
        // the next one.
        open_syslog_for_modem(0);
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
        // The duplicated descriptor shares its file offset with err_file, so after the writes the
        // position is at the end and reading must start over from the front.
        rewind(err_file);
        char text[4096] = "";
        size_t n = fread(text, 1, sizeof text - 1, err_file);
        fclose(err_file);
        std::string on_stderr(text, n);
        EXPECT_EQ(on_stderr.find("logged once") != std::string::npos, c.copied) << on_stderr;
        EXPECT_NE(logs.dump().find("logged once"), std::string::npos) << logs.dump();
    }
}
