// Receptions under both dialogue settings against the simulated modem, on virtual time: the
// fast dialogue sends the same commands and hands on the same messages, only sooner.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/state/modem_state.h"
#include "tests/receive/receive_harness.h"

namespace
{

using strings = std::vector<std::string>;
// Puts messages on their way, from the virtual time given.
using arrangement = std::function<void(sim_modem &, int64_t now_ms)>;

struct receive_outcome {
    std::string transcript;
    strings datagrams;
    size_t stored = 0;
    int64_t elapsed_ms = 0;
};

class receive_run : public receive_fixture
{
  public:
    void TestBody() override {}

    // arrange puts the message on its way; the port is then readable, as the main loop sees
    // it, and the daemon takes what came.
    receive_outcome go(bool fast, bool pdu, const arrangement &arrange)
    {
        if (pdu) {
            command("AT+CMGF=0");
            modem_state.pdu_mode_status = 1;
            modem_state.pdu_mode_status_config = 1;
        }
        modem.clear_transcript();
        modem_state.fast_dialogue = fast ? 1 : 0;
        arrange(modem, clock.now_ms());
        int64_t start = clock.now_ms();
        // As the main loop takes them: what the port holds, then the announced indexes, and
        // again whenever the port becomes readable.
        for (int pass = 0; pass < 5; ++pass) {
            receive_new_sms();
            CMTI_process_queue();
            int64_t next = modem.next_output_ms(clock.now_ms());
            if (next < 0) {
                break;
            }
            clock.advance_ms(std::max<int64_t>(0, next - clock.now_ms()));
        }
        receive_outcome o;
        o.elapsed_ms = clock.now_ms() - start;
        o.transcript = modem.transcript_text();
        o.datagrams = take_all();
        o.stored = modem.stored("SM").size();
        return o;
    }
};

receive_outcome run_receive(bool fast, bool pdu, const arrangement &arrange)
{
    auto run = std::make_unique<receive_run>();
    return run->go(fast, pdu, arrange);
}

sim_sms message(const std::string &text)
{
    sim_sms s;
    s.text = text;
    return s;
}

struct receive_case {
    const char *name;
    bool pdu;
    arrangement arrange;
    size_t datagrams;
};

const receive_case receive_cases[] = {
    {"+CMT, text mode", false, [](sim_modem &m, int64_t) { m.push_cmt(message("pushed")); }, 1},
    {"+CMT, PDU mode", true, [](sim_modem &m, int64_t) { m.push_cmt(message("pushed")); }, 1},
    {"two +CMT in one burst", false,
     [](sim_modem &m, int64_t) {
         m.push_cmt(message("first"));
         m.push_cmt(message("second"));
     },
     2},
    {"+CMTI, stored and read", false,
     [](sim_modem &m, int64_t) { (void)m.store_and_announce(message("stored")); }, 1},
    {"+CMTI, PDU mode", true,
     [](sim_modem &m, int64_t) { (void)m.store_and_announce(message("stored")); }, 1},
    // The second announcement comes between the read command and its answer, either way.
    {"+CMTI during a read", false,
     [](sim_modem &m, int64_t now_ms) {
         m.set_command_delay_ms("AT+CMGR", 2000);
         (void)m.store_and_announce(message("one"));
         m.push_raw_at(now_ms + 1500,
                       "\r\n+CMTI: \"SM\"," + std::to_string(m.store(message("two"))) + "\r\n");
     },
     2},
};

TEST(fast_dialogue_receive, same_commands_and_messages_only_sooner)
{
    for (const auto &c : receive_cases) {
        SCOPED_TRACE(c.name);
        receive_outcome slow = run_receive(false, c.pdu, c.arrange);
        receive_outcome fast = run_receive(true, c.pdu, c.arrange);
        EXPECT_EQ(slow.datagrams.size(), c.datagrams) << slow.transcript;
        EXPECT_EQ(fast.transcript, slow.transcript) << "fast:\n"
                                                    << fast.transcript << "slow:\n"
                                                    << slow.transcript;
        EXPECT_EQ(fast.datagrams, slow.datagrams);
        EXPECT_EQ(fast.stored, slow.stored);
        EXPECT_EQ(slow.stored, 0u);
        // The two full seconds of the pushed read and of the answer after it, less what the
        // answers take on the line (which the full pauses hide).
        EXPECT_LE(fast.elapsed_ms + 1900, slow.elapsed_ms)
            << fast.elapsed_ms << " " << slow.elapsed_ms;
    }
}

} // namespace
