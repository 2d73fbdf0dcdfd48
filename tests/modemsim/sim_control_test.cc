/*
 * Feeds text control lines to a simulated modem and checks both the reply text and what the modem
 * then sends to its host. Control lines go in through run(), AT bytes through say(), and both act
 * on the same modem, so a fault armed by one shows in the answer to the other. Time stands still
 * until a test advances the fake clock, and drain() then collects what has become due. State
 * carries over from step to step inside a test, so the order of the lines matters.
 */
#include "tools/modemsim/sim_control.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class sim_control_test : public ::testing::Test
{
  protected:
    // The simulator's own logic is tested with quick answers; the real timings have their
    // own test.
    sim_control_test()
    {
        // With these two values the prompt and the submission result both arrive within the
        // default 100 ms wait; the result would otherwise take 3 s.
        modem.set_command_delay_ms("AT+CMGS", 10);
        modem.set_submit_delay_ms(-1);
    }
    std::string say(const std::string &bytes, int64_t wait_ms = 100)
    {
        modem.receive(bytes.data(), bytes.size(), clock.now_ms());
        return drain(wait_ms);
    }
    // What crosses the line within the next wait_ms.
    std::string drain(int64_t wait_ms = 100)
    {
        clock.advance_ms(wait_ms);
        std::string out;
        char buf[512];
        size_t n = 0;
        // One read may return less than is due, because reads are split at random points by
        // default, so this reads until nothing is left.
        while ((n = modem.take_output(buf, sizeof buf, clock.now_ms())) > 0) {
            out.append(buf, n);
        }
        return out;
    }
    sim_control_reply run(const std::string &line)
    {
        return sim_control_run(modem, line);
    }

    // Declared before modem, which is built from it: members are constructed in declaration order.
    fake_platform clock;
    sim_modem modem{clock};
};

TEST_F(sim_control_test, pushes_messages_in_the_modem_format)
{
    say("ATE0\r");
    say("AT+CMGF=1\r");
    say("AT+CSDH=1\r");
    EXPECT_EQ(run("push +4912345 hello  world").text, "ok\n");
    // Both spaces inside the text survive, as the length shows: 5 + 2 + 5 = 12.
    EXPECT_EQ(drain(), "\r\n+CMT: \"+4912345\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,12"
                       "\r\nhello  world\r\n");
    // With dcs=8 the text is hex, four digits a character, so 00480069 is reported with length 2.
    EXPECT_EQ(run("push dcs=8 ts=24/12/31,23:59:58-08 alpha=Bob +49 00480069").text, "ok\n");
    EXPECT_EQ(drain(), "\r\n+CMT: \"+49\",\"Bob\",\"24/12/31,23:59:58-08\",145,4,0,8,\"+4911\",145,"
                       "2\r\n00480069\r\n");
    EXPECT_EQ(run("store +4912345 stored one").text, "index 1\nok\n");
    EXPECT_EQ(drain(), "\r\n+CMTI: \"SM\",1\r\n");
    // The two storages number their entries separately, so ME starts at 1 again, and store-in
    // announces nothing.
    EXPECT_EQ(run("store-in ME +4912345 quiet").text, "index 1\nok\n");
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(modem.stored("ME").at(1).text, "quiet");
    EXPECT_EQ(run("wind 4").text, "ok\n");
    EXPECT_EQ(run("raw \\x01junk\\r\\n").text, "ok\n");
    EXPECT_EQ(drain(), "\r\n+WIND: 4\r\n\x01junk\r\n");
    // The 21 in the header leaves out the leading 00 of the 22 octets. The PDU form comes out
    // although text mode is on.
    EXPECT_EQ(run("push-pdu 000405912143F500004210201132150005E8329BFD06").text, "ok\n");
    EXPECT_EQ(drain(), "\r\n+CMT: ,21\r\n000405912143F500004210201132150005E8329BFD06\r\n");
}

TEST_F(sim_control_test, arms_faults)
{
    say("ATE0\r");
    say("AT+CMEE=1\r");
    struct fault_case {
        const char *control;
        const char *command;
        // A std::string, since one expected answer holds a zero byte that would end a C string.
        std::string answer;
    };
    // The rows share one modem and run in order. A count of 1 is used up by the row's own command,
    // while the open-ended silence lasts until the next row ends it.
    const fault_case cases[] = {
        {"fail 1 AT+CSQ +CME ERROR: 100", "AT+CSQ\r", "\r\n+CME ERROR: 100\r\n"},
        {"fail 1 * ERROR", "AT\r", "\r\nERROR\r\n"},
        {"busy 1", "AT+CPMS?\r", "\r\n+CME ERROR: 515\r\n"},
        {"silence-next 1 AT", "AT\r", ""},
        {"garbage 1 * \\xff\\x00", "AT\r", std::string("\xff\x00\r\nOK\r\n", 8)},
        {"silence forever", "AT\r", ""},
        {"silence off", "AT\r", "\r\nOK\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_TRUE(run(c.control).ok);
        EXPECT_EQ(say(c.command), c.answer);
    }
    EXPECT_TRUE(run("congest 1 513").ok);
    say("AT+CMGF=1\r");
    say("AT+CMGS=+49\r");
    EXPECT_EQ(say("x\x1a"), "\r\n+CMS ERROR: 513\r\n");
    say("AT+CMGS=+49\r");
    EXPECT_EQ(say("x\x1a"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    // The rejected attempt has ref -1 and uses up no reference, so the accepted one gets 1.
    EXPECT_EQ(run("show submitted").text,
              "1 rejected text to=+49 ref=-1 charset=PCCP437 body=x\n"
              "2 accepted text to=+49 ref=1 charset=PCCP437 body=x\nok\n");
    // A late result is a fault too: clear-faults puts the submit delay back to its 3 s.
    EXPECT_TRUE(run("submit-delay 40000").ok);
    say("AT+CMGS=+49\r");
    // 39900 ms is just short of the delay and the next 200 ms step over it.
    EXPECT_EQ(say("x\x1a", 39900), "");
    EXPECT_EQ(drain(200), "\r\n+CMGS: 2\r\n\r\nOK\r\n");
    EXPECT_TRUE(run("clear-faults").ok);
    say("AT+CMGS=+49\r");
    EXPECT_EQ(say("x\x1a", 2900), "");
    EXPECT_EQ(drain(200), "\r\n+CMGS: 3\r\n\r\nOK\r\n");
}

TEST_F(sim_control_test, settings_and_looking)
{
    EXPECT_TRUE(run("ipr-auto on").ok);
    EXPECT_TRUE(run("signal 23 1").ok);
    EXPECT_TRUE(run("delay 2000 AT+CSQ").ok);
    say("ATE0\r");
    EXPECT_EQ(say("AT+IPR?\r"), "\r\n+IPR: 0\r\n\r\nOK\r\n");
    EXPECT_EQ(say("AT+CSQ\r"), "");
    clock.advance_ms(2000);
    EXPECT_EQ(drain(), "\r\n+CSQ: 23,1\r\n\r\nOK\r\n");
    EXPECT_EQ(run("show commands").text, "ATE0\nAT+IPR?\nAT+CSQ\nok\n");
    EXPECT_NE(run("show state").text.find("echo=0 "), std::string::npos);
    EXPECT_TRUE(run("reset").ok);
    EXPECT_EQ(modem.reset_count(), 1);
    EXPECT_TRUE(run("sim out").ok);
    EXPECT_NE(drain().find("+WIND: 0"), std::string::npos);
    EXPECT_TRUE(run("quit").quit);
    EXPECT_TRUE(run("# a comment").ok);
}

TEST_F(sim_control_test, strict_behaviours_can_be_made_kind)
{
    say("ATE0\r");
    EXPECT_TRUE(run("reset-line dead").ok);
    // The control line succeeds even with the reset line dead: ok says that it was understood, not
    // that the modem rebooted.
    EXPECT_TRUE(run("reset").ok);
    EXPECT_EQ(modem.reset_count(), 0) << "the line does not reach the modem";
    EXPECT_TRUE(run("power-cycle").ok);
    EXPECT_EQ(modem.reset_count(), 1);
    // Lets the boot finish and throws its indications away. Input during a boot is lost, and echo
    // is on again after it.
    clock.advance_ms(3000);
    drain();
    say("ATE0\r");
    EXPECT_TRUE(run("cfun-reboots on").ok);
    say("AT+CFUN=0\r");
    EXPECT_EQ(modem.reset_count(), 2) << "a kind AT+CFUN=0 reboots";
    clock.advance_ms(3000);
    drain();
    say("ATE0\r");
    EXPECT_TRUE(run("wind-ready-once on").ok);
    EXPECT_EQ(say("AT+WIND=9\r", 1000), "\r\nOK\r\n") << "the boot's indication was given";
    EXPECT_TRUE(run("wind-ready-once off").ok);
    EXPECT_EQ(say("AT+WIND=9\r", 1000), "\r\nOK\r\n\r\n+WIND: 4\r\n");
    EXPECT_TRUE(run("network off").ok);
    say("AT+CMGF=1\r");
    EXPECT_EQ(say("AT+CMGS=\"+49\"\r"), "\r\n> ");
    EXPECT_EQ(say("x\x1a"), "\r\n+CMS ERROR: 331\r\n");
    EXPECT_TRUE(run("network on").ok);
    EXPECT_TRUE(run("ack-timeout off").ok);
    EXPECT_TRUE(run("ack-timeout 2000").ok);
    EXPECT_TRUE(run("line-speed off").ok);
    EXPECT_TRUE(run("split-reads 5").ok);
    EXPECT_TRUE(run("kind-errors on").ok);
    EXPECT_TRUE(run("redeliver 60000").ok);
    EXPECT_TRUE(run("redeliver off").ok);
    EXPECT_TRUE(run("wind-answer off").ok);
    EXPECT_EQ(say("AT+WIND=9\r", 1000), "\r\nOK\r\n") << "no ready indication as an answer";
    EXPECT_TRUE(run("capacity SM 2").ok);
    // An underscore in the status stands for a space, as the stored "STO SENT" below shows.
    EXPECT_TRUE(run("store-in SM status=STO_SENT +4955 sent before").ok);
    EXPECT_TRUE(run("store-in SM status=REC_READ +4955 read before").ok);
    EXPECT_FALSE(run("store-in SM +4955 no room").ok) << "full";
    EXPECT_EQ(modem.stored("SM").at(1).status, "STO SENT");
    EXPECT_EQ(modem.stored("SM").at(2).status, "REC READ");
    EXPECT_NE(run("show state").text.find(" cfun=1 "), std::string::npos);
    for (const char *bad :
         {"reset-line cut", "cfun-reboots", "ack-timeout -1", "line-speed 0", "split-reads x",
          "sca maybe", "redeliver soon", "capacity XX 3", "wind-answer maybe"}) {
        EXPECT_FALSE(run(bad).ok) << bad;
    }
}

TEST_F(sim_control_test, refuses_malformed_lines)
{
    for (const char *bad : {"nosuch", "fail x * ERROR", "fail 1 AT", "congest 1 big", "push",
                            "push dcs=x +49 hi", "push colour=red +49 hi", "silence soon",
                            "show nothing", "store-in XX +49 hi", "signal"}) {
        SCOPED_TRACE(bad);
        sim_control_reply r = run(bad);
        EXPECT_FALSE(r.ok);
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(r.text.rfind("error: ", 0), 0u);
    }
    EXPECT_TRUE(modem.stored("SM").empty());
}

TEST(sim_control_unescape, table)
{
    struct unescape_case {
        const char *in;
        std::string out;
    };
    // Backslashes are doubled for C++: the third entry feeds the eight characters \x41\x4a and
    // expects AJ.
    const unescape_case cases[] = {
        {"a\\r\\nb", "a\r\nb"}, {"\\z\\e", "\x1a\x1b"}, {"\\x41\\x4a", "AJ"},
        {"\\x4", "\\x4"}, // too short: kept as typed
        {"\\xZZ", "\\xZZ"},     {"end\\", "end\\"},     {"\\\\", "\\"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sim_control_unescape(c.in), c.out);
    }
}

} // namespace

TEST_F(sim_control_test, announcements_held_go_out_in_one_burst)
{
    say("ATE0\r");
    clock.advance_ms(3000);
    drain();
    EXPECT_TRUE(run("hold-announcements on").ok);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(run("store +4955 burst " + std::to_string(i)).ok);
    }
    EXPECT_EQ(drain(), "") << "held";
    EXPECT_TRUE(run("hold-announcements off").ok);
    // Speed 0 takes the pacing of the line away, so the whole burst is due at once.
    modem.set_line_speed(0);
    std::string out = drain();
    EXPECT_NE(out.find("+CMTI: \"SM\",1\r\n"), std::string::npos);
    EXPECT_NE(out.find("+CMTI: \"SM\",20\r\n"), std::string::npos) << "all in one read";
}
