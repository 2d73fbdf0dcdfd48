/*
 * Checks what livelog and sms_event_log write, and what sms_event_log does to the text buffer it
 * is given. info_records keeps only the info records of the captured log, so exact comparisons are
 * not disturbed by the debug mirror of the same line.
 */
#include "daemon/modem/msglog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "tests/support/fixture.h"

namespace
{
using msglog = modem_fixture;

std::vector<std::string> info_records(const log_capture &logs)
{
    std::vector<std::string> out;
    for (const auto &r : logs.records()) {
        // A syslog priority may also carry a facility; the mask leaves only the level to compare.
        if ((r.priority & LOG_PRIMASK) == LOG_INFO) {
            out.push_back(r.message);
        }
    }
    return out;
}

TEST_F(msglog, live_log_writes_one_info_line_and_a_level_one_mirror)
{
    livelog("\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "RECV");
    EXPECT_EQ(info_records(logs),
              (std::vector<std::string>{"livelog: [RECV] : \r\n+CSQ: 17,99\r\n\r\nOK\r\n"}));
    EXPECT_TRUE(logs.contains("debug: utilities: "));
    EXPECT_TRUE(
        logs.contains(": livelog: tty[]: livelog: [RECV] : [\r\n+CSQ: 17,99\r\n\r\nOK\r\n]"))
        << logs.dump();
}

TEST_F(msglog, live_log_is_written_whatever_the_level)
{
    root.write_file("/var/config/general_conf", "log_level=0\n");
    clock.advance_ms(61000); // past the level reread
    livelog("AT+CSQ", "SEND");
    EXPECT_EQ(info_records(logs), (std::vector<std::string>{"livelog: [SEND] : AT+CSQ"}));
}

// The cut falls at the first OK even when it belongs to the message: "Is it OK" followed by the
// modem's own OK becomes "Is it ". Only "RECV FROM" cuts; a failed "OK then" stays whole.
TEST_F(msglog, received_text_is_cut_at_its_first_ok_and_nothing_else_is)
{
    struct event_case {
        const char *direction;
        const char *log_name;
        const char *text;
        const char *line;
        const char *left_in_buffer;
    };
    const event_case cases[] = {
        {"RECV FROM", "recvlog", "Is it OK\r\n\r\nOK\r\n",
         "recvlog: [RECV FROM] : +4912345 : [MSG] : Is it ", "Is it "},
        {"RECV FROM", "recvlog", "hello", "recvlog: [RECV FROM] : +4912345 : [MSG] : hello",
         "hello"},
        {"SENT TO", "sentlog", "Is it OK", "sentlog: [SENT TO] : +4912345 : [MSG] : Is it OK",
         "Is it OK"},
        {"FAILED TO", "faillog", "OK then", "faillog: [FAILED TO] : +4912345 : [MSG] : OK then",
         "OK then"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        logs.clear();
        char text[64];
        // Each case gets a fresh writable copy, because the cut is made in the caller's buffer, as
        // the last check of the loop shows.
        snprintf(text, sizeof text, "%s", c.text);
        sms_event_log("+4912345", c.direction, c.log_name, text);
        EXPECT_EQ(info_records(logs), (std::vector<std::string>{c.line}));
        EXPECT_STREQ(text, c.left_in_buffer);
    }
}

TEST_F(msglog, a_literal_reason_text_can_be_logged)
{
    sms_event_log("+4912345", "FAILED TO", "faillog",
                  "International messaging is disabled, message cannot be sent.");
    EXPECT_EQ(info_records(logs),
              (std::vector<std::string>{"faillog: [FAILED TO] : +4912345 : [MSG] : International "
                                        "messaging is disabled, message cannot be sent."}));
    // A const text cannot be shortened in place, so the cut shows only in the log line, which ends
    // after "fine, ".
    const char *received = "fine, OK";
    sms_event_log("+1", "RECV FROM", "recvlog", received);
    EXPECT_TRUE(logs.contains("recvlog: [RECV FROM] : +1 : [MSG] : fine, "));
    EXPECT_FALSE(logs.contains("fine, OK"));
}
} // namespace
