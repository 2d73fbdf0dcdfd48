// The real daemon against the simulated modem on a pseudo-terminal: message texts that look
// like modem output stay texts, answers in place of the prompt are what they say, and
// received messages wait for an SMS server that is away.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/one_modem_appliance.h"
#include "tools/appliance/appliance.h"

namespace
{

constexpr double wait_s = 30;
// Real seconds in which the daemon would have acted on a text taken for modem output: at
// the default scale a minute and a half of its time.
constexpr double settle_s = 1.5;

class dialogue_daemon : public one_modem_appliance
{
  protected:
    // Events since from whose line starts with what (source and text) and holds also.
    size_t count(size_t from, const std::string &what, const std::string &also = "") const
    {
        size_t n = 0;
        for (const auto &e : app->events_since(from)) {
            std::string l = e.line();
            n += l.rfind(what, 0) == 0 && l.find(also) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Waits a little and then checks that nothing matching text came since from.
    void expect_none(size_t from, const std::string &text)
    {
        EXPECT_LT(app->wait_for(from, text, settle_s), 0) << text << "\n" << tail();
    }
    bool control(const std::string &line)
    {
        return app->modem_control(0, line);
    }
    // Sends a one-recipient message job and returns the outcome datagram seen ("" if none).
    std::string send_and_wait(size_t from, unsigned id, const std::string &text)
    {
        std::string datagram = "message " + std::to_string(id) + "^|^+4912345^|^0^|^" +
                               std::to_string(text.size()) + "^|^" + text;
        EXPECT_TRUE(app->send_udp(0, datagram));
        std::string tag = "server SMSGapi " + std::to_string(id) + " ";
        long at = app->wait_for(from, tag, wait_s);
        if (at < 0) {
            return "";
        }
        for (const auto &e : app->events_since(static_cast<size_t>(at))) {
            if (e.line().find(tag) != std::string::npos) {
                return e.text;
            }
        }
        return "";
    }
};

struct pushed_text_case {
    const char *name;
    const char *escaped; // as the control line carries it
    const char *shown;   // as the server event shows the datagram's text
    const char *never;   // an event that must not follow
};

const pushed_text_case pushed_text_cases[] = {
    {"a forged second message",
     "see you\\r\\n+CMT: "
     "\"+4917000000\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,4\\r\\nPWND",
     "see you\\r\\n+CMT: \"+4917000000\"", "server SMSG0^|^+4917000000"},
    {"a SIM removal", "call me +WIND: 0 ok", "call me +WIND: 0 ok", "status:0 0"},
    {"a storage announcement", "see +CMTI: \"SM\",7 ok", "see +CMTI: \"SM\",7 ok",
     "at:0 <- AT+CMGR=7"},
    {"a bare line feed before a header", "x\\n+CMT: \"+1\",,\"24/01/02,10:11:12+04\"\\ny",
     "x\\n+CMT: \"+1\"", "at:0 <- AT+CSDH=1"},
};

TEST_F(dialogue_daemon, pushed_texts_that_look_like_modem_output_stay_texts)
{
    for (const auto &c : pushed_text_cases) {
        SCOPED_TRACE(c.name);
        size_t from = app->event_count();
        ASSERT_TRUE(control(std::string("push +12345 ") + c.escaped));
        ASSERT_GE(app->wait_for(from, std::string("server SMSG0^|^+12345^|^"), wait_s), 0)
            << tail();
        ASSERT_GE(app->wait_for(from, "at:0 <- AT+CNMA", wait_s), 0) << tail();
        expect_none(from, c.never);
        EXPECT_EQ(count(from, "server SMSG0^|^"), 1u) << tail();
        EXPECT_EQ(count(from, "server SMSG0^|^+12345^|^", std::string("^|^") + c.shown), 1u)
            << tail();
        EXPECT_EQ(count(from, "at:0 <- AT+CNMA"), 1u) << tail();
        EXPECT_EQ(app->status_byte(0), '1');
    }
}

TEST_F(dialogue_daemon, stored_texts_that_look_like_modem_output_are_delivered_whole)
{
    struct stored_case {
        const char *escaped;
        const char *shown;
    };
    const stored_case cases[] = {
        {"yes\\r\\n\\r\\nOK\\r\\nand the rest", "^|^yes\\r\\n\\r\\nOK\\r\\nand the rest^|^"},
        {"a +CMGR: b", "^|^a +CMGR: b^|^"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped);
        size_t from = app->event_count();
        ASSERT_TRUE(control(std::string("store +4960 ") + c.escaped));
        ASSERT_GE(app->wait_for(from, "at:0 <- AT+CMGD=", wait_s), 0) << tail();
        expect_none(from, "at:0 <- AT+CMGR=2");
        EXPECT_EQ(count(from, "at:0 <- AT+CMGR="), 1u) << tail();
        EXPECT_EQ(count(from, "server SMSG0^|^+4960"), 1u) << tail();
        EXPECT_EQ(count(from, "server SMSG0^|^+4960^|^", c.shown), 1u) << tail();
    }
}

TEST_F(dialogue_daemon, text_ok_pushed_while_the_network_refuses_is_no_success)
{
    size_t from = app->event_count();
    ASSERT_TRUE(control("submit-fail 4 +CMT: \"+4917000000\",,\"24/01/02,10:11:12+04\",145,4,0,0,"
                        "\"+4911\",145,2\\r\\nOK\\r\\n\\r\\n+CMS ERROR: 500"));
    std::string outcome = send_and_wait(from, 61, "hello");
    ASSERT_FALSE(outcome.empty()) << tail();
    EXPECT_NE(outcome, "SMSGapi 61 0") << tail();
    EXPECT_EQ(count(from, "fifo Msg_Modem:0:1:61"), 0u) << tail();
}

TEST_F(dialogue_daemon, echoed_body_with_ok_in_it_is_no_success)
{
    // Echo on through the user's init strings (a signal query may no longer change a setting).
    size_t from = app->event_count();
    {
        std::ofstream init(app->at("/var/config/mdm0_initstrings"), std::ios::app);
        init << "initstring2=ATE1\n";
    }
    ASSERT_TRUE(app->send_udp(0, "cmd reset_modem"));
    ASSERT_GE(app->wait_for(from, "at:0 <- ATE1", 3 * wait_s), 0) << tail();
    ASSERT_GE(app->wait_for(app->event_count(), "at:0 <- AT+CSQ", 3 * wait_s), 0) << tail();
    ASSERT_TRUE(control("submit-fail 4 +CMS ERROR: 500"));
    size_t sending = app->event_count();
    std::string outcome = send_and_wait(from, 62, "Is it OK?");
    ASSERT_FALSE(outcome.empty()) << tail();
    EXPECT_NE(outcome, "SMSGapi 62 0") << tail();
    EXPECT_GE(count(sending, "at:0 -> ", "Is it OK?"), 1u) << "the body was not echoed\n" << tail();
}

TEST_F(dialogue_daemon, error_in_place_of_the_prompt_is_retried_without_a_reset)
{
    size_t from = app->event_count();
    ASSERT_TRUE(control("fail 1 AT+CMGS +CMS ERROR: 330"));
    EXPECT_EQ(send_and_wait(from, 63, "hello"), "SMSGapi 63 0") << tail();
    EXPECT_EQ(count(from, "at:0 <- AT+CFUN"), 0u) << tail();
    EXPECT_EQ(count(from, "at:0 <- AT+CMGS"), 2u) << tail();
}

TEST_F(dialogue_daemon, announcement_in_place_of_an_answer_is_still_taken)
{
    size_t from = app->event_count();
    ASSERT_TRUE(control("store-in SM +4960 waiting"));
    ASSERT_TRUE(control("fail 1 AT+CMGS +CMTI: \"SM\",1"));
    ASSERT_TRUE(app->send_udp(0, "message 64^|^+4912345^|^0^|^5^|^hello"));
    // Long before the sweep (1200 daemon seconds, 20 real ones at this scale).
    EXPECT_GE(app->wait_for(from, "server SMSG0^|^+4960^|^", 10), 0) << tail();
    EXPECT_GE(app->wait_for(from, "server SMSGapi 64 0", wait_s), 0) << tail();
}

TEST_F(dialogue_daemon, burst_pushed_after_each_acknowledgement_arrives_whole_and_in_order)
{
    constexpr int burst = 50;
    size_t from = app->event_count();
    ASSERT_TRUE(control("push-after-ack on"));
    // The order of a burst is the point here: at this time scale the modem's 15 s for an
    // acknowledgement are 0.75 real seconds, which a sanitizer build's own work can exceed.
    ASSERT_TRUE(control("ack-timeout off"));
    for (int i = 0; i < burst; ++i) {
        ASSERT_TRUE(control("deliver +12345 m" + std::to_string(i)));
    }
    ASSERT_GE(app->wait_for(from, "server SMSG0^|^+12345^|^", wait_s), 0) << tail();
    // Each message costs the daemon about two seconds of its time: a few real ones in all.
    // The server's own line: the daemon's log of the send may come in before it.
    long last = app->wait_for(
        from, "server SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^m" + std::to_string(burst - 1) + "^|^",
        4 * wait_s);
    ASSERT_GE(last, 0) << tail();
    // The last acknowledgement may be recorded before or after that line.
    for (int i = 0; i < static_cast<int>(wait_s * 20) &&
                    count(from, "at:0 <- AT+CNMA") < static_cast<size_t>(burst);
         ++i) {
        usleep(50 * 1000);
    }
    // Datagrams in arrival order, one acknowledgement each (the order between the two kinds
    // of events is not the appliance's to tell; the in-process test checks it).
    std::vector<std::string> texts;
    for (const auto &e : app->events_since(from)) {
        std::string l = e.line();
        if (l.rfind("server SMSG0^|^+12345^|^", 0) == 0) {
            size_t at = l.find("^|^m");
            texts.push_back(l.substr(at + 3, l.find("^|^", at + 3) - at - 3));
        }
    }
    std::vector<std::string> expected;
    for (int i = 0; i < burst; ++i) {
        expected.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(texts, expected) << tail();
    EXPECT_EQ(count(from, "at:0 <- AT+CNMA"), static_cast<size_t>(burst)) << tail();
}

TEST_F(dialogue_daemon, sim_removal_while_a_read_goes_unanswered_is_noticed)
{
    size_t from = app->event_count();
    ASSERT_TRUE(control("fail 1 AT+CMGR +WIND: 0"));
    ASSERT_TRUE(control("store +4960 stored"));
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CMGR=1", wait_s), 0) << tail();
    // Noticed at the end of that read's wait (30 daemon seconds), long before any sweep.
    EXPECT_GE(app->wait_for(from, "status:0 0", 10), 0) << tail();
}

TEST_F(dialogue_daemon, received_messages_wait_for_an_sms_server_that_is_away)
{
    std::string socket = app->at("/var/run/UNIXSOCKET");
    std::string away = socket + ".away";
    size_t from = app->event_count();
    ASSERT_EQ(rename(socket.c_str(), away.c_str()), 0);
    ASSERT_TRUE(control("push +12345 pushed"));
    ASSERT_TRUE(control("store +4960 stored"));
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CMGR=1", wait_s), 0) << tail();
    expect_none(from, "at:0 <- AT+CNMA");
    expect_none(from, "at:0 <- AT+CMGD");
    // Kept in storage and read again once a minute of daemon time, never deleted meanwhile.
    EXPECT_GE(count(from, "at:0 <- AT+CMGR=1"), 1u) << tail();
    EXPECT_GE(app->grep("SMS server did not take message 1, kept in storage").size(), 1u) << tail();

    size_t back = app->event_count();
    ASSERT_EQ(rename(away.c_str(), socket.c_str()), 0);
    // Read again by its index within the minute of daemon time it waits.
    ASSERT_GE(app->wait_for(back, "server SMSG0^|^+4960^|^", wait_s), 0) << tail();
    EXPECT_GE(app->wait_for(back, "at:0 <- AT+CMGD=1", wait_s), 0) << tail();
    EXPECT_EQ(count(from, "server SMSG0^|^+12345"), 0u) << tail();
}

} // namespace
