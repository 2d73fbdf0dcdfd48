// The real daemon's open descriptors stay as they were over many job outcomes, sent and
// refused: a descriptor kept per outcome would run a long-lived daemon out of them.
#include <dirent.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/appliance_daemons.h"

namespace
{

// Entries of /proc/PID/fd, -1 when it cannot be read.
int open_descriptors(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n;
}

class descriptor_daemons : public appliance_daemons
{
  protected:
    // One job sent and one refused; waits for both outcomes.
    void two_outcomes(unsigned id)
    {
        std::string sent = std::to_string(id);
        std::string refused = std::to_string(id + 1);
        size_t from = app->event_count();
        run({"message 0 " + sent + " +4912345 descriptor round " + sent,
             "message 0 " + refused + " +call-me never sent"});
        ASSERT_GE(app->wait_for(from, "server SMSGapi " + sent + " 0", step_s), 0) << tail();
        ASSERT_GE(app->wait_for(from, "server SMSGapi " + refused + " ", step_s), 0) << tail();
    }
};

TEST_F(descriptor_daemons, outcomes_leave_the_open_descriptors_as_they_were)
{
    start(1);
    if (HasFatalFailure()) {
        return;
    }
    pid_t pid = app->daemon_pid(0);
    // The first round opens what the daemon keeps open for good (the FIFO, the sockets).
    two_outcomes(500);
    if (HasFatalFailure()) {
        return;
    }
    int before = open_descriptors(pid);
    ASSERT_GT(before, 0);
    constexpr int rounds = 15;
    for (int i = 1; i <= rounds; ++i) {
        two_outcomes(500 + 2 * static_cast<unsigned>(i));
        if (HasFatalFailure()) {
            return;
        }
    }
    int after = open_descriptors(pid);
    // Room for one descriptor a passing moment may hold, never one per outcome.
    EXPECT_LE(after, before + 1) << "open descriptors " << before << " before " << 2 * rounds
                                 << " outcomes, " << after << " after\n"
                                 << tail();
    EXPECT_EQ(app->daemon_pid(0), pid) << "the daemon restarted meanwhile";
}

} // namespace
