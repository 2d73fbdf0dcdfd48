#include "daemon/modem/signal_pacing.h"

#include <gtest/gtest.h>

#include <string>

#include "common-quillpost/text.h"
#include "daemon/modem/reset.h"
#include "daemon/state/modem_state.h"
#include "tests/modem/line_modem.h"
#include "tests/support/fixture.h"

namespace
{
// Serves as the key under which the clock finds the attached modem. Expected log texts such as
// "ttyfd:1000" contain it, so they change with it.
constexpr int modem_fd = 1000;

// Fails each reset request, so a case recognises a reset by the AT+CFUN=0 command that reaches the
// modem.
int refuse_reset_request(int, unsigned long, const int32_t *)
{
    return -1;
}

class signal_pacing : public modem_fixture
{
  protected:
    signal_pacing()
    {
        clock.attach(modem_fd, &modem);
        modem_state.ttyfd = modem_fd;
        modem_state.number_of_modems = 1;
        set_reset_request(refuse_reset_request);
    }
    ~signal_pacing() override
    {
        // The request function is set outside the fixture and would stay in force for later tests.
        set_reset_request(nullptr);
    }
    // Whole seconds, rounded down: 5999 ms counts as 5.
    int64_t elapsed_s() const
    {
        return (clock.now_ms() - start_ms_) / 1000;
    }
    line_modem modem;

  private:
    // Set before the constructor body runs; the clock exists by then because the base class is
    // built first.
    int64_t start_ms_ = clock.now_ms();
};

TEST_F(signal_pacing, signal_value_is_read_after_the_colon_of_the_result_name)
{
    // sigVal starts at "5" in each case, so an expected "5" means it was left alone, while "-1"
    // means the result name was found with no number after its colon.
    struct csq_case {
        const char *command;
        const char *answer; // empty: the modem stays silent
        const char *sig_val;
    };
    // The name looked for comes from the command: AT+XSIG is answered by "+XSIG:". ATI holds no
    // such name, so "Model: 1" is not taken for a value, and "+CSQ 12,0" does not count for want
    // of the colon.
    const csq_case cases[] = {
        {"AT+CSQ", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "17"},
        {"AT+CSQ", "\r\n+CSQ: 99,99\r\n\r\nOK\r\n", "99"},
        {"AT+CSQ", "\r\n+CREG: 5\r\n\r\n+CSQ: 21,0\r\n\r\nOK\r\n", "21"},
        {"AT+CSQ", "\r\n+CSQ: 8\r\n", "8"},
        {"AT+CSQ", "\r\n+CSQ: ,99\r\nOK\r\n", "-1"},
        {"AT+CSQ", "\r\n+CSQ:", "-1"},
        {"AT+CSQ", "\r\n+CSQ 12,0\r\nOK\r\n", "5"},
        {"AT+CSQ", "\r\nERROR\r\n", "5"},
        {"AT+CSQ", "", "5"},
        {"ATI", "\r\nModel: 1, rev: 2\r\nOK\r\n", "5"},
        {"AT+XSIG", "\r\n+XSIG: 3,1\r\nOK\r\n", "3"},
        // With echo on (a user init string ATE1) the command line comes back first.
        {"AT+CSQ", "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "17"},
        {"AT+XSIG", "AT+XSIG\r\r\n+XSIG: 3,1\r\nOK\r\n", "3"},
        // A line that only mentions the name is no answer.
        {"AT+CSQ", "\r\nsee +CSQ: 30\r\n+CSQ: 12,0\r\nOK\r\n", "12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " / " + c.answer);
        reset_modem_state();
        // The reset above also clears the descriptor, so it has to be set again.
        modem_state.ttyfd = modem_fd;
        (void)copy_text(modem_state.sigVal, "5");
        (void)copy_text(modem_state.signal_strength_cmd, c.command);
        std::string answer = c.answer;
        line_modem m([&](const std::string &) { return answer; });
        clock.attach(modem_fd, &m);
        logs.clear();
        update_signal_strength(modem_fd);
        EXPECT_EQ(m.written(), std::string(c.command) + "\r");
        EXPECT_STREQ(modem_state.sigVal, c.sig_val);
        EXPECT_EQ(logs.contains("livelog: [RECV]"), !answer.empty());
        EXPECT_FALSE(logs.contains("livelog: [SEND]")); // the query is not live-logged
    }
    clock.attach(modem_fd, &modem);
}

TEST_F(signal_pacing, signal_answer_is_dispatched_even_without_a_result_name)
{
    (void)copy_text(modem_state.signal_strength_cmd, "ATI");
    // The answer carries no signal value, yet its +WIND: 4 must still reach the handling of
    // indications; modem_enabled turning 1 shows that it did.
    modem.set_responder([](const std::string &) { return "\r\nOK\r\n\r\n+WIND: 4\r\n"; });
    update_signal_strength(modem_fd);
    EXPECT_EQ(modem_state.modem_enabled, 1);
}

TEST_F(signal_pacing, failed_query_write_leaves_the_value)
{
    modem.set_responder([](const std::string &) { return "\r\n+CSQ: 17,99\r\nOK\r\n"; });
    // Makes one write fail. The query then never reaches the modem, no answer is read, and sigVal
    // keeps its starting "0".
    clock.fail_writes(modem_fd, 1);
    update_signal_strength(modem_fd);
    EXPECT_STREQ(modem_state.sigVal, "0");
    EXPECT_FALSE(logs.contains("livelog: [RECV]"));
}

TEST_F(signal_pacing, input_already_waiting_is_taken_in_before_the_query)
{
    // Due at the present moment, so it is waiting before the query goes out. Both effects must
    // show: the indication sets the SIM status, and the later answer still yields 17.
    modem.reply_at(clock.now_ms(), "\r\n+WIND: 1\r\n");
    modem.set_responder([](const std::string &) { return "\r\n+CSQ: 17,99\r\nOK\r\n"; });
    update_signal_strength(modem_fd);
    EXPECT_STREQ(modem_state.sim_status, "Disabled - SIM Inactive");
    EXPECT_STREQ(modem_state.sigVal, "17");
}

TEST_F(signal_pacing, disabled_modem_is_reset_only_between_601_and_1200_seconds)
{
    struct window_case {
        int disabled_for_s;
        int enabled;
        bool resets;
        bool restarts_clock;
    };
    const window_case cases[] = {
        {600, 0, false, false}, {601, 0, true, true},   {1200, 0, true, true},
        {1201, 0, false, true}, {1500, 0, false, true}, {-5, 0, false, true},
        {700, 1, false, false}, {0, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.disabled_for_s);
        reset_modem_state();
        modem_state.ttyfd = modem_fd;
        modem_state.number_of_modems = 1;
        modem_state.modem_enabled = static_cast<uint8_t>(c.enabled);
        line_modem m([](const std::string &command) {
            return command == "AT+WIND=9" ? "\r\nOK\r\n\r\n+WIND: 4\r\n" : "\r\nOK\r\n";
        });
        clock.attach(modem_fd, &m);
        time_t since = clock.now_s() - c.disabled_for_s;
        modem_state.disabled_since = since;
        logs.clear();
        check_allow_send_timeout(modem_fd);
        // The reset's command goes out right after the ESC that ends any text entry.
        EXPECT_EQ(m.count("\x1b"
                          "AT+CFUN=0") > 0,
                  c.resets);
        EXPECT_EQ(logs.contains("allow send timed out. Calling resetmodem(ttyfd:1000) because "
                                "select returned 0"),
                  c.resets);
        if (c.restarts_clock) {
            EXPECT_EQ(modem_state.disabled_since, clock.now_s());
        } else {
            EXPECT_EQ(modem_state.disabled_since, since);
        }
    }
    clock.attach(modem_fd, &modem);
}

TEST_F(signal_pacing, retry_pause_with_a_silent_modem_lasts_maxtime)
{
    wait_before_retry(60, 60);
    EXPECT_EQ(elapsed_s(), 60);
    EXPECT_TRUE(logs.contains("bolm: ")) << logs.dump();
    EXPECT_TRUE(logs.contains("Wait before retry. maxtime: 60, mintime: 60"));
    EXPECT_TRUE(logs.contains("Actual Time Waited: 60)"));
}

TEST_F(signal_pacing, retry_pause_takes_a_burst_in_and_waits_on_until_mintime)
{
    struct pause_case {
        int maxtime_s;
        int mintime_s;
        int burst_at_s;
        int total_s;
    };
    // For the second row, the burst at 5 s plus 1 s of reading makes 6 s, and 4 s more are waited
    // to reach mintime 10. For the third, 12 plus 1 is already past 10, so the pause ends at 13.
    const pause_case cases[] = {
        {60, 60, 10, 60}, // burst taken in at 10 s (1 s to read it), then the rest
        {30, 10, 5, 10},  // a burst ends the long wait; mintime bounds the rest
        {30, 10, 12, 13}, // past mintime: the pause ends once the burst is taken in
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.burst_at_s);
        reset_modem_state();
        modem_state.ttyfd = modem_fd;
        line_modem m;
        clock.attach(modem_fd, &m);
        // Taken anew for each case, since the clock runs on from one case to the next.
        int64_t start = clock.now_ms();
        m.reply_at(start + c.burst_at_s * 1000, "\r\n+WIND: 4\r\n");
        wait_before_retry(c.maxtime_s, c.mintime_s);
        EXPECT_EQ((clock.now_ms() - start) / 1000, c.total_s);
        // The +WIND: 4 of the burst must have been acted on during the pause, not merely read.
        EXPECT_EQ(modem_state.modem_enabled, c.burst_at_s < c.maxtime_s ? 1 : 0);
    }
    EXPECT_TRUE(logs.contains("FD_ISSET(ttyfd:1000)"));
    clock.attach(modem_fd, &modem);
}

TEST_F(signal_pacing, retry_pause_survives_a_signal)
{
    // One wait is interrupted. The pause must neither end early nor start over, so the total stays
    // 60, and the interruption must not be mistaken for input.
    clock.inject_eintr(1);
    wait_before_retry(60, 60);
    EXPECT_EQ(elapsed_s(), 60);
    EXPECT_FALSE(logs.contains("FD_ISSET"));
}

TEST_F(signal_pacing, cmt_pause_returns_after_the_first_burst_or_the_timeout)
{
    wait_for_any_CMT(30);
    EXPECT_EQ(elapsed_s(), 30);
    EXPECT_FALSE(logs.contains("FD_ISSET"));

    int64_t start = clock.now_ms();
    modem.reply_at(start + 5000, "\r\n+WIND: 0\r\n");
    modem.reply_at(start + 9000, "\r\n+WIND: 4\r\n");
    wait_for_any_CMT(30);
    // The burst at 5 s plus 1 s of reading gives 6. The one due at 9 s is not waited for, so the
    // status below is that of +WIND: 0 and not "Enabled".
    EXPECT_EQ((clock.now_ms() - start) / 1000, 6);
    EXPECT_STREQ(modem_state.sim_status, "Disabled - No SIM");
    EXPECT_TRUE(logs.contains("receive_cmt_sms: ")) << logs.dump();
}
} // namespace
