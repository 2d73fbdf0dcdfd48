// The simulated modems and the daemons: starting, signalling and reaping them, their output.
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

// Runs the child processes from fork to reaping. The start methods make pipes, let spawn fork and
// exec, and record the pid and the parent's pipe ends in sims_ or daemons_ under mu_. From then on
// take_output turns what a child writes into events, and reap notices its end and marks it exited.
// stop_daemon relies on both: it sends the signal, then sleeps on cv_ until the other thread has
// recorded the exit and drained the output. The environment declared here is the base of what
// spawn gives each child.
extern char **environ;
#include "tools/appliance/internal.h"

extern char **environ;

namespace simapp
{

using namespace detail;

namespace
{

// Command line of one simulated modem on its pseudo-terminal.
std::vector<std::string> modemsim_argv(const std::string &binary, const std::string &link,
                                       int modem, const std::string &scale)
{
    (void)modem;
    // The modem index is not passed on; the link path is what tells one simulator from another.
    return {binary, "--link", link, "--time-scale", scale};
}

// A transcript line of the simulated modem ("<- " what it took in, "-> " what it sent), as
// an AT dialogue event; false for its other output.
bool sim_dialogue_line(const std::string &l, std::string &at_text)
{
    if (l.rfind("<- ", 0) == 0 || l.rfind("-> ", 0) == 0) {
        at_text = printable(l);
        return true;
    }
    return false;
}

// Starts prog with argv and extra environment, stdin from in_fd (or /dev/null), stdout and
// stderr into out_fd. Everything is prepared before fork: the child only redirects and execs.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
            int in_fd, int out_fd)
{
    std::vector<std::string> env_store;
    // Inherited variables that extra_env also sets are left out, so the child finds one value for
    // each of those names and not two.
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (const auto &x : extra_env) {
            // Compares the name up to and including the '='. For "BOLM_ROOT=/x" that is 10
            // characters, so an inherited "BOLM_ROOT=/y" is replaced while "BOLM_ROOT_X=1" stays.
            if (kv.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) {
                replaced = true;
            }
        }
        if (!replaced) {
            env_store.push_back(kv);
        }
    }
    for (const auto &x : extra_env) {
        env_store.push_back(x);
    }
    // The pointers are taken only once env_store is complete, because a later push_back could move
    // the strings and leave them dangling. The null pointer at the end is how execve finds the end
    // of the list.
    std::vector<char *> envp;
    for (auto &s : env_store) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    // execve wants pointers to non-const characters, hence a copy of the arguments that lives
    // until the call.
    std::vector<std::string> argv_store = argv;
    std::vector<char *> args;
    for (auto &s : argv_store) {
        args.push_back(s.data());
    }
    args.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Read before the fork so that the child can compare it with its own parent.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Should the appliance die without stopping its children (killed, crashed), they get
        // SIGTERM from the kernel instead of living on with the command ports.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come. A changed
        // parent pid reveals that case, and the child gives up.
        if (getppid() != parent) {
            _exit(127);
        }
        // Its own process group: a Ctrl-C at the terminal reaches only the appliance, which
        // then stops its children in order.
        (void)setpgid(0, 0);
        // The signal mask and ignored signals survive execve. Without this reset a child would
        // inherit a blocked signal, or the SIGPIPE that main ignores.
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) {
            (void)signal(s, SIG_DFL);
        }
        // A negative in_fd selects /dev/null. The copies dup2 makes do not carry O_CLOEXEC, so
        // descriptors 0 to 2 stay open across execve while the originals close.
        int src_in = in_fd >= 0 ? in_fd : null_fd;
        if (src_in >= 0) {
            (void)dup2(src_in, 0);
        }
        if (out_fd >= 0) {
            (void)dup2(out_fd, 1);
            (void)dup2(out_fd, 2);
        }
        execve(args[0], args.data(), envp.data());
        // Reached only when execve failed. The fork itself succeeded, so the caller still gets a
        // pid, and a missing binary shows up later as an event with "exited status 127". _exit
        // keeps the child from flushing its copy of the parent's stdio buffers.
        _exit(127);
    }
    if (null_fd >= 0) {
        close(null_fd);
    }
    return pid;
}
} // namespace

bool appliance::start_modem(int modem)
{
    // out carries the simulator's output to the collector and in carries control lines to it.
    // O_CLOEXEC keeps these ends out of other children, which would otherwise hold a pipe open
    // after its owner has ended.
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return fail(std::string("pipe: ") + strerror(errno));
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return fail(std::string("pipe: ") + strerror(errno));
    }
    std::string link = at(tty_path(modem));
    char scale[32];
    snprintf(scale, sizeof scale, "%g", opts_.time_scale);
    std::vector<std::string> argv = modemsim_argv(opts_.modemsim_binary, link, modem, scale);
    std::vector<std::string> env = {"BOLM_TIME_SCALE=" + std::string(scale)};
    pid_t pid = spawn(argv, env, in[0], out[1]);
    // The parent must drop its copies of the child's ends: while it held the write end open,
    // reading the output would never report end of file.
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        return fail(std::string("fork: ") + strerror(errno));
    }
    (void)fcntl(out[0], F_SETFL, O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mu_);
        child &c = sims_[static_cast<size_t>(modem)];
        // The whole record is replaced, so no exit flag, status or half line of an earlier child
        // remains.
        c = child{};
        c.pid = pid;
        c.out_fd = out[0];
        c.in_fd = in[1];
    }
    made_files_.push_back(link);
    (void)!write(wake_[1], "x", 1);
    // The daemon opens the link at start-up: wait until the simulator has made it.
    int64_t deadline = mono_ns() + static_cast<int64_t>(10e9);
    // access follows symbolic links, so this waits for the link and for what it points to. The
    // limit is 10 seconds of real time, whatever the time scale.
    while (access(link.c_str(), F_OK) != 0) {
        if (mono_ns() > deadline) {
            return fail("the simulated modem of modem " + std::to_string(modem) +
                        " made no link at " + link);
        }
        usleep(10 * 1000);
    }
    return true;
}

bool appliance::start_daemon(int modem)
{
    if (modem < 0 || modem >= opts_.modems || daemon_running(modem)) {
        error_ = "no such modem, or its daemon runs";
        return false;
    }
    // The lock is taken at the first daemon start and kept for later ones. With check_ports off,
    // neither the lock nor the port is looked at.
    if (opts_.check_ports && !took_port_lock_) {
        if (!take_port_lock()) {
            error_ = "another appliance holds the command ports";
            return false;
        }
        took_port_lock_ = true;
    }
    if (opts_.check_ports && !port_is_free(command_port_of_modem(modem))) {
        error_ = "UDP port " + std::to_string(command_port_of_modem(modem)) +
                 " is taken by a process that is not of this appliance";
        note(error_);
        return false;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    char scale[32];
    snprintf(scale, sizeof scale, "%g", opts_.time_scale);
    std::vector<std::string> argv = {opts_.bolm_binary, tty_path(modem)};
    // The daemon gets the tty path without the folder and the folder separately in BOLM_ROOT,
    // whereas start_modem made the link at the combined path.
    std::vector<std::string> env = {"BOLM_ROOT=" + root_, "BOLM_TIME_SCALE=" + std::string(scale)};
    // No stdin is given, so the daemon reads /dev/null. Both its stdout and its stderr go into the
    // one pipe.
    pid_t pid = spawn(argv, env, -1, out[1]);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return false;
    }
    (void)fcntl(out[0], F_SETFL, O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mu_);
        child &c = daemons_[static_cast<size_t>(modem)];
        // On a restart the previous run's pipe may still be open here; overwriting the record
        // without closing it would leak the descriptor.
        if (c.out_fd >= 0) {
            close(c.out_fd); // the rest of the last run's output is not wanted
        }
        c = child{};
        c.pid = pid;
        c.out_fd = out[0];
    }
    (void)!write(wake_[1], "x", 1);
    push({elapsed_s(), "daemon", modem,
          "started pid " + std::to_string(pid) + ": BOLM_ROOT=" + root_ +
              " BOLM_TIME_SCALE=" + scale + " " + opts_.bolm_binary + " " + tty_path(modem)});
    return true;
}

pid_t appliance::daemon_pid(int modem) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (modem < 0 || modem >= static_cast<int>(daemons_.size())) {
        return -1;
    }
    // The pid stays in the record after the daemon has ended, so a positive value does not mean it
    // runs; daemon_running also checks the exit flag.
    return daemons_[static_cast<size_t>(modem)].pid;
}

bool appliance::daemon_running(int modem) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (modem < 0 || modem >= static_cast<int>(daemons_.size())) {
        return false;
    }
    const child &c = daemons_[static_cast<size_t>(modem)];
    return c.pid > 0 && !c.exited;
}

bool appliance::signal_daemon(int modem, int signo)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (modem < 0 || modem >= static_cast<int>(daemons_.size())) {
        return false;
    }
    const child &c = daemons_[static_cast<size_t>(modem)];
    // Once a child is reaped, the system may give its pid to another process, hence the test of
    // exited before kill.
    if (c.pid <= 0 || c.exited) {
        return false;
    }
    return kill(c.pid, signo) == 0;
}

int appliance::stop_daemon(int modem, double timeout_s)
{
    // signal_daemon locks mu_ itself, so it has to be called before the lock below is taken; mu_
    // is not recursive.
    if (!signal_daemon(modem, SIGTERM)) {
        return -1;
    }
    std::unique_lock<std::mutex> lock(mu_);
    child &c = daemons_[static_cast<size_t>(modem)];
    // The wait releases mu_ while it sleeps, which lets reap take it to record the exit.
    bool done =
        cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&c] { return c.exited; });
    if (done) {
        // Its last words (a sanitizer's report, say) are taken in before this returns.
        cv_.wait_for(lock, std::chrono::seconds(1), [&c] { return c.out_fd < 0; });
        // A daemon that ended by a signal, even by this SIGTERM, has no exit status and also gives
        // -1.
        return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
    }
    (void)kill(c.pid, SIGKILL);
    // Waits for the killed process to be reaped as well, because start_daemon refuses a modem
    // whose daemon is not yet marked exited. The wait is bounded, so this returns even if that
    // does not happen.
    cv_.wait_for(lock, std::chrono::duration<double>(kill_grace_s), [&c] { return c.exited; });
    return -1;
}

bool appliance::modem_control(int modem, const std::string &line)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (modem < 0 || modem >= static_cast<int>(sims_.size())) {
            return false;
        }
        const child &c = sims_[static_cast<size_t>(modem)];
        if (c.in_fd < 0 || c.exited) {
            return false;
        }
        fd = c.in_fd; // closed only by the destructor
    }
    // Written without the lock: a simulator whose input is full waits for its output to be
    // read, and the collector needs the lock to read it.
    std::string l = line + "\n";
    // This end of the pipe is blocking, so a full pipe makes the call wait. An error or a short
    // write counts as failure.
    return write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

void appliance::take_output(child &c, const std::string &source, int modem, std::vector<event> &out)
{
    char buf[8192];
    // Reads until the pipe is empty. The descriptor is non-blocking, so an empty pipe gives -1 and
    // ends the loop without holding up the collector.
    for (;;) {
        ssize_t n = read(c.out_fd, buf, sizeof buf);
        if (n > 0) {
            c.partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            // A read can end in the middle of a line, and the rest waits in partial. If "ab\ncd"
            // arrives and then "e\n", the first read yields "ab" and the second "cde".
            while ((nl = c.partial.find('\n')) != std::string::npos) {
                std::string l = c.partial.substr(0, nl);
                c.partial.erase(0, nl + 1);
                if (!l.empty() && l.back() == '\r') {
                    l.pop_back();
                }
                output_line(source, modem, l, out);
            }
            continue;
        }
        // End of file: every write end is closed. A last line without a newline is still reported,
        // and setting out_fd to -1 is what stop_daemon waits for after the exit.
        if (n == 0) {
            if (!c.partial.empty()) {
                output_line(source, modem, c.partial, out);
                c.partial.clear();
            }
            close(c.out_fd);
            c.out_fd = -1;
            cv_.notify_all();
        }
        return;
    }
}

void appliance::output_line(const std::string &source, int modem, const std::string &l,
                            std::vector<event> &out)
{
    // Only simulators have their "<- " and "-> " lines filed under "at"; a daemon line that starts
    // the same way keeps its own source. Events go into out and not through push because the
    // caller holds mu_.
    if (source == "sim") {
        std::string at_text;
        if (sim_dialogue_line(l, at_text)) {
            out.push_back({elapsed_s(), "at", modem, at_text});
            return;
        }
    }
    out.push_back({elapsed_s(), source, modem, printable(l)});
}

// Asks about each known pid without blocking, rather than about any child, so other children of
// this process keep their exit status for whoever waits for them.
void appliance::reap()
{
    auto reap_list = [this](std::vector<child> &list, const char *source) {
        for (size_t m = 0; m < list.size(); ++m) {
            child &c = list[m];
            if (c.pid <= 0 || c.exited) {
                continue;
            }
            int st = 0;
            pid_t r = waitpid(c.pid, &st, WNOHANG);
            // 0 means the child still runs and -1 that the call failed; either way the record is
            // left for the next round.
            if (r != c.pid) {
                continue;
            }
            std::string how = WIFEXITED(st) ? "exited status " + std::to_string(WEXITSTATUS(st))
                              : WIFSIGNALED(st)
                                  ? "killed by signal " + std::to_string(WTERMSIG(st)) + " (" +
                                        strsignal(WTERMSIG(st)) + ")"
                                  : "ended";
            {
                // The flag and the status change together under mu_, so a thread that sees exited
                // set also reads the right status. The lock is released again before push.
                std::lock_guard<std::mutex> lock(mu_);
                c.exited = true;
                c.status = st;
            }
            push({elapsed_s(), source, static_cast<int>(m),
                  "pid " + std::to_string(c.pid) + " " + how});
        }
    };
    // The position in each list is the modem index, which is how the event gets its modem.
    reap_list(daemons_, "daemon");
    reap_list(sims_, "sim");
}

} // namespace simapp
