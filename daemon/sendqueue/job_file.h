// Opening and deleting job files. A job path is outside input and the daemon runs as root, so
// a path reaches a job file and nothing else: no component is followed as a symbolic link,
// the file must be a regular file of the job-file owner (job_file_owner_configure), and only
// the very file that was read (same device and inode) is deleted. Keeps only the owner rule;
// every descriptor is closed before a call returns, except the one handed to the caller.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

// Results of job_file_open and job_file_unlink.
enum {
    JOB_FILE_OK = 0,
    JOB_FILE_MISSING = -1, // no such file or folder
    JOB_FILE_REFUSED = -2, // a link, not a folder or regular file, another user's, unreadable
};

// Reads "job_file_owner" of /var/config/general_conf: a user name or numeric uid, the only
// user whose job files are then taken (the SMS server's). Without the key, files of root and
// of the daemon's own user are taken; a name that names no user takes none (logged when the
// rule changes). Read again for every job file, so a change needs no restart.
void job_file_owner_configure();

// Opens the job file at the absolute path for reading (non-blocking, so a FIFO cannot hold
// the daemon). Returns the descriptor (the caller closes it) with *st filled, or
// JOB_FILE_MISSING / JOB_FILE_REFUSED with *why naming the reason (static text).
[[nodiscard]] int job_file_open(const char *path, struct stat *st, const char **why);

// Deletes path when its name still names a regular file with device dev and inode ino, or,
// with ino 0, any regular file job_file_open would take. The unlink is relative to the
// folder opened without following links. Returns JOB_FILE_OK, JOB_FILE_MISSING or
// JOB_FILE_REFUSED (*why set; nothing deleted).
[[nodiscard]] int job_file_unlink(const char *path, dev_t dev, ino_t ino, const char **why);
