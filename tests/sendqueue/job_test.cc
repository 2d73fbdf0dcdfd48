/*
 * Checks one send-queue record on its own, without the queue or the list: clearing it, filling it
 * from a message command or a job file, cutting its text into spans and stepping to the next
 * recipient. The steps build on each other, since filling sets the text, length and encoding from
 * which sendqueue_node_calc_spans works out the spans. The parsing of paths and identifiers is
 * tested apart from any record. Most cases sit in tables whose rows share the fixture's record, so
 * it is cleared before each row.
 */
#include "daemon/sendqueue/job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/state/modem_state.h"
#include "tests/sendqueue/send_harness.h"
#include "tests/support/fixture.h"

namespace
{

class job_test : public modem_fixture
{
  protected:
    job_test()
    {
        // Zero-initialising the member is not enough: the cleared state has values other than
        // zero, such as priority 2, one recipient and span 1.
        sendqueue_node_clear(&node);
    }
    ~job_test() override
    {
        sendqueue_node_clear(&node);
    }
    int fill_message(const std::string &cmd)
    {
        // The filler gets a writable copy that ends in a zero byte, not the table's literal. No
        // length is passed, so that zero ends the command.
        std::vector<char> buf(cmd.begin(), cmd.end());
        buf.push_back('\0');
        return sendqueue_node_fill_from_message(buf.data(), &node);
    }
    sendqueue_node node{};
};

TEST_F(job_test, clear_gives_the_documented_values_and_frees_the_text)
{
    (void)node.sms_text.allocate(4);
    // The fields get values other than the cleared ones first; otherwise the checks would pass
    // even if clearing did nothing.
    node.priority = 9;
    node.span = 3;
    node.api_job_stat = 0;
    copy_text(node.filename, "/tmp/x");
    copy_text(node.send_number, "+49");
    node.pdu_mode_status = 1;
    sendqueue_node_clear(&node);
    EXPECT_EQ(node.sms_text, nullptr);
    EXPECT_STREQ(node.filename, "");
    EXPECT_STREQ(node.send_number, "");
    EXPECT_EQ(node.priority, 2);
    EXPECT_EQ(node.api_job_stat, -1);
    EXPECT_EQ(node.no_of_recp, 1);
    EXPECT_EQ(node.total_spans, 1);
    EXPECT_EQ(node.span, 1);
    EXPECT_EQ(node.msg_id, 0);
    EXPECT_EQ(node.filepos, 0);
    EXPECT_EQ(node.pdu_mode_status, 1); // not a cleared field
    EXPECT_TRUE(logs.contains("send_queue: "));
    EXPECT_TRUE(logs.contains("Clearing node"));
}

struct message_case {
    const char *command;
    int result;
    int msg_id;
    const char *number;
    int enctype;
    const char *text;
};

// The text is as long as the smaller of the length field and what is there: 3 cuts "hello" to
// "hel", and 99 leaves it whole. Only the first four separators divide the command; later ones
// belong to the text, so "a^|^b^|^c" is 9 characters. An empty text is accepted here and fails
// only when the spans are computed.
const message_case message_cases[] = {
    {"message 12^|^+4912345^|^0^|^5^|^hello", 1, 12, "+4912345", 0, "hello"},
    {"message 7^|^123^|^1^|^3^|^hello", 1, 7, "123", 1, "hel"},    // length cuts the text
    {"message 7^|^123^|^1^|^99^|^hello", 1, 7, "123", 1, "hello"}, // length beyond the text
    {"message 7^|^123^|^0^|^9^|^a^|^b^|^c", 1, 7, "123", 0, "a^|^b^|^c"},
    {"message 7^|^123^|^0^|^0^|^", 1, 7, "123", 0, ""},
    {"message  8^|^123^|^2^|^4^|^0041", 1, 8, "123", 2, "0041"},
    {"message 7^|^123^|^0^|^-5^|^hello", -1, 0, nullptr, 0, nullptr},
    {"message 7^|^123^|^0^|^5", -1, 0, nullptr, 0, nullptr}, // three separators
    {"message 7", -1, 0, nullptr, 0, nullptr},
    {"messages 7^|^123^|^0^|^5^|^hello", -1, 0, nullptr, 0, nullptr},
    {"message 7^|^12345678901234567890123456789012345678901234567890^|^0^|^1^|^x", 1, 7,
     "12345678901234567890123456789012345678901234567890", 0, "x"},
    {"message 7^|^123456789012345678901234567890123456789012345678901^|^0^|^1^|^x", -1, 0, nullptr,
     0, nullptr}, // 51 characters do not fit: refused, not cut
};

TEST_F(job_test, fill_from_message_table)
{
    for (const auto &c : message_cases) {
        SCOPED_TRACE(c.command);
        sendqueue_node_clear(&node);
        EXPECT_EQ(fill_message(c.command), c.result);
        if (c.result < 0) {
            // A failed fill must leave no text, because a record without text is what the queue
            // refuses.
            EXPECT_EQ(node.sms_text, nullptr);
            continue;
        }
        EXPECT_EQ(node.msg_id, c.msg_id);
        EXPECT_STREQ(node.send_number, c.number);
        EXPECT_EQ(node.enctype, c.enctype);
        ASSERT_NE(node.sms_text, nullptr);
        EXPECT_STREQ(node.sms_text, c.text);
        EXPECT_EQ(node.sms_len, static_cast<int>(strlen(c.text)));
        EXPECT_EQ(node.priority, 2);
        EXPECT_EQ(node.no_of_recp, 1);
        EXPECT_STREQ(node.filename, "");
    }
}

struct path_case {
    const char *command;
    bool acceptable;
    uint32_t msg_id;
    int priority;
    int pieces;
};

// Paths are split at '-', and empty pieces are skipped. With "api " the second piece is the
// identifier and the fourth the priority; a bare path has no identifier and takes its priority
// from the third. So "-17-3-5" gives 17 and 5, or 0 and 3. A missing or zero priority becomes 2.
// An acceptable path lies under /tmp, has no ".." component and is at most 49 characters without
// the "api ". The identifier is found even in a refused path, so that the failure can be reported
// under it.
const path_case path_cases[] = {
    {"api /tmp/sms-17-3-5", true, 17, 5, 4},
    {"/tmp/sms-17-3-5", true, 0, 3, 4},
    {"api /tmp/sms-17", true, 17, 2, 2},
    {"/tmp/sms--17---3-5", true, 0, 3, 4}, // empty pieces do not count
    {"/tmp/sms-1-0", true, 0, 2, 3},       // a zero priority is the default
    {"/tmp/..x-1-4", true, 0, 4, 3},       // ".." only as a whole component
    {"/tmp/../etc/passwd", false, 0, 2, 1},
    {"/tmp/a/../../etc/x", false, 0, 2, 1},
    {"api /tmp/..", false, 0, 2, 1},
    {"/etc/passwd", false, 0, 2, 1},
    {"api /var/run/x-9-1-7", false, 9, 7, 4},
    {"api tmp/sms-9", false, 9, 2, 2},
    {"api /tmp/s-0000000000000000000017-1-4", true, 17, 4, 4},              // leading zeros
    {"/tmp/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, 0, 2, 1},   // 49 characters
    {"/tmp/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, 0, 2, 1}, // 50
    {"api /tmp/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, 0, 2, 1},
    {"api /tmp/s-4294967295-1-4", true, 4294967295u, 4, 4},
    {"api /tmp/s-4294967296-1-4", true, 0, 4, -1}, // beyond 32 bits: refused, not clamped
    {"/tmp/s-4294967296-1-4", true, 0, 1, 4},      // a bare path carries no identifier
};

TEST(job_path, forms_ids_and_priorities)
{
    for (const auto &c : path_cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(sendqueue_job_path_is_acceptable(c.command), c.acceptable);
        // Both outputs start with values that no row expects, so a call that left one unset would
        // fail, also in the row that returns -1.
        uint32_t id = 99;
        int32_t priority = -9;
        EXPECT_EQ(sendqueue_job_ids_from_path(c.command, &id, &priority), c.pieces);
        EXPECT_EQ(id, c.msg_id);
        EXPECT_EQ(priority, c.priority);
    }
}

TEST_F(job_test, id_piece_of_an_api_path_is_traced_even_when_zero)
{
    struct {
        const char *prefix;
        const char *suffix;
        const char *trace; // null: no trace
    } cases[] = {
        {"api ", "-0-1-1", "Found -, MsgID: 0"},
        {"api ", "-17", "Found -, MsgID: 17"},
        {"api ", "", nullptr},    // no second piece
        {"", "-17-3-5", nullptr}, // bare paths carry no id
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + c.suffix);
        // The file name before the suffix must hold no '-' of its own, or the pieces would shift
        // and the identifier would no longer be the second.
        job_file f(c.suffix);
        f.write(1, 0, "hi", {"+491111"});
        sendqueue_node_clear(&node);
        logs.clear();
        ASSERT_EQ(sendqueue_node_fill_from_file((c.prefix + f.path()).c_str(), &node), 1);
        EXPECT_EQ(logs.count("Found -, MsgID"), c.trace != nullptr ? 1 : 0);
        if (c.trace != nullptr) {
            EXPECT_TRUE(logs.contains(c.trace));
        }
    }
}

TEST_F(job_test, job_file_first_and_next_recipients)
{
    job_file f("-17-3-5");
    f.write(3, 1, "hello", {"+491111", "+492222", "+493333"});
    std::string cmd = "api " + f.path();
    ASSERT_EQ(sendqueue_node_fill_from_file(cmd.c_str(), &node), 1);
    EXPECT_STREQ(node.filename, f.path().c_str());
    EXPECT_EQ(node.msg_id, 17);
    EXPECT_EQ(node.priority, 5);
    EXPECT_EQ(node.no_of_recp, 3);
    EXPECT_EQ(node.enctype, 1);
    EXPECT_EQ(node.sms_len, 5);
    EXPECT_STREQ(node.sms_text, "hello");
    EXPECT_STREQ(node.send_number, "+491111");
    // The layout is 12 bytes of header, the text, then one record of 51 bytes for each number. The
    // first read therefore stops at 12 + 5 + 51 = 68, where the second record starts, and the next
    // call goes on from there to 119.
    EXPECT_EQ(node.filepos, 12 + 5 + 50 + 1);

    ASSERT_EQ(sendqueue_node_get_next_number(&node), 1);
    EXPECT_STREQ(node.send_number, "+492222");
    EXPECT_EQ(node.filepos, 12 + 5 + 51 + 50 + 1);
    ASSERT_EQ(sendqueue_node_get_next_number(&node), 1);
    EXPECT_STREQ(node.send_number, "+493333");
    // No fourth record.
    EXPECT_EQ(sendqueue_node_get_next_number(&node), -1);
    // The number is emptied on failure, so the previous recipient cannot be mistaken for the next
    // one.
    EXPECT_STREQ(node.send_number, "");
    EXPECT_TRUE(logs.contains("Error! No send number found!"));
}

TEST_F(job_test, job_file_next_record_cut_short_fails)
{
    job_file f;
    // The 30 bytes are what is left of the last record. Filling reads only the first record and
    // succeeds; the damage shows when the second number is fetched.
    f.write(2, 0, "hi", {"+491111", "+492222"}, 30);
    ASSERT_EQ(sendqueue_node_fill_from_file(f.path().c_str(), &node), 1);
    EXPECT_EQ(node.msg_id, 0);
    EXPECT_EQ(sendqueue_node_get_next_number(&node), -1);
    EXPECT_STREQ(node.send_number, "");
}

TEST_F(job_test, job_file_whose_last_record_has_only_fifty_bytes_is_whole)
{
    job_file f;
    // The 51st byte of the last record may be missing. With 49 bytes the record is incomplete, as
    // the first row of the table below shows.
    f.write(1, 0, "hi", {"+491111"}, 50);
    EXPECT_EQ(sendqueue_node_fill_from_file(f.path().c_str(), &node), 1);
    EXPECT_STREQ(node.send_number, "+491111");
}

struct bad_file_case {
    const char *name;
    int cut_first;    // bytes of the first record, -1 whole
    // The marker for "use the real size" cannot be -1 here, because -1 is itself one of the
    // lengths tested.
    int64_t text_len; // INT64_MIN: the text's size
};

// In the last row the length covers the 2 bytes of text and the 51 of the record, so the text can
// be read in full and then no number is left.
const bad_file_case bad_file_cases[] = {
    {"first record incomplete", 49, INT64_MIN},
    {"negative text length", -1, -1},
    {"text length beyond the file", -1, 5000},
    {"text length of the whole file but no number", -1, 2 + 51},
};

TEST_F(job_test, unreadable_job_files_fail_without_text)
{
    for (const auto &c : bad_file_cases) {
        SCOPED_TRACE(c.name);
        sendqueue_node_clear(&node);
        job_file f;
        f.write(1, 0, "hi", {"+491111"}, c.cut_first, c.text_len);
        EXPECT_EQ(sendqueue_node_fill_from_file(f.path().c_str(), &node), -1);
        // This must hold even where the text could be read before the number turned out to be
        // missing.
        EXPECT_EQ(node.sms_text, nullptr);
    }
    sendqueue_node_clear(&node);
    EXPECT_EQ(sendqueue_node_fill_from_file("/tmp/surely-missing-sq-file", &node), -1);
    EXPECT_TRUE(logs.contains("Error opening sms message file"));
}

TEST_F(job_test, refused_path_leaves_filename_empty_and_is_not_opened)
{
    job_file f("-5-1-1");
    f.write(1, 0, "hi", {"+491111"});
    // The same file reached through "..": refused before any open.
    std::string sneaky = "api /tmp/../" + f.path().substr(5);
    logs.clear();
    EXPECT_EQ(sendqueue_node_fill_from_file(sneaky.c_str(), &node), -1);
    EXPECT_STREQ(node.filename, "");
    EXPECT_EQ(node.msg_id, 5); // still known, for the failure report
    EXPECT_TRUE(logs.contains("Job file path refused"));
    // The test above shows that a failed open logs this line. Its absence supports that the path
    // was refused before any open.
    EXPECT_FALSE(logs.contains("Error opening sms message file"));
}

TEST_F(job_test, zero_byte_ends_only_texts_that_are_strings)
{
    // In 8-bit data a zero byte is '@' of the GSM alphabet: the length field ends the text.
    // Hex text ends at its first zero, as any string.
    struct {
        int enctype;
        int sms_len;
    } cases[] = {{1, 5}, {2, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.enctype);
        sendqueue_node_clear(&node);
        job_file f;
        f.write(1, c.enctype, std::string("ab\0cd", 5), {"+491111"});
        ASSERT_EQ(sendqueue_node_fill_from_file(f.path().c_str(), &node), 1);
        // Filling keeps the length from the file for both encodings. A text that is a string is
        // cut at its zero only later, by sendqueue_node_calc_spans.
        EXPECT_EQ(node.sms_len, 5);
        // "ab" is not hex: only the 8-bit job gets its spans.
        if (c.enctype == 1) {
            ASSERT_EQ(sendqueue_node_calc_spans(&node), 1);
            EXPECT_EQ(node.sms_len, c.sms_len);
            EXPECT_EQ(std::string(node.sms_text, 5), std::string("ab\0cd", 5));
        }
    }
    sendqueue_node_clear(&node);
    job_file hex;
    // The literal is written in two parts because an octal escape takes up to three digits: "\0"
    // directly followed by "0041" would be read as "\000" and "41". The 7 counts two digits, the
    // zero and four digits.
    hex.write(1, 2,
              std::string("00\0"
                          "0041",
                          7),
              {"+491111"});
    ASSERT_EQ(sendqueue_node_fill_from_file(hex.path().c_str(), &node), 1);
    ASSERT_EQ(sendqueue_node_calc_spans(&node), 1);
    EXPECT_EQ(node.sms_len, 2);
}

TEST_F(job_test, eight_bit_message_command_keeps_its_zero_bytes)
{
    // The 34 counts the whole command with both zeros. Passing the size lets the filler read past
    // the first zero, and the length field of 4 then leaves "tail" out.
    std::string cmd = std::string("message 7^|^123^|^1^|^4^|^a\0b\0tail", 34);
    std::vector<char> buf(cmd.begin(), cmd.end());
    buf.push_back('\0');
    ASSERT_EQ(sendqueue_node_fill_from_message(buf.data(), &node, cmd.size()), 1);
    EXPECT_EQ(node.sms_len, 4);
    EXPECT_EQ(std::string(node.sms_text, 4), std::string("a\0b\0", 4));
    // A 7-bit text is a string: its zero ends it.
    sendqueue_node_clear(&node);
    cmd = std::string("message 7^|^123^|^0^|^4^|^a\0b\0tail", 34);
    buf.assign(cmd.begin(), cmd.end());
    buf.push_back('\0');
    ASSERT_EQ(sendqueue_node_fill_from_message(buf.data(), &node, cmd.size()), 1);
    EXPECT_EQ(node.sms_len, 1);
}

TEST(job_id, full_unsigned_range_and_nothing_beyond)
{
    struct {
        const char *text;
        bool fits;
        uint32_t id;
    } cases[] = {
        {"17", true, 17},
        {" +17x", true, 17},
        {"", true, 0},
        {"abc", true, 0},
        {"2147483648", true, 2147483648u},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"-1", false, 0},
        {"-0", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t id = 99;
        EXPECT_EQ(sendqueue_job_id_value(c.text, &id), c.fits);
        EXPECT_EQ(id, c.id);
    }
}

struct span_case {
    const char *name;
    int enctype;
    int units;
    int pdu_config;
    int combine;
    int total_spans;
    int max_span_len;
};

// A single span holds 160 7-bit units, 140 bytes or 280 hex digits. Several spans must give up
// room: a concatenation header leaves 153 units, so 308 need three spans, since two hold 306. A
// marker in the text leaves 154, so 308 need two, and nine spans hold 9 * 154 = 1386. One unit
// more needs a tenth span, whose two-digit number widens the markers. max_span_len stays the full
// size and does not show this reserve.
const span_case span_cases[] = {
    {"160 7-bit units, one span", 0, 160, 0, 0, 1, 160},
    {"161 in text mode", 0, 161, 0, 0, 2, 160},
    {"161 in PDU mode with a header", 0, 161, 1, 1, 2, 160},
    {"308 in text mode", 0, 308, 0, 0, 2, 160},
    {"308 in PDU mode with a header", 0, 308, 1, 1, 3, 160},
    {"308 in PDU mode with markers", 0, 308, 1, 0, 2, 160},
    {"combine set in text mode keeps the marker reserve", 0, 308, 0, 1, 2, 160},
    {"140 bytes", 1, 140, 0, 0, 1, 140},
    {"141 bytes", 1, 141, 0, 0, 2, 140},
    {"empty 8-bit text is one span", 1, 0, 0, 0, 1, 140},
    {"280 hex digits", 2, 280, 0, 0, 1, 280},
    {"281 hex digits", 2, 281, 0, 0, 2, 280},
    {"1386 units: nine marked spans", 0, 1386, 0, 0, 9, 160},
    {"1387 units: ten spans with wider markers", 0, 1387, 0, 0, 10, 160},
};

TEST_F(job_test, span_table)
{
    for (const auto &c : span_cases) {
        SCOPED_TRACE(c.name);
        sendqueue_node_clear(&node);
        modem_state.pdu_mode_status_config = c.pdu_config;
        modem_state.pdu_combine_send = c.combine;
        node.enctype = c.enctype;
        // Hex encodings accept hex digits only, and each letter used here counts as one unit, so
        // the string length equals the units in the row.
        std::string text(static_cast<size_t>(c.units), c.enctype >= 2 ? 'A' : 'a');
        (void)node.sms_text.assign(text.c_str());
        node.sms_len = c.units; // as the fillers set it
        ASSERT_EQ(sendqueue_node_calc_spans(&node), 1);
        EXPECT_EQ(node.sms_len, c.units);
        EXPECT_EQ(node.total_spans, c.total_spans);
        EXPECT_EQ(node.max_span_len, c.max_span_len);
        // The record takes over both modem settings when its spans are computed, because the count
        // depends on them.
        EXPECT_EQ(node.pdu_mode_status, c.pdu_config);
        EXPECT_EQ(node.pdu_combine_send, c.combine);
        EXPECT_EQ(node.span, 1);
        EXPECT_EQ(node.span_pos, 0);
    }
}

TEST_F(job_test, spans_that_cannot_be_computed_leave_the_record_alone)
{
    struct {
        const char *name;
        int enctype;
        const char *text;
    } cases[] = {
        {"empty 7-bit text", 0, ""},
        {"HEX text with a letter that is no hex digit", 2, "0041004G"},
        {"HEX text with a blank", 3, "0041 0042"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sendqueue_node_clear(&node);
        node.enctype = c.enctype;
        (void)node.sms_text.assign(c.text);
        // 77 matches none of the texts, so it shows that a failed call does not write the length.
        // The last two rows also show that encodings 2 and 3 both demand hex digits.
        node.sms_len = 77;
        EXPECT_EQ(sendqueue_node_calc_spans(&node), -1);
        EXPECT_STREQ(node.sms_text, c.text);
        EXPECT_EQ(node.sms_len, 77);
        EXPECT_EQ(node.total_spans, 1);
        EXPECT_EQ(node.max_span_len, 0);
    }
}

TEST_F(job_test, concatenation_references_go_to_multi_span_pdu_jobs_only)
{
    auto spans_of = [&](int units, int pdu) {
        sendqueue_node_clear(&node);
        modem_state.pdu_mode_status_config = pdu;
        modem_state.pdu_combine_send = 1;
        (void)node.sms_text.assign(std::string(static_cast<size_t>(units), 'x').c_str());
        EXPECT_EQ(sendqueue_node_calc_spans(&node), 1);
        return node.span_pdu_ref;
    };
    // The order of these calls matters. The first two jobs need no reference and must not use one
    // up, so the third still gets the first value, 5, and the next one 6.
    EXPECT_EQ(spans_of(10, 1), 0);  // one span
    EXPECT_EQ(spans_of(400, 0), 0); // text mode
    EXPECT_EQ(spans_of(400, 1), 5); // the first after start-up
    EXPECT_EQ(spans_of(400, 1), 6);
    // The reference is a single byte, so the one after 255 is 0.
    modem_state.last_span_pdu_ref = 255;
    EXPECT_EQ(spans_of(400, 1), 0);
}

TEST_F(job_test, display_dumps_every_field)
{
    copy_text(node.filename, "/tmp/sms-1");
    (void)node.sms_text.assign("abc");
    node.try_count = 3;
    logs.clear();
    sendqueue_node_display(&node);
    // The count covers every line of the dump, so a field added to it needs a new number here. The
    // logs are cleared just before, because the earlier steps on the record log too.
    EXPECT_EQ(logs.records().size(), 23u);
    EXPECT_TRUE(logs.contains("===============DISPLAY SEND QUEUE NODE============="));
    EXPECT_TRUE(logs.contains("- p_sendquenode->filename: [/tmp/sms-1]"));
    EXPECT_TRUE(logs.contains("- p_sendquenode->try: 3"));
    EXPECT_TRUE(logs.contains("- p_sendquenode->sms_text: [abc]"));
}

} // namespace
