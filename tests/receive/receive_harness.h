// What the receive tests stand on: the virtual clock and a simulated modem in text mode with
// the full header, and the SMS server's end of the datagram socket under the temporary root.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common-quillpost/text.h"
#include "daemon/core/modem_state.h"
#include "daemon/core/smsserver.h"
#include "tests/support/fixture.h"
#include "tools/modemsim/sim_modem.h"

constexpr int sim_tty_fd = 1000;

// The SMS server: a UNIX datagram socket bound at /var/run/UNIXSOCKET, with the daemon's
// sending socket and address set up as the start-up would leave them.
class sms_server_socket
{
  public:
    explicit sms_server_socket(const temp_root &root)
    {
        std::string path = root.at("/var/run/UNIXSOCKET");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        copy_text(addr.sun_path, path.c_str());
        server_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        EXPECT_GE(server_fd_, 0);
        EXPECT_EQ(bind(server_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // The daemon's own set-up, which maps the appliance path under the root.
        modem_state.unix_sockfd = start_unix_domain("/var/run/UNIXSOCKET");
        EXPECT_GE(modem_state.unix_sockfd, 0);
        EXPECT_STREQ(modem_state.smsserver_addr.sun_path, path.c_str());
    }
    ~sms_server_socket()
    {
        close(server_fd_);
        close(modem_state.unix_sockfd);
        modem_state.unix_sockfd = -1;
    }
    sms_server_socket(const sms_server_socket &) = delete;
    sms_server_socket &operator=(const sms_server_socket &) = delete;

    // Every datagram received so far (and not yet taken), byte for byte.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        char buf[8192];
        for (;;) {
            ssize_t n = recv(server_fd_, buf, sizeof buf, 0);
            if (n < 0) {
                break;
            }
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

  private:
    int server_fd_ = -1;
};

class receive_fixture : public modem_fixture
{
  protected:
    receive_fixture() : modem(clock), server(root)
    {
        clock.attach(sim_tty_fd, &modem);
        modem_state.ttyfd = sim_tty_fd;
        copy_text(modem_state.global_ttySX, "/dev/ttyMU0a");
        // What the initialisation leaves: no echo, text mode, full headers, acknowledged
        // pushes, messages routed to the daemon.
        for (const char *c :
             {"ATE0", "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1", "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"}) {
            command(c);
        }
        modem_state.user_enctype = 0;
        modem_state.modem_enctype = 0;
        modem_state.reading_location = 0;
        modem.clear_transcript();
        baseline_commands = modem.commands().size();
    }

    // Runs a command on the modem outside the daemon and drops its answer.
    void command(const std::string &c)
    {
        std::string line = c + "\r";
        modem.receive(line.data(), line.size(), clock.now_ms());
        clock.advance_ms(1000);
        char sink[4096];
        while (modem.take_output(sink, sizeof sink, clock.now_ms()) > 0) {
        }
    }

    // The commands the daemon sent, in order.
    std::vector<std::string> daemon_commands() const
    {
        const auto &all = modem.commands();
        return {all.begin() + static_cast<long>(baseline_commands), all.end()};
    }
    int count_sent(const std::string &prefix) const
    {
        int n = 0;
        for (const auto &c : daemon_commands()) {
            n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    sim_modem modem;
    sms_server_socket server;
    size_t baseline_commands = 0;
};
