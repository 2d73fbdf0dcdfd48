#include "daemon/peers/smsserver_out.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/peers/command_senders.h"
#include "daemon/platform/platform.h"
#include "daemon/platform/run_files.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "bolm";

namespace
{
constexpr long server_send_wait_ms = 5000;
constexpr long server_send_retry_ms = 50;
} // namespace

int start_unix_domain(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        LOG(2, "Cannot open AF_UNIX Socket\n");
        LOG(2, "socket: %s\n", strerror(err));
        return -1;
    }
    modem_state.smsserver_addr = {};
    modem_state.smsserver_addr.sun_family = AF_UNIX;
    char real_path[512];
    if (fixed_path(path, real_path, sizeof real_path) != 0) {
        real_path[0] = '\0';
    }
    copy_text(modem_state.smsserver_addr.sun_path, real_path);
    LOG(4, "cliAddr_domain.sun_path:[%s]\n", path);
    return fd;
}

int smsserver_send_message(const char *text)
{
    DEBUG_LOG(3, "Send Message to SMS Server: [%s]", text);
    // A received message must not be lost because the server's queue is briefly full (a
    // datagram socket queues only a few records): the send waits for room, but not for ever,
    // and through the platform, so signals are acted on meanwhile and the time scale holds.
    long left_ms = server_send_wait_ms;
    ssize_t n = -1;
    int err = 0;
    // A socket file that another user put in the server's place (while the server was away,
    // in a /var/run others may write to) would get every received message.
    if (!command_senders_server_socket_trusted(modem_state.smsserver_addr.sun_path) &&
        errno != ENOENT) {
        err = errno;
        DEBUG_LOG(3, "Message to SMS Server failed.");
        DEBUG_LOG(2, "%s: not the SMS server's socket (%s), nothing sent",
                  modem_state.smsserver_addr.sun_path, run_file_refusal(err));
        return -1;
    }
    for (;;) {
        n = sendto(modem_state.unix_sockfd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&modem_state.smsserver_addr),
                   sizeof modem_state.smsserver_addr);
        err = errno;
        if (n >= 0 || (err != EAGAIN && err != EINTR) || left_ms <= 0) {
            break;
        }
        long slice = left_ms < server_send_retry_ms ? left_ms : server_send_retry_ms;
        (void)plat().wait_readable(nullptr, 0, slice, nullptr, nullptr);
        left_ms -= slice;
    }
    if (n < 0) {
        DEBUG_LOG(3, "Message to SMS Server failed.");
        DEBUG_LOG(3, "%s: %s", modem_state.smsserver_addr.sun_path, strerror(err));
        return -1;
    }
    return 0;
}

int smsserver_try_send(const char *text)
{
    if (!command_senders_server_socket_trusted(modem_state.smsserver_addr.sun_path) &&
        errno != ENOENT) {
        return -errno;
    }
    ssize_t n = sendto(modem_state.unix_sockfd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&modem_state.smsserver_addr),
                       sizeof modem_state.smsserver_addr);
    return n >= 0 ? 0 : -errno;
}
