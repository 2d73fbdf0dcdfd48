// What the whole-daemon tests of a board stand on: an appliance of one, four or eight modems
// with their daemons started and ready, script lines, and the events for failure output.
#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "tools/appliance/appliance.h"
#include "tools/appliance/script.h"

inline constexpr double time_scale = 60;
inline constexpr double ready_s = 90; // start-up of all daemons, real seconds
inline constexpr double step_s = 45;  // one job or one received message
inline constexpr double quick_s = 10; // signals, files

// Polls cond for up to quick_s real seconds (for files another process changes).
inline bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < static_cast<int>(quick_s * 20); ++i) {
        if (cond()) {
            return true;
        }
        usleep(50 * 1000);
    }
    return cond();
}

inline std::string modemsim_binary()
{
    return std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
}

class appliance_daemons : public ::testing::Test
{
  protected:
    // Starts an appliance of `modems` modems and waits until every daemon reports free.
    // A slower scale gives the daemons' timers more real time on a loaded machine.
    void start(int modems, bool daemons = true, double scale = time_scale)
    {
        if (access(modemsim_binary().c_str(), X_OK) != 0) {
            GTEST_SKIP() << "no simulated modem program at " << modemsim_binary();
        }
        simapp::options o;
        o.modems = modems;
        o.echo = false;
        o.time_scale = scale;
        o.bolm_binary = BOLM_BINARY;
        o.modemsim_binary = modemsim_binary();
        o.start_daemons = daemons;
        app = std::make_unique<simapp::appliance>(o);
        ASSERT_TRUE(app->start()) << app->error();
        script = std::make_unique<simapp::interpreter>(*app);
        script->set_output([this](const std::string &s) { said += s + "\n"; });
        if (daemons) {
            // Free comes from the modem's initialisation; the start-up is over once the
            // signal strength has been read after it.
            for (int m = 0; m < modems; ++m) {
                std::string n = std::to_string(m);
                ASSERT_GE(app->wait_for(0, "fifo free:" + n, ready_s), 0)
                    << "modem " << m << " never free\n"
                    << tail();
                ASSERT_GE(app->wait_for(0, "at:" + n + " <- AT+CSQ", ready_s), 0) << tail();
            }
        }
    }

    // Every daemon still running ends cleanly on SIGTERM, and none reported a sanitizer
    // finding on its standard error (in sanitizer builds the daemon is instrumented too).
    void TearDown() override
    {
        if (!app) {
            return;
        }
        for (int m = 0; m < app->modems(); ++m) {
            if (app->daemon_running(m)) {
                EXPECT_EQ(app->stop_daemon(m, quick_s), 0) << "modem " << m << "\n" << tail();
            }
        }
        for (const char *finding :
             {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"}) {
            auto lines = app->grep(finding);
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }

    // Runs script lines; the first that fails fails the test.
    void run(std::initializer_list<std::string> lines)
    {
        for (const auto &l : lines) {
            ASSERT_EQ(script->run(l), simapp::command_result::COMMAND_OK)
                << l << ": " << script->last_error() << "\n"
                << tail();
        }
    }

    // The last events, for failure messages.
    std::string tail(size_t n = 80) const
    {
        if (!app) {
            return "";
        }
        return app->tail(n);
    }

    size_t count(const std::string &pattern) const
    {
        return app->grep(pattern).size();
    }

    std::unique_ptr<simapp::appliance> app;
    std::unique_ptr<simapp::interpreter> script;
    std::string said;
};
