/*
 * Turns a path into a file by walking it folder by folder from the root, so that both opening and
 * deleting act on a name inside a folder descriptor already held. The two public calls share that
 * walk and the mapping of errno to a result code. They differ in when they check: opening examines
 * the descriptor it has just obtained, deleting examines the name before unlinking it. The reason
 * text is written only on failure.
 */
#include "daemon/sendqueue/job_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common-quillpost/handles.h"

namespace
{

constexpr size_t component_size = 256;

// Only ENOENT counts as missing; any other error is a refusal. ENOTDIR has the vaguer text because
// Linux also gives it for a symbolic link opened with O_DIRECTORY and O_NOFOLLOW.
int refusal_of(int error, const char **why, const char *refused_text)
{
    if (error == ENOENT) {
        *why = "no such file";
        return JOB_FILE_MISSING;
    }
    *why = error == ELOOP     ? "a component is a symbolic link"
           : error == ENOTDIR ? "a component is a symbolic link or not a folder"
                              : refused_text;
    return JOB_FILE_REFUSED;
}

// Opens the folder of path one component at a time, never following a link, and copies the
// last component into name. Returns JOB_FILE_OK with folder holding the descriptor.
int open_folder_of(const char *path, unique_fd &folder, char *name, size_t name_size,
                   const char **why)
{
    if (path == nullptr || path[0] != '/') {
        *why = "not an absolute path";
        return JOB_FILE_REFUSED;
    }
    folder.replace(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return refusal_of(errno, why, "the root folder cannot be opened");
    }
    const char *p = path;
    // For "/tmp/sms-1" the first round opens "tmp"; the second finds nothing after "sms-1" and
    // copies it to name unopened.
    for (;;) {
        while (*p == '/') {
            ++p;
        }
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        // The limit leaves room for the terminating zero: with 256 bytes, 255 characters pass. A
        // length of zero means the path was only slashes.
        if (len == 0 || len >= name_size || len >= component_size) {
            *why = len == 0 ? "no file name" : "a component is too long";
            return JOB_FILE_REFUSED;
        }
        char component[component_size];
        memcpy(component, p, len);
        component[len] = '\0';
        const char *rest = p + len;
        while (*rest == '/') {
            ++rest;
        }
        if (*rest == '\0') {
            // A trailing slash, as in "/tmp/sms-1/", names a folder and is refused.
            if (end != nullptr) {
                *why = "no file name";
                return JOB_FILE_REFUSED;
            }
            memcpy(name, component, len + 1);
            return JOB_FILE_OK;
        }
        int next = openat(folder.get(), component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return refusal_of(errno, why, "a folder of the path cannot be opened");
        }
        folder.replace(next);
        p = rest;
    }
}

bool may_take(const struct stat &st, const char **why)
{
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *why = "owned by another user";
        return false;
    }
    return true;
}

} // namespace

int job_file_open(const char *path, struct stat *st, const char **why)
{
    unique_fd folder;
    char name[component_size];
    int r = open_folder_of(path, folder, name, sizeof name, why);
    if (r != JOB_FILE_OK) {
        return r;
    }
    // Descriptors are never negative, so they share the return value with the negative result
    // codes.
    int fd = openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return refusal_of(errno, why, "the file cannot be opened");
    }
    // Examining the descriptor rather than the name ties the checks to the file that will be read,
    // even if the name changes meanwhile.
    if (fstat(fd, st) != 0) {
        *why = "the file cannot be examined";
        (void)close(fd);
        return JOB_FILE_REFUSED;
    }
    if (!may_take(*st, why)) {
        (void)close(fd);
        return JOB_FILE_REFUSED;
    }
    return fd;
}

int job_file_unlink(const char *path, dev_t dev, ino_t ino, const char **why)
{
    unique_fd folder;
    char name[component_size];
    int r = open_folder_of(path, folder, name, sizeof name, why);
    if (r != JOB_FILE_OK) {
        return r;
    }
    struct stat st = {};
    if (fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return refusal_of(errno, why, "the file cannot be examined");
    }
    // Inode 0 means the caller has no identity to compare, so type and owner decide instead.
    if (ino != 0) {
        if (st.st_dev != dev || st.st_ino != ino) {
            *why = "the name now names another file";
            return JOB_FILE_REFUSED;
        }
    } else if (!may_take(st, why)) {
        return JOB_FILE_REFUSED;
    }
    if (unlinkat(folder.get(), name, 0) != 0) {
        return refusal_of(errno, why, "the file cannot be deleted");
    }
    return JOB_FILE_OK;
}
