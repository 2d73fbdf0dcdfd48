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
#include "daemon/core/smsserver.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"
#include "tests/support/peers.h"
#include "tools/modemsim/sim_modem.h"

constexpr int sim_tty_fd = 1000;

// A received message as the simulated modem holds or pushes it.
inline sim_sms message(const std::string &text, const std::string &from = "+12345")
{
    sim_sms s;
    s.from = from;
    s.text = text;
    return s;
}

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
        modem_command_offline(modem, clock, c);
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

    // Reads the server's socket every virtual second for the next seconds, as a server that
    // keeps up would (its queue holds only a few datagrams); take_all() hands them over.
    void keep_reading_server(int seconds)
    {
        for (int i = 1; i <= seconds; ++i) {
            clock.at(clock.now_ms() + i * 1000, [this] {
                for (auto &d : server.take()) {
                    received.push_back(d);
                }
            });
        }
    }
    std::vector<std::string> take_all()
    {
        for (auto &d : server.take()) {
            received.push_back(d);
        }
        std::vector<std::string> all;
        all.swap(received);
        return all;
    }

    sim_modem modem;
    sms_server_socket server;
    std::vector<std::string> received;
    size_t baseline_commands = 0;
};
