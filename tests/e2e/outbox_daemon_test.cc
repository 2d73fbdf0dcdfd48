// The real daemon while the load distributor or the SMS server is away: the outcome of a job
// that ended meanwhile reaches the peer once it is back, exactly once and in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/appliance_daemons.h"

namespace
{

class outbox_daemons : public appliance_daemons
{
  protected:
    // Indexes of the events since from whose line begins with prefix.
    std::vector<size_t> lines_since(size_t from, const std::string &prefix) const
    {
        std::vector<size_t> at;
        std::vector<simapp::event> seen = app->events_since(from);
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].line().rfind(prefix, 0) == 0) {
                at.push_back(from + i);
            }
        }
        return at;
    }
};

struct away_case {
    const char *name;
    const char *leave;     // script line: the peer goes away
    const char *come_back; // script line: the peer is back
    const char *held;      // the report the absent peer is owed, before the job's identifier
    const char *held_end;  // after it
    const char *other;     // the report the other peer gets at once
    const char *other_end;
};

const away_case away_cases[] = {
    {"fifo", "fifo close", "fifo open", "fifo Msg_Modem:0:1:", "", "server SMSGapi ", " 0"},
    {"server", "server vanish", "server return", "server SMSGapi ", " 0",
     "fifo Msg_Modem:0:1:", ""},
};

TEST_F(outbox_daemons, outcomes_of_jobs_that_ended_while_a_peer_was_away_follow_it_once_in_order)
{
    for (const auto &c : away_cases) {
        SCOPED_TRACE(c.name);
        start(1);
        if (HasFatalFailure()) {
            return;
        }
        size_t from = app->event_count();
        run({c.leave});
        // Two jobs end while the peer is away: the other peer's report says they ended.
        const std::string ids[] = {"301", "302"};
        for (const auto &id : ids) {
            run({"message 0 " + id + " +4912345 while away " + id});
            ASSERT_GE(app->wait_for(from, c.other + id + c.other_end, step_s), 0) << tail();
        }
        for (const auto &id : ids) {
            EXPECT_TRUE(lines_since(from, c.held + id + c.held_end).empty()) << tail();
        }
        size_t back = app->event_count();
        run({c.come_back});
        for (const auto &id : ids) {
            EXPECT_GE(app->wait_for(back, c.held + id + c.held_end, quick_s), 0)
                << "no report of job " << id << " after the peer came back\n"
                << tail();
        }
        // A while later: still one each, the older first.
        run({"message 0 303 +4912345 after the return"});
        ASSERT_GE(app->wait_for(back, c.held + std::string("303") + c.held_end, step_s), 0)
            << tail();
        std::vector<size_t> first = lines_since(from, c.held + ids[0] + c.held_end);
        std::vector<size_t> second = lines_since(from, c.held + ids[1] + c.held_end);
        std::vector<size_t> third = lines_since(from, c.held + std::string("303") + c.held_end);
        EXPECT_EQ(first.size(), 1u) << tail();
        EXPECT_EQ(second.size(), 1u) << tail();
        EXPECT_EQ(third.size(), 1u) << tail();
        if (first.size() == 1 && second.size() == 1 && third.size() == 1) {
            EXPECT_LT(first[0], second[0]) << tail();
            EXPECT_LT(second[0], third[0]) << tail();
        }
        TearDown();
        app.reset();
    }
}

// What is still held at SIGTERM, with the peer still away, is named in the log, job by job.
TEST_F(outbox_daemons, outcomes_still_held_at_the_end_are_logged_by_job)
{
    start(1);
    run({"fifo close", "server vanish", "message 0 311 +4912345 never reported",
         "wait 45 at:0 -> +CMGS:"});
    ASSERT_GE(app->wait_for(0, "^err:0 .*311.*kept", step_s, true), 0) << tail();
    EXPECT_EQ(app->stop_daemon(0, quick_s), 0) << tail();
    for (const char *what : {"Msg_Modem:0:1:311", "SMSGapi 311 0"}) {
        EXPECT_GE(app->wait_for(0, std::string("^err:0 .*job 311 .*lost.*") + what, quick_s, true),
                  0)
            << what << "\n"
            << tail();
    }
    EXPECT_TRUE(app->grep("fifo Msg_Modem:0:1:311").empty());
    EXPECT_TRUE(app->grep("server SMSGapi 311").empty());
}

} // namespace
