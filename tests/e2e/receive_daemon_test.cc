// The real daemon against a simulated modem on a pseudo-terminal: a pushed message and a
// stored one reach the SMS server's socket as received-message datagrams.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/one_modem_appliance.h"
#include "tools/appliance/appliance.h"

namespace
{

constexpr double message_timeout_s = 30;

// The text of the first server event from index on that carries tag, or "" when none came.
std::string server_datagram(simapp::appliance &app, size_t from, const std::string &tag)
{
    long at = app.wait_for(from, "server " + tag, message_timeout_s);
    if (at < 0) {
        return "";
    }
    for (const auto &e : app.events_since(static_cast<size_t>(at))) {
        if (e.source == "server" && e.text.find(tag) != std::string::npos) {
            return e.text;
        }
    }
    return "";
}

using receive_daemon = one_modem_appliance;

TEST_F(receive_daemon, pushed_message_reaches_the_sms_server_and_is_acknowledged)
{
    size_t from = app->event_count();
    ASSERT_TRUE(app->modem_control(0, simapp::sim_control_line("push", "+12345", "Hello")));
    std::string datagram = server_datagram(*app, from, "SMSG0^|^+12345^|^");
    ASSERT_FALSE(datagram.empty()) << tail();
    // Date and time come from the modem's clock; everything else is fixed.
    EXPECT_TRUE(std::regex_match(datagram,
                                 std::regex("SMSG0\\^\\|\\^\\+12345\\^\\|\\^\\d\\d/\\d\\d/\\d\\d"
                                            "\\^\\|\\^\\d\\d:\\d\\d:\\d\\d\\^\\|\\^Hello\\^\\|\\^0"
                                            "\\^\\|\\^")))
        << datagram;
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CNMA", message_timeout_s), 0) << tail();
}

TEST_F(receive_daemon, stored_message_is_read_handed_on_and_deleted)
{
    size_t from = app->event_count();
    ASSERT_TRUE(app->modem_control(0, simapp::sim_control_line("store", "+4960", "Stored text")));
    std::string datagram = server_datagram(*app, from, "SMSG0^|^+4960^|^");
    ASSERT_FALSE(datagram.empty()) << tail();
    EXPECT_TRUE(
        std::regex_match(datagram, std::regex("SMSG0\\^\\|\\^\\+4960\\^\\|\\^\\d\\d/\\d\\d/\\d\\d"
                                              "\\^\\|\\^\\d\\d:\\d\\d:\\d\\d\\^\\|\\^Stored text"
                                              "\\^\\|\\^0\\^\\|\\^")))
        << datagram;
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CMGD=", message_timeout_s), 0) << tail();
}

} // namespace
