// The real daemon sending: a message command over UDP and a job file that outlives a
// restart, against a simulated modem on a pseudo-terminal, with the appliance's peers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/one_modem_appliance.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/script.h"

namespace
{

constexpr double step_s = 45; // one job
constexpr double quick_s = 10;

class send_daemon : public one_modem_appliance
{
  protected:
    void SetUp() override
    {
        one_modem_appliance::SetUp();
        if (app) {
            script = std::make_unique<simapp::interpreter>(*app);
        }
    }
    void run(const std::string &line)
    {
        ASSERT_EQ(script->run(line), simapp::command_result::COMMAND_OK)
            << line << ": " << script->last_error() << "\n"
            << tail();
    }
    size_t count_since(size_t from, const std::string &pattern) const
    {
        size_t n = 0;
        for (const auto &e : app->events_since(from)) {
            n += e.line().find(pattern) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Polls until the unfinished-jobs file holds path's line (or no longer does).
    bool wait_listed(const std::string &path, bool listed) const
    {
        for (int i = 0; i < 200; ++i) {
            bool now =
                app->read_file("/var/run/unfinished_jobs").find(path + "\n") != std::string::npos;
            if (now == listed) {
                return true;
            }
            usleep(50 * 1000);
        }
        return false;
    }
    std::unique_ptr<simapp::interpreter> script;
};

TEST_F(send_daemon, message_command_over_udp_is_sent_and_reported)
{
    size_t from = app->event_count();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(12, "+4912345", 0, "hello")));
    ASSERT_GE(app->wait_for(from, "at:0 <- AT+CMGS=+4912345", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "at:0 <- hello<Ctrl-Z>", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "fifo Msg_Modem:0:1:12", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "server SMSGapi 12 0", step_s), 0) << tail();
    EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS="), 1u) << tail();
}

TEST_F(send_daemon, job_file_left_by_a_stopped_daemon_is_sent_after_the_restart)
{
    // Without a SIM the modem is disabled: the job is taken in and waits.
    run("modem 0 sim out");
    ASSERT_GE(app->wait_for(0, "at:0 -> +WIND: 0", quick_s), 0) << tail();
    std::string path = app->write_job_file(77, 3, 0, "kept over a restart", {"+4911111"});
    ASSERT_FALSE(path.empty());
    size_t from = app->event_count();
    ASSERT_TRUE(app->send_udp(0, "api " + path));
    ASSERT_TRUE(wait_listed(path, true)) << tail();
    EXPECT_EQ(app->stop_daemon(0, quick_s), 0) << tail();
    EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS"), 0u) << tail();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(app->read_file("/var/run/unfinished_jobs").find(path + "\n"), std::string::npos);

    from = app->event_count();
    run("modem 0 sim in");
    ASSERT_TRUE(app->start_daemon(0));
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CMGS=+4911111", ready_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "fifo Msg_Modem:0:1:77", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "server SMSGapi 77 0", step_s), 0) << tail();
    // The report goes out first, then the line and the file go.
    EXPECT_TRUE(wait_listed(path, false)) << tail();
    // ... and the file right after its line.
    for (int i = 0; i < 200 && std::filesystem::exists(path); ++i) {
        usleep(50 * 1000);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
