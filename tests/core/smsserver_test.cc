#include "daemon/core/smsserver.h"
#include "daemon/peers/smsserver_out.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common-quillpost/text.h"
#include "daemon/modem/reset.h"
#include "daemon/peers/command_senders.h"
#include "daemon/platform/platform.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"
#include "tools/modemsim/sim_modem.h"

namespace
{
constexpr int modem_fd = 1000;

// Accepts any request without touching a device, so the reset code can go on to talk to the
// simulated modem.
int no_reset_line(int, unsigned long, const int32_t *)
{
    return 0;
}

// The command socket is one end of a datagram pair; the test sends from the other. A
// simulated modem sits on the serial port so that a reset, wanted or not, runs to its end
// and shows in the modem's command list.
class smsserver_test : public modem_fixture
{
  protected:
    // Binds the SMS server's socket under the test root, as the server does.
    // The server's socket and the daemon's channel to it, the server's queue filled the way
    // a burst of received messages would. Returns the server's descriptor, or -1.
    int full_server() const
    {
        sockaddr_un addr{};
        int server = bind_sms_server(&addr);
        modem_state.unix_sockfd = start_unix_domain("/var/run/UNIXSOCKET");
        int queued = 0;
        // Sends one-byte datagrams without waiting until one is refused; from then on the next
        // message finds no room.
        while (server >= 0 && sendto(modem_state.unix_sockfd, "x", 1, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 1) {
            ++queued;
        }
        // If not even one datagram went through, the refusal was not caused by a full queue, and
        // the tests built on it would prove nothing.
        return queued > 0 ? server : -1;
    }
    // Fills in *addr for the caller, who may send to it directly, and returns a descriptor that
    // the caller closes. The path goes through root.at, so the real /var/run is not touched.
    int bind_sms_server(sockaddr_un *addr) const
    {
        int server = socket(AF_UNIX, SOCK_DGRAM, 0);
        *addr = {};
        addr->sun_family = AF_UNIX;
        copy_text(addr->sun_path, root.at("/var/run/UNIXSOCKET").c_str());
        if (bind(server, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0) {
            close(server);
            return -1;
        }
        return server;
    }

    smsserver_test() : modem(clock)
    {
        // The descriptor number is only a key under which the clock finds the simulated modem;
        // modem_state.ttyfd must hold the same number.
        clock.attach(modem_fd, &modem);
        modem_state.ttyfd = modem_fd;
        copy_text(modem_state.global_ttySX, "/dev/ttyMU1a");
        set_reset_request(no_reset_line);
        int sv[2];
        // A datagram pair keeps message boundaries, as the real command socket does, so one send
        // is one command.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        modem_state.commfd = sv[0];
        server_end = sv[1];
    }
    ~smsserver_test() override
    {
        // The queue is global; jobs left in it would show up in the next test's checks of
        // sendqueue.front.
        while (sendqueue_queue_remove_front() == 1) {
        }
        close(modem_state.commfd);
        close(server_end);
        set_reset_request(nullptr);
    }

    // The datagram is already waiting when the daemon's side is called, so one call is enough to
    // process it. A failed send leaves this helper only; the calling test goes on.
    void deliver(const std::string &datagram)
    {
        ASSERT_EQ(send(server_end, datagram.data(), datagram.size(), 0),
                  static_cast<ssize_t>(datagram.size()));
        smsserver_process_cmds();
    }

    sim_modem modem;
    int server_end = -1;
};

TEST(command_port_of_modem, table)
{
    // The ports run on from 40403 up to index 6, 40409, but index 7 skips one and gets 40411. An
    // index outside 0 to 7 gives 0.
    const int ports[] = {40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(command_port_of_modem(i), ports[i]);
    }
    EXPECT_EQ(command_port_of_modem(8), 0);
    EXPECT_EQ(command_port_of_modem(-1), 0);
}

TEST_F(smsserver_test, command_socket_binds_loopback_port_of_the_modem_non_blocking)
{
    // The two indexes on either side of the gap in the port numbers.
    for (int index : {6, 7}) {
        SCOPED_TRACE(index);
        modem_state.modem_index = static_cast<uint8_t>(index);
        int fd = smsserver_open_commfd();
        // The port is a real one on the machine running the test, so another process may hold it.
        // The logged reason is still checked before the test is skipped.
        if (fd < 0) {
            EXPECT_TRUE(logs.contains("bind fails"));
            GTEST_SKIP() << "port in use by another process";
        }
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        // Ports and addresses are in network byte order in the structure and have to be converted
        // before they are compared.
        EXPECT_EQ(ntohs(addr.sin_port), command_port_of_modem(index));
        EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        // A second daemon on the same port is refused.
        EXPECT_EQ(smsserver_open_commfd(), -1);
        EXPECT_TRUE(logs.contains("bind fails"));
        close(fd);
    }
}

TEST_F(smsserver_test, datagram_goes_whole_to_the_server_socket)
{
    sockaddr_un addr{};
    int server = bind_sms_server(&addr);
    ASSERT_GE(server, 0);
    modem_state.unix_sockfd = start_unix_domain("/var/run/UNIXSOCKET");
    ASSERT_GE(modem_state.unix_sockfd, 0);
    EXPECT_TRUE(logs.contains("cliAddr_domain.sun_path:[/var/run/UNIXSOCKET]")) << logs.dump();

    EXPECT_EQ(smsserver_send_message("SMSGapi 12 0"), 0);
    char buf[64] = {};
    // The text is 12 bytes long and is sent without a terminator; the zeroed buffer supplies the
    // one that the string comparison needs.
    ASSERT_EQ(recv(server, buf, sizeof buf, MSG_DONTWAIT), 12);
    EXPECT_STREQ(buf, "SMSGapi 12 0");
    EXPECT_TRUE(logs.contains("Send Message to SMS Server: [SMSGapi 12 0]"));

    close(server);
    // Closing the server does not remove its name from the file system, so the path is unlinked
    // too.
    unlink(root.at("/var/run/UNIXSOCKET").c_str());
    EXPECT_EQ(smsserver_send_message("SMSGapi 13 0"), -1) << "no server: the datagram is lost";
    EXPECT_TRUE(logs.contains("Message to SMS Server failed."));
    close(modem_state.unix_sockfd);
}

TEST_F(smsserver_test, full_server_queue_is_waited_for_not_lost)
{
    int server = full_server();
    ASSERT_GE(server, 0);
    // Reading one byte takes the whole first datagram off the queue, as the rest of a datagram is
    // discarded. That frees room for the message, 100 ms after the sender began to wait.
    std::thread reader([server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char byte;
        (void)recv(server, &byte, 1, 0);
    });
    // A reader in another thread makes room in real time: the system platform's wait.
    set_platform(nullptr);
    EXPECT_EQ(smsserver_send_message("SMSG0^|^+4912345^|^"), 0);
    // The virtual clock goes back in before anything else can wait in real time.
    set_platform(&clock);
    reader.join();

    char buf[64] = {};
    std::string last;
    ssize_t n;
    // The queue is first in, first out, so after the fillers the last datagram read must be the
    // message.
    while ((n = recv(server, buf, sizeof buf - 1, MSG_DONTWAIT)) > 0) {
        last.assign(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(last, "SMSG0^|^+4912345^|^") << "the message waited for room and arrived last";
    close(server);
    close(modem_state.unix_sockfd);
}

// One datagram and the two settings expected after it. Both settings are put back to their
// starting values before each row, so an unchanged value means that the command was ignored.
struct control_case {
    const char *datagram;
    const char *signal_cmd; // expected signal_strength_cmd
    // The number is read as far as its digits go: "-3x" gives -3 and "abc" gives 0, while a
    // missing argument leaves the 7.
    int max_dial_digits;    // expected (starts at 7)
};

const control_case control_cases[] = {
    {"cmd signal_strength_cmd AT+CESQ", "AT+CESQ", 7},
    {"cmd signal_strength_cmd AT+CESQ\n", "AT+CSQ", 7}, // a line end is refused
    {"cmd signal_strength_cmd at+csq 1", "AT+CSQ", 7},  // the whole rest, refused
    {"cmd signal_strength_cmd at+csq", "at+csq", 7},
    {"cmd signal_strength_cmd", "AT+CSQ", 7}, // no argument
    {"cmd signal_strength_cmd ", "AT+CSQ", 7},
    {"cmd signal_strength_cmd xyz", "AT+CSQ", 7}, // neither AT nor at
    {"cmd set_international_num_dial 12", "AT+CSQ", 12},
    {"cmd set_international_num_dial abc", "AT+CSQ", 0},
    {"cmd set_international_num_dial  15", "AT+CSQ", 15}, // argument " 15"
    {"cmd set_international_num_dial -3x", "AT+CSQ", -3},
    {"cmd set_international_num_dial", "AT+CSQ", 7},
    {"cmd   set_international_num_dial 9", "AT+CSQ", 9}, // runs of spaces
    {"cmd foo", "AT+CSQ", 7},                            // handed to the intake
    {"signal_strength_cmd AT+CESQ", "AT+CSQ", 7},        // no "cmd": not a command
};

TEST_F(smsserver_test, control_commands)
{
    for (const auto &c : control_cases) {
        SCOPED_TRACE(c.datagram);
        copy_text(modem_state.signal_strength_cmd, "AT+CSQ");
        modem_state.max_dial_digits = 7;
        deliver(c.datagram);
        EXPECT_STREQ(modem_state.signal_strength_cmd, c.signal_cmd);
        EXPECT_EQ(modem_state.max_dial_digits, c.max_dial_digits);
        EXPECT_EQ(modem_state.sendqueue.front, nullptr);
    }
    // The simulated modem records what it is sent, so an empty list after all the rows shows that
    // none of them started a reset.
    EXPECT_TRUE(modem.commands().empty()) << "no command may reset the modem";
}

// An unknown word after "cmd" is no error: it is logged and passed on, and the intake makes no job
// of it.
TEST_F(smsserver_test, unknown_command_is_passed_to_the_intake)
{
    deliver("cmd foo");
    EXPECT_TRUE(logs.contains("Processing command from SMS Server: [cmd foo]"));
    EXPECT_TRUE(logs.contains(": smsserver_process_cmds: tty[/dev/ttyMU1a]: Process CMD"))
        << logs.dump();
    EXPECT_TRUE(logs.contains("Finished processing message from smsserver"));
    EXPECT_EQ(modem_state.sendqueue.front, nullptr);
}

TEST_F(smsserver_test, signal_command_that_does_not_fit_is_refused_whole)
{
    std::string fits = "AT+" + std::string(45, 'X') + "?";     // 49 characters
    std::string too_long = "AT+" + std::string(46, 'X') + "?"; // 50 characters
    deliver("cmd signal_strength_cmd " + fits);
    EXPECT_EQ(std::string(modem_state.signal_strength_cmd), fits);
    deliver("cmd signal_strength_cmd " + too_long);
    EXPECT_EQ(std::string(modem_state.signal_strength_cmd), fits) << "a cut command was stored";
    EXPECT_TRUE(logs.contains("Signal strength command too long (50 characters)")) << logs.dump();
}

// The stored query goes to the modem every two minutes: only a single read query is taken.
struct signal_query_case {
    const char *command;
    bool taken;
};

const signal_query_case signal_query_cases[] = {
    {"AT+CSQ", true},
    {"AT+CESQ", true},
    {"at+csq", true},
    {"AT+CREG?", true},
    {"AT^SYSINFO?", true},
    {"AT%CSQ?", true},
    {"AT+CMGS=\"+19005550100\"\rPREMIUM VOTE YES\x1a", false},
    {"AT+CMGS=\"+19005550100\"", false},
    {"AT+CMGD=1,4", false},
    {"AT+CFUN=0", false},
    {"AT+CFUN", false},
    {"AT+CPMS=\"SM\"", false},
    {"AT+CSQ;+CFUN=0", false},
    {"AT+CSQ;D+19005550100;", false},
    {"ATD+19005550100;", false},
    {"ATD+19005550100", false},
    {"AT+CSQ\r", false},
    {"AT+CSQ\n", false},
    {"AT+CSQ\rAT+CFUN=0", false},
    {"AT+CSQ\x1a", false},
    {"AT+CREG?\x1b", false},
    {"AT+CSQ?;+CFUN=0", false},
    {"AT+CREG??", false},
    {"AT+CREG=?", false},
    {"AT+CSQ ", false},
    {"AT +CSQ", false},
    {"AT+", false},
    {"AT+?", false},
    {"AT", false},
    {"ATZ", false},
    {"AT&F", false},
    {"AT&W", false},
    {"AT+CSQ\xc3\xa4", false},
    {"XAT+CSQ", false},
    {"AT+CS Q", false},
};

TEST_F(smsserver_test, signal_command_must_be_one_read_query)
{
    for (const auto &c : signal_query_cases) {
        SCOPED_TRACE(c.command);
        copy_text(modem_state.signal_strength_cmd, "AT+CREG?");
        logs.clear();
        deliver(std::string("cmd signal_strength_cmd ") + c.command);
        EXPECT_STREQ(modem_state.signal_strength_cmd, c.taken ? c.command : "AT+CREG?");
        EXPECT_EQ(logs.contains("Signal strength command refused"), !c.taken) << logs.dump();
        if (!c.taken) {
            EXPECT_TRUE(logs.contains("kept [AT+CREG?]")) << logs.dump();
        }
    }
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(smsserver_test, signal_command_clears_the_old_text)
{
    deliver("cmd signal_strength_cmd AT+CSQLONGERONE?");
    deliver("cmd signal_strength_cmd AT+CESQ");
    EXPECT_EQ(std::string(modem_state.signal_strength_cmd, sizeof modem_state.signal_strength_cmd),
              std::string("AT+CESQ") + std::string(43, '\0'));
}

// The command port's sender is the owner of the socket the datagram came from, as the
// kernel's socket table lists it (here a table written by the test).
struct sender_case {
    const char *name;
    const char *list; // command_port_users, null: none
    // Table lines for the sender's port: "v4 ADDR UID" or "v6 ADDR UID" (ADDR "own", "any",
    // "other"); empty: the socket is gone.
    std::vector<std::string> sockets;
    bool taken;
};

const sender_case sender_cases[] = {
    {"no list: every user", nullptr, {"v4 own 65534"}, true},
    {"no list, socket gone", nullptr, {}, true},
    {"named user", "daemon", {"v4 own 1"}, true},
    {"named by number", "7, 1", {"v4 own 1"}, true},
    {"root", "daemon", {"v4 own 0"}, true},
    {"another user", "daemon", {"v4 own 65534"}, false},
    {"another user on the wildcard address", "daemon", {"v4 any 65534"}, false},
    {"socket gone", "daemon", {}, false},
    {"port shared with another user", "daemon", {"v4 own 1", "v4 any 65534"}, false},
    {"another address of the same port only", "daemon", {"v4 other 1"}, false},
    {"IPv6 socket of another user", "daemon", {"v6 any 65534"}, false},
    {"IPv6 socket of the named user", "daemon", {"v6 own 1"}, true},
    {"unknown name only", "no-such-user-here", {"v4 own 65534"}, false},
};

std::string table_line(const std::string &socket_line, unsigned port)
{
    char family[4] = "";
    char where[8] = "";
    unsigned long uid = 0;
    (void)sscanf(socket_line.c_str(), "%3s %7s", family, where);
    size_t last_blank = socket_line.rfind(' ');
    if (last_blank != std::string::npos) {
        uid = strtoul(socket_line.c_str() + last_blank + 1, nullptr, 10);
    }
    bool v6 = std::string(family) == "v6";
    std::string addr;
    std::string w = where;
    if (v6) {
        addr = w == "any" ? "00000000000000000000000000000000"
                          : (w == "own" ? "0000000000000000FFFF00000100007F"
                                        : "0000000000000000FFFF00000200007F");
    } else {
        addr = w == "any" ? "00000000" : (w == "own" ? "0100007F" : "0200007F");
    }
    char line[256];
    snprintf(line, sizeof line,
             "  12: %s:%04X %s:0000 07 00000000:00000000 00:00000000 00000000 %5lu        0 "
             "4242 2 0000000000000000 0\n",
             addr.c_str(), port, std::string(addr.size(), '0').c_str(), uid);
    return line;
}

TEST_F(smsserver_test, command_port_takes_only_the_named_users)
{
    int port_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(port_fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(port_fd, reinterpret_cast<sockaddr *>(&at), &len), 0);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    len = sizeof from;
    ASSERT_EQ(getsockname(sender, reinterpret_cast<sockaddr *>(&from), &len), 0);
    unsigned sender_port = ntohs(from.sin_port);
    int pair_end = modem_state.commfd;
    modem_state.commfd = port_fd;
    std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                         "retrnsmt   uid  timeout inode ref pointer drops\n";
    for (const auto &c : sender_cases) {
        SCOPED_TRACE(c.name);
        std::string v4 = header;
        std::string v6 = header;
        // Another port's socket, of another user, is never looked at.
        v4 += table_line("v4 own 65534", sender_port == 1 ? 2 : sender_port - 1);
        for (const auto &socket_line : c.sockets) {
            (socket_line[1] == '6' ? v6 : v4) += table_line(socket_line, sender_port);
        }
        root.write_file("/var/run/udp", v4);
        root.write_file("/var/run/udp6", v6);
        command_senders_set_tables(root.at("/var/run/udp").c_str(),
                                   root.at("/var/run/udp6").c_str());
        command_senders_set_list(c.list);
        modem_state.max_dial_digits = 0;
        logs.clear();
        std::string cmd = "cmd set_international_num_dial 12";
        ASSERT_EQ(
            sendto(sender, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&at), sizeof at),
            static_cast<ssize_t>(cmd.size()));
        EXPECT_TRUE(smsserver_process_cmds());
        EXPECT_EQ(modem_state.max_dial_digits, c.taken ? 12 : 0);
        EXPECT_EQ(logs.contains("refused: the command port takes only the users of "
                                "command_port_users"),
                  !c.taken)
            << logs.dump();
        // The next refusal within the minute is counted, not logged.
        if (!c.taken) {
            logs.clear();
            ASSERT_EQ(sendto(sender, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&at),
                             sizeof at),
                      static_cast<ssize_t>(cmd.size()));
            EXPECT_TRUE(smsserver_process_cmds());
            EXPECT_FALSE(logs.contains("refused")) << logs.dump();
            clock.advance_ms(61000);
            ASSERT_EQ(sendto(sender, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&at),
                             sizeof at),
                      static_cast<ssize_t>(cmd.size()));
            EXPECT_TRUE(smsserver_process_cmds());
            EXPECT_TRUE(logs.contains("(1 more refused since the last line)")) << logs.dump();
            EXPECT_EQ(modem_state.max_dial_digits, 0);
        }
        clock.advance_ms(61000);
    }
    command_senders_set_list(nullptr);
    command_senders_set_tables(nullptr, nullptr);
    modem_state.commfd = pair_end;
    close(port_fd);
    close(sender);
}

// Another user's socket file in the server's place (a link to it, or its own socket while
// the server is away) gets nothing; the server's own socket gets the datagram.
TEST_F(smsserver_test, datagrams_go_only_to_the_servers_own_socket)
{
    struct place_case {
        const char *name;
        bool link;        // a link in the socket's place, to a socket elsewhere
        uid_t owner;      // owner of the socket file
        const char *list; // command_port_users
        bool sent;
    };
    const place_case cases[] = {
        {"the server's socket", false, 0, nullptr, true},
        {"a link to another socket", true, 0, nullptr, false},
        {"a named user's socket", false, 1, "daemon", true},
        {"another user's socket", false, 65534, "daemon", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && geteuid() != 0) {
            continue; // giving a file away needs root
        }
        std::string place = root.at("/var/run/UNIXSOCKET");
        std::string elsewhere = root.at("/var/run/elsewhere");
        (void)unlink(place.c_str());
        (void)unlink(elsewhere.c_str());
        int server = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        copy_text(addr.sun_path, (c.link ? elsewhere : place).c_str());
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        if (c.link) {
            ASSERT_EQ(symlink(elsewhere.c_str(), place.c_str()), 0);
        }
        if (c.owner != 0) {
            ASSERT_EQ(chown(place.c_str(), c.owner, c.owner), 0);
        }
        command_senders_set_list(c.list);
        modem_state.unix_sockfd = start_unix_domain("/var/run/UNIXSOCKET");
        logs.clear();
        EXPECT_EQ(smsserver_send_message("SMSGapi 5 0"), c.sent ? 0 : -1);
        EXPECT_EQ(smsserver_try_send("SMSGapi 6 0"), c.sent ? 0 : -(c.link ? ELOOP : EPERM));
        char buf[64];
        ssize_t n = recv(server, buf, sizeof buf, MSG_DONTWAIT);
        EXPECT_EQ(n > 0, c.sent);
        EXPECT_EQ(logs.contains("not the SMS server's socket"), !c.sent) << logs.dump();
        close(server);
        close(modem_state.unix_sockfd);
    }
    command_senders_set_list(nullptr);
}

TEST_F(smsserver_test, message_text_never_selects_a_command)
{
    // The last field is the text of the SMS, 15 characters that happen to read like a command. The
    // datagram starts with "message", so it has to be queued as job 12 and must not reset the
    // modem.
    deliver("message 12^|^+4912345^|^0^|^15^|^cmd reset_modem");
    ASSERT_NE(modem_state.sendqueue.front, nullptr) << logs.dump();
    EXPECT_EQ(modem_state.sendqueue.front->msg_id, 12);
    EXPECT_FALSE(logs.contains("Process CMD"));
    EXPECT_FALSE(logs.contains("Modem reset requested"));
    EXPECT_EQ(modem.count_commands("AT+CFUN"), 0);
}

TEST_F(smsserver_test, reset_modem_resets_with_cfun_0)
{
    deliver("cmd reset_modem");
    EXPECT_TRUE(logs.contains("Modem reset requested from SMS Server.")) << logs.dump();
    // The reset is seen from the modem's side: one AT+CFUN=0, then the set-up commands again.
    EXPECT_EQ(modem.count_commands("AT+CFUN=0"), 1);
    EXPECT_GE(modem.count_commands("AT+CMGF"), 1) << "the modem is initialised again";
}

TEST_F(smsserver_test, set_pdu_mode_rereads_the_configured_format)
{
    // The file is rewritten before each command, and the stored mode has to follow it: enable
    // gives 1, disable gives 0.
    root.write_file("/var/config/api.conf", "pdu-status=enable\n");
    deliver("cmd set_pdu_mode 1");
    EXPECT_TRUE(logs.contains("PDU/Text mode changed."));
    EXPECT_EQ(modem_state.pdu_mode_status_config, 1);
    root.write_file("/var/config/api.conf", "pdu-status=disable\n");
    deliver("cmd set_pdu_mode 0");
    EXPECT_EQ(modem_state.pdu_mode_status_config, 0);
}

TEST_F(smsserver_test, datagram_longer_than_the_buffer_is_refused_whole)
{
    // 5119 bytes fit: the digit at the end is taken.
    std::string datagram = "cmd set_international_num_dial ";
    // 5118 bytes of command and padding plus the digit make 5119, the longest datagram accepted.
    datagram.resize(5118, ' ');
    deliver(datagram + "7");
    EXPECT_EQ(modem_state.max_dial_digits, 7);
    // One byte more and nothing of it is taken, command or job.
    modem_state.max_dial_digits = 99;
    // Cutting this one to 5119 bytes would leave a valid command ending in 7. The value 99 differs
    // from that, so it shows that nothing was taken.
    deliver(datagram + "7x");
    EXPECT_EQ(modem_state.max_dial_digits, 99);
    EXPECT_TRUE(logs.contains("Command of 5120 bytes is longer than 5119, refused whole"));

    sockaddr_un addr{};
    int server = bind_sms_server(&addr);
    ASSERT_GE(server, 0);
    modem_state.unix_sockfd = start_unix_domain("/var/run/UNIXSOCKET");
    ASSERT_GE(modem_state.unix_sockfd, 0);
    // The first size is one byte over the limit, the second far beyond it; the message id must be
    // recovered from both.
    int sizes[] = {5120, 65056};
    for (int size : sizes) {
        SCOPED_TRACE(size);
        // Its length field would fit; the datagram does not.
        std::string job = "message 302^|^+4912345^|^0^|^5^|^hello";
        job.resize(static_cast<size_t>(size), 'x');
        deliver(job);
        EXPECT_EQ(modem_state.sendqueue.front, nullptr);
        char buf[64] = {};
        // A refused job is not dropped in silence: the server gets the 13 bytes "SMSGapi 302 4",
        // which carry the job's id.
        ASSERT_EQ(recv(server, buf, sizeof buf, MSG_DONTWAIT), 13);
        EXPECT_STREQ(buf, "SMSGapi 302 4");
    }
    close(modem_state.unix_sockfd);
    close(server);
}

TEST_F(smsserver_test, empty_read_does_nothing)
{
    // The test's socket is a blocking one, so the call itself must not wait for data. An empty
    // datagram is treated like no datagram.
    smsserver_process_cmds(); // nothing waiting
    deliver("");
    EXPECT_FALSE(logs.contains("Processing command"));
}

TEST_F(smsserver_test, time_settings_message_goes_to_the_sim_number)
{
    struct loop_back_case {
        const char *initstrings; // nullptr: no file
        bool queued;
    };
    // The number is found with "=" or a space after the key, with or without a plus sign, and on a
    // line other than the first. Without a digit, a key or a file, nothing is queued.
    const loop_back_case cases[] = {
        {"sim_number=+4912345\n", true}, {"initstring1=AT\nsim_number 4912345\n", true},
        {"sim_number=none\n", false}, // no digit
        {"initstring1=AT\n", false},     {nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.initstrings != nullptr ? c.initstrings : "<no file>");
        if (c.initstrings != nullptr) {
            root.write_file("/var/config/mdm0_initstrings", c.initstrings);
        } else {
            // Removes the file written for an earlier row, which would otherwise supply a number.
            std::remove(root.at("/var/config/mdm0_initstrings").c_str());
        }
        send_time_settings_message();
        if (!c.queued) {
            EXPECT_EQ(modem_state.sendqueue.front, nullptr);
            continue;
        }
        ASSERT_NE(modem_state.sendqueue.front, nullptr) << logs.dump();
        EXPECT_EQ(modem_state.sendqueue.front->msg_id, 0);
        EXPECT_EQ(modem_state.sendqueue.front->sms_len, 26);
        EXPECT_EQ(modem_state.sendqueue.front->no_of_recp, 1);
        // Empties the queue again, so that the next row's check of the front is about its own
        // message.
        ASSERT_EQ(sendqueue_queue_remove_front(), 1);
    }
}

TEST_F(smsserver_test, time_settings_message_of_modem_3_reads_its_own_file)
{
    modem_state.modem_index = 3;
    // A number in modem 0's file must not be used for modem 3; the message is queued only once
    // mdm3_initstrings exists.
    root.write_file("/var/config/mdm0_initstrings", "sim_number=+4900\n");
    send_time_settings_message();
    EXPECT_EQ(modem_state.sendqueue.front, nullptr);
    root.write_file("/var/config/mdm3_initstrings", "sim_number=+4933\n");
    send_time_settings_message();
    EXPECT_NE(modem_state.sendqueue.front, nullptr);
}
} // namespace

namespace
{
// The hook is a plain function that captures nothing, so its count lives here and is set to 0
// before use.
int hook_runs = 0;
void count_hook()
{
    ++hook_runs;
}
} // namespace

TEST_F(smsserver_test, stalled_server_is_waited_for_five_seconds_with_signals_acted_on)
{
    int server = full_server();
    ASSERT_GE(server, 0);
    hook_runs = 0;
    platform_set_signal_hook(count_hook);
    // Three signals interrupt the wait. Each one runs the hook, but the wait must not start over
    // afterwards: the total stays at 5000 ms.
    clock.inject_signal_in_waits(3);
    int64_t start = clock.now_ms();
    EXPECT_EQ(smsserver_send_message("SMSG0^|^+4912345^|^"), -1);
    // The hook is global and is taken out before the checks, so that later waits do not run it.
    platform_set_signal_hook(nullptr);
    EXPECT_EQ(hook_runs, 3) << "signals are acted on inside the wait";
    EXPECT_EQ(clock.now_ms() - start, 5000) << "the wait runs on the daemon's clock";
    EXPECT_TRUE(logs.contains("Message to SMS Server failed."));
    EXPECT_TRUE(logs.contains("/var/run/UNIXSOCKET: Resource temporarily unavailable"))
        << logs.dump();
    close(server);
    close(modem_state.unix_sockfd);
}
