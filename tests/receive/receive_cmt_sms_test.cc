/*
 * Checks how messages pushed as +CMT travel from the modem's line to the SMS server. A test puts
 * raw text or a simulated message on the line, calls receive_new_sms, and compares the datagrams
 * at the server, the AT+CNMA commands sent, the count of received messages and the log. The
 * central rule is the order: a message is handed to the server first and acknowledged afterwards,
 * and one the server did not take stays unacknowledged. The later tests cut the input at awkward
 * places, where the virtual clock or a seed decides how much has arrived.
 */
#include "daemon/receive/receive_cmt_sms.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/state/modem_state.h"
#include "tests/receive/cmt_text.h"
#include "tests/receive/receive_harness.h"

namespace
{

struct find_case {
    const char *text;
    const char *needle;
    int result;
};

// The limit is the first CR LF pair, and what counts is where an occurrence begins. In the last
// row the offsets are x 0, CR 1, y 2, LF 3, z 4 and the comma 5.
const find_case find_cases[] = {
    {"abc", "c", 2},         // no CR LF: anywhere
    {"abc", "x", -1},        // absent
    {"", ",", -1},           // empty text
    {"a,b\r\n,", ",", 1},    // first of two, in the line
    {"ab\r\n,", ",", -1},    // only after the line end
    {"abc\r\n", "\r\n", 3},  // the CR LF itself gives the line length
    {"ab\r\nc", "\r\nc", 2}, // an occurrence that begins at the CR LF counts
    {"\r\nabc", "a", -1},    // empty first line
    {"x\ry\nz,", ",", 5},    // a lone CR or LF does not end the line
};

TEST(find_in_line, table)
{
    for (const auto &c : find_cases) {
        SCOPED_TRACE(std::string("[") + c.text + "] needle [" + c.needle + "]");
        EXPECT_EQ(find_in_line(c.text, c.needle), c.result);
    }
}

// The zone of the modem's time stamp is left out of the datagram, so the row with -08 expects this
// same text as the rows with +04.
const std::string hello_datagram = "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^0^|^";

// One pushed text and what it must lead to. The datagram and the acknowledgement are separate
// expectations: an MMS or an empty message is acknowledged but not passed on, while a refused one
// gets neither.
struct cmt_case {
    const char *name;
    std::string pushed;
    int user_enctype;
    int modem_enctype;
    std::string datagram; // empty: none is sent
    int acks;
    const char *log; // a line that must be written
    bool reinit;     // the init commands are sent again
};

// Has to stand before cmt_cases: within one source file such objects are initialised in the order
// of their definitions, and a row of the table copies this string.
const std::string long_address(51, '1');

// The length field counts characters or octets, msg_bytelen what the modem shows: in HEX mode 3
// octets are 6 digits, and 10 UCS-2 characters are 40. The two rows with dcs 245 differ in the
// first octet: 68 is 0x44 and has the header bit 0x40, 4 has not, so the dcs alone does not make
// an MMS.
const cmt_case cmt_cases[] = {
    {"7-bit", cmt("145,4,0,0,\"+4911\",145,5", "Hello"), 0, 0, hello_datagram, 1,
     "Call function to send:[AT+CNMA]", false},
    {"negative zone",
     "\r\n+CMT: \"+12345\",,\"24/01/02,10:11:12-08\",145,4,0,0,\"+4911\",145,5\r\n"
     "Hello\r\n",
     0, 0, hello_datagram, 1, "Send to smsserver", false},
    {"UCS2 passes the hex on",
     cmt("145,4,0,8,\"+4911\",145,10", "00480065006C006C006F00200057006F0072006C"), 0, 0,
     "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^00480065006C006C006F00200057006F0072006C^|^2^|^", 1,
     "msg_length=10, msg_bytelen=40", false},
    {"HEX mode decodes 7-bit", cmt("145,4,0,0,\"+4911\",145,5", "48656C6C6F"), 0, 2, hello_datagram,
     1, "Modem in Hex mode", false},
    {"HEX mode: a decoded zero ends the text", cmt("145,4,0,0,\"+4911\",145,4", "41004142"), 0, 2,
     "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^A^|^0^|^", 1, "Send to smsserver", false},
    {"HEX mode decodes 8-bit", cmt("145,4,0,4,\"+4911\",145,3", "414243"), 0, 2,
     "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^ABC^|^1^|^", 1, "msg_bytelen=6", false},
    {"other dcs takes the user encoding", cmt("145,4,0,17,\"+4911\",145,5", "Hello"), 1, 1,
     "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^1^|^", 1, "Send to smsserver", false},
    {"MMS is acknowledged and dropped", cmt("145,68,0,245,\"+4911\",145,5", "Hello"), 0, 0, "", 1,
     "+CMT message contains MMS, ignoring...", false},
    {"dcs 245 without a header is no MMS", cmt("145,4,0,245,\"+4911\",145,5", "Hello"), 0, 0,
     hello_datagram, 1, "Send to smsserver", false},
    {"zero length", cmt("145,4,0,0,\"+4911\",145,0", ""), 0, 0, "", 1,
     "Zero Length Message, acknowledge and ignore.", false},
    {"incomplete body", cmt("145,4,0,0,\"+4911\",145,10", "Hello"), 0, 0, "", 0,
     "message text is incomplete.", false},
    {"negative length", cmt("145,4,0,0,\"+4911\",145,-5", "Hello"), 0, 0, "", 0,
     "Length -5 is not a message length.", false},
    {"7-bit conversion", cmt("145,4,0,0,\"+4911\",145,5", "H\xe9llo"), 0, 0,
     "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^H llo^|^0^|^", 1, "Send to smsserver", false},
    {"lost AT+CSDH=1", "\r\n+CMT: \"+12345\",," + stamp + "\r\nHello\r\n", 0, 0, "", 0,
     "Lost AT+CSDH=1 setting", true},
    {"tooa of five characters", cmt("14500,4,0,0,\"+4911\",145,5", "Hello"), 0, 0, "", 0,
     "Lost AT+CSDH=1 setting", true},
    {"sca beyond 32 characters", cmt("145,4,0,0,\"+" + std::string(32, '4') + "\",145,5", "Hello"),
     0, 0, "", 0, "Lost AT+CSDH=1 setting", true},
    {"length of six characters", cmt("145,4,0,0,\"+4911\",145,000005", "Hello"), 0, 0, "", 0,
     "Lost AT+CSDH=1 setting", true},
    {"alpha with a comma",
     "\r\n+CMT: \"+12345\",\"a,b\"," + stamp +
         ",145,4,0,0,\"+4911\",145,5\r\n"
         "Hello\r\n",
     0, 0, "", 0, "Error parsing +CMT: message. Message[", false},
    {"empty address", "\r\n+CMT: \"\",," + stamp + ",145,4,0,0,\"+4911\",145,5\r\nHello\r\n", 0, 0,
     "", 0, "Error parsing +CMT: message. Message[", false},
    {"date of seven characters",
     "\r\n+CMT: \"+12345\",,\"24/01/2,10:11:12+04\",145,4,0,0,\"+4911\",145,5\r\nHello\r\n", 0, 0,
     "", 0, "Error parsing +CMT: message. Message[", false},
    {"address longer than its buffer",
     "\r\n+CMT: \"" + long_address + "\",," + stamp + ",145,4,0,0,\"+4911\",145,5\r\nHello\r\n", 0,
     0, "", 0, "Originating address of 51 characters is too long.", false},
    {"HEX mode: 160 septets fit",
     cmt("145,4,0,0,\"+4911\",145,160",
         [] {
             std::string s;
             // 160 times two digits give 320 bytes, which are still accepted. The 161 of the next
             // row give 322 and are refused, as are 81 UCS-2 characters with 324.
             for (int i = 0; i < 160; ++i) {
                 s += "41";
             }
             return s;
         }()),
     0, 2, "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^" + std::string(160, 'A') + "^|^0^|^", 1,
     "msg_bytelen=320", false},
    {"HEX mode: a longer body is refused",
     cmt("145,4,0,0,\"+4911\",145,161",
         [] {
             std::string s;
             for (int i = 0; i < 161; ++i) {
                 s += "41";
             }
             return s;
         }()),
     0, 2, "", 0, "message text of 322 bytes is too long.", false},
    {"UCS2 beyond 320 hex digits is refused",
     cmt("145,4,0,8,\"+4911\",145,81", std::string(324, '0')), 0, 0, "", 0,
     "message text of 324 bytes is too long.", false},
};

class cmt_intake : public receive_fixture
{
};

TEST_F(cmt_intake, header_and_body_table)
{
    // Raw pushes are unknown to the modem's acknowledgement count: let it take every AT+CNMA.
    modem.fail_next(1000, "OK", "AT+CNMA");
    // The rows share one fixture, so each sets the encodings, the counter, the command baseline
    // and the logs anew before its push.
    for (const auto &c : cmt_cases) {
        SCOPED_TRACE(c.name);
        modem_state.user_enctype = c.user_enctype;
        modem_state.modem_enctype = c.modem_enctype;
        // The character set the modem shows texts in goes with it (2 and above: HEX).
        modem_state.modem_charset = c.modem_enctype > 1 ? 2 : 0;
        modem_state.recv_in_period = 0;
        baseline_commands = modem.commands().size();
        logs.clear();
        (void)server.take();

        modem.push_raw(c.pushed);
        receive_new_sms();

        auto datagrams = server.take();
        if (c.datagram.empty()) {
            EXPECT_TRUE(datagrams.empty());
            EXPECT_EQ(modem_state.recv_in_period, 0u);
        } else {
            ASSERT_EQ(datagrams.size(), 1u);
            EXPECT_EQ(datagrams[0], c.datagram);
            EXPECT_EQ(modem_state.recv_in_period, 1u);
        }
        EXPECT_EQ(count_sent("AT+CNMA"), c.acks);
        EXPECT_TRUE(logs.contains(c.log)) << logs.dump();
        // Compared as true or false, so a re-init that was not expected fails the row just as a
        // missing one does.
        EXPECT_EQ(count_sent("AT+CSDH=1") > 0, c.reinit);
        if (c.acks == 0) {
            // Failure lines name the parser, whichever helper writes them.
            EXPECT_TRUE(logs.contains("parse_CMT_message: tty:[/dev/ttyMU0a], Error parsing +CMT: "
                                      "message. Message["))
                << logs.dump();
        }
        if (c.reinit) {
            EXPECT_TRUE(logs.contains("parse_CMT_message: tty:[/dev/ttyMU0a], Resending modem "
                                      "init strings to fix short messages."))
                << logs.dump();
        }
        clock.advance_ms(60000); // let the answers of a re-init drain
        char sink[4096];
        // Empties the line. What is left on it would be read together with the next row's message.
        while (modem.take_output(sink, sizeof sink, clock.now_ms()) > 0) {
        }
    }
}

TEST_F(cmt_intake, two_messages_in_one_read_each_acknowledged_in_order)
{
    sim_sms first;
    first.text = "first";
    sim_sms second;
    second.from = "+4960";
    second.text = "second";
    modem.push_cmt(first);
    modem.push_cmt(second);
    // One call has to deal with the whole burst: the second message is already on the line when
    // the first is acknowledged, and must not be lost while the answer to that AT+CNMA is read.
    receive_new_sms();

    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^first^|^0^|^");
    EXPECT_EQ(datagrams[1], "SMSG0^|^+4960^|^24/01/02^|^10:11:12^|^second^|^0^|^");
    EXPECT_EQ(count_sent("AT+CNMA"), 2);
    EXPECT_EQ(modem.unacknowledged(), 0);
    EXPECT_EQ(modem_state.recv_in_period, 2u);
    EXPECT_TRUE(logs.contains("recvlog: [RECV FROM] : +4960 : [MSG] : second")) << logs.dump();
}

TEST_F(cmt_intake, ignored_while_a_submission_owns_the_dialogue)
{
    modem_state.intake_allowed = 0;
    char buff[] = "\r\n+CMT: \"+12345\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,5\r\n"
                  "Hello\r\n";
    // Called directly, so the handler itself is tested and not the read before it. The message is
    // well formed; with intake closed it is neither sent nor acknowledged, nor reported as an
    // error.
    read_all_sms_from_buffer(buff);
    EXPECT_TRUE(server.take().empty());
    EXPECT_TRUE(daemon_commands().empty());
    EXPECT_FALSE(logs.contains("Error parsing"));
}

TEST_F(cmt_intake, message_pushed_inside_every_acknowledgement_is_taken_after_it)
{
    // Each of 100 answers to AT+CNMA brings the next message in front of its OK.
    const std::string next = cmt("145,4,0,0,\"+4911\",145,5", "Hello");
    modem.fail_next(100,
                    "+CMT: \"+12345\",," + stamp + ",145,4,0,0,\"+4911\",145,5\r\nHello\r\n\r\nOK",
                    "AT+CNMA");
    // Ends the chain: the message pushed below and the hundred brought by the answers make 101,
    // and the last acknowledgement gets this plain OK.
    modem.fail_next(1, "OK", "AT+CNMA");
    modem.push_raw(next);
    // More than a hundred datagrams come out of one receive_new_sms call. The server has to be
    // read while that call runs, because a socket's queue is limited.
    keep_reading_server(600);
    receive_new_sms();

    EXPECT_EQ(take_all().size(), 101u);
    EXPECT_EQ(count_sent("AT+CNMA"), 101);
    EXPECT_FALSE(logs.contains("unacknowledged")) << logs.dump();
}

TEST_F(cmt_intake, burst_pushed_after_each_acknowledgement_arrives_whole_and_in_order)
{
    modem.set_push_after_acknowledgement(true);
    constexpr int burst = 50;
    for (int i = 0; i < burst; ++i) {
        sim_sms sms;
        sms.text = "m" + std::to_string(i);
        modem.deliver(sms);
    }
    // The first message went out at once; the other 49 wait, each for the acknowledgement of the
    // one before it.
    ASSERT_EQ(modem.held_pushes(), burst - 1);
    keep_reading_server(600);
    receive_new_sms();

    auto datagrams = take_all();
    ASSERT_EQ(datagrams.size(), static_cast<size_t>(burst)) << logs.dump();
    for (int i = 0; i < burst; ++i) {
        EXPECT_EQ(datagrams[static_cast<size_t>(i)],
                  "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^m" + std::to_string(i) + "^|^0^|^");
    }
    EXPECT_EQ(count_sent("AT+CNMA"), burst);
    EXPECT_EQ(modem.acknowledgements(), burst);
    EXPECT_EQ(modem.unacknowledged(), 0);
    EXPECT_EQ(modem.held_pushes(), 0);
    EXPECT_EQ(modem_state.recv_in_period, static_cast<uint32_t>(burst));
    // Each acknowledgement follows its own datagram: the log alternates the two.
    std::string order;
    // The counts above cannot show whether an acknowledgement ran ahead of its datagram, but the
    // log can. One letter per event must give DADA and so on, 100 letters for 50 messages.
    for (const auto &r : logs.records()) {
        if (r.message.find("Send to smsserver") != std::string::npos) {
            order += 'D';
        } else if (r.message.find("Writing command to modem: [AT+CNMA]") != std::string::npos) {
            order += 'A';
        }
    }
    std::string expected;
    for (int i = 0; i < burst; ++i) {
        expected += "DA";
    }
    EXPECT_EQ(order, expected);
}

TEST_F(cmt_intake, message_the_server_did_not_take_is_not_acknowledged)
{
    struct mode_case {
        const char *name;
        int pdu;
        std::string pushed;
    };
    const mode_case cases[] = {
        {"text mode", 0, cmt("145,4,0,0,\"+4911\",145,5", "Hello")},
        {"PDU mode", 1, "\r\n+CMT: ,21\r\n000405912143F500004210201132150005E8329BFD06\r\n"},
    };
    // Without its socket the server cannot be reached, so handing on fails in both modes. An
    // acknowledgement would tell the network that delivery was done, and the message would be
    // lost.
    unlink(root.at("/var/run/UNIXSOCKET").c_str());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        modem_state.pdu_mode_status = c.pdu;
        logs.clear();
        modem.push_raw(c.pushed);
        receive_new_sms();
        EXPECT_EQ(count_sent("AT+CNMA"), 0);
        EXPECT_EQ(modem_state.recv_in_period, 0u);
        EXPECT_TRUE(logs.contains("SMS server did not take the message")) << logs.dump();
    }
}

struct mung_case {
    const char *name;
    const char *file; // null: no mung.conf
    std::string text;
};

// The number is the code of the character that replaces each plus: 32 is the blank, 43 the plus
// itself, and 0x2d, which is 45, the hyphen.
const mung_case mung_cases[] = {
    {"32 makes spaces", "mung_incoming_sms_plus=32\n", "a b c"},
    {"43 keeps the plus", "mung_incoming_sms_plus=43\n", "a+b+c"},
    {"hex value", "mung_incoming_sms_plus=0x2d\n", "a-b-c"},
    {"no file", nullptr, "a+b+c"},
    {"other key only", "something_else=32\n", "a+b+c"},
    {"blanks around the equals sign end the text", "mung_incoming_sms_plus = 32\n", "a"},
};

TEST_F(cmt_intake, plus_sign_replacement_table)
{
    for (const auto &c : mung_cases) {
        SCOPED_TRACE(c.name);
        std::string conf = root.at("/var/config/mung.conf");
        // Removes the file of the row before; otherwise the row without a file would still find
        // the old setting.
        unlink(conf.c_str());
        if (c.file != nullptr) {
            root.write_file("/var/config/mung.conf", c.file);
        }
        modem.fail_next(1, "OK", "AT+CNMA");
        modem.push_raw(cmt("145,4,0,0,\"+4911\",145,5", "a+b+c"));
        receive_new_sms();
        auto datagrams = server.take();
        ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^" + c.text + "^|^0^|^");
    }
}

TEST_F(cmt_intake, signal_value_picked_from_a_csq_answer)
{
    modem.push_raw("\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
    receive_new_sms();
    EXPECT_STREQ(modem_state.sigVal, "17");

    modem.push_raw("\r\n+CSQ: \r\n");
    receive_new_sms();
    EXPECT_STREQ(modem_state.sigVal, "17"); // no number: the last value stays
}

TEST_F(cmt_intake, nothing_read_still_runs_the_index_queue)
{
    sim_sms stored;
    stored.text = "kept";
    int index = modem.store(stored);
    ASSERT_GT(index, 0);
    // The index is queued by hand with no announcement on the line, so the port has nothing to
    // read. If receive_new_sms returned at that point, the message would stay in the modem's
    // store.
    CMTI_add_to_queue(index);
    int64_t start = clock.now_ms();
    receive_new_sms();
    EXPECT_GE(clock.now_ms() - start, 1000); // the settle pause before the read
    EXPECT_STREQ(modem_state.cmti_queue, "");
    EXPECT_EQ(count_sent("AT+CMGR=" + std::to_string(index)), 1);
}

TEST_F(cmt_intake, pushed_message_in_pdu_mode_goes_to_the_pdu_parser)
{
    modem_state.pdu_mode_status = 1;
    modem.fail_next(1, "OK", "AT+CNMA");
    // The 21 counts the PDU without its first octet, the empty service-centre field: the line has
    // 44 digits, which are 22 octets. Date and time come from inside the PDU, not from the +CMT
    // line.
    modem.push_raw("\r\n+CMT: ,21\r\n000405912143F500004210201132150005E8329BFD06\r\n");
    receive_new_sms();
    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], "SMSG0^|^12345^|^24/01/02^|^11:23:51^|^hello^|^0^|^");
    EXPECT_EQ(count_sent("AT+CNMA"), 1);
}

} // namespace

namespace
{

// Answers cut at random points of what has arrived, a different cut for every seed.
constexpr uint32_t split_seeds = 40;

TEST_F(cmt_intake, pushed_message_read_in_pieces_is_delivered_once_whole)
{
    sim_sms sms;
    // Quotes and a comma also separate the fields of the header, so a piece of the body taken for
    // a header line would show in the result.
    sms.text = "Hi, \"you\" - text mode";
    for (uint32_t seed = 1; seed <= split_seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        modem.set_read_splits(seed);
        // count_sent counts from here, so the one acknowledgement expected below belongs to this
        // seed.
        baseline_commands = modem.commands().size();
        modem.push_cmt(sms);
        receive_new_sms();
        auto datagrams = server.take();
        ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
        EXPECT_EQ(datagrams[0],
                  "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hi, \"you\" - text mode^|^0^|^");
        EXPECT_EQ(count_sent("AT+CNMA"), 1);
        EXPECT_EQ(modem.unacknowledged(), 0);
    }
}

TEST_F(cmt_intake, pushed_pdu_read_in_pieces_is_delivered_once_whole)
{
    modem_state.pdu_mode_status = 1;
    for (uint32_t seed = 1; seed <= split_seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        modem.set_read_splits(seed);
        baseline_commands = modem.commands().size();
        modem.push_cmt_pdu("000405912143F500004210201132150005E8329BFD06");
        receive_new_sms();
        auto datagrams = server.take();
        ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
        EXPECT_EQ(datagrams[0], "SMSG0^|^12345^|^24/01/02^|^11:23:51^|^hello^|^0^|^");
        EXPECT_EQ(count_sent("AT+CNMA"), 1);
        EXPECT_EQ(modem.unacknowledged(), 0);
    }
}

// The start-up's commands read the port once per pause and hand each buffer to the handlers:
// a push still crossing the line at such a read must not be cut there, or the lines of its
// text that follow in the next buffer are taken for modem output.
TEST_F(cmt_intake, push_cut_by_a_plain_read_is_handed_on_whole)
{
    sim_sms sms;
    // The middle line looks just like an announcement of index 29. If the body were cut before it
    // and the rest read as modem output, 29 would land in cmti_queue.
    sms.text = "first\r\n+CMTI: \"SM\",29\r\nlast";
    // No seeded cuts here: the clock alone decides how much of the push has arrived at the first
    // read.
    modem.set_read_splits(0);
    for (int64_t cut_ms : {1, 2, 3, 5, 8}) {
        SCOPED_TRACE("read " + std::to_string(cut_ms) + " ms into the push");
        baseline_commands = modem.commands().size();
        modem.push_cmt(sms);
        char buffer[2048];
        clock.advance_ms(cut_ms);
        // A read in the middle of the push may have nothing to hand on yet. The handler must not
        // run then, because the buffer holds no text until a read has filled it.
        if (read_modem_buffer(modem_state.ttyfd, buffer, sizeof buffer) > 0) {
            check_response_for_events(buffer);
        }
        clock.advance_ms(100);
        if (read_modem_buffer(modem_state.ttyfd, buffer, sizeof buffer) > 0) {
            check_response_for_events(buffer);
        }
        EXPECT_STREQ(modem_state.cmti_queue, "")
            << "a line of the text was taken as an announcement";
        auto datagrams = server.take();
        ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
        EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^first\r\n+CMTI: "
                                "\"SM\",29\r\nlast^|^0^|^");
        // EXPECT lets the loop go on after a failure, so the queue is emptied here to keep a wrong
        // entry out of the next round.
        modem_state.cmti_queue[0] = '\0';
    }
}

// A daemon that opens its port while the modem is pushing a message loses the start of it to
// the open's flush; the rest cannot be framed, so it is dropped until the line is quiet, and
// no line of its text acts as an announcement. The network delivers the unacknowledged
// message again.
TEST_F(cmt_intake, push_cut_by_the_ports_open_is_dropped_whole)
{
    sim_sms sms;
    sms.text = "first\r\n+CMTI: \"SM\",29\r\nlast";
    modem.set_read_splits(0);
    modem.push_cmt(sms);
    clock.advance_ms(2);
    char flushed[2048];
    // Reads the port directly, past the reader's own functions, so these bytes are lost to the
    // reader and what follows has no +CMT line in front of it.
    ASSERT_GT(plat().read_fd(modem_state.ttyfd, flushed, sizeof flushed), 0) << "the open's flush";
    // A positive result shows that something was dropped. Had the whole push arrived within the 2
    // ms, nothing would be left here and the test would prove nothing.
    EXPECT_GT(reader_drop_until_quiet(modem_state.ttyfd, 100, 2000), 0);

    // A second message shows that the dropping has ended: it is framed from its own start and
    // comes out whole, with nothing of the first in front of it.
    sim_sms next;
    next.text = "next";
    modem.push_cmt(next);
    receive_new_sms();
    EXPECT_EQ(count_sent("AT+CMGR"), 0) << "a line of the text was taken as an announcement";
    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
    EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^next^|^0^|^");
}

} // namespace
