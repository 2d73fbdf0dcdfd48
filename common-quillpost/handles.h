// A descriptor owned by one scope of the send queue's file code: closed once, when the owner
// ends or says so.
#pragma once
#include <unistd.h>

class unique_fd
{
  public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd()
    {
        (void)reset();
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    int get() const
    {
        return fd_;
    }
    // Closes now and reports whether the close succeeded (a late write error shows here).
    bool reset()
    {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }
    // Closes the old descriptor and owns fd instead.
    void replace(int fd)
    {
        (void)reset();
        fd_ = fd;
    }

  private:
    int fd_;
};
