// A modem that waited in vain for an acknowledgement turns the routing of new messages off and
// stores them without a word: the daemon sets the routing again and reads what was stored
// meanwhile, long before the periodic sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/core/main_loop.h"
#include "tests/receive/receive_harness.h"

namespace
{

class routing_restore : public receive_fixture
{
  protected:
    routing_restore()
    {
        modem_state.last_sweep_time = clock.now_s();
        modem_state.last_rate_update_time = clock.now_s();
        modem_state.disabled_since = clock.now_s();
        modem_state.modem_enabled = 1;
        modem_state.commfd = -1; // no command socket, no load distributor
        modem_state.ld_fifo_fd = -1;
    }

    // Main-loop passes until the virtual clock reaches the second given.
    void run_until_s(int64_t second)
    {
        while (clock.now_ms() < second * 1000) {
            main_loop_pass();
        }
    }

    // A message from the network at a later second, routed as the modem's AT+CNMI says.
    void deliver_at_s(int64_t second, const std::string &text)
    {
        clock.at(second * 1000, [this, text] {
            sim_sms sms;
            sms.text = text;
            modem.deliver(sms);
        });
    }

    // How many datagrams carried the text.
    static int count_text(const std::vector<std::string> &datagrams, const std::string &text)
    {
        return static_cast<int>(
            std::count_if(datagrams.begin(), datagrams.end(), [&](const std::string &d) {
                return d.find("^|^" + text + "^|^") != std::string::npos;
            }));
    }
};

struct lost_ack_case {
    const char *name;
    void (*fault)(sim_modem &modem);
    int first_delivered; // datagrams of the message the fault hit
};

// One acknowledgement that never reaches the modem, and a message the daemon cannot parse
// (so it is never acknowledged): either way the modem gives up routing after its time-out.
const lost_ack_case lost_ack_cases[] = {
    {"the acknowledgement is lost",
     [](sim_modem &m) {
         m.silence_next(1, "AT+CNMA");
         sim_sms sms;
         sms.text = "first";
         m.deliver(sms);
     },
     1},
    {"the message cannot be parsed",
     [](sim_modem &m) {
         sim_sms sms;
         sms.alpha = "a,b"; // no comma may stand in the alpha field
         sms.text = "first";
         m.deliver(sms);
     },
     0},
};

TEST_F(routing_restore, no_message_waits_for_the_sweep_after_a_lost_acknowledgement)
{
    for (const auto &c : lost_ack_cases) {
        SCOPED_TRACE(c.name);
        const int64_t start_s = clock.now_s();
        const int losses_before = modem.routing_losses();
        c.fault(modem);
        deliver_at_s(start_s + 40, "stored meanwhile");
        deliver_at_s(start_s + 50, "also stored");
        deliver_at_s(start_s + 150, "routed again");
        keep_reading_server(200);
        run_until_s(start_s + 200);

        EXPECT_EQ(modem.routing_losses(), losses_before + 1) << "the modem gave up routing once";
        EXPECT_EQ(modem.cnmi(), "2,2,0,0,0");
        std::vector<std::string> got = take_all();
        EXPECT_EQ(count_text(got, "first"), c.first_delivered);
        EXPECT_EQ(count_text(got, "stored meanwhile"), 1);
        EXPECT_EQ(count_text(got, "also stored"), 1);
        EXPECT_EQ(count_text(got, "routed again"), 1);
        EXPECT_TRUE(modem.stored("SM").empty()) << "read and deleted";
        EXPECT_EQ(modem.unacknowledged(), 0);
        EXPECT_LT(clock.now_s() - start_s, sweep_period_s) << "no periodic sweep ran";
    }
}

} // namespace

// A modem that reboots on its own (a brown-out, a watchdog) comes back in its power-on settings:
// PDU mode, short headers, no routing. Its +WIND: 4 must bring the daemon's settings back.
TEST_F(routing_restore, a_modem_that_reboots_on_its_own_is_set_up_again)
{
    modem_state.reinit_on_ready = 1; // as every reset leaves it
    const int64_t start_s = clock.now_s();
    clock.at(start_s * 1000 + 5000, [this] { modem.power_cycle(); });
    deliver_at_s(start_s + 120, "after the reboot");
    keep_reading_server(200);
    run_until_s(start_s + 200);

    EXPECT_EQ(modem.cnmi(), "2,2,0,0,0") << modem.transcript_text();
    EXPECT_EQ(count_text(take_all(), "after the reboot"), 1);
    EXPECT_TRUE(modem.stored("SM").empty());
    EXPECT_EQ(modem_state.modem_enabled, 1);
}

// Without AT+CSDH=1 a text-mode +CMT carries no length, and a text of several lines cannot be
// told from what follows it. A modem that rebooted and then refuses AT+CSDH=1 for a while must
// not get its routing back before it takes it: a line of a text must never act as an
// indication.
TEST_F(routing_restore, routing_waits_for_the_full_header)
{
    modem_state.reinit_on_ready = 1;
    const int64_t start_s = clock.now_s();
    clock.at(start_s * 1000 + 5000, [this] {
        modem.power_cycle();
        modem.fail_next(1000, "ERROR", "AT+CSDH");
    });
    deliver_at_s(start_s + 60, "first line\r\n+WIND: 0\r\nlast line");
    clock.at((start_s + 90) * 1000, [this] { modem.clear_faults(); });
    keep_reading_server(300);
    run_until_s(start_s + 300);

    EXPECT_FALSE(logs.contains("Received a +WIND: 0")) << "a line of a text disabled the modem";
    EXPECT_EQ(modem_state.modem_enabled, 1);
    std::vector<std::string> got = take_all();
    std::vector<std::string> whole;
    for (const auto &d : got) {
        if (d.find("first line") != std::string::npos) {
            whole.push_back(d);
        }
    }
    ASSERT_EQ(whole.size(), 1u) << modem.transcript_text();
    EXPECT_NE(whole[0].find("first line\r\n+WIND: 0\r\nlast line^|^"), std::string::npos)
        << whole[0];
    EXPECT_EQ(modem.csdh(), 1);
    EXPECT_EQ(modem.cnmi(), "2,2,0,0,0");
    EXPECT_TRUE(modem.stored("SM").empty());
}
