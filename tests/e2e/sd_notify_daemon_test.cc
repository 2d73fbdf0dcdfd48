// Readiness through NOTIFY_SOCKET, as a systemd unit of Type=notify sees it: the real daemon on
// a one-modem simulated appliance, with a datagram socket of the test as the manager.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/appliance/appliance.h"

namespace
{

constexpr double ready_s = 90;

// A bound datagram socket that collects notifications; NOTIFY_SOCKET points at it while it
// lives, so the daemons the appliance starts inherit it.
class fake_manager
{
  public:
    fake_manager()
    {
        char tmpl[] = "/tmp/bolm-notify-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        }
    }
    ~fake_manager()
    {
        unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0) {
            close(fd_);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const
    {
        return getenv("NOTIFY_SOCKET") != nullptr;
    }
    // Receives datagrams until one contains text; every one received is kept. False after
    // timeout_s real seconds.
    bool wait_for(const std::string &text, double timeout_s)
    {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                got.emplace_back(buf, static_cast<size_t>(n));
                if (got.back().find(text) != std::string::npos) {
                    return true;
                }
            }
        }
    }
    std::string all() const
    {
        std::string out;
        for (const auto &g : got) {
            out += "[" + g + "] ";
        }
        return out;
    }
    std::vector<std::string> got;

  private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

TEST(sd_notify_daemon, ready_only_once_the_fifo_is_open_and_the_modem_initialised)
{
    std::string modemsim = std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
    if (access(modemsim.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no simulated modem program at " << modemsim;
    }
    fake_manager manager;
    ASSERT_TRUE(manager.ok());
    simapp::options o;
    o.modems = 1;
    o.echo = false;
    o.start_daemons = false;
    o.bolm_binary = BOLM_BINARY;
    o.modemsim_binary = modemsim;
    simapp::appliance app(o);
    ASSERT_TRUE(app.start()) << app.error();
    app.fifo_close();
    ASSERT_TRUE(app.start_daemon(0)) << app.error();

    // Start-up says what it waits for, and is not ready while no load distributor reads.
    ASSERT_TRUE(manager.wait_for("STATUS=waiting for the load distributor", ready_s))
        << manager.all();
    EXPECT_FALSE(manager.wait_for("READY=1", 2)) << manager.all();
    EXPECT_EQ(app.grep("at:0 <- AT").size(), 0u) << "the modem was touched before the FIFO opened";

    ASSERT_TRUE(app.fifo_open());
    ASSERT_TRUE(manager.wait_for("READY=1", ready_s)) << manager.all();
    // The modem's first initialisation ran before readiness: the last init command was
    // answered, and the reset was announced as a status of its own.
    EXPECT_GE(app.wait_for(0, "at:0 <- AT+CNMI", 5), 0);
    size_t n = manager.got.size();
    ASSERT_GE(n, 3u) << manager.all();
    EXPECT_NE(manager.all().find("STATUS=resetting and initialising the modem"), std::string::npos)
        << manager.all();
    EXPECT_NE(manager.got[n - 1].find("STATUS=serving, 0 jobs queued"), std::string::npos)
        << manager.all();
    EXPECT_EQ(app.stop_daemon(0), 0);
}

// After start-up STATUS= and the daemon's state file follow the modem: SIM out and in, the
// port unplugged and back, and a reset.
TEST(sd_notify_daemon, status_follows_sim_port_and_reset)
{
    std::string modemsim = std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
    if (access(modemsim.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no simulated modem program at " << modemsim;
    }
    fake_manager manager;
    ASSERT_TRUE(manager.ok());
    simapp::options o;
    o.modems = 1;
    o.echo = false;
    o.start_daemons = false;
    o.bolm_binary = BOLM_BINARY;
    o.modemsim_binary = modemsim;
    simapp::appliance app(o);
    ASSERT_TRUE(app.start()) << app.error();
    ASSERT_TRUE(app.start_daemon(0)) << app.error();
    ASSERT_TRUE(manager.wait_for("READY=1", ready_s)) << manager.all();
    EXPECT_NE(app.read_file("/var/run/bolm_state_modem0").find("state=serving\n"),
              std::string::npos);

    struct step {
        const char *control; // a line to the simulated modem, or a datagram after "udp "
        const char *status;
        const char *state_word; // in the state file once the status was seen
    };
    const step steps[] = {
        {"sim out", "STATUS=SIM missing, 0 jobs queued", "state=sim-missing"},
        {"sim in", "STATUS=serving, 0 jobs queued", "state=serving"},
        {"unplug", "STATUS=port gone: /dev/ttyMU1a, tried again every 30 s", "state=port-gone"},
        {"replug", "STATUS=serving, 0 jobs queued", "state=serving"},
        {"udp cmd reset_modem", "STATUS=resetting and initialising the modem", nullptr},
        {nullptr, "STATUS=serving, 0 jobs queued", "state=serving"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.status);
        if (s.control != nullptr && strncmp(s.control, "udp ", 4) == 0) {
            ASSERT_TRUE(app.send_udp(0, s.control + 4));
        } else if (s.control != nullptr) {
            ASSERT_TRUE(app.modem_control(0, s.control)) << app.error();
        }
        ASSERT_TRUE(manager.wait_for(s.status, ready_s)) << manager.all();
        if (s.state_word != nullptr) {
            std::string file = app.read_file("/var/run/bolm_state_modem0");
            EXPECT_NE(file.find(std::string(s.state_word) + "\n"), std::string::npos) << file;
        }
    }
    // The statistics file keeps its five specified lines.
    ASSERT_TRUE(app.signal_daemon(0, SIGUSR1));
    EXPECT_EQ(app.stop_daemon(0), 0);
    std::string stats = app.read_file("/var/run/sms_stats_modem0");
    EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 5) << stats;
}

} // namespace
