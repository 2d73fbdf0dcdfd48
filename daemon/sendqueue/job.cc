#include "daemon/sendqueue/job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common-quillpost/encoding.h"
#include "common-quillpost/handles.h"
#include "common-quillpost/parsing.h"
#include "common-quillpost/text.h"
#include "daemon/pdu/pdu_encode.h"
#include "daemon/sendqueue/job_file.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "send_queue";

namespace
{

// Reads exactly len bytes at offset; false on a short read or an error.
bool read_at(int fd, void *buf, size_t len, off_t offset)
{
    // pread takes an explicit offset, so the descriptor's own position neither matters nor moves.
    // The loop continues after a partial read: if 12 bytes are wanted and 8 arrive, the next call
    // asks for 4 bytes at offset + 8. End of file counts as failure, and buf may then be partly
    // filled, which is why callers clear or free it.
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = retry_on_eintr([&] { return pread(fd, p, len, offset); });
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Three characters long, and that length matters: the message parser adds it to the end of the
// fourth field to find where the text begins.
constexpr char message_separator[] = "^|^";
// Counts only the fields before the text; the text itself is located by position and not split.
constexpr int message_field_count = 4;
// Most spans a part marker can number ("(999of999)").
constexpr int marker_max_spans = span_max_marked_spans;

// A decimal field: leading blanks and a sign allowed, no digits give 0, clamped to int32.
int32_t decimal_value(const char *text)
{
    // Characters after the digits are ignored, so "3.txt" gives 3. A value outside the range of
    // long is saturated by strtol and then falls under the clamps below.
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

// The path part of a path command, or null when it is neither form.
const char *job_path_of(const char *path_command, bool *has_api_prefix)
{
    *has_api_prefix = false;
    // The returned pointer points into path_command and is not a copy, so it is valid only as long
    // as the caller's string.
    if (strncmp(path_command, job_api_prefix, strlen(job_api_prefix)) == 0) {
        *has_api_prefix = true;
        return path_command + strlen(job_api_prefix);
    }
    return path_command;
}

// Compares whole components between slashes, so "/tmp/../x" and a trailing "/tmp/.." are caught
// while "/tmp/a..b" passes.
bool path_has_dotdot_component(const char *path)
{
    const char *p = path;
    while (*p != '\0') {
        const char *slash = strchr(p, '/');
        size_t len = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            return true;
        }
        if (slash == nullptr) {
            break;
        }
        p = slash + 1;
    }
    return false;
}

// Empty text passes, and the number of digits is not checked here. The cast to unsigned char is
// required because isxdigit is undefined for negative char values.
bool is_hex_text(const char *text)
{
    for (const char *p = text; *p != '\0'; ++p) {
        if (isxdigit(static_cast<unsigned char>(*p)) == 0) {
            return false;
        }
    }
    return true;
}

// The job file of node, opened again for another recipient: only while it is still the file
// first read. Returns the descriptor or -1.
int reopen_job_file(const sendqueue_node *node)
{
    struct stat st = {};
    const char *why = "";
    int fd = job_file_open(node->filename, &st, &why);
    if (fd < 0) {
        DEBUG_LOG(3, "Job file [%s] refused: %s.", node->filename, why);
        return -1;
    }
    // The name may by now lead to another file, so device and inode are compared with those of the
    // first read. Both are needed because inode numbers are unique only within one file system.
    if (st.st_dev != node->file_dev || st.st_ino != node->file_ino) {
        DEBUG_LOG(3, "Job file [%s] refused: it is no longer the file read.", node->filename);
        (void)close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Stops at the first character that is not a digit and still succeeds, which lets the message
// parser call it on "7^|^..." before the fields are cut. "-0" is accepted as 0, while "-5" is
// refused.
bool sendqueue_job_id_value(const char *text, uint32_t *id)
{
    *id = 0;
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') {
        ++p;
    }
    unsigned long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        // Checked after each digit, so v is at most 4294967295 before the next multiplication and
        // the 64-bit sum cannot wrap, however many digits follow.
        if (v > UINT32_MAX) {
            return false;
        }
    }
    if (negative && v != 0) {
        return false;
    }
    *id = static_cast<uint32_t>(v);
    return true;
}

void sendqueue_node_clear(sendqueue_node *node)
{
    DEBUG_LOG(5, "Clearing node");
    if (node == nullptr) {
        return;
    }
    node->sms_text.reset();
    memset(node->filename, 0, sizeof node->filename);
    node->f_offset = 0;
    node->curr_loc = 0;
    node->next = nullptr;
    node->priority = job_default_priority;
    node->enctype = 0;
    node->api_job_stat = JOB_STATUS_NONE;
    node->msg_id = 0;
    node->no_of_recp = 1;
    node->total_spans = 1;
    node->max_span_len = 0;
    node->span_pdu_ref = 0;
    node->span = 1;
    node->span_pos = 0;
    node->last_span_len = 0;
    node->filepos = 0;
    node->try_count = 0;
    memset(node->send_number, 0, sizeof node->send_number);
    node->sms_len = 0;
    node->file_dev = 0;
    node->file_ino = 0;
    node->file_size = 0;
    node->first_filepos = 0;
    node->listed = false;
    node->claimed = false;
    node->recipients_done = 0;
    node->span_in_flight = false;
    node->span_maybe_sent = false;
    node->outcome_reported = false;
}

int sendqueue_node_fill_from_message(char *command, sendqueue_node *node, size_t command_len)
{
    DEBUG_LOG(5, "Fill node from message: [%s]", command);
    if (strncmp(command, job_message_prefix, strlen(job_message_prefix)) != 0) {
        DEBUG_LOG(5, "Command string not a send message");
        return -1;
    }
    if (command_len == SIZE_MAX) {
        command_len = strlen(command);
    }
    const char *command_end = command + command_len;
    char *fields[message_field_count] = {};
    char *position = nullptr;
    char *start = command + strlen(job_message_prefix);
    // The identifier is read first: a command refused for any later field still owes its
    // sender an outcome under it.
    if (!sendqueue_job_id_value(start, &node->msg_id)) {
        DEBUG_LOG(2, "Message identifier does not fit 32 bits, refused.");
        return -1;
    }
    for (int i = 0; i < message_field_count; ++i) {
        fields[i] = strtok_str_r(i == 0 ? start : nullptr, message_separator, &position);
        if (fields[i] == nullptr) {
            DEBUG_LOG(3, "Message command has %d of 4 fields, not queued.", i);
            return -1;
        }
    }
    int32_t length = decimal_value(fields[3]);
    if (!copy_text(node->send_number, fields[1])) {
        memset(node->send_number, 0, sizeof node->send_number);
        DEBUG_LOG(3, "Recipient number longer than %d characters, message %d refused.",
                  static_cast<int>(sizeof node->send_number) - 1, node->msg_id);
        return -1;
    }
    node->enctype = decimal_value(fields[2]);
    if (length < 0) {
        DEBUG_LOG(3, "Negative text length %d, message %d refused.", length, node->msg_id);
        return -1;
    }
    const char *text = fields[3] + strlen(fields[3]) + strlen(message_separator);
    size_t available = text < command_end ? static_cast<size_t>(command_end - text) : 0;
    // 8-bit data may hold zero bytes ('@'): its length field, not a zero, ends it.
    size_t take = node->enctype == 1
                      ? std::min(available, static_cast<size_t>(length))
                      : strnlen(text, std::min(available, static_cast<size_t>(length)));
    if (!node->sms_text.allocate(take + 1)) {
        return -1;
    }
    node->priority = job_default_priority;
    memcpy(node->sms_text, text, take);
    node->sms_len = static_cast<int32_t>(take);
    DEBUG_LOG(
        5, "Command message parsed, msg_id: %d, number: [%s], enc: %d, sms_len: %d, sms_text: [%s]",
        node->msg_id, node->send_number, node->enctype, length, node->sms_text.get());
    return 1;
}

// The length is measured without "api ", since only the path is stored in filename: 49 characters
// and the terminator fill its 50 bytes.
bool sendqueue_job_path_is_acceptable(const char *path_command)
{
    bool api = false;
    const char *path = job_path_of(path_command, &api);
    size_t len = strlen(path);
    return strncmp(path, job_path_prefix, strlen(job_path_prefix)) == 0 &&
           len <= static_cast<size_t>(job_path_max_len) && !path_has_dotdot_component(path);
}

// Splits the whole path at dashes, directories included. "api /tmp/job-42-x-3" has the pieces
// "/tmp/job", "42", "x" and "3", so msg_id is 42, priority is 3 and the result is 4. In the bare
// form "/tmp/a-b-5" the third piece gives priority 5 and msg_id stays 0.
int sendqueue_job_ids_from_path(const char *path_command, uint32_t *msg_id, int32_t *priority)
{
    bool api = false;
    const char *path = job_path_of(path_command, &api);
    *msg_id = 0;
    *priority = 0;
    bool id_fits = true;
    int piece = 0;
    const char *p = path;
    while (*p != '\0') {
        const char *dash = strchr(p, '-');
        size_t len = dash != nullptr ? static_cast<size_t>(dash - p) : strlen(p);
        // Empty pieces do not advance the count, so in "api /tmp/job--42" the identifier is still
        // found as piece 2.
        if (len > 0) {
            ++piece;
            char value[64] = {};
            // Copies at most 63 characters, and the zeroed array supplies the terminator. A longer
            // priority piece is simply cut, whereas a longer identifier piece is refused below.
            memcpy(value, p, len < sizeof value - 1 ? len : sizeof value - 1);
            if (api && piece == 2) {
                // Leading zeros beyond the copied piece would be cut: such a piece does
                // not fit either.
                id_fits = len < sizeof value && sendqueue_job_id_value(value, msg_id);
            } else if ((api && piece == 4) || (!api && piece == 3)) {
                *priority = decimal_value(value);
            }
        }
        if (dash == nullptr) {
            break;
        }
        p = dash + 1;
    }
    if (*priority == 0) {
        *priority = job_default_priority;
    }
    return id_fits ? piece : -1;
}

int sendqueue_node_read_job_file(const char *path_command, sendqueue_node *node)
{
    DEBUG_LOG(5, "Fill node from file:: [%s]", path_command);
    node->msg_id = 0;
    node->api_job_stat = JOB_STATUS_NONE;
    node->file_dev = 0;
    node->file_ino = 0;
    memset(node->filename, 0, sizeof node->filename);
    bool api = false;
    const char *path = job_path_of(path_command, &api);
    int pieces = sendqueue_job_ids_from_path(path_command, &node->msg_id, &node->priority);
    if (pieces < 0) {
        DEBUG_LOG(2, "Job identifier of [%s] does not fit 32 bits, refused.", path);
        return JOB_FILE_REFUSED;
    }
    if (api && pieces >= 2) {
        DEBUG_LOG(5, "Found -, MsgID: %d", node->msg_id);
    }
    if (!sendqueue_job_path_is_acceptable(path_command)) {
        DEBUG_LOG(
            2,
            "Job file path refused (not under /tmp/, a .. component or longer than %d characters): [%s]",
            job_path_max_len, path);
        return JOB_FILE_REFUSED;
    }
    (void)copy_text(node->filename, path);

    struct stat st = {};
    const char *why = "";
    unique_fd f(job_file_open(node->filename, &st, &why));
    if (f.get() < 0) {
        DEBUG_LOG(5, "Error opening sms message file. filename: [%s]", node->filename);
        DEBUG_LOG(2, "Job file [%s] refused: %s.", node->filename, why);
        return f.get() == JOB_FILE_MISSING ? JOB_FILE_MISSING : JOB_FILE_REFUSED;
    }
    // From here on this is the file that was read, and the only one that may be deleted.
    node->file_dev = st.st_dev;
    node->file_ino = st.st_ino;
    node->file_size = static_cast<int64_t>(st.st_size);
    int32_t header[3] = {};
    if (!read_at(f.get(), header, sizeof header, 0)) {
        DEBUG_LOG(3, "Job file too short for its header: [%s]", node->filename);
        return JOB_FILE_UNUSABLE;
    }
    node->no_of_recp = header[0];
    node->enctype = header[1];
    int32_t length = header[2];
    long long text_room =
        static_cast<long long>(st.st_size) - static_cast<long long>(sizeof header);
    if (length < 0 || length > text_room) {
        DEBUG_LOG(
            3,
            "Job file text length %d does not fit the file (%lld bytes of text and numbers): [%s]",
            length, text_room, node->filename);
        return JOB_FILE_UNUSABLE;
    }
    // Refused before it is read: nothing longer can be sent.
    if (length > span_most_units(node->enctype)) {
        DEBUG_LOG(2,
                  "Job file text of %d bytes is longer than %d spans can carry (%d), refused: [%s]",
                  length, marker_max_spans, span_most_units(node->enctype), node->filename);
        return JOB_FILE_UNUSABLE;
    }
    if (!node->sms_text.allocate(static_cast<size_t>(length) + 1)) {
        return JOB_FILE_UNUSABLE;
    }
    node->sms_len = length;
    if (length > 0 && !read_at(f.get(), node->sms_text, static_cast<size_t>(length),
                               static_cast<off_t>(sizeof header))) {
        DEBUG_LOG(3, "Job file text unreadable: [%s]", node->filename);
        node->sms_text.reset();
        return JOB_FILE_UNUSABLE;
    }
    off_t number_at = static_cast<off_t>(sizeof header) + length;
    DEBUG_LOG(5, "Position before reading first number: %d", static_cast<int>(number_at));
    if (!read_at(f.get(), node->send_number, job_number_field_size, number_at)) {
        DEBUG_LOG(3, "Error! No send number found!");
        memset(node->send_number, 0, sizeof node->send_number);
        node->sms_text.reset();
        return JOB_FILE_UNUSABLE;
    }
    off_t after = number_at + job_number_field_size;
    DEBUG_LOG(5, "Read first number. Bytes read: %d, first number: [%s], position after: %d", 1,
              node->send_number, static_cast<int>(after));
    node->filepos = after < INT32_MAX ? static_cast<int32_t>(after + 1) : 0;
    node->first_filepos = node->filepos;
    DEBUG_LOG(
        5,
        "Command message parsed, no_of_recp: %d, msg_id: %d, number: [%s], enc: %d, priority: %d, sms_len: %d, sms_text: [%s]",
        node->no_of_recp, node->msg_id, node->send_number, node->enctype, node->priority,
        node->sms_len, node->sms_text.get());
    return 1;
}

// Drops the distinction between missing, refused and unusable files, for callers that need only
// success or failure.
int sendqueue_node_fill_from_file(const char *path_command, sendqueue_node *node)
{
    return sendqueue_node_read_job_file(path_command, node) == 1 ? 1 : -1;
}

int sendqueue_node_calc_spans(sendqueue_node *node)
{
    return sendqueue_node_calc_spans_as(node, modem_state.pdu_mode_status_config,
                                        modem_state.pdu_combine_send);
}

int sendqueue_node_calc_spans_as(sendqueue_node *node, int32_t pdu_mode, int32_t combine)
{
    if (node == nullptr || node->sms_text == nullptr) {
        return -1;
    }
    int32_t units = 0;
    job_text codes;
    if (node->enctype == 0) {
        size_t text_len = strlen(node->sms_text.get());
        size_t codes_size = 2 * text_len + 1;
        if (!codes.allocate(codes_size)) {
            DEBUG_LOG(3, "Out of Memory Error while calculating spans.");
            return -1;
        }
        int n = convert_ISO_to_7bit(node->sms_text, static_cast<int>(text_len), codes, codes_size);
        if (n <= 0) {
            DEBUG_LOG(3, "Error converting ISO to 7 bit.");
            return -1;
        }
        units = n;
    } else {
        if (node->enctype >= 2 && !is_hex_text(node->sms_text)) {
            DEBUG_LOG(
                3,
                "HEX message text holds a character that is not a hex digit, message %d refused.",
                node->msg_id);
            return -1;
        }
        // 8-bit data may hold zero bytes ('@'); hex text ends at its first zero.
        units = node->enctype == 1 ? node->sms_len : static_cast<int32_t>(strlen(node->sms_text));
    }

    bool has_header = pdu_mode == 1 && combine == 1;
    int total = span_total_of_text(codes != nullptr ? codes.get() : node->sms_text.get(), units,
                                   node->enctype, has_header);
    int limit = has_header ? span_header_max_spans : marker_max_spans;
    if (total < 1 || total > limit) {
        DEBUG_LOG(3, "Message of %d units needs %d spans, more than %d; message %d refused.", units,
                  total, limit, node->msg_id);
        return -1;
    }
    if (codes != nullptr) {
        node->sms_text = std::move(codes);
    }
    // The text is taken over only once the job is known to be sendable.
    node->sms_len = units;
    node->total_spans = 1;
    node->max_span_len = 0;
    node->span = 1;
    node->span_pos = 0;
    node->last_span_len = 0;
    node->max_span_len = span_max_len(node->enctype);
    node->pdu_combine_send = combine;
    DEBUG_LOG(4, "pdu_combine_send: %d", node->pdu_combine_send);
    node->total_spans = total;
    node->pdu_mode_status = pdu_mode;
    DEBUG_LOG(4, "pdu_mode_status_config: %d, p_entry->pdu_mode_status: %d", pdu_mode,
              node->pdu_mode_status);
    if (pdu_mode == 1 && node->total_spans > 1) {
        ++modem_state.last_span_pdu_ref;
        if (modem_state.last_span_pdu_ref > 255) {
            modem_state.last_span_pdu_ref = 0;
        }
        node->span_pdu_ref = modem_state.last_span_pdu_ref;
    }
    DEBUG_LOG(4, "Spans calculated for new message: sms_len: %d, span_len: %d, total_spans: %d",
              node->sms_len, node->max_span_len, node->total_spans);
    return 1;
}

int sendqueue_node_get_next_number(sendqueue_node *node)
{
    memset(node->send_number, 0, sizeof node->send_number);
    if (node->filepos <= 0) {
        DEBUG_LOG(3, "Error, file position for send number not found!");
        return -1;
    }
    unique_fd f(reopen_job_file(node));
    if (f.get() < 0) {
        DEBUG_LOG(3, "Error, unable to open file for send number! Filename: [%s]", node->filename);
        return -1;
    }
    if (!read_at(f.get(), node->send_number, job_number_field_size, node->filepos)) {
        memset(node->send_number, 0, sizeof node->send_number);
        DEBUG_LOG(3, "Error! No send number found!");
        return -1;
    }
    DEBUG_LOG(5, "Read next phone number. Filename: [%s], Bytes read: %d, File Position: %d",
              node->filename, 1, node->filepos);
    long long after = static_cast<long long>(node->filepos) + job_number_field_size;
    node->filepos = 0;
    if (after >= INT32_MAX) {
        DEBUG_LOG(3, "Error, unable to get send number file position!");
        return -1;
    }
    node->filepos = static_cast<int32_t>(after + 1);
    DEBUG_LOG(4, "Loaded next send number: [%s]", node->send_number);
    return 1;
}

int sendqueue_node_read_recipient(sendqueue_node *node, int32_t index)
{
    if (index <= 0) {
        return 1; // read with the file
    }
    long long at = static_cast<long long>(node->first_filepos) +
                   static_cast<long long>(job_number_record_size) * (index - 1);
    if (node->first_filepos <= 0 || at >= INT32_MAX) {
        memset(node->send_number, 0, sizeof node->send_number);
        DEBUG_LOG(3, "Error, file position for send number not found!");
        return -1;
    }
    node->filepos = static_cast<int32_t>(at);
    return sendqueue_node_get_next_number(node);
}

void sendqueue_node_display(const sendqueue_node *node)
{
    if (node == nullptr) {
        return;
    }
    LOG(5, "===============DISPLAY SEND QUEUE NODE=============");
    LOG(5, "- p_sendquenode->filename: [%s]", node->filename);
    LOG(5, "- p_sendquenode->f_offset: %d", node->f_offset);
    LOG(5, "- p_sendquenode->filepos: %d", node->filepos);
    LOG(5, "- p_sendquenode->no_of_recp: %d", node->no_of_recp);
    LOG(5, "- p_sendquenode->curr_loc: %d", node->curr_loc);
    LOG(5, "- p_sendquenode->priority: %d", node->priority);
    LOG(5, "- p_sendquenode->enctype: %d", node->enctype);
    LOG(5, "- p_sendquenode->api_job_stat: %d", node->api_job_stat);
    LOG(5, "- p_sendquenode->msg_id: %d", node->msg_id);
    LOG(5, "- p_sendquenode->total_spans: %d", node->total_spans);
    LOG(5, "- p_sendquenode->span_pdu_ref: %d", node->span_pdu_ref);
    LOG(5, "- p_sendquenode->span: %d", node->span);
    LOG(5, "- p_sendquenode->span_pos: %d", node->span_pos);
    LOG(5, "- p_sendquenode->last_span_len: %d", node->last_span_len);
    LOG(5, "- p_sendquenode->max_span_len: %d", node->max_span_len);
    LOG(5, "- p_sendquenode->pdu_mode_status: %d", node->pdu_mode_status);
    LOG(5, "- p_sendquenode->pdu_combine_send: %d", node->pdu_combine_send);
    LOG(5, "- p_sendquenode->try: %d", node->try_count);
    LOG(5, "- p_sendquenode->send_number: [%s]", node->send_number);
    LOG(5, "- p_sendquenode->sms_len: %d", node->sms_len);
    // Null text is shown as an empty string. Printing stops at the first zero byte, so 8-bit data
    // or 7-bit codes containing '@' may appear shorter than sms_len says.
    LOG(5, "- p_sendquenode->sms_text: [%s]", node->sms_text != nullptr ? node->sms_text : "");
    LOG(5, "- p_sendquenode->next: [%p]", static_cast<void *>(node->next));
}
