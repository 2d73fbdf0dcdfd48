// modemsim_pty: the simulated GSM modem on a pseudo-terminal, so the real daemon can be run
// against it.
//
//   modemsim_pty --link PATH [--control PATH] [--transcript FILE] [--time-scale N]
//                [--delay MS] [--ipr-auto] [--no-stdin] [--set LINE]...
//
//   --link PATH        symlink made to the pty slave (e.g. DIR/dev/ttyMU1a); a stale symlink
//                      there is replaced, anything else is left alone and the program fails
//   --control PATH     UNIX stream socket for control lines (removed at exit)
//   --transcript FILE  the AT dialogue goes there instead of standard output
//   --time-scale N     the modem's clock runs N times fast (default: BOLM_TIME_SCALE, else 1),
//                      so every latency and boot time lasts 1/N of its length
//   --delay MS         answer delay of every command (modem time, default 10)
//   --ipr-auto         AT+IPR? answers +IPR: 0 until the speed is stored
//   --no-stdin         do not read control lines from standard input
//   --set LINE         run a control line before the modem starts (e.g. "reset-line dead")
//
// Control lines come from standard input and from each client of the control socket; each
// is answered with zero or more lines and a final "ok" or "error: ...". "help" lists them:
//   push [OPTS] FROM TEXT, push-pdu HEX, store [OPTS] FROM TEXT (+CMTI), store-in SM|ME ...,
//   store-pdu SM|ME HEX, deliver ..., wind N, line TEXT, raw BYTES, fail K PREFIX RESULT,
//   busy K [PREFIX], submit-fail K RESULT, congest K [CODE], silence-next K [PREFIX],
//   silence MS|forever|off, garbage K PREFIX BYTES, clear-faults, delay MS [PREFIX],
//   submit-delay MS, ipr-auto on|off, signal RSSI [BER], sim in|out, reset,
//   show stored|submitted|commands|state, help, quit.
//
// The dialogue is written as lines "<- AT+CMGS=+4912345" (taken in), "-> OK" (sent, at the
// moment it goes out on the line) and "-- ..." (notes: input lost while booting and the like).
// SIGTERM, SIGINT, SIGHUP and "quit" end the program; it removes its symlink and socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/modemsim/sim_control.h"
#include "tools/modemsim/sim_modem.h"

namespace
{

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int)
{
    stop_requested = 1;
}

struct options {
    std::string link;
    std::string control;
    std::string transcript;
    double time_scale = 1.0;
    long delay_ms = -1;
    bool ipr_auto = false;
    bool read_stdin = true;
    std::vector<std::string> settings; // control lines run before the modem starts
};

void usage()
{
    fprintf(
        stderr,
        "usage: modemsim_pty --link PATH [--control PATH] [--transcript FILE] [--time-scale N] [--delay MS] [--ipr-auto] [--no-stdin] [--set LINE]...\n");
}

bool parse_scale(const char *text, double *out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 1.0) || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}

bool parse_options(int argc, char **argv, options *o)
{
    const char *env = getenv("BOLM_TIME_SCALE");
    if (env != nullptr && !parse_scale(env, &o->time_scale)) {
        o->time_scale = 1.0;
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--link" && has_value) {
            o->link = argv[++i];
        } else if (a == "--control" && has_value) {
            o->control = argv[++i];
        } else if (a == "--transcript" && has_value) {
            o->transcript = argv[++i];
        } else if (a == "--time-scale" && has_value) {
            if (!parse_scale(argv[++i], &o->time_scale)) {
                fprintf(stderr, "modemsim_pty: --time-scale wants a number of at least 1\n");
                return false;
            }
        } else if (a == "--delay" && has_value) {
            char *end = nullptr;
            o->delay_ms = strtol(argv[++i], &end, 10);
            if (*end != '\0' || o->delay_ms < 0) {
                fprintf(stderr, "modemsim_pty: --delay wants milliseconds\n");
                return false;
            }
        } else if (a == "--ipr-auto") {
            o->ipr_auto = true;
        } else if (a == "--no-stdin") {
            o->read_stdin = false;
        } else if (a == "--set" && has_value) {
            o->settings.emplace_back(argv[++i]);
        } else {
            return false;
        }
    }
    return !o->link.empty();
}

double monotonic_ms()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The modem's own clock: real time since start, times the scale.
class scaled_clock
{
  public:
    explicit scaled_clock(double scale) : scale_(scale), start_(monotonic_ms()) {}
    int64_t now_ms() const
    {
        return static_cast<int64_t>((monotonic_ms() - start_) * scale_);
    }
    // Real milliseconds until modem time t.
    int real_wait_ms(int64_t t) const
    {
        double d = static_cast<double>(t - now_ms()) / scale_;
        return d <= 0 ? 0 : static_cast<int>(std::ceil(d));
    }

  private:
    double scale_;
    double start_;
};

int open_pty(std::string *slave_name, int *slave_fd)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return -1;
    }
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        return -1;
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return -1;
    }
    *slave_name = name;
    // Kept open for the whole run: without an open slave the master reports a hang-up
    // whenever the daemon closes the port.
    *slave_fd = open(name, O_RDWR | O_NOCTTY);
    if (*slave_fd < 0) {
        close(master);
        return -1;
    }
    struct termios t {
    };
    if (tcgetattr(*slave_fd, &t) == 0) {
        cfmakeraw(&t);
        (void)tcsetattr(*slave_fd, TCSANOW, &t);
    }
    int flags = fcntl(master, F_GETFL);
    (void)fcntl(master, F_SETFL, flags | O_NONBLOCK);
    return master;
}

bool make_link(const std::string &link, const std::string &target)
{
    struct stat st {
    };
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "modemsim_pty: %s exists and is no symlink\n", link.c_str());
            return false;
        }
        (void)unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        fprintf(stderr, "modemsim_pty: symlink %s: %s\n", link.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int listen_unix(const std::string &path)
{
    struct sockaddr_un addr {
    };
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "modemsim_pty: control path too long\n");
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {
    };
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        (void)unlink(path.c_str());
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0) {
        fprintf(stderr, "modemsim_pty: control socket %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            (void)poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

struct client {
    int fd;
    std::string pending;
};

// The pseudo-terminal the daemon opens through the link. "unplug" closes it (the daemon's
// port hangs up, as when a USB modem is pulled); "replug" makes a new one on the same link
// and boots the modem, as a modem plugged in again.
struct line_port {
    std::string link;
    std::string slave_name;
    int slave_fd = -1;
    int master = -1;

    void unplug()
    {
        char target[256] = {};
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && slave_name == std::string(target, static_cast<size_t>(len))) {
            (void)unlink(link.c_str());
        }
        if (slave_fd >= 0) {
            close(slave_fd);
        }
        if (master >= 0) {
            close(master);
        }
        slave_fd = master = -1;
    }
    bool replug()
    {
        master = open_pty(&slave_name, &slave_fd);
        return master >= 0 && make_link(link, slave_name);
    }
};

// Runs every complete line of buf; keeps a partial last line. Returns false on "quit".
bool run_lines(sim_modem &modem, line_port &port, std::string &buf, int reply_fd)
{
    size_t nl = 0;
    while ((nl = buf.find('\n')) != std::string::npos) {
        std::string one = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (one == "unplug" || one == "replug") {
            const char *reply = "ok\n";
            if (one == "unplug") {
                port.unplug();
            } else if (port.master >= 0) {
                reply = "error: plugged in already\n";
            } else if (!port.replug()) {
                reply = "error: no pseudo-terminal\n";
            } else {
                (void)sim_control_run(modem, "power-cycle"); // a modem plugged in boots
            }
            (void)write_all(reply_fd, reply);
            continue;
        }
        sim_control_reply r = sim_control_run(modem, one);
        (void)write_all(reply_fd, r.text);
        if (r.quit) {
            return false;
        }
    }
    // A control line has no business being this long; drop it rather than grow.
    if (buf.size() > 65536) {
        buf.clear();
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    if (!parse_options(argc, argv, &opt)) {
        usage();
        return 2;
    }

    struct sigaction sa {
    };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    FILE *transcript = stdout;
    if (!opt.transcript.empty()) {
        transcript = fopen(opt.transcript.c_str(), "a");
        if (transcript == nullptr) {
            fprintf(stderr, "modemsim_pty: %s: %s\n", opt.transcript.c_str(), strerror(errno));
            return 1;
        }
    }

    line_port port;
    port.link = opt.link;
    port.master = open_pty(&port.slave_name, &port.slave_fd);
    if (port.master < 0) {
        fprintf(stderr, "modemsim_pty: cannot open a pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    int listen_fd = -1;
    if (!opt.control.empty()) {
        listen_fd = listen_unix(opt.control);
        if (listen_fd < 0) {
            return 1;
        }
    }
    if (!make_link(opt.link, port.slave_name)) {
        if (listen_fd >= 0) {
            (void)unlink(opt.control.c_str());
        }
        return 1;
    }

    scaled_clock clock(opt.time_scale);
    sim_modem modem([&clock] { return clock.now_ms(); });
    if (opt.delay_ms >= 0) {
        modem.set_reply_delay_ms(opt.delay_ms);
    }
    modem.set_ipr_auto(opt.ipr_auto);
    for (const std::string &setting : opt.settings) {
        sim_control_reply r = sim_control_run(modem, setting);
        if (!r.ok) {
            fprintf(stderr, "modemsim_pty: --set %s: %s", setting.c_str(), r.text.c_str());
            return 2;
        }
    }
    // What the modem sends is written out when it reaches the line, not when it is queued,
    // so a reader of the transcript never sees an answer before the daemon can.
    modem.on_event([transcript](const sim_event &e) {
        if (!e.from_modem) {
            fputs(sim_modem::format_event(e).c_str(), transcript);
            fflush(transcript);
        }
    });
    fprintf(stderr, "modemsim_pty: %s -> %s, time scale %g\n", opt.link.c_str(),
            port.slave_name.c_str(), opt.time_scale);

    std::vector<client> clients;
    std::string stdin_buf;
    bool stdin_open = opt.read_stdin;
    std::string out_pending;
    std::string transcript_pending;
    bool running = true;

    while (running && stop_requested == 0) {
        // What is due goes to the line first.
        char chunk[4096];
        size_t got = 0;
        std::string taken;
        while ((got = modem.take_output(chunk, sizeof chunk, clock.now_ms())) > 0) {
            taken.append(chunk, got);
        }
        if (!taken.empty()) {
            out_pending += taken;
            transcript_pending += taken;
        }
        // The transcript shows whole lines: a line that crosses the line over several reads
        // is written once its end (or the end of the burst, as after a "> ") has come.
        if (!transcript_pending.empty()) {
            size_t cut = transcript_pending.find_last_of("\r\n");
            int64_t next = modem.next_output_ms(clock.now_ms());
            if (next < 0 || next > clock.now_ms() + 20) {
                cut = transcript_pending.size() - 1;
            }
            if (cut != std::string::npos) {
                std::string lines = transcript_pending.substr(0, cut + 1);
                transcript_pending.erase(0, cut + 1);
                fputs(sim_modem::format_event({clock.now_ms(), true, lines}).c_str(), transcript);
                fflush(transcript);
            }
        }
        if (port.master < 0) {
            out_pending.clear(); // nothing reaches a line that is not there
        }
        if (!out_pending.empty()) {
            ssize_t n = write(port.master, out_pending.data(), out_pending.size());
            if (n > 0) {
                out_pending.erase(0, static_cast<size_t>(n));
            }
        }

        std::vector<struct pollfd> fds;
        fds.push_back(
            {port.master, static_cast<short>(POLLIN | (out_pending.empty() ? 0 : POLLOUT)), 0});
        if (listen_fd >= 0) {
            fds.push_back({listen_fd, POLLIN, 0});
        }
        if (stdin_open) {
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        }
        size_t first_client = fds.size();
        for (const auto &c : clients) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        int timeout = 1000;
        int64_t due = modem.next_output_ms(clock.now_ms());
        if (due >= 0) {
            timeout = std::min(timeout, clock.real_wait_ms(due));
        }
        int rc = poll(fds.data(), fds.size(), timeout);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "modemsim_pty: poll: %s\n", strerror(errno));
            break;
        }
        if (port.master >= 0 && (fds[0].revents & POLLIN) != 0) {
            ssize_t n = read(port.master, chunk, sizeof chunk);
            if (n > 0) {
                modem.receive(chunk, static_cast<size_t>(n), clock.now_ms());
            }
        }
        size_t i = 1;
        if (listen_fd >= 0) {
            if ((fds[i].revents & POLLIN) != 0) {
                int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c >= 0) {
                    clients.push_back({c, ""});
                }
            }
            ++i;
        }
        if (stdin_open) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
                if (n > 0) {
                    stdin_buf.append(chunk, static_cast<size_t>(n));
                    running = run_lines(modem, port, stdin_buf, STDOUT_FILENO);
                    fflush(transcript);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    stdin_open = false;
                }
            }
        }
        // Clients that were polled this round; those accepted just now wait for the next.
        size_t polled = fds.size() - first_client;
        for (size_t k = polled; k-- > 0;) {
            const struct pollfd &p = fds[first_client + k];
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            client &c = clients[k];
            ssize_t n = read(c.fd, chunk, sizeof chunk);
            if (n > 0) {
                c.pending.append(chunk, static_cast<size_t>(n));
                running = run_lines(modem, port, c.pending, c.fd) && running;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(c.fd);
                clients.erase(clients.begin() + static_cast<long>(k));
            }
        }
    }

    for (const auto &c : clients) {
        close(c.fd);
    }
    // Only our own link goes; someone may have put another in its place meanwhile.
    port.unplug();
    if (listen_fd >= 0) {
        close(listen_fd);
        (void)unlink(opt.control.c_str());
    }
    if (transcript != stdout) {
        fclose(transcript);
    }
    return 0;
}
