/*
 * Runs protocol code against a clock that moves only when that code pauses or waits, or when a
 * test advances it. A wait finds the earliest device output or scheduled event, moves the clock
 * there and looks again, so a reply queued by an event can end the same wait. Reads and writes go
 * to the device attached to the descriptor, or to the system when there is none. Events run inside
 * the call that moves the clock, on the caller's stack.
 */
#include "tools/modemsim/fake_platform.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Replies with the same time keep the order in which they were queued. A time already past makes
// the text readable at once.
void byte_device::reply_at(int64_t at_ms, const std::string &text)
{
    pending_.emplace(at_ms, text);
}

void byte_device::receive(const char *bytes, size_t n, int64_t)
{
    written_.append(bytes, n);
}

int64_t byte_device::next_output_ms(int64_t)
{
    return pending_.empty() ? -1 : pending_.begin()->first;
}

size_t byte_device::take_output(char *buf, size_t n, int64_t now_ms)
{
    size_t done = 0;
    while (done < n && !pending_.empty() && pending_.begin()->first <= now_ms) {
        auto it = pending_.begin();
        // One read may join several due replies or split one. With n = 5 and "abc" and "defg" both
        // due, it returns "abcde" and leaves "fg" under its old time for the next read.
        size_t take = std::min(n - done, it->second.size());
        memcpy(buf + done, it->second.data(), take);
        done += take;
        if (take == it->second.size()) {
            pending_.erase(it);
        } else {
            it->second.erase(0, take);
        }
    }
    return done;
}

fake_platform::fake_platform(time_t start_s) : now_ms_(static_cast<int64_t>(start_s) * 1000) {}

time_t fake_platform::now_s()
{
    return static_cast<time_t>(now_ms_ / 1000);
}

void fake_platform::now_tv(struct timeval *tv)
{
    tv->tv_sec = static_cast<time_t>(now_ms_ / 1000);
    tv->tv_usec = static_cast<suseconds_t>((now_ms_ % 1000) * 1000);
}

void fake_platform::advance_ms(int64_t ms)
{
    int64_t target = now_ms_ + ms;
    // Step through due events so that each sees the clock at its own moment.
    while (!events_.empty() && events_.begin()->first <= target) {
        // The max keeps the clock from stepping back for an event whose time has already passed.
        now_ms_ = std::max(now_ms_, events_.begin()->first);
        fire_due_events();
    }
    now_ms_ = target;
}

void fake_platform::at(int64_t at_ms, std::function<void()> fn)
{
    events_.emplace(at_ms, std::move(fn));
    // An event set for now or earlier runs before this call returns.
    fire_due_events();
}

void fake_platform::fire_due_events()
{
    while (!events_.empty() && events_.begin()->first <= now_ms_) {
        // The event leaves the queue before it runs, because fn may itself call at() or
        // advance_ms() and change events_.
        auto fn = std::move(events_.begin()->second);
        events_.erase(events_.begin());
        fn();
    }
}

void fake_platform::sleep_s(unsigned seconds)
{
    sleeps_.push_back(seconds);
    // As on the system platform, a signal during a pause runs the hook and the pause goes on.
    if (pause_signals_left_ > 0) {
        --pause_signals_left_;
        platform_run_signal_hook();
    }
    advance_ms(static_cast<int64_t>(seconds) * 1000);
}

int fake_platform::wait_readable(const int *fds, int n, long timeout_ms, bool *ready, long *left_ms)
{
    for (int i = 0; i < n; ++i) {
        ready[i] = false;
    }
    if (eintr_left_ > 0) {
        --eintr_left_;
        if (left_ms != nullptr) {
            *left_ms = timeout_ms;
        }
        platform_run_signal_hook();
        // Set after the hook, so that nothing the hook calls can overwrite it. The clock has not
        // moved, which is why the whole timeout is reported as left.
        errno = EINTR;
        return -1;
    }
    if (wait_signals_left_ > 0) {
        --wait_signals_left_;
        platform_run_signal_hook();
    }
    int64_t deadline = now_ms_ + timeout_ms;
    for (;;) {
        int count = 0;
        int64_t next = -1;
        for (int i = 0; i < n; ++i) {
            auto it = devices_.find(fds[i]);
            if (it == devices_.end()) {
                struct pollfd p = {fds[i], POLLIN, 0};
                if (fds[i] >= 0 && poll(&p, 1, 0) > 0) {
                    ready[i] = true;
                    ++count;
                }
                continue;
            }
            int64_t t = it->second->next_output_ms(now_ms_);
            if (t >= 0 && t <= now_ms_) {
                ready[i] = true;
                ++count;
            } else if (t >= 0 && (next < 0 || t < next)) {
                next = t;
            }
        }
        if (count > 0) {
            if (left_ms != nullptr) {
                *left_ms = static_cast<long>(deadline - now_ms_);
            }
            return count;
        }
        int64_t event_t = events_.empty() ? -1 : events_.begin()->first;
        if (event_t >= 0 && (next < 0 || event_t < next)) {
            next = event_t;
        }
        // With a timeout of 5000, an event at +300 and a reply at +1200, the loop moves to +300,
        // runs the event, looks again, moves to +1200 and returns with 3800 left. Something due
        // exactly at the deadline still counts.
        if (next < 0 || next > deadline) {
            advance_ms(deadline - now_ms_);
            if (left_ms != nullptr) {
                *left_ms = 0;
            }
            return 0;
        }
        advance_ms(next - now_ms_);
    }
}

ssize_t fake_platform::read_fd(int fd, void *buf, size_t n)
{
    auto it = devices_.find(fd);
    if (it == devices_.end()) {
        return read(fd, buf, n);
    }
    return static_cast<ssize_t>(it->second->take_output(static_cast<char *>(buf), n, now_ms_));
}

ssize_t fake_platform::write_fd(int fd, const void *buf, size_t n)
{
    // Checked before the device lookup, so real descriptors can be made to fail too. A failed
    // write never reaches the device's transcript.
    auto failing = write_failures_.find(fd);
    if (failing != write_failures_.end() && failing->second > 0) {
        --failing->second;
        errno = EIO;
        return -1;
    }
    auto it = devices_.find(fd);
    if (it == devices_.end()) {
        return write(fd, buf, n);
    }
    it->second->receive(static_cast<const char *>(buf), n, now_ms_);
    return static_cast<ssize_t>(n);
}

void fake_platform::attach(int fd, fake_device *device)
{
    // Only the pointer is kept, so the device must outlive its use here. Attaching to the same
    // number again replaces the earlier device.
    devices_[fd] = device;
}
