// The daemon's peers as tests see them: the SMS server's datagram socket under the temporary
// root, and a simulated modem driven from outside the daemon.
#pragma once
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tools/modemsim/sim_modem.h"

// The SMS server: a UNIX datagram socket bound at /var/run/UNIXSOCKET, with the daemon's
// sending socket and address set up as its start-up leaves them.
class sms_server_socket
{
  public:
    explicit sms_server_socket(const temp_root &root);
    ~sms_server_socket();
    sms_server_socket(const sms_server_socket &) = delete;
    sms_server_socket &operator=(const sms_server_socket &) = delete;

    // Every datagram received since the last call, byte for byte.
    std::vector<std::string> take();

  private:
    int server_fd_ = -1;
};

// Runs an AT command on the modem outside the daemon (one virtual second) and drops its answer.
void modem_command_offline(sim_modem &modem, fake_platform &clock, const std::string &command);
