#include "daemon/core/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common-quillpost/paths.h"
#include "daemon/platform/run_files.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "bolm";

namespace
{
constexpr char startup_func[] = "main";

// Descriptors stay open until the process ends: closing one would drop its lock. Outside the
// state record, so a test's reset of the record keeps them.
int modem_lock_fd = -1;
int tty_lock_fd = -1;

// Locks the file at appliance_path. 0 when held, else as instance_lock_take.
int lock_file(const char *appliance_path, int *fd_out, pid_t *holder)
{
    char path[512];
    if (fixed_path(appliance_path, path, sizeof path) != 0) {
        return INSTANCE_LOCK_UNAVAILABLE;
    }
    // Never through a link, nor into a file someone else made: a pid written there could
    // overwrite any file of root's.
    int fd = run_file_open(path, O_RDWR | O_CREAT, S_IFREG);
    if (fd < 0) {
        LOG_AS(startup_func, 2, "cannot open the lock file %s: %s\n", appliance_path,
               run_file_refusal(errno));
        return INSTANCE_LOCK_UNAVAILABLE;
    }
    struct flock lock {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        int err = errno;
        struct flock probe {
        };
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        bool held = (err == EAGAIN || err == EACCES) && fcntl(fd, F_GETLK, &probe) == 0 &&
                    probe.l_type != F_UNLCK;
        if (held) {
            *holder = probe.l_pid;
        } else {
            LOG_AS(startup_func, 2, "cannot lock %s: %s\n", appliance_path, strerror(err));
        }
        (void)close(fd);
        return held ? INSTANCE_LOCK_HELD_BY_OTHER : INSTANCE_LOCK_UNAVAILABLE;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (n > 0 && ftruncate(fd, 0) == 0) {
        (void)!pwrite(fd, text, static_cast<size_t>(n), 0);
    }
    *fd_out = fd;
    return 0;
}
} // namespace

int instance_lock_take(int modem_index, const char *tty_path, pid_t *holder)
{
    // What is served, in the refusal line: "modem N", or "the device of PATH".
    char served[128];
    (void)snprintf(served, sizeof served, "modem %d", modem_index);
    char name[96];
    (void)snprintf(name, sizeof name, "/var/run/bolm-modem%d.lock", modem_index);
    int r = lock_file(name, &modem_lock_fd, holder);

    char device[512];
    struct stat st {
    };
    if (r != INSTANCE_LOCK_HELD_BY_OTHER && fixed_path(tty_path, device, sizeof device) == 0 &&
        stat(device, &st) == 0 && S_ISCHR(st.st_mode)) {
        (void)snprintf(name, sizeof name, "/var/run/bolm-tty-%u.%u.lock", major(st.st_rdev),
                       minor(st.st_rdev));
        int t = lock_file(name, &tty_lock_fd, holder);
        if (t != 0) {
            (void)snprintf(served, sizeof served, "the device of %s", tty_path);
            r = r == INSTANCE_LOCK_HELD_BY_OTHER ? r : t;
        }
    }
    // No device: the port's own open reports it.
    if (r == INSTANCE_LOCK_HELD_BY_OTHER) {
        // A second USB modem on a path outside the table collides with the first: say why.
        bool in_table = strncmp(tty_path, "/dev/ttyMU1", 11) == 0 && tty_path[11] >= 'a' &&
                        tty_path[11] <= 'h' && tty_path[12] == '\0';
        DEBUG_LOG_AS(
            startup_func, 1,
            "ERROR! %s is already served by pid %ld; this daemon ends. %s is modem %d: %s", served,
            static_cast<long>(*holder), tty_path, modem_index,
            in_table
                ? "the paths /dev/ttyMU1a to /dev/ttyMU1h are modems 0 to 7."
                : "only /dev/ttyMU1a to /dev/ttyMU1h name modems 0 to 7, any other path is modem 0; give each USB modem a /dev/ttyMU1x link of its own (see bolm(8)).");
    }
    return r;
}
