// Where the receive roads meet the rest of the dialogue: a pushed message beside a
// re-initialisation, stored outgoing entries in a sweep, stored texts that cannot be parsed,
// and a burst of storage announcements.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/modem/modem_reader.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/state/modem_state.h"
#include "tests/receive/receive_harness.h"

namespace
{

class receive_integrity : public receive_fixture
{
  protected:
    // The virtual moment the modem took in the first command line beginning with prefix at or
    // after from_ms; -1 when none came.
    int64_t command_time_ms(const std::string &prefix, int64_t from_ms = 0) const
    {
        for (const auto &e : modem.transcript()) {
            if (!e.from_modem && !e.note && e.at_ms >= from_ms && e.text.rfind(prefix, 0) == 0) {
                return e.at_ms;
            }
        }
        return -1;
    }
};

// The modem announces itself ready while routing stays on: the daemon re-initialises it.
// A message pushed with the indication, or while the re-initialisation runs, must not wait
// for its end: the modem gives up on an acknowledgement that comes too late.
struct push_beside_reinit_case {
    const char *name;
    int64_t push_after_ms; // after the "+WIND: 4"
};

const push_beside_reinit_case push_beside_reinit_cases[] = {
    {"in the same read", 0},
    {"while the re-initialisation runs", 2500},
    {"late in the re-initialisation", 6500},
};

TEST_F(receive_integrity, pushed_message_beside_a_reinitialisation_is_acknowledged_at_once)
{
    root.write_file("/var/config/mdm0_initstrings", "initstring1=AT+WUSS=1\ninitstring2=AT+CSQ\n");
    for (const auto &c : push_beside_reinit_cases) {
        SCOPED_TRACE(c.name);
        modem.clear_transcript();
        logs.clear();
        modem_state.reinit_on_ready = 1;
        modem_state.ready_answer_owed = 0;
        int64_t start = clock.now_ms();
        int64_t push_at = start + c.push_after_ms;
        modem.push_wind(4);
        if (c.push_after_ms == 0) {
            modem.push_cmt(message("beside", "+777"));
        } else {
            clock.at(push_at, [this] { modem.push_cmt(message("beside", "+777")); });
        }
        keep_reading_server(120);
        receive_new_sms();
        // What is left of the re-initialisation runs on in the next pass.
        for (int pass = 0; pass < 3 && modem.unacknowledged() > 0; ++pass) {
            receive_new_sms();
        }

        auto datagrams = take_all();
        ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
        EXPECT_EQ(datagrams[0], "SMSG0^|^+777^|^24/01/02^|^10:11:12^|^beside^|^0^|^");
        int64_t ack_at = command_time_ms("AT+CNMA", start);
        ASSERT_GE(ack_at, 0) << modem.transcript_text();
        // As prompt as a push with nothing else to do: the intake's second and the answer.
        EXPECT_LE(ack_at - push_at, 3000) << modem.transcript_text();
        EXPECT_EQ(modem.unacknowledged(), 0);
        EXPECT_EQ(modem.routing_losses(), 0);
        // The re-initialisation still ran whole.
        EXPECT_GE(command_time_ms("AT+CNMI=2,2,0,0,0", start), 0) << modem.transcript_text();
        clock.advance_ms(30000);
    }
}

TEST_F(receive_integrity, messages_pushed_together_keep_their_order_before_a_reinitialisation)
{
    modem_state.reinit_on_ready = 1;
    modem.push_cmt(message("one", "+1"));
    modem.push_wind(4);
    modem.push_cmt(message("two", "+2"));
    keep_reading_server(120);
    receive_new_sms();
    auto datagrams = take_all();
    ASSERT_EQ(datagrams.size(), 2u) << logs.dump();
    EXPECT_EQ(datagrams[0], "SMSG0^|^+1^|^24/01/02^|^10:11:12^|^one^|^0^|^");
    EXPECT_EQ(datagrams[1], "SMSG0^|^+2^|^24/01/02^|^10:11:12^|^two^|^0^|^");
    auto commands = daemon_commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "AT+CNMA");
    EXPECT_EQ(commands[1], "AT+CNMA");
    EXPECT_EQ(modem.routing_losses(), 0);
}

// In text mode the sweep lists everything; a draft or a sent message (a SIM taken from a
// phone) is no received message: it stays where it is, and nothing re-initialises for it.
TEST_F(receive_integrity, text_sweep_hands_on_received_entries_and_leaves_stored_outgoing_ones)
{
    struct entry {
        const char *status;
        bool received;
    };
    const entry entries[] = {
        {"STO UNSENT", false}, {"REC UNREAD", true}, {"STO SENT", false}, {"REC READ", true}};
    std::vector<int> indexes;
    for (const auto &e : entries) {
        sim_sms s = message(std::string("text of ") + e.status, "+4912345");
        s.status = e.status;
        indexes.push_back(modem.store(s));
    }
    baseline_commands = modem.commands().size();
    keep_reading_server(300);

    process_rec_unread();

    EXPECT_EQ(take_all().size(), 2u) << logs.dump();
    for (size_t i = 0; i < indexes.size(); ++i) {
        SCOPED_TRACE(entries[i].status);
        std::string index = std::to_string(indexes[i]);
        EXPECT_EQ(modem.stored("SM").count(indexes[i]), entries[i].received ? 0u : 1u);
        EXPECT_EQ(count_sent("AT+CMGD=" + index), entries[i].received ? 1 : 0);
        EXPECT_EQ(count_sent("AT+CMGR=" + index), entries[i].received ? 1 : 0);
    }
    EXPECT_EQ(count_sent("AT+CSDH=1"), 0) << logs.dump(); // no re-initialisation
    EXPECT_FALSE(logs.contains("Lost AT+CSDH=1")) << logs.dump();
    EXPECT_FALSE(logs.contains("modem is set to AT+CSDH=0")) << logs.dump();
}

// A listing names no coding, so its bodies cannot be framed by the coding chosen for jobs:
// with a HEX init string that is UCS-2, four digits a character, and a 7-bit body framed so
// ran over the next entries and the final OK. The sweep then waited out its minute and took
// nothing, so a stored message under a HEX init string never reached the server.
struct hex_sweep_case {
    const char *name;
    const char *shown_in; // the modem's character set during the sweep
    int modem_charset;    // what the daemon knows of it
    int modem_enctype;
};

const hex_sweep_case hex_sweep_cases[] = {
    {"modem in HEX", "HEX", charset_hex, 2},
    {"modem back in its own set after a 7-bit job", "PCCP437", 0, 0},
};

TEST_F(receive_integrity, text_sweep_under_a_hex_init_string_hands_on_every_entry)
{
    for (const auto &c : hex_sweep_cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        command(std::string("AT+CSCS=\"") + c.shown_in + "\"");
        modem_state.user_enctype = 2; // what AT+CSCS="HEX" as init string selects for jobs
        modem_state.modem_enctype = c.modem_enctype;
        modem_state.modem_charset = c.modem_charset;
        sim_sms read = message("#R1# read before, never handed on", "+4911");
        read.status = "REC READ";
        sim_sms unread =
            message("#R2# a longer one, unread: alpha bravo cargo delta ember", "+4922");
        sim_sms wide = message("00480069", "+4933"); // UCS-2 "Hi"
        wide.dcs = 8;
        for (const sim_sms &s : {read, unread, wide}) {
            ASSERT_GT(modem.store(s), 0);
        }
        baseline_commands = modem.commands().size();
        keep_reading_server(300);
        int64_t start = clock.now_ms();

        process_rec_unread();

        auto datagrams = take_all();
        ASSERT_EQ(datagrams.size(), 3u) << logs.dump();
        EXPECT_EQ(datagrams[0],
                  "SMSG0^|^+4911^|^24/01/02^|^10:11:12^|^#R1# read before, never handed on^|^0^|^");
        EXPECT_EQ(datagrams[1], "SMSG0^|^+4922^|^24/01/02^|^10:11:12^|^#R2# a longer one, unread: "
                                "alpha bravo cargo delta ember^|^0^|^");
        EXPECT_EQ(datagrams[2], "SMSG0^|^+4933^|^24/01/02^|^10:11:12^|^00480069^|^2^|^");
        EXPECT_TRUE(modem.stored("SM").empty());
        EXPECT_EQ(count_sent("AT+CMGD="), 3);
        // Each listing ends at its OK, not at the sweep's patience.
        EXPECT_LT(clock.now_ms() - start, 40000) << modem.transcript_text();
        clock.advance_ms(300000);
    }
}

// An announced or kept index that turns out to hold a stored outgoing message: left alone.
TEST_F(receive_integrity, text_read_of_a_stored_outgoing_message_leaves_it)
{
    for (const char *status : {"STO UNSENT", "STO SENT"}) {
        SCOPED_TRACE(status);
        baseline_commands = modem.commands().size();
        sim_sms s = message("draft", "+4912345");
        s.status = status;
        int index = modem.store(s);
        CMGR_read_message(index);
        EXPECT_EQ(count_sent("AT+CMGR="), 1);
        EXPECT_EQ(count_sent("AT+CMGD"), 0);
        EXPECT_EQ(count_sent("AT+CSDH=1"), 0);
        EXPECT_EQ(modem.stored("SM").count(index), 1u);
        EXPECT_TRUE(server.take().empty());
        EXPECT_EQ(modem_state.stored_retry.count, 0);
    }
}

// A stored text that cannot be parsed is no message the server refused: it is retried and
// deleted after the fourth attempt, so it cannot hold its slot for ever.
TEST_F(receive_integrity, unparseable_stored_text_is_deleted_after_the_fourth_attempt)
{
    struct bad_case {
        const char *name;
        sim_sms sms;
    };
    sim_sms long_address = message("Hello", "+" + std::string(60, '1'));
    const bad_case cases[] = {{"61-character address", long_address}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        baseline_commands = modem.commands().size();
        logs.clear();
        int index = modem.store(c.sms);
        ASSERT_GT(index, 0);
        CMGR_read_message(index);
        EXPECT_EQ(count_sent("AT+CMGR=" + std::to_string(index)), 4);
        EXPECT_EQ(count_sent("AT+CMGD=" + std::to_string(index)), 1);
        EXPECT_TRUE(modem.stored("SM").empty());
        EXPECT_TRUE(logs.contains("Error parsing Message, Index: " + std::to_string(index)))
            << logs.dump();
        EXPECT_FALSE(logs.contains("SMS server did not take message")) << logs.dump();
        EXPECT_EQ(modem_state.stored_retry.count, 0);
        EXPECT_TRUE(server.take().empty());
    }
}

// A SIM filled while routing was off, or a modem that stores and announces: however many
// announcements come at once, every announced message is read in this pass or the next.
TEST_F(receive_integrity, burst_of_announcements_up_to_a_full_sim_is_read_whole)
{
    for (int count : {20, 30}) {
        SCOPED_TRACE(count);
        std::string burst;
        for (int i = 0; i < count; ++i) {
            int index = modem.store(message("burst " + std::to_string(i)));
            ASSERT_GT(index, 0);
            burst += "\r\n+CMTI: \"SM\"," + std::to_string(index) + "\r\n";
        }
        modem.push_raw(burst);
        keep_reading_server(count * 10);
        receive_new_sms();
        CMTI_process_queue(); // the next pass
        EXPECT_EQ(take_all().size(), static_cast<size_t>(count)) << logs.dump();
        EXPECT_TRUE(modem.stored("SM").empty());
        EXPECT_FALSE(logs.contains("Too many unsolicited results waiting")) << logs.dump();
        clock.advance_ms(count * 10 * 1000);
        command("AT+CMGD=1,4"); // what a failed case left
    }
}

} // namespace
