/*
 * Checks how the daemon talks to a modem: waiting for a final result, waiting for a prompt,
 * issuing commands with retries, and classifying the answer to a send. The fixture attaches a
 * scripted line_modem to a simulated clock under a fake descriptor, so waits of minutes are
 * measured exactly without real time passing. A test schedules replies at clock times or sets a
 * responder, calls the function, then looks at the return value, the buffer, the logs, the clock
 * and modem_state. Tests that swap in a modem of their own must attach the fixture's again before
 * they end.
 */
#include "daemon/modem/at_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/state/modem_state.h"
#include "tests/modem/line_modem.h"
#include "tests/support/fixture.h"

namespace
{
// Nothing is opened under this number; it only has to be the same in clock.attach, in
// modem_state.ttyfd and in the calls under test.
constexpr int modem_fd = 1000;

class at_exchange : public modem_fixture
{
  protected:
    at_exchange()
    {
        clock.attach(modem_fd, &modem);
        modem_state.ttyfd = modem_fd;
    }
    // Simulated time since the fixture was built. A result of 0 proves that the call under test
    // did not wait at all.
    int64_t elapsed_ms() const
    {
        return clock.now_ms() - start_ms_;
    }
    line_modem modem;

  private:
    // Initialised before the constructor body runs, from the clock that the base class has already
    // built.
    int64_t start_ms_ = clock.now_ms();
};

// One scripted wait. result is the collected length on success, -1 when an error result ends the
// wait and -2 when time runs out. For "ok", CR LF O K CR LF makes 6.
struct wait_case {
    const char *name;
    std::vector<std::pair<int64_t, std::string>> replies; // (ms from start, text)
    const char *expected;
    int result;
    const char *collected;
};

// The text is collected up to and including the deciding line and no further: in "error before ok"
// the OK that came in the same read is missing from the buffer. With an expected text, an OK
// counts only once that text has been seen.
TEST_F(at_exchange, wait_for_response_ends_on_final_results)
{
    const wait_case cases[] = {
        {"ok", {{100, "\r\nOK\r\n"}}, nullptr, 6, "\r\nOK\r\n"},
        {"error", {{100, "\r\nERROR\r\n"}}, nullptr, -1, "\r\nERROR\r\n"},
        {"cme error", {{100, "\r\n+CME ERROR: 3\r\n"}}, nullptr, -1, "\r\n+CME ERROR: 3\r\n"},
        // The first final result line decides; "OK" in a text is no line of its own.
        {"error before ok", {{100, "\r\nERROR\r\nOK\r\n"}}, nullptr, -1, "\r\nERROR\r\n"},
        {"ok inside a line",
         {{100, "\r\nIs it OK?\r\nERROR\r\n"}},
         nullptr,
         -1,
         "\r\nIs it OK?\r\nERROR\r\n"},
        {"answer in two reads",
         {{100, "\r\n+CMGR: \"REC"}, {5000, " UNREAD\"\r\nhi\r\n\r\nOK\r\n"}},
         "+CMGR:",
         33,
         "\r\n+CMGR: \"REC UNREAD\"\r\nhi\r\n\r\nOK\r\n"},
        {"ok before the expected text does not count",
         {{100, "\r\nOK\r\n"}},
         "+CMGR:",
         -2,
         "\r\nOK\r\n"},
        {"silence", {}, nullptr, -2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Collected text is dispatched and may change modem_state, so no case may inherit it from
        // the one before.
        reset_modem_state();
        line_modem m;
        clock.attach(modem_fd, &m);
        int64_t start = clock.now_ms();
        for (const auto &[at, text] : c.replies) {
            // The clock runs on from case to case, so reply times are counted from this case's
            // start and not from zero.
            m.reply_at(start + at, text);
        }
        logs.clear();
        char buffer[256];
        // The fill makes a write past the end visible: the call is told 200 of the 256 bytes, so
        // byte 200 must still be '#'.
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(wait_for_response(modem_fd, buffer, 200, c.expected, 30), c.result);
        EXPECT_STREQ(buffer, c.collected);
        EXPECT_EQ(buffer[200], '#');
        bool logged = logs.contains("livelog: [RECV]");
        // What came is live-logged, also when the modem then fell silent.
        EXPECT_EQ(logged, c.collected[0] != '\0') << logs.dump();
    }
    // The last case's modem is gone with its loop pass; the clock must not keep pointing at it.
    clock.attach(modem_fd, &modem);
}

TEST_F(at_exchange, wait_for_response_runs_out_of_time_with_minus_two)
{
    // Only "OK" comes while "+CMGR:" is expected: the next read waits out the time left.
    modem.reply_at(clock.now_ms() + 100, "\r\nOK\r\n");
    char buffer[256];
    EXPECT_EQ(wait_for_response(modem_fd, buffer, sizeof buffer, "+CMGR:", 30), -2);
    // The limit of 30 is in seconds of the clock; up to two seconds more are tolerated.
    EXPECT_GE(elapsed_ms(), 30000);
    EXPECT_LE(elapsed_ms(), 32000);
    EXPECT_TRUE(logs.contains("Error reading tty. returned error: -2"));
}

TEST_F(at_exchange, wait_for_response_dispatches_what_it_collected)
{
    modem.reply_at(clock.now_ms() + 100, "\r\n+WIND: 4\r\n\r\nOK\r\n");
    char buffer[256];
    EXPECT_GT(wait_for_response(modem_fd, buffer, sizeof buffer, nullptr, 30), 0);
    // Only the dispatched +WIND: 4 can have set this; the test itself never does.
    EXPECT_EQ(modem_state.modem_enabled, 1);
}

// A size of 16 keeps 14 of the 40 characters, then the terminator. The full buffer ends the wait
// with -1 at once instead of using up the 30 seconds.
TEST_F(at_exchange, wait_for_response_stops_when_the_buffer_is_full)
{
    modem.reply_at(clock.now_ms() + 100, std::string(40, 'x'));
    char buffer[16];
    EXPECT_EQ(wait_for_response(modem_fd, buffer, sizeof buffer, nullptr, 30), -1);
    EXPECT_EQ(strlen(buffer), 14u);
    EXPECT_LT(elapsed_ms(), 5000);
}

TEST_F(at_exchange, expected_response_finds_the_prompt)
{
    modem.reply_at(clock.now_ms() + 500, "\r\n> ");
    char ret[2047];
    EXPECT_EQ(modem_wait_for_expected_response(modem_fd, ret, sizeof ret, ">", 60), 4);
    EXPECT_STREQ(ret, "\r\n> ");
    EXPECT_TRUE(logs.contains("livelog: [RECV] : \r\n> "));
    // Left to the caller: nothing was dispatched.
    EXPECT_EQ(event_dispatch_depth(), 0);
}

// Unlike wait_for_response, which acts on the same +WIND: 4, this wait hands the text back and
// leaves modem_enabled at 0.
TEST_F(at_exchange, expected_response_is_not_dispatched)
{
    modem.reply_at(clock.now_ms() + 500, "\r\n+WIND: 4\r\n\r\n> ");
    char ret[2047];
    EXPECT_GT(modem_wait_for_expected_response(modem_fd, ret, sizeof ret, ">", 60), 0);
    EXPECT_EQ(modem_state.modem_enabled, 0);
}

// No retry happens at this level, not even for 515, which the command functions treat as busy and
// ask again.
TEST_F(at_exchange, error_instead_of_prompt_is_the_answer_at_once)
{
    const char *errors[] = {"ERROR", "+CMS ERROR: 330", "+CME ERROR: 515", "+CMS ERROR: 515"};
    for (const char *e : errors) {
        SCOPED_TRACE(e);
        int64_t start = clock.now_ms();
        modem.reply_at(start + 500, std::string("\r\n") + e + "\r\n");
        char ret[2047];
        memset(ret, '#', sizeof ret);
        EXPECT_EQ(modem_wait_for_expected_response(modem_fd, ret, sizeof ret, ">", 60), -1);
        EXPECT_EQ(std::string(ret), std::string("\r\n") + e + "\r\n");
        EXPECT_LT(clock.now_ms() - start, 5000);
    }
}

TEST_F(at_exchange, silence_after_unsolicited_results_is_no_answer_but_they_are_kept)
{
    modem.reply_at(clock.now_ms() + 500, "\r\n+CMTI: \"SM\",4\r\n");
    char ret[2047];
    EXPECT_EQ(modem_wait_for_expected_response(modem_fd, ret, sizeof ret, ">", 60), -2);
    EXPECT_TRUE(logs.contains("Error reading tty")) << logs.dump();
    EXPECT_GE(elapsed_ms(), 60000);
    // An announcement is no answer either; its index was queued as soon as it came.
    EXPECT_EQ(queued_events(), 0);
    EXPECT_STREQ(modem_state.cmti_queue, "4,");
    // Handing the returned text to the event check afterwards must not queue index 4 a second
    // time.
    check_response_for_events(ret);
    EXPECT_STREQ(modem_state.cmti_queue, "4,");
}

// A modem that pushed a message is not silent, and that message waits for its
// acknowledgement, which only the end of this wait lets through: the prompt gets a few more
// seconds, not the whole minute.
TEST_F(at_exchange, message_pushed_during_the_prompt_wait_is_no_silence_and_ends_it_soon)
{
    modem.reply_at(
        clock.now_ms() + 500,
        "\r\n+CMT: \"+4917000000\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,2\r\n"
        "hi\r\n");
    char ret[2047];
    // -1 and not -2: the caller can tell a modem that pushed a message from a silent one. The
    // message is queued as an event and does not appear in ret.
    EXPECT_EQ(modem_wait_for_expected_response(modem_fd, ret, sizeof ret, ">", 60), -1);
    EXPECT_STREQ(ret, "");
    EXPECT_EQ(queued_events(), 1);
    EXPECT_LE(elapsed_ms(), 8000);
    EXPECT_FALSE(logs.contains("Error reading tty")) << logs.dump();
}

TEST_F(at_exchange, prompt_after_a_pushed_message_is_still_taken)
{
    modem.reply_at(
        clock.now_ms() + 500,
        "\r\n+CMT: \"+4917000000\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,2\r\n"
        "hi\r\n");
    // Two seconds after the message, so still inside the shortened wait. The result is 4, the
    // length of the prompt alone, because the message was taken out of the text.
    modem.reply_at(clock.now_ms() + 2500, "\r\n> ");
    char ret[2047];
    EXPECT_EQ(modem_wait_for_expected_response(modem_fd, ret, sizeof ret, ">", 60), 4);
    EXPECT_STREQ(ret, "\r\n> ");
    EXPECT_EQ(queued_events(), 1);
}

// 2047, as the other tests pass it, is the largest size accepted. The refusal comes before any
// read, so no time passes.
TEST_F(at_exchange, expected_response_refuses_a_return_size_of_2048)
{
    char ret[2048];
    EXPECT_EQ(modem_wait_for_expected_response(modem_fd, ret, sizeof ret, ">", 60), -1);
    EXPECT_TRUE(logs.contains("Return buffer too large."));
    EXPECT_EQ(elapsed_ms(), 0);
}

// With nothing to look for, any text ends the wait, even one that is no final result: the 8
// characters of the RING line.
TEST_F(at_exchange, expected_response_without_text_takes_the_first_read)
{
    modem.reply_at(clock.now_ms() + 500, "\r\nRING\r\n");
    char ret[64];
    EXPECT_EQ(modem_wait_for_expected_response(modem_fd, ret, sizeof ret, nullptr, 30), 8);
    EXPECT_STREQ(ret, "\r\nRING\r\n");
}

// As in wait_for_response, two bytes of the size are not filled: 32 gives 30 characters. They are
// returned although the result is -1.
TEST_F(at_exchange, expected_response_overflow_copies_what_came)
{
    modem.reply_at(clock.now_ms() + 500, std::string(100, 'y'));
    char ret[32];
    EXPECT_EQ(modem_wait_for_expected_response(modem_fd, ret, sizeof ret, "+CMGS:", 30), -1);
    EXPECT_TRUE(logs.contains("Return buffer overflow."));
    EXPECT_EQ(std::string(ret), std::string(30, 'y'));
}

TEST_F(at_exchange, command_answered_ok_is_sent_once)
{
    modem.set_responder(answer_ok);
    EXPECT_EQ(issue_command_and_wait_for_OK(modem_fd, "AT+CSDH=1"), 0);
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+CSDH=1"}));
    EXPECT_TRUE(logs.contains("Response:[\r\nOK\r\n]."));
}

// One try and three repeats. An ERROR is logged as "Response timed out." too, so that line does
// not prove silence.
TEST_F(at_exchange, command_answered_error_is_tried_four_times)
{
    modem.set_responder([](const std::string &) { return "\r\nERROR\r\n"; });
    EXPECT_EQ(issue_command_and_wait_for_OK(modem_fd, "AT+WUSS=1"), -1);
    EXPECT_EQ(modem.count("AT+WUSS=1"), 4);
    EXPECT_EQ(logs.count("Response timed out."), 4);
    EXPECT_TRUE(logs.contains("Error sending commad to modem:[AT+WUSS=1]."));
}

// Each of the four tries waits its full 30 seconds, 120 in all, with at most one second of
// overhead per try.
TEST_F(at_exchange, silent_modem_costs_four_waits_of_thirty_seconds)
{
    EXPECT_EQ(issue_command_and_wait_for_OK(modem_fd, "ATE0"), -1);
    EXPECT_EQ(modem.count("ATE0"), 4);
    EXPECT_GE(elapsed_ms(), 4 * 30000);
    EXPECT_LE(elapsed_ms(), 4 * 31000);
}

// Busy answers have a limit of their own, apart from the four tries for other errors. With 29 busy
// answers the 30th command gets the OK; with 30 or 45 the function gives up after command 30.
TEST_F(at_exchange, busy_modem_is_given_thirty_answers_ten_seconds_apart)
{
    struct busy_case {
        int busy_answers;
        int result;
        int commands;
        const char *busy; // modems say busy in either form
    };
    const busy_case cases[] = {{30, -1, 30, "\r\n+CME ERROR: 515\r\n"},
                               {29, 0, 30, "\r\n+CME ERROR: 515\r\n"},
                               {45, -1, 30, "\r\n+CME ERROR: 515\r\n"},
                               {29, 0, 30, "\r\n+CMS ERROR: 515\r\n"},
                               {30, -1, 30, "\r\n+CMS ERROR: 515\r\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.busy_answers) + c.busy);
        int answered = 0;
        line_modem m([&](const std::string &) {
            return ++answered <= c.busy_answers ? c.busy : "\r\nOK\r\n";
        });
        clock.attach(modem_fd, &m);
        int64_t start = clock.now_ms();
        EXPECT_EQ(issue_command_and_wait_for_OK(modem_fd, "AT+CMGF=1"), c.result);
        EXPECT_EQ(m.count("AT+CMGF=1"), c.commands);
        auto times = m.command_times_ms();
        ASSERT_GE(times.size(), 2u);
        // 0.1 s to the answer, 1 s settle before the read, 10 s pause
        EXPECT_EQ(times[1] - times[0], 11100);
        // Thirty rounds of 11.1 s make 333 s, below this bound of 360 s.
        EXPECT_LT(clock.now_ms() - start, 30 * 12000);
    }
    EXPECT_TRUE(logs.contains("Modem Busy. Retry: 28"));
    clock.attach(modem_fd, &modem);
}

TEST_F(at_exchange, failed_writes_are_retried_within_an_attempt)
{
    modem.set_responder(answer_ok);
    clock.fail_writes(modem_fd, 3); // two failed command writes (each makes two writes)
    EXPECT_EQ(issue_command_and_wait_for_OK(modem_fd, "ATE0"), 0);
    EXPECT_EQ(logs.count("Error writing commad to modem:[ATE0]. Will try again"), 2);
    EXPECT_EQ(clock.sleeps().front(), 5u);
}

// Eight failing writes are four failed commands of two writes each. There is a pause of 5 after
// each of the first three and none after the last, and the modem never sees a command.
TEST_F(at_exchange, fourth_failed_write_gives_up_at_once)
{
    modem.set_responder(answer_ok);
    clock.fail_writes(modem_fd, 8);
    EXPECT_EQ(issue_command_and_wait_for_OK(modem_fd, "ATE0"), -1);
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{5, 5, 5}));
    EXPECT_TRUE(modem.commands().empty());
}

// The whole answer is returned, the final OK included, and neither the command nor the response is
// logged.
TEST_F(at_exchange, return_ok_response_leaves_the_answer_to_the_caller)
{
    modem.set_responder([](const std::string &) { return "\r\n+IPR: 0\r\n\r\nOK\r\n"; });
    char response[2048];
    EXPECT_EQ(issue_command_and_return_OK_response(modem_fd, "AT+IPR?", response, 2047), 0);
    EXPECT_STREQ(response, "\r\n+IPR: 0\r\n\r\nOK\r\n");
    EXPECT_FALSE(logs.contains("Command:["));
    EXPECT_FALSE(logs.contains("Response:["));
}

// After four failed tries the buffer still holds the error text, so the caller can see why the
// command failed.
TEST_F(at_exchange, return_ok_response_keeps_the_last_failed_answer)
{
    modem.set_responder([](const std::string &) { return "\r\n+CME ERROR: 3\r\n"; });
    char response[64];
    EXPECT_EQ(issue_command_and_return_OK_response(modem_fd, "AT+CPMS?", response, 63), -1);
    EXPECT_STREQ(response, "\r\n+CME ERROR: 3\r\n");
    EXPECT_EQ(modem.count("AT+CPMS?"), 4);
    EXPECT_FALSE(logs.contains("Response timed out."));
}

// Only 421, 512 and 513 count as congestion; 500 and a bare ERROR are plain errors. An OK is
// enough for acceptance, even without +CMGS. Text with no final result, such as a prompt or
// nothing, stays unknown.
TEST_F(at_exchange, send_responses_are_classified)
{
    struct send_case {
        const char *answer;
        int result;
    };
    const send_case cases[] = {
        {"\r\n+CMGS: 17\r\n\r\nOK\r\n", SEND_RESPONSE_ACCEPTED},
        {"\r\nOK\r\n", SEND_RESPONSE_ACCEPTED},
        {"\r\n+CMS ERROR: 421\r\n", SEND_RESPONSE_CONGESTION},
        {"\r\n+CMS ERROR: 512\r\n", SEND_RESPONSE_CONGESTION},
        {"\r\n+CMS ERROR: 513\r\n", SEND_RESPONSE_CONGESTION},
        {"\r\n+CMS ERROR: 500\r\n", SEND_RESPONSE_ERROR},
        {"\r\nERROR\r\n", SEND_RESPONSE_ERROR},
        {"", SEND_RESPONSE_UNKNOWN},
        {"\r\n> ", SEND_RESPONSE_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(check_send_response(c.answer), c.result);
    }
}

TEST_F(at_exchange, send_response_acts_on_sim_indications_first)
{
    // Set to 1 first, so that the 0 below can only come from the +WIND: 0 in the answer. The error
    // behind it is still classified.
    modem_state.modem_enabled = 1;
    EXPECT_EQ(check_send_response("\r\n+WIND: 0\r\n\r\n+CMS ERROR: 500\r\n"), SEND_RESPONSE_ERROR);
    EXPECT_EQ(modem_state.modem_enabled, 0);
    EXPECT_STREQ(modem_state.sim_status, "Disabled - No SIM");
}
} // namespace
