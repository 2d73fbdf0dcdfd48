#include "daemon/modem/at_io.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/modem/modem_reader.h"
#include "daemon/state/modem_state.h"
#include "tests/modem/line_modem.h"
#include "tests/support/fixture.h"
#include "tests/support/peers.h"

namespace
{
// Reaches the scripted modem through attach; a number the fake platform does not know is polled
// for real, as the pipe test relies on.
constexpr int modem_fd = 1000;

class at_io : public modem_fixture
{
  protected:
    at_io()
    {
        // The modem member is already constructed when this body runs, so its address can be
        // handed over here.
        clock.attach(modem_fd, &modem);
        modem_state.ttyfd = modem_fd;
    }
    line_modem modem;
};

TEST_F(at_io, command_goes_out_with_one_carriage_return_and_is_live_logged)
{
    EXPECT_EQ(at_command_write(modem_fd, "AT+CSQ"), 0);
    EXPECT_EQ(modem.written(), "AT+CSQ\r");
    EXPECT_TRUE(logs.contains("Writing command to modem: [AT+CSQ]")) << logs.dump();
    EXPECT_TRUE(logs.contains("livelog: [SEND] : AT+CSQ"));
}

TEST_F(at_io, failed_first_write_still_sends_the_carriage_return_and_reports_failure)
{
    // Command text and carriage return go out as separate writes. Failing one write loses the text
    // while the return still arrives, so the modem sees "\r" alone and the call gives -1.
    clock.fail_writes(modem_fd, 1);
    EXPECT_EQ(at_command_write(modem_fd, "ATE0"), -1);
    EXPECT_EQ(modem.written(), "\r");
    EXPECT_TRUE(logs.contains("Error writing command to modem: [ATE0]"));
    EXPECT_FALSE(logs.contains("livelog: [SEND]"));
}

TEST_F(at_io, byte_run_writes_its_length_then_the_carriage_return)
{
    // The array holds seven bytes with its terminator; passing 6 sends "hello" and the 0x1a byte
    // and leaves the terminator out.
    const char body[] = "hello\x1a";
    EXPECT_EQ(write_bytes_to_modem(modem_fd, body, 6), 0);
    EXPECT_EQ(modem.written(), std::string("hello\x1a\r"));
    EXPECT_TRUE(logs.contains("Writing [6] bytes of [hello\x1a] to modem"));

    // Two failures cover both the byte run and the carriage return after it.
    clock.fail_writes(modem_fd, 2);
    EXPECT_EQ(write_bytes_to_modem(modem_fd, body, 6), -1);
}

struct clean_case {
    const char *name;
    // A std::string, because the raw bytes may include a zero that would end a C string.
    std::string raw;
    std::string text;
};

TEST_F(at_io, read_replaces_control_bytes_but_keeps_line_ends_and_high_bytes)
{
    // The first case gives its length, 8, since the constructor would otherwise stop at the
    // embedded zero. The second splits its literal because "\x1bC" would be read as one longer hex
    // escape.
    const clean_case cases[] = {
        {"zero and ctrl-z", std::string("\r\nO\0K\x1a\r\n", 8), "\r\nO K \r\n"},
        {"tab and escape",
         "A\tB\x1b"
         "C",
         "A B C"},
        {"latin-1 kept", "caf\xe9\x80\xff", "caf\xe9\x80\xff"},
        {"line ends kept", "\r\n+CSQ: 17,99\r\n", "\r\n+CSQ: 17,99\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Due at the current time, so the read finds the bytes without the clock having to move.
        modem.reply_at(clock.now_ms(), c.raw);
        char buffer[64];
        // Filling with '#' makes a missing terminator visible: the string built below would run on
        // into the filler.
        memset(buffer, '#', sizeof buffer);
        int n = read_modem_buffer(modem_fd, buffer, sizeof buffer);
        ASSERT_EQ(n, static_cast<int>(c.raw.size()));
        EXPECT_EQ(std::string(buffer), c.text);
    }
}

TEST_F(at_io, read_takes_at_most_size_minus_one_bytes_and_reports_nothing_as_zero)
{
    modem.reply_at(clock.now_ms(), "ABCDEFGH");
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    // Size 5 leaves room for four characters and the terminator at buffer[4], so buffer[5] keeps
    // its filler. "EFGH" stays pending for the next read.
    EXPECT_EQ(read_modem_buffer(modem_fd, buffer, 5), 4);
    EXPECT_STREQ(buffer, "ABCD");
    EXPECT_EQ(buffer[5], '#');
    EXPECT_EQ(read_modem_buffer(modem_fd, buffer, 8), 4);
    EXPECT_STREQ(buffer, "EFGH");
    EXPECT_EQ(read_modem_buffer(modem_fd, buffer, 8), 0);
    EXPECT_TRUE(logs.contains("No bytes read from modem buffer. bufsize: 8"));
    // One byte has room for the terminator alone, which counts as a failure and not as an empty
    // read.
    EXPECT_EQ(read_modem_buffer(modem_fd, buffer, 1), -1);
    EXPECT_TRUE(logs.contains("bufsize too small. bufsize: 1"));
}

TEST_F(at_io, read_from_modem_with_size_one_fails_without_waiting_or_touching_the_buffer)
{
    char buffer[4] = {'#', '#', '#', '#'};
    int64_t before = clock.now_ms();
    EXPECT_EQ(read_from_modem(modem_fd, buffer, 1, 30), READ_FAILED);
    EXPECT_EQ(clock.now_ms(), before);
    EXPECT_EQ(buffer[0], '#');
}

TEST_F(at_io, read_from_modem_times_out_after_the_whole_timeout)
{
    char buffer[64];
    int64_t before = clock.now_ms();
    EXPECT_EQ(read_from_modem(modem_fd, buffer, sizeof buffer, 30), READ_TIMEOUT);
    // The timeout is given in seconds and the clock counts milliseconds, so 30 becomes 30000.
    EXPECT_EQ(clock.now_ms() - before, 30000);
    EXPECT_TRUE(logs.contains("select() timed out"));
}

TEST_F(at_io, read_from_modem_pauses_a_second_after_the_first_byte_then_reads_it_all)
{
    // The wait ends at 2000 ms and the one-second pause runs to 3000 ms, taking in the piece due
    // at 2500 ms. One read then returns 12 + 6 = 18 bytes.
    modem.reply_at(clock.now_ms() + 2000, "\r\n+CMGS: 5\r\n");
    modem.reply_at(clock.now_ms() + 2500, "\r\nOK\r\n");
    char buffer[64];
    int64_t before = clock.now_ms();
    int n = read_from_modem(modem_fd, buffer, sizeof buffer, 30);
    EXPECT_EQ(n, 18);
    EXPECT_STREQ(buffer, "\r\n+CMGS: 5\r\n\r\nOK\r\n");
    EXPECT_EQ(clock.now_ms() - before, 3000);
}

TEST_F(at_io, four_interrupted_waits_give_up_with_three_pauses_between)
{
    clock.inject_eintr(4);
    char buffer[64];
    EXPECT_EQ(read_from_modem(modem_fd, buffer, sizeof buffer, 30), READ_INTERRUPTED);
    // Pauses fall between waits, so four waits have three of them and the last failure returns
    // without sleeping.
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{3, 3, 3}));
    EXPECT_EQ(logs.count("select() errno: 4"), 4);
}

TEST_F(at_io, an_interrupted_wait_is_retried_with_the_time_it_had_left)
{
    // Three interruptions are one short of giving up; the fourth wait meets the reply due at 15 s.
    clock.inject_eintr(3);
    modem.reply_at(clock.now_ms() + 15000, "\r\nOK\r\n");
    char buffer[64];
    EXPECT_EQ(read_from_modem(modem_fd, buffer, sizeof buffer, 30), 6);
    EXPECT_STREQ(buffer, "\r\nOK\r\n");
}

// A platform whose waits fail as if the descriptor were bad.
class failing_wait_platform : public fake_platform
{
  public:
    int wait_readable(const int *, int, long, bool *, long *) override
    {
        // The retry path is for EINTR; with another errno the read must return at once, without a
        // pause.
        errno = EBADF;
        return -1;
    }
};

// Runs without the fixture because it installs its own platform, so it resets the state and
// captures the logs itself.
TEST(read_from_modem_wait, a_wait_that_fails_otherwise_is_reported_at_once)
{
    reset_modem_state();
    log_capture quiet;
    failing_wait_platform failing;
    // Declared after the platform it refers to, and so destroyed before it.
    scoped_fake_platform installed(failing);
    char buffer[64];
    EXPECT_EQ(read_from_modem(modem_fd, buffer, sizeof buffer, 30), READ_WAIT_FAILED);
    EXPECT_TRUE(failing.sleeps().empty());
}

TEST_F(at_io, readable_but_empty_read_gives_zero)
{
    // A descriptor the fake does not know is polled for real: an empty pipe with its write
    // end closed is readable and reads 0 bytes.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    char buffer[16];
    EXPECT_EQ(read_from_modem(p[0], buffer, sizeof buffer, 5), 0);
    EXPECT_TRUE(logs.contains("Error! No bytes read. c: 1"));
    close(p[0]);
}

TEST_F(at_io, dispatch_acts_on_sim_indications_and_traces_status_reports)
{
    // Two results in one buffer: the log check below shows that the status report ends at its own
    // line end and does not swallow the +WIND line.
    char buffer[] = "\r\n+CDS: 6,17,\"+4912345\",145\r\n\r\n+WIND: 4\r\n";
    check_response_for_events(buffer);
    EXPECT_EQ(modem_state.modem_enabled, 1);
    EXPECT_STREQ(modem_state.sim_status, "Enabled");
    ASSERT_EQ(logs.count("Send Status Report Received:["), 1);
    EXPECT_TRUE(logs.contains("Send Status Report Received:[\r\n+CDS: 6,17,\"+4912345\",145\r\n]"))
        << logs.dump();
    EXPECT_EQ(event_dispatch_depth(), 0);
}

// Gives the index of the first record containing text, or -1. Comparing two indexes tells which
// event was logged first.
int first_line_with(const log_capture &logs, const std::string &text)
{
    const auto &records = logs.records();
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].message.find(text) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST_F(at_io, dispatch_takes_results_in_arrival_order)
{
    // A storage announcement only queues its index, as soon as it is framed; the results
    // whose handlers act keep their order.
    check_response_for_events("\r\n+WIND: 4\r\n\r\n+CMTI: \"SM\",3\r\n"
                              "\r\n+CDS: 6,17,\"+4912345\",145\r\n");
    EXPECT_STREQ(modem_state.cmti_queue, "3,");
    int cmti = first_line_with(logs, "Found +CMTI Index - 3");
    int wind = first_line_with(logs, "Received a +WIND: 4. Enabling the modem.");
    int cds = first_line_with(logs, "Send Status Report Received:[");
    ASSERT_GE(cmti, 0) << logs.dump();
    ASSERT_GE(wind, 0) << logs.dump();
    ASSERT_GE(cds, 0) << logs.dump();
    EXPECT_LT(wind, cds);
    EXPECT_LT(cmti, wind);
}

// A message's text is data: whatever it holds, only the modem's own lines act.
struct text_as_data_case {
    const char *name;
    std::string text;
};

const text_as_data_case text_as_data_cases[] = {
    {"a forged second message",
     "see you\r\n+CMT: "
     "\"+4917000000\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,4\r\nPWND"},
    {"a SIM removal", "call me +WIND: 0 ok"},
    {"a SIM removal on a line of its own", "x\r\n+WIND: 0\r\ny"},
    {"a storage announcement", "see +CMTI: \"SM\",7 ok"},
    {"an announcement on a line of its own", "a\r\n+CMTI: \"SM\",7\r\nb"},
    {"a bare line feed before a header", "x\n+CMT: \"+1\",,\"24/01/02,10:11:12+04\"\ny"},
    {"results", "\r\nOK\r\nERROR\r\n+CMS ERROR: 500\r\n"},
};

TEST_F(at_io, message_text_that_looks_like_modem_output_stays_text)
{
    sms_server_socket server(root);
    modem.set_responder(answer_ok); // the acknowledgements
    modem_state.reinit_on_ready = 1;
    for (const auto &c : text_as_data_cases) {
        SCOPED_TRACE(c.name);
        modem_state.modem_enabled = 1;
        // Drops the previous case's acknowledgement, so the exact comparison below counts this
        // message's alone.
        modem.clear_written();
        // The last header field is the text's length in bytes, 19 for "call me +WIND: 0 ok". It
        // marks where the text ends even when the text has line ends of its own.
        std::string pushed =
            "\r\n+CMT: \"+12345\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145," +
            std::to_string(c.text.size()) + "\r\n" + c.text + "\r\n";
        check_response_for_events(pushed.c_str());
        EXPECT_EQ(modem_state.modem_enabled, 1);
        EXPECT_STREQ(modem_state.cmti_queue, "");
        // One acknowledgement for the one message, and nothing else sent.
        EXPECT_EQ(modem.written(), "AT+CNMA\r") << logs.dump();
        auto datagrams = server.take();
        // Must stop here on a mismatch, since the next line indexes the first datagram.
        ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
        EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^" + c.text + "^|^0^|^");
        EXPECT_EQ(queued_events(), 0);
        clock.advance_ms(5000);
    }
}

TEST_F(at_io, pushed_message_is_passed_on_but_ignored_while_intake_is_held)
{
    // With intake held the message gets no acknowledgement, yet the results behind it still act:
    // index 7 is queued and the SIM status changes.
    modem_state.intake_allowed = 0;
    check_response_for_events("\r\n+CMT: \"+4912345\",,\"24/01/02,10:11:12+04\",145,4,0,0,"
                              "\"+4911\",145,2\r\nhi\r\n\r\n+CMTI: \"SM\",7\r\n+WIND: 1\r\n");
    EXPECT_FALSE(logs.contains("Finished reading all +CMT in buffer")) << logs.dump();
    EXPECT_TRUE(modem.written().empty()); // no acknowledgement
    EXPECT_STREQ(modem_state.cmti_queue, "7,");
    EXPECT_STREQ(modem_state.sim_status, "Disabled - SIM Inactive");
}

TEST_F(at_io, dispatch_of_an_empty_buffer_does_nothing)
{
    check_response_for_events("");
    // Null is accepted like an empty string, and neither leaves a log record.
    check_response_for_events(nullptr);
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
}
} // namespace
