// What the SMS server, the load distributor and the rest of the board do to the daemons.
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

// Plays the daemons' surroundings: it sends commands over loopback UDP, writes job and request
// files, opens and closes the FIFO and server socket, and reads or sets status bytes. Changes to
// the FIFO and server socket are not made here once the peer reader runs; they are left as
// requests that its collect loop carries out and answers.
extern char **environ;
#include "tools/appliance/internal.h"

namespace simapp
{

using namespace detail;

// True means the kernel took the whole datagram, not that a daemon read it. A bad modem number or
// a failed socket call returns false before any event is pushed.
bool appliance::send_udp(int modem, const std::string &datagram)
{
    int port = command_port_of_modem(modem);
    if (port == 0) {
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                       sizeof addr);
    close(fd);
    push({elapsed_s(), "udp", modem,
          (n == static_cast<ssize_t>(datagram.size()) ? "" : "(send failed) ") + std::string(":") +
              std::to_string(port) + " " + printable(datagram)});
    return n == static_cast<ssize_t>(datagram.size());
}

// With id 5, process 812, the counter at 1 and priority 2, the path is "/tmp/sms-5-a812n1-2". A
// failed write returns an empty string and the path is not recorded.
std::string appliance::write_job_file(unsigned id, int priority, int enctype,
                                      const std::string &text,
                                      const std::vector<std::string> &numbers)
{
    // Pieces split at "-": "/tmp/sms", id, a unique tag, priority.
    std::string path = "/tmp/sms-" + std::to_string(id) + "-a" + std::to_string(getpid()) + "n" +
                       std::to_string(++job_counter_) + "-" + std::to_string(priority);
    if (!write_whole_file(path, job_file_bytes(enctype, text, numbers))) {
        return "";
    }
    job_files_.push_back(path);
    return path;
}

bool appliance::request_reregister(int modem)
{
    std::string path = at("/var/run/reregister_now." + std::to_string(modem));
    bool ok = write_whole_file(path, "");
    note(std::string(ok ? "created " : "could not create ") + path);
    return ok;
}

// Needs the peer reader running and mu_ not held, as the wait has no time limit. The request must
// be a field that collect resets under mu_; the byte written ends its poll early.
void appliance::ask_peer_reader(int &request, int what)
{
    std::unique_lock<std::mutex> lock(mu_);
    request = what;
    (void)!write(peer_wake_[1], "x", 1);
    cv_.wait(lock, [&request] { return request == 0; });
}

void appliance::fifo_close()
{
    ask_peer_reader(fifo_request_, 1);
}

bool appliance::fifo_open()
{
    if (!peer_reader_.joinable()) {
        // Before the collector runs: open directly. Read and write, so the reader never sees
        // an end of file between daemons; close-on-exec, so no daemon inherits a reader.
        fifo_fd_ = open(at("/var/run/LD_FIFO").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fifo_fd_ >= 0 || fail(std::string("open FIFO: ") + strerror(errno));
    }
    ask_peer_reader(fifo_request_, 2);
    // The answer says just that the request was handled, so the descriptor is read afterwards to
    // learn whether the open worked.
    std::lock_guard<std::mutex> lock(mu_);
    return fifo_fd_ >= 0;
}

// Does not wait for an answer, so a round already under way may still deliver datagrams after this
// returns.
void appliance::server_pause(bool paused)
{
    std::lock_guard<std::mutex> lock(mu_);
    server_paused_ = paused;
    (void)!write(peer_wake_[1], "x", 1);
}

void appliance::server_vanish()
{
    ask_peer_reader(server_request_, 1);
}

bool appliance::server_return()
{
    ask_peer_reader(server_request_, 2);
    std::lock_guard<std::mutex> lock(mu_);
    return server_fd_ >= 0;
}

// A zero byte is also what callers get for a modem out of range or when no status memory is
// attached.
char appliance::status_byte(int modem) const
{
    if (status_ == nullptr || modem < 0 || modem >= opts_.modems) {
        return '\0';
    }
    return status_[modem];
}

void appliance::set_status_byte(int modem, char value)
{
    if (status_ != nullptr && modem >= 0 && modem < opts_.modems) {
        // poll_files compares bytes without regard to who wrote them, so a new value set here can
        // show up as a status event too.
        status_[modem] = value;
    }
}

std::string appliance::read_file(const std::string &appliance_path) const
{
    std::string content;
    if (!read_whole_file(at(appliance_path), content)) {
        // Keeps a file that could not be read apart from an empty one, which gives an empty
        // string.
        return "<missing>";
    }
    return content;
}

} // namespace simapp
