// Parts of long received messages on the simulated modem in PDU mode: kept on disk before
// they are acknowledged or deleted, handed on joined once whole, as they stand once late.
#include "daemon/receive/concat_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/modem/modem_init.h"
#include "daemon/receive/part_file.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/state/modem_state.h"
#include "tests/receive/part_pdu.h"
#include "tests/receive/receive_harness.h"

namespace
{

// Builds the text expected at the server. The date and time are fixed because part_pdu writes one
// stamp into its PDUs: 42102011321500, with the digits of each pair swapped, reads 24/01/02
// 11:23:51. In these tests enctype is 0 for 7-bit text, 1 for bytes and 2 for UCS-2 hex.
std::string datagram(const std::string &text, int enctype = 0, const std::string &from = "12345")
{
    return "SMSG0^|^" + from + "^|^24/01/02^|^11:23:51^|^" + text + "^|^" +
           std::to_string(enctype) + "^|^";
}

// Receives in PDU mode with joining on. A test feeds parts through push or store_and_read, then
// compares the datagrams at the server, the parts file on disk and the modem's acknowledgements or
// deletions.
class concat_parts : public receive_fixture
{
  protected:
    concat_parts()
    {
        // The modem and modem_state must agree on the mode: the command switches the modem, the
        // field below makes the daemon parse PDUs.
        command("AT+CMGF=0");
        modem_state.pdu_mode_status = 1;
        modem_state.pdu_combine_receive = 1;
        baseline_commands = modem.commands().size();
    }

    void push(const part_spec &p)
    {
        modem.push_cmt_pdu(part_pdu(p));
        receive_new_sms();
    }
    void store_and_read(const part_spec &p)
    {
        sim_sms s;
        s.pdu = part_pdu(p);
        int index = modem.store(s);
        ASSERT_GT(index, 0);
        CMGR_read_message(index);
    }
    std::vector<kept_part> on_disk()
    {
        std::vector<kept_part> parts;
        EXPECT_GE(part_file_read(&parts), 0);
        return parts;
    }
    // Moves the virtual clock to seconds after the first kept part was kept.
    void advance_to_after_first_kept(int seconds)
    {
        // Counts from the part's own stamp and not from now, because receiving takes virtual time
        // too. For a stamp of 1000 s and 600 seconds the target is 1600000 ms. At least one part
        // must be on disk, as front() needs an element.
        int64_t target_ms = (static_cast<int64_t>(on_disk().front().kept_s) + seconds) * 1000;
        ASSERT_GT(target_ms, clock.now_ms());
        clock.advance_ms(target_ms - clock.now_ms());
    }
    std::string parts_file() const
    {
        return root.at("/var/run/sms_parts_modem0");
    }
};

const std::string hello_a = "The first part, ";
const std::string hello_b = "the second one ";
const std::string hello_c = "and the last.";

struct order_case {
    const char *name;
    int order[3];
    bool stored;
};

// In the rows out of order the part that completes the message is not the last by number: 3, 1, 2
// ends with part 2, and 2, 3, 1 with part 1. Joining therefore has to go by number, not by
// arrival.
const order_case order_cases[] = {
    {"pushed in order", {1, 2, 3}, false},
    {"pushed out of order", {3, 1, 2}, false},
    {"stored in order", {1, 2, 3}, true},
    {"stored out of order", {2, 3, 1}, true},
};

TEST_F(concat_parts, three_parts_give_one_datagram_in_order_table)
{
    const std::string texts[] = {hello_a, hello_b, hello_c};
    for (const auto &c : order_cases) {
        SCOPED_TRACE(c.name);
        modem_state.recv_in_period = 0;
        int acks = modem.acknowledgements();
        size_t deletions = modem.deletions().size();
        for (int k = 0; k < 3; ++k) {
            int seq = c.order[k];
            // Reference 42 serves every row. That works because a completed message leaves nothing
            // kept; a leftover part would get mixed up with the next row.
            part_spec p{42, 8, 3, seq, 0, texts[seq - 1]};
            if (c.stored) {
                store_and_read(p);
            } else {
                push(p);
            }
            if (k < 2) {
                EXPECT_TRUE(server.take().empty());
                // Kept on disk before it was acknowledged or deleted.
                EXPECT_EQ(on_disk().size(), static_cast<size_t>(k + 1));
            }
        }
        auto got = server.take();
        ASSERT_EQ(got.size(), 1u);
        std::string whole = hello_a;
        whole += hello_b;
        whole += hello_c;
        EXPECT_EQ(got[0], datagram(whole));
        EXPECT_EQ(modem_state.recv_in_period, 1u);
        if (c.stored) {
            EXPECT_EQ(modem.deletions().size(), deletions + 3);
            EXPECT_TRUE(modem.stored("SM").empty());
        } else {
            EXPECT_EQ(modem.acknowledgements(), acks + 3);
        }
        EXPECT_EQ(access(parts_file().c_str(), F_OK), -1) << "nothing left kept";
        EXPECT_TRUE(logs.contains("recvlog")) << logs.dump();
    }
}

// Decoding has to wait until the 7-bit codes are joined: taken alone, 0x28 is an opening
// parenthesis, and the escape that ends part 1 has nothing to act on.
TEST_F(concat_parts, seven_bit_escape_split_across_parts_is_joined)
{
    root.write_file("/var/config/api.conf", "sevenbit-charset=3gpp\n");
    // "{" is the escape 0x1B and 0x28: the escape ends part 1, its code begins part 2.
    push({9, 8, 2, 1, 0, std::string("a b") + '\x1b'});
    // The literal is split because a hex escape takes in all hex digits that follow: "\x28c" would
    // be one escape of value 0x28C, not two characters.
    push({9, 8, 2, 2, 0, std::string("\x28") + "c"});
    auto got = server.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], datagram("a b{c"));
}

TEST_F(concat_parts, ucs2_surrogate_pair_split_with_a_16_bit_reference_is_joined)
{
    // U+1F600 is D83D DE00; the high half ends part 1, the low half begins part 2; part 2
    // also ends in the middle of a character that part 3 completes.
    push({0x1234, 16, 3, 1, 8, "0048D83D"});
    // The last part comes before the middle one. Put in order, the octets read 0048 D83D DE00 0069
    // 0021: H, the emoji, i and an exclamation mark. The 00 that ends part 2 and the 69 that
    // begins part 3 make one character.
    push({0x1234, 16, 3, 3, 8, "690021"});
    push({0x1234, 16, 3, 2, 8, "DE0000"});
    auto got = server.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], datagram("0048D83DDE0000690021", 2));
}

// The width of the reference helps to tell messages apart. By the number 7 alone, the first two
// pushes would already form a whole message, "eight sixteen".
TEST_F(concat_parts, eight_and_sixteen_bit_references_are_different_messages)
{
    push({7, 8, 2, 1, 0, "eight "});
    push({7, 16, 2, 2, 0, "sixteen"});
    EXPECT_TRUE(server.take().empty());
    push({7, 16, 2, 1, 0, "sixteen "});
    push({7, 8, 2, 2, 0, "bits"});
    auto got = server.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], datagram("sixteen sixteen"));
    EXPECT_EQ(got[1], datagram("eight bits"));
}

TEST_F(concat_parts, eight_bit_data_parts_are_joined)
{
    push({3, 8, 2, 2, 4, "rld"});
    push({3, 8, 2, 1, 4, "Hello wo"});
    auto got = server.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], datagram("Hello world", 1));
}

// Same sender, reference, number and text make a repetition; in the next test the text differs.
// The repeated part is acknowledged like the first, but neither kept nor joined a second time.
TEST_F(concat_parts, duplicate_part_is_taken_once)
{
    push({5, 8, 2, 1, 0, "once "});
    push({5, 8, 2, 1, 0, "once "});
    EXPECT_EQ(modem.acknowledgements(), 2); // the network stops sending it
    EXPECT_EQ(on_disk().size(), 1u);
    push({5, 8, 2, 2, 0, "only"});
    auto got = server.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], datagram("once only"));
    EXPECT_TRUE(logs.contains("came again; taken once")) << logs.dump();
}

// A second part 1 with another text cannot belong to the kept message, so the sender has begun a
// new one under the same reference. The old part goes out as it stands, and the new one waits for
// its part 2.
TEST_F(concat_parts, reference_used_again_hands_on_the_old_message_first)
{
    push({5, 8, 2, 1, 0, "old "});
    push({5, 8, 2, 1, 0, "new "});
    EXPECT_EQ(server.take(), std::vector<std::string>{datagram("old ")});
    push({5, 8, 2, 2, 0, "message"});
    EXPECT_EQ(server.take(), std::vector<std::string>{datagram("new message")});
}

TEST_F(concat_parts, two_interleaved_messages_from_one_sender)
{
    push({1, 8, 2, 1, 0, "first "});
    push({2, 8, 2, 2, 0, "message"});
    push({2, 8, 2, 1, 0, "second "});
    auto got = server.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], datagram("second message"));
    push({1, 8, 2, 2, 0, "one"});
    got = server.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], datagram("first one"));
    EXPECT_EQ(modem_state.recv_in_period, 2u);
}

// The sender belongs to the key as well: by reference alone, the first two pushes would give "from
// a b two".
TEST_F(concat_parts, same_reference_from_two_senders_are_two_messages)
{
    push({1, 8, 2, 1, 0, "from a ", "111"});
    push({1, 8, 2, 2, 0, "b two", "222"});
    push({1, 8, 2, 2, 0, "one", "111"});
    push({1, 8, 2, 1, 0, "from ", "222"});
    auto got = server.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], datagram("from a one", 0, "111"));
    EXPECT_EQ(got[1], datagram("from b two", 0, "222"));
}

TEST_F(concat_parts, missing_part_hands_on_the_others_after_the_timeout)
{
    push({6, 8, 3, 3, 0, "three"});
    push({6, 8, 3, 1, 0, "one "});
    // Without a setting the wait is 600 seconds: at 599 nothing may go out, at 600 the parts must.
    // The test calls concat_duty itself, because moving the virtual clock does not hand anything
    // on.
    advance_to_after_first_kept(599);
    concat_duty();
    EXPECT_TRUE(server.take().empty());
    advance_to_after_first_kept(600);
    concat_duty();
    auto got = server.take();
    ASSERT_EQ(got.size(), 2u);
    // As today's datagrams, in order of their numbers.
    EXPECT_EQ(got[0], datagram("one "));
    EXPECT_EQ(got[1], datagram("three"));
    EXPECT_EQ(modem_state.recv_in_period, 2u);
    EXPECT_EQ(access(parts_file().c_str(), F_OK), -1);
    EXPECT_TRUE(logs.contains("still misses parts; handed on as it stands")) << logs.dump();
}

TEST_F(concat_parts, timeout_is_configurable)
{
    root.write_file("/var/config/api.conf", "pdu-combinereceive=enable\n"
                                            "pdu-combinereceive-timeout=30\n");
    get_pdu_mode();
    EXPECT_EQ(modem_state.combine_receive_timeout_s, 30);
    // Set after get_pdu_mode, so that the push below is parsed as a PDU whatever that call left
    // here.
    modem_state.pdu_mode_status = 1;
    push({6, 8, 2, 1, 0, "alone"});
    advance_to_after_first_kept(29);
    concat_duty();
    EXPECT_TRUE(server.take().empty());
    advance_to_after_first_kept(30);
    concat_duty();
    EXPECT_EQ(server.take(), std::vector<std::string>{datagram("alone")});
}

TEST_F(concat_parts, kept_parts_are_read_back_after_a_restart)
{
    push({8, 8, 3, 2, 0, "middle "});
    push({8, 8, 3, 1, 0, "start "});
    // A new process: nothing in memory, the file on disk.
    modem_state.kept_parts = kept_parts_state{};
    // Taking this part has to bring back the two on disk first. Otherwise it would count as the
    // first of its message, which would then stay incomplete.
    push({8, 8, 3, 3, 0, "end"});
    auto got = server.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], datagram("start middle end"));
    EXPECT_TRUE(logs.contains("Read back 2 kept parts")) << logs.dump();
}

TEST_F(concat_parts, kept_parts_are_handed_on_when_the_setting_went_off)
{
    push({8, 8, 3, 2, 0, "middle"});
    modem_state.kept_parts = kept_parts_state{};
    modem_state.pdu_combine_receive = 0;
    // One call is enough and the clock is not moved: with joining off no later part can complete
    // the message, so the kept one does not wait for the timeout.
    concat_duty();
    EXPECT_EQ(server.take(), std::vector<std::string>{datagram("middle")});
    EXPECT_EQ(access(parts_file().c_str(), F_OK), -1);
}

TEST_F(concat_parts, part_that_cannot_be_kept_is_handed_on_alone)
{
    // rename cannot replace a folder: the write fails and the part goes its old way.
    // The first one found at the start is set aside as unreadable; this one stays.
    ASSERT_EQ(mkdir(parts_file().c_str(), 0700), 0);
    concat_duty();
    // Succeeds only if the duty above moved the first folder away, since mkdir fails on a name
    // that exists.
    ASSERT_EQ(mkdir(parts_file().c_str(), 0700), 0);
    push({4, 8, 2, 1, 0, "first"});
    EXPECT_EQ(server.take(), std::vector<std::string>{datagram("first")});
    // This acknowledgement rests on the server having taken the part, as no copy of it is on disk.
    EXPECT_EQ(modem.acknowledgements(), 1);
    EXPECT_TRUE(logs.contains("could not be kept; handed on alone")) << logs.dump();
    rmdir(parts_file().c_str());
}

TEST_F(concat_parts, whole_message_the_server_did_not_take_is_tried_again)
{
    push({2, 8, 2, 1, 0, "kept "});
    unlink(root.at("/var/run/UNIXSOCKET").c_str());
    push({2, 8, 2, 2, 0, "safe"});
    EXPECT_EQ(modem.acknowledgements(), 2); // both parts are on disk
    // The parts stay until the server has the message. Both are acknowledged, so the network will
    // not send them again, and removing them now would lose the text.
    EXPECT_EQ(on_disk().size(), 2u);
    sms_server_socket back(root);
    concat_duty(); // within the pause: not yet
    EXPECT_TRUE(back.take().empty());
    clock.advance_ms(static_cast<int64_t>(concat_retry_pause_s) * 1000);
    concat_duty();
    EXPECT_EQ(back.take(), std::vector<std::string>{datagram("kept safe")});
    EXPECT_EQ(modem_state.recv_in_period, 1u);
}

TEST_F(concat_parts, full_store_hands_on_the_oldest_message_early)
{
    // Each round leaves one part of a separate message, which fills the store to its limit. The
    // references must fit in 8 bits and stay below 200, the one the push after the loop uses for a
    // new message.
    for (int ref = 0; ref < concat_max_parts; ++ref) {
        push({ref, 8, 2, 1, 0, "p" + std::to_string(ref)});
    }
    EXPECT_TRUE(server.take().empty());
    push({200, 8, 2, 1, 0, "newest"});
    EXPECT_EQ(server.take(), std::vector<std::string>{datagram("p0")});
    EXPECT_TRUE(logs.contains("No room for more message parts: message 0 from 12345 handed on "
                              "early as it stands"))
        << logs.dump();
    EXPECT_EQ(on_disk().size(), static_cast<size_t>(concat_max_parts));
}

TEST_F(concat_parts, parts_file_is_not_read_through_a_link)
{
    std::string target = root.at("/var/run/elsewhere");
    // Known contents in the target let the end of the test prove that the later write did not go
    // through the link.
    root.write_file("/var/run/elsewhere", "bolm-parts 1\n");
    ASSERT_EQ(symlink(target.c_str(), parts_file().c_str()), 0);
    std::vector<kept_part> parts;
    EXPECT_EQ(part_file_read(&parts), -1);
    // At the start the link is set aside; the next write makes a file of its own, and the
    // file the link named stays as it was.
    push({1, 8, 2, 1, 0, "x"});
    struct stat st = {};
    // lstat looks at the name itself; stat would follow a link and report the regular file behind
    // it.
    ASSERT_EQ(lstat(parts_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat((parts_file() + ".unread").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(root.read_file("/var/run/elsewhere"), "bolm-parts 1\n");
    EXPECT_TRUE(logs.contains("Unable to open the message parts file")) << logs.dump();
}

TEST_F(concat_parts, setting_off_hands_each_part_on_as_before)
{
    modem_state.pdu_combine_receive = 0;
    push({42, 8, 3, 2, 0, hello_b});
    push({42, 8, 3, 1, 0, hello_a});
    store_and_read({42, 8, 3, 3, 0, hello_c});
    auto got = server.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], datagram(hello_b));
    EXPECT_EQ(got[1], datagram(hello_a));
    EXPECT_EQ(got[2], datagram(hello_c));
    EXPECT_EQ(modem_state.recv_in_period, 3u);
    EXPECT_EQ(access(parts_file().c_str(), F_OK), -1);
    EXPECT_FALSE(logs.contains("Kept part"));
}

TEST_F(concat_parts, single_messages_and_packed_codings_pass_as_before)
{
    // No header: today's road; a 7-bit coding with a class is passed on as packed hex.
    modem.push_cmt_pdu("000405912143F500004210201132150005E8329BFD06");
    receive_new_sms();
    EXPECT_EQ(server.take(), std::vector<std::string>{datagram("hello")});
    // part_pdu takes dcs 0x10 through its last branch, which reads the data as hex octets: 41 is
    // one octet, and with the 6 of the header the length is 7. Though marked as part 1 of 2, it
    // goes out at once and is not kept.
    push({1, 8, 2, 1, 0x10, "41"});
    auto got = server.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(access(parts_file().c_str(), F_OK), -1);
}

} // namespace

namespace
{

// Text mode with the full header: the modem shows a part's first octet with the header bit
// and, for UCS-2, the whole user data as hex with the header first.
class concat_text_parts : public receive_fixture
{
  protected:
    concat_text_parts()
    {
        modem_state.pdu_combine_receive = 1;
    }
    // Builds the text as the modem shows it. For reference 9, count 2 and number 1 the header is
    // 050003090201: five octets follow, element 00 of length 3, then the three values. Each value
    // must fit in one octet, or the digits after it shift.
    static sim_sms ucs2_part(int ref, int count, int seq, const std::string &ucs2_hex)
    {
        char header[16];
        snprintf(header, sizeof header, "050003%02X%02X%02X", ref, count, seq);
        sim_sms s;
        // Bit 0x40 says that the user data begin with a header; without it the twelve digits would
        // be ordinary text.
        s.fo = 0x44;
        s.dcs = 8;
        s.text = header + ucs2_hex;
        return s;
    }
};

const std::string text_mode_whole =
    "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^00480069D83DDE00^|^2^|^";

TEST_F(concat_text_parts, pushed_ucs2_parts_are_joined)
{
    modem.push_cmt(ucs2_part(9, 2, 2, "DE00"));
    receive_new_sms();
    EXPECT_TRUE(server.take().empty());
    modem.push_cmt(ucs2_part(9, 2, 1, "00480069D83D"));
    receive_new_sms();
    EXPECT_EQ(server.take(), std::vector<std::string>{text_mode_whole});
    EXPECT_EQ(modem.acknowledgements(), 2);
    EXPECT_EQ(modem_state.recv_in_period, 1u);
}

TEST_F(concat_text_parts, stored_ucs2_parts_are_joined_and_counted_once)
{
    int a = modem.store(ucs2_part(9, 2, 1, "00480069D83D"));
    int b = modem.store(ucs2_part(9, 2, 2, "DE00"));
    CMGR_read_message(b);
    CMGR_read_message(a);
    EXPECT_EQ(server.take(), std::vector<std::string>{text_mode_whole});
    EXPECT_EQ(modem_state.recv_in_period, 1u);
    EXPECT_TRUE(modem.stored("SM").empty());
}

TEST_F(concat_text_parts, setting_off_hands_each_part_on_with_its_header_as_before)
{
    // With joining off the header is not cut away: its six octets, 050003090202, stay in front of
    // DE00.
    modem_state.pdu_combine_receive = 0;
    modem.push_cmt(ucs2_part(9, 2, 2, "DE00"));
    receive_new_sms();
    EXPECT_EQ(server.take(), std::vector<std::string>{
                                 "SMSG0^|^+12345^|^24/01/02^|^10:11:12^|^050003090202DE00^|^2^|^"});
}

} // namespace
