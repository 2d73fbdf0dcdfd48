// Whole-process figures of the real daemon on the simulated appliance, printed as one table:
// idle system calls, wake-ups and CPU per minute at BOLM_TIME_SCALE 1; wall time per message
// at scale 1 with the modem answering the prompt after 0.1 s and +CMGS after 3 s; CPU per
// sent and per received message at a raised scale; peak resident memory. For one daemon and
// for eight at once. Run by scripts/bench-process.sh; it takes minutes, so it is no test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/receive/part_pdu.h"
#include "tools/appliance/appliance.h"

namespace
{

struct settings {
    std::string bolm;
    std::string modemsim;
    std::vector<int> modem_counts{1, 8};
    double idle_window_s = 20;
    int wall_n = 20;       // single-part sends at scale 1
    int wall_other_n = 20; // three-part sends and receptions at scale 1
    int cpu_n = 200;
    double cpu_scale = 60;
    std::vector<bool> dialogues{false, true}; // fast-dialogue off, on
    bool fast_dialogue = false;               // the one being measured
    int joined_n = 20; // long messages received with pdu-combinereceive=enable
    bool only_joined = false;
};

struct usage {
    double cpu_s = 0;
    long wakeups = 0; // context switches, voluntary and not
    long hwm_kib = 0;
};

usage read_usage(pid_t pid)
{
    usage u;
    // Time on the CPU in nanoseconds: the clock ticks of /proc/PID/stat are too coarse for
    // an idle daemon.
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    if (sched >> ns) {
        u.cpu_s = ns / 1e9;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        auto value = [&](const char *key) {
            return std::strtol(line.c_str() + strlen(key), nullptr, 10);
        };
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            u.wakeups += value("voluntary_ctxt_switches:");
        } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            u.wakeups += value("nonvoluntary_ctxt_switches:");
        } else if (line.rfind("VmHWM:", 0) == 0) {
            u.hwm_kib = value("VmHWM:");
        }
    }
    return u;
}

// Summed over the daemons; the peak is the largest.
usage total_usage(const simapp::appliance &app)
{
    usage sum;
    for (int m = 0; m < app.modems(); ++m) {
        usage u = read_usage(app.daemon_pid(m));
        sum.cpu_s += u.cpu_s;
        sum.wakeups += u.wakeups;
        sum.hwm_kib = std::max(sum.hwm_kib, u.hwm_kib);
    }
    return sum;
}

void pause_s(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// System calls of the daemons over window_s under strace -c; the most frequent go to top.
long count_syscalls(const simapp::appliance &app, double window_s, std::string *top)
{
    char out_path[] = "/tmp/bolm-strace-XXXXXX";
    int fd = mkstemp(out_path);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    std::vector<std::string> args{"strace", "-c", "-f", "-q", "-S", "calls", "-o", out_path};
    for (int m = 0; m < app.modems(); ++m) {
        args.push_back("-p");
        args.push_back(std::to_string(app.daemon_pid(m)));
    }
    pid_t tracer = fork();
    if (tracer == 0) {
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        execvp("strace", argv.data());
        _exit(127);
    }
    if (tracer < 0) {
        unlink(out_path);
        return -1;
    }
    pause_s(1); // attaching
    pause_s(window_s);
    kill(tracer, SIGINT);
    int st = 0;
    waitpid(tracer, &st, 0);
    std::ifstream in(out_path);
    std::string line;
    long total = -1;
    int listed = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string x;
        while (words >> x) {
            w.push_back(x);
        }
        if (w.size() < 5 || !isdigit(static_cast<unsigned char>(w[0][0]))) {
            continue;
        }
        if (w.back() == "total") {
            total = std::strtol(w[3].c_str(), nullptr, 10);
        } else if (listed < 3) {
            *top += (listed++ > 0 ? ", " : "") + w.back() + " " + w[3];
        }
    }
    unlink(out_path);
    return total;
}

struct row {
    std::string figure;
    std::string value;
};

// Rows are printed as they are measured, so a run cut short still shows what it had.
class table
{
  public:
    explicit table(const char *dialogue)
    {
        printf("| figure | dialogue: %s |\n|---|---|\n", dialogue);
        fflush(stdout);
    }
    void push_back(const row &r)
    {
        printf("| %s | %s |\n", r.figure.c_str(), r.value.c_str());
        fflush(stdout);
    }
};

// v with the given number of decimals, and the unit (may be empty) behind.
std::string fmt(double v, int decimals, const char *unit = "")
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f%s", decimals, v, unit);
    return buf;
}

// extra_conf: lines appended to api.conf before the daemons start.
std::unique_ptr<simapp::appliance> start(const settings &s, int modems, double scale,
                                         bool pdu_mode = false, const char *extra_conf = "")
{
    simapp::options o;
    o.modems = modems;
    o.echo = false;
    o.time_scale = scale;
    o.pdu_mode = pdu_mode;
    o.bolm_binary = s.bolm;
    o.modemsim_binary = s.modemsim;
    o.start_daemons = false;
    auto app = std::make_unique<simapp::appliance>(o);
    if (!app->start()) {
        fprintf(stderr, "appliance: %s\n", app->error().c_str());
        return nullptr;
    }
    {
        std::ofstream conf(app->at("/var/config/api.conf"), std::ios::app);
        conf << extra_conf;
        if (s.fast_dialogue) {
            conf << "fast-dialogue=enable\n";
        }
    }
    for (int m = 0; m < modems; ++m) {
        app->start_daemon(m);
    }
    // The start-up is over once the signal strength has been read after the initialisation.
    for (int m = 0; m < modems; ++m) {
        std::string n = std::to_string(m);
        if (app->wait_for(0, "fifo free:" + n, 300) < 0 ||
            app->wait_for(0, "at:" + n + " <- AT+CSQ", 300) < 0) {
            fprintf(stderr, "modem %d never came up\n", m);
            return nullptr;
        }
    }
    pause_s(3);
    return app;
}

// Runs n rounds on every modem at once, each round waiting for its own result on every
// modem. kind: "send", "send3" (400 characters), "push" (+CMT) or "store" (+CMTI). Returns
// the rounds whose result came on every modem; elapsed_s is the real time taken.
int run_messages(simapp::appliance &app, const std::string &kind, int n, double timeout_s,
                 double *elapsed_s)
{
    static unsigned next_id = 1000;
    double t0 = now_s();
    int done = 0;
    for (int i = 0; i < n; ++i) {
        size_t from = app.event_count();
        std::vector<std::string> awaited;
        for (int m = 0; m < app.modems(); ++m) {
            unsigned id = next_id++;
            std::string text = "bench " + std::to_string(id);
            if (kind == "send" || kind == "send3") {
                if (kind == "send3") {
                    text += " " + std::string(400 - text.size() - 1, 'x');
                }
                app.send_udp(
                    m, simapp::message_command(id, "+4917112345" + std::to_string(m), 0, text));
                awaited.push_back("SMSGapi " + std::to_string(id) + " ");
            } else {
                app.modem_control(
                    m, simapp::sim_control_line(kind, "+4960" + std::to_string(m), text));
                awaited.push_back("^|^" + text + "^|^");
            }
        }
        bool all = true;
        for (const auto &a : awaited) {
            // The daemon's own log line of the datagram must not count as its arrival.
            auto arrived = [&a](size_t, const simapp::event &e) {
                return e.source == "server" && e.text.find(a) != std::string::npos;
            };
            all = app.wait_for_event(from, arrived, timeout_s) >= 0 && all;
        }
        done += all ? 1 : 0;
    }
    *elapsed_s = now_s() - t0;
    return done;
}

void measure(const settings &s, int modems, table &rows)
{
    std::string who = modems == 1 ? "" : " (" + std::to_string(modems) + " daemons, per daemon)";
    double per = 1.0 / modems;

    // Scale 1: idle, then the wall time per message with the slow modem.
    auto app = start(s, modems, 1);
    if (!app) {
        rows.push_back({"start-up at scale 1" + who, "failed"});
        return;
    }
    usage a = total_usage(*app);
    pause_s(s.idle_window_s);
    usage b = total_usage(*app);
    double per_min = 60.0 / s.idle_window_s * per;
    rows.push_back(
        {"idle: CPU per minute" + who, fmt((b.cpu_s - a.cpu_s) * 1000 * per_min, 2, " ms")});
    rows.push_back({"idle: wake-ups per minute" + who, fmt((b.wakeups - a.wakeups) * per_min, 0)});
    std::string top;
    long calls = count_syscalls(*app, s.idle_window_s, &top);
    rows.push_back({"idle: system calls per minute" + who,
                    calls < 0 ? "strace failed"
                              : fmt(calls * per_min, 0) + " (" + top + " in " +
                                    fmt(s.idle_window_s, 0, " s") + ")"});

    for (int m = 0; m < modems; ++m) {
        app->modem_control(m, "delay 100 AT+CMGS");
        app->modem_control(m, "submit-delay 3000");
    }
    struct wall_case {
        const char *kind;
        const char *figure;
        int n;
    };
    const wall_case walls[] = {
        {"send", "single-part send, s per message", s.wall_n},
        {"send3", "three-part send (400 characters), s per message", s.wall_other_n},
        {"store", "received via +CMTI, s per message", s.wall_other_n},
        {"push", "pushed (+CMT) receive, s per message", s.wall_other_n},
    };
    for (const auto &w : walls) {
        if (w.n <= 0) {
            continue;
        }
        usage before = total_usage(*app);
        double elapsed = 0;
        int done = run_messages(*app, w.kind, w.n, 60, &elapsed);
        usage after = total_usage(*app);
        double own_ms = (after.cpu_s - before.cpu_s) * 1000 * per / w.n;
        rows.push_back({std::string(w.figure) + ", scale 1" + who,
                        fmt(elapsed / w.n, 2) + " (N = " + std::to_string(w.n) + ", " +
                            std::to_string(done) + " complete; daemon CPU " +
                            fmt(own_ms, 2, " ms") + " = " +
                            fmt(own_ms / 10 / (elapsed / w.n), 3, " %") + " of the wall)"});
    }
    long hwm = total_usage(*app).hwm_kib;
    app.reset();

    // Raised scale: CPU per message, less what the idle loop takes meanwhile at that scale.
    app = start(s, modems, s.cpu_scale);
    if (!app) {
        rows.push_back({"start-up at the raised scale" + who, "failed"});
        return;
    }
    usage i0 = total_usage(*app);
    double t0 = now_s();
    pause_s(5);
    double idle_rate = (total_usage(*app).cpu_s - i0.cpu_s) / (now_s() - t0);
    for (const char *kind : {"send", "push"}) {
        usage before = total_usage(*app);
        double elapsed = 0;
        // A lost message costs this wait, not the whole run: 600 seconds of scaled time.
        int done = run_messages(*app, kind, s.cpu_n, std::max(5.0, 600 / s.cpu_scale), &elapsed);
        usage after = total_usage(*app);
        double gross = (after.cpu_s - before.cpu_s) * 1000 * per / s.cpu_n;
        double net = gross - idle_rate * elapsed * 1000 * per / s.cpu_n;
        rows.push_back({std::string("CPU per ") + (kind[0] == 's' ? "sent" : "received (+CMT)") +
                            " message" + who,
                        fmt(net, 3, " ms") + " (" + fmt(gross, 3, " ms") +
                            " before the idle loop's share; N = " + std::to_string(s.cpu_n) + ", " +
                            std::to_string(done) + " complete, scale " + fmt(s.cpu_scale, 0) +
                            ")"});
    }
    hwm = std::max(hwm, total_usage(*app).hwm_kib);
    rows.push_back({"peak resident memory (VmHWM)" + who, fmt(hwm / 1024.0, 2, " MiB")});
}

// One daemon in PDU mode with pdu-combinereceive=enable at scale 1: for each of n three-part
// messages, parts 1 and 2 are pushed and acknowledged, then the time from the push of part 3
// to the joined datagram at the SMS server is taken.
void measure_joined(const settings &s, table &rows)
{
    if (s.joined_n <= 0) {
        return;
    }
    auto app = start(s, 1, 1, true, "pdu-combinereceive=enable\n");
    if (!app) {
        rows.push_back({"long pushed message joined, s from the last part", "start-up failed"});
        return;
    }
    double total = 0;
    int done = 0;
    for (int i = 0; i < s.joined_n; ++i) {
        std::string tag = "bench" + std::to_string(i) + " ";
        std::string texts[] = {tag + std::string(140, 'a'), std::string(150, 'b'), "end"};
        for (int seq = 1; seq <= 2; ++seq) {
            size_t from = app->event_count();
            app->modem_control(0, "push-pdu " + part_pdu({i % 256, 8, 3, seq, 0, texts[seq - 1]}));
            (void)app->wait_for(from, "at:0 <- AT+CNMA", 60);
        }
        size_t from = app->event_count();
        double t0 = now_s();
        app->modem_control(0, "push-pdu " + part_pdu({i % 256, 8, 3, 3, 0, texts[2]}));
        std::string whole = "^|^" + texts[0] + texts[1] + texts[2] + "^|^";
        auto arrived = [&whole](size_t, const simapp::event &e) {
            return e.source == "server" && e.text.find(whole) != std::string::npos;
        };
        if (app->wait_for_event(from, arrived, 60) >= 0) {
            total += now_s() - t0;
            ++done;
        }
        (void)app->wait_for(from, "at:0 <- AT+CNMA", 60);
    }
    rows.push_back({"long pushed message (three parts) joined, s from the last part to the "
                    "datagram, scale 1",
                    done > 0 ? fmt(total / done, 3) + " (N = " + std::to_string(s.joined_n) + ", " +
                                   std::to_string(done) + " complete)"
                             : "none complete"});
}

int usage_text(const char *self)
{
    fprintf(stderr,
            "usage: %s --bolm PATH --modemsim PATH [--modems 1,8] [--idle-s 20] [--wall-n 20]\n"
            "          [--wall-other-n 20] [--cpu-n 200] [--cpu-scale 60]\n"
            "          [--dialogue default|fast|both] [--joined-n 20] [--only-joined 0|1]\n",
            self);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    settings s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            return usage_text(argv[0]);
        }
        std::string v = argv[++i];
        if (a == "--bolm") {
            s.bolm = v;
        } else if (a == "--modemsim") {
            s.modemsim = v;
        } else if (a == "--modems") {
            s.modem_counts.clear();
            std::istringstream list(v);
            std::string n;
            while (std::getline(list, n, ',')) {
                s.modem_counts.push_back(std::atoi(n.c_str()));
            }
        } else if (a == "--idle-s") {
            s.idle_window_s = std::atof(v.c_str());
        } else if (a == "--wall-n") {
            s.wall_n = std::atoi(v.c_str());
        } else if (a == "--wall-other-n") {
            s.wall_other_n = std::atoi(v.c_str());
        } else if (a == "--cpu-n") {
            s.cpu_n = std::atoi(v.c_str());
        } else if (a == "--cpu-scale") {
            s.cpu_scale = std::atof(v.c_str());
        } else if (a == "--joined-n") {
            s.joined_n = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
        } else if (a == "--only-joined") {
            s.only_joined = v == "1";
        } else if (a == "--dialogue") {
            if (v == "both") {
                s.dialogues = {false, true};
            } else if (v == "default" || v == "fast") {
                s.dialogues = {v == "fast"};
            } else {
                return usage_text(argv[0]);
            }
        } else {
            return usage_text(argv[0]);
        }
    }
    if (s.bolm.empty() || s.modemsim.empty() || s.idle_window_s <= 0 || s.cpu_scale < 1) {
        return usage_text(argv[0]);
    }
    for (bool fast : s.dialogues) {
        s.fast_dialogue = fast;
        table rows(fast ? "fast" : "default");
        if (!s.only_joined) {
            for (int modems : s.modem_counts) {
                measure(s, modems, rows);
            }
        }
        measure_joined(s, rows);
    }
    return 0;
}
