// Notifications to a service manager: where NOTIFY_SOCKET points (a path or an abstract
// name), and that nothing is sent, and nothing fails, without it.
#include "daemon/core/sd_notify.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Binds a datagram socket at path ("@name": abstract) and returns it.
int bind_manager(const std::string &where)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copied without a bounds check, so the name must be shorter than sun_path; the callers pass
    // short ones.
    memcpy(addr.sun_path, where.c_str(), where.size());
    // For an abstract name the length is part of the name: "@ab" is bound with 3 bytes after the
    // offset, and one more zero byte would make it a different address. A path has its terminator
    // counted as well, so "/a" takes 2 + 1.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
    if (where[0] == '@') {
        addr.sun_path[0] = '\0';
    } else {
        ++len;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), len), 0) << strerror(errno);
    return fd;
}

// Waits at most two seconds, so a notification that never comes shows as a failed comparison
// instead of a hang. Neither placeholder can equal an expected message.
std::string receive(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) {
        return "<nothing>";
    }
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<error>";
}

class sd_notify_test : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        unsetenv("NOTIFY_SOCKET");
    }
};

TEST_F(sd_notify_test, sends_to_a_path_and_to_an_abstract_name)
{
    char tmpl[] = "/tmp/bolm-sdn-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The process id keeps the abstract name apart from that of a parallel run. It leaves no file,
    // so only the path is unlinked below.
    const std::string places[] = {dir + "/notify", "@bolm-sdn-" + std::to_string(getpid())};
    for (const auto &where : places) {
        SCOPED_TRACE(where);
        int fd = bind_manager(where);
        setenv("NOTIFY_SOCKET", where.c_str(), 1);
        EXPECT_EQ(sd_notify_status("waiting for the load distributor"), 1);
        EXPECT_EQ(receive(fd), "STATUS=waiting for the load distributor");
        EXPECT_EQ(sd_notify_ready("running"), 1);
        EXPECT_EQ(receive(fd), "READY=1\nSTATUS=running");
        close(fd);
    }
    unlink(places[0].c_str());
    rmdir(dir.c_str());
}

TEST_F(sd_notify_test, without_a_usable_socket_nothing_is_sent)
{
    struct row {
        const char *value; // null: unset
        int result;
    };
    // Unset and empty both mean there is no manager, result 0; a value that names no reachable
    // socket gives -1.
    const row rows[] = {
        {nullptr, 0},
        {"", 0},
        {"relative/path", -1},
        {"/nonexistent-bolm-dir/notify", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value == nullptr ? "unset" : r.value);
        if (r.value == nullptr) {
            unsetenv("NOTIFY_SOCKET");
        } else {
            setenv("NOTIFY_SOCKET", r.value, 1);
        }
        EXPECT_EQ(sd_notify_ready("running"), r.result);
    }
}

} // namespace
