// Job intake: command strings become queued records, job files are listed in the modem's
// unfinished-jobs file (/var/run/unfinished_jobs for modem 0, /var/run/unfinished_jobs.N for
// modem N) so a restart of that modem's daemon takes them up again, and the priority queue
// itself. The queue (modem_state.sendqueue.front/rear) owns its records until they leave it.
#pragma once
#include <cstddef>

struct sendqueue_node;

// Bounds of the send queue. A board's SMS server hands each modem a job at a time, so even
// a long backlog stays far below them; beyond them a job is refused with its failure report.
constexpr int sendqueue_max_jobs = 1000;
constexpr size_t sendqueue_max_bytes = 8 * 1024 * 1024; // records and texts

// Takes one job command ("message ...", "api <path>", "/tmp/<path>"); anything else is
// ignored. Modifies command. A refused message command (even one without an identifier), a
// job file that cannot be read or is refused, a job that cannot be split into spans, a job
// the full queue has no room for, and a job file that cannot be claimed are reported failed
// (FIFO line with success 0, and "SMSGapi <id> 4" when it has an identifier); such a file is
// left as it is. A job file this daemon has queued or another daemon has claimed is refused
// without a report (its holder reports it). An accepted job file is claimed, listed and
// queued without a report.
void sendqueue_jobs_process_cmd(char *command);

// The same for a datagram of command_len bytes (a message text of encoding 1 may hold zero
// bytes).
void sendqueue_jobs_process_datagram(char *command, size_t command_len);

// Reports a job command that is refused whole (a datagram longer than the command buffer):
// the FIFO line with success 0 and, when its identifier can be read, "SMSGapi <id> 4".
// Anything but a job command: nothing.
void sendqueue_jobs_refuse_datagram(const char *command);

// Inserts node behind every job of equal or higher priority, without walking the queue.
// Returns 1, or -1 for a null node or one without text (the caller still owns it then).
[[nodiscard]] int sendqueue_queue_add_node(sendqueue_node *node);

// Start-up: reads the job-file owner rule, then queues every job listed in the modem's
// unfinished-jobs file, each file once, where its claim says it stood (job_claim.h). A line
// "api <path>" is an api job whatever its path. A listed job that cannot be read, or whose
// file is not the one taken, is reported failed once, its line dropped and the file left; a
// line whose file is gone, or that another modem has claimed, is dropped without a report.
// Then removes this modem's claims that no queued job holds.
void sendqueue_jobs_add_all_unfinished_jobs_file();

// Appends path and a line feed to the unfinished-jobs file (created when missing) and
// flushes it to the disk before returning. Returns 0, or -1 when it could not be written
// (logged with the reason).
[[nodiscard]] int sendqueue_jobs_add_file(const char *path);

// Deletes the job file (when it is a regular file the job-file owner rule takes, reached
// without links), then drops every line naming path from the unfinished-jobs file
// (rewritten through an exclusive temporary file in the same folder, flushed, then renamed
// over it). A list that cannot be rewritten is logged with the reason and rewritten again
// at the next job's end. Last, this daemon's claim of path goes.
void sendqueue_jobs_remove_file(const char *path);

// Unlinks the front record and releases it. Returns 1; -1 on an empty queue.
int sendqueue_queue_remove_front();

// Releases node: when it has a filename, deletes its job file (only the file that was read),
// drops its list line and its claim, then frees its text and the record. Null: nothing.
void sendqueue_node_free(sendqueue_node *node);

// At shutdown: every queued job that is not listed for a restart leaves the queue and is
// reported failed (success 0; status 1 when a recipient was already sent, else 4). Listed
// job files stay queued, listed and on the disk; the front one records in its claim where
// it stands (the span whose text went out marked as possibly sent), and ends like an
// unlisted one when that record cannot be written after a span of it went out.
void sendqueue_report_unlisted_jobs();

// Allocates a zero-filled record (null when out of memory); release with sendqueue_node_free.
sendqueue_node *sendqueue_node_alloc();
