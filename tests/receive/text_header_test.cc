#include "daemon/receive/text_header.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/modem/modem_reader.h"
#include "tests/receive/cmt_text.h"

namespace
{

// What the parser must find: the fault, the record's fields and the body.
struct header_case {
    const char *name;
    std::string text;
    bool hex_text;
    int user_enctype;
    header_fault fault;
    const char *address; // nullptr: the address was not read
    const char *date;
    const char *time;
    int enctype;
    bool has_header;
    const char *body; // nullptr: no body to hand on
};

const header_case cmt_cases[] = {
    {"7-bit", cmt("145,4,0,0,\"+4911\",145,5", "Hello"), false, 0, header_fault::none, "+12345",
     "24/01/02", "10:11:12", 0, false, "Hello"},
    {"UCS2 takes four digits a character", cmt("145,4,0,8,\"+4911\",145,2", "00480069"), false, 0,
     header_fault::none, "+12345", "24/01/02", "10:11:12", 2, false, "00480069"},
    {"hex text takes two digits a character", cmt("145,4,0,0,\"+4911\",145,2", "4869"), true, 0,
     header_fault::none, "+12345", "24/01/02", "10:11:12", 0, false, "4869"},
    {"other coding takes the user's encoding", cmt("145,4,0,17,\"+4911\",145,2", "Hi"), false, 1,
     header_fault::none, "+12345", "24/01/02", "10:11:12", 1, false, "Hi"},
    {"header bit marks a part", cmt("145,68,0,8,\"+4911\",145,1", "0048"), false, 0,
     header_fault::none, "+12345", "24/01/02", "10:11:12", 2, true, "0048"},
    {"MMS", cmt("145,68,0,245,\"+4911\",145,5", "Hello"), false, 0, header_fault::mms, "+12345",
     "24/01/02", "10:11:12", 0, true, nullptr},
    {"zero length", cmt("145,4,0,0,\"+4911\",145,0", ""), false, 0, header_fault::zero_length,
     "+12345", "24/01/02", "10:11:12", 0, false, nullptr},
    {"negative length", cmt("145,4,0,0,\"+4911\",145,-5", "Hello"), false, 0,
     header_fault::bad_length, "+12345", "24/01/02", "10:11:12", 0, false, nullptr},
    {"incomplete body", cmt("145,4,0,0,\"+4911\",145,10", "Hello"), false, 0,
     header_fault::incomplete, "+12345", "24/01/02", "10:11:12", 0, false, nullptr},
    {"body beyond 320 bytes", cmt("145,4,0,8,\"+4911\",145,81", std::string(324, '0')), false, 0,
     header_fault::text_too_long, "+12345", "24/01/02", "10:11:12", 2, false, nullptr},
    {"no AT+CSDH=1 fields", "\r\n+CMT: \"+12345\",," + stamp + "\r\nHello\r\n", false, 0,
     header_fault::lost_csdh, "+12345", "24/01/02", "10:11:12", 0, false, nullptr},
    {"sca beyond 32 characters", cmt("145,4,0,0,\"+" + std::string(32, '4') + "\",145,5", "Hello"),
     false, 0, header_fault::lost_csdh, "+12345", "24/01/02", "10:11:12", 0, false, nullptr},
    {"empty address", "\r\n+CMT: \"\",," + stamp + ",145,4,0,0,\"+4911\",145,5\r\nHello\r\n", false,
     0, header_fault::malformed, nullptr, "", "", 0, false, nullptr},
    {"address of 51 characters",
     "\r\n+CMT: \"" + std::string(51, '1') + "\",," + stamp +
         ",145,4,0,0,\"+4911\",145,5\r\nHi\r\n",
     false, 0, header_fault::address_too_long, nullptr, "", "", 0, false, nullptr},
    {"date of seven characters",
     "\r\n+CMT: \"+12345\",,\"24/01/2,10:11:12+04\",145,4,0,0,\"+4911\",145,5\r\nHello\r\n", false,
     0, header_fault::malformed, "+12345", "", "", 0, false, nullptr},
    {"no +CMT: at all", "\r\n+CMTI: \"SM\",1\r\n", false, 0, header_fault::malformed, nullptr, "",
     "", 0, false, nullptr},
};

void expect_header(const header_case &c, const text_header &h)
{
    EXPECT_EQ(h.fault, c.fault);
    EXPECT_EQ(h.address_seen, c.address != nullptr);
    if (c.address != nullptr) {
        EXPECT_EQ(h.message.address, c.address);
    }
    EXPECT_EQ(h.message.date, c.date);
    EXPECT_EQ(h.message.time, c.time);
    EXPECT_EQ(h.message.enctype, c.enctype);
    EXPECT_EQ(h.message.has_header, c.has_header);
    EXPECT_TRUE(h.message.text.empty());
    if (c.body != nullptr) {
        ASSERT_NE(h.body, nullptr);
        EXPECT_EQ(std::string(h.body, h.body_len), c.body);
    }
}

TEST(cmt_text_header, table)
{
    for (const auto &c : cmt_cases) {
        SCOPED_TRACE(c.name);
        text_reading r;
        r.hex_text = c.hex_text;
        r.user_enctype = c.user_enctype;
        expect_header(c, parse_cmt_text_header(c.text.c_str(), r));
    }
}

TEST(cmt_text_header, address_too_long_gives_its_length)
{
    std::string text = "\r\n+CMT: \"" + std::string(60, '1') + "\",," + stamp +
                       ",145,4,0,0,\"+4911\",145,5\r\nHi\r\n";
    EXPECT_EQ(parse_cmt_text_header(text.c_str(), text_reading{}).address_len, 60);
}

const std::string cmgr_head = "+CMGR: \"REC UNREAD\",\"+12345\",,\"24/01/02,10:11:12+04\",145,4,0,";

const header_case cmgr_cases[] = {
    {"text mode", cmgr_head + "0,\"+4911\",145,5\r\nHello\r\n\r\nOK\r\n", false, 0,
     header_fault::none, "+12345", "24/01/02", "10:11:12", 0, false, "Hello"},
    {"UCS2", cmgr_head + "8,\"+4911\",145,2\r\n00480069\r\n\r\nOK\r\n", false, 0,
     header_fault::none, "+12345", "24/01/02", "10:11:12", 2, false, "00480069"},
    {"other coding takes the user's encoding", cmgr_head + "17,\"+4911\",145,2\r\nHi\r\n\r\nOK\r\n",
     false, 1, header_fault::none, "+12345", "24/01/02", "10:11:12", 1, false, "Hi"},
    {"MMS",
     "+CMGR: \"REC UNREAD\",\"+12345\",,\"24/01/02,10:11:12+04\",145,68,0,245,\"+4911\",145,5\r\n"
     "Hello\r\n\r\nOK\r\n",
     false, 0, header_fault::mms, "+12345", "24/01/02", "10:11:12", 0, true, nullptr},
    {"no AT+CSDH=1 fields",
     "+CMGR: \"REC UNREAD\",\"+12345\",,\"24/01/02,10:11:12+04\"\r\nHello\r\n\r\nOK\r\n", false, 0,
     header_fault::lost_csdh, "+12345", "24/01/02", "10:11:12", 0, false, nullptr},
    {"no service centre",
     "+CMGR: \"REC UNREAD\",\"+12345\",,\"24/01/02,10:11:12+04\",145,4,0,0\r\nHello\r\n\r\nOK\r\n",
     false, 0, header_fault::no_service_centre, "+12345", "24/01/02", "10:11:12", 0, false,
     nullptr},
    {"321 characters",
     cmgr_head + "0,\"+4911\",145,321\r\n" + std::string(321, 'y') + "\r\n\r\nOK\r\n", false, 0,
     header_fault::text_too_long, "+12345", "24/01/02", "10:11:12", 0, false, nullptr},
    {"body shorter than announced", cmgr_head + "0,\"+4911\",145,9\r\nHello\r\n", false, 0,
     header_fault::malformed, "+12345", "24/01/02", "10:11:12", 0, false, nullptr},
    {"stored outgoing",
     "+CMGR: \"STO UNSENT\",\"+12345\",,145,17,0,0,167,\"+4911\",145,5\r\nHello"
     "\r\n\r\nOK\r\n",
     false, 0, header_fault::not_received, nullptr, "", "", 0, false, nullptr},
    {"address beyond the number buffer",
     "+CMGR: \"REC UNREAD\",\"+" + std::string(60, '1') +
         "\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,5\r\nHello\r\n\r\nOK\r\n",
     false, 0, header_fault::address_too_long, nullptr, "", "", 0, false, nullptr},
};

// The first +CMGR: message of a text, framed as the reader frames it.
modem_unit first_cmgr(const std::string &text)
{
    modem_unit first;
    for_each_unit(
        text.c_str(),
        [](const modem_unit &u, void *ctx) {
            auto *out = static_cast<modem_unit *>(ctx);
            if (out->head_len == 0 && u.kind == unit_kind::message) {
                *out = u;
            }
        },
        &first);
    return first;
}

TEST(cmgr_text_header, table)
{
    for (const auto &c : cmgr_cases) {
        SCOPED_TRACE(c.name);
        text_reading r;
        r.user_enctype = c.user_enctype;
        modem_unit u = first_cmgr(c.text);
        ASSERT_GT(u.head_len, 0u);
        expect_header(c, parse_cmgr_text_header(u, r));
    }
}

TEST(cmgr_text_header, address_date_and_time_must_leave_room_in_the_datagram)
{
    // "SMSG<n>^|^+12345^|^<date>^|^10:11:12": 649 characters with one digit, 650 with two.
    std::string stamp_of(621, '9');
    std::string text = "+CMGR: \"REC UNREAD\",\"+12345\",,\"" + stamp_of +
                       ",10:11:12+04\",145,4,0,0,\"+4911\",145,2\r\nHi\r\n\r\nOK\r\n";
    modem_unit u = first_cmgr(text);
    text_reading r;
    r.modem_index = 0;
    EXPECT_EQ(parse_cmgr_text_header(u, r).fault, header_fault::none);
    r.modem_index = 10; // one digit more, one character too many
    EXPECT_EQ(parse_cmgr_text_header(u, r).fault, header_fault::no_room);
}

} // namespace
