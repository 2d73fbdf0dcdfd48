// What every benchmark stands on: a temporary appliance root holding api.conf with the
// chosen alphabet, log level 3, the daemon's way of reading the alphabet setting (a clock
// bound, so the file is read at most once a second) unless asked to read it on every call,
// and standard error sent to /dev/null, for the length of one benchmark.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common-quillpost/encoding.h"
#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/shared_state.h"

class bench_setting
{
  public:
    explicit bench_setting(const char *charset, bool daemon_clock = true)
    {
        char tmpl[] = "/tmp/bolm-bench-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            dir_ = tmpl;
        }
        (void)mkdir((dir_ + "/var").c_str(), 0755);
        (void)mkdir((dir_ + "/var/config").c_str(), 0755);
        write("/var/config/api.conf", std::string("sevenbit-charset=") + charset + "\n");
        write("/var/config/general_conf", "log_level=3\n");
        set_fixed_path_root(dir_.c_str());
        quillpost().configured_log_level = 3;
        encoding_set_clock(daemon_clock ? wall_clock : nullptr);
        fflush(stderr);
        saved_stderr_ = dup(STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            close(null_fd);
        }
    }
    ~bench_setting()
    {
        fflush(stderr);
        if (saved_stderr_ >= 0) {
            dup2(saved_stderr_, STDERR_FILENO);
            close(saved_stderr_);
        }
        encoding_set_clock(nullptr);
        set_fixed_path_root(nullptr);
        unlink((dir_ + "/var/config/api.conf").c_str());
        unlink((dir_ + "/var/config/general_conf").c_str());
        rmdir((dir_ + "/var/config").c_str());
        rmdir((dir_ + "/var").c_str());
        rmdir(dir_.c_str());
    }
    bench_setting(const bench_setting &) = delete;
    bench_setting &operator=(const bench_setting &) = delete;

  private:
    static void wall_clock(struct timeval *tv)
    {
        gettimeofday(tv, nullptr);
    }
    void write(const std::string &path, const std::string &content)
    {
        FILE *f = fopen((dir_ + path).c_str(), "w");
        if (f != nullptr) {
            fputs(content.c_str(), f);
            fclose(f);
        }
    }
    std::string dir_ = "/tmp";
    int saved_stderr_ = -1;
};

// With the argument 1, the log lines are dropped inside the process instead of going to the
// system-log socket (nobody listens under the bench root) and to standard error: what is
// left is the daemon's own work. The specified level-3 lines of a reception cost several
// system calls, more than all the rest.
class bench_log
{
  public:
    explicit bench_log(int64_t dropped) : dropped_(dropped == 1)
    {
        if (dropped_) {
            log_set_sink([](int, const char *) {});
            log_set_stderr_enabled(false);
        }
    }
    ~bench_log()
    {
        if (dropped_) {
            log_set_sink(nullptr);
            log_set_stderr_enabled(true);
        }
    }
    bench_log(const bench_log &) = delete;
    bench_log &operator=(const bench_log &) = delete;

    static const char *label(int64_t dropped)
    {
        return dropped == 1 ? ", log dropped" : ", log to socket";
    }

  private:
    bool dropped_;
};
