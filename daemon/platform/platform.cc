#include "daemon/platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common-quillpost/encoding.h"
#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"

namespace
{
// The seam's own settings and wake-up pipe: below the state record, set once by the program
// (or a test) that binds the seam.
// Handlers write a byte here so that a signal arriving just before a wait blocks still ends
// it (a bare EINTR would be lost in that window).
int wake_pipe[2] = {-1, -1};
void (*signal_hook)() = nullptr;
void (*port_fault_hook)(int) = nullptr;
unsigned long signal_wakeups = 0;
double time_scale = 1.0;

void open_wake_pipe()
{
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
}

bool drain_wake_pipe()
{
    char buf[64];
    bool woken = false;
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], buf, sizeof buf) > 0) {
        woken = true;
    }
    return woken;
}

double monotonic_s()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void system_realtime(struct timespec *ts)
{
    clock_gettime(CLOCK_REALTIME, ts);
}
void (*realtime_source)(struct timespec *) = system_realtime;

class system_platform final : public platform
{
  public:
    system_platform()
    {
        struct timespec ts {
        };
        realtime_source(&ts);
        epoch_real_ = ts;
    }

    time_t now_s() override
    {
        struct timespec ts = scaled_now();
        return ts.tv_sec;
    }

    void now_tv(struct timeval *tv) override
    {
        struct timespec ts = scaled_now();
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }

    void sleep_s(unsigned seconds) override
    {
        double deadline = monotonic_s() + seconds / time_scale;
        for (;;) {
            double left = deadline - monotonic_s();
            if (left <= 0) {
                return;
            }
            struct pollfd p = {wake_pipe[0], POLLIN, 0};
            int r = poll(&p, wake_pipe[0] >= 0 ? 1 : 0, static_cast<int>(std::ceil(left * 1000)));
            if (r != 0 && (drain_wake_pipe() || (r < 0 && errno == EINTR))) {
                platform_run_signal_hook();
            }
        }
    }

    int wait_readable(const int *fds, int n, long timeout_ms, bool *ready, long *left_ms) override
    {
        constexpr int max_fds = 8;
        struct pollfd p[max_fds + 1];
        int count = n < max_fds ? n : max_fds;
        for (int i = 0; i < count; ++i) {
            ready[i] = false;
        }
        double start = monotonic_s();
        double deadline = start + (timeout_ms > 0 ? timeout_ms : 0) / 1000.0 / time_scale;
        auto report_left = [&] {
            if (left_ms != nullptr) {
                double spent_ms = (monotonic_s() - start) * 1000 * time_scale;
                *left_ms = spent_ms >= timeout_ms ? 0 : timeout_ms - static_cast<long>(spent_ms);
            }
        };
        for (;;) {
            for (int i = 0; i < count; ++i) {
                p[i] = {fds[i], POLLIN, 0};
            }
            p[count] = {wake_pipe[0], POLLIN, 0};
            double left_s = deadline - monotonic_s();
            int wait_ms = left_s > 0 ? static_cast<int>(std::ceil(left_s * 1000)) : 0;
            int r = poll(p, static_cast<nfds_t>(count + 1), wait_ms);
            int saved_errno = errno;
            if (r < 0 && saved_errno != EINTR) {
                report_left();
                errno = saved_errno;
                return -1;
            }
            // A signal: act on it and wait on for what is left (an ending signal never
            // returns from the hook).
            if (r < 0 || (p[count].revents & POLLIN) != 0) {
                (void)drain_wake_pipe();
                platform_run_signal_hook();
                if (monotonic_s() < deadline) {
                    continue;
                }
                report_left();
                return 0;
            }
            report_left();
            if (r == 0) {
                return 0;
            }
            int readable = 0;
            for (int i = 0; i < count; ++i) {
                if ((p[i].revents & (POLLHUP | POLLERR)) != 0) {
                    platform_report_port_fault(fds[i]);
                }
                // A hang-up or error counts as readable: the read that follows reports it.
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    ready[i] = true;
                    ++readable;
                }
            }
            return readable;
        }
    }

    ssize_t read_fd(int fd, void *buf, size_t n) override
    {
        return checked(fd, read(fd, buf, n));
    }

    ssize_t write_fd(int fd, const void *buf, size_t n) override
    {
        return checked(fd, write(fd, buf, n));
    }

  private:
    // A device that went away (a tty hung up, a USB port gone) fails with these; the port
    // fault hook hears of it even where no wait came first.
    static ssize_t checked(int fd, ssize_t result)
    {
        if (result < 0 && (errno == EIO || errno == ENXIO || errno == ENODEV)) {
            int saved_errno = errno;
            platform_report_port_fault(fd);
            errno = saved_errno;
        }
        return result;
    }

    // The wall clock itself, so that setting the board's clock moves the daemon's "now" as
    // it moves everyone else's; under a time scale, the time since start-up runs faster.
    struct timespec scaled_now() const
    {
        struct timespec now {
        };
        realtime_source(&now);
        if (time_scale == 1.0) {
            return now;
        }
        double since_s = static_cast<double>(now.tv_sec - epoch_real_.tv_sec) +
                         (now.tv_nsec - epoch_real_.tv_nsec) / 1e9;
        double t = static_cast<double>(epoch_real_.tv_sec) + epoch_real_.tv_nsec / 1e9 +
                   since_s * time_scale;
        struct timespec out {
        };
        out.tv_sec = static_cast<time_t>(std::floor(t));
        out.tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
        if (out.tv_nsec > 999999999L) {
            out.tv_nsec = 999999999L;
        }
        return out;
    }

    struct timespec epoch_real_ {
    };
};

system_platform &system_instance()
{
    static system_platform instance;
    return instance;
}

platform *current = nullptr;

void log_clock(struct timeval *tv)
{
    plat().now_tv(tv);
}
} // namespace

platform &plat()
{
    return current != nullptr ? *current : system_instance();
}

void set_platform(platform *p)
{
    current = p;
}

void platform_init_from_env()
{
    open_wake_pipe();
    const char *scale = getenv("BOLM_TIME_SCALE");
    if (scale != nullptr) {
        char *end = nullptr;
        double v = strtod(scale, &end);
        time_scale = (end != scale && *end == '\0' && v >= 1.0 && std::isfinite(v)) ? v : 1.0;
    }
    set_fixed_path_root(getenv("BOLM_ROOT"));
    (void)system_instance();
    log_set_clock(log_clock);
    encoding_set_clock(log_clock);
}

void platform_set_realtime_source(void (*source)(struct timespec *ts))
{
    realtime_source = source != nullptr ? source : system_realtime;
}

double platform_time_scale()
{
    return time_scale;
}

void platform_set_signal_hook(void (*hook)())
{
    signal_hook = hook;
}

void platform_run_signal_hook()
{
    ++signal_wakeups;
    if (signal_hook != nullptr) {
        signal_hook();
    }
}

unsigned long platform_signal_wakeups()
{
    return signal_wakeups;
}

void platform_set_port_fault_hook(void (*hook)(int fd))
{
    port_fault_hook = hook;
}

void platform_report_port_fault(int fd)
{
    if (port_fault_hook != nullptr) {
        port_fault_hook(fd);
    }
}

void platform_wake_from_signal()
{
    if (wake_pipe[1] >= 0) {
        int saved_errno = errno;
        (void)!write(wake_pipe[1], "s", 1);
        errno = saved_errno;
    }
}
