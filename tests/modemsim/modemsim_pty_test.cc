// The pty program as a process: a link to its pseudo-terminal, a real AT answer, control
// lines on its socket, and a clean end on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare environ; it is handed to posix_spawn so that the child
// gets this process's environment.
extern char **environ;

namespace
{

using steady = std::chrono::steady_clock;

// Reads from fd until `want` has appeared or the real-time limit passes (a process is on
// the other side, so there is no virtual clock to advance).
std::string read_until(int fd, const std::string &want, int limit_ms = 5000)
{
    std::string got;
    auto deadline = steady::now() + std::chrono::milliseconds(limit_ms);
    // Polls in slices of 100 ms so that the deadline is looked at even when nothing arrives. The
    // result may hold bytes beyond want, or less than want after a timeout, so callers compare the
    // text themselves.
    while (got.find(want) == std::string::npos && steady::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            // Covers both a closed socket, which reads as 0, and a pseudo-terminal whose other
            // side has gone, which reads as an error.
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    }
    return got;
}

// Gives each case a directory of its own and a running program in it. pid is -1 whenever there is
// no child left to stop or reap.
class modemsim_pty_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/modemsim-pty-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        link = dir + "/ttyMU1a";
        control = dir + "/control";
        start({});
    }
    // Starts the program on the link, the control socket and a transcript file.
    void start(const std::vector<std::string> &extra)
    {
        std::string binary = std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
        ASSERT_EQ(access(binary.c_str(), X_OK), 0) << "build the modemsim_pty target first";
        std::string transcript = dir + "/transcript";
        // Holds bare pointers into the strings above, the members and extra, all of which stay
        // alive until posix_spawn has returned.
        std::vector<const char *> argv = {binary.c_str(), "--link",          link.c_str(),
                                          "--control",    control.c_str(),   "--no-stdin",
                                          "--transcript", transcript.c_str()};
        for (const auto &e : extra) {
            argv.push_back(e.c_str());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr,
                              const_cast<char *const *>(argv.data()), environ),
                  0);
        auto deadline = steady::now() + std::chrono::seconds(10);
        // The program is ready once both names exist. A second start can rely on this only after
        // stop(), because a clean end removes them; leftovers would end the wait at once.
        while ((access(link.c_str(), F_OK) != 0 || access(control.c_str(), F_OK) != 0) &&
               steady::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(access(link.c_str(), F_OK), 0) << "no link made";
    }
    // Opens the link as the daemon does: raw, no controlling terminal.
    int open_link()
    {
        int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
        struct termios t {
        };
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            // In the default mode the terminal would echo the modem's output back to it and
            // translate CR and LF.
            cfmakeraw(&t);
            (void)tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }
    void TearDown() override
    {
        if (pid > 0) {
            // SIGKILL cannot be caught, so the wait below is sure to end even if the program
            // hangs. Nothing is tidied up by the program then, and remove_all takes what it
            // leaves.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Returns the raw wait status, for the caller to take apart. pid goes back to -1 so that
    // TearDown does not signal a number that may belong to another process by then.
    int stop()
    {
        int status = -1;
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }

    // One control line on the socket; returns the reply up to its "ok" or "error" line.
    std::string control_line(const std::string &line)
    {
        int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr {
        };
        addr.sun_family = AF_UNIX;
        // Copies the terminator too. The path is 32 characters long and fits sun_path.
        memcpy(addr.sun_path, control.c_str(), control.size() + 1);
        std::string reply;
        if (sock >= 0 &&
            connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
            write(sock, (line + "\n").data(), line.size() + 1) ==
                static_cast<ssize_t>(line.size() + 1)) {
            // Stops at the first newline, which is enough for the one-line replies to unplug and
            // replug. The store command answers with two lines, so its test reads the socket
            // itself. If connecting or writing fails, the reply stays empty.
            reply = read_until(sock, "\n");
        }
        if (sock >= 0) {
            close(sock);
        }
        return reply;
    }

    std::string dir;
    std::string link;
    std::string control;
    pid_t pid = -1;
};

TEST_F(modemsim_pty_test, unplug_hangs_up_the_line_and_replug_makes_a_new_one)
{
    int fd = open_link();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(control_line("unplug"), "ok\n");
    struct pollfd p = {fd, POLLIN, 0};
    // POLLHUP is reported whether or not it was asked for, so requesting POLLIN is enough to be
    // woken.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0) << "the open line hangs up";
    struct stat st {
    };
    // lstat looks at the link itself. stat would follow it and fail for a dangling link as well,
    // which would hide a link left behind.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes with the line";
    close(fd);

    EXPECT_EQ(control_line("replug"), "ok\n");
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_EQ(control_line("replug"), "error: plugged in already\n");
    // The old descriptor belonged to the line that hung up; the new line is reached only by
    // opening the link again.
    fd = open_link();
    ASSERT_GE(fd, 0);
    // The modem boots: input is lost for a moment, then it answers on the new line.
    std::string got;
    // Up to 50 tries of 200 ms each, about 10 s in all. The text is gathered across tries, so an
    // answer split between two reads is still found.
    for (int i = 0; i < 50 && got.find("OK\r\n") == std::string::npos; ++i) {
        ASSERT_EQ(write(fd, "AT\r", 3), 3);
        got += read_until(fd, "OK\r\n", 200);
    }
    EXPECT_NE(got.find("OK\r\n"), std::string::npos) << got;
    close(fd);
}

TEST_F(modemsim_pty_test, answers_on_the_link_and_ends_cleanly)
{
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct termios t {
    };
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    ASSERT_EQ(write(fd, "ATE0\r", 5), 5);
    // Echo is still on when the command arrives, so the modem first sends back "ATE0\r" and then
    // "\r\nOK\r\n", which puts two CRs in a row.
    EXPECT_EQ(read_until(fd, "OK\r\n"), "ATE0\r\r\nOK\r\n");

    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr {
    };
    addr.sun_family = AF_UNIX;
    ASSERT_LT(control.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, control.c_str(), control.size() + 1);
    ASSERT_EQ(connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    const char line[] = "store +4912345 hello\n";
    // sizeof counts the literal's terminator, which must not go out on the socket.
    ASSERT_EQ(write(sock, line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
    EXPECT_EQ(read_until(sock, "ok\n"), "index 1\nok\n");
    // The stored message is announced on the modem line with the same index, 1, that the control
    // socket returned.
    EXPECT_EQ(read_until(fd, "\r\n+CMTI: \"SM\",1\r\n"), "\r\n+CMTI: \"SM\",1\r\n");
    close(sock);
    close(fd);

    int status = stop();
    // True only if the program ended by itself: death by an unhandled SIGTERM would also end it,
    // but not as an exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {
    };
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed";
    EXPECT_NE(lstat(control.c_str(), &st), 0) << "the socket is removed";
    std::string transcript;
    FILE *f = fopen((dir + "/transcript").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    transcript.assign(buf, n);
    // Position 0 means the transcript opens with these lines. "<-" marks what the modem received
    // and "->" what it sent, the echo being a line of its own.
    EXPECT_EQ(transcript.find("<- ATE0\n-> ATE0\n-> OK\n"), 0u) << transcript;
    EXPECT_NE(transcript.find("-> +CMTI: \"SM\",1\n"), std::string::npos) << transcript;
}

TEST_F(modemsim_pty_test, time_scale_shortens_latencies)
{
    // The low byte of a Linux wait status is 0 when the process exited by itself and holds the
    // signal otherwise. The first program must be gone before another is started on the same
    // names.
    ASSERT_EQ(stop() & 0xff, 0);
    // A ten-minute answer delay in modem time: at scale 1000 it takes 0.6 s, unscaled the
    // read below would give up long before.
    start({"--time-scale", "1000", "--delay", "600000"});
    int fd = open_link();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "ATE0\r", 5), 5);
    EXPECT_EQ(read_until(fd, "OK\r\n", 10000), "ATE0\r\r\nOK\r\n");
    close(fd);
}

TEST_F(modemsim_pty_test, leaves_a_foreign_file_alone)
{
    std::string other = dir + "/plainfile";
    FILE *f = fopen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string binary = std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
    // No control path is passed, so the first program, still running in this directory, keeps its
    // socket to itself.
    const char *argv[] = {binary.c_str(), "--link", other.c_str(), "--no-stdin", nullptr};
    pid_t second = -1;
    ASSERT_EQ(posix_spawn(&second, binary.c_str(), nullptr, nullptr,
                          const_cast<char *const *>(argv), environ),
              0);
    int status = -1;
    // No signal is sent: the second program has to give up by itself on finding a plain file where
    // its link should go.
    waitpid(second, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    struct stat st {
    };
    ASSERT_EQ(lstat(other.c_str(), &st), 0);
    // Together with lstat this shows that the file was not replaced by a link, which stat would
    // have followed.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(stop(), 0) << "the first one still ends cleanly";
}

} // namespace
