// Owning handles, and the loops around system calls that would otherwise be written by hand
// in every unit: one descriptor owner, one FILE* owner, a whole write and a retry after EINTR.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// A descriptor owned by one scope: closed once, when the owner ends or says so.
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

// A stream owned by one scope, closed when the owner ends (the close result is not wanted:
// the streams owned this way are read).
struct fclose_deleter {
    void operator()(FILE *f) const
    {
        (void)fclose(f);
    }
};
using unique_file = std::unique_ptr<FILE, fclose_deleter>;

// Runs call until it does not fail with EINTR, and returns its last result (a negative
// result with errno set is a failure).
template <typename Call> auto retry_on_eintr(Call call) -> decltype(call())
{
    for (;;) {
        auto r = call();
        if (!(r < 0 && errno == EINTR)) {
            return r;
        }
    }
}

// Writes the len bytes at data to fd, going on after EINTR and short writes. Returns true
// when all were written; false with errno set (or 0 when a write took nothing). Uses only
// write, so a signal handler may call it.
[[nodiscard]] inline bool write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = retry_on_eintr([&] { return write(fd, p, len); });
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A new file or a rename reaches the disk only with its folder: syncs the folder of path
// (best effort; a folder that cannot be opened is left alone).
inline void sync_folder_of(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) {
        (void)fsync(d.get());
    }
}
