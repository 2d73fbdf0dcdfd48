// The real daemon binary in a temporary appliance folder: start-up failures and their exit
// statuses, and a full start against a minimal modem on a pseudo-terminal, then SIGUSR1,
// SIGUSR2 and SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/appliance/appliance.h"

namespace
{
using clock_type = std::chrono::steady_clock;
constexpr auto start_timeout = std::chrono::seconds(30);
constexpr auto step_timeout = std::chrono::seconds(10);
// Given to the daemon as BOLM_TIME_SCALE. With 100, 200 ms of real time in a test counts as 20 s
// for the daemon.
constexpr char time_scale[] = "100";

// A file that cannot be opened yields "<missing>" and an empty one yields "", so a failed
// comparison tells the two apart. Binary mode keeps the NUL bytes of the pid file.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "<missing>";
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the bound socket, which the caller then owns, or -1 on failure.
int bind_datagram_socket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The bound is strict because the copy below takes size() + 1 bytes: with the 108-byte
    // sun_path of Linux, 107 characters is the longest path that fits.
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A modem that is just good enough for start-up: "OK" to every command line, a signal value
// to AT+CSQ, and "+WIND: 4" (SIM ready) once AT+WIND has enabled the indications.
class pty_modem
{
  public:
    // Failure is not reported here: slave_name() stays empty when the pseudo-terminal could not be
    // set up, which is what the tests check. The thread starts either way, so the destructor can
    // join it without a test.
    pty_modem()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // grantpt and unlockpt have to succeed before the slave side can be opened.
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            const char *name = ptsname(master_);
            slave_name_ = name != nullptr ? name : "";
            // Held open so the line never hangs up while the daemon reopens it.
            slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            struct termios t {
            };
            if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
                // With the default terminal settings the line discipline would echo the modem's
                // replies back to the master, where run would read them as commands, and would
                // translate CR and LF.
                cfmakeraw(&t);
                (void)tcsetattr(slave_, TCSANOW, &t);
            }
        }
        thread_ = std::thread([this] { run(); });
    }
    ~pty_modem()
    {
        // The thread must have ended before the descriptors it polls are closed. It sees stop_
        // within about one poll timeout of 20 ms.
        stop_ = true;
        thread_.join();
        if (slave_ >= 0) {
            close(slave_);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    const std::string &slave_name() const
    {
        return slave_name_;
    }
    // Counts complete, non-blank command lines. Tests expect 0 here to show that a daemon which
    // gave up had not yet talked to the modem.
    int commands_seen() const
    {
        return commands_;
    }
    // Command lines that began with prefix.
    int count(const std::string &prefix) const
    {
        // The modem thread appends to lines_ under the same mutex while the test thread counts.
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const auto &l : lines_) {
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

  private:
    void answer(const std::string &line)
    {
        std::string reply = "\r\nOK\r\n";
        // Prefix tests, so arguments after the command do not matter. The "+WIND: 4" line follows
        // the OK, as an indication arriving by itself would.
        if (line.rfind("AT+CSQ", 0) == 0) {
            reply = "\r\n+CSQ: 17,99\r\n\r\nOK\r\n";
        } else if (line.rfind("AT+WIND=", 0) == 0) {
            reply = "\r\nOK\r\n\r\n+WIND: 4\r\n";
        }
        (void)!write(master_, reply.data(), reply.size());
        {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(line);
        }
        ++commands_;
    }
    void run()
    {
        std::string pending;
        while (!stop_) {
            struct pollfd p = {master_, POLLIN, 0};
            // The short timeout bounds how long a request to stop can go unnoticed while the line
            // is quiet.
            if (master_ < 0 || poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) {
                continue;
            }
            char buf[512];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) {
                continue;
            }
            // A read may end in the middle of a command, so the rest is kept for the next one:
            // "AT+C" followed by "SQ\rAT" yields the line "AT+CSQ" and leaves "AT" pending.
            pending.append(buf, static_cast<size_t>(n));
            size_t cr;
            while ((cr = pending.find('\r')) != std::string::npos) {
                std::string line = pending.substr(0, cr);
                pending.erase(0, cr + 1);
                // As a modem in command mode does, ESC drops what was typed before it.
                size_t esc = line.rfind('\x1b');
                if (esc != std::string::npos) {
                    line.erase(0, esc + 1);
                }
                // Drops the LF left over from a CR LF pair. A line with nothing else in it gets no
                // answer and is not counted.
                size_t start = line.find_first_not_of("\n ");
                if (start != std::string::npos) {
                    answer(line.substr(start));
                }
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    // Started in the constructor body and not in the initialiser list, because run uses members
    // declared after this one and they must be constructed first.
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> commands_{0};
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// DIR with var/run, var/config and dev; the model and pid files; the two segments of
// ftok(DIR, 99) and ftok(DIR, 9); the FIFO held open for reading; the SMS server's socket
// and the system-log socket bound.
class appliance_dir
{
  public:
    // Nothing is thrown when a step fails; ready() reports it, so a test asserts ready() before it
    // starts a daemon. Passing false leaves a segment out on purpose, for the tests of a missing
    // one.
    explicit appliance_dir(bool with_status_segment = true, bool with_aux_segment = true)
        : wants_status_(with_status_segment), wants_aux_(with_aux_segment)
    {
        // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/bolm-e2e-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        path_ = dir != nullptr ? dir : "";
        for (const char *sub : {"/var", "/var/run", "/var/config", "/dev"}) {
            mkdir((path_ + sub).c_str(), 0755);
        }
        write("/var/config/general_conf", "log_level=5\n");
        write("/var/run/model-no", "LM-D04Z\n");
        // The tests compare against these same 80 zero bytes to show that a daemon left no pid
        // record.
        write("/var/run/bolm_pid_file", std::string(80, '\0'));
        if (with_status_segment) {
            std::string why;
            // ftok builds the key from the folder's own file-system identity, so the folder must
            // exist by now. A process given the same path and number arrives at the same key.
            status_id_ = simapp::create_fresh_segment(ftok(path_.c_str(), 99), 4, 0666, why);
            if (status_id_ >= 0) {
                status_ = static_cast<char *>(shmat(status_id_, nullptr, 0));
                // A marker the daemon does not write in these tests: 'x' means the byte is
                // untouched, '1' follows a successful reset and '0' a shutdown.
                memcpy(status_, "xxxx", 4);
            }
        }
        if (with_aux_segment) {
            std::string why;
            aux_id_ = simapp::create_fresh_segment(ftok(path_.c_str(), 9), 5, 0444, why);
        }
        mkfifo(at("/var/run/LD_FIFO").c_str(), 0666);
        // Opening a FIFO for reading with O_NONBLOCK succeeds without a writer, where a blocking
        // open would wait for the daemon that has not started yet.
        fifo_ = open(at("/var/run/LD_FIFO").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        server_ = bind_datagram_socket(at("/var/run/UNIXSOCKET"));
        syslog_ = bind_datagram_socket(at("/dev/log"));
    }
    ~appliance_dir()
    {
        // shmat reports failure as -1 and not as null, hence both tests before the detach.
        if (status_ != nullptr && status_ != reinterpret_cast<char *>(-1)) {
            shmdt(status_);
        }
        // System V segments outlive the process that made them, so each one has to be removed
        // explicitly or test runs would leave them behind.
        if (status_id_ >= 0) {
            shmctl(status_id_, IPC_RMID, nullptr);
        }
        if (aux_id_ >= 0) {
            shmctl(aux_id_, IPC_RMID, nullptr);
        }
        for (int fd : {fifo_, server_, syslog_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same segments, descriptors and folder a second time.
    appliance_dir(const appliance_dir &) = delete;
    appliance_dir &operator=(const appliance_dir &) = delete;

    // A segment that was left out on purpose does not count as a failure; one that was wanted and
    // could not be created does.
    bool ready() const
    {
        return !path_.empty() && fifo_ >= 0 && server_ >= 0 && syslog_ >= 0 &&
               (status_id_ >= 0 || !wants_status_) && (aux_id_ >= 0 || !wants_aux_);
    }
    std::string at(const std::string &p) const
    {
        return path_ + p;
    }
    const std::string &path() const
    {
        return path_;
    }
    void write(const std::string &p, const std::string &content) const
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // it, so the content is in the file before a daemon is started.
        std::ofstream(at(p), std::ios::binary | std::ios::trunc) << content;
    }
    // The load distributor goes away (true) or comes back.
    void set_fifo_reader(bool present)
    {
        // Asking for the state that already holds does nothing. Resetting fifo_ to -1 keeps the
        // destructor from closing the descriptor again.
        if (!present && fifo_ >= 0) {
            close(fifo_);
            fifo_ = -1;
        } else if (present && fifo_ < 0) {
            fifo_ = open(at("/var/run/LD_FIFO").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    // Reads the live shared memory, so a test sees the daemon's latest value. index must be 0 to
    // 3, as the segment has four bytes; '?' stands for no segment and matches none of the expected
    // values.
    char status_byte(int index) const
    {
        return status_ != nullptr ? status_[index] : '?';
    }
    // Everything the daemon wrote to the FIFO so far.
    std::string fifo_text()
    {
        char buf[512];
        ssize_t n;
        // The descriptor is non-blocking, so the loop ends both when the FIFO is empty and when no
        // writer has it open. The text accumulates, which lets a test remember its size and later
        // look at just what was added.
        while ((n = read(fifo_, buf, sizeof buf)) > 0) {
            fifo_text_.append(buf, static_cast<size_t>(n));
        }
        return fifo_text_;
    }
    // Reads pending system-log records; true once some record holds text.
    bool syslog_has(const std::string &text)
    {
        char buf[6000];
        ssize_t n;
        // Each recv takes one record, and the newline added after it keeps a search from matching
        // across two records. Earlier text is kept, so a record once found is found again. Calling
        // this with "" just drains the socket, whose queue is bounded.
        while ((n = recv(syslog_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            syslog_text_.append(buf, static_cast<size_t>(n));
            syslog_text_ += '\n';
        }
        return syslog_text_.find(text) != std::string::npos;
    }
    const std::string &syslog_text() const
    {
        return syslog_text_;
    }

  private:
    bool wants_status_;
    bool wants_aux_;
    std::string path_;
    int status_id_ = -1;
    char *status_ = nullptr;
    int aux_id_ = -1;
    int fifo_ = -1;
    std::string fifo_text_;
    int server_ = -1;
    int syslog_ = -1;
    std::string syslog_text_;
};

// The daemon as a child process; killed (by its pid) if a test leaves it running.
class daemon_process
{
  public:
    // tag tells the output files of several daemons in one folder apart.
    daemon_process(const appliance_dir &dir, const std::vector<std::string> &args,
                   const std::string &tag = "")
    {
        // Worked out before the fork, because the child opens these paths and the parent reads
        // them later.
        stderr_path_ = dir.at("/stderr" + tag + ".txt");
        stdout_path_ = dir.at("/stdout" + tag + ".txt");
        pid_ = fork();
        if (pid_ == 0) {
            // Set after the fork, so the environment of the test program and of daemons started
            // later stays as it was.
            setenv("BOLM_ROOT", dir.path().c_str(), 1);
            setenv("BOLM_TIME_SCALE", time_scale, 1);
            int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) {
                dup2(err, STDERR_FILENO);
            }
            int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
            }
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(BOLM_BINARY));
            for (const auto &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            execv(BOLM_BINARY, argv.data());
            // Reached when execv fails. _exit skips the exit handlers and buffered output
            // inherited from the test program, and 127 cannot be mistaken for the 0 or 1 the tests
            // expect.
            _exit(127);
        }
    }
    ~daemon_process()
    {
        // A status of 0 or more means the child was already reaped and its pid may belong to
        // another process by now. Otherwise the waitpid after the kill keeps a zombie from staying
        // behind.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    daemon_process(const daemon_process &) = delete;
    daemon_process &operator=(const daemon_process &) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    // The exit status, or -1 when the process has not ended within timeout (or was killed
    // by a signal: -2).
    int wait_exit(std::chrono::seconds timeout)
    {
        auto deadline = clock_type::now() + timeout;
        // An ordinary exit status is remembered, so asking again returns at once and does not wait
        // for a pid that is already reaped.
        while (status_ < 0 && clock_type::now() < deadline) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    std::string stderr_text() const
    {
        return read_file(stderr_path_);
    }
    std::string stdout_text() const
    {
        return read_file(stdout_path_);
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string stderr_path_;
    std::string stdout_path_;
};

// Polls cond until it holds or timeout passes.
template <typename F> bool eventually(F cond, std::chrono::seconds timeout)
{
    auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, so that a condition which came true during the final sleep still counts. cond
    // therefore runs at least once even with a zero timeout, and must bear being called many
    // times.
    return cond();
}

// Sends SIGUSR1 and waits until the statistics file (removed first) is written again.
bool sigusr1_writes_stats(appliance_dir &dir, pid_t pid, std::chrono::seconds within)
{
    // Removing the old file first means that its return proves this signal was handled.
    std::remove(dir.at("/var/run/sms_stats_modem0").c_str());
    // A failed kill returns false without waiting. Each poll also drains the system log so that
    // its queue does not fill up meanwhile, and looks for the key of the last line because the
    // file may be seen half written.
    return kill(pid, SIGUSR1) == 0 && eventually(
                                          [&] {
                                              (void)dir.syslog_has("");
                                              std::string s =
                                                  read_file(dir.at("/var/run/sms_stats_modem0"));
                                              return s.find("sim_status=") != std::string::npos;
                                          },
                                          within);
}

TEST(daemon_startup, no_argument_ends_with_status_1)
{
    appliance_dir dir;
    ASSERT_TRUE(dir.ready());
    // Declared after dir, so it is destroyed first: a daemon still running is killed before its
    // folder and segments go.
    daemon_process d(dir, {});
    ASSERT_EQ(d.wait_exit(step_timeout), 1);
    EXPECT_NE(d.stderr_text().find("ERROR! BOLM started with no arguments!"), std::string::npos)
        << d.stderr_text();
}

TEST(daemon_startup, dev_folder_as_path_ends_with_status_1)
{
    appliance_dir dir;
    ASSERT_TRUE(dir.ready());
    daemon_process d(dir, {"/dev"});
    ASSERT_EQ(d.wait_exit(step_timeout), 1);
    EXPECT_NE(d.stderr_text().find("ERROR! BOLM started invalid global_ttySX: [/dev]!"),
              std::string::npos)
        << d.stderr_text();
}

// One missing segment and how start-up is expected to end: by exit status and by the number of
// lines on standard error.
struct segment_case {
    const char *name;
    bool status_segment;
    bool aux_segment;
    int exit_status;
    int stderr_lines; // of the one that names the missing status segment
};

TEST(daemon_startup, missing_segment_ends_start_up_before_the_reset)
{
    // The two segments end start-up differently: without the status segment the daemon exits with
    // 0 and one line on standard error, without the other one it exits with 1 and no such line.
    const segment_case cases[] = {
        {"status segment missing", false, true, 0, 1},
        {"key-9 segment missing", true, false, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        appliance_dir dir(c.status_segment, c.aux_segment);
        ASSERT_TRUE(dir.ready());
        pty_modem modem;
        ASSERT_FALSE(modem.slave_name().empty());
        // The link gives the pseudo-terminal, whose name changes from run to run, the fixed name
        // that the daemon gets as its argument.
        ASSERT_EQ(symlink(modem.slave_name().c_str(), dir.at("/dev/ttyMU1a").c_str()), 0);
        daemon_process d(dir, {"/dev/ttyMU1a"});
        ASSERT_EQ(d.wait_exit(step_timeout), c.exit_status) << d.stderr_text();
        // Finding this record first shows that the log does arrive, which gives the two absence
        // checks below their meaning.
        EXPECT_TRUE(dir.syslog_has("global_ttySX:[/dev/ttyMU1a]")) << dir.syslog_text();
        // No reset began; a missing status segment is named on standard error alone.
        EXPECT_FALSE(dir.syslog_has("Main startup")) << dir.syslog_text();
        EXPECT_FALSE(dir.syslog_has("status segment")) << dir.syslog_text();
        int named = 0;
        std::istringstream err(d.stderr_text());
        for (std::string line; std::getline(err, line);) {
            named += line.find("no status segment of key") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(named, c.stderr_lines) << d.stderr_text();
        EXPECT_EQ(modem.commands_seen(), 0);
    }
}

TEST(daemon_startup, waits_for_the_fifo_reader_and_still_obeys_sigterm)
{
    // Both rounds start without a reader. In the first it arrives and start-up goes on; in the
    // second SIGTERM has to end a daemon that is still waiting.
    for (bool reader_comes : {true, false}) {
        SCOPED_TRACE(reader_comes ? "reader comes" : "SIGTERM while waiting");
        appliance_dir dir;
        ASSERT_TRUE(dir.ready());
        // Must come before the daemon starts, or its open of the FIFO could find the reader still
        // there.
        dir.set_fifo_reader(false);
        pty_modem modem;
        ASSERT_EQ(symlink(modem.slave_name().c_str(), dir.at("/dev/ttyMU1a").c_str()), 0);
        daemon_process d(dir, {"/dev/ttyMU1a"});
        ASSERT_TRUE(eventually([&] { return dir.syslog_has("global_ttySX:["); }, step_timeout));
        // Blocked in the open: a fifth of a second of real time is 20 s of the daemon's.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(dir.syslog_has("Main startup")) << dir.syslog_text();
        if (reader_comes) {
            dir.set_fifo_reader(true);
            EXPECT_TRUE(eventually([&] { return dir.syslog_has("Main startup"); }, step_timeout))
                << dir.syslog_text();
        }
        ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
        EXPECT_EQ(d.wait_exit(step_timeout), 0) << dir.syslog_text();
    }
}

TEST(daemon_startup, runs_answers_signals_and_shuts_down)
{
    appliance_dir dir;
    ASSERT_TRUE(dir.ready());
    pty_modem modem;
    ASSERT_FALSE(modem.slave_name().empty());
    ASSERT_EQ(symlink(modem.slave_name().c_str(), dir.at("/dev/ttyMU1a").c_str()), 0);
    // A count left by an earlier run; the statistics checked further down must carry on from 41.
    dir.write("/var/run/sms_stats_modem0", "smsCount=41\n");

    // With two arguments the second one is the tty, as the argv[2] in the log line expected below
    // confirms.
    daemon_process d(dir, {"ignored", "/dev/ttyMU1a"});
    ASSERT_TRUE(eventually([&] { return dir.syslog_has("Start main loop."); }, start_timeout))
        << dir.syslog_text() << d.stderr_text();
    // The syslog priority is facility times 8 plus level: 16 * 8 + 7 = 135.
    EXPECT_TRUE(dir.syslog_has("<135>")) << "LOG_LOCAL0 | LOG_DEBUG";
    EXPECT_TRUE(dir.syslog_has(" modem: ")) << "identity of modem 0";
    EXPECT_TRUE(dir.syslog_has("Starting BOLM on /dev/ttyMU1a, argv[2]: [/dev/ttyMU1a]"));
    // Lines carry the names operators filter on, and the line settings in force.
    EXPECT_TRUE(dir.syslog_has(": main: tty[/dev/ttyMU1a]: Start main loop."));
    EXPECT_TRUE(dir.syslog_has(": main: tty[/dev/ttyMU1a]: Main startup. Calling resetmodem"));
    EXPECT_TRUE(dir.syslog_has("Baud Rate:[0]"));
    EXPECT_TRUE(dir.syslog_has("getserialfd: tty[/dev/ttyMU1a]: Line settings applied: 115200 "
                               "baud, 8 data bits, 1 stop bit, parity none, flow control RTS/CTS"))
        << dir.syslog_text();
    EXPECT_EQ(dir.status_byte(0), '1') << "a successful reset marks the modem";
    EXPECT_EQ(dir.status_byte(1), 'x') << "another modem's byte changed";

    std::string pid_file = read_file(dir.at("/var/run/bolm_pid_file"));
    // The size must still be 80: the daemon fills in its own record and keeps the rest of the
    // file.
    ASSERT_EQ(pid_file.size(), 80u);
    // The length is given because the literal holds NUL bytes: 12 characters of path plus 4 of
    // padding make 16.
    EXPECT_EQ(pid_file.substr(0, 16), std::string("/dev/ttyMU1a\0\0\0\0", 16));
    uint16_t pid16 = 0;
    memcpy(&pid16, pid_file.data() + 16, 2);
    // The record keeps just the low 16 bits of the pid, so a pid of 70000 would appear as 4464.
    EXPECT_EQ(pid16, static_cast<uint16_t>(d.pid() & 0xffff));

    // The modem announced itself ready during the reset: the free line went out once.
    EXPECT_TRUE(eventually([&] { return dir.fifo_text().find("free:0\n") != std::string::npos; },
                           step_timeout))
        << dir.fifo_text();

    ASSERT_TRUE(sigusr1_writes_stats(dir, d.pid(), step_timeout));
    std::string stats = read_file(dir.at("/var/run/sms_stats_modem0"));
    // sigVal is the 17 from the modem's "+CSQ: 17,99" answer, and smsCount is the 41 written
    // before the start.
    EXPECT_EQ(stats, "sigVal=17\nsmsCount=41\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n");

    // Remembering the size lets the check below compare just what SIGUSR2 added with the expected
    // line.
    size_t fifo_before = dir.fifo_text().size();
    ASSERT_EQ(kill(d.pid(), SIGUSR2), 0);
    ASSERT_TRUE(eventually([&] { return dir.fifo_text().size() > fifo_before; }, step_timeout));
    EXPECT_EQ(dir.fifo_text().substr(fifo_before), "Msg_Modem:0:1:4294967295\n");

    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    ASSERT_EQ(d.wait_exit(step_timeout), 0) << d.stderr_text();
    EXPECT_EQ(dir.status_byte(0), '0');
    // Shutdown writes the file once more: the signal value drops to 0 and the SIM shows as
    // inactive, but the message count survives for the next start.
    EXPECT_EQ(read_file(dir.at("/var/run/sms_stats_modem0")),
              "sigVal=0\nsmsCount=41\nsend_rate=0\nrecv_rate=0\nsim_status=Disabled - SIM "
              "Inactive\n");
    EXPECT_TRUE(dir.syslog_has(": sig_term: tty[/dev/ttyMU1a]: calling exit(0)"));
}

// An appliance folder with a minimal modem linked at /dev/ttyMU1a.
struct linked_modem {
    // Declared before modem, so on destruction the modem's thread stops and its terminal closes
    // before the folder is removed.
    appliance_dir dir;
    pty_modem modem;
    // Besides checking, this creates the link, so call it once per object: a second call would
    // find the link in place and return false.
    bool ready()
    {
        return dir.ready() && !modem.slave_name().empty() &&
               symlink(modem.slave_name().c_str(), dir.at("/dev/ttyMU1a").c_str()) == 0;
    }
};

// The same for a whole test.
class startup_on_a_modem : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(linked.ready());
    }
    linked_modem linked;
    // References into linked, so tests on this fixture can use the names dir and modem as the
    // others do.
    appliance_dir &dir = linked.dir;
    pty_modem &modem = linked.modem;
};

// Lines of text that contain what.
int count_lines(const std::string &text, const std::string &what)
{
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line counts once however often it contains the text.
        n += line.find(what) != std::string::npos ? 1 : 0;
    }
    return n;
}

// A daemon of dir on /dev/ttyMU1a that has reached its main loop.
bool reach_main_loop(appliance_dir &dir, daemon_process &d)
{
    // On a timeout the comma expression records a failure with both logs and then yields false, so
    // the caller's ASSERT_TRUE ends the test with the reason already printed.
    return eventually([&] { return dir.syslog_has("Start main loop."); }, start_timeout) ||
           (ADD_FAILURE() << dir.syslog_text() << d.stderr_text(), false);
}

// One command line with its exit status and a piece of text expected on each stream. An empty
// string demands that the stream stay empty.
struct option_case {
    std::vector<std::string> args;
    int status;
    const char *on_stdout; // "" : nothing at all
    const char *on_stderr;
};

TEST(daemon_startup, arguments_starting_with_a_dash_are_options)
{
    // Help that was asked for goes to standard output with status 0, while an unknown option puts
    // the usage on standard error with status 1. A tty after the option changes neither.
    const option_case cases[] = {
        {{"--help"}, 0, "Usage: bolm [--help | --version] TTY", ""},
        {{"--version"}, 0, "bolm ", ""},
        {{"-x"}, 1, "", "Usage: bolm [--help | --version] TTY"},
        {{"--help", "/dev/ttyMU1a"}, 0, "Usage: bolm", ""},
        {{"-d", "/dev/ttyMU1a"}, 1, "", "Usage: bolm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        linked_modem linked;
        ASSERT_TRUE(linked.ready());
        appliance_dir &dir = linked.dir;
        pty_modem &modem = linked.modem;
        daemon_process d(dir, c.args);
        ASSERT_EQ(d.wait_exit(step_timeout), c.status) << d.stderr_text();
        // An empty string is found in every text, so searching for it would pass whatever was
        // printed; silence needs a comparison of its own.
        if (c.on_stdout[0] == '\0') {
            EXPECT_EQ(d.stdout_text(), "");
        } else {
            EXPECT_NE(d.stdout_text().find(c.on_stdout), std::string::npos) << d.stdout_text();
        }
        if (c.on_stderr[0] == '\0') {
            EXPECT_EQ(d.stderr_text(), "");
        } else {
            EXPECT_NE(d.stderr_text().find(c.on_stderr), std::string::npos) << d.stderr_text();
        }
        // These three checks show that an option starts no service: no command to the modem, no
        // pid record and no change to the status byte.
        EXPECT_EQ(modem.commands_seen(), 0);
        EXPECT_EQ(read_file(dir.at("/var/run/bolm_pid_file")), std::string(80, '\0'));
        EXPECT_EQ(dir.status_byte(0), 'x');
    }
}

TEST_F(startup_on_a_modem, a_second_daemon_for_a_served_modem_ends_and_leaves_it_alone)
{
    daemon_process first(dir, {"/dev/ttyMU1a"});
    ASSERT_TRUE(reach_main_loop(dir, first));
    // Taken while the first daemon runs, as the reference for what each refused daemon must leave
    // unchanged.
    std::string pid_record = read_file(dir.at("/var/run/bolm_pid_file"));
    // AT+CFUN=0 marks a reset here. The single one from the first start is the baseline, and any
    // more would mean that a second daemon disturbed the modem.
    int resets = modem.count("AT+CFUN=0");
    ASSERT_EQ(resets, 1);

    // The same tty, a bench path that the table also maps to modem 0, and another modem's
    // path that names the same device.
    ASSERT_EQ(symlink(modem.slave_name().c_str(), dir.at("/dev/ttyMU1b").c_str()), 0);
    // The refusal names the path and how it came to be that modem: a second USB modem on a
    // path outside the table is told why it collides with the first.
    struct refusal_case {
        const char *path;
        std::string refusal;
        std::string why;
    };
    // The first two paths collide because both count as modem 0; no /dev/ttyS0 exists in this
    // folder, so the number alone leads to the refusal. The third counts as modem 1 and collides
    // because its link leads to the same device.
    const refusal_case cases[] = {
        {"/dev/ttyMU1a", "modem 0 is already served by pid ",
         "/dev/ttyMU1a is modem 0: the paths /dev/ttyMU1a to /dev/ttyMU1h are modems 0 to 7."},
        {"/dev/ttyS0", "modem 0 is already served by pid ",
         "/dev/ttyS0 is modem 0: only /dev/ttyMU1a to /dev/ttyMU1h name modems 0 to 7, any other "
         "path is modem 0; give each USB modem a /dev/ttyMU1x link of its own (see bolm(8))."},
        {"/dev/ttyMU1b", "the device of /dev/ttyMU1b is already served by pid ",
         "/dev/ttyMU1b is modem 1: the paths /dev/ttyMU1a to /dev/ttyMU1h are modems 0 to 7."},
    };
    for (const auto &[path, refusal, why] : cases) {
        SCOPED_TRACE(path);
        // The tag sends the output to stderr2.txt and stdout2.txt, so the files of the first
        // daemon are not truncated.
        daemon_process second(dir, {path}, "2");
        ASSERT_EQ(second.wait_exit(step_timeout), 1) << second.stderr_text();
        std::string served = refusal;
        // With a first daemon of pid 4321 the line would contain "modem 0 is already served by pid
        // 4321; this daemon ends. /dev/ttyMU1a is modem 0: ...". The refusal and its reason must
        // stand together on one line.
        served.append(std::to_string(first.pid())).append("; this daemon ends. ").append(why);
        EXPECT_EQ(count_lines(second.stderr_text(), served), 1) << second.stderr_text();
        EXPECT_EQ(read_file(dir.at("/var/run/bolm_pid_file")), pid_record);
        // Still '1': a refused daemon must not run the shutdown step that sets the byte to '0'
        // while the first one serves the modem.
        EXPECT_EQ(dir.status_byte(0), '1');
        EXPECT_EQ(dir.status_byte(1), 'x');
        EXPECT_EQ(modem.count("AT+CFUN=0"), resets) << "the live modem was reset";
    }
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait_exit(step_timeout), 0);
}

TEST(daemon_startup, a_bench_tty_outside_the_table_runs_as_modem_0)
{
    appliance_dir dir;
    ASSERT_TRUE(dir.ready());
    pty_modem modem;
    ASSERT_EQ(symlink(modem.slave_name().c_str(), dir.at("/dev/ttyS0").c_str()), 0);
    daemon_process d(dir, {"/dev/ttyS0"});
    ASSERT_TRUE(reach_main_loop(dir, d));
    // The tty uses modem 0's status byte although, as the next check shows, it gets no record in
    // the pid file.
    EXPECT_EQ(dir.status_byte(0), '1');
    EXPECT_EQ(read_file(dir.at("/var/run/bolm_pid_file")), std::string(80, '\0'))
        << "no slot of the table belongs to it";
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    EXPECT_EQ(d.wait_exit(step_timeout), 0);
}

TEST_F(startup_on_a_modem, a_command_port_in_use_ends_start_up)
{
    // Holds the port before the daemon starts, so that the daemon's own bind is the one that
    // fails. If something else on the host already has it, the assertion below stops the test and
    // prints the error.
    int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(40403);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);

    daemon_process d(dir, {"/dev/ttyMU1a"});
    // An EXPECT and not an ASSERT, so that the port is released even when this check fails; later
    // tests in the same process need it.
    EXPECT_EQ(d.wait_exit(step_timeout), 1) << d.stderr_text();
    close(taken);
    EXPECT_EQ(count_lines(d.stderr_text(), "bind fails"), 1) << d.stderr_text();
    EXPECT_EQ(count_lines(d.stderr_text(), "127.0.0.1:40403: Address already in use"), 1)
        << d.stderr_text();
    EXPECT_EQ(modem.commands_seen(), 0);
}

// What stands at the tty's path and the error text expected for it.
struct tty_case {
    const char *name;
    bool regular_file; // else nothing at the path
    const char *error_text;
};

TEST(daemon_startup, a_tty_that_cannot_be_opened_ends_start_up)
{
    const tty_case cases[] = {
        {"nothing there", false, "/dev/ttyMU1a: No such file or directory"},
        {"a regular file", true, "/dev/ttyMU1a: not a character device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        appliance_dir dir;
        ASSERT_TRUE(dir.ready());
        if (c.regular_file) {
            dir.write("/dev/ttyMU1a", "");
        }
        daemon_process d(dir, {"/dev/ttyMU1a"});
        ASSERT_EQ(d.wait_exit(step_timeout), 1) << d.stderr_text();
        EXPECT_EQ(count_lines(d.stderr_text(), c.error_text), 1) << d.stderr_text();
        EXPECT_EQ(count_lines(d.stderr_text(), "Error Opening"), 1) << d.stderr_text();
        // Together with the untouched status byte this shows that start-up ended before it tried
        // to reset a modem.
        EXPECT_EQ(count_lines(d.stderr_text(), "resetmodem"), 0) << d.stderr_text();
        EXPECT_EQ(dir.status_byte(0), 'x');
    }
}

TEST(daemon_startup, sigint_and_sighup_shut_down_as_sigterm_does)
{
    // Each signal ends its daemon, so every round gets a folder, modem and daemon of its own.
    for (int signo : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        linked_modem linked;
        ASSERT_TRUE(linked.ready());
        appliance_dir &dir = linked.dir;
        daemon_process d(dir, {"/dev/ttyMU1a"});
        ASSERT_TRUE(reach_main_loop(dir, d));
        ASSERT_EQ(dir.status_byte(0), '1');
        ASSERT_EQ(kill(d.pid(), signo), 0);
        ASSERT_EQ(d.wait_exit(step_timeout), 0) << d.stderr_text();
        // The same traces as after SIGTERM: the status byte at '0', the statistics with an
        // inactive SIM and the exit line in the log.
        EXPECT_EQ(dir.status_byte(0), '0');
        EXPECT_NE(read_file(dir.at("/var/run/sms_stats_modem0"))
                      .find("sim_status=Disabled - SIM Inactive\n"),
                  std::string::npos);
        EXPECT_NE(d.stderr_text().find("calling exit(0)"), std::string::npos);
    }
}

// Fills the SMS server's queue so that every further datagram to it has to wait.
int stall_server(const appliance_dir &dir)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir.at("/var/run/UNIXSOCKET");
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int sent = 0;
    // MSG_DONTWAIT turns a full queue into an EAGAIN error; without it this loop would block in
    // the last send.
    while (sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ==
           1) {
        ++sent;
    }
    // errno still belongs to the send that ended the loop. Any other error, or a failure on the
    // very first datagram, means the queue was not filled and gives -1. On success the caller owns
    // the socket.
    return sent > 0 && errno == EAGAIN ? fd : -1;
}

TEST_F(startup_on_a_modem, a_stalled_sms_server_holds_no_signal)
{
    daemon_process d(dir, {"/dev/ttyMU1a"});
    ASSERT_TRUE(reach_main_loop(dir, d));
    // Stalled once the main loop is reached, so start-up itself is not what gets held up.
    int stalled = stall_server(dir);
    ASSERT_GE(stalled, 0);

    // A job the number check refuses at once: its outcome goes to the stalled server.
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port.sin_port = htons(40403);
    for (std::string cmd :
         {"cmd set_international_num_dial 3", "message 12^|^+4912345^|^0^|^5^|^hello"}) {
        ASSERT_EQ(sendto(udp, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr *>(&port),
                         sizeof port),
                  static_cast<ssize_t>(cmd.size()));
    }
    close(udp);
    // Waits until the daemon has turned to the server with the outcome of job 12, the number given
    // in the message command. The signals below then meet a daemon whose datagram cannot be
    // delivered.
    ASSERT_TRUE(eventually(
        [&] {
            (void)dir.syslog_has("");
            return d.stderr_text().find("Send Message to SMS Server: [SMSGapi 12 ") !=
                   std::string::npos;
        },
        step_timeout))
        << d.stderr_text();

    // The limit is far below step_timeout on purpose: a signal left waiting for the server would
    // miss it.
    EXPECT_TRUE(sigusr1_writes_stats(dir, d.pid(), std::chrono::seconds(1)));
    auto before = clock_type::now();
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(1)), 0);
    // Measures the whole time from the signal to the collected exit, in addition to the limit
    // inside wait_exit.
    EXPECT_LT(clock_type::now() - before, std::chrono::seconds(1));
    close(stalled);
}

TEST_F(startup_on_a_modem, the_wait_for_the_fifo_reader_is_logged_and_answers_sigusr1)
{
    // Without a reader the daemon stays at the FIFO, and it must still answer SIGUSR1 and then
    // SIGTERM from there.
    dir.set_fifo_reader(false);
    daemon_process d(dir, {"/dev/ttyMU1a"});
    ASSERT_TRUE(eventually(
        [&] { return dir.syslog_has("Waiting for the load distributor to open /var/run/LD_FIFO"); },
        step_timeout))
        << dir.syslog_text();
    EXPECT_TRUE(sigusr1_writes_stats(dir, d.pid(), step_timeout));
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    EXPECT_EQ(d.wait_exit(step_timeout), 0) << d.stderr_text();
    // The FIFO comes before the modem in the start-up order, so a daemon stopped during this wait
    // has sent the modem nothing.
    EXPECT_EQ(modem.commands_seen(), 0);
}
} // namespace
