// The one seam between the daemon and the operating system for everything that takes time
// or touches the modem: the clock, pauses, waits on descriptors, and the bytes of a port.
// Production binds the system calls (with BOLM_TIME_SCALE applied); tests bind a virtual
// clock. Nothing else in the daemon reads the clock, sleeps or waits.
#pragma once
#include <sys/time.h>
#include <sys/types.h>

#include <ctime>

struct platform {
    virtual ~platform() = default;
    // Wall clock in whole seconds (scaled time under BOLM_TIME_SCALE); follows changes of the
    // system clock.
    virtual time_t now_s() = 0;
    // The same clock with microseconds, for log timestamps.
    virtual void now_tv(struct timeval *tv) = 0;
    // Pauses; a signal that arrives meanwhile is acted on (signal hook) and the pause goes on.
    virtual void sleep_s(unsigned seconds) = 0;
    // Waits until one of fds[0..n) is readable or timeout_ms passes. Returns >0 when ready
    // (ready[i] set for each readable fd), 0 when timed out, -1 when failed with errno set:
    // EINTR when a signal arrived (the signal hook has run by then). *left_ms, if given,
    // receives the time the wait had left.
    virtual int wait_readable(const int *fds, int n, long timeout_ms, bool *ready,
                              long *left_ms) = 0;
    virtual ssize_t read_fd(int fd, void *buf, size_t n) = 0;
    virtual ssize_t write_fd(int fd, const void *buf, size_t n) = 0;
};

// The platform in force: the system one unless a test installed another.
platform &plat();
// Tests only; null restores the system platform.
void set_platform(platform *p);

// Reads BOLM_ROOT and BOLM_TIME_SCALE, binds the log clock and the fixed-path root.
// Called once at the start of main.
void platform_init_from_env();

// The factor of BOLM_TIME_SCALE (1 when unset or invalid).
double platform_time_scale();

// Tests only: the wall clock the system platform reads (null restores CLOCK_REALTIME).
void platform_set_realtime_source(void (*source)(struct timespec *ts));

// Called after a wait or pause was woken by a signal; the daemon core installs it.
void platform_set_signal_hook(void (*hook)());
void platform_run_signal_hook();

// Async-signal-safe: a handler calls this after recording its signal, so that a wait or
// pause in progress (or the next one) wakes at once.
void platform_wake_from_signal();
