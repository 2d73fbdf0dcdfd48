// Files the daemon writes in a folder other users may write to (/var/run on a board set up
// loosely): nothing is followed through a link, nothing is written into a file of another
// kind or of another owner, and a file that is rewritten is replaced whole. Async-signal-safe
// (system calls and stores only), so the crash path uses them too; they never log.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// Opens path (a real path) with flags (O_NOFOLLOW and O_CLOEXEC are added) and checks that
// it is of the kind (S_IFREG or S_IFIFO), owned by root or this process's user, and, for a
// regular file, has no second name. Returns the descriptor, or -1 with errno set (ELOOP for a
// link, EINVAL for another kind, EPERM for another owner or a second name).
int run_file_open(const char *path, int flags, mode_t kind, mode_t mode = 0644);

// The reason for run_file_open's -1, for a log line.
const char *run_file_refusal(int err);

// Replaces path with len bytes of data: a new file beside it (created, never reused), written
// whole and flushed, then renamed over path, so a reader sees the old file or the new one and
// never a part. On failure the old file stays and the new one is removed. Returns 0, or the
// errno of the failed step with *step naming it ("create", "write", "flush", "rename").
int run_file_replace(const char *path, const char *data, size_t len, mode_t mode,
                     const char **step);
