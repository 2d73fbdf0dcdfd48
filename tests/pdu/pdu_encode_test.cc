/*
 * Checks how an outgoing text is cut into spans and written as SMS-SUBMIT PDUs in hex. Short
 * examples and refusals fix the exact digits and the failure behaviour; the layout tests fix how
 * many spans a length needs and how long the marker or header in each one is. Whole jobs are then
 * sent span by span, each starting where the length reported for the last one ended, and an
 * independent reader in this code unpacks them to show that no text is lost or repeated. The last
 * tests go through PDU_format_data, which takes a queue record, checks its number first and then
 * builds the span.
 */
#include "daemon/pdu/pdu_encode.h"
#include "daemon/sendqueue/pdumode_submit.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common-quillpost/text.h"
#include "daemon/sendqueue/job.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"

namespace
{

// Fills in a span description with defaults for a single-span job, so that a test names only what
// it varies. The span length limit follows from the encoding.
pdu_span_input span_input(const char *number, int enctype, const std::string &text, int total = 1,
                          int span = 1, bool combine = false, int ref = 7)
{
    pdu_span_input in{};
    in.number = number;
    in.enctype = enctype;
    // Only the pointer is kept, so the string must outlive the returned struct. That is why the
    // tests pass named strings and not temporaries.
    in.text = text.data();
    in.text_len = static_cast<int>(text.size());
    in.span_pos = 0;
    in.max_span_len = span_max_len(enctype);
    in.total_spans = total;
    in.span = span;
    in.pdu_ref = ref;
    in.combine = combine;
    return in;
}

// A span description and the exact digits it must give, in lower case as the encoder writes them.
struct encode_case {
    const char *name;
    pdu_span_input in;
    std::string pdu; // without the Ctrl-Z
};

const std::string hi = "hi";
const std::string ucs2_hi = "00680069";

// Reading the first row: 00 no service centre, 01 SMS-SUBMIT, 00 reference, 03 digits, 91 for a
// number with a plus sign (81 without), 21f3 the swapped digits with an f filling the odd place,
// 00 protocol, 00 coding, 02 length, e834 "hi". A header adds 40 to the first octet.
TEST(pdu_format_span, worked_examples)
{
    // The length octet includes what comes before the text. For 7-bit data a header takes 7
    // septets, so "hi" gives 09, while the marker "(2of3)" takes 6 and gives 08. In UCS2 the same
    // marker is six characters of two octets, so with the four octets of text the length is 10 in
    // hex, or 16.
    const encode_case cases[] = {
        {"one span, 7-bit", span_input("+123", 0, hi), "000100039121f3000002e834"},
        {"one span, 8-bit", span_input("+123", 1, hi), "000100039121f30004026869"},
        {"no plus sign", span_input("12345", 0, hi), "00010005812143f5000002e834"},
        {"even digit count", span_input("1234", 0, hi),
         "000100048121430000"
         "02e834"},
        {"header, 7-bit", span_input("+123", 0, hi, 3, 2, true),
         "004100039121f3000009"
         "050003070302"
         "d069"},
        {"marker, 7-bit", span_input("+123", 0, hi, 3, 2, false),
         "000100039121f3000008"
         "28d9db3c4ba1d3"},
        {"header, 8-bit", span_input("+123", 1, hi, 3, 2, true),
         "004100039121f3000408"
         "050003070302"
         "6869"},
        {"marker, 8-bit", span_input("+123", 1, hi, 3, 2, false),
         "000100039121f3000408"
         "28326f663329"
         "6869"},
        {"one span, UCS2", span_input("+123", 2, ucs2_hi),
         "000100039121f3000804"
         "00680069"},
        {"header, UCS2", span_input("+123", 4, ucs2_hi, 3, 2, true),
         "004100039121f300080a"
         "050003070302"
         "00680069"},
        {"marker, UCS2", span_input("+123", 2, ucs2_hi, 3, 2, false),
         "000100039121f3000810"
         "00280032006F006600330029"
         "00680069"},
        {"reference above 15", span_input("+123", 0, hi, 2, 1, true, 200),
         "004100039121f3000009"
         "050003c80201"
         "d069"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char out[511];
        // A value no span can have, so a call that reports nothing is noticed.
        int span_len = -5;
        ASSERT_EQ(pdu_format_span(c.in, out, sizeof out, &span_len), 1);
        EXPECT_EQ(std::string(out), c.pdu + "\x1a");
        // The length is in units of the input, not in octets sent, and leaves out the marker or
        // header. For "00680069" it is 8 hex digits, although four octets go out.
        EXPECT_EQ(span_len, c.in.text_len);
    }
}

// Callers rely on a refusal changing nothing: neither the buffer nor the reported length may be
// touched, whichever check fails.
TEST(pdu_format_span, refusals_leave_the_output_alone)
{
    // Named here because the rows keep pointers into these strings.
    const std::string odd_hex = "0068006";
    const std::string bad_hex = "0068006g";
    struct row {
        const char *name;
        pdu_span_input in;
        size_t out_size;
    };
    // Takes the description by value and returns the changed copy, so a start position can be set
    // inside the table.
    auto shifted = [](pdu_span_input in, int pos) {
        in.span_pos = pos;
        return in;
    };
    // The 256-span row fails because the header has a single octet for the total. The start
    // position 3 lies one past the end of "hi", which is 2 long.
    const row rows[] = {
        {"output of 199 bytes", span_input("+123", 0, hi), 199},
        {"number with a letter", span_input("+12a", 0, hi), 511},
        {"number empty", span_input("", 0, hi), 511},
        {"plus sign alone", span_input("+", 0, hi), 511},
        {"span 0", span_input("+123", 0, hi, 3, 0), 511},
        {"span past the total", span_input("+123", 0, hi, 3, 4), 511},
        {"header numbers only 255 spans", span_input("+123", 0, hi, 256, 1, true), 511},
        {"hex with a letter beyond f", span_input("+123", 2, bad_hex), 511},
        {"hex with an odd digit count", span_input("+123", 2, odd_hex), 511},
        {"span start past the text", shifted(span_input("+123", 0, hi), 3), 511},
        {"span start negative", shifted(span_input("+123", 0, hi), -1), 511},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        char out[511];
        memset(out, '#', sizeof out);
        int span_len = -5;
        EXPECT_EQ(pdu_format_span(r.in, out, r.out_size, &span_len), -1);
        EXPECT_EQ(out[0], '#');
        EXPECT_EQ(span_len, -5);
    }
}

// A PDU that would not fit the caller's buffer is refused, not cut.
TEST(pdu_format_span, refuses_an_output_too_small_for_this_pdu)
{
    const std::string text(140, 'a');
    // A full 8-bit span: 153 octets give 306 digits, and with the Ctrl-Z and the terminator 308
    // bytes are needed. A buffer of 250 is larger than the 199 refused above even for "hi", so
    // this refusal has to come from the size of this PDU.
    pdu_span_input in = span_input("+4912345678", 1, text);
    char out[511];
    memset(out, '#', sizeof out);
    int span_len = 0;
    EXPECT_EQ(pdu_format_span(in, out, 250, &span_len), -1);
    EXPECT_EQ(out[0], '#');
    ASSERT_EQ(pdu_format_span(in, out, sizeof out, &span_len), 1);
    // Eight one-octet fields, five of digits, 140 of user data, then Ctrl-Z.
    EXPECT_EQ(strlen(out), 2 * (8 + 5 + 140) + 1u);
    EXPECT_EQ(span_len, 140);
}

// Both numbers in a marker are written as wide as the total, so 2 of 12 becomes "(02of12)". All
// spans of a job therefore lose the same room, and the room can be known before the spans are cut.
// In UCS2 each character is four hex digits, which makes "(2of3)" 24 digits long.
TEST(span_layout, markers)
{
    struct row {
        int enctype;
        int span;
        int total;
        const char *marker;
    };
    const row rows[] = {
        {0, 2, 3, "(2of3)"},
        {1, 9, 9, "(9of9)"},
        {0, 2, 12, "(02of12)"},
        {0, 12, 12, "(12of12)"},
        {0, 7, 120, "(007of120)"},
        {2, 2, 3, "00280032006F006600330029"},
        {3, 2, 12,
         "0028003000320"
         "06F0066"
         "003100320029"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.marker);
        char out[64];
        int n = span_marker_format(r.enctype, r.span, r.total, out, sizeof out);
        EXPECT_EQ(std::string(out), r.marker);
        EXPECT_EQ(n, static_cast<int>(strlen(r.marker)));
        // The room set aside when counting spans must equal the marker written later; if the two
        // differed, the cuts would no longer match the announced total.
        EXPECT_EQ(n, span_reserve(r.enctype, false, r.total));
    }
    // "(2of3)" fills six characters and leaves no place for the terminator.
    char small[6];
    EXPECT_EQ(span_marker_format(0, 2, 3, small, sizeof small), -1);
    EXPECT_EQ(span_marker_format(0, 4, 3, small, sizeof small), -1);
}

// The expected totals sit on both sides of the points where another span is needed, or where the
// marker grows and leaves less room in every span.
TEST(span_layout, span_counts)
{
    struct row {
        int sms_len;
        int enctype;
        bool header;
        int total;
    };
    // For 7-bit text a header leaves 153 of 160 septets. A marker leaves 154 up to 9 spans, 152 up
    // to 99 and 150 from 100 on. So 1386 is 9 x 154, and 15048 is 99 x 152; one septet more needs
    // the wider marker, and 100 x 150 is only 15000, which is why the total jumps from 99 to 101.
    // UCS2 lengths count hex digits: 2304 is 9 x 256.
    const row rows[] = {
        {0, 0, false, 1},    {160, 0, false, 1},  {160, 0, true, 1},     {161, 0, true, 2},
        {300, 0, true, 2},   {300, 0, false, 2},  {306, 0, true, 2},     {307, 0, true, 3},
        {308, 0, false, 2},  {309, 0, false, 3},  {1386, 0, false, 9},   {1387, 0, false, 10},
        {1377, 0, true, 9},  {1378, 0, true, 10}, {15048, 0, false, 99}, {15049, 0, false, 101},
        {140, 1, false, 1},  {141, 1, true, 2},   {1206, 1, false, 9},   {1207, 1, false, 10},
        {1207, 1, true, 10}, {280, 2, false, 1},  {2304, 2, false, 9},   {2305, 2, false, 10},
        {2305, 4, true, 10}, {2560, 4, true, 10}, {2561, 4, true, 11},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(span_total(r.sms_len, r.enctype, r.header), r.total)
            << r.sms_len << " units, enctype " << r.enctype << ", header " << r.header;
    }
}

// What the receiving side makes of one SMS-SUBMIT: its fields read back, the header, and the
// span's text in the units it was sent in (7-bit codes unpacked bit by bit here, on their own).
struct peer_view {
    bool has_header = false;
    // These stay at -1 when the PDU has no header.
    int ref = -1, total = -1, seq = -1;
    int dcs = -1;
    std::string number;
    std::string text;
};

// The index counts octets, not characters: octet 3 is made of digits 6 and 7.
int octet_at(const std::string &hex, size_t i)
{
    return static_cast<int>(strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16));
}

::testing::AssertionResult read_as_peer(const std::string &pdu_with_z, peer_view *v)
{
    if (pdu_with_z.empty() || pdu_with_z.back() != '\x1a') {
        return ::testing::AssertionFailure() << "no Ctrl-Z at the end";
    }
    std::string hex = pdu_with_z.substr(0, pdu_with_z.size() - 1);
    // An odd number of digits would leave half an octet, and the octet reads below would no longer
    // line up with the fields.
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || hex.size() % 2) {
        return ::testing::AssertionFailure() << "not whole hex octets: " << hex;
    }
    // The position moves forward one octet with each field read, so the reads below must stay in
    // the order of the PDU's fields.
    size_t i = 0;
    if (octet_at(hex, i++) != 0) {
        return ::testing::AssertionFailure() << "service centre present";
    }
    int fo = octet_at(hex, i++);
    // The two lowest bits give the message type; 01 in this direction is SMS-SUBMIT.
    if ((fo & 0x03) != 0x01) {
        return ::testing::AssertionFailure() << "not an SMS-SUBMIT";
    }
    v->has_header = (fo & 0x40) != 0;
    i++; // TP-MR
    // Counts digits, not octets: 3 digits take two octets.
    int digits = octet_at(hex, i++);
    int type = octet_at(hex, i++);
    // The low half of each octet comes first. For 21 f3 with 3 digits this gives 1, 2 and 3, and
    // the last high half is skipped because it is the filler. The digits are appended, so the
    // caller must pass a fresh view for each PDU.
    for (int d = 0; d < (digits + 1) / 2; ++d) {
        int o = octet_at(hex, i++);
        v->number += static_cast<char>('0' + (o & 0x0F));
        if (2 * d + 1 < digits) {
            v->number += static_cast<char>('0' + (o >> 4));
        }
    }
    if (type == 0x91) {
        v->number = "+" + v->number;
    }
    i++; // TP-PID
    v->dcs = octet_at(hex, i++);
    int udl = octet_at(hex, i++);
    // 7-bit lengths count septets and are rounded up to whole octets: 9 septets are 63 bits, so 8
    // octets. With the other codings the length is already in octets.
    size_t ud_octets =
        v->dcs == 0 ? (7 * static_cast<size_t>(udl) + 7) / 8 : static_cast<size_t>(udl);
    // Compared for equality, so both missing octets and extra ones behind the text are caught.
    if (hex.size() / 2 - i != ud_octets) {
        return ::testing::AssertionFailure()
               << "user data is " << hex.size() / 2 - i << " octets, length says " << ud_octets;
    }
    size_t ud = i;
    int header_octets = 0;
    if (v->has_header) {
        // Only the one header the encoder writes is accepted: five octets after the length, with
        // element 00 of three octets holding the reference, the total and the number of this span.
        int udhl = octet_at(hex, ud);
        if (udhl != 5 || octet_at(hex, ud + 1) != 0 || octet_at(hex, ud + 2) != 3) {
            return ::testing::AssertionFailure() << "unexpected header";
        }
        v->ref = octet_at(hex, ud + 3);
        v->total = octet_at(hex, ud + 4);
        v->seq = octet_at(hex, ud + 5);
        header_octets = udhl + 1;
    }
    if (v->dcs == 0) {
        // Septets taken up by the header, rounded up to include the fill bit: (48 + 6) / 7 is 7.
        // Without a header it is 6 / 7, which is 0.
        int skip = (8 * header_octets + 6) / 7;
        for (int s = skip; s < udl; ++s) {
            int code = 0;
            for (int b = 0; b < 7; ++b) {
                // Bit b of septet s is bit 7s + b of the user data, counted from the lowest bit of
                // the first octet. The first text septet behind a header is number 7, so it starts
                // at bit 49, in octet 6 one place up. Walking single bits is slow but shares
                // nothing with the encoder's packing, so a mistake there cannot cancel itself out
                // here.
                size_t bit = 7 * static_cast<size_t>(s) + static_cast<size_t>(b);
                code |= ((octet_at(hex, ud + bit / 8) >> (bit % 8)) & 1) << b;
            }
            v->text += static_cast<char>(code);
        }
    } else if (v->dcs == 4) {
        for (size_t o = ud + static_cast<size_t>(header_octets); o < ud + ud_octets; ++o) {
            v->text += static_cast<char>(octet_at(hex, o));
        }
    } else {
        // UCS2 text stays in hex digits, the unit in which it was handed to the encoder, so the
        // two can be compared directly.
        v->text = hex.substr(2 * (ud + static_cast<size_t>(header_octets)));
    }
    return ::testing::AssertionSuccess();
}

// Whole jobs, span by span as the sender walks them: the peer gets every text unit exactly
// once and in order, and the markers or headers number the spans the count announced.
TEST(pdu_format_span, every_span_of_a_job_reaches_the_peer_once)
{
    struct row {
        int enctype;
        bool combine;
        int sms_len;
    };
    // The lengths lie at and just past the points where the total changes, such as 1377 and 1378
    // with a header. The UCS2 lengths are multiples of four digits, so they hold whole characters.
    const row rows[] = {
        {0, true, 300},   {0, false, 300},  {0, false, 308},  {0, true, 1377},  {0, true, 1378},
        {0, false, 1386}, {0, false, 1387}, {0, false, 5119}, {0, true, 5119},  {1, false, 1207},
        {1, true, 1207},  {1, false, 3000}, {2, false, 2304}, {2, false, 2308}, {2, true, 2308},
        {2, false, 5116}, {0, true, 160},   {1, false, 140},  {2, true, 280},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("enctype " + std::to_string(r.enctype) + " combine " +
                     std::to_string(r.combine) + " length " + std::to_string(r.sms_len));
        std::string text;
        for (int k = 0; k < r.sms_len; ++k) {
            if (r.enctype >= 2) {
                text += "0123456789abcdef"[k % 16];
            } else {
                // Stepping by 7 modulo 128 and by 13 modulo 256 runs through every possible code
                // before repeating. The texts thus contain zeros, and the 7-bit ones escape codes:
                // k = 77 gives 539, which leaves 27. They must be handled by length, not as C
                // strings.
                text += static_cast<char>(r.enctype == 0 ? (k * 7) % 128 : (k * 13) % 256);
            }
        }
        bool header = r.combine; // PDU mode throughout
        // The 7-bit texts hold escape codes: the count comes from the cuts themselves.
        int total = span_total_of_text(text.data(), r.sms_len, r.enctype, header);
        pdu_span_input in = span_input("+4912345", r.enctype, text, total, 1, r.combine, 9);
        std::string received;
        int pos = 0;
        for (int span = 1; span <= total; ++span) {
            SCOPED_TRACE("span " + std::to_string(span) + " of " + std::to_string(total));
            in.span = span;
            // The next span starts where the encoder said the last one ended. Cuts can move to
            // keep an escape pair whole, so the start cannot be worked out as a multiple of the
            // span length.
            in.span_pos = pos;
            char out[511];
            int span_len = 0;
            ASSERT_EQ(pdu_format_span(in, out, sizeof out, &span_len), 1);
            // An empty span would leave the position where it was, and the job would never get
            // further.
            ASSERT_GT(span_len, 0);
            peer_view v;
            ASSERT_TRUE(read_as_peer(out, &v));
            EXPECT_EQ(v.number, "+4912345");
            std::string body = v.text;
            // A job that fits into one span carries neither header nor marker, even with combine
            // set, so such rows skip both branches.
            if (total > 1 && header) {
                EXPECT_TRUE(v.has_header);
                EXPECT_EQ(v.ref, 9);
                EXPECT_EQ(v.total, total);
                EXPECT_EQ(v.seq, span);
            } else if (total > 1) {
                EXPECT_FALSE(v.has_header);
                char marker[64];
                int n = span_marker_format(r.enctype, span, total, marker, sizeof marker);
                ASSERT_GT(n, 0);
                // The marker has to be at the very front; only then can it be cut off to leave the
                // span's own text.
                ASSERT_EQ(body.compare(0, static_cast<size_t>(n), marker), 0) << body.substr(0, 40);
                body = body.substr(static_cast<size_t>(n));
            }
            EXPECT_EQ(body.size(), static_cast<size_t>(span_len));
            // The last span is left out because the generated text itself may stop right after an
            // escape code.
            if (r.enctype == 0 && span < total) {
                size_t i = 0;
                while (i < body.size()) {
                    // An escape code takes the next character with it. If it were the last code of
                    // the span, the count would step one past the end and differ from the size.
                    i += body[i] == span_escape_code ? 2 : 1;
                }
                EXPECT_EQ(i, body.size()) << "span ends inside an escape pair";
            }
            received += body;
            pos += span_len;
        }
        EXPECT_EQ(pos, r.sms_len);
        // Compares as a plain condition so that a failure prints this message and not thousands of
        // unprintable characters.
        EXPECT_TRUE(received == text) << "the spans do not give back the text";
    }
}

// An escape code and its character stay in one span; the count follows the cut.
TEST(pdu_format_span, escape_pair_is_never_split)
{
    // The escape code and the character it changes, two septets in all. The parenthesis is no hex
    // digit, so it ends the \x1b in the literal.
    const std::string brace = "\x1b(";
    struct row {
        const char *name;
        std::string text;
        bool combine;
        std::vector<int> spans;
    };
    // With a header a span holds 153 septets. After 152 letters the escape code would take the
    // last place and its character would slip into the next span, so the cut moves back to 152,
    // leaving 2 + 10 = 12. In the row that costs a span, 306 septets would fit two spans by
    // arithmetic, but the early cut leaves one letter over for a third.
    const row rows[] = {
        {"pair across the header cut",
         std::string(152, 'a') + brace + std::string(10, 'b'),
         true,
         {152, 12}},
        {"pair across the marker cut",
         std::string(153, 'a') + brace + std::string(10, 'b'),
         false,
         {153, 12}},
        {"pair just inside the span",
         std::string(151, 'a') + brace + std::string(10, 'b'),
         true,
         {153, 10}},
        {"the cut costs a span",
         std::string(152, 'a') + brace + std::string(152, 'b'),
         true,
         {152, 153, 1}},
        {"pairs in a row",
         std::string(150, 'a') + brace + brace + std::string(10, 'b'),
         true,
         {152, 12}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const int len = static_cast<int>(r.text.size());
        int total = span_total_of_text(r.text.data(), len, 0, r.combine);
        EXPECT_EQ(total, static_cast<int>(r.spans.size()));
        pdu_span_input in = span_input("+4912345", 0, r.text, total, 1, r.combine, 9);
        int pos = 0;
        // Stops at the shorter of the two counts, so that a wrong total is reported as a failed
        // check and does not index past the expected lengths.
        for (int span = 1; span <= total && span <= static_cast<int>(r.spans.size()); ++span) {
            in.span = span;
            in.span_pos = pos;
            char out[511];
            int span_len = 0;
            ASSERT_EQ(pdu_format_span(in, out, sizeof out, &span_len), 1);
            EXPECT_EQ(span_len, r.spans[static_cast<size_t>(span - 1)]) << "span " << span;
            pos += span_len;
        }
        EXPECT_EQ(pos, len);
    }
}

// With a header the first span takes 153 of 300 and the second the remaining 147. With markers a
// span holds 154, so 308 fills two spans exactly.
TEST(pdu_format_span, span_lengths_of_a_two_span_job)
{
    std::string text(308, 'a');
    struct row {
        int len;
        bool combine;
        int span_pos;
        int expected;
    };
    const row rows[] = {{300, true, 0, 153},
                        {300, false, 0, 154},
                        {308, false, 0, 154},
                        {308, false, 154, 154},
                        {300, true, 153, 147}};
    for (const auto &r : rows) {
        // Kept in a named string for as long as the span description points into it.
        const std::string t = text.substr(0, static_cast<size_t>(r.len));
        pdu_span_input in = span_input("+123", 0, t, 2, r.span_pos == 0 ? 1 : 2, r.combine);
        in.span_pos = r.span_pos;
        char out[511];
        int span_len = 0;
        ASSERT_EQ(pdu_format_span(in, out, sizeof out, &span_len), 1);
        EXPECT_EQ(span_len, r.expected) << r.len << " " << r.combine << " " << r.span_pos;
    }
}

TEST(PDU_format_phonenumber, table)
{
    struct row {
        const char *number;
        size_t size;
        int result;
        const char *out;
    };
    // As in the parser, digits go out in pairs, so 5 digits need 6 characters and a terminator,
    // and a size of 6 is refused. A leading plus sign is skipped and takes no room. Success is 1
    // here, not the 0 that PDU_parse_phonenumber returns.
    const row rows[] = {
        {"12345", 7, 1, "2143f5"},
        {"+12345", 7, 1, "2143f5"},
        {"1234", 6, 1, "2143"},
        {"12345", 6, -1, "##"},
        {"", 2, 1, ""},
        {"4912345678", 12, 1, "9421436587"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.number);
        char out[16];
        memset(out, '#', sizeof out);
        // Makes the untouched buffer read as "##", which is what a refused row expects to find.
        out[2] = '\0';
        EXPECT_EQ(PDU_format_phonenumber(r.number, out, r.size), r.result);
        EXPECT_STREQ(out, r.out);
    }
}

// The record-taking entry: the number checks first, then the span.
class pdu_format_data_test : public modem_fixture
{
  protected:
    // A record for the single-span text "hi". The blank inside the number is there so that tests
    // can see it cleaned, and the filled buffer shows whether a call wrote to it.
    pdu_format_data_test()
    {
        node.enctype = 0;
        node.total_spans = 1;
        node.span = 1;
        node.max_span_len = 160;
        copy_text(node.send_number, "+1 23");
        (void)node.sms_text.assign("hi", 2);
        node.sms_len = 2;
        memset(out, '#', sizeof out);
    }
    // Each line appears, in this order, with the function named as the caller knows it.
    void expect_traces_in_order(const std::vector<std::string> &lines)
    {
        size_t at = 0;
        const auto &records = logs.records();
        for (const auto &line : lines) {
            // The search goes on from the record that matched last, so other records may lie
            // between the expected lines, but a line logged too early is not found again. Once one
            // line is missing, the position is at the end and the lines after it fail as well.
            while (at < records.size() && records[at].message.find(line) == std::string::npos) {
                ++at;
            }
            EXPECT_LT(at, records.size()) << "missing or out of order: " << line << "\n"
                                          << logs.dump();
        }
    }

    sendqueue_node node{};
    char out[511];
};

// The cleaned number is written back into the record, and the span length is stored there for
// working out where the next span starts.
TEST_F(pdu_format_data_test, builds_the_span_with_the_cleaned_number)
{
    ASSERT_EQ(PDU_format_data(out, sizeof out, &node), 1);
    EXPECT_STREQ(out, "000100039121f3000002e834\x1a");
    EXPECT_STREQ(node.send_number, "+123");
    EXPECT_EQ(node.last_span_len, 2);
    // The modem is told the octets after the service-centre field.
    EXPECT_EQ(static_cast<int>(strlen(out)) / 2 - 1, 11);
    expect_traces_in_order({
        "PDU_format_data: tty[]: Span's text length: 2, max span length: 160",
        "PDU_format_data: tty[]: Format message for PDU send. number: [+123]",
        "PDU_format_data: tty[]: Format message for PDU send. span_pos: [NULL]",
        "PDU_format_data: tty[]: pdu_combine_send: 0",
        "PDU_format_data: tty[]: Found leading + sign in phone number. Reduce number length.",
        "PDU_format_phonenumber: tty[]: Found leading + sign in phone number. Skip plus sign.",
        "PDU_format_phonenumber: tty[]: formated_number: [21f3]",
        "PDU_format_data: tty[]: Not multi-span. Add user data length.",
        "PDU_format_data: tty[]: Copy span's text to buffer. sms_text: [hi], span_pos: 0, "
        "send_len: 2",
        "PDU_format_data: tty[]: pack message to 7 bit data. Message: [hi]",
    });
}

// A number that fails its check returns 0, which callers can tell from the -1 of a span that could
// not be built. The record's span length stays 0, so the job does not move forward.
TEST_F(pdu_format_data_test, digit_limit_refusal_writes_one_fail_log_entry)
{
    modem_state.max_dial_digits = 2;
    EXPECT_EQ(PDU_format_data(out, sizeof out, &node), 0);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(node.last_span_len, 0);
    EXPECT_TRUE(
        logs.contains("Message failed to send, International dialing number failure: [+123]"))
        << logs.dump();
    // Counted rather than searched for, because a second entry for the same message would be a
    // failure too.
    int entries = 0;
    for (const auto &rec : logs.records()) {
        if ((rec.priority & 0x07) == LOG_INFO && rec.message.find("faillog") != std::string::npos &&
            rec.message.find("International messaging is disabled, message cannot be sent.") !=
                std::string::npos) {
            ++entries;
        }
    }
    EXPECT_EQ(entries, 1) << logs.dump();
}

TEST_F(pdu_format_data_test, number_without_digits_is_refused_without_fail_log)
{
    // Cleaning removes all of these characters, which is why the log shows an empty number between
    // the brackets.
    copy_text(node.send_number, "call me");
    EXPECT_EQ(PDU_format_data(out, sizeof out, &node), 0);
    EXPECT_EQ(out[0], '#');
    EXPECT_TRUE(logs.contains("Message failed to send, Invalid phone number: []")) << logs.dump();
    EXPECT_FALSE(logs.contains("faillog"));
}

TEST_F(pdu_format_data_test, small_output_fails_untouched_after_the_number_checks)
{
    EXPECT_EQ(PDU_format_data(out, 199, &node), -1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(node.last_span_len, 0);
    // The buffer is still too small, yet the result changes from -1 to 0: the digit limit is
    // checked before the output size.
    modem_state.max_dial_digits = 2;
    EXPECT_EQ(PDU_format_data(out, 199, &node), 0);
}

TEST_F(pdu_format_data_test, later_span_of_a_combined_job)
{
    (void)node.sms_text.assign(std::string(400, 'a').c_str(), 400);
    // Shorter than the 400 characters stored, so the span must end by this length: 300 - 153
    // leaves 147, not a full 153.
    node.sms_len = 300;
    node.total_spans = 2;
    node.span = 2;
    node.span_pos = 153;
    node.pdu_combine_send = 1;
    node.span_pdu_ref = 5;
    ASSERT_EQ(PDU_format_data(out, sizeof out, &node), 1);
    EXPECT_EQ(node.last_span_len, 147);
    // The length octet 9a is 154, the 147 septets of text and 7 for the header. The header carries
    // reference 05, total 02 and span 02.
    EXPECT_EQ(std::string(out).substr(0, 32), "004100039121f300009a"
                                              "050003050202");
    expect_traces_in_order({
        "PDU_format_data: tty[]: Multi-span message. Adjust text length. Text length: 147",
        "PDU_format_data: tty[]: Format message for PDU send. span_pos: [153]",
        "PDU_format_data: tty[]: pdu_combine_send: 1",
        "PDU_format_data: tty[]: Multi-span message. Spans: 2, Total Spans: 2",
        "PDU_format_data: tty[]: Use UDH to combine spans.",
    });
}

} // namespace
