// Opening and deleting job files. A job path is outside input and the daemon runs as root, so
// a path reaches a job file and nothing else: no component is followed as a symbolic link,
// the file must be a regular file of root or of the daemon's own user, and only the very file
// that was read (same device and inode) is deleted. Owns no state; every descriptor is closed
// before a call returns, except the one handed to the caller.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

// Results of job_file_open and job_file_unlink.
enum {
    JOB_FILE_OK = 0,
    JOB_FILE_MISSING = -1, // no such file or folder
    JOB_FILE_REFUSED = -2, // a link, not a folder or regular file, another user's, unreadable
};

// Opens the job file at the absolute path for reading (non-blocking, so a FIFO cannot hold
// the daemon). Returns the descriptor (the caller closes it) with *st filled, or
// JOB_FILE_MISSING / JOB_FILE_REFUSED with *why naming the reason (static text).
[[nodiscard]] int job_file_open(const char *path, struct stat *st, const char **why);

// Deletes path when its name still names a regular file with device dev and inode ino, or,
// with ino 0, any regular file job_file_open would take. The unlink is relative to the
// folder opened without following links. Returns JOB_FILE_OK, JOB_FILE_MISSING or
// JOB_FILE_REFUSED (*why set; nothing deleted).
[[nodiscard]] int job_file_unlink(const char *path, dev_t dev, ino_t ino, const char **why);
