// The real daemon against a simulated modem on a pseudo-terminal: a pushed message and a
// stored one reach the SMS server's socket as received-message datagrams.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tools/appliance/appliance.h"

namespace
{

constexpr double ready_timeout_s = 60;
constexpr double message_timeout_s = 30;

std::string modemsim_binary()
{
    return std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
}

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

class receive_daemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (access(modemsim_binary().c_str(), X_OK) != 0) {
            GTEST_SKIP() << "no simulated modem program at " << modemsim_binary();
        }
        simapp::options o;
        o.modems = 1;
        o.echo = false;
        o.bolm_binary = BOLM_BINARY;
        o.modemsim_binary = modemsim_binary();
        app = std::make_unique<simapp::appliance>(o);
        ASSERT_TRUE(app->start()) << app->error();
        // The start-up reads the signal strength once the modem is initialised.
        ASSERT_GE(app->wait_for(0, "at:0 <- AT+CSQ", ready_timeout_s), 0) << dump();
    }
    void TearDown() override
    {
        if (app) {
            EXPECT_EQ(app->stop_daemon(0), 0);
        }
    }
    std::string dump() const
    {
        std::string out;
        for (const auto &l : app->grep("")) {
            out += l + "\n";
        }
        return out;
    }

    std::unique_ptr<simapp::appliance> app;
};

TEST_F(receive_daemon, pushed_message_reaches_the_sms_server_and_is_acknowledged)
{
    size_t from = app->event_count();
    ASSERT_TRUE(app->modem_control(0, simapp::sim_control_line("push", "+12345", "Hello")));
    std::string datagram = server_datagram(*app, from, "SMSG0^|^+12345^|^");
    ASSERT_FALSE(datagram.empty()) << dump();
    // Date and time come from the modem's clock; everything else is fixed.
    EXPECT_TRUE(std::regex_match(datagram,
                                 std::regex("SMSG0\\^\\|\\^\\+12345\\^\\|\\^\\d\\d/\\d\\d/\\d\\d"
                                            "\\^\\|\\^\\d\\d:\\d\\d:\\d\\d\\^\\|\\^Hello\\^\\|\\^0"
                                            "\\^\\|\\^")))
        << datagram;
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CNMA", message_timeout_s), 0) << dump();
}

TEST_F(receive_daemon, stored_message_is_read_handed_on_and_deleted)
{
    size_t from = app->event_count();
    ASSERT_TRUE(app->modem_control(0, simapp::sim_control_line("store", "+4960", "Stored text")));
    std::string datagram = server_datagram(*app, from, "SMSG0^|^+4960^|^");
    ASSERT_FALSE(datagram.empty()) << dump();
    EXPECT_TRUE(
        std::regex_match(datagram, std::regex("SMSG0\\^\\|\\^\\+4960\\^\\|\\^\\d\\d/\\d\\d/\\d\\d"
                                              "\\^\\|\\^\\d\\d:\\d\\d:\\d\\d\\^\\|\\^Stored text"
                                              "\\^\\|\\^0\\^\\|\\^")))
        << datagram;
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CMGD=", message_timeout_s), 0) << dump();
}

} // namespace
