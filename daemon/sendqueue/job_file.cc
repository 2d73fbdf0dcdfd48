/*
 * Opens and deletes job files by walking the path one folder at a time with openat, so a symbolic
 * link at any step stops the walk. Opening and deleting share open_folder_of and then work on the
 * last name relative to the folder descriptor it yields. may_take checks type and owner, and the
 * owner rule is read from the configuration again for each owner check. Deleting a file whose
 * inode is known compares device and inode instead. Failures return a negative result with the
 * reason in *why.
 */
#include "daemon/sendqueue/job_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common-quillpost/conf.h"
#include "common-quillpost/handles.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "send_queue";

namespace
{

constexpr size_t component_size = 256;

// Keeps a missing component apart from other errors, because the start-up takes JOB_FILE_MISSING
// for a job that already ended and does not report it again. With O_NOFOLLOW alone a link gives
// ELOOP, but with O_DIRECTORY as well Linux gives ENOTDIR, hence the double wording.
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
    for (;;) {
        while (*p == '/') {
            ++p;
        }
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        // Both limits leave room for the terminator, so a 256-byte buffer takes a component of 255
        // characters. Length 0 means a path made only of slashes.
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
        // With nothing after it, this component is the file name: /tmp/sms-1 opens tmp in the
        // first pass and copies sms-1 to name in the second. A trailing slash, as in /tmp/sms-1/,
        // is refused.
        if (*rest == '\0') {
            if (end != nullptr) {
                *why = "no file name";
                return JOB_FILE_REFUSED;
            }
            memcpy(name, component, len + 1);
            return JOB_FILE_OK;
        }
        // Opened relative to the folder already held, so replacing a folder higher up cannot
        // redirect the rest of the walk.
        int next = openat(folder.get(), component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return refusal_of(errno, why, "a folder of the path cannot be opened");
        }
        folder.replace(next);
        p = rest;
    }
}

constexpr char general_conf[] = "/var/config/general_conf";
constexpr char owner_key[] = "job_file_owner";

// Whose job files are taken: without the key root's and the daemon's own user's; with it,
// only the named user's (none when the name does not resolve).
struct owner_rule {
    bool named = false;
    bool resolved = false;
    uid_t uid = 0;
    bool operator==(const owner_rule &) const = default;
};
owner_rule owner;
// The rule at the last configuration read, kept so that only changes are logged; a missing key
// resets it silently.
owner_rule logged_owner;

bool owner_allows(uid_t uid)
{
    job_file_owner_configure();
    if (!owner.named) {
        return uid == 0 || uid == geteuid();
    }
    // An unresolved rule still has uid 0, so without the resolved test a misspelt name would admit
    // root's files.
    return owner.resolved && uid == owner.uid;
}

bool may_take(const struct stat &st, const char **why)
{
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    if (!owner_allows(st.st_uid)) {
        *why = owner.named ? "not owned by the user of job_file_owner" : "owned by another user";
        return false;
    }
    return true;
}

} // namespace

// Success returns the descriptor itself, not JOB_FILE_OK, so callers test for a negative value.
// Type and owner come from fstat on that descriptor and so belong to the file that will be read,
// even if the name is switched meanwhile.
int job_file_open(const char *path, struct stat *st, const char **why)
{
    unique_fd folder;
    char name[component_size];
    int r = open_folder_of(path, folder, name, sizeof name, why);
    if (r != JOB_FILE_OK) {
        return r;
    }
    int fd = openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return refusal_of(errno, why, "the file cannot be opened");
    }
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

// With ino set, the owner rule is not asked again, so a changed job_file_owner does not strand the
// file of a queued job. With ino 0, as sendqueue_jobs_remove_file calls it, may_take decides.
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
    if (ino != 0) {
        // Inode numbers are unique only within one device, so both values must match.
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

void job_file_owner_configure()
{
    // Starting from the default drops an earlier user when the key has been removed.
    owner = owner_rule{};
    char value[128] = {};
    if (conf_get_value(general_conf, owner_key, value, sizeof value) != 1) {
        logged_owner = owner;
        return;
    }
    owner.named = true;
    // The value is the rest of the line: blanks and a carriage return around the name go.
    char *name = value;
    while (*name == ' ' || *name == '\t') {
        ++name;
    }
    size_t len = strlen(name);
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t' || name[len - 1] == '\r')) {
        name[--len] = '\0';
    }
    char *end = nullptr;
    unsigned long id = strtoul(name, &end, 10);
    // A plain number is a uid and needs no account. An empty value would also end at name + len
    // and become uid 0, hence the length test. A leading minus is excluded because strtoul would
    // wrap it, and 4294967295 because it is (uid_t)-1, which stands for no user.
    if (len > 0 && end == name + len && name[0] != '-' && id <= 0xfffffffeUL) {
        owner.resolved = true;
        owner.uid = static_cast<uid_t>(id);
    } else if (len > 0) {
        struct passwd pw = {};
        struct passwd *found = nullptr;
        char buf[1024];
        // A value that only begins with digits, such as 1000abc, is looked up as a name too.
        if (getpwnam_r(name, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
            owner.resolved = true;
            owner.uid = found->pw_uid;
        }
    }
    // Logged when the rule changes, not at every job.
    bool changed = !(owner == logged_owner);
    logged_owner = owner;
    if (!changed) {
        return;
    }
    if (!owner.resolved) {
        LOG(1, "%s: %s=%s names no user: no job file is taken\n", general_conf, owner_key, name);
        return;
    }
    LOG(3, "%s: %s: job files are taken only from uid %lu\n", general_conf, owner_key,
        static_cast<unsigned long>(owner.uid));
}
