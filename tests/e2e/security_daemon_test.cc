// The real daemon, running as root, against another local user (uid 65534) on the simulated
// appliance: what such a user sends to the command port or does to the FIFO must not make
// the daemon act for it, lose jobs silently, or stall.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/appliance_daemons.h"

namespace
{
constexpr uid_t other_user = 65534; // nobody
constexpr uid_t named_user = 1;     // daemon

void pause_ms(long ms)
{
    struct timespec ts {
        ms / 1000, (ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Drops root for uid (its group the same number); in a forked child only.
bool become(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

// Sends the datagrams to modem's command port from a child process running as uid, from one
// socket that stays open hold_ms after the last one (a sender still there when the daemon
// looks). True when every datagram went out. Only system calls in the child: the datagrams
// are made before the fork.
bool send_as(uid_t uid, int modem, const std::vector<std::string> &datagrams, long hold_ms = 0)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(simapp::command_port_of_modem(modem)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        if (!become(uid)) {
            _exit(2);
        }
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            _exit(3);
        }
        int failed = 0;
        for (const auto &d : datagrams) {
            if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                       sizeof to) != static_cast<ssize_t>(d.size())) {
                ++failed;
            }
        }
        pause_ms(hold_ms);
        _exit(failed == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class security_daemons : public appliance_daemons
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the daemon runs as root, the attacker as uid 65534";
        }
    }

    // A one-modem appliance whose daemon takes the command port only from users (and root).
    void start_restricted_to(const std::string &users)
    {
        start(1, false);
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        {
            std::ofstream conf(app->at("/var/config/general_conf"), std::ios::app);
            conf << "command_port_users=" << users << "\n";
        }
        ASSERT_TRUE(app->start_daemon(0));
        ASSERT_GE(app->wait_for(0, "fifo free:0", ready_s), 0) << tail();
        ASSERT_GE(app->wait_for(0, "at:0 <- AT+CSQ", ready_s), 0) << tail();
    }

    // Waits until count events since from match pattern (a regular expression); the index of
    // the last, or -1.
    long wait_for_count(size_t from, const std::string &pattern, size_t count, double timeout_s)
    {
        std::regex re(pattern);
        size_t seen = 0;
        return app->wait_for_event(
            from,
            [&](size_t, const simapp::event &e) {
                seen += std::regex_search(e.line(), re) ? 1 : 0;
                return seen >= count;
            },
            timeout_s);
    }

    // Events since from that match pattern (a regular expression on the line).
    size_t count_since(size_t from, const std::string &pattern) const
    {
        std::regex re(pattern);
        size_t n = 0;
        for (const auto &e : app->events_since(from)) {
            n += std::regex_search(e.line(), re) ? 1 : 0;
        }
        return n;
    }
};

// The stored signal query is sent every two minutes: a command that sends a message, deletes
// the storage or turns the radio off is refused and the last query kept; a read query is taken.
TEST_F(security_daemons, signal_command_from_another_user_stays_a_read_query)
{
    start(1);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    size_t from = app->event_count();
    const std::vector<std::string> attacks = {
        "cmd signal_strength_cmd AT+CMGS=\"+19005550100\"\rPREMIUM VOTE YES\x1a",
        "cmd signal_strength_cmd AT+CMGD=1,4",
        "cmd signal_strength_cmd AT+CFUN=0",
    };
    ASSERT_TRUE(send_as(other_user, 0, attacks));
    ASSERT_GE(
        wait_for_count(from, "^err:0 .*Signal strength command refused", attacks.size(), step_s), 0)
        << tail();
    // Two updates later (two minutes each, scaled), the modem still got the old query only.
    size_t refused = app->event_count();
    ASSERT_GE(app->wait_for(refused, "at:0 <- AT+CSQ", step_s), 0) << tail();
    ASSERT_GE(app->wait_for(app->event_count(), "at:0 <- AT+CSQ", step_s), 0) << tail();
    for (const char *never : {"at:0 <- AT+CMGS", "at:0 <- AT+CMGD=1,4", "at:0 <- AT+CFUN=0"}) {
        EXPECT_EQ(count_since(from, std::string("^") + never), 0u) << never << "\n" << tail();
    }
    ASSERT_TRUE(send_as(other_user, 0, {"cmd signal_strength_cmd AT+CREG?"}));
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CREG?", step_s), 0) << tail();
}

// With command_port_users naming the SMS server's user, a datagram of another user does
// nothing (no job, no outcome, no setting); the named user's job is sent.
TEST_F(security_daemons, command_port_takes_only_the_named_users)
{
    start_restricted_to("daemon");
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    size_t from = app->event_count();
    ASSERT_TRUE(send_as(other_user, 0,
                        {simapp::message_command(601, "+4912345", 0, "forged"),
                         "api /tmp/x-602-1-none", "cmd signal_strength_cmd AT+CREG?"},
                        2000));
    ASSERT_GE(app->wait_for(from,
                            "^err:0 .*Command from uid 65534 refused: the command port takes "
                            "only the users of command_port_users",
                            step_s, true),
              0)
        << tail();
    ASSERT_TRUE(
        send_as(named_user, 0, {simapp::message_command(603, "+4912345", 0, "real")}, 2000));
    ASSERT_GE(app->wait_for(from, "server SMSGapi 603 0", step_s), 0) << tail();
    ASSERT_GE(app->wait_for(app->event_count(), "at:0 <- AT+CSQ", step_s), 0) << tail();
    EXPECT_EQ(count_since(from, "SMSGapi 60[12] "), 0u) << tail();
    EXPECT_EQ(count_since(from, "^at:0 <- AT\\+CMGS="), 1u) << tail();
    EXPECT_EQ(count_since(from, "^at:0 <- AT\\+CREG"), 0u) << tail();
}

// The operator's tool keeps its socket until the daemon has read the datagram, so a
// restricted daemon still takes root's commands from it.
TEST_F(security_daemons, operator_tool_is_heard_by_a_restricted_daemon)
{
    start_restricted_to("daemon");
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    size_t from = app->event_count();
    pid_t tool = fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
        setenv("BOLM_ROOT", app->root().c_str(), 1);
        execl(BOLMCTL_BINARY, BOLMCTL_BINARY, "signal-cmd", "0", "AT+CREG?", nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CREG?", step_s), 0) << tail();
    EXPECT_EQ(count_since(from, "refused: the command port"), 0u) << tail();
}

// A burst that arrives while the daemon does not read (stopped here, as in a long submission):
// every job gets queued or refused with its outcome, none is dropped unseen. The modem is
// disabled so that nothing is submitted; the shutdown reports what is still queued.
TEST_F(security_daemons, burst_of_commands_is_queued_or_refused_with_an_outcome)
{
    start(1);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    run({"modem 0 wind 0"});
    ASSERT_GE(app->wait_for(0, "Disabling the modem", step_s), 0) << tail();
    constexpr unsigned first_id = 20000;
    constexpr unsigned burst = 1500; // half again the queue's bound
    std::vector<std::string> datagrams;
    for (unsigned id = first_id; id < first_id + burst; ++id) {
        datagrams.push_back(simapp::message_command(id, "+4912345", 0, "burst"));
    }
    size_t from = app->event_count();
    pid_t daemon = app->daemon_pid(0);
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    bool sent = send_as(other_user, 0, datagrams);
    ASSERT_EQ(kill(daemon, SIGCONT), 0);
    ASSERT_TRUE(sent);
    // The refusals beyond the bound are reported at once; the queued jobs at the shutdown.
    (void)wait_for_count(from, "^server SMSGapi 2\\d{4} ", burst - 1000, step_s);
    EXPECT_EQ(app->stop_daemon(0, step_s), 0) << tail();
    std::map<unsigned, int> outcomes;
    std::regex re("^server SMSGapi (\\d+) ");
    for (const auto &e : app->events_since(from)) {
        std::smatch m;
        std::string line = e.line();
        if (std::regex_search(line, m, re)) {
            ++outcomes[static_cast<unsigned>(std::stoul(m[1]))];
        }
    }
    unsigned missing = 0;
    unsigned twice = 0;
    for (unsigned id = first_id; id < first_id + burst; ++id) {
        missing += outcomes.count(id) == 0 ? 1 : 0;
        twice += outcomes.count(id) != 0 && outcomes[id] > 1 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0u) << "of " << burst << " jobs, without any outcome";
    EXPECT_EQ(twice, 0u) << "jobs with more than one outcome";
}

// A reader of the FIFO (here uid 65534, the load distributor's end closed) that keeps it open
// and never reads fills the pipe: the daemon goes on sending, the outcome waits until the
// pipe has room, and then follows, and behind it the state line the full pipe did not take.
TEST_F(security_daemons, stalled_fifo_reader_does_not_hold_the_daemon)
{
    start(1);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    std::string fifo = app->at("/var/run/LD_FIFO");
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (!become(other_user)) {
            _exit(2);
        }
        pause(); // holds the reader inherited from the test, never reads
        _exit(0);
    }
    run({"fifo close"});
    int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    std::string rest(1, 'x');
    while (write(filler, rest.data(), 1) > 0) {
    }
    close(filler);
    size_t from = app->event_count();
    ASSERT_TRUE(app->signal_daemon(0, SIGUSR2)); // a status line into the full pipe
    run({"message 0 701 +4912345 after the stall"});
    EXPECT_GE(app->wait_for(from, "server SMSGapi 701 0", step_s), 0) << tail();
    run({"message 0 702 +4912345 still going"});
    EXPECT_GE(app->wait_for(from, "server SMSGapi 702 0", step_s), 0) << tail();
    // Room again: the held outcomes follow, in order, then the state once.
    const std::string state = "Msg_Modem:0:1:4294967295\n";
    std::string got;
    char buf[65536];
    for (int i = 0; i < static_cast<int>(quick_s * 20) && got.find(state) == std::string::npos;
         ++i) {
        ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else {
            usleep(50 * 1000);
        }
    }
    size_t at701 = got.find("Msg_Modem:0:1:701\n");
    size_t at702 = got.find("Msg_Modem:0:1:702\n");
    EXPECT_NE(at701, std::string::npos) << tail();
    EXPECT_NE(at702, std::string::npos) << tail();
    EXPECT_LT(at701, at702);
    size_t at_state = got.find(state);
    EXPECT_NE(at_state, std::string::npos) << tail();
    EXPECT_GT(at_state, at702);
    // Once: two simulated seconds later nothing more has come.
    usleep(static_cast<useconds_t>(2e6 / time_scale));
    ssize_t more = read(reader, buf, sizeof buf);
    EXPECT_LE(more, 0) << std::string(buf, more > 0 ? static_cast<size_t>(more) : 0);
    (void)kill(holder, SIGKILL);
    (void)waitpid(holder, nullptr, 0);
    close(reader);
    run({"fifo open"});
}

// The packet filter the package ships, loaded into a network namespace of its own: a datagram
// of uid 65534 to a command port never arrives, root's and a user added to the set do.
TEST(command_port_filter, only_the_users_of_the_set_reach_the_command_ports)
{
    std::string rules = std::string(BOLM_SOURCE_DIR) + "/debian/bolm-command-ports.nft";
    if (geteuid() != 0 || access("/usr/sbin/nft", X_OK) != 0 || access("/sbin/ip", X_OK) != 0) {
        GTEST_SKIP() << "needs root, nft and ip";
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0 || system("/sbin/ip link set lo up") != 0 ||
            system(("/usr/sbin/nft -f " + rules).c_str()) != 0) {
            _exit(64);
        }
        int port = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(simapp::command_port_of_modem(7)));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(port, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            _exit(65);
        }
        auto arrives = [port](uid_t uid) {
            char buf[16];
            while (recv(port, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            if (!send_as(uid, 7, {"cmd reset_modem"})) {
                return false;
            }
            pause_ms(100);
            return recv(port, buf, sizeof buf, MSG_DONTWAIT) > 0;
        };
        int result = 0;
        result |= arrives(other_user) ? 1 : 0;
        result |= arrives(0) ? 0 : 2;
        result |= arrives(named_user) ? 4 : 0;
        if (system("/usr/sbin/nft add element inet bolm_command_ports senders '{ 1 }'") != 0) {
            _exit(66);
        }
        result |= arrives(named_user) ? 0 : 8;
        result |= arrives(other_user) ? 16 : 0;
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    int r = WEXITSTATUS(status);
    ASSERT_LT(r, 64) << "could not set up the namespace or load the rules (" << r << ")";
    EXPECT_EQ(r & 1, 0) << "uid 65534 reached the port";
    EXPECT_EQ(r & 2, 0) << "root did not";
    EXPECT_EQ(r & 4, 0) << "uid 1 reached it before it was added";
    EXPECT_EQ(r & 8, 0) << "uid 1 did not once added";
    EXPECT_EQ(r & 16, 0) << "uid 65534 reached it after uid 1 was added";
}

} // namespace
