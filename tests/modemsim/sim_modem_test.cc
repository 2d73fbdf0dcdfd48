/*
 * Checks a simulated GSM modem byte for byte: its answers to AT commands, SMS submission and
 * storage, pushed messages, injected faults, reboots and the timing of its output. A test hands
 * bytes to receive() with the current virtual time, advances the fake clock and reads back through
 * take_output(); nothing becomes readable until the clock reaches its due time. Messages from the
 * network side enter through store(), push_cmt() or deliver(), and the recorded commands, attempts
 * and counters show what the modem made of it all. Settings and faults last from step to step, so
 * the steps of a test depend on their order.
 */
#include "tools/modemsim/sim_modem.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class sim_modem_test : public ::testing::Test
{
  protected:
    // The simulator's own logic is tested with quick answers; the real timings have their
    // own test.
    sim_modem_test()
    {
        // Brings the prompt and the result inside the default wait of say(). Tests about real
        // delays must build their own modem, as these settings would hide them.
        modem.set_command_delay_ms("AT+CMGS", 10);
        modem.set_submit_delay_ms(-1);
    }
    // Writes bytes at the current virtual time, lets wait_ms pass and returns what became
    // readable meanwhile.
    std::string say(const std::string &bytes, int64_t wait_ms = 100)
    {
        modem.receive(bytes.data(), bytes.size(), clock.now_ms());
        return drain(wait_ms);
    }
    // What crosses the line within the next wait_ms.
    std::string drain(int64_t wait_ms = 100)
    {
        // The clock moves first and the reading follows, so output due at any moment of the wait
        // is included. With wait_ms 0 this returns just what is due now.
        clock.advance_ms(wait_ms);
        std::string out;
        char buf[512];
        size_t n = 0;
        // A read may end early at a random split point; 0 bytes is what tells that nothing more is
        // due.
        while ((n = modem.take_output(buf, sizeof buf, clock.now_ms())) > 0) {
            out.append(buf, n);
        }
        return out;
    }
    // The state the daemon's initialisation leaves: no echo, numeric errors, text mode with
    // full headers, acknowledged pushes.
    void init_text_mode()
    {
        // ATE0 comes first so that the later answers are free of echo. Its own answer still
        // carries one, hence the search for OK instead of an exact comparison.
        for (const char *cmd : {"ATE0\r", "AT+CMEE=1\r", "AT+CMGF=1\r", "AT+CSDH=1\r",
                                "AT+CSMS=1\r", "AT+CNMI=2,2,0,0,0\r"}) {
            // A failing ASSERT leaves this helper but not the calling test, which goes on and
            // fails in its own checks.
            ASSERT_NE(say(cmd).find("OK"), std::string::npos) << cmd;
        }
    }

    // Must stay above modem, whose constructor takes it.
    fake_platform clock;
    sim_modem modem{clock};
};

TEST_F(sim_modem_test, echoes_until_ATE0)
{
    // The echo repeats the command with its carriage return, then the answer brings its own line
    // break: "AT\r" + "\r\nOK\r\n". ATE0 is still echoed itself, as echo ends after it.
    EXPECT_EQ(say("AT\r"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(say("ATE0\r"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(say("AT\r"), "\r\nOK\r\n");
    EXPECT_FALSE(modem.echo());
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT", "ATE0", "AT"}));
}

// One command, without its carriage return, and the full answer. The rows don't share a modem, so
// a row that needs a setting makes it on the same command line: "AT+CMEE=1;+IPR=12345" answers
// with a number where "AT+IPR=12345" alone gives a plain ERROR.
struct answer_case {
    const char *command;
    const char *answer;
};

// After ATE0 only; errors are plain until AT+CMEE=1, +CMS ERROR always carries its number.
const answer_case plain_answers[] = {
    {"AT+IPR?", "\r\n+IPR: 115200\r\n\r\nOK\r\n"},
    {"AT+CSQ", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n"},
    {"AT+CMGF=1", "\r\nOK\r\n"},
    {"AT+CMGF=2", "\r\nERROR\r\n"},
    {"AT+CSDH=1", "\r\nOK\r\n"},
    {"AT+CSMS=1", "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n"},
    {"AT+CNMI=2,2,0,0,0", "\r\nOK\r\n"},
    {"AT+CNMI=7", "\r\n+CMS ERROR: 302\r\n"},
    {"AT+WUSS=1", "\r\nOK\r\n"},
    {"AT+CSMP=1,167,0,8", "\r\nOK\r\n"},
    {"AT+CSCS=\"PCCP437\"", "\r\nOK\r\n"},
    {"AT+CSCS=\"NOSUCH\"", "\r\nERROR\r\n"},
    {"AT+CPMS?", "\r\n+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30\r\n\r\nOK\r\n"},
    {"AT+CPMS=\"SM\",\"SM\",\"SM\"", "\r\n+CPMS: 0,30,0,30,0,30\r\n\r\nOK\r\n"},
    {"AT+CPMS=\"ME\"", "\r\n+CPMS: 0,99,0,30,0,30\r\n\r\nOK\r\n"},
    {"AT+CPMS=\"XX\"", "\r\n+CMS ERROR: 302\r\n"},
    {"AT+CMGR=1", "\r\n+CMS ERROR: 321\r\n"},
    {"AT+CMGR=31", "\r\n+CMS ERROR: 321\r\n"},
    {"AT+CMGD=1", "\r\nOK\r\n"},
    {"AT+CNMA", "\r\n+CMS ERROR: 340\r\n"},
    {"AT+NOSUCH", "\r\nERROR\r\n"},
    {"AT+IPR=12345", "\r\nERROR\r\n"},
    {"AT+CMEE=1;+IPR=12345", "\r\n+CME ERROR: 3\r\n"},
    {"ATE0V1", "\r\nOK\r\n"},
    {"AT+CMEE=1;+CSQ", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n"},
    {"\x1b"
     "AT",
     "\r\nOK\r\n"}, // the abort byte ahead of a command is dropped
    {"noise", ""},  // a line without AT gets no answer
};

TEST_F(sim_modem_test, answers_commands)
{
    for (const auto &c : plain_answers) {
        SCOPED_TRACE(c.command);
        // A new modem for each row keeps settings such as AT+CPMS="ME" from leaking into the next
        // one.
        sim_modem fresh(clock);
        fresh.set_echo(false);
        fresh.set_read_splits(0); // one read takes the whole answer
        std::string cmd = std::string(c.command) + "\r";
        fresh.receive(cmd.data(), cmd.size(), clock.now_ms());
        clock.advance_ms(100);
        char buf[512] = {};
        // A single read must hold the whole answer, so trailing or missing bytes both show as a
        // difference.
        size_t n = fresh.take_output(buf, sizeof buf - 1, clock.now_ms());
        EXPECT_EQ(std::string(buf, n), c.answer);
    }
}

TEST_F(sim_modem_test, automatic_speed_is_fixed_only_when_stored)
{
    modem.set_ipr_auto(true);
    say("ATE0\r");
    EXPECT_EQ(say("AT+IPR?\r"), "\r\n+IPR: 0\r\n\r\nOK\r\n");
    say("AT+IPR=115200\r");
    EXPECT_EQ(say("AT+IPR?\r"), "\r\n+IPR: 115200\r\n\r\nOK\r\n");
    modem.reset();
    // Commands sent during the boot would be lost, so wait well past its end and discard the boot
    // indications.
    clock.advance_ms(5000);
    drain();
    say("ATE0\r");
    EXPECT_EQ(say("AT+IPR?\r"), "\r\n+IPR: 0\r\n\r\nOK\r\n") << "not stored: lost by the reset";

    say("AT+IPR=115200\r");
    // Both the speed and the echo setting are stored here. That is why the second round sends no
    // ATE0: had the echo come back with the reset, the answer to AT+IPR? would begin with it.
    EXPECT_EQ(say("AT&W\r"), "\r\nOK\r\n");
    EXPECT_EQ(modem.profile_saves(), 1);
    modem.reset();
    clock.advance_ms(5000);
    drain();
    EXPECT_EQ(say("AT+IPR?\r"), "\r\n+IPR: 115200\r\n\r\nOK\r\n")
        << "stored, and the echo setting in force at AT&W with it";
}

TEST_F(sim_modem_test, text_mode_submission)
{
    init_text_mode();
    // The daemon writes the command with two carriage returns, the body and Ctrl-Z with one.
    EXPECT_EQ(say("AT+CMGS=+4912345\r\r"), "\r\n> ");
    EXPECT_TRUE(modem.in_prompt());
    // Ctrl-Z (0x1a) ends the body. Neither the second carriage return after the command nor the
    // one after Ctrl-Z ends up in the body or brings an answer of its own.
    EXPECT_EQ(say("hello\nworld\x1a\r"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_FALSE(modem.in_prompt());
    // Quotes around the number and a single carriage return are taken as well, and the quotes are
    // not part of the recorded number.
    EXPECT_EQ(say("AT+CMGS=\"+4954321\"\r"), "\r\n> ");
    EXPECT_EQ(say("again\x1a"), "\r\n+CMGS: 2\r\n\r\nOK\r\n");

    auto sent = modem.submitted();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].number, "+4912345");
    EXPECT_EQ(sent[0].body, "hello\nworld");
    EXPECT_FALSE(sent[0].pdu_mode);
    EXPECT_EQ(sent[0].charset, "PCCP437");
    EXPECT_EQ(sent[1].number, "+4954321");
    // References count up from 1 with the accepted submissions and match the number in the +CMGS
    // answer.
    EXPECT_EQ(sent[1].ref, 2);
    EXPECT_EQ(say("AT\r"), "\r\nOK\r\n") << "back in command mode";
}

// A fresh modem takes as long as real ones: the prompt after 0.1 s, the result 3 s after the
// text.
TEST(sim_modem_timing, prompt_and_result_take_real_time_by_default)
{
    // Uses its own modem, because the fixture's constructor shortens the delays measured here.
    fake_platform clock;
    sim_modem m{clock};
    m.set_echo(false);
    m.receive("AT+CMGF=1\r", 10, clock.now_ms());
    clock.advance_ms(100);
    char buf[512];
    while (m.take_output(buf, sizeof buf, clock.now_ms()) > 0) {
    }
    const int64_t sent_at = clock.now_ms();
    m.receive("AT+CMGS=+4912345\r", 17, sent_at);
    EXPECT_GE(m.next_output_ms(clock.now_ms()), sent_at + 100);
    // The prompt has to be read out before the body goes in; left in the queue, it would be what
    // next_output_ms() reports below instead of the result.
    clock.advance_ms(200);
    while (m.take_output(buf, sizeof buf, clock.now_ms()) > 0) {
    }
    ASSERT_TRUE(m.in_prompt());
    const int64_t body_at = clock.now_ms();
    m.receive("hello\x1a", 6, body_at);
    EXPECT_GE(m.next_output_ms(clock.now_ms()), body_at + 3000);
    // The upper bound leaves 100 ms for anything added to the 3 s, so a doubled delay would be
    // noticed.
    EXPECT_LT(m.next_output_ms(clock.now_ms()), body_at + 3100);
}

TEST_F(sim_modem_test, escape_abandons_the_message)
{
    init_text_mode();
    EXPECT_EQ(say("AT+CMGS=+4912345\r\r"), "\r\n> ");
    // Escape (0x1b) ends the prompt with a plain OK. The attempt is kept with its text in
    // submission_attempts(), but submitted() leaves it out.
    EXPECT_EQ(say("never sent\x1b"), "\r\nOK\r\n");
    EXPECT_TRUE(modem.submitted().empty());
    ASSERT_EQ(modem.submission_attempts().size(), 1u);
    EXPECT_EQ(modem.submission_attempts()[0].outcome, sim_submission::SUBMIT_ABORTED);
    EXPECT_EQ(modem.submission_attempts()[0].body, "never sent");
    EXPECT_EQ(say("AT+CSQ\r"), "\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
}

TEST_F(sim_modem_test, pdu_submission_checks_the_PDU)
{
    say("ATE0\r");
    // 00 (no service centre) + 19 octets of SMS-SUBMIT to +49123456789, 7-bit "hello".
    const std::string pdu = "0011000B919421436587F90000A705E8329BFD06";
    ASSERT_EQ(pdu.size(), 40u);
    // The announced length leaves out the service centre field: 40 digits are 20 octets, less the
    // leading 00 makes 19.
    EXPECT_EQ(say("AT+CMGS=19\r\r"), "\r\n> ");
    EXPECT_EQ(say(pdu + "\x1a\r"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    ASSERT_EQ(modem.submitted().size(), 1u);
    EXPECT_TRUE(modem.submitted()[0].pdu_mode);
    EXPECT_EQ(modem.submitted()[0].pdu_length, 19);
    EXPECT_EQ(modem.submitted()[0].body, pdu);

    struct pdu_case {
        const char *name;
        int announced;
        std::string pdu;
        bool accepted;
    };
    // Each row bends one property of the PDU above. The service centre row still announces 19,
    // since the 6 octets in front are not counted. The row with data cut short announces a
    // matching 18, so that the missing user data octet is what gets it refused and not the length.
    // Claiming 6 septets needs 42 bits, or 6 octets, where 5 are there.
    const pdu_case cases[] = {
        {"announced one too many", 20, pdu, false},
        {"announced one too few", 18, pdu, false},
        {"with a service centre", 19, "0591941100F0" + pdu.substr(2), true},
        {"no validity period", 18, "0001000B919421436587F9000005E8329BFD06", true},
        {"8-bit, two octets", 16, "0011000B919421436587F90004A70201FF", true},
        {"a deliver, not a submit", 19, "0010" + pdu.substr(4), false},
        {"user data length too long", 19, "0011000B919421436587F90000A706E8329BFD06", false},
        {"user data cut short", 18, pdu.substr(0, 38), false},
        {"odd hex", 19, pdu + "0", false},
        {"no hex", 19, "0011000B919421436587F90000A705E8329BFD0G", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The prompt comes for the bad rows too: the PDU is checked against the announced length
        // once Ctrl-Z has arrived.
        EXPECT_EQ(say("AT+CMGS=" + std::to_string(c.announced) + "\r\r"), "\r\n> ");
        std::string answer = say(c.pdu + "\x1a\r");
        if (c.accepted) {
            // Compared by its start, because the reference number grows with each accepted row.
            EXPECT_EQ(answer.find("\r\n+CMGS: "), 0u) << answer;
        } else {
            EXPECT_EQ(answer, "\r\n+CMS ERROR: 304\r\n");
            EXPECT_EQ(modem.submission_attempts().back().outcome, sim_submission::SUBMIT_INVALID);
        }
    }
}

TEST_F(sim_modem_test, stored_messages_read_list_delete)
{
    init_text_mode();
    sim_sms first;
    first.text = "Hello";
    sim_sms second;
    second.from = "+999";
    second.text = "Second";
    // store() returns the index given, counted from 1 in each storage, so the same message gets 1
    // again in ME.
    ASSERT_EQ(modem.store(first), 1);
    ASSERT_EQ(modem.store(second), 2);
    ASSERT_EQ(modem.store(first, "ME"), 1);

    EXPECT_EQ(say("AT+CMGR=1\r"),
              "\r\n+CMGR: \"REC UNREAD\",\"+12345\",,\"24/01/02,10:11:12+04\",145,4,0,0,"
              "\"+4911\",145,5\r\nHello\r\n\r\nOK\r\n");
    // Reading marks it read, so the unread listing has only the second one.
    EXPECT_EQ(say("AT+CMGL=\"REC UNREAD\"\r"),
              "\r\n+CMGL: 2,\"REC UNREAD\",\"+999\",,\"24/01/02,10:11:12+04\",145,6\r\nSecond"
              "\r\n\r\nOK\r\n");
    // Position 2 is right behind the leading line break, so entry 1 is the first one listed. It is
    // now REC READ because of the AT+CMGR above.
    EXPECT_EQ(say("AT+CMGL=\"ALL\"\r").find("+CMGL: 1,\"REC READ\""), 2u);
    EXPECT_EQ(say("AT+CMGL=4\r"), "\r\n+CMS ERROR: 302\r\n") << "numeric state in text mode";

    EXPECT_EQ(say("AT+CMGD=1\r"), "\r\nOK\r\n");
    EXPECT_EQ(say("AT+CMGR=1\r"), "\r\n+CMS ERROR: 321\r\n");
    EXPECT_EQ(modem.stored("SM").size(), 1u);
    EXPECT_EQ(modem.stored("ME").size(), 1u) << "the flash store is separate";
    // Naming one storage changes the one that is read and deleted from and leaves the other two at
    // SM, as the counts show: 1 of 99, then twice 1 of 30. The following AT+CMGR and AT+CMGD
    // therefore act on ME.
    EXPECT_EQ(say("AT+CPMS=\"ME\"\r"), "\r\n+CPMS: 1,99,1,30,1,30\r\n\r\nOK\r\n");
    EXPECT_NE(say("AT+CMGR=1\r").find("Hello"), std::string::npos);
    say("AT+CMGD=1\r");
    EXPECT_TRUE(modem.stored("ME").empty());
    // Deletions are logged in order as storage and index.
    EXPECT_EQ(modem.deletions(), (std::vector<std::string>{"SM:1", "ME:1"}));
}

TEST_F(sim_modem_test, short_headers_without_CSDH)
{
    say("ATE0\r");
    say("AT+CMGF=1\r");
    sim_sms sms;
    sms.text = "Hi";
    modem.store(sms);
    // Without AT+CSDH=1 the header stops after the timestamp: no address type, coding or length.
    // The pushed form below is shortened likewise.
    EXPECT_EQ(say("AT+CMGR=1\r"),
              "\r\n+CMGR: \"REC UNREAD\",\"+12345\",,\"24/01/02,10:11:12+04\"\r\nHi\r\n\r\nOK\r\n");
    modem.push_cmt(sms);
    EXPECT_EQ(drain(), "\r\n+CMT: \"+12345\",,\"24/01/02,10:11:12+04\"\r\nHi\r\n");
}

TEST_F(sim_modem_test, pdu_mode_shows_built_pdus)
{
    say("ATE0\r");
    sim_sms sms;
    sms.from = "12345";
    // The number has no plus sign, so the international type is given outright: 145 is the 91 in
    // the PDU.
    sms.tooa = 145;
    sms.sca = "";
    sms.timestamp = "24/01/02,11:23:51+00";
    sms.text = "hello";
    // Digits are swapped in pairs: 12345 becomes 21 43 F5, padded with F, and 24/01/02 becomes 42
    // 10 20. The first 00 says that there is no service centre, and 05 counts the septets of
    // "hello".
    EXPECT_EQ(sim_modem::build_pdu(sms), "000405912143F500004210201132150005E8329BFD06");
    modem.store(sms);
    EXPECT_EQ(say("AT+CMGR=1\r"),
              "\r\n+CMGR: 0,,21\r\n000405912143F500004210201132150005E8329BFD06\r\n\r\nOK\r\n");
    // In PDU mode the list states are numbers: 0 asks for unread entries and finds none after the
    // AT+CMGR, 4 asks for all and shows status 1, read.
    EXPECT_EQ(say("AT+CMGL=0\r"), "\r\nOK\r\n") << "read by now";
    EXPECT_NE(say("AT+CMGL=4\r").find("+CMGL: 1,1,,21\r\n"), std::string::npos);
    modem.push_cmt(sms);
    EXPECT_EQ(drain(), "\r\n+CMT: ,21\r\n000405912143F500004210201132150005E8329BFD06\r\n");
}

// A message and the hex PDU expected from build_pdu().
struct pdu_case {
    const char *name;
    sim_sms sms;
    const char *pdu;
};

TEST(sim_modem_build_pdu, table)
{
    // UCS-2 text is given as hex digits already. Its length octet counts octets, so the two
    // characters come out as 04.
    sim_sms ucs2;
    ucs2.dcs = 8;
    ucs2.text = "00480069";
    ucs2.from = "+4912";
    ucs2.timestamp = "24/12/31,23:59:58-08";
    sim_sms eight_bit;
    eight_bit.dcs = 4;
    // Raw octets instead of hex, built with an explicit length so that the content is not taken as
    // a C string.
    eight_bit.text = std::string("\x01\xff", 2);
    eight_bit.sca = "+4911";
    sim_sms submit;
    // A STO status makes this an outgoing message: the PDU is a submit, from serves as the
    // destination, and there is no timestamp in it.
    submit.status = "STO UNSENT";
    submit.from = "+4912345";
    submit.sca = "";
    submit.text = "hi";
    sim_sms alpha;
    // A sender with letters is packed in 7 bits. Its length counts half octets: 4 characters are
    // 28 bits, hence 07, followed by type D0.
    alpha.from = "Info";
    alpha.sca = "";
    alpha.text = "";
    sim_sms part; // part 2 of 3 of reference A7: the septets start after a fill bit
    part.text = "hi";
    // The header takes 6 octets with its length octet, 48 bits, which one fill bit rounds up to 7
    // septets. With the two characters the length is 09.
    part.udh = "0003A70203";
    sim_sms part16; // a 16-bit reference, 8-bit data
    part16.dcs = 4;
    part16.text = "x";
    // For 8-bit data the length counts octets and needs no fill: 7 for the header with its length
    // octet plus 1 for the text gives 08.
    part16.udh = "0804BEEF0201";
    const pdu_case cases[] = {
        // negative zone: 8 quarters west sets the sign bit of the zone octet
        {"ucs2", ucs2, "0391941104049194210008422113329585880400480069"},
        {"8bit", eight_bit, "039194110405912143F50004421020011121400201FF"},
        {"submit", submit, "0011000791942143F50000A702E834"},
        {"alphanumeric", alpha, "000407D049B7F90D00004210200111214000"},
        {"part", part,
         "039194114405912143F50000421020011121400905"
         "0003A70203D069"},
        {"part16", part16, "039194114405912143F500044210200111214008060804BEEF020178"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim_modem::build_pdu(c.sms), c.pdu);
    }
}

TEST_F(sim_modem_test, pushed_messages_and_acknowledgements)
{
    init_text_mode();
    sim_sms sms;
    sms.text = "Hello";
    modem.push_cmt(sms);
    EXPECT_EQ(drain(), "\r\n+CMT: \"+12345\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,5"
                       "\r\nHello\r\n");
    // A push stays open until AT+CNMA. One acknowledgement settles it, and a second has nothing to
    // refer to and is refused without being counted.
    EXPECT_EQ(modem.unacknowledged(), 1);
    EXPECT_EQ(say("AT+CNMA\r"), "\r\nOK\r\n");
    EXPECT_EQ(say("AT+CNMA\r"), "\r\n+CMS ERROR: 340\r\n") << "nothing left to acknowledge";
    EXPECT_EQ(modem.acknowledgements(), 1);
    EXPECT_EQ(modem.unacknowledged(), 0);
}

TEST_F(sim_modem_test, hex_character_set_shows_text_as_hex)
{
    init_text_mode();
    say("AT+CSCS=\"HEX\"\r");
    sim_sms sms;
    sms.text = "Hello";
    modem.push_cmt(sms);
    // The text doubles in size as hex, but the header still gives 5, the characters of the message
    // and not the digits shown.
    EXPECT_NE(drain().find(",145,5\r\n48656C6C6F\r\n"), std::string::npos);
    sim_sms ucs2;
    ucs2.dcs = 8;
    ucs2.text = "00480069";
    modem.push_cmt(ucs2);
    // UCS-2 text is hex already and goes out unchanged, not encoded a second time.
    EXPECT_NE(drain().find(",0,8,\"+4911\",145,2\r\n00480069\r\n"), std::string::npos);
}

TEST_F(sim_modem_test, delivery_follows_CNMI)
{
    say("ATE0\r");
    sim_sms sms;
    sms.text = "x";
    modem.deliver(sms);
    EXPECT_EQ(drain(), "") << "mt 0: stored silently";
    EXPECT_EQ(modem.stored("SM").size(), 1u);
    // The third storage is the one for received messages, so the next delivery lands in ME while
    // SM keeps its single entry.
    say("AT+CPMS=\"SM\",\"SM\",\"ME\"\r");
    say("AT+CNMI=1,1,0,0,0\r");
    modem.deliver(sms);
    EXPECT_EQ(drain(), "\r\n+CMTI: \"ME\",1\r\n");
    say("AT+CNMI=2,0,0,0,0\r");
    modem.deliver(sms);
    EXPECT_EQ(drain(), "") << "mt 0 stores silently, whatever the mode";
    EXPECT_EQ(modem.stored("ME").size(), 2u);
    say("AT+CNMI=2,2,0,0,0\r");
    say("AT+CMGF=1\r");
    modem.deliver(sms);
    EXPECT_EQ(drain().find("\r\n+CMT: \"+12345\""), 0u);
    // Stores in SM and announces it even though AT+CNMI asks for pushes. The index is 2, after the
    // silent first delivery.
    EXPECT_EQ(modem.store_and_announce(sms), 2);
    EXPECT_EQ(drain(), "\r\n+CMTI: \"SM\",2\r\n");
}

TEST_F(sim_modem_test, faults_then_normal)
{
    init_text_mode();
    // The count goes down just for commands that match the prefix, so the AT+CSQ in between uses
    // up none of the two failures.
    modem.fail_next(2, "ERROR", "AT+CMGR");
    modem.store(sim_sms{});
    EXPECT_EQ(say("AT+CSQ\r"), "\r\n+CSQ: 17,99\r\n\r\nOK\r\n") << "other commands unaffected";
    EXPECT_EQ(say("AT+CMGR=1\r"), "\r\nERROR\r\n");
    EXPECT_EQ(say("AT+CMGR=1\r"), "\r\nERROR\r\n");
    EXPECT_EQ(say("AT+CMGR=1\r").find("\r\n+CMGR: "), 0u);

    modem.fail_next(1, "+CMS ERROR: 500");
    EXPECT_EQ(say("AT\r"), "\r\n+CMS ERROR: 500\r\n");
    EXPECT_EQ(say("AT\r"), "\r\nOK\r\n");

    // Garbage is put in front of the regular answer and does not replace it.
    modem.garbage_next(1, "\x01\xfe#");
    EXPECT_EQ(say("AT\r"), "\x01\xfe#\r\nOK\r\n");

    modem.silence_next(1, "AT+CSQ");
    // A whole minute passes without output: the answer is dropped, not delayed, and does not turn
    // up ahead of the next one.
    EXPECT_EQ(say("AT+CSQ\r", 60000), "");
    EXPECT_EQ(say("AT+CSQ\r").find("+CSQ: 17,99"), 2u);
}

TEST_F(sim_modem_test, busy_reads_as_plain_error_until_CMEE)
{
    say("ATE0\r");
    // The same fault shows in two forms: a bare ERROR by default, and number 515 once AT+CMEE=1 is
    // set.
    modem.busy_next(1);
    EXPECT_EQ(say("AT+CSQ\r"), "\r\nERROR\r\n");
    say("AT+CMEE=1\r");
    modem.busy_next(2, "AT+CPMS");
    EXPECT_EQ(say("AT+CPMS?\r"), "\r\n+CME ERROR: 515\r\n");
    EXPECT_EQ(say("AT+CPMS?\r"), "\r\n+CME ERROR: 515\r\n");
    EXPECT_EQ(say("AT+CPMS?\r").find("+CPMS: "), 2u);
}

TEST_F(sim_modem_test, congestion_on_submission)
{
    init_text_mode();
    // Congestion strikes after the body, so the prompt still appears. Refused attempts use up no
    // reference: the third submission gets 1, with three attempts on record and one submitted.
    modem.congest_next(2, 42);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(say("AT+CMGS=+4912345\r\r"), "\r\n> ");
        EXPECT_EQ(say("hi\x1a\r"), "\r\n+CMS ERROR: 42\r\n");
    }
    EXPECT_EQ(say("AT+CMGS=+4912345\r\r"), "\r\n> ");
    EXPECT_EQ(say("hi\x1a\r"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(modem.submission_attempts().size(), 3u);
    EXPECT_EQ(modem.submitted().size(), 1u);

    modem.fail_next(1, "ERROR", "AT+CMGS");
    EXPECT_EQ(say("AT+CMGS=+4912345\r\r"), "\r\nERROR\r\n") << "an error instead of the prompt";
    EXPECT_FALSE(modem.in_prompt());
    // Here the prompt comes and the result never does. The modem is back in command mode
    // nonetheless, as the AT shows.
    modem.silence_submit(1);
    EXPECT_EQ(say("AT+CMGS=+4912345\r\r"), "\r\n> ");
    EXPECT_EQ(say("hi\x1a\r", 60000), "");
    EXPECT_EQ(say("AT\r"), "\r\nOK\r\n");
}

TEST_F(sim_modem_test, silence_for_a_while_and_for_ever)
{
    say("ATE0\r");
    modem.silence_for_ms(5000);
    EXPECT_EQ(say("AT\r", 4000), "");
    // Completes the 5000 ms after the 4000 waited above; the AT sent in the silent time gets no
    // late answer.
    clock.advance_ms(1000);
    EXPECT_EQ(say("AT\r"), "\r\nOK\r\n");
    // -1 means silence without an end, until clear_faults().
    modem.silence_for_ms(-1);
    EXPECT_EQ(say("AT\r", 3600 * 1000), "");
    // The count is by prefix: ATE0 and the three AT sent so far make 4.
    EXPECT_EQ(modem.count_commands("AT"), 4) << "silenced commands are still recorded";
    modem.clear_faults();
    EXPECT_EQ(say("AT\r"), "\r\nOK\r\n");
}

TEST_F(sim_modem_test, latency_and_order)
{
    say("ATE0\r");
    modem.set_command_delay_ms("AT+CMGR", 3000);
    modem.store(sim_sms{});
    int64_t t0 = clock.now_ms();
    // Two commands in one write. Answers keep the order of the commands, so the quick AT is held
    // back behind the slow AT+CMGR.
    modem.receive("AT+CMGR=1\rAT\r", 13, t0);
    EXPECT_EQ(modem.next_output_ms(t0), t0 + 3000);
    // One millisecond before the due time nothing may be readable; drain(0) looks without moving
    // the clock.
    clock.advance_ms(2999);
    EXPECT_EQ(drain(0), "");
    clock.advance_ms(1);
    std::string out = drain();
    EXPECT_LT(out.find("+CMGR:"), out.rfind("\r\nOK\r\n\r\nOK\r\n")) << out;
    // The last 12 bytes are two OK answers of 6 bytes each, one after the other.
    EXPECT_EQ(out.substr(out.size() - 12), "\r\nOK\r\n\r\nOK\r\n") << "the quick AT waits its turn";

    modem.push_raw_at(clock.now_ms() + 500, "\r\nRING\r\n");
    clock.advance_ms(499);
    EXPECT_EQ(drain(0), "");
    clock.advance_ms(1);
    EXPECT_EQ(drain(), "\r\nRING\r\n");
}

TEST_F(sim_modem_test, reset_reboots_and_announces)
{
    modem.set_kind_power_commands(true); // AT+CFUN=0 and AT+CFUN=1 reboot too
    init_text_mode();
    int64_t t0 = clock.now_ms();
    EXPECT_EQ(say("AT+CFUN=1\r", 0), "");
    clock.advance_ms(10);
    EXPECT_EQ(drain(), "\r\nOK\r\n");
    EXPECT_EQ(modem.reset_count(), 1);
    EXPECT_EQ(say("ATE0\r", 500), "") << "input during the boot is lost";
    // The targets are counted from t0, whatever the waits before added up to. The modem announces
    // itself about 1 s after the reset command and is ready about 2 s after it.
    clock.advance_ms(t0 + 1010 - clock.now_ms());
    EXPECT_EQ(drain(), "\r\n+WIND: 1\r\n");
    clock.advance_ms(t0 + 2010 - clock.now_ms());
    EXPECT_EQ(drain(), "\r\n+WIND: 4\r\n");
    EXPECT_TRUE(modem.echo());
    EXPECT_FALSE(modem.text_mode());
    EXPECT_EQ(modem.cnmi(), "0,0,0,0,0");
    // Input during the boot goes to the transcript, marked as lost, but not to commands().
    EXPECT_EQ(modem.commands().back(), "AT+CFUN=1") << "the lost ATE0 was never received";
    EXPECT_NE(modem.transcript_text().find("-- lost while booting: ATE0\\r\n"), std::string::npos)
        << modem.transcript_text();

    // AT+CFUN=0 is the daemon's other reset form; the board's reset line the third.
    say("AT+CFUN=0\r", 5000);
    modem.reset();
    EXPECT_EQ(modem.reset_count(), 3);
}

TEST_F(sim_modem_test, WIND_mask_brings_ready_indication)
{
    modem.set_wind_mask(0);
    say("ATE0\r");
    // The ready indication trails the OK by more than the 100 ms waited here, so it needs the
    // further wait.
    EXPECT_EQ(say("AT+WIND=9\r", 100), "\r\nOK\r\n");
    clock.advance_ms(500);
    EXPECT_EQ(drain(), "\r\n+WIND: 4\r\n");
    // A kind modem gives it once per boot.
    modem.set_wind_ready_once(true);
    EXPECT_EQ(say("AT+WIND=9\r", 5000), "\r\nOK\r\n");
    modem.reset();
    // 1.5 s falls between the two boot indications: the first is out, the ready one is still to
    // come. The modem already takes commands by then.
    clock.advance_ms(1500);
    EXPECT_EQ(drain(), "\r\n+WIND: 1\r\n") << "mask 9 is kept over the reset";
    EXPECT_EQ(say("ATE0\r", 100), "ATE0\r\r\nOK\r\n");
    // A single +WIND: 4 in 5 s: with the once setting the command adds none to the one from the
    // boot.
    EXPECT_EQ(say("AT+WIND=9\r", 5000), "\r\nOK\r\n\r\n+WIND: 4\r\n") << "the boot's own";
    modem.set_sim_present(false);
    EXPECT_EQ(drain(), "\r\n+WIND: 0\r\n");
    // Without a SIM the command is refused at once, with no prompt to type a body into.
    EXPECT_EQ(say("AT+CMGS=+49\r\r"), "\r\n+CMS ERROR: 310\r\n");
    EXPECT_EQ(say("AT+WIND=9\r", 5000), "\r\nOK\r\n") << "no SIM, no ready indication";
    modem.set_sim_present(true);
    // Putting the SIM back brings both indications again without a reset.
    clock.advance_ms(1000);
    EXPECT_EQ(drain(), "\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n");
    modem.push_wind(10);
    EXPECT_EQ(drain(), "\r\n+WIND: 10\r\n");
}

TEST_F(sim_modem_test, busy_while_the_SIM_is_not_ready)
{
    modem.set_numeric_errors(true);
    modem.reset();
    // Stops in the window after the boot and before the SIM is ready, where SMS commands are busy
    // while AT+CSQ works.
    clock.advance_ms(1500);
    drain();
    // Echo is on again after the reset, so the error starts behind the echoed command and its line
    // break.
    EXPECT_EQ(say("AT+CPMS?\r").find("+CMS ERROR: 515"), std::string("AT+CPMS?\r\r\n").size())
        << "an SMS command answers in the SMS commands' form";
    EXPECT_EQ(say("AT+CSQ\r"), "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
    // The kind setting changes the form of the error, +CME in place of +CMS, and not the number.
    modem.set_kind_errors(true);
    EXPECT_NE(say("AT+CMGL\r").find("+CME ERROR: 515"), std::string::npos);
    modem.set_kind_errors(false);
    clock.advance_ms(1000);
    EXPECT_NE(drain().find("+WIND: 4"), std::string::npos);
    EXPECT_NE(say("AT+CPMS?\r").find("+CPMS: \"SM\""), std::string::npos);
}

TEST_F(sim_modem_test, works_behind_the_fake_platform)
{
    // Makes the test's clock the platform that plat() returns, so that the calls below reach the
    // modem attached as descriptor 1000.
    scoped_fake_platform installed(clock);
    clock.attach(1000, &modem);
    modem.set_reply_delay_ms(250);
    modem.set_line_speed(0); // whole chunks on the millisecond they are due
    modem.set_read_splits(0);
    int64_t t0 = clock.now_ms();
    ASSERT_EQ(plat().write_fd(1000, "ATE0\r", 5), 5);
    int fd = 1000;
    bool ready = false;
    long left = 0;
    // The wait moves the virtual clock to the moment the modem has output instead of sleeping,
    // which lets the test measure delays exactly.
    ASSERT_EQ(plat().wait_readable(&fd, 1, 30000, &ready, &left), 1);
    EXPECT_TRUE(ready);
    EXPECT_EQ(clock.now_ms() - t0, 0) << "the echo is immediate";
    char buf[64] = {};
    EXPECT_EQ(plat().read_fd(1000, buf, sizeof buf - 1), 5);
    ASSERT_EQ(plat().wait_readable(&fd, 1, 30000, &ready, &left), 1);
    EXPECT_EQ(clock.now_ms() - t0, 250);
    // Overwrites the 5 echo bytes with 6 new ones. The buffer was zeroed, so the string still ends
    // behind them.
    EXPECT_EQ(plat().read_fd(1000, buf, sizeof buf - 1), 6);
    EXPECT_STREQ(buf, "\r\nOK\r\n");
    // With nothing left to come, the wait runs into its timeout and returns 0.
    EXPECT_EQ(plat().wait_readable(&fd, 1, 30000, &ready, &left), 0);
}

TEST_F(sim_modem_test, transcript_reads_as_lines)
{
    init_text_mode();
    // Drops the lines of the initialisation so that the expected text covers the submission alone.
    modem.clear_transcript();
    say("AT+CMGS=+4912345\r\r");
    say("hi\x1a\r");
    EXPECT_EQ(modem.transcript_text(),
              "<- AT+CMGS=+4912345\n-> > \n<- hi<Ctrl-Z>\n-> +CMGS: 1\n-> OK\n");
}

} // namespace

// As real modems in UCS2: texts, addresses and the service centre four hex digits a
// character, lengths still in characters, the number of AT+CMGS taken as UCS-2 hex only.
TEST_F(sim_modem_test, ucs2_character_set_shows_and_takes_ucs2_hex)
{
    init_text_mode();
    ASSERT_EQ(say("AT+CSCS=\"UCS2\"\r"), "\r\nOK\r\n");
    // "+12345" with four hex digits a character: 002B is the plus sign, 0031 the 1.
    const std::string from = "\"002B00310032003300340035\"";
    const std::string sca = "\"002B0034003900310031\"";
    // A 7-bit message, so its text has to be converted for display; the one with dcs 8 below is
    // passed on as it is.
    sim_sms seven;
    seven.text = "Hi";
    modem.push_cmt(seven);
    EXPECT_EQ(drain(), "\r\n+CMT: " + from + ",,\"24/01/02,10:11:12+04\",145,4,0,0," + sca +
                           ",145,2\r\n00480069\r\n");
    sim_sms ucs2;
    ucs2.dcs = 8;
    ucs2.text = "004800690021";
    modem.push_cmt(ucs2);
    EXPECT_EQ(drain(), "\r\n+CMT: " + from + ",,\"24/01/02,10:11:12+04\",145,4,0,8," + sca +
                           ",145,3\r\n004800690021\r\n");
    ASSERT_EQ(modem.store(seven), 1);
    EXPECT_EQ(say("AT+CMGR=1\r"), "\r\n+CMGR: \"REC UNREAD\"," + from +
                                      ",,\"24/01/02,10:11:12+04\",145,4,0,0," + sca +
                                      ",145,2\r\n00480069\r\n\r\nOK\r\n");
    EXPECT_EQ(say("AT+CMGL=\"ALL\"\r"), "\r\n+CMGL: 1,\"REC READ\"," + from +
                                            ",,\"24/01/02,10:11:12+04\",145,2\r\n00480069"
                                            "\r\n\r\nOK\r\n");

    EXPECT_EQ(say("AT+CMGS=002B0034003900310032\r\r"), "\r\n> ");
    EXPECT_EQ(say("00480069\x1a\r"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    ASSERT_EQ(modem.submitted().size(), 1u);
    EXPECT_EQ(modem.submitted()[0].number, "+4912");
    // The number is decoded for the record, while the body is kept as it was typed, with the
    // character set next to it.
    EXPECT_EQ(modem.submitted()[0].body, "00480069");
    EXPECT_EQ(modem.submitted()[0].charset, "UCS2");
    // Plain digits are no UCS-2 hex: refused before the prompt.
    EXPECT_EQ(say("AT+CMGS=+4912345\r\r"), "\r\n+CMS ERROR: 304\r\n");
    EXPECT_EQ(say("AT+CMGS=\"+491\"\r"), "\r\n+CMS ERROR: 304\r\n");
    // Back in the default set, texts and numbers are plain again.
    say("AT+CSCS=\"PCCP437\"\r");
    modem.push_cmt(seven);
    EXPECT_NE(drain().find("\"+12345\""), std::string::npos);
}

namespace
{

// Builds long bodies from a unit of several characters, which the count constructor of std::string
// can't do.
std::string repeated(const std::string &unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

// The last number of csmp sets the coding of the message (0 for 7-bit, 4 for 8-bit, 8 for UCS-2),
// and cscs sets how the body is typed. Together they decide how many characters fit and how many
// digits each one takes.
struct body_case {
    const char *name;
    const char *csmp;
    const char *cscs;
    std::string body;
    bool accepted;
};

TEST_F(sim_modem_test, text_body_must_fit_one_message)
{
    // One message holds 140 octets, which is 160 septets or 70 UCS-2 characters. As hex, 280
    // digits / 4 = 70 fit and 284 / 4 = 71 don't; for 7-bit text HEX takes two digits a character,
    // 320 / 2 = 160, and UCS2 takes four.
    const body_case cases[] = {
        {"160 7-bit characters", "1,167,0,0", "PCCP437", std::string(160, 'a'), true},
        {"161 7-bit characters", "1,167,0,0", "GSM", std::string(161, 'a'), false},
        {"140 octets of 8-bit", "1,167,0,4", "GSM", std::string(140, 'a'), true},
        {"141 octets of 8-bit", "1,167,0,4", "GSM", std::string(141, 'a'), false},
        {"70 UCS-2 characters as hex", "1,167,0,8", "HEX", std::string(280, '0'), true},
        {"71 UCS-2 characters as hex", "1,167,0,8", "HEX", std::string(284, '0'), false},
        {"160 7-bit characters as hex", "1,167,0,0", "HEX", std::string(320, 'A'), true},
        {"odd hex", "1,167,0,8", "HEX", "004", false},
        {"no hex", "1,167,0,8", "HEX", "0G", false},
        {"70 UCS-2 characters in UCS2", "1,167,0,8", "UCS2", std::string(280, '0'), true},
        {"71 UCS-2 characters in UCS2", "1,167,0,8", "UCS2", std::string(284, '0'), false},
        {"160 7-bit characters in UCS2", "1,167,0,0", "UCS2", repeated("0041", 160), true},
        {"161 7-bit characters in UCS2", "1,167,0,0", "UCS2", repeated("0041", 161), false},
        {"UCS2 hex not in fours", "1,167,0,0", "UCS2", "004100", false},
    };
    init_text_mode();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        say(std::string("AT+CSMP=") + c.csmp + "\r");
        say(std::string("AT+CSCS=\"") + c.cscs + "\"\r");
        // In UCS2 the number is UCS-2 hex too.
        std::string number =
            std::string(c.cscs) == "UCS2" ? "002B0034003900310032003300340035" : "+4912345";
        // The prompt appears in every row, since the size can't be judged before the body is in. A
        // bad text body then gives 305, where a bad PDU gives 304.
        EXPECT_EQ(say("AT+CMGS=" + number + "\r\r"), "\r\n> ");
        std::string answer = say(c.body + "\x1a\r");
        EXPECT_EQ(answer.find("+CMGS: ") != std::string::npos, c.accepted) << answer;
        if (!c.accepted) {
            EXPECT_EQ(answer, "\r\n+CMS ERROR: 305\r\n");
            EXPECT_EQ(modem.submission_attempts().back().outcome, sim_submission::SUBMIT_INVALID);
        }
    }
}

TEST_F(sim_modem_test, unacknowledged_push_stops_routing)
{
    init_text_mode();
    sim_sms sms;
    sms.text = "x";
    modem.deliver(sms);
    EXPECT_EQ(drain().find("\r\n+CMT: "), 0u);
    // With the 100 ms of drain() this makes 14.1 s, inside the 15 s allowed; the 15000 further
    // down makes 15.1 s, just outside.
    clock.advance_ms(14000);
    EXPECT_EQ(say("AT+CNMA\r"), "\r\nOK\r\n") << "acknowledged in time";
    modem.deliver(sms);
    drain();
    clock.advance_ms(15000);
    EXPECT_EQ(say("AT+CNMA\r"), "\r\n+CMS ERROR: 340\r\n") << "too late";
    EXPECT_EQ(modem.routing_losses(), 1);
    EXPECT_EQ(modem.cnmi(), "2,0,0,0,0") << "mt and ds off, mode kept";
    modem.deliver(sms);
    EXPECT_EQ(drain(), "") << "stored, not pushed";
    EXPECT_EQ(modem.stored("SM").size(), 1u);
    // Routing does not come back by itself: the host has to send AT+CNMI again. The message stored
    // meanwhile stays where it is.
    EXPECT_EQ(say("AT+CNMI=2,2,0,0,0\r"), "\r\nOK\r\n");
    modem.deliver(sms);
    EXPECT_EQ(drain().find("\r\n+CMT: "), 0u) << "routed again";
    EXPECT_EQ(modem.stored("SM").size(), 1u);
}

TEST_F(sim_modem_test, minimum_functionality_is_no_reboot)
{
    init_text_mode();
    EXPECT_EQ(say("AT+CFUN=0\r"), "\r\nOK\r\n");
    EXPECT_EQ(modem.reset_count(), 0);
    EXPECT_EQ(modem.functionality(), 0);
    EXPECT_EQ(say("AT+CFUN?\r"), "\r\n+CFUN: 0\r\n\r\nOK\r\n");
    EXPECT_EQ(say("AT+CMGL=\"ALL\"\r"), "\r\n+CMS ERROR: 310\r\n") << "the SIM is off";
    EXPECT_EQ(say("AT+CMGS=\"+4912345\"\r"), "\r\n+CMS ERROR: 310\r\n");
    EXPECT_EQ(say("AT+CSQ\r"), "\r\n+CSQ: 99,99\r\n\r\nOK\r\n") << "the radio is off";
    sim_sms sms;
    sms.text = "x";
    // With the radio off the message is neither pushed nor stored, even though the routing setting
    // is still in place.
    modem.deliver(sms);
    EXPECT_EQ(drain(), "") << "nothing is received";
    EXPECT_TRUE(modem.stored("SM").empty());
    EXPECT_EQ(modem.cnmi(), "2,2,0,0,0") << "the settings stay";
    // Coming back to full functionality gives the ready indication alone; +WIND: 1 belongs to a
    // boot, as the AT+CFUN=1,1 below shows.
    EXPECT_EQ(say("AT+CFUN=1\r", 1000), "\r\nOK\r\n\r\n+WIND: 4\r\n");
    EXPECT_EQ(modem.functionality(), 1);
    modem.deliver(sms);
    EXPECT_EQ(drain().find("\r\n+CMT: "), 0u);
    EXPECT_EQ(say("AT+CNMA\r"), "\r\nOK\r\n");
    EXPECT_EQ(say("AT+CFUN=1\r"), "\r\nOK\r\n") << "already at full functionality";
    EXPECT_EQ(modem.reset_count(), 0);

    // The reboot form, unlike the switch above, also puts the routing settings back to zeros.
    EXPECT_EQ(say("AT+CFUN=1,1\r", 3000), "\r\nOK\r\n\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n");
    EXPECT_EQ(modem.reset_count(), 1) << "AT+CFUN=1,1 reboots";
    EXPECT_EQ(modem.cnmi(), "0,0,0,0,0");
}

TEST_F(sim_modem_test, a_dead_reset_line_reaches_nothing)
{
    say("ATE0\r");
    say("AT+CFUN=0\r");
    modem.set_reset_line_wired(false);
    modem.reset();
    EXPECT_EQ(modem.reset_count(), 0);
    EXPECT_EQ(modem.functionality(), 0);
    // Cutting the power does not depend on the reset line, and the boot brings functionality back
    // from 0 to 1.
    modem.power_cycle();
    EXPECT_EQ(modem.reset_count(), 1);
    EXPECT_EQ(modem.functionality(), 1);
}

TEST_F(sim_modem_test, ready_indication_after_every_WIND_command)
{
    say("ATE0\r");
    clock.advance_ms(3000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(say("AT+WIND=9\r", 1000), "\r\nOK\r\n\r\n+WIND: 4\r\n") << i;
    }
    // Mask 9 brings the ready indication and mask 1 does not, so it hangs on the 8 in the mask.
    EXPECT_EQ(say("AT+WIND=1\r", 1000), "\r\nOK\r\n") << "not asked for";
}

TEST_F(sim_modem_test, answers_cross_the_line_at_its_speed)
{
    say("ATE0\r");
    // Ten entries make the listing long enough to take many milliseconds: over 400 bytes at about
    // 11.5 a millisecond need some 35 ms.
    for (int i = 0; i < 10; ++i) {
        modem.store(sim_sms{});
    }
    say("AT+CMGF=1\r");
    int64_t t0 = clock.now_ms();
    modem.receive("AT+CMGL=\"ALL\"\r", 14, t0);
    clock.advance_ms(10);
    // Looks 11 ms after the command, when the answer has barely begun to cross the line.
    std::string first = drain(1);
    std::string rest = drain(1000);
    const std::string whole = first + rest;
    ASSERT_GT(whole.size(), 400u);
    EXPECT_LT(first.size(), 30u) << "about 11 bytes a millisecond at 115200 baud";
    EXPECT_EQ(whole.substr(whole.size() - 6), "\r\nOK\r\n");

    // Reads ending at random points, the same for the same seed.
    auto split_run = [&](uint32_t seed) {
        // Its own clock and modem for each run, so that two runs with one seed start from the same
        // state and can be compared.
        fake_platform c;
        sim_modem m{c};
        m.set_read_splits(seed);
        m.receive("ATE0\r", 5, c.now_ms());
        for (int i = 0; i < 10; ++i) {
            m.store(sim_sms{});
        }
        c.advance_ms(100);
        std::vector<size_t> sizes;
        char buf[4096];
        std::string got;
        m.receive("AT+CMGF=1;+CMGL=\"ALL\"\r", 22, c.now_ms());
        c.advance_ms(1000);
        size_t n = 0;
        while ((n = m.take_output(buf, sizeof buf, c.now_ms())) > 0) {
            // Keeps the size of each read beside the bytes: the sizes show where the reads were
            // cut, the bytes must not depend on it.
            sizes.push_back(n);
            got.append(buf, n);
        }
        return std::make_pair(sizes, got);
    };
    auto a = split_run(7);
    auto b = split_run(7);
    EXPECT_EQ(a, b);
    EXPECT_GT(a.first.size(), 2u) << "split into several reads";
    // Seed 0 switches the splitting off. The content has to be the same either way.
    EXPECT_EQ(a.second, split_run(0).second) << "the same bytes";
    EXPECT_EQ(split_run(0).first.size(), 1u) << "without splits one read takes what arrived";
    // The default can be checked only where the environment variable is not set.
    if (getenv("MODEMSIM_READ_SPLITS") == nullptr) {
        fake_platform c;
        sim_modem by_default{c};
        by_default.receive("ATI\r", 4, c.now_ms());
        c.advance_ms(1000);
        char buf[4096];
        EXPECT_GT(by_default.take_output(buf, sizeof buf, c.now_ms()), 0u);
        // The second read happens at the same virtual time with room to spare in the first, so it
        // gets data only if the first was cut.
        EXPECT_GT(by_default.take_output(buf, sizeof buf, c.now_ms()), 0u) << "cut by default";
    }
}

TEST_F(sim_modem_test, submission_refused_without_network_or_service_centre)
{
    init_text_mode();
    struct {
        void (sim_modem::*set)(bool);
        const char *answer;
    } cases[] = {{&sim_modem::set_network_service, "\r\n+CMS ERROR: 331\r\n"},
                 {&sim_modem::set_service_centre_known, "\r\n+CMS ERROR: 330\r\n"}};
    for (const auto &c : cases) {
        (modem.*c.set)(false);
        // Both conditions leave the prompt alone and are reported after the body. Each is switched
        // back on before the next row, so the rows don't mix.
        EXPECT_EQ(say("AT+CMGS=\"+4912345\"\r"), "\r\n> ");
        EXPECT_EQ(say("hi\x1a"), c.answer);
        (modem.*c.set)(true);
    }
    EXPECT_TRUE(modem.submitted().empty());
    EXPECT_EQ(say("AT+CMGS=\"+4912345\"\r"), "\r\n> ");
    EXPECT_EQ(say("hi\x1a"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
}

TEST_F(sim_modem_test, messages_held_for_an_acknowledgement_are_stored_when_routing_ends)
{
    init_text_mode();
    // The second message now has to wait for the acknowledgement of the first instead of being
    // pushed right behind it.
    modem.set_push_after_acknowledgement(true);
    sim_sms sms;
    sms.text = "first";
    modem.deliver(sms);
    sms.text = "held";
    modem.deliver(sms);
    EXPECT_EQ(modem.held_pushes(), 1);
    // 16 s go past the 15 s for the acknowledgement, which ends the routing and releases the held
    // message into storage. The first one was already pushed and is not stored.
    drain(16000);
    EXPECT_EQ(say("AT+CNMA\r"), "\r\n+CMS ERROR: 340\r\n") << "too late";
    EXPECT_EQ(modem.held_pushes(), 0);
    ASSERT_EQ(modem.stored("SM").size(), 1u) << "the network hands it over with routing off";
    EXPECT_EQ(modem.stored("SM").begin()->second.text, "held");
}

TEST_F(sim_modem_test, an_indication_falls_between_an_echo_and_its_answer)
{
    // Leaves a gap of half a second after the echo for the indication to fall into.
    modem.set_command_delay_ms("AT+CPMS", 500);
    modem.receive("AT+CPMS?\r", 9, clock.now_ms());
    clock.advance_ms(100);
    // The answer still reports 0 used entries: its text was made when the command arrived, before
    // this message was stored.
    modem.store_and_announce(sim_sms{});
    EXPECT_EQ(drain(1000), "AT+CPMS?\r\r\n+CMTI: \"SM\",1\r\n"
                           "\r\n+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30\r\n\r\nOK\r\n")
        << "echo, indication, answer (taken when the command came), all in one read";
}

} // namespace

TEST_F(sim_modem_test, the_network_delivers_an_unacknowledged_push_again)
{
    init_text_mode();
    modem.set_redelivery_ms(30000);
    sim_sms sms;
    sms.text = "again";
    modem.deliver(sms);
    EXPECT_EQ(drain().find("\r\n+CMT: "), 0u);
    // Past the 15 s for the acknowledgement. No command follows; the next_output_ms() calls, whose
    // result is dropped, give the modem its chance to act on expired times.
    clock.advance_ms(16000);
    (void)modem.next_output_ms(clock.now_ms());
    EXPECT_EQ(modem.routing_losses(), 1) << "given up without a command from the daemon";
    // 29 s after the loss was noted is short of the 30 s set above; the 2 s that follow step over
    // it.
    clock.advance_ms(29000);
    (void)modem.next_output_ms(clock.now_ms());
    EXPECT_EQ(modem.redeliveries(), 0) << "not before its delay";
    clock.advance_ms(2000);
    (void)modem.next_output_ms(clock.now_ms());
    EXPECT_EQ(modem.redeliveries(), 1);
    ASSERT_EQ(modem.stored("SM").size(), 1u) << "routing is off: stored silently";
    EXPECT_EQ(modem.stored("SM").begin()->second.text, "again");

    // Acknowledged in time: never again. Pushed before a reboot: again after it.
    EXPECT_EQ(say("AT+CNMI=2,2,0,0,0\r"), "\r\nOK\r\n");
    modem.deliver(sms);
    drain();
    EXPECT_EQ(say("AT+CNMA\r"), "\r\nOK\r\n");
    modem.deliver(sms);
    drain();
    // The push is still unacknowledged when the power goes, and the 60 s afterwards cover the boot
    // and the delay.
    modem.power_cycle();
    clock.advance_ms(60000);
    (void)modem.next_output_ms(clock.now_ms());
    // One redelivery from each half of the test; the acknowledged push in between adds none.
    EXPECT_EQ(modem.redeliveries(), 2);
    EXPECT_EQ(modem.stored("SM").size(), 2u) << "after the reboot routing is off";
}

TEST_F(sim_modem_test, a_modem_that_does_not_answer_WIND_with_ready)
{
    say("ATE0\r");
    clock.advance_ms(3000);
    modem.set_wind_answer(false);
    EXPECT_EQ(say("AT+WIND=9\r", 1000), "\r\nOK\r\n");
    EXPECT_EQ(say("AT+CFUN=1,1\r", 3000), "\r\nOK\r\n\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n")
        << "a boot still announces itself";
}

TEST_F(sim_modem_test, stored_outgoing_entries_and_a_full_storage)
{
    init_text_mode();
    sim_sms draft;
    draft.from = "+4955";
    draft.text = "draft";
    draft.status = "STO UNSENT";
    ASSERT_EQ(modem.store(draft), 1);
    std::string listed = say("AT+CMGL=\"ALL\"\r");
    // For an outgoing entry the listing shows the number in from, here the destination.
    EXPECT_NE(listed.find("+CMGL: 1,\"STO UNSENT\",\"+4955\""), std::string::npos) << listed;
    // One entry is there already, so the storage is full from now on and store() reports -1.
    modem.set_capacity("SM", 1);
    sim_sms sms;
    EXPECT_EQ(modem.store(sms), -1) << "full";
    // Routing is on, so this goes to the host as a push and the full storage keeps its one entry.
    modem.deliver(sms);
    EXPECT_EQ(modem.stored("SM").size(), 1u);
}
