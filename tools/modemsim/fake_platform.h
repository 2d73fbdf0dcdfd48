// A virtual clock for in-process protocol tests. Every pause advances it; a wait moves it to
// the moment the next scripted byte becomes readable, or on by the whole timeout. So a
// 9-minute congestion scenario takes microseconds, the same way every run.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/platform/platform.h"

// Something at the far end of a descriptor: the daemon's writes go in, its reads come out.
struct fake_device {
    virtual ~fake_device() = default;
    // The daemon wrote these bytes at virtual time now_ms.
    virtual void receive(const char *bytes, size_t n, int64_t now_ms) = 0;
    // Earliest virtual time at which output will be readable, or -1 when none is due.
    virtual int64_t next_output_ms(int64_t now_ms) = 0;
    // Output readable by now_ms, at most n bytes; 0 when nothing is due.
    virtual size_t take_output(char *buf, size_t n, int64_t now_ms) = 0;
};

// A device with a plain queue of timed replies and a transcript of what it received.
class byte_device : public fake_device
{
  public:
    // Makes text readable at absolute virtual time at_ms.
    void reply_at(int64_t at_ms, const std::string &text);
    const std::string &written() const
    {
        return written_;
    }
    void clear_written()
    {
        written_.clear();
    }

    void receive(const char *bytes, size_t n, int64_t now_ms) override;
    int64_t next_output_ms(int64_t now_ms) override;
    size_t take_output(char *buf, size_t n, int64_t now_ms) override;

  private:
    std::multimap<int64_t, std::string> pending_;
    std::string written_;
};

class fake_platform : public platform
{
  public:
    explicit fake_platform(time_t start_s = 1700000000);

    time_t now_s() override;
    void now_tv(struct timeval *tv) override;
    void sleep_s(unsigned seconds) override;
    int wait_readable(const int *fds, int n, long timeout_ms, bool *ready, long *left_ms) override;
    ssize_t read_fd(int fd, void *buf, size_t n) override;
    ssize_t write_fd(int fd, const void *buf, size_t n) override;

    // Binds a device to a descriptor number (use numbers no real descriptor has, e.g. 1000+).
    void attach(int fd, fake_device *device);
    // Descriptors that are not attached are real: waits poll them without blocking and
    // reads and writes go to the system.

    int64_t now_ms() const
    {
        return now_ms_;
    }
    void advance_ms(int64_t ms);
    // Runs fn once the clock reaches at_ms (checked whenever the clock moves).
    void at(int64_t at_ms, std::function<void()> fn);
    // A signal arrives during each of the next k waits: the hook runs, the wait fails with
    // EINTR (a platform that cannot go on after a signal).
    void inject_eintr(int k)
    {
        eintr_left_ = k;
    }
    // A signal arrives during each of the next k waits: the hook runs and the wait goes on
    // for its remaining time, as on the system platform.
    void inject_signal_in_waits(int k)
    {
        wait_signals_left_ = k;
    }
    // A signal arrives during each of the next k pauses: the hook runs, the pause goes on.
    void inject_signal_in_pauses(int k)
    {
        pause_signals_left_ = k;
    }
    // Makes the next k writes to fd fail (EIO).
    void fail_writes(int fd, int k)
    {
        write_failures_[fd] = k;
    }
    // Every pause taken, in seconds, in order.
    const std::vector<unsigned> &sleeps() const
    {
        return sleeps_;
    }

  private:
    void fire_due_events();

    int64_t now_ms_;
    std::map<int, fake_device *> devices_;
    std::multimap<int64_t, std::function<void()>> events_;
    std::map<int, int> write_failures_;
    int eintr_left_ = 0;
    int wait_signals_left_ = 0;
    int pause_signals_left_ = 0;
    std::vector<unsigned> sleeps_;
};

// Installs a fake platform for the scope of a test and restores the system one after.
class scoped_fake_platform
{
  public:
    explicit scoped_fake_platform(fake_platform &p)
    {
        set_platform(&p);
    }
    ~scoped_fake_platform()
    {
        set_platform(nullptr);
    }
    scoped_fake_platform(const scoped_fake_platform &) = delete;
    scoped_fake_platform &operator=(const scoped_fake_platform &) = delete;
};
