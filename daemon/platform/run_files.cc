#include "daemon/platform/run_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
constexpr size_t max_path = 4096;
constexpr int create_tries = 8;

// The temporary name: ".<name>.<pid>.<try>" beside the file, built with stores only.
bool temp_name(const char *path, int attempt, char *out, size_t out_size)
{
    size_t len = strnlen(path, max_path);
    const char *slash = strrchr(path, '/');
    size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    char digits[24];
    size_t nd = 0;
    unsigned long pid = static_cast<unsigned long>(getpid());
    do {
        digits[nd++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0 && nd < sizeof digits);
    size_t need = len + 1 + 1 + nd + 2 + 1;
    if (need > out_size) {
        return false;
    }
    size_t at = 0;
    memcpy(out, path, dir_len);
    at = dir_len;
    out[at++] = '.';
    memcpy(out + at, path + dir_len, len - dir_len);
    at += len - dir_len;
    out[at++] = '.';
    while (nd > 0) {
        out[at++] = digits[--nd];
    }
    out[at++] = '.';
    out[at++] = static_cast<char>('0' + attempt);
    out[at] = '\0';
    return true;
}
} // namespace

int run_file_open(const char *path, int flags, mode_t kind, mode_t mode)
{
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat st {
    };
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if ((st.st_mode & S_IFMT) != kind) {
        err = EINVAL;
    } else if ((st.st_uid != 0 && st.st_uid != geteuid()) ||
               (kind == S_IFREG && st.st_nlink != 1)) {
        err = EPERM;
    }
    if (err != 0) {
        (void)close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

const char *run_file_refusal(int err)
{
    switch (err) {
    case ELOOP:
        return "a symbolic link, not followed";
    case EINVAL:
        return "not a file of the expected kind";
    case EPERM:
        return "owned by another user or linked under a second name";
    default:
        return strerror(err);
    }
}

int run_file_replace(const char *path, const char *data, size_t len, mode_t mode, const char **step)
{
    char temp[max_path];
    int fd = -1;
    *step = "create";
    for (int attempt = 0; attempt < create_tries && fd < 0; ++attempt) {
        if (!temp_name(path, attempt, temp, sizeof temp)) {
            return ENAMETOOLONG;
        }
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return errno;
        }
        // A name left by an earlier run, or planted: removing a name never follows it.
        if (fd < 0) {
            (void)unlink(temp);
        }
    }
    if (fd < 0) {
        return EEXIST;
    }
    int err = 0;
    size_t done = 0;
    while (done < len && err == 0) {
        ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            err = n < 0 ? errno : ENOSPC;
            *step = "write";
        }
    }
    if (err == 0 && fsync(fd) != 0) {
        err = errno;
        *step = "flush";
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
        *step = "write";
    }
    if (err == 0 && rename(temp, path) != 0) {
        err = errno;
        *step = "rename";
    }
    if (err != 0) {
        (void)unlink(temp);
    }
    return err;
}
