// The real daemon and its job files across a SIGTERM and a restart, and job paths named by an
// unprivileged user: a path named twice or to two modems, files that are no job, and files of
// users the deployment does not name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/appliance_daemons.h"
#include "tests/e2e/job_daemons.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/script.h"

namespace
{

// A datagram to modem m's command port, sent by uid 65534.
bool udp_as_nobody(int m, const std::string &text)
{
    return as_nobody([&] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m == 7 ? 40411 : 40403 + m));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool sent =
            fd >= 0 && sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to),
                              sizeof to) == static_cast<ssize_t>(text.size());
        if (fd >= 0) {
            close(fd);
        }
        return sent;
    });
}

std::string read_whole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A unique job path under /tmp whose pieces carry id and priority: stem (kept while the
// test runs) + "-ID-x-1".
class tmp_path
{
  public:
    explicit tmp_path(unsigned id)
    {
        char stem[] = "/tmp/bjXXXXXX";
        int fd = mkstemp(stem);
        if (fd >= 0) {
            close(fd);
        }
        stem_ = stem;
        path_ = stem_ + "-" + std::to_string(id) + "-x-1";
    }
    ~tmp_path()
    {
        (void)unlink(path_.c_str());
        (void)unlink(stem_.c_str());
    }
    tmp_path(const tmp_path &) = delete;
    tmp_path &operator=(const tmp_path &) = delete;
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string stem_;
    std::string path_;
};

class resume_daemons : public job_daemons
{
  protected:
    // Texts starting with text that modem 0 was handed for number since from (the text
    // after an AT+CMGS= to that number).
    size_t texts_to(size_t from, const std::string &number, const std::string &text) const
    {
        size_t n = 0;
        std::string to;
        for (const auto &e : app->events_since(from)) {
            std::string l = e.line();
            if (l.rfind("at:0 <- AT+CMGS=", 0) == 0) {
                to = l.substr(strlen("at:0 <- AT+CMGS="));
            } else if (l.rfind("at:0 <- " + text, 0) == 0 && to == number) {
                ++n;
            }
        }
        return n;
    }
    // Every one of a modem's outcomes so far has come: a last message command and its own.
    void flush(int m, unsigned id, size_t from)
    {
        ASSERT_TRUE(app->send_udp(m, simapp::message_command(id, "+4912345", 0, "last")));
        ASSERT_GE(app->wait_for(from, "server SMSGapi " + std::to_string(id) + " 0", step_s), 0)
            << tail();
    }
};

struct stop_case {
    const char *name;
    const char *modem_line; // makes the daemon wait where the SIGTERM is to find it
    bool after_text;        // SIGTERM once the second recipient's text went out
    const char *outcome;
};

// SIGTERM while the second of three recipients is sent; the restart goes on with the job:
// no recipient gets the text twice, none is left out, one outcome at the job's real end.
// The recipient whose text went out without an answer seen counts failed.
TEST_F(resume_daemons, sigterm_during_a_job_file_resumes_it_after_the_restart)
{
    const stop_case cases[] = {
        {"waiting for the prompt", "delay 20000 AT+CMGS", false, "server SMSGapi 77 0"},
        {"waiting for the answer to the text", "submit-delay 20000", true, "server SMSGapi 77 1"},
    };
    start(1, true, job_scale);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = app->event_count();
        run({std::string("modem 0 ") + c.modem_line});
        std::string path =
            app->write_job_file(77, 2, 0, "resume me", {"+4917001", "+4917002", "+4917003"});
        ASSERT_TRUE(app->send_udp(0, "api " + path));
        long at = app->wait_for(from, "at:0 <- AT+CMGS=+4917002", step_s);
        ASSERT_GE(at, 0) << tail();
        if (c.after_text) {
            ASSERT_GE(app->wait_for(static_cast<size_t>(at), "at:0 <- resume me", step_s), 0)
                << tail();
        }
        EXPECT_EQ(app->stop_daemon(0, quick_s), 0) << tail();
        EXPECT_EQ(count_since(from, "server SMSGapi 77"), 0u) << tail();
        EXPECT_EQ(count_since(from, "fifo Msg_Modem:0:"), 0u) << tail();
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_TRUE(listed(0, path));

        run({"modem 0 clear-faults", "modem 0 delay 100 AT+CMGS"});
        ASSERT_TRUE(app->start_daemon(0));
        EXPECT_GE(app->wait_for(from, c.outcome, ready_s), 0) << tail();
        flush(0, 78, from);
        for (const char *n : {"+4917001", "+4917002", "+4917003"}) {
            EXPECT_EQ(texts_to(from, n, "resume me"), 1u) << n << tail();
        }
        EXPECT_EQ(count_since(from, "server SMSGapi 77 "), 1u) << tail();
        EXPECT_EQ(count_since(from, "fifo Msg_Modem:0:1:77"), 1u) << tail();
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
        EXPECT_TRUE(eventually([&] { return !listed(0, path); }));
    }
}

// A local user replays the SMS server's job path to the modem that has it queued and to
// another: the job is sent once, by the daemon that took it, and reported once.
TEST_F(resume_daemons, a_job_path_named_twice_or_to_two_modems_is_sent_once)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    start(4, true, job_scale);
    sim_out(0);
    size_t from = app->event_count();
    std::string path = app->write_job_file(88, 2, 0, "one job", {"+4918888"});
    ASSERT_TRUE(udp_as_nobody(0, "api " + path));
    ASSERT_TRUE(eventually([&] { return listed(0, path); })) << tail();
    ASSERT_TRUE(udp_as_nobody(0, "api " + path));
    ASSERT_TRUE(udp_as_nobody(1, "api " + path));
    ASSERT_TRUE(udp_as_nobody(2, path));
    EXPECT_GE(app->wait_for(from, "is queued already, refused without an outcome", step_s), 0)
        << tail();
    EXPECT_GE(app->wait_for(from, "is taken by modem 0, refused without an outcome", step_s), 0)
        << tail();
    flush(1, 201, from);
    flush(2, 202, from);
    run({"modem 0 sim in"});
    EXPECT_GE(app->wait_for(from, "server SMSGapi 88 0", step_s), 0) << tail();
    flush(0, 200, from);
    EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS=+4918888"), 1u) << tail();
    for (int m = 1; m < 4; ++m) {
        EXPECT_EQ(count_since(from, "at:" + std::to_string(m) + " <- AT+CMGS=+4918888"), 0u);
        EXPECT_FALSE(listed(m, path));
    }
    EXPECT_EQ(count_since(from, "server SMSGapi 88 "), 1u) << tail();
    EXPECT_EQ(count_since(from, "fifo Msg_Modem:0:1:88"), 1u) << tail();
}

// A file that is no job is reported failed and left as it was; with job_file_owner the daemon
// (root) takes job files of that user only, so a local user cannot make it send root's text.
TEST_F(resume_daemons, files_that_are_no_job_or_not_the_owners_are_reported_and_left_alone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    start(1, true, job_scale);
    size_t from = app->event_count();
    tmp_path note(95);
    {
        std::ofstream(note.path()) << "root's own note, no job";
    }
    ASSERT_EQ(chmod(note.path().c_str(), 0600), 0);
    ASSERT_TRUE(udp_as_nobody(0, "api " + note.path()));
    EXPECT_GE(app->wait_for(from, "server SMSGapi 95 4", step_s), 0) << tail();
    EXPECT_EQ(read_whole(note.path()), "root's own note, no job");

    {
        std::ofstream(app->at("/var/config/general_conf"), std::ios::app)
            << "job_file_owner=" << nobody << "\n";
    }
    tmp_path secret(96);
    {
        std::ofstream(secret.path()) << simapp::job_file_bytes(0, "root only", {"+4919696"});
    }
    ASSERT_EQ(chmod(secret.path().c_str(), 0600), 0);
    std::string secret_bytes = read_whole(secret.path());
    ASSERT_TRUE(udp_as_nobody(0, "api " + secret.path()));
    EXPECT_GE(app->wait_for(from, "server SMSGapi 96 4", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "not owned by the user of job_file_owner", quick_s), 0) << tail();
    EXPECT_EQ(read_whole(secret.path()), secret_bytes);

    tmp_path own(97);
    ASSERT_TRUE(as_nobody([&] {
        std::string bytes = simapp::job_file_bytes(0, "from the server", {"+4919797"});
        int fd = open(own.path().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        bool wrote =
            fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) {
            close(fd);
        }
        return wrote;
    }));
    ASSERT_TRUE(udp_as_nobody(0, "api " + own.path()));
    EXPECT_GE(app->wait_for(from, "server SMSGapi 97 0", step_s), 0) << tail();
    EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS=+4919696"), 0u) << tail();
    EXPECT_EQ(count_since(from, "at:0 <- AT+CMGS=+4919797"), 1u) << tail();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(own.path()); }));
}

} // namespace
