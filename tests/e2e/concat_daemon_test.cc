// The real daemon with pdu-combinereceive=enable: the parts of a long message that arrive
// across a restart or a kill -9 of the daemon reach the SMS server as one datagram.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/receive/part_pdu.h"
#include "tools/appliance/appliance.h"

namespace
{

// wait_ready passes this limit to two waits in turn, so a slow start can use it twice before the
// test fails.
constexpr double ready_s = 90;
constexpr double message_timeout_s = 30;

// Each test runs the same three-part message through one simulated modem and interrupts the daemon
// after the second part. SetUp builds a fresh appliance folder and starts the daemon on it,
// parts_across does the work, and TearDown stops the daemon before its folder is removed.
class concat_daemon : public ::testing::Test
{
  protected:
    static std::string modemsim_binary()
    {
        return std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
    }

    void SetUp() override
    {
        if (access(modemsim_binary().c_str(), X_OK) != 0) {
            GTEST_SKIP() << "no simulated modem program at " << modemsim_binary();
        }
        char folder[] = "/tmp/bolm-concat-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        std::filesystem::create_directories(root_ + "/var/config");
        FILE *f = fopen((root_ + "/var/config/api.conf").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The settings must be on disk before app->start(), since pdu-combinereceive is what makes
        // the daemon hold parts back until the message is complete.
        fputs("pdu-status=enable\npdu-combinesend=enable\npdu-combinereceive=enable\n"
              "sevenbit-charset=pccp437\n",
              f);
        fclose(f);
        simapp::options o;
        o.root = root_;
        o.modems = 1;
        o.echo = false;
        o.pdu_mode = true;
        o.bolm_binary = BOLM_BINARY;
        o.modemsim_binary = modemsim_binary();
        app = std::make_unique<simapp::appliance>(o);
        ASSERT_TRUE(app->start()) << app->error();
        wait_ready(0);
    }
    void TearDown() override
    {
        // googletest runs TearDown even when SetUp skipped or failed, so app may still be null and
        // root_ empty here.
        if (app && app->daemon_running(0)) {
            EXPECT_EQ(app->stop_daemon(0), 0);
        }
        app.reset();
        if (!root_.empty()) {
            std::filesystem::remove_all(root_);
        }
    }
    // from is an event position. After a restart it must be a count taken just before that
    // restart, or the lines of the first start would satisfy both waits at once.
    void wait_ready(size_t from)
    {
        ASSERT_GE(app->wait_for(from, "fifo free:0", ready_s), 0) << app->tail(60);
        ASSERT_GE(app->wait_for(from, "at:0 <- AT+CSQ", ready_s), 0) << app->tail(60);
    }
    // Pushes one part and waits for its acknowledgement.
    void push_acknowledged(const part_spec &p)
    {
        // Taken before the push, so that an acknowledgement of an earlier part cannot satisfy the
        // wait.
        size_t from = app->event_count();
        ASSERT_TRUE(app->modem_control(0, "push-pdu " + part_pdu(p)));
        ASSERT_GE(app->wait_for(from, "at:0 <- AT+CNMA", message_timeout_s), 0) << app->tail(60);
    }
    int received_datagrams(size_t from)
    {
        int n = 0;
        for (const auto &e : app->events_since(from)) {
            n += e.source == "server" && e.text.rfind("SMSG0^|^", 0) == 0 ? 1 : 0;
        }
        return n;
    }
    // Kills or stops the daemon after the first part, starts it again, and sends the rest.
    void parts_across(bool kill)
    {
        size_t from = app->event_count();
        // Part 2 goes out before part 1, so the final text also shows that parts are joined by
        // their number and not by arrival.
        push_acknowledged({77, 8, 3, 2, 0, "survives "});
        push_acknowledged({77, 8, 3, 1, 0, "Everything "});
        if (kill) {
            ASSERT_TRUE(app->signal_daemon(0, SIGKILL));
            // SIGKILL takes effect asynchronously; this allows about 5 s (500 steps of 10 ms) for
            // the process to disappear.
            for (int i = 0; i < 500 && app->daemon_running(0); ++i) {
                usleep(10000);
            }
        } else {
            ASSERT_EQ(app->stop_daemon(0), 0);
        }
        ASSERT_FALSE(app->daemon_running(0));
        EXPECT_EQ(received_datagrams(from), 0) << app->tail(60);
        size_t restart = app->event_count();
        ASSERT_TRUE(app->start_daemon(0)) << app->error();
        wait_ready(restart);
        push_acknowledged({77, 8, 3, 3, 0, "the restart."});
        ASSERT_GE(app->wait_for(from, "server SMSG0^|^12345^|^", message_timeout_s), 0)
            << app->tail(60);
        ASSERT_GE(app->wait_for(from, "server .*Everything survives the restart\\.\\^\\|\\^0",
                                message_timeout_s, true),
                  0)
            << app->tail(60);
        // Counted from before the first part, so a datagram sent by either run of the daemon would
        // show up as a second one.
        EXPECT_EQ(received_datagrams(from), 1) << app->tail(60);
    }

    std::string root_;
    std::unique_ptr<simapp::appliance> app;
};

TEST_F(concat_daemon, restart_between_the_parts_loses_nothing)
{
    parts_across(false);
}

TEST_F(concat_daemon, kill_between_the_parts_loses_nothing)
{
    parts_across(true);
}

} // namespace
