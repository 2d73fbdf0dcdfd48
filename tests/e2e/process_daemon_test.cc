// The real daemon as a process among its peers: signals that arrive in the middle of a
// submission, a modem that is unplugged and plugged in again, and a restart that finds the
// modem still waiting for a message body.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/e2e/one_modem_appliance.h"
#include "tools/appliance/appliance.h"

namespace
{

constexpr double step_s = 45;
constexpr double quick_s = 10;

class process_daemon : public one_modem_appliance
{
  protected:
    size_t count_since(size_t from, const std::string &pattern) const
    {
        size_t n = 0;
        for (const auto &e : app->events_since(from)) {
            n += e.line().find(pattern) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    void modem(const std::string &line)
    {
        ASSERT_TRUE(app->modem_control(0, line)) << line;
    }
};

TEST_F(process_daemon, signals_throughout_a_slow_submission_send_one_body)
{
    // The network takes 20 s (modem time) to accept the body; the daemon waits for it.
    modem("submit-delay 20000");
    size_t from = app->event_count();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(71, "+4912345", 0, "hello")));
    ASSERT_GE(app->wait_for(from, "at:0 <- hello<Ctrl-Z>", step_s), 0) << tail();

    // A statistics poller and the load distributor's queries, every 20 ms of real time (1.2 s
    // of the daemon's), until the outcome is in.
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        for (int i = 0; !done; ++i) {
            (void)app->signal_daemon(0, i % 2 == 0 ? SIGUSR1 : SIGUSR2);
            usleep(20 * 1000);
        }
    });
    long outcome = app->wait_for(from, "server SMSGapi 71 ", step_s);
    done = true;
    signaller.join();
    ASSERT_GE(outcome, 0) << tail();
    EXPECT_GE(app->wait_for(from, "server SMSGapi 71 0", quick_s), 0) << tail();
    EXPECT_EQ(count_since(from, "at:0 <- hello<Ctrl-Z>"), 1u) << tail();
    EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS="), 1u) << tail();
    EXPECT_EQ(count_since(from, "server SMSGapi 71 "), 1u) << tail();
    // Both signals were answered while the submission waited, not after it.
    long answered = app->wait_for(from, "fifo Msg_Modem:0:1:4294967295", quick_s);
    long reported = app->wait_for(from, "fifo Msg_Modem:0:1:71", quick_s);
    ASSERT_GE(answered, 0) << tail();
    ASSERT_GE(reported, 0) << tail();
    EXPECT_LT(answered, reported) << tail();
    EXPECT_GE(app->wait_for(from, "stats:0 ", quick_s), 0) << tail();
    EXPECT_LT(app->wait_for(from, "stats:0 ", quick_s), outcome) << tail();
}

TEST_F(process_daemon, an_unplugged_modem_is_disabled_and_taken_up_again_when_it_returns)
{
    size_t from = app->event_count();
    modem("unplug");
    ASSERT_GE(app->wait_for(from, "status:0 0", quick_s), 0) << tail();
    ASSERT_TRUE(app->signal_daemon(0, SIGUSR2));
    EXPECT_GE(app->wait_for(from, "fifo busy:0", quick_s), 0) << tail();

    // A job taken in meanwhile ends by the 360-second patience with its failure outcome.
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(12, "+4912345", 0, "hello")));
    EXPECT_GE(app->wait_for(from, "fifo Msg_Modem:0:0:12", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "server SMSGapi 12 4", quick_s), 0) << tail();

    size_t back = app->event_count();
    modem("replug");
    ASSERT_GE(app->wait_for(back, "at:0 <- AT+CFUN=0", step_s), 0) << tail();
    ASSERT_GE(app->wait_for(back, "status:0 1", step_s), 0) << tail();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(13, "+4912345", 0, "again")));
    EXPECT_GE(app->wait_for(back, "at:0 <- again<Ctrl-Z>", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(back, "server SMSGapi 13 0", step_s), 0) << tail();
}

TEST_F(process_daemon, a_restart_ends_the_text_entry_the_last_daemon_left)
{
    // The prompt comes late, so the daemon is killed while the modem already takes text.
    modem("delay 60000 AT+CMGS");
    size_t from = app->event_count();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(21, "+4912345", 0, "lost")));
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CMGS=+4912345", step_s), 0) << tail();
    ASSERT_TRUE(app->signal_daemon(0, SIGKILL));
    ASSERT_GE(app->wait_for(from, "daemon:0 ", quick_s), 0) << tail();
    for (int i = 0; i < 200 && app->daemon_running(0); ++i) {
        usleep(10 * 1000);
    }
    ASSERT_FALSE(app->daemon_running(0));
    modem("delay 10 AT+CMGS");

    size_t restart = app->event_count();
    ASSERT_TRUE(app->start_daemon(0));
    // Whatever the modem took as text until then, the ESC ends it.
    ASSERT_GE(app->wait_for(restart, "at:0 <- .*<ESC>", step_s, true), 0) << tail();
    ASSERT_GE(app->wait_for(restart, "fifo free:0", step_s), 0) << tail();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(22, "+4912345", 0, "next")));
    EXPECT_GE(app->wait_for(restart, "at:0 <- next<Ctrl-Z>", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(restart, "server SMSGapi 22 0", step_s), 0) << tail();
}

} // namespace
