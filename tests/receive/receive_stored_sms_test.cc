#include "daemon/receive/receive_stored_sms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/state/modem_state.h"
#include "tests/receive/receive_harness.h"

namespace
{

// One announcement buffer and the exact queue text it must leave. The queue is a string of decimal
// indexes, each followed by a comma, so announcements of 3 and 4 give "3,4,".
struct cmti_case {
    const char *name;
    const char *buffer;
    int sweep_in_progress;
    const char *queue;
};

const cmti_case cmti_cases[] = {
    {"two in one buffer", "\r\n+CMTI: \"SM\",3\r\n\r\n+CMTI: \"SM\",4\r\n", 0, "3,4,"},
    {"storage name not looked at", "\r\n+CMTI: \"ME\",7\r\n", 0, "7,"},
    {"index 0 not queued", "\r\n+CMTI: \"SM\",0\r\n", 0, ""},
    {"negative not queued", "\r\n+CMTI: \"SM\",-2\r\n", 0, ""},
    {"150 is queued", "\r\n+CMTI: \"SM\",150\r\n", 0, "150,"},
    {"no comma", "\r\n+CMTI: \"SM\"\r\n", 0, ""},
    {"ignored during a sweep", "\r\n+CMTI: \"SM\",3\r\n", 1, ""},
};

// Queueing works on modem_state alone, so these tests use the bare fixture without a simulated
// modem or a server socket.
class cmti_queue : public modem_fixture
{
};

TEST_F(cmti_queue, announcements_table)
{
    for (const auto &c : cmti_cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture object and the queue is appended to, so without this reset
        // each row would also see the indexes of the rows before it.
        modem_state.cmti_queue[0] = '\0';
        modem_state.sweep_in_progress = c.sweep_in_progress;
        CMGR_read_all_CMTI(c.buffer);
        EXPECT_STREQ(modem_state.cmti_queue, c.queue);
    }
}

// An index that finds no room must be dropped whole. A number cut short would still read as a
// valid index, and the daemon would later read and delete a different message.
TEST_F(cmti_queue, full_queue_drops_without_overflow)
{
    // Each entry takes 11 characters, ten digits and a comma, so the 100 calls ask for 1100
    // characters, more than the queue holds. A length that divides by 11 shows that no entry was
    // split.
    for (int i = 0; i < 100; ++i) {
        CMTI_add_to_queue(1234567890);
    }
    size_t len = strlen(modem_state.cmti_queue);
    EXPECT_LT(len, sizeof modem_state.cmti_queue);
    EXPECT_EQ(len % 11, 0u); // only whole entries
    EXPECT_EQ(modem_state.cmti_queue[len - 1], ',');

    modem_state.cmti_queue[0] = '\0';
    // Two characters per entry make 600 for the 300 calls. The length stops at 508, which is 254
    // times 2, so the 255th call and the later ones leave the queue unchanged.
    for (int i = 0; i < 300; ++i) {
        CMTI_add_to_queue(7);
    }
    EXPECT_EQ(strlen(modem_state.cmti_queue), 508u); // 254 entries, then dropped
}

class stored_read : public receive_fixture
{
};

TEST_F(stored_read, queue_reads_1_to_99_in_order_and_deletes)
{
    int a = modem.store(message("first"));
    int b = modem.store(message("second"));
    // The queue text below is a literal, so the test makes sense only if the modem really gave out
    // indexes 1 and 2.
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    // Queueing accepts 150, but processing reads 1 to 99. The out-of-range index sits in the
    // middle to show that it is dropped without a command and does not keep index 2 from being
    // read.
    copy_text(modem_state.cmti_queue, "1,150,2,");
    CMTI_process_queue();

    EXPECT_STREQ(modem_state.cmti_queue, "");
    std::vector<std::string> reads;
    for (const auto &c : daemon_commands()) {
        if (c.rfind("AT+CMGR", 0) == 0 || c.rfind("AT+CMGD", 0) == 0) {
            reads.push_back(c);
        }
    }
    EXPECT_EQ(reads,
              (std::vector<std::string>{"AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2"}));
    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^first^|^0^|^");
    EXPECT_EQ(datagrams[1], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^second^|^0^|^");
    EXPECT_TRUE(modem.stored("SM").empty());
    EXPECT_EQ(modem_state.recv_in_period, 2u);
}

TEST_F(stored_read, message_read_handed_on_and_deleted_from_the_sim)
{
    modem_state.user_enctype = 1;
    modem_state.modem_enctype = 1;
    // With flash recorded as the reading storage, the read has to switch to the SIM first. The
    // same index in flash could be another message, and the delete would then hit the wrong one.
    modem_state.reading_location = 1;
    int index = modem.store(message("Hello"));
    CMGR_read_message(index);

    auto commands = daemon_commands();
    ASSERT_GE(commands.size(), 3u) << logs.dump();
    EXPECT_EQ(commands[0], "AT+CPMS=\"SM\""); // announced indexes are read from the SIM
    EXPECT_EQ(commands[1], "AT+CMGR=" + std::to_string(index));
    EXPECT_EQ(commands.back(), "AT+CMGD=" + std::to_string(index));
    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^0^|^");
    EXPECT_EQ(modem_state.reading_location, 0);
    EXPECT_EQ(modem_state.tty_busy, 0);
    EXPECT_TRUE(modem.stored("SM").empty());
    EXPECT_TRUE(logs.contains("recvlog: [RECV FROM] : +12345 : [MSG] : Hello")) << logs.dump();
}

// An error from the modem says nothing about the message itself, so giving up must not delete it.
// Compare the text that is too long, where the answer arrives but cannot be used and the message
// is removed.
TEST_F(stored_read, four_unreadable_responses_leave_it_stored)
{
    int index = modem.store(message("Hello"));
    // Four failures cover the first read and its three retries. A fifth read would succeed and
    // deliver the message, so one retry too many would show up as well.
    modem.fail_next(4, "+CMS ERROR: 321", "AT+CMGR");
    int64_t start = clock.now_ms();
    CMGR_read_message(index);

    EXPECT_EQ(count_sent("AT+CMGR="), 4);
    EXPECT_EQ(count_sent("AT+CMGD"), 0);
    EXPECT_EQ(modem.stored("SM").size(), 1u);
    EXPECT_TRUE(server.take().empty());
    EXPECT_TRUE(logs.contains("Failed 3 times. Giving up on message=" + std::to_string(index)))
        << logs.dump();
    EXPECT_EQ(modem_state.tty_busy, 0);
    // Four 3-second pauses before the reads and three 1-second pauses between them.
    EXPECT_GE(clock.now_ms() - start, 15000);
}

TEST_F(stored_read, silent_modem_gives_up_after_four_timeouts)
{
    int index = modem.store(message("Hello"));
    // Silence is treated like an error answer, with four reads and no delete, but each read waits
    // out its own 30 seconds. The whole call therefore takes at least 120 virtual seconds.
    modem.silence_next(4, "AT+CMGR");
    int64_t start = clock.now_ms();
    CMGR_read_message(index);
    EXPECT_EQ(count_sent("AT+CMGR="), 4);
    EXPECT_EQ(count_sent("AT+CMGD"), 0);
    EXPECT_EQ(modem.stored("SM").size(), 1u);
    EXPECT_GE(clock.now_ms() - start, 4 * 30000);
}

// Without the extra header fields the parser has no announced body length and reports
// CMGR_PARSE_LOST_CSDH. The reader then initialises the modem again, which sends AT+CSDH=1, and
// the second read parses. The message must survive the first failure, so there are two reads but
// one delete.
TEST_F(stored_read, lost_header_fields_reinitialise_and_read_again)
{
    command("AT+CSDH=0");
    baseline_commands = modem.commands().size();
    int index = modem.store(message("Hello"));
    CMGR_read_message(index);

    EXPECT_TRUE(logs.contains("Parse Error, modem is set to AT+CSDH=0!")) << logs.dump();
    EXPECT_TRUE(logs.contains("Parse Error. Modem must have reset.")) << logs.dump();
    EXPECT_EQ(count_sent("AT+CSDH=1"), 1);
    EXPECT_EQ(count_sent("AT+CMGR="), 2);
    EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^0^|^");
}

TEST_F(stored_read, stored_mms_is_deleted_without_a_datagram)
{
    sim_sms mms = message("notification");
    mms.dcs = 245;
    mms.fo = 68;
    int index = modem.store(mms);
    CMGR_read_message(index);
    EXPECT_TRUE(server.take().empty());
    EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
    EXPECT_TRUE(logs.contains("Stored MMS message found, ignoring...")) << logs.dump();
    EXPECT_TRUE(modem.stored("SM").empty());
    // Dropped, not received: counted no more than a pushed one.
    EXPECT_EQ(modem_state.recv_in_period, 0u);
}

// At 321 characters the text is one over the limit; the parse table shows that 320 still fit.
// Reading again cannot help, yet all four attempts are made before the message is deleted, after
// which it no longer takes up a place in storage.
TEST_F(stored_read, text_beyond_320_characters_fails_four_times_then_deletes)
{
    int index = modem.store(message(std::string(321, 'x')));
    CMGR_read_message(index);
    EXPECT_EQ(count_sent("AT+CMGR="), 4);
    EXPECT_EQ(logs.count("System Error when parsing CMGR message!"), 4);
    EXPECT_TRUE(logs.contains("Error parsing Message, Index: " + std::to_string(index) +
                              ", Deleting message"))
        << logs.dump();
    EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
    EXPECT_TRUE(server.take().empty());
}

// Gives n times the hex digits of 'A'. In HEX mode each character arrives as two digits, so 160
// characters fill 320, the same length as the longest plain text accepted, and decode to 160
// letters.
std::string hex_of_a(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += "41";
    }
    return s;
}

// The header up to the dcs, which each case appends together with the service centre, its type and
// the body length. It must stay above parse_cases: both are built at start-up in order of
// definition, and the table copies this string.
const std::string cmgr_head = "+CMGR: \"REC UNREAD\",\"+12345\",,\"24/01/02,10:11:12+04\",145,4,0,";

struct parse_case {
    const char *name;
    std::string response;
    int user_enctype;
    int modem_enctype;
    receive_outcome result;
    std::string datagram; // empty: none sent
    // The sender is copied out before the later header fields and the body are checked. A failure
    // after that point still leaves "+12345", while a missing +CMGR: or an address that does not
    // fit leaves an empty string.
    const char *number;
    const char *log = nullptr; // a line that must be written
};

const parse_case parse_cases[] = {
    {"text mode", cmgr_head + "0,\"+4911\",145,5\r\nHello\r\n\r\nOK\r\n", 1, 1,
     receive_outcome::sent, "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^0^|^", "+12345"},
    {"UCS2 keeps its hex", cmgr_head + "8,\"+4911\",145,2\r\n00480069\r\n\r\nOK\r\n", 1, 1,
     receive_outcome::sent, "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^00480069^|^2^|^", "+12345"},
    {"HEX mode", cmgr_head + "0,\"+4911\",145,5\r\n48656C6C6F\r\n\r\nOK\r\n", 0, 2,
     receive_outcome::sent, "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^0^|^", "+12345"},
    {"HEX mode leaves zero values out", cmgr_head + "0,\"+4911\",145,4\r\n41004142\r\n\r\nOK\r\n",
     0, 2, receive_outcome::sent, "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^AAB^|^0^|^", "+12345"},
    {"7-bit conversion by the user encoding",
     cmgr_head + "4,\"+4911\",145,2\r\n\xe9!\r\n\r\nOK\r\n", 0, 0, receive_outcome::sent,
     "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^ !^|^1^|^", "+12345"},
    {"320 characters fit",
     cmgr_head + "0,\"+4911\",145,320\r\n" + std::string(320, 'y') + "\r\n\r\nOK\r\n", 1, 1,
     receive_outcome::sent,
     "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^" + std::string(320, 'y') + "^|^0^|^", "+12345"},
    {"HEX mode: 160 septets as 320 hex digits fit",
     cmgr_head + "0,\"+4911\",145,160\r\n" + hex_of_a(160) + "\r\n\r\nOK\r\n", 0, 2,
     receive_outcome::sent,
     "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^" + std::string(160, 'A') + "^|^0^|^", "+12345"},
    {"321 characters",
     cmgr_head + "0,\"+4911\",145,321\r\n" + std::string(321, 'y') + "\r\n\r\nOK\r\n", 1, 1,
     receive_outcome::too_long, "", "+12345",
     "CMGR_parse_message: tty:[/dev/ttyMU0a], System Error when parsing CMGR message!"},
    {"no +CMGR:", "+CMGL: 1\r\nHello\r\n\r\nOK\r\n", 1, 1, receive_outcome::malformed, "", ""},
    {"no AT+CSDH=1 fields",
     "+CMGR: \"REC UNREAD\",\"+12345\",,\"24/01/02,10:11:12+04\"\r\nHello\r\n\r\nOK\r\n", 1, 1,
     receive_outcome::lost_csdh, "", "+12345",
     "CMGR_parse_message: tty:[/dev/ttyMU0a], Parse Error, modem is set to AT+CSDH=0!"},
    {"body shorter than announced", cmgr_head + "0,\"+4911\",145,9\r\nHello\r\n", 1, 1,
     receive_outcome::malformed, "", "+12345",
     "CMGR_parse_message: tty:[/dev/ttyMU0a], Parse Error when parsing CMGR message!"},
    {"the body is what the header announces, lines and results included",
     cmgr_head + "0,\"+4911\",145,23\r\nyes\r\n\r\nOK\r\nand the rest\r\n\r\nOK\r\n", 1, 1,
     receive_outcome::sent,
     "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^yes\r\n\r\nOK\r\nand the rest^|^0^|^", "+12345"},
    {"address longer than the number buffer",
     "+CMGR: \"REC UNREAD\",\"+" + std::string(60, '1') +
         "\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,5\r\nHello\r\n\r\nOK\r\n",
     1, 1, receive_outcome::malformed, "", ""},
};

class cmgr_parse : public receive_fixture
{
};

TEST_F(cmgr_parse, response_table)
{
    for (const auto &c : parse_cases) {
        SCOPED_TRACE(c.name);
        modem_state.user_enctype = c.user_enctype;
        modem_state.modem_enctype = c.modem_enctype;
        // The character set the modem shows texts in goes with it (2 and above: HEX).
        modem_state.modem_charset = c.modem_enctype > 1 ? 2 : 0;
        (void)server.take();
        char number[50];
        memset(number, 'z', sizeof number);
        EXPECT_EQ(CMGR_parse_message(c.response.c_str(), number, sizeof number), c.result);
        auto datagrams = server.take();
        if (c.datagram.empty()) {
            EXPECT_TRUE(datagrams.empty());
        } else {
            ASSERT_EQ(datagrams.size(), 1u);
            EXPECT_EQ(datagrams[0], c.datagram);
        }
        EXPECT_STREQ(number, c.number);
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.contains(c.log)) << logs.dump();
        }
        logs.clear();
    }
    EXPECT_TRUE(daemon_commands().empty()); // parsing alone talks to nobody but the server
}

TEST_F(cmgr_parse, failed_datagram_send_is_told_apart)
{
    unlink(root.at("/var/run/UNIXSOCKET").c_str());
    char number[50];
    EXPECT_EQ(CMGR_parse_message((cmgr_head + "0,\"+4911\",145,5\r\nHello\r\n\r\nOK\r\n").c_str(),
                                 number, sizeof number),
              receive_outcome::server_refused);
}

class sweep : public receive_fixture
{
  protected:
    // The AT+CMGR, AT+CMGD, AT+CMGL and AT+CPMS commands the daemon sent, in order.
    std::vector<std::string> storage_commands() const
    {
        std::vector<std::string> out;
        for (const auto &c : daemon_commands()) {
            for (const char *p : {"AT+CMGR", "AT+CMGD", "AT+CMGL", "AT+CPMS"}) {
                if (c.rfind(p, 0) == 0) {
                    out.push_back(c);
                }
            }
        }
        return out;
    }
};

TEST_F(sweep, lists_sim_then_flash_and_reads_every_entry)
{
    // Deleting 3 and 4 leaves 1, 2 and 5. The gap shows that the sweep reads the indexes listed
    // instead of counting up from 1 to the number of entries.
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(modem.store(message("sim" + std::to_string(i))), i);
    }
    command("AT+CMGD=3");
    command("AT+CMGD=4");
    // Index 1 now exists in both storages, so the right text arrives only if each listing, read
    // and delete runs with the matching storage selected. The sweep ends by selecting the SIM
    // again.
    ASSERT_EQ(modem.store(message("flash", "+999"), "ME"), 1);
    baseline_commands = modem.commands().size();

    process_rec_unread();

    EXPECT_EQ(storage_commands(),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGL=\"ALL\"", "AT+CMGR=1",
                                        "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2", "AT+CMGR=5",
                                        "AT+CMGD=5", "AT+CPMS=\"ME\"", "AT+CMGL=\"ALL\"",
                                        "AT+CMGR=1", "AT+CMGD=1", "AT+CPMS=\"SM\""}));
    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 4u);
    EXPECT_EQ(datagrams[2], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^sim5^|^0^|^");
    EXPECT_EQ(datagrams[3], "SMSG0^|^+999^|^24/01/02^|^10:11:12^|^flash^|^0^|^");
    EXPECT_TRUE(modem.stored("SM").empty());
    EXPECT_TRUE(modem.stored("ME").empty());
    EXPECT_EQ(modem_state.reading_location, 0);
    EXPECT_EQ(modem_state.sweep_in_progress, 0);
    EXPECT_EQ(modem_state.tty_busy, 0);
    EXPECT_EQ(logs.count("Found end of +CMGL response."), 2);
}

// A message read once whose datagram never left (the daemon restarted, or its kept index was
// lost) is "REC READ" in storage: the sweep still finds it and hands it on.
TEST_F(sweep, text_mode_finds_a_message_read_before_but_never_handed_on)
{
    int index = modem.store(message("kept"));
    command("AT+CMGR=" + std::to_string(index));
    ASSERT_EQ(modem.stored("SM").at(index).status, "REC READ");
    baseline_commands = modem.commands().size();

    process_rec_unread();

    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
    EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^kept^|^0^|^");
    EXPECT_TRUE(modem.stored("SM").empty());
}

TEST_F(sweep, empty_storage_reads_nothing)
{
    CMGL_read_all_stored_messages();
    EXPECT_TRUE(logs.contains("Found end of response, no +CMGL messages found.")) << logs.dump();
    EXPECT_TRUE(logs.contains("No +CMGL: response found")) << logs.dump();
    EXPECT_EQ(count_sent("AT+CMGR"), 0);
    EXPECT_EQ(modem_state.sweep_in_progress, 0);
}

TEST_F(sweep, silent_modem_ends_the_collection_after_58_seconds)
{
    modem.store(message("unseen"));
    // One listing goes unanswered and a second would be answered. That no AT+CMGR follows shows
    // that a listing which times out is not repeated within the same call.
    modem.silence_next(1, "AT+CMGL");
    int64_t start = clock.now_ms();
    CMGL_read_all_stored_messages();
    EXPECT_TRUE(logs.contains("Timed out waiting for response. Elapsed: ")) << logs.dump();
    EXPECT_FALSE(logs.contains("Error reading from modem"));
    EXPECT_EQ(count_sent("AT+CMGR"), 0);
    int64_t took = clock.now_ms() - start;
    EXPECT_GT(took, 58000);
    EXPECT_LT(took, 70000);
    EXPECT_EQ(modem_state.tty_busy, 0);
}

TEST_F(sweep, listing_that_fills_the_buffer_is_cut_and_still_parsed)
{
    // A burst that fills the listing buffer to its last byte, without a final result; the
    // modem's real listing follows it and is left for the next read.
    std::string burst = "\r\n+CMGL: 1,\"REC UNREAD\",\"+12345\",,\"24/01/02,10:11:12+04\"\r\n";
    // The header line is 58 characters and each filler line adds 100. After 353 of them the burst
    // is 35358 long, the first size to reach 35349.
    while (burst.size() < 35349) {
        burst += std::string(98, 'x') + "\r\n";
    }
    modem.store(message("listed"));
    modem.garbage_next(1, burst, "AT+CMGL");
    CMGL_read_all_stored_messages();
    EXPECT_TRUE(logs.contains("Response buffer full. May have lost data.")) << logs.dump();
    EXPECT_FALSE(logs.contains("Error reading from modem")) << logs.dump();
    // The entry that arrived is read all the same.
    EXPECT_EQ(count_sent("AT+CMGR=1"), 1);
    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^listed^|^0^|^");
    EXPECT_EQ(modem_state.sweep_in_progress, 0);
    EXPECT_EQ(modem_state.tty_busy, 0);
}

// The sweep flag is still up while listed messages are read, so an announcement that turns up in
// such an answer is ignored, as in the last row of cmti_cases.
TEST_F(sweep, announcements_during_the_reads_are_not_queued)
{
    modem.store(message("listed"));
    // An announcement arrives inside the answer to the read of a listed message.
    modem.garbage_next(1, "\r\n+CMTI: \"SM\",9\r\n", "AT+CMGR");
    CMGL_read_all_stored_messages();
    EXPECT_STREQ(modem_state.cmti_queue, "");
    EXPECT_EQ(count_sent("AT+CMGR=1"), 1);
    EXPECT_EQ(count_sent("AT+CMGD=1"), 1);
}

TEST_F(sweep, announcement_inside_the_listing_is_queued_once_the_sweep_is_over)
{
    // The listing is dispatched after the sweep flag has dropped.
    modem.garbage_next(1, "\r\n+CMTI: \"SM\",9\r\n", "AT+CMGL");
    CMGL_read_all_stored_messages();
    EXPECT_STREQ(modem_state.cmti_queue, "9,");
}

TEST_F(sweep, pdu_mode_lists_everything)
{
    // The daemon's flag and the modem's AT+CMGF must change together. The flag picks the form of
    // the command: PDU mode takes the number 4 where text mode takes "ALL".
    modem_state.pdu_mode_status = 1;
    command("AT+CMGF=0");
    baseline_commands = modem.commands().size();
    CMGL_read_all_stored_messages();
    EXPECT_EQ(count_sent("AT+CMGL=4"), 1);
}

TEST_F(cmti_queue, listing_parse_counts_entries_and_skips_index_0)
{
    // No modem attached: reads of index 0 are skipped before anything is written.
    EXPECT_EQ(CMGL_parse_indexes("\r\n+CMGL: 0,\"REC UNREAD\"\r\nx\r\n\r\nOK\r\n"), 1);
    EXPECT_EQ(CMGL_parse_indexes("\r\nOK\r\n"), 0);
}

// The check returns 1 when it had to move storages, 0 when they were already on the SIM and -1
// when the modem would not tell. Restoring the reading storage is the last command, so AT&W goes
// out before flash is selected again.
TEST_F(sweep, storage_check_moves_flash_storages_to_the_sim)
{
    modem.set_storages("ME", "ME", "SM");
    modem_state.reading_location = 1;
    EXPECT_EQ(check_store_location(), 1);
    EXPECT_EQ(count_sent("AT+CPMS=\"SM\",\"SM\",\"SM\""), 1);
    EXPECT_EQ(count_sent("AT&W"), 1);
    // The reading storage found at the start is put back.
    EXPECT_EQ(modem_state.reading_location, 1);
    EXPECT_EQ(daemon_commands().back(), "AT+CPMS=\"ME\"");
    EXPECT_EQ(modem.storages(), "ME,SM,SM");
}

TEST_F(sweep, storage_check_leaves_the_sim_alone)
{
    EXPECT_EQ(check_store_location(), 0);
    EXPECT_EQ(count_sent("AT+CPMS=\"SM\",\"SM\",\"SM\""), 0);
    EXPECT_EQ(count_sent("AT&W"), 0);
    EXPECT_EQ(daemon_commands(), (std::vector<std::string>{"AT+CPMS?"}));
}

TEST_F(sweep, storage_check_failure_keeps_the_sim_selected)
{
    modem_state.reading_location = 1;
    modem.fail_next(4, "ERROR", "AT+CPMS?");
    EXPECT_EQ(check_store_location(), -1);
    EXPECT_EQ(modem_state.reading_location, 0);
    EXPECT_TRUE(logs.contains("Error while checking storage location.")) << logs.dump();
}

TEST_F(sweep, reading_location_accepts_only_sim_and_flash)
{
    EXPECT_EQ(set_reading_location(2), -1);
    EXPECT_TRUE(logs.contains("Error changing read location.")) << logs.dump();
    EXPECT_TRUE(daemon_commands().empty());
    EXPECT_EQ(modem_state.reading_location, 0);
    EXPECT_EQ(set_reading_location(1), 0);
    EXPECT_EQ(modem_state.reading_location, 1);
    // reading_location records what the modem has accepted, so a refused change must leave it at
    // 1. Setting it early would make later reads use indexes from the wrong storage.
    modem.fail_next(4, "ERROR", "AT+CPMS");
    EXPECT_EQ(set_reading_location(0), -1);
    EXPECT_EQ(modem_state.reading_location, 1);
}

} // namespace

namespace
{

TEST_F(cmgr_parse, missing_service_centre_asks_for_a_reset)
{
    // No quoted service centre after the dcs: only a reset brings the modem back in shape,
    // which is the read's to do; the parse talks to nobody.
    const std::string response = cmgr_head + "0\r\nHello\r\n\r\nOK\r\n";
    char number[50];
    EXPECT_EQ(CMGR_parse_message(response.c_str(), number, sizeof number),
              receive_outcome::needs_reset);
    EXPECT_EQ(count_sent("AT+CFUN=0"), 0);
    EXPECT_TRUE(server.take().empty());
}

TEST_F(stored_read, missing_service_centre_resets_the_modem_and_reads_again)
{
    int index = modem.store(message("Hello"));
    modem.fail_next(1, cmgr_head + "0\r\nHello\r\n\r\nOK", "AT+CMGR");
    CMGR_read_message(index);
    EXPECT_TRUE(logs.contains("CMGR_parse_message: tty[/dev/ttyMU0a]: calling resetmodem(ttyfd:"))
        << logs.dump();
    EXPECT_EQ(count_sent("AT+CFUN=0"), 1);
    EXPECT_GE(count_sent("AT+CNMI=2,2,0,0,0"), 1); // initialised again
    EXPECT_EQ(count_sent("AT+CMGR="), 2);
    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^0^|^");
    EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
    EXPECT_EQ(modem_state.tty_busy, 0);
}

} // namespace

namespace
{

class stored_pdu_read : public receive_fixture
{
  protected:
    // The base constructor has already put the modem in text mode, so the switch to PDU mode comes
    // after it. The baseline is taken again so that this AT+CMGF=0 is not counted as sent by the
    // daemon.
    stored_pdu_read()
    {
        command("AT+CMGF=0");
        modem_state.pdu_mode_status = 1;
        baseline_commands = modem.commands().size();
    }
};

TEST_F(stored_pdu_read, deliver_is_handed_on_counted_once_and_deleted)
{
    int index = modem.store(message("hello"));
    CMGR_read_message(index);
    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 1u);
    // PDU addresses carry no plus sign.
    EXPECT_EQ(datagrams[0], "SMSG0^|^12345^|^24/01/02^|^10:11:12^|^hello^|^0^|^");
    EXPECT_EQ(modem_state.recv_in_period, 1u);
    EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
}

// An unsent outgoing message is not a received one, so its PDU never parses as a delivery. It goes
// the way of other unusable answers: four reads, then a delete, with nothing added to the receive
// count.
TEST_F(stored_pdu_read, stored_submit_fails_four_times_and_is_deleted)
{
    sim_sms outgoing = message("unsent", "+4912345");
    outgoing.status = "STO UNSENT";
    int index = modem.store(outgoing);
    CMGR_read_message(index);
    EXPECT_TRUE(server.take().empty());
    EXPECT_EQ(count_sent("AT+CMGR="), 4);
    EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
    EXPECT_EQ(modem_state.recv_in_period, 0u);
}

} // namespace

namespace
{

TEST_F(stored_read, message_pushed_during_a_read_is_taken_in_on_the_way)
{
    int index = modem.store(message("stored"));
    sim_sms pushed = message("pushed", "+777");
    // Arrives while the read pauses before collecting its answer.
    clock.at(clock.now_ms() + 1000, [&] { modem.push_cmt(pushed); });
    CMGR_read_message(index);

    auto datagrams = server.take();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], "SMSG0^|^+777^|^24/01/02^|^10:11:12^|^pushed^|^0^|^");
    EXPECT_EQ(datagrams[1], "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^stored^|^0^|^");
    EXPECT_EQ(modem.unacknowledged(), 0);
    EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
}

} // namespace

namespace
{

class stored_kept : public receive_fixture
{
  protected:
    // Reads the message stored at index with the SMS server's socket gone, then with it back:
    // the first read leaves it in storage, the retry after a minute delivers and deletes it.
    void read_while_the_server_is_away_then_back(int index, const std::string &datagram)
    {
        // Removing the path leaves the fixture's server object open but out of reach by name. The
        // returning server is therefore a new socket on the same path, and the datagram is taken
        // from that one.
        unlink(root.at("/var/run/UNIXSOCKET").c_str());
        CMGR_read_message(index);
        EXPECT_EQ(count_sent("AT+CMGR=" + std::to_string(index)), 1);
        EXPECT_EQ(count_sent("AT+CMGD"), 0);
        EXPECT_EQ(modem.stored("SM").size(), 1u);
        EXPECT_TRUE(logs.contains("SMS server did not take message " + std::to_string(index)))
            << logs.dump();
        EXPECT_FALSE(logs.contains("Deleting message"));

        sms_server_socket back(root);
        CMTI_process_queue(); // within the minute: not yet
        EXPECT_EQ(count_sent("AT+CMGR="), 1);
        clock.advance_ms(61000);
        CMTI_process_queue();
        EXPECT_EQ(count_sent("AT+CMGR=" + std::to_string(index)), 2);
        auto datagrams = back.take();
        ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(datagrams[0], datagram);
        EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
        EXPECT_TRUE(modem.stored("SM").empty());
        // A second wait of more than a minute shows that the delivered index was forgotten. If it
        // were still kept, this run would send a third read.
        clock.advance_ms(61000);
        CMTI_process_queue(); // nothing kept any more
        EXPECT_EQ(count_sent("AT+CMGR="), 2);
    }
};

TEST_F(stored_kept, text_mode)
{
    int index = modem.store(message("Hello"));
    read_while_the_server_is_away_then_back(index,
                                            "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^0^|^");
}

TEST_F(stored_kept, pdu_mode)
{
    command("AT+CMGF=0");
    modem_state.pdu_mode_status = 1;
    baseline_commands = modem.commands().size();
    int index = modem.store(message("hello"));
    read_while_the_server_is_away_then_back(index,
                                            "SMSG0^|^12345^|^24/01/02^|^10:11:12^|^hello^|^0^|^");
}

// Stored texts that look like the end of the answer, or like another message.
const char *const stored_texts_like_modem_output[] = {
    "yes\r\n\r\nOK\r\nand the rest",
    "a +CMGR: b",
    "a\r\n+CMGR: \"REC UNREAD\",\"+1\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,1\r\nb",
    "see +CMTI: \"SM\",7 ok\r\nERROR\r\n",
};

// The body ends where the header's length says, so an OK, an ERROR or a whole +CMGR: header inside
// a text must neither end the answer nor start another. The embedded +CMTI: must not put index 7
// on the queue either.
TEST_F(stored_read, stored_text_that_looks_like_modem_output_is_delivered_whole)
{
    for (const char *text : stored_texts_like_modem_output) {
        SCOPED_TRACE(text);
        baseline_commands = modem.commands().size();
        int index = modem.store(message(text));
        ASSERT_GT(index, 0);
        CMGR_read_message(index);
        EXPECT_EQ(count_sent("AT+CMGR="), 1);
        auto datagrams = server.take();
        ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
        EXPECT_EQ(datagrams[0],
                  std::string("SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^") + text + "^|^0^|^");
        EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
        EXPECT_TRUE(modem.stored("SM").empty());
        EXPECT_STREQ(modem_state.cmti_queue, "");
    }
}

// The line for index 9 is part of the text of entry 1. Taking it for an entry would send a read,
// and possibly a delete, for an index the modem never listed.
TEST_F(sweep, listed_text_that_looks_like_an_entry_is_read_once)
{
    modem.store(
        message("x\r\n+CMGL: 9,\"REC UNREAD\",\"+1\",,\"24/01/02,10:11:12+04\",145,1\r\ny"));
    CMGL_read_all_stored_messages();
    EXPECT_EQ(count_sent("AT+CMGR=1"), 1);
    EXPECT_EQ(count_sent("AT+CMGR=9"), 0);
    EXPECT_EQ(server.take().size(), 1u);
}

} // namespace

namespace
{

TEST_F(stored_read, stored_read_in_pieces_is_delivered_once_whole)
{
    modem_state.user_enctype = 1;
    modem_state.modem_enctype = 1;
    // Every seed cuts the answer at other points.
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        modem.set_read_splits(seed);
        // Each read leaves the SIM selected, so flash is set again for every seed. That way the
        // answer to the storage switch is part of every round too, not just the answer to the
        // read.
        modem_state.reading_location = 1;
        int index = modem.store(message("Stored, \"whole\" text"));
        CMGR_read_message(index);
        auto datagrams = server.take();
        ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
        EXPECT_EQ(datagrams[0],
                  "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^Stored, \"whole\" text^|^0^|^");
        EXPECT_TRUE(modem.stored("SM").empty());
    }
}

} // namespace
