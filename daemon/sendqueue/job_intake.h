// Job intake: command strings become queued records, job files are listed in
// /var/run/unfinished_jobs so a restart takes them up again, and the priority queue itself.
// The queue (modem_state.sendqueue_front/rear) owns its records until the front is removed.
#pragma once

struct sendqueue_node;

// Takes one job command ("message ...", "api <path>", "/tmp/<path>"); anything else is
// ignored. Modifies command. A job file that cannot be read, a refused path, or a job that
// cannot be split into spans is reported failed (FIFO line with success 0, and "SMSGapi
// <id> 4" when it has an identifier); an accepted job is queued without a report.
void sendqueue_jobs_process_cmd(char *command);

// Inserts node behind every job of equal or higher priority. Returns 1, or -1 for a null
// node or one without text (the caller still owns it then).
[[nodiscard]] int sendqueue_queue_add_node(sendqueue_node *node);

// Start-up: queues every job listed in the unfinished-jobs file. A listed job that cannot
// be read is reported failed once and its line dropped.
void sendqueue_jobs_add_all_unfinished_jobs_file();

// Appends path and a line feed to the unfinished-jobs file (created when missing) and
// flushes it to the disk before returning. Returns 0, or -1 when it could not be written.
int sendqueue_jobs_add_file(const char *path);

// Drops every line equal to path from the unfinished-jobs file (rewritten through an
// exclusive temporary file in the same folder, flushed, then renamed over it) and then
// deletes the job file. When the list cannot be read or rewritten the job file stays.
void sendqueue_jobs_remove_file(const char *path);

// Unlinks the front record and releases it. Returns 1; -1 on an empty queue.
int sendqueue_queue_remove_front();

// Releases node: removes its job file and list line when it has a filename, then frees its
// text and the record. Null: nothing.
void sendqueue_node_free(sendqueue_node *node);

// Allocates a zero-filled record (null when out of memory); release with sendqueue_node_free.
sendqueue_node *sendqueue_node_alloc();
