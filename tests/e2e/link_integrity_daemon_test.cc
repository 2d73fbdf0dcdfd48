// The real daemon on a simulated appliance where the modem link meets what the daemon did to
// the modem: a received text in the HEX character set right after each kind of reset, and a
// restart that finds the modem still taking a message's text.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/e2e/one_modem_appliance.h"
#include "tools/appliance/appliance.h"

namespace
{

constexpr double step_s = 45;
constexpr double quick_s = 10;

// A text the modem shows in its HEX character set: "Hello" as hex digits, five characters.
const std::string hex_push = "\\r\\n+CMT: \"+12345\",,\"24/01/02,10:11:12+04\",145,4,0,0,"
                             "\"+4911\",145,5\\r\\n48656C6C6F\\r\\n";

// The daemon starts with the user's init string AT+CSCS="HEX", so the modem shows 7-bit texts
// as hex from its start-up reset on.
class hex_charset_daemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string modemsim = std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
        if (access(modemsim.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "no simulated modem program at " << modemsim;
        }
        simapp::options o;
        o.modems = 1;
        o.echo = false;
        o.start_daemons = false;
        o.bolm_binary = BOLM_BINARY;
        o.modemsim_binary = modemsim;
        app = std::make_unique<simapp::appliance>(o);
        ASSERT_TRUE(app->start()) << app->error();
        std::ofstream(app->at("/var/config/mdm0_initstrings")) << "initstring1=AT+CSCS=\"HEX\"\n";
    }
    void TearDown() override
    {
        if (app && app->daemon_running(0)) {
            EXPECT_EQ(app->stop_daemon(0), 0);
        }
    }
    void modem(const std::string &line)
    {
        ASSERT_TRUE(app->modem_control(0, line)) << line;
    }
    void start_and_settle()
    {
        size_t from = app->event_count();
        ASSERT_TRUE(app->start_daemon(0));
        ASSERT_GE(app->wait_for(from, "fifo free:0", step_s), 0) << tail();
        // The first pass puts the modem into the user's set whole (coding and set).
        ASSERT_GE(app->wait_for(from, "at:0 <- AT+CSMP=1,167,0,8", step_s), 0) << tail();
    }
    // The pushed text reached the SMS server whole, and was acknowledged.
    void expect_hello_since(size_t from)
    {
        EXPECT_GE(app->wait_for(from, "server SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^0^|^",
                                step_s),
                  0)
            << tail();
        EXPECT_GE(app->wait_for(from, "at:0 <- AT+CNMA", quick_s), 0) << tail();
        EXPECT_EQ(count_since(from, "message text is incomplete"), 0u) << tail();
    }
    size_t count_since(size_t from, const std::string &pattern) const
    {
        size_t n = 0;
        for (const auto &e : app->events_since(from)) {
            n += e.line().find(pattern) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::string tail(size_t n = 60) const
    {
        return app->tail(n);
    }

    std::unique_ptr<simapp::appliance> app;
};

TEST_F(hex_charset_daemon, a_text_right_after_the_start_up_reset_is_read_whole)
{
    // The push comes with the answer to the first command after the reset.
    modem("garbage 1 AT+CSQ " + hex_push);
    size_t from = app->event_count();
    start_and_settle();
    expect_hello_since(from);
}

TEST_F(hex_charset_daemon, a_text_right_after_a_requested_reset_is_read_whole)
{
    start_and_settle();
    // After the reset the modem is put into the user's set whole again; the push comes first.
    modem("garbage 1 AT+CSMP " + hex_push);
    size_t from = app->event_count();
    ASSERT_TRUE(app->request_reregister(0));
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CFUN=1", step_s), 0) << tail();
    expect_hello_since(from);
}

TEST_F(hex_charset_daemon, a_text_right_after_the_reset_of_an_unanswered_submission_is_read_whole)
{
    start_and_settle();
    modem("silence-next 1 AT+CMGS");
    size_t from = app->event_count();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(41, "+4912345", 0, "hi")));
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CMGS=+4912345", step_s), 0) << tail();
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CFUN=0", step_s), 0) << tail();
    // The next coding command after the reset brings the push with its answer.
    modem("garbage 1 AT+CSMP " + hex_push);
    expect_hello_since(from);
}

using text_entry_daemon = one_modem_appliance;

TEST_F(text_entry_daemon, a_restart_ends_the_text_entry_before_the_reset_says_anything)
{
    // The prompt comes late, so the daemon is killed while the modem already takes text.
    ASSERT_TRUE(app->modem_control(0, "delay 60000 AT+CMGS"));
    size_t from = app->event_count();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(21, "+4912345", 0, "lost")));
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CMGS=+4912345", step_s), 0) << tail();
    ASSERT_TRUE(app->signal_daemon(0, SIGKILL));
    for (int i = 0; i < 200 && app->daemon_running(0); ++i) {
        usleep(10 * 1000);
    }
    ASSERT_FALSE(app->daemon_running(0));
    ASSERT_TRUE(app->modem_control(0, "delay 10 AT+CMGS"));

    size_t restart = app->event_count();
    ASSERT_TRUE(app->start_daemon(0));
    long ended = app->wait_for(restart, "at:0 <- .*<ESC>", step_s, true);
    ASSERT_GE(ended, 0) << tail();
    // Nothing the new daemon wrote became text: the ESC came first.
    for (const auto &e : app->events_since(static_cast<size_t>(ended))) {
        if (e.source == "at" && e.text.find("<ESC>") != std::string::npos) {
            EXPECT_EQ(e.text, "<- <ESC>") << tail();
            break;
        }
    }
    long reset = app->wait_for(restart, "at:0 <- AT+CFUN=0", step_s);
    ASSERT_GE(reset, 0) << tail();
    EXPECT_LT(ended, reset) << tail();
    ASSERT_GE(app->wait_for(restart, "fifo free:0", step_s), 0) << tail();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(22, "+4912345", 0, "next")));
    EXPECT_GE(app->wait_for(restart, "at:0 <- next<Ctrl-Z>", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(restart, "server SMSGapi 22 0", step_s), 0) << tail();
}

} // namespace
