// The real daemon receiving where the intake meets the rest of the dialogue: a message pushed
// beside a re-initialisation or into an unanswered prompt wait, and a burst of storage
// announcements, against the strict simulated modem on a pseudo-terminal.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/one_modem_appliance.h"
#include "tools/appliance/appliance.h"

namespace
{

constexpr double step_s = 45; // one received message, or one job
constexpr char routing_lost[] = "routing of new messages given up";

class receive_integrity_daemon : public one_modem_appliance
{
  protected:
    // Index of the first event at or after from whose line contains pattern, or -1.
    long first_since(size_t from, const std::string &pattern) const
    {
        auto events = app->events_since(from);
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].line().find(pattern) != std::string::npos) {
                return static_cast<long>(from + i);
            }
        }
        return -1;
    }
    size_t count_since(size_t from, const std::string &pattern) const
    {
        size_t n = 0;
        for (const auto &e : app->events_since(from)) {
            n += e.line().find(pattern) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Events from index from on whose line is exactly line.
    size_t count_lines(size_t from, const std::string &line) const
    {
        size_t n = 0;
        for (const auto &e : app->events_since(from)) {
            n += e.line() == line ? 1 : 0;
        }
        return n;
    }
    // Waits until count events from index from on contain pattern.
    bool wait_count(size_t from, const std::string &pattern, size_t count, double timeout_s)
    {
        for (int i = 0; i < static_cast<int>(timeout_s * 20); ++i) {
            if (count_since(from, pattern) >= count) {
                return true;
            }
            usleep(50 * 1000);
        }
        return count_since(from, pattern) >= count;
    }
};

// The modem announces itself ready (routing still on) and pushes a message in the same
// moment: the message is acknowledged first, before the re-initialisation's commands.
TEST_F(receive_integrity_daemon, message_pushed_with_a_ready_indication_is_acknowledged_first)
{
    size_t from = app->event_count();
    ASSERT_TRUE(app->modem_control(
        0, "wind 4\n" + simapp::sim_control_line("push", "+12345", "beside the re-init")));
    ASSERT_GE(app->wait_for(from, "server SMSG0^|^+12345^|^", step_s), 0) << tail();
    long ack = app->wait_for(from, "at:0 <- AT+CNMA", step_s);
    ASSERT_GE(ack, 0) << tail();
    // The re-initialisation runs all the same, after the acknowledgement.
    long reinit = app->wait_for(from, "at:0 <- ATE0", step_s);
    ASSERT_GE(reinit, 0) << tail();
    EXPECT_LT(ack, reinit) << tail();
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CPMS?", step_s), 0) << tail();
    EXPECT_EQ(count_since(from, routing_lost), 0u) << tail();
    EXPECT_EQ(count_since(from, "at:0 -> +CMS ERROR: 340"), 0u) << tail();
}

// A message pushed while the re-initialisation runs is acknowledged inside it, not after it.
TEST_F(receive_integrity_daemon, message_pushed_during_a_reinitialisation_is_acknowledged_in_it)
{
    size_t from = app->event_count();
    ASSERT_TRUE(app->modem_control(0, "wind 4"));
    ASSERT_GE(app->wait_for(from, "at:0 <- ATE0", step_s), 0) << tail();
    size_t pushed = app->event_count();
    ASSERT_TRUE(
        app->modem_control(0, simapp::sim_control_line("push", "+12345", "inside the re-init")));
    ASSERT_GE(app->wait_for(pushed, "server SMSG0^|^+12345^|^", step_s), 0) << tail();
    long ack = app->wait_for(pushed, "at:0 <- AT+CNMA", step_s);
    ASSERT_GE(ack, 0) << tail();
    // The storage check ends the re-initialisation.
    long end = app->wait_for(pushed, "at:0 <- AT+CPMS?", step_s);
    ASSERT_GE(end, 0) << tail();
    EXPECT_LT(ack, end) << tail();
    EXPECT_EQ(count_since(from, routing_lost), 0u) << tail();
    EXPECT_EQ(count_since(from, "at:0 -> +CMS ERROR: 340"), 0u) << tail();
}

// AT+CMGS left without its prompt, and a message pushed meanwhile: the message is handed on
// and acknowledged in time, the modem is not taken for silent (no reset), and the job goes
// out on the next attempt.
TEST_F(receive_integrity_daemon, message_pushed_into_an_unanswered_prompt_wait_is_acknowledged)
{
    ASSERT_TRUE(app->modem_control(0, "silence-next 1 AT+CMGS"));
    size_t from = app->event_count();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(31, "+4912345", 0, "hello")));
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CMGS=+4912345", step_s), 0) << tail();
    ASSERT_TRUE(
        app->modem_control(0, simapp::sim_control_line("push", "+12345", "while you wait")));
    ASSERT_GE(app->wait_for(from, "server SMSG0^|^+12345^|^", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CNMA", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "server SMSGapi 31 0", step_s), 0) << tail();
    EXPECT_EQ(count_since(from, routing_lost), 0u) << tail();
    EXPECT_EQ(count_since(from, "at:0 -> +CMS ERROR: 340"), 0u) << tail();
    EXPECT_EQ(count_since(from, "at:0 <- AT+CFUN"), 0u) << tail(); // no reset
    EXPECT_EQ(count_since(from, "server SMSG0^|^+12345^|^"), 1u) << tail();
}

// Twenty messages stored and announced at once (a SIM filled while routing was off): every
// one is read, handed on and deleted in this pass or the next, none left for the sweep.
TEST_F(receive_integrity_daemon, burst_of_twenty_announcements_is_read_whole)
{
    constexpr int count = 20;
    std::string lines;
    std::string announcements;
    for (int i = 1; i <= count; ++i) {
        lines +=
            "store-in SM +4960" + std::to_string(100 + i) + " burst " + std::to_string(i) + "\n";
        announcements += "\\r\\n+CMTI: \"SM\"," + std::to_string(i) + "\\r\\n";
    }
    size_t from = app->event_count();
    ASSERT_TRUE(app->modem_control(0, lines + "raw " + announcements));
    EXPECT_TRUE(wait_count(from, "at:0 <- AT+CMGD=", count, 120)) << tail();
    EXPECT_TRUE(wait_count(from, "server SMSG0^|^+4960", count, step_s)) << tail();
    // Not left for the sweep (every 1200 daemon seconds, 20 real ones): all were read before.
    long last_delete = -1;
    for (long at = first_since(from, "at:0 <- AT+CMGD="); at >= 0;
         at = first_since(static_cast<size_t>(at) + 1, "at:0 <- AT+CMGD=")) {
        last_delete = at;
    }
    long sweep = first_since(from, "at:0 <- AT+CMGL");
    EXPECT_TRUE(sweep < 0 || last_delete < sweep) << tail();
    // Each index once: read, handed on, deleted.
    for (int i = 1; i <= count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(count_lines(from, "at:0 <- AT+CMGD=" + std::to_string(i)), 1u) << tail();
        EXPECT_EQ(count_lines(from, "at:0 <- AT+CMGR=" + std::to_string(i)), 1u) << tail();
    }
    EXPECT_EQ(count_since(from, "Too many unsolicited results waiting"), 0u) << tail();
}

} // namespace
