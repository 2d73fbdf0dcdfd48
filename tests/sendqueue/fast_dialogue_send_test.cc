// Whole jobs under both dialogue settings against a slow simulated modem, on virtual time:
// the fast dialogue sends the same bytes and reports the same outcomes, only sooner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/sendqueue/job_intake.h"
#include "daemon/sendqueue/scheduler.h"
#include "daemon/state/modem_state.h"
#include "tests/sendqueue/send_harness.h"

namespace
{

using strings = std::vector<std::string>;

// What a run leaves behind, everything but its timing.
struct send_outcome {
    std::string transcript;
    strings bodies;
    std::string fifo;
    strings datagrams;
    int64_t elapsed_ms = 0;
};

// One fresh fixture per run, so that both settings start from the same modem and records.
class send_run : public send_fixture
{
  public:
    void TestBody() override {}

    send_outcome go(bool fast, bool pdu, const std::string &command_text)
    {
        if (pdu) {
            command("AT+CMGF=0");
            modem_state.pdu_mode_status = 1;
            modem_state.pdu_mode_status_config = 1;
        }
        modem.set_command_delay_ms("AT+CMGS", 100);
        modem.set_submit_delay_ms(3000);
        // An instant line, so the times below are the pauses' sums to the millisecond.
        modem.set_line_speed(0);
        modem.clear_transcript();
        modem_state.fast_dialogue = fast ? 1 : 0;
        take_command(command_text);
        int64_t start = clock.now_ms();
        while (modem_state.sendqueue.front != nullptr) {
            (void)sendqueue_send_next(send_tty_fd);
        }
        send_outcome o;
        o.elapsed_ms = clock.now_ms() - start;
        o.transcript = modem.transcript_text();
        o.bodies = accepted_bodies();
        o.fifo = peers.fifo();
        o.datagrams = peers.datagrams();
        return o;
    }
};

send_outcome run_job(bool fast, bool pdu, const std::string &command_text)
{
    auto run = std::make_unique<send_run>();
    return run->go(fast, pdu, command_text);
}

struct send_case {
    const char *name;
    bool pdu;
    std::string command;
    size_t parts;
    // With the full pauses: per part, the prompt (0.1 s) read 1 s after it came, and the
    // reference (3 s after the text) read 1 s after it came.
    int64_t default_ms;
    // Without them: the modem's own time.
    int64_t fast_ms;
};

std::string text_of(size_t n)
{
    std::string t;
    for (size_t i = 0; i < n; ++i) {
        t += static_cast<char>('a' + i % 26);
    }
    return t;
}

const send_case send_cases[] = {
    {"text, one part", false, "message 12^|^+4912345^|^0^|^5^|^hello", 1, 5100, 3100},
    {"PDU, one part", true, "message 13^|^+4912345^|^0^|^5^|^hello", 1, 5100, 3100},
    {"text, three parts", false, "message 14^|^+4912345^|^0^|^400^|^" + text_of(400), 3, 3 * 5100,
     3 * 3100},
};

TEST(fast_dialogue_send, same_exchanges_and_outcomes_only_sooner)
{
    for (const auto &c : send_cases) {
        SCOPED_TRACE(c.name);
        send_outcome slow = run_job(false, c.pdu, c.command);
        send_outcome fast = run_job(true, c.pdu, c.command);
        ASSERT_EQ(slow.bodies.size(), c.parts) << slow.transcript;
        EXPECT_EQ(fast.transcript, slow.transcript);
        EXPECT_EQ(fast.bodies, slow.bodies);
        EXPECT_EQ(fast.fifo, slow.fifo);
        EXPECT_EQ(fast.datagrams, slow.datagrams);
        EXPECT_FALSE(slow.datagrams.empty());
        EXPECT_EQ(slow.elapsed_ms, c.default_ms);
        EXPECT_EQ(fast.elapsed_ms, c.fast_ms);
    }
}

} // namespace
