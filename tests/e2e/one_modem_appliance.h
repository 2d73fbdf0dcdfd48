// Whole-daemon tests on a one-modem simulated appliance: the real daemon against a simulated
// modem on a pseudo-terminal, with the appliance's peers. Set-up ends once the daemon has
// initialised its modem (its start-up then reads the signal strength).
#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/appliance/appliance.h"

class one_modem_appliance : public ::testing::Test
{
  protected:
    static constexpr double ready_s = 90; // start-up, real seconds (time runs scaled)

    static std::string modemsim_binary()
    {
        return std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
    }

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
        ASSERT_GE(app->wait_for(0, "fifo free:0", ready_s), 0) << tail();
        ASSERT_GE(app->wait_for(0, "at:0 <- AT+CSQ", ready_s), 0) << tail();
    }
    void TearDown() override
    {
        if (app && app->daemon_running(0)) {
            EXPECT_EQ(app->stop_daemon(0), 0);
        }
    }
    // The last n event lines, for failure output.
    std::string tail(size_t n = 60) const
    {
        return app->tail(n);
    }

    std::unique_ptr<simapp::appliance> app;
};
