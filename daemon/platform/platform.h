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
    // Waits until one of fds[0..n) is readable or timeout_ms passes (n may be 0: a pause in
    // milliseconds). A signal that arrives meanwhile is acted on (signal hook) and the wait
    // goes on for its remaining time; a signal that ends the daemon ends it inside the hook.
    // Returns >0 when ready (ready[i] set for each readable fd), 0 when timed out, -1 when
    // failed with errno set (EINTR only from a platform that cannot go on after a signal).
    // A hang-up or error on a descriptor counts as readable and is reported to the port
    // fault hook first. *left_ms, if given, receives the time the wait had left.
    virtual int wait_readable(const int *fds, int n, long timeout_ms, bool *ready,
                              long *left_ms) = 0;
    // Reads and writes; an I/O error that means the device went away (EIO, ENXIO, ENODEV)
    // is reported to the port fault hook before the call returns -1.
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
// Runs the hook and counts the wake-up.
void platform_run_signal_hook();
// Signal wake-ups so far: a caller that logs interrupted waits compares it before and after.
[[nodiscard]] unsigned long platform_signal_wakeups();

// Called with a descriptor on which a wait saw a hang-up or an error (the modem link
// installs it to close a port that went away).
void platform_set_port_fault_hook(void (*hook)(int fd));
void platform_report_port_fault(int fd);

// Async-signal-safe: a handler calls this after recording its signal, so that a wait or
// pause in progress (or the next one) wakes at once.
void platform_wake_from_signal();
