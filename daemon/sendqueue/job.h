// One send job: the record that carries a job from intake to its last recipient, the two
// sources it is read from (a message command, a job file under /tmp), its spans and the
// walk over the recipients of a job file. Owns the record's text; opens the job file only
// for the length of a call.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "daemon/state/job_record.h"

// Job file paths are outside input and the daemon deletes the file when the job ends, so
// only these forms are taken: "/tmp/..." or "api /tmp/...", no ".." component, and at most
// job_path_max_len characters (the size of filename less its terminator).
constexpr int job_path_max_len = 49;
constexpr char job_path_prefix[] = "/tmp/";
constexpr char job_api_prefix[] = "api ";
constexpr char job_message_prefix[] = "message ";

// Bytes of one recipient record in a job file: the number, then one skipped byte.
constexpr int job_number_field_size = 50;
constexpr int job_number_record_size = 51;

// Cleared values of a record.
constexpr int job_default_priority = 2;

// Job outcome so far (api_job_stat).
enum {
    JOB_STATUS_NONE = -1,
    JOB_STATUS_DONE = 0,
    JOB_STATUS_DONE_WITH_ERROR = 1,
    JOB_STATUS_ERROR = 4,
};

// Resets every field to its cleared value and frees sms_text. node may be null (nothing).
void sendqueue_node_clear(sendqueue_node *node);

// Reads a job identifier: leading blanks, an optional sign, decimal digits (none give 0).
// False, with *id 0, for a value outside 0..4294967295: it would name another job.
[[nodiscard]] bool sendqueue_job_id_value(const char *text, uint32_t *id);

// Fills node from a message command "message <id>^|^<number>^|^<enc>^|^<len>^|^<text>" (cut
// in place; command_len bytes, SIZE_MAX: up to its first zero). The text is everything after
// the fourth separator, at most len bytes of it; a zero byte ends it except for encoding 1.
// msg_id is set first, so a refused command can still be reported under it. A command
// without the keyword, an identifier that does not fit, fewer than four separators, a
// negative length, or a number longer than the field: -1 and no text. Out of memory: -1.
// Returns 1 otherwise.
[[nodiscard]] int sendqueue_node_fill_from_message(char *command, sendqueue_node *node,
                                                   size_t command_len = SIZE_MAX);

// True when path_command is an acceptable job-file form ("/tmp/..." or "api /tmp/..." with
// no ".." component and a path of at most job_path_max_len characters).
[[nodiscard]] bool sendqueue_job_path_is_acceptable(const char *path_command);

// Takes msg_id ("api " form: the second dash-separated piece; bare: 0) and priority (the
// fourth or third piece; missing or 0 gives 2) from a path command; no file access.
// Returns the number of pieces of the path (empty pieces between dashes not counted), or -1
// when the identifier piece does not fit 32 bits (msg_id 0 then).
int sendqueue_job_ids_from_path(const char *path_command, uint32_t *msg_id, int32_t *priority);

// Result of sendqueue_node_read_job_file beyond JOB_FILE_MISSING and JOB_FILE_REFUSED
// (job_file.h): the file passed every check but its content cannot be sent.
constexpr int JOB_FILE_UNUSABLE = -3;

// Fills node from a job file given as "api <path>" or a bare "/tmp/" path. filename, msg_id
// and priority are set from the path first, even when the call fails afterwards (the
// caller reports the failure under msg_id). The file is opened through job_file_open;
// file_dev and file_ino are set once it passed its checks, and only then may the file be
// deleted. Returns 1, or:
// - JOB_FILE_MISSING: no such file;
// - JOB_FILE_REFUSED: an identifier that does not fit, a path that is not acceptable
//   (filename then stays empty), or a file job_file_open refuses (logged with the reason);
// - JOB_FILE_UNUSABLE: header or text length beyond the file, a text longer than 999 spans
//   of its encoding can carry (refused before it is read), no memory, or an incomplete
//   first recipient record (sms_text freed then).
[[nodiscard]] int sendqueue_node_read_job_file(const char *path_command, sendqueue_node *node);

// sendqueue_node_read_job_file with 1 or -1.
[[nodiscard]] int sendqueue_node_fill_from_file(const char *path_command, sendqueue_node *node);

// Converts a 7-bit job's text to 7-bit codes and computes total_spans, max_span_len and the
// span fields; copies the configured PDU mode and combining into the record and hands out
// a concatenation reference to a multi-span PDU job. Returns 1, or -1 (empty 7-bit text,
// no memory, more spans than a marker or header can number) with text and spans unchanged.
[[nodiscard]] int sendqueue_node_calc_spans(sendqueue_node *node);

// The same in the given message format and combining instead of the configured ones (a
// resumed job keeps the layout it was cut to).
[[nodiscard]] int sendqueue_node_calc_spans_as(sendqueue_node *node, int32_t pdu_mode,
                                               int32_t combine);

// Reads the next recipient record of the job file into send_number and moves filepos past
// it. Returns 1, or -1 (no position, file unreadable or no longer the file first read,
// record incomplete; send_number then all zero). Opens and closes the file in the call.
[[nodiscard]] int sendqueue_node_get_next_number(sendqueue_node *node);

// Reads recipient index (from 0) of the job file into send_number; index 0 is the one read
// with the file. Returns 1 or -1 as sendqueue_node_get_next_number.
[[nodiscard]] int sendqueue_node_read_recipient(sendqueue_node *node, int32_t index);

// Writes the record to the log, one line per field, at level 5.
void sendqueue_node_display(const sendqueue_node *node);
