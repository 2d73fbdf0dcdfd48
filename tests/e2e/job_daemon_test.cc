// The real daemon taking jobs from the SMS server: hostile job paths made by an unprivileged
// user, the per-modem unfinished-jobs files of a four-modem board across a restart, the
// outcomes owed at SIGTERM, and a job list that cannot be rewritten.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/appliance_daemons.h"
#include "tests/e2e/job_daemons.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/script.h"

namespace
{

std::string temp_folder(const char *stem)
{
    std::string t = std::string("/tmp/") + stem + "XXXXXX";
    std::vector<char> name(t.begin(), t.end());
    name.push_back('\0');
    return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : "";
}

class job_board : public job_daemons
{
  protected:
    // Every line of modem m since from but its system log (its standard error has it all).
    std::string events_of(int m, size_t from) const
    {
        std::string out;
        for (const auto &e : app->events_since(from)) {
            if ((e.modem == m && e.source != "log") || e.source == "server" || e.source == "fifo") {
                out += e.line() + "\n";
            }
        }
        return out;
    }
};

// A local user tries to make the daemon (root) delete, read or wait on what it must not.
TEST_F(job_board, hostile_job_paths_reach_nothing_but_job_files)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    start(1, true, job_scale);
    // A root-only file in a folder of root's, and a link to that folder made by uid 65534.
    std::string victim_dir = temp_folder("bolm-victim-");
    ASSERT_FALSE(victim_dir.empty());
    std::string victim = victim_dir + "/shadow";
    {
        std::ofstream(victim) << std::string(200, 'r');
    }
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    std::string link = victim_dir + "-link";
    std::string fifo = victim_dir + "-fifo";
    std::string foreign = victim_dir + "-foreign";
    ASSERT_TRUE(as_nobody([&] {
        std::string bytes = simapp::job_file_bytes(0, "from nobody", {"+4912345"});
        int fd = open(foreign.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        bool wrote =
            fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) {
            close(fd);
        }
        return symlink(victim_dir.c_str(), link.c_str()) == 0 && mkfifo(fifo.c_str(), 0666) == 0 &&
               wrote;
    }));
    // A sparse file of root's announcing 2^31-1 bytes of text.
    std::string sparse = victim_dir + "-sparse";
    {
        std::string header = simapp::job_file_bytes(0, "", {"+4912345"}).substr(0, 12);
        int32_t huge = INT32_MAX;
        header.replace(8, 4, reinterpret_cast<const char *>(&huge), 4);
        std::ofstream(sparse) << header;
    }
    ASSERT_EQ(truncate(sparse.c_str(), 3LL * 1024 * 1024 * 1024), 0);

    struct {
        std::string path;
        const char *reason;
        bool kept;
    } cases[] = {
        {link + "/shadow", "a component is a symbolic link", true},
        {fifo, "not a regular file", true},
        {foreign, "owned by another user", true},
        // Passes the checks but is no job the daemon can send: left as it is.
        {sparse, "longer than 999 spans can carry", true},
    };
    unsigned id = 900;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        size_t from = app->event_count();
        ASSERT_TRUE(app->send_udp(0, "api " + c.path));
        EXPECT_GE(app->wait_for(from, "fifo Msg_Modem:0:0:0", step_s), 0) << tail();
        EXPECT_GE(app->wait_for(from, c.reason, quick_s), 0) << tail();
        EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS"), 0u) << tail();
        // The daemon was not held: the next job goes out at once.
        ASSERT_TRUE(app->send_udp(0, simapp::message_command(++id, "+4912345", 0, "next")));
        EXPECT_GE(app->wait_for(from, "server SMSGapi " + std::to_string(id) + " 0", step_s), 0)
            << tail();
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(c.path)), c.kept);
    }
    EXPECT_TRUE(std::filesystem::exists(victim)) << "the daemon deleted a file it never owned";
    for (const std::string &p : {link, fifo, foreign, sparse, victim}) {
        (void)unlink(p.c_str());
    }
    (void)rmdir(victim_dir.c_str());
}

// Four daemons on one board: each resumes the job files it took in, and only those, and
// a line left in the board's old shared file is resumed once, by modem 0.
TEST_F(job_board, four_daemons_each_resume_their_own_jobs_once_after_a_stop_or_a_crash)
{
    start(4, true, job_scale);
    std::vector<std::string> paths;
    for (int m = 0; m < 4; ++m) {
        sim_out(m);
        paths.push_back(app->write_job_file(70 + m, 2, 0, "job of modem " + std::to_string(m),
                                            {"+49100" + std::to_string(m)}));
        ASSERT_TRUE(app->send_udp(m, "api " + paths.back()));
    }
    for (int m = 0; m < 4; ++m) {
        ASSERT_TRUE(eventually([&] { return listed(m, paths[m]); })) << "modem " << m;
    }
    // Two daemons stop in order, two crash: a crash leaves the list as it stands.
    for (int m = 0; m < 4; ++m) {
        if (m % 2 == 0) {
            EXPECT_EQ(app->stop_daemon(m, quick_s), 0) << tail();
            continue;
        }
        ASSERT_TRUE(app->signal_daemon(m, SIGKILL));
        for (int i = 0; i < 200 && app->daemon_running(m); ++i) {
            usleep(10 * 1000);
        }
        ASSERT_FALSE(app->daemon_running(m));
    }
    // An upgraded board: a line that an older daemon left in the shared file.
    std::string legacy = app->write_job_file(79, 2, 0, "left before the upgrade", {"+491009"});
    {
        std::ofstream(app->at("/var/run/unfinished_jobs"), std::ios::app) << legacy << "\n";
    }

    size_t from = app->event_count();
    for (int m = 0; m < 4; ++m) {
        run({"modem " + std::to_string(m) + " sim in"});
        ASSERT_TRUE(app->start_daemon(m));
    }
    for (int m = 0; m < 4; ++m) {
        std::string id = std::to_string(70 + m);
        EXPECT_GE(app->wait_for(from, "server SMSGapi " + id + " 0", ready_s), 0)
            << events_of(m, from);
    }
    EXPECT_GE(app->wait_for(from, "server SMSGapi 79 0", step_s), 0) << tail();
    // Let any duplicate show before counting.
    ASSERT_TRUE(app->send_udp(3, simapp::message_command(99, "+4912345", 0, "last")));
    EXPECT_GE(app->wait_for(from, "server SMSGapi 99 0", step_s), 0) << tail();
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        std::string n = std::to_string(m);
        EXPECT_EQ(count_since(from, "at:" + n + " <- AT+CMGS=+49100" + n), 1u) << tail();
        EXPECT_EQ(count_since(from, "server SMSGapi " + std::to_string(70 + m) + " "), 1u)
            << tail();
        EXPECT_EQ(count_since(from, "fifo Msg_Modem:" + n + ":1:" + std::to_string(70 + m)), 1u);
        EXPECT_TRUE(eventually([&] { return !listed(m, paths[m]); })) << "modem " << m;
        EXPECT_FALSE(std::filesystem::exists(paths[m]));
    }
    for (int m = 1; m < 4; ++m) {
        EXPECT_EQ(count_since(from, "at:" + std::to_string(m) + " <- AT+CMGS=+491009"), 0u);
    }
    EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS=+491009"), 1u) << tail();
    EXPECT_EQ(count_since(from, "server SMSGapi 79 "), 1u) << tail();
}

// SIGTERM with jobs waiting: the message jobs are reported failed before the daemon exits,
// the job file stays listed and is sent after the restart.
TEST_F(job_board, sigterm_reports_the_jobs_a_restart_cannot_resume)
{
    start(1, true, job_scale);
    sim_out(0);
    size_t from = app->event_count();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(81, "+4912345", 0, "first")));
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(0, "+4912345", 0, "no id")));
    std::string path = app->write_job_file(83, 2, 0, "listed", {"+4913333"});
    ASSERT_TRUE(app->send_udp(0, "api " + path));
    ASSERT_TRUE(eventually([&] { return listed(0, path); })) << tail();
    EXPECT_EQ(app->stop_daemon(0, quick_s), 0) << tail();
    EXPECT_EQ(count_since(from, "fifo Msg_Modem:0:0:81"), 1u) << tail();
    EXPECT_EQ(count_since(from, "server SMSGapi 81 4"), 1u) << tail();
    EXPECT_EQ(count_since(from, "fifo Msg_Modem:0:0:0"), 1u) << tail();
    EXPECT_EQ(count_since(from, "SMSGapi 83"), 0u) << tail();
    EXPECT_EQ(count_since(from, "Msg_Modem:0:0:83"), 0u) << tail();
    EXPECT_TRUE(listed(0, path));

    from = app->event_count();
    run({"modem 0 sim in"});
    ASSERT_TRUE(app->start_daemon(0));
    EXPECT_GE(app->wait_for(from, "server SMSGapi 83 0", ready_s), 0) << tail();
    EXPECT_EQ(count_since(from, "server SMSGapi 81"), 0u) << tail();
    EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS="), 1u) << tail();
}

// /var/run turns read-only while a listed job is sent: the job's file goes all the same,
// so the restart (with /var/run writable again) neither sends nor reports it a second time.
TEST_F(job_board, job_reported_done_is_not_sent_again_when_its_line_cannot_go)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "needs a private mount namespace (root)";
    }
    start(1, true, job_scale);
    sim_out(0);
    std::string path = app->write_job_file(91, 2, 0, "sent once", {"+4919191"});
    ASSERT_TRUE(app->send_udp(0, "api " + path));
    ASSERT_TRUE(eventually([&] { return listed(0, path); })) << tail();
    std::string run_dir = app->at("/var/run");
    ASSERT_EQ(mount(run_dir.c_str(), run_dir.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, run_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);

    size_t from = app->event_count();
    run({"modem 0 sim in"});
    EXPECT_GE(app->wait_for(from, "server SMSGapi 91 0", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "Unable to create temporary jobs file", quick_s), 0) << tail();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(path); })) << tail();
    EXPECT_TRUE(listed(0, path));
    EXPECT_EQ(app->stop_daemon(0, quick_s), 0) << tail();
    ASSERT_EQ(umount(run_dir.c_str()), 0);

    ASSERT_TRUE(app->start_daemon(0));
    EXPECT_GE(app->wait_for(from, "line dropped", ready_s), 0) << tail();
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(92, "+4912345", 0, "after")));
    EXPECT_GE(app->wait_for(from, "server SMSGapi 92 0", step_s), 0) << tail();
    EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS=+4919191"), 1u) << tail();
    EXPECT_EQ(count_since(from, "server SMSGapi 91 "), 1u) << tail();
    EXPECT_EQ(count_since(from, "fifo Msg_Modem:0:1:91"), 1u) << tail();
    EXPECT_TRUE(eventually([&] { return !listed(0, path); }));
}

} // namespace
