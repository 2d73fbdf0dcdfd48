#include "daemon/modem/link_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common-quillpost/text.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/receive/receive_setup.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"

namespace
{
std::vector<std::string> seen;

void note_message(const modem_unit &u)
{
    // The head is copied by its length, which leaves out the line end and a message's text: "hi"
    // does not appear in the expected list.
    seen.push_back("message " + std::string(u.head(), u.head_len));
}

void note_line(const modem_unit &u)
{
    seen.push_back("line " + std::string(u.head(), u.head_len));
}

void note_other(const modem_unit &u)
{
    seen.push_back("other " + std::string(u.head(), u.head_len));
}

int pushed_runs = 0;
void count_pushed()
{
    ++pushed_runs;
}
// Returns 1 to be told apart from the 0 that an unregistered duty gives.
int storage_check()
{
    return 1;
}

// Each test starts from an empty table and leaves the receive side registered, as every
// fixture expects.
class link_hooks : public modem_fixture
{
  protected:
    link_hooks()
    {
        link_clear_registrations();
        seen.clear();
        pushed_runs = 0;
    }
    // Clears this test's handlers before registering the receive side again, so they do not stay
    // behind in the table.
    ~link_hooks() override
    {
        link_clear_registrations();
        receive_register_with_modem_link();
    }
};

// A pushed message cannot wait for what was announced before it: it goes first, and the
// rest keeps its order.
TEST_F(link_hooks, queued_results_reach_the_handler_of_their_prefix_and_kind_messages_first)
{
    ASSERT_TRUE(link_register_unsolicited(unit_kind::message, "+CMT:", note_message));
    ASSERT_TRUE(link_register_unsolicited(unit_kind::line, "+CMTI:", note_line));
    queue_events_in(
        "\r\n+CMTI: \"SM\",3\r\n"
        "\r\n+CMT: \"+123\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+49\",145,2\r\nhi\r\n"
        "\r\n+CMTI: \"SM\",4\r\n"
        "\r\n+CMT: \"+456\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+49\",145,2\r\nho\r\n");
    dispatch_events();
    std::vector<std::string> want = {
        "message +CMT: \"+123\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+49\",145,2",
        "message +CMT: \"+456\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+49\",145,2",
        "line +CMTI: \"SM\",3", "line +CMTI: \"SM\",4"};
    EXPECT_EQ(seen, want);
}

// A handler that only records runs as its unit is framed: no burst fills the queue.
TEST_F(link_hooks, handler_registered_to_run_at_once_is_never_queued)
{
    ASSERT_TRUE(
        link_register_unsolicited(unit_kind::line, "+CMTI:", note_line, handler_timing::at_once));
    ASSERT_TRUE(link_register_unsolicited(unit_kind::line, "+WIND:", note_other));
    std::string burst = "\r\n+WIND: 4\r\n";
    for (int i = 1; i <= 3 * event_queue_slots; ++i) {
        burst += "\r\n+CMTI: \"SM\"," + std::to_string(i) + "\r\n";
    }
    queue_events_in(burst.c_str());
    ASSERT_EQ(seen.size(), static_cast<size_t>(3 * event_queue_slots));
    EXPECT_EQ(seen.front(), "line +CMTI: \"SM\",1");
    EXPECT_EQ(queued_events(), 1); // the +WIND, for its handler after the exchange
    EXPECT_FALSE(logs.contains("Too many unsolicited results waiting")) << logs.dump();
    dispatch_events();
    EXPECT_EQ(seen.back(), "other +WIND: 4");
    EXPECT_EQ(queued_events(), 0);
}

TEST_F(link_hooks, a_result_without_a_handler_is_not_dispatched)
{
    // A line that begins like a message header is not the message kind registered.
    ASSERT_TRUE(link_register_unsolicited(unit_kind::message, "+CMT:", note_message));
    // Built by hand to pair a message-like prefix with the line kind; head_len 7 is the length of
    // "+CMT: x". Prefix and kind must both match for a handler to run.
    modem_unit line{};
    line.kind = unit_kind::line;
    copy_text(line.text, "+CMT: x");
    line.head_len = 7;
    EXPECT_FALSE(link_dispatch_unsolicited(line));
    EXPECT_TRUE(seen.empty());
}

TEST_F(link_hooks, registering_a_prefix_again_replaces_its_handler_and_the_table_is_bounded)
{
    ASSERT_TRUE(link_register_unsolicited(unit_kind::line, "+CMTI:", note_line));
    ASSERT_TRUE(link_register_unsolicited(unit_kind::line, "+CMTI:", note_other));
    modem_unit u{};
    // The 15 bytes are 13 of text plus the line end.
    frame_unit("+CMTI: \"SM\",1\r\n", 15, true, &u);
    EXPECT_TRUE(link_dispatch_unsolicited(u));
    EXPECT_EQ(seen, std::vector<std::string>{"other +CMTI: \"SM\",1"});

    static const char *const prefixes[] = {"+A:", "+B:", "+C:", "+D:", "+E:", "+F:", "+G:", "+H:"};
    // Starts at 1 for +CMTI:, which was registered twice but holds one slot. With eight more
    // prefixes, nine are offered, so the count can match only a table of at most nine slots.
    int taken = 1;
    for (const char *p : prefixes) {
        taken += link_register_unsolicited(unit_kind::line, p, note_line) ? 1 : 0;
    }
    EXPECT_EQ(taken, link_handler_slots);
    EXPECT_FALSE(link_register_unsolicited(unit_kind::line, nullptr, note_line));
    EXPECT_FALSE(link_register_unsolicited(unit_kind::line, "+X:", nullptr));
}

TEST_F(link_hooks, duties_run_what_was_registered_and_nothing_before)
{
    // With nothing registered, taking pushed messages does nothing and the storage check reports
    // 0.
    link_take_pushed();
    EXPECT_EQ(pushed_runs, 0);
    EXPECT_EQ(link_check_storage(), 0);

    link_duties d;
    d.take_pushed = count_pushed;
    d.check_storage = storage_check;
    link_register_duties(d);
    link_take_pushed();
    EXPECT_EQ(pushed_runs, 1);
    EXPECT_EQ(link_check_storage(), 1);

    // A null member keeps the duty registered before.
    link_register_duties(link_duties{});
    link_take_pushed();
    EXPECT_EQ(pushed_runs, 2);
}
} // namespace
