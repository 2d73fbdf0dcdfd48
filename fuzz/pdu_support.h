// What the PDU and encoding harnesses stand on: the virtual clock, a temporary appliance root
// made once, silenced logs, the SMS server's datagram socket (drained all the time) and a
// modem that answers every command with "OK". Inputs are copied into buffers of exactly their
// size, so a read one past the end is a sanitizer report. Run with -close_fd_mask=2: the
// encoding code traces to standard error on every call, and libFuzzer then keeps its own
// output and the sanitizer reports on a copy of the descriptor.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/core/modem_state.h"
#include "daemon/core/smsserver.h"
#include "tools/modemsim/fake_platform.h"

namespace pdu_fuzz
{

constexpr int modem_fd = 1000;
constexpr int64_t reply_delay_ms = 20;

// Answers each command (a write ending in CR or Ctrl-Z) with "OK".
class ok_modem : public fake_device
{
  public:
    void reset()
    {
        pending_.clear();
        ready_at_ = -1;
    }
    void receive(const char *bytes, size_t n, int64_t now_ms) override
    {
        for (size_t i = 0; i < n; ++i) {
            if (bytes[i] == '\r' || bytes[i] == '\x1a') {
                pending_ += "\r\nOK\r\n";
                if (ready_at_ < 0) {
                    ready_at_ = now_ms + reply_delay_ms;
                }
            }
        }
    }
    int64_t next_output_ms(int64_t) override
    {
        return pending_.empty() ? -1 : ready_at_;
    }
    size_t take_output(char *buf, size_t n, int64_t now_ms) override
    {
        if (pending_.empty() || now_ms < ready_at_) {
            return 0;
        }
        size_t k = pending_.size() < n ? pending_.size() : n;
        memcpy(buf, pending_.data(), k);
        pending_.erase(0, k);
        if (pending_.empty()) {
            ready_at_ = -1;
        }
        return k;
    }

  private:
    std::string pending_;
    int64_t ready_at_ = -1;
};

inline void no_log(int, const char *) {}

// A heap copy of exactly n bytes, plus the terminator when terminated.
class exact_buffer
{
  public:
    exact_buffer(const void *data, size_t n, bool terminated)
        : p_(static_cast<char *>(malloc(n + (terminated ? 1 : 0) + (n == 0 ? 1 : 0))))
    {
        if (n > 0) {
            memcpy(p_, data, n);
        }
        if (terminated) {
            p_[n] = '\0';
        }
    }
    ~exact_buffer()
    {
        free(p_);
    }
    exact_buffer(const exact_buffer &) = delete;
    exact_buffer &operator=(const exact_buffer &) = delete;
    char *get() const
    {
        return p_;
    }

  private:
    char *p_;
};

struct environment {
    fake_platform *clock = nullptr;
    ok_modem modem;
    std::string root;
    int server_fd = -1;
    int unix_fd = -1;
    int alphabet = -1; // what api.conf now says: 1 3GPP, 0 plain

    environment()
    {
        char tmpl[] = "/tmp/bolm-fuzzpdu-XXXXXX";
        char *dir = mkdtemp(tmpl);
        if (dir == nullptr) {
            abort();
        }
        root = dir;
        for (const char *sub : {"/var", "/var/run", "/var/config", "/dev"}) {
            mkdir((root + sub).c_str(), 0755);
        }
        set_fixed_path_root(root.c_str());
        write_file("/var/config/general_conf", "log_level=5\n");
        log_set_sink(no_log);
        log_set_stderr_enabled(false);
        new_clock();
        log_set_clock([](struct timeval *tv) { plat().now_tv(tv); });
        reset_modem_state();
        std::string path = root + "/var/run/UNIXSOCKET";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        copy_text(addr.sun_path, path.c_str());
        server_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (server_fd < 0 ||
            bind(server_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            abort();
        }
        unix_fd = start_unix_domain("/var/run/UNIXSOCKET");
        if (unix_fd < 0) {
            abort();
        }
        std::thread([fd = server_fd] {
            char sink[8192];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                (void)poll(&p, 1, 1000);
                while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
        }).detach();
    }

    void new_clock()
    {
        set_platform(nullptr);
        delete clock;
        clock = new fake_platform();
        clock->attach(modem_fd, &modem);
        set_platform(clock);
    }

    void write_file(const std::string &appliance_path, const std::string &content) const
    {
        int fd = open((root + appliance_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            abort();
        }
        if (!content.empty() && write(fd, content.data(), content.size()) < 0) {
            abort();
        }
        close(fd);
    }

    // The 7-bit alphabet is read from api.conf on every conversion; written only on change.
    void use_3gpp(bool on)
    {
        if (alphabet == (on ? 1 : 0)) {
            return;
        }
        write_file("/var/config/api.conf", on ? "sevenbit-charset=3gpp\n" : "sevenbit-charset=pccp437\n");
        alphabet = on ? 1 : 0;
    }

    void begin_input()
    {
        reset_modem_state();
        modem.reset();
        new_clock();
        modem_state.ttyfd = modem_fd;
        modem_state.unix_sockfd = unix_fd;
        copy_text(modem_state.global_ttySX, "/dev/ttyMU0a");
        copy_text(modem_state.smsserver_addr.sun_path, (root + "/var/run/UNIXSOCKET").c_str());
        modem_state.smsserver_addr.sun_family = AF_UNIX;
        modem_state.modem_enabled = 1;
        modem_state.pdu_mode_status = 1;
    }
};

} // namespace pdu_fuzz
