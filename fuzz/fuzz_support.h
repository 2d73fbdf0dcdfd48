// What the harnesses stand on: the virtual clock, a temporary appliance root
// made once, silenced logs, the SMS server's datagram socket and the load distributor's FIFO,
// and a modem that answers each command with the next scripted reply, then with "OK".
// Run with -close_fd_mask=2: the encoding code traces to stderr, and libFuzzer then keeps its
// own output and the sanitizer reports on a copy of the descriptor.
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
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/core/smsserver.h"
#include "daemon/modem/reset.h"
#include "daemon/modem/sim_status.h"
#include "daemon/peers/smsserver_out.h"
#include "daemon/receive/receive_setup.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/state/modem_state.h"
#include "tools/modemsim/fake_platform.h"

namespace fuzz_support
{

constexpr int modem_fd = 1000;
constexpr int64_t reply_delay_ms = 20;

// Answers every command (a write ending in CR or Ctrl-Z) with the next scripted reply; once
// the script is used up, with "OK". A "AT+CMGS" command gets the prompt when submit_prompt.
class scripted_modem : public fake_device
{
  public:
    std::deque<std::string> script;
    bool submit_prompt = false;
    int commands = 0;

    void reset()
    {
        script.clear();
        pending_.clear();
        line_.clear();
        ready_at_ = -1;
        commands = 0;
    }

    void receive(const char *bytes, size_t n, int64_t now_ms) override
    {
        for (size_t i = 0; i < n; ++i) {
            char c = bytes[i];
            if (c != '\r' && c != '\x1a') {
                if (line_.size() < 256) {
                    line_ += c;
                }
                continue;
            }
            ++commands;
            std::string reply;
            if (submit_prompt && c == '\r' && line_.rfind("AT+CMGS", 0) == 0) {
                reply = "\r\n> ";
            } else if (!script.empty()) {
                reply = script.front();
                script.pop_front();
            } else {
                reply = submit_prompt && c == '\x1a' ? "\r\n+CMGS: 7\r\n\r\nOK\r\n" : "\r\nOK\r\n";
            }
            line_.clear();
            pending_ += reply;
            if (ready_at_ < 0) {
                ready_at_ = now_ms + reply_delay_ms;
            }
        }
    }
    // Output the modem sends unasked, readable after the usual delay.
    void push_output(const std::string &text, int64_t now_ms)
    {
        pending_ += text;
        if (ready_at_ < 0) {
            ready_at_ = now_ms + reply_delay_ms;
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
    std::string line_;
    int64_t ready_at_ = -1;
};

inline int no_reset_line(int, unsigned long, const int32_t *)
{
    return 0;
}

inline void no_log(int, const char *) {}

// The temporary root of this process, removed at exit.
inline std::string &made_root()
{
    static std::string path;
    return path;
}

struct environment {
    // Made again for every input: the clock keeps a list of every pause it took.
    fake_platform *clock = nullptr;
    scripted_modem modem;
    std::string root;
    int server_fd = -1; // the SMS server's end of the datagram socket
    int unix_fd = -1;   // the daemon's end
    int fifo_reader = -1;
    int fifo_writer = -1;
    std::mutex server_mu;
    long received_messages = 0;

    environment()
    {
        char tmpl[] = "/tmp/bolm-fuzz-XXXXXX";
        char *dir = mkdtemp(tmpl);
        if (dir == nullptr) {
            abort();
        }
        root = dir;
        made_root() = root;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made_root(), ec);
        });
        for (const char *sub : {"/var", "/var/run", "/var/config", "/dev"}) {
            mkdir((root + sub).c_str(), 0755);
        }
        set_fixed_path_root(root.c_str());
        write_file("/var/config/general_conf", "log_level=5\n");
        log_set_sink(no_log);
        log_set_stderr_enabled(false);
        new_clock();
        log_set_clock([](struct timeval *tv) { plat().now_tv(tv); });
        set_reset_request(no_reset_line);

        reset_modem_state();
        receive_register_with_modem_link();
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
        std::string fifo = root + "/var/run/LD_FIFO";
        mkfifo(fifo.c_str(), 0600);
        fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        initialize_ld_fifo();
        fifo_writer = modem_state.ld_fifo_fd;
        if (unix_fd < 0 || fifo_reader < 0 || fifo_writer <= 0) {
            abort();
        }
        // A datagram queue holds only a few records and a full one makes the daemon wait on
        // the real clock: the server's end is emptied all the time.
        std::thread([this] {
            for (;;) {
                pollfd p{server_fd, POLLIN, 0};
                (void)poll(&p, 1, 1000);
                drain_server();
            }
        }).detach();
    }

    // Empties the server's end, counting the received-message datagrams ("SMSG" and a digit).
    void drain_server()
    {
        std::lock_guard<std::mutex> hold(server_mu);
        char sink[8192];
        ssize_t n;
        while ((n = recv(server_fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
            if (n > 4 && memcmp(sink, "SMSG", 4) == 0 && sink[4] >= '0' && sink[4] <= '9') {
                ++received_messages;
            }
        }
    }

    // Received-message datagrams since the last call (every one sent so far included).
    long take_received_messages()
    {
        drain_server();
        std::lock_guard<std::mutex> hold(server_mu);
        long n = received_messages;
        received_messages = 0;
        return n;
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

    // A fresh process record on the same descriptors, the modem in text mode with the full
    // header, and an empty script.
    void begin_input()
    {
        reset_modem_state();
        modem.reset();
        new_clock();
        modem_state.ttyfd = modem_fd;
        modem_state.unix_sockfd = unix_fd;
        modem_state.ld_fifo_fd = fifo_writer;
        copy_text(modem_state.global_ttySX, "/dev/ttyMU0a");
        copy_text(modem_state.smsserver_addr.sun_path, (root + "/var/run/UNIXSOCKET").c_str());
        modem_state.smsserver_addr.sun_family = AF_UNIX;
        modem_state.modem_enabled = 1;
        modem_state.reading_location = 0;
    }

    // Drops what the daemon sent to its peers and whatever queue or reply is left.
    void end_input()
    {
        while (sendqueue_queue_remove_front() == 1) {
        }
        char sink[8192];
        while (read(fifo_reader, sink, sizeof sink) > 0) {
        }
    }
};

// Splits data at every "~~": the first piece is returned, the others become modem replies.
inline std::string split_script(const uint8_t *data, size_t size, std::deque<std::string> &replies)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    std::string first;
    size_t start = 0;
    bool have_first = false;
    for (;;) {
        size_t at = all.find("~~", start);
        std::string piece =
            all.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!have_first) {
            first = piece;
            have_first = true;
        } else {
            replies.push_back(piece);
        }
        if (at == std::string::npos) {
            break;
        }
        start = at + 2;
    }
    return first;
}

} // namespace fuzz_support
