// One daemon per modem: exclusive locks, held for the life of the process, on a file per
// modem index and one per tty device, so that a daemon started for a modem already served
// ends before it touches the modem, the pid record or the status byte.
#pragma once
#include <sys/types.h>

enum {
    INSTANCE_LOCK_HELD_BY_OTHER = -1, // another process holds it: *holder is its pid
    INSTANCE_LOCK_UNAVAILABLE = -2,   // the lock file cannot be used (logged); no guard
};

// Appliance paths of the lock files: /var/run/bolm-modem<index>.lock, and
// /var/run/bolm-tty-<major>.<minor>.lock for the device the tty path names (several paths
// may name one device). Each holds the pid of its holder, for operators.
// Takes the modem lock, then the tty lock (none when the path names no device). Returns 0
// when this process holds them, INSTANCE_LOCK_HELD_BY_OTHER (logged, naming the modem or tty
// and *holder) or INSTANCE_LOCK_UNAVAILABLE. Never blocks.
[[nodiscard]] int instance_lock_take(int modem_index, const char *tty_path, pid_t *holder);
