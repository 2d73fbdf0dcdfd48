// Files, clock, the command-port lock and interrupted waits.
#include "tools/appliance/appliance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

extern char **environ;
#include "tools/appliance/internal.h"

namespace simapp
{
namespace detail
{

// Read from the steady clock, so a change of the system time does not shorten or stretch a
// deadline computed from it.
int64_t mono_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// write() may take only part of the data, so the loop goes on from what is done and repeats a call
// that a signal broke off. On false the file may be cut short. mode matters only when the file is
// created.
bool write_whole_file(const std::string &path, const std::string &content, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

// False means that the file could not be opened, and out is then untouched. An empty file gives
// true and an empty string.
bool read_whole_file(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// The low three bits of a syslog priority are the severity, the rest the facility: 30 is 3 * 8 +
// 6, so it gives "info".
std::string severity_name(int priority)
{
    switch (priority & 7) {
    case 6:
        return "info";
    case 7:
        return "debug";
    default:
        return "pri" + std::to_string(priority & 7);
    }
}

bool port_is_free(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free_port = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return free_port;
}

// Of a type that a signal handler may set.
volatile sig_atomic_t interrupted = 0;

int port_lock_fd = -1;
int port_lock_users = 0;
std::mutex port_lock_mu;

bool take_port_lock()
{
    std::lock_guard<std::mutex> lock(port_lock_mu);
    // The lock is shared within the process: the first user takes it, later ones only raise the
    // count. Each successful take needs one drop.
    if (port_lock_users++ > 0) {
        return true;
    }
    port_lock_fd = open(port_lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (port_lock_fd < 0) {
        return true; // no lock to be had; run anyway
    }
    int64_t deadline = mono_ns() + static_cast<int64_t>(port_lock_wait_s * 1e9);
    // Polled without blocking, so the deadline and an interrupt are noticed. The count is taken
    // back on failure, and the next caller tries afresh.
    while (flock(port_lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (mono_ns() > deadline || interrupted) {
            close(port_lock_fd);
            port_lock_fd = -1;
            --port_lock_users;
            return false;
        }
        usleep(50 * 1000);
    }
    return true;
}

void drop_port_lock()
{
    std::lock_guard<std::mutex> lock(port_lock_mu);
    if (--port_lock_users == 0 && port_lock_fd >= 0) {
        // Closing the descriptor releases the flock.
        close(port_lock_fd);
        port_lock_fd = -1;
    }
}

} // namespace detail

using detail::interrupted;

void interrupt_waits()
{
    interrupted = 1;
}

bool waits_interrupted()
{
    return interrupted != 0;
}

} // namespace simapp
