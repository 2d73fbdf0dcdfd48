/*
 * Sends state text to a service manager as one datagram on a Unix socket whose address comes from
 * the environment. The two wrappers build their text in send_formatted and hand it to
 * sd_notify_send, which opens and closes a socket on each call, so nothing is kept between calls.
 */
#include "daemon/core/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int sd_notify_send(const char *state)
{
    const char *where = getenv("NOTIFY_SOCKET");
    if (where == nullptr || where[0] == '\0') {
        return 0;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(where);
    if ((where[0] != '/' && where[0] != '@') || len >= sizeof addr.sun_path) {
        return -1;
    }
    memcpy(addr.sun_path, where, len);
    if (where[0] == '@') {
        addr.sun_path[0] = '\0';
    }
    // Every counted byte of an abstract name belongs to the name, so no terminator is counted for
    // it, while a path includes its own: "@abc" adds 4 to the offset, "/abc" adds 5.
    socklen_t addr_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (where[0] == '@' ? 0 : 1));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // A stalled manager must not hold up the daemon: the datagram is dropped instead.
    ssize_t n = sendto(fd, state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&addr), addr_len);
    close(fd);
    return n == static_cast<ssize_t>(strlen(state)) ? 1 : -1;
}

namespace
{
int send_formatted(const char *prefix, const char *text)
{
    char state[256];
    int n = snprintf(state, sizeof state, "%s%s", prefix, text);
    if (n < 0) {
        return -1;
    }
    return sd_notify_send(state);
}
} // namespace

int sd_notify_status(const char *text)
{
    return send_formatted("STATUS=", text);
}

int sd_notify_ready(const char *text)
{
    return send_formatted("READY=1\nSTATUS=", text);
}
