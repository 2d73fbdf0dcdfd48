// The claim of a job file: one small file per job file under /var/run, "bolm_job." and the
// path with every byte but letters, digits, '.', '_' and '-' written as %XX. It says which
// modem's daemon took the file (so no other daemon of the board takes it while it is held,
// across that daemon's restarts too), which file it was (device, inode, size), and how far
// its job got: so a restart resumes the job where it stood, and no recipient gets a span
// twice. The job list keeps its one path per line; an older daemon never reads these files.
// Each file is created exclusively and replaced whole (a temporary file, flushed, renamed);
// it is removed when the job ends.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

struct sendqueue_node;

// How far a job got, as its claim records it.
struct job_progress {
    int modem = -1;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int32_t recipients_done = 0; // recipients finished, sent or failed
    int32_t span = 1;            // next span of the current recipient
    int32_t span_pos = 0;        // where that span begins in the text
    int32_t status = -1;         // job status so far
    bool attempted = false;      // span `span` was handed to the modem: it may have gone out
    int32_t total_spans = 1;     // the layout the spans were cut to
    int32_t sms_len = 0;
    int32_t pdu_mode = 0;
    int32_t combine = 0;
    int32_t pdu_ref = 0;
};

enum class job_claim_state {
    FREE,    // no claim
    OURS,    // a claim of this modem's daemon (progress filled)
    TAKEN,   // another modem's daemon holds it (progress.modem names it)
    UNUSABLE // something else has the claim's name: not a claim this daemon can trust
};

// Looks up the claim of path. progress (may be null) gets what the claim records.
[[nodiscard]] job_claim_state job_claim_look(const char *path, job_progress *progress);

// Claims node's job file for this modem's daemon, with its progress from the start. A stale
// claim of this modem (one whose job is not queued) is replaced. Returns 1, 0 when another
// daemon's claim is there (TAKEN), or -1 when it cannot be written (logged with the reason).
[[nodiscard]] int job_claim_take(const sendqueue_node *node);

// Records node's progress in its claim, replacing it whole. attempted: the current span may
// have gone out. Returns 0, or -1 (logged).
[[nodiscard]] int job_claim_save(const sendqueue_node *node, bool attempted);

// Removes this daemon's claim of path (a claim of another modem is left alone).
void job_claim_drop(const char *path);

// Start-up: removes every claim of this modem whose path is_queued does not know (its job
// ended or was never listed before a crash).
void job_claim_sweep(const std::function<bool(const std::string &path)> &is_queued);

// The claim file of path (appliance path, before the root); "" when it does not fit.
std::string job_claim_name(const char *path);
