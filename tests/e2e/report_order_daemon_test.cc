// The real daemon ends a job in this order: its outcome first, then its file and its list
// line. The report is held open by an SMS server whose queue is full (the daemon waits for
// room), and the daemon is killed inside that wait: the job must still be there to resume.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/e2e/appliance_daemons.h"

namespace
{

// Slow enough that the daemon's wait for room at a full server (5 s of its time) is a long
// moment of real time.
constexpr double slow_scale = 10;

class report_order_daemons : public appliance_daemons
{
  protected:
    // Fills the paused server's queue with datagrams of its own until it takes no more.
    // Returns how many went in.
    int fill_server_queue()
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = app->at("/var/run/UNIXSOCKET");
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int sent = 0;
        static const char filler[] = "filler";
        while (sent < 100000 &&
               sendto(fd, filler, sizeof filler - 1, MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr *>(&addr), sizeof addr) >= 0) {
            ++sent;
        }
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        close(fd);
        return sent;
    }
};

TEST_F(report_order_daemons, a_job_killed_inside_its_report_is_still_there_to_resume)
{
    start(1, true, slow_scale);
    if (HasFatalFailure()) {
        return;
    }
    app->server_pause(true);
    // The server's reader may take a last batch as the pause begins: fill, then top up.
    usleep(200 * 1000);
    ASSERT_GT(fill_server_queue(), 0);
    usleep(200 * 1000);
    (void)fill_server_queue();
    std::string path = app->write_job_file(321, 2, 0, "reported before it goes", {"+4912345"});
    ASSERT_FALSE(path.empty());
    size_t from = app->event_count();
    ASSERT_TRUE(app->send_udp(0, "api " + path));
    // The FIFO line goes first; the datagram then waits for room at the server.
    ASSERT_GE(app->wait_for(from, "fifo Msg_Modem:0:1:321", step_s), 0) << tail();
    bool file_there = access(path.c_str(), F_OK) == 0;
    std::string list = app->read_file("/var/run/unfinished_jobs");
    ASSERT_TRUE(app->signal_daemon(0, SIGKILL));
    EXPECT_TRUE(file_there) << "the job file went before the outcome was reported\n" << tail();
    EXPECT_NE(list.find(path), std::string::npos)
        << "the list line went before the outcome was reported: [" << list << "]\n"
        << tail();
    ASSERT_TRUE(eventually([this] { return !app->daemon_running(0); }));

    // The restarted daemon finds the job again, and its outcome reaches the server.
    app->server_pause(false);
    ASSERT_TRUE(app->start_daemon(0));
    EXPECT_GE(app->wait_for(from, "server SMSGapi 321 0", ready_s + step_s), 0)
        << "the outcome of the killed job was lost\n"
        << tail();
    EXPECT_TRUE(eventually([&path] { return access(path.c_str(), F_OK) != 0; })) << tail();
}

} // namespace
