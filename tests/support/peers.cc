/*
 * Plays the daemon's neighbours in a test: it binds the SMS server's datagram socket under the
 * temporary root, has the daemon's own set-up open the sending side, and runs commands on a
 * simulated modem directly. The sending descriptor lives in modem_state, and the destructor closes
 * it and sets it back to -1.
 */
#include "tests/support/peers.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common-quillpost/text.h"
#include "daemon/core/smsserver.h"
#include "daemon/peers/smsserver_out.h"
#include "daemon/state/modem_state.h"

sms_server_socket::sms_server_socket(const temp_root &root)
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

sms_server_socket::~sms_server_socket()
{
    close(server_fd_);
    close(modem_state.unix_sockfd);
    modem_state.unix_sockfd = -1;
}

std::vector<std::string> sms_server_socket::take()
{
    std::vector<std::string> out;
    char buf[8192];
    for (;;) {
        // The socket does not block, so an empty queue gives -1 and ends the loop, while a
        // datagram of zero bytes is kept as an empty string.
        ssize_t n = recv(server_fd_, buf, sizeof buf, 0);
        if (n < 0) {
            break;
        }
        out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

void modem_command_offline(sim_modem &modem, fake_platform &clock, const std::string &command)
{
    std::string line = command + "\r";
    modem.receive(line.data(), line.size(), clock.now_ms());
    // The second passes before the output is read, so an answer that takes time is drained too.
    clock.advance_ms(1000);
    char sink[4096];
    while (modem.take_output(sink, sizeof sink, clock.now_ms()) > 0) {
    }
}
