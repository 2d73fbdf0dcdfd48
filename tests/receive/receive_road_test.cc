#include <gtest/gtest.h>

#include <string>

#include "daemon/receive/hand_on.h"

namespace
{

using a = receive_action;
using o = receive_outcome;

struct road_row {
    receive_outcome outcome;
    receive_action pushed_text;
    receive_action pushed_pdu;
    receive_action stored_text;
    receive_action stored_pdu;
};

// What each road does after each outcome: acknowledged or refused when pushed (refused ones
// come again from the network), deleted, kept, left or read again when stored.
const road_row rows[] = {
    {o::sent, a::acknowledge, a::acknowledge, a::delete_stored, a::delete_stored},
    {o::kept, a::acknowledge, a::acknowledge, a::delete_stored, a::delete_stored},
    {o::dropped, a::acknowledge, a::acknowledge, a::delete_stored, a::delete_stored},
    {o::compressed, a::acknowledge, a::acknowledge, a::delete_stored, a::delete_stored},
    {o::malformed, a::refuse, a::refuse, a::read_again, a::read_again},
    {o::too_long, a::refuse, a::refuse, a::read_again, a::read_again},
    {o::lost_csdh, a::refuse_and_reinit, a::refuse_and_reinit, a::read_again_reinit,
     a::read_again_reinit},
    {o::server_refused, a::refuse, a::refuse, a::keep_for_retry, a::keep_for_retry},
    {o::not_received, a::refuse, a::refuse, a::leave_stored, a::leave_stored},
    {o::needs_reset, a::refuse, a::refuse, a::read_again_reset, a::read_again_reset},
};

TEST(receive_road, outcome_chooses_the_action)
{
    for (const auto &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.outcome));
        EXPECT_EQ(receive_action_for(receive_road::pushed_text, r.outcome), r.pushed_text);
        EXPECT_EQ(receive_action_for(receive_road::pushed_pdu, r.outcome), r.pushed_pdu);
        EXPECT_EQ(receive_action_for(receive_road::stored_text, r.outcome), r.stored_text);
        EXPECT_EQ(receive_action_for(receive_road::stored_pdu, r.outcome), r.stored_pdu);
    }
}

TEST(receive_road, datagram_has_its_fields_in_order_and_must_fit)
{
    received_message m;
    m.address = "+12345";
    m.date = "24/01/02";
    m.time = "10:11:12";
    m.text = "Hello";
    m.enctype = 2;
    char out[text_datagram_size];
    const std::string expected = "SMSG3^|^+12345^|^24/01/02^|^10:11:12^|^Hello^|^2^|^";
    ASSERT_TRUE(build_received_datagram(out, sizeof out, 3, m));
    EXPECT_EQ(std::string(out), expected);
    // Its characters and the terminator, not one byte less.
    EXPECT_TRUE(build_received_datagram(out, expected.size() + 1, 3, m));
    EXPECT_FALSE(build_received_datagram(out, expected.size(), 3, m));
}

} // namespace
