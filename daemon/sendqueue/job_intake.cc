#include "daemon/sendqueue/job_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common-quillpost/handles.h"
#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/platform/platform.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/job_claim.h"
#include "daemon/sendqueue/job_file.h"
#include "daemon/sendqueue/scheduler.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "send_queue";

namespace
{

constexpr char unfinished_jobs_file[] = "/var/run/unfinished_jobs";
constexpr mode_t unfinished_jobs_mode = 0644;
constexpr time_t queue_full_log_period_s = 60;

// The last job of each priority in the queue (see sendqueue_list).
std::map<int32_t, sendqueue_node *> &priority_tails()
{
    return modem_state.sendqueue.tails;
}

std::vector<std::string> &pending_removals()
{
    return modem_state.job_list_pending;
}

bool list_path(char *out, size_t out_size)
{
    char appliance_path[64];
    int n = modem_state.modem_index == 0
                ? snprintf(appliance_path, sizeof appliance_path, "%s", unfinished_jobs_file)
                : snprintf(appliance_path, sizeof appliance_path, "%s.%d", unfinished_jobs_file,
                           modem_state.modem_index);
    if (n < 0 || static_cast<size_t>(n) >= sizeof appliance_path ||
        fixed_path(appliance_path, out, out_size) != 0) {
        LOG(3, "Path of UNFINISHED_JOBS_FILE does not fit.");
        return false;
    }
    return true;
}

// A list line names path when it is the path itself or "api " and the path.
bool line_names(const char *line, size_t len, const std::string &path)
{
    size_t api_len = strlen(job_api_prefix);
    if (len == path.size() && memcmp(line, path.data(), len) == 0) {
        return true;
    }
    return len == api_len + path.size() && memcmp(line, job_api_prefix, api_len) == 0 &&
           memcmp(line + api_len, path.data(), path.size()) == 0;
}

bool names_any(const char *line, size_t len, const std::vector<std::string> &paths)
{
    for (const std::string &p : paths) {
        if (line_names(line, len, p)) {
            return true;
        }
    }
    return false;
}

// Rewrites the list without the lines of paths (whole-line match: finishing /tmp/sms-1
// must keep /tmp/sms-12). Returns 1 when the list now holds none of them (or there is no
// list), -1 when it could not be read or rewritten (left as it was; the reason is logged).
[[nodiscard]] int remove_list_lines(const std::vector<std::string> &paths)
{
    char list[PATH_MAX] = {};
    if (!list_path(list, sizeof list)) {
        return -1;
    }
    unique_file in(fopen(list, "r"));
    if (in == nullptr) {
        int error = errno;
        if (error == ENOENT) {
            return 1;
        }
        LOG(3, "Unable to open UNFINISHED_JOBS_FILE to remove [%s].", paths.back().c_str());
        LOG(3, "UNFINISHED_JOBS_FILE [%s]: %s", list, strerror(error));
        return -1;
    }
    std::string temp_name = std::string(list) + ".XXXXXX";
    std::vector<char> temp_path(temp_name.begin(), temp_name.end());
    temp_path.push_back('\0');
    // mkstemp creates with O_EXCL and a unique name: no other process can hold it open.
    unique_fd temp(mkstemp(temp_path.data()));
    if (temp.get() < 0) {
        int error = errno;
        LOG(3, "Unable to create temporary jobs file [%s]: %s", temp_path.data(), strerror(error));
        return -1;
    }
    int error = 0;
    char *line = nullptr;
    size_t line_size = 0;
    ssize_t n;
    while ((n = getline(&line, &line_size, in.get())) > 0) {
        LOG(5, "filename:[%s] buff:[%s]", paths.back().c_str(), line);
        size_t content = static_cast<size_t>(n);
        if (line[content - 1] == '\n') {
            --content;
        }
        if (names_any(line, content, paths)) {
            continue;
        }
        if (!write_all(temp.get(), line, static_cast<size_t>(n))) {
            error = errno;
            break;
        }
    }
    free(line);
    if (error == 0 && ferror(in.get()) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    in.reset();
    if (error == 0 && fchmod(temp.get(), unfinished_jobs_mode) != 0) {
        error = errno;
    }
    // The new list must be on the disk before it replaces the old one.
    if (error == 0 && fsync(temp.get()) != 0) {
        error = errno;
    }
    if (!temp.reset() && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temp_path.data(), list) != 0) {
        error = errno;
    }
    if (error != 0) {
        LOG(3, "Unable to rewrite UNFINISHED_JOBS_FILE without [%s]: %s", paths.back().c_str(),
            strerror(error));
        (void)unlink(temp_path.data());
        return -1;
    }
    sync_folder_of(list);
    LOG(5, "Command: [%s]", "rename temporary jobs file over UNFINISHED_JOBS_FILE");
    return 1;
}

// Drops path's lines, and those of every earlier job whose line could not be dropped then.
// Returns 1, or -1 when the list could not be rewritten (path is then kept for later).
[[nodiscard]] int drop_from_list(const std::string &path)
{
    std::vector<std::string> &pending = pending_removals();
    bool known = false;
    for (const std::string &p : pending) {
        known = known || p == path;
    }
    if (!known) {
        pending.push_back(path);
    }
    if (remove_list_lines(pending) < 0) {
        return -1;
    }
    pending.clear();
    return 1;
}

// Deletes the job file of node when it is the file that was read. Logs why not otherwise.
void delete_job_file(const sendqueue_node *node)
{
    if (node->filename[0] == '\0' || node->file_ino == 0) {
        return;
    }
    const char *why = "";
    int r = job_file_unlink(node->filename, node->file_dev, node->file_ino, &why);
    if (r == JOB_FILE_REFUSED) {
        LOG(2, "Job file [%s] not deleted: %s.", node->filename, why);
        return;
    }
    LOG(5, "Command: [%s]", "delete job file");
}

// Releases a record without touching the list or the job file.
void release_record(sendqueue_node *node)
{
    if (node == nullptr) {
        return;
    }
    delete node;
}

void report_refused(const sendqueue_node *node)
{
    sendqueue_report_outcome(node->msg_id, 0, JOB_STATUS_ERROR);
}

// A file that is not taken as a job is reported failed and left as it is: the daemon deletes
// only the files of the jobs it took. node is released.
void refuse_job_file(sendqueue_node *node)
{
    DEBUG_LOG(5, "Add from file failed. Delete file : [%s]", node->filename);
    if (node->filename[0] != '\0') {
        DEBUG_LOG(3, "Job file [%s] not taken, left in place.", node->filename);
    }
    report_refused(node);
    release_record(node);
}

size_t queued_bytes_of(const sendqueue_node *node)
{
    return sizeof *node + static_cast<size_t>(node->sms_len > 0 ? node->sms_len : 0) + 1;
}

// True when node still fits the queue's bounds; otherwise logs (at most once a minute).
bool queue_has_room_for(const sendqueue_node *node)
{
    if (modem_state.sendqueue.front == nullptr) {
        modem_state.sendqueue_jobs = 0;
        modem_state.sendqueue_bytes = 0;
    }
    if (modem_state.sendqueue_jobs < sendqueue_max_jobs &&
        modem_state.sendqueue_bytes + queued_bytes_of(node) <= sendqueue_max_bytes) {
        return true;
    }
    time_t now = plat().now_s();
    if (!modem_state.queue_full_logged ||
        now - modem_state.queue_full_logged_at >= queue_full_log_period_s ||
        now < modem_state.queue_full_logged_at) {
        modem_state.queue_full_logged = true;
        modem_state.queue_full_logged_at = now;
        DEBUG_LOG(
            1,
            "Send queue full (%d jobs, %zu bytes; at most %d jobs, %zu bytes): job %u refused. Further refusals are logged once a minute.",
            modem_state.sendqueue_jobs, modem_state.sendqueue_bytes, sendqueue_max_jobs,
            sendqueue_max_bytes, node->msg_id);
    }
    return false;
}

// Ends a job that was taken in but is not queued: reported failed, its job file (the one
// read) deleted, its line and claim dropped. node is released.
void end_unqueued(sendqueue_node *node)
{
    report_refused(node);
    sendqueue_node_free(node);
}

// Spans, then the room in the queue. A job that cannot be split, or that the queue has no
// room for, is reported failed and released (not yet listed or claimed: a job file stays).
[[nodiscard]] bool spans_and_room(sendqueue_node *node, bool at_start_up)
{
    if (!at_start_up) {
        DEBUG_LOG(3, "Calculate spans");
    }
    bool fits = sendqueue_node_calc_spans(node) >= 0;
    if (!fits) {
        DEBUG_LOG(2, "Spans cannot be calculated, job %d failed.", node->msg_id);
    }
    if (fits && queue_has_room_for(node)) {
        return true;
    }
    if (node->filename[0] != '\0') {
        DEBUG_LOG(3, "Job file [%s] not taken, left in place.", node->filename);
    }
    report_refused(node);
    release_record(node);
    return false;
}

void add_to_queue(sendqueue_node *node, bool at_start_up)
{
    if (at_start_up) {
        DEBUG_LOG(5, "Add node to queue.");
    } else {
        DEBUG_LOG(3, "Add to queue");
    }
    if (sendqueue_queue_add_node(node) < 0) {
        sendqueue_node_free(node);
    }
}

// The path of a job command ("api <path>" or the bare path).
const char *path_of_command(const char *command)
{
    size_t api_len = strlen(job_api_prefix);
    return strncmp(command, job_api_prefix, api_len) == 0 ? command + api_len : command;
}

bool queued_here(const char *path)
{
    for (const sendqueue_node *p = modem_state.sendqueue.front; p != nullptr; p = p->next) {
        if (p->filename[0] != '\0' && strcmp(p->filename, path) == 0) {
            return true;
        }
    }
    return false;
}

// A job file this daemon has queued, or that another daemon of the board holds, is refused
// without a report: the holder's outcome stays the only one of that job.
bool held_already(const char *command)
{
    if (!sendqueue_job_path_is_acceptable(command)) {
        return false; // refused with its report by the read
    }
    const char *path = path_of_command(command);
    if (queued_here(path)) {
        DEBUG_LOG(2, "Job file [%s] is queued already, refused without an outcome.", path);
        return true;
    }
    job_progress held;
    if (job_claim_look(path, &held) == job_claim_state::TAKEN) {
        DEBUG_LOG(2, "Job file [%s] is taken by modem %d, refused without an outcome.", path,
                  held.modem);
        return true;
    }
    return false;
}

// The list line of a job file: its path, or "api " and the path when the path alone would
// not give its identifier back after a restart (fewer than four pieces).
std::string list_line_of(const sendqueue_node *node)
{
    uint32_t id = 0;
    int32_t priority = 0;
    std::string api_cmd = std::string(job_api_prefix) + node->filename;
    int pieces = sendqueue_job_ids_from_path(api_cmd.c_str(), &id, &priority);
    if (node->msg_id > 0 && (pieces < 4 || id != node->msg_id)) {
        return api_cmd;
    }
    return node->filename;
}

[[nodiscard]] int append_list_line(const std::string &text)
{
    char list[PATH_MAX] = {};
    if (!list_path(list, sizeof list)) {
        return -1;
    }
    unique_fd fd(open(list, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, unfinished_jobs_mode));
    if (fd.get() < 0) {
        int error = errno;
        LOG(3, "Error adding file to jobs file:[%s]\n", text.c_str());
        LOG(3, "UNFINISHED_JOBS_FILE [%s]: %s", list, strerror(error));
        return -1;
    }
    std::string line = text + "\n";
    // Synced before the caller queues the job, so a crash cannot lose a listed job; a job
    // whose line fails is queued unlisted, and the shutdown reports it.
    int error = 0;
    if (!write_all(fd.get(), line.data(), line.size()) || fsync(fd.get()) != 0) {
        error = errno;
    }
    if (!fd.reset() && error == 0) {
        error = errno;
    }
    if (error != 0) {
        LOG(3, "Error adding file to jobs file:[%s]\n", text.c_str());
        LOG(3, "UNFINISHED_JOBS_FILE [%s]: %s", list, strerror(error));
        return -1;
    }
    sync_folder_of(list);
    return 0;
}

void log_add_file(const char *path)
{
    LOG(3, "adding file to jobs file:[%s]\n", path);
    char record[160] = {};
    int n = snprintf(record, sizeof record, "debug: %s: %s(filename:[%s])", log_unit,
                     "sendqueue_jobs_add_file", path);
    if (n > 0) {
        syslog_send(LOG_DEBUG, record);
    }
}

// Unlinks node from the queue wherever it stands (prev: its predecessor, null at the front).
void unlink_from_queue(sendqueue_node *prev, sendqueue_node *node)
{
    if (prev == nullptr) {
        modem_state.sendqueue.front = node->next;
    } else {
        prev->next = node->next;
    }
    if (modem_state.sendqueue.rear == node) {
        modem_state.sendqueue.rear = prev;
    }
    auto &tails = priority_tails();
    auto it = tails.find(node->priority);
    if (it != tails.end() && it->second == node) {
        // The previous job of the same priority, if any, is now its last one.
        if (prev != nullptr && prev->priority == node->priority) {
            it->second = prev;
        } else {
            tails.erase(it);
        }
    }
    node->next = nullptr;
    --modem_state.sendqueue_jobs;
    modem_state.sendqueue_bytes -= queued_bytes_of(node);
}

void resume_listed_jobs();

// The outcome of a job a restart finds already over, or no longer its own: reported as it
// stands. The file is deleted only when it is still the one taken (file_ino set).
void end_at_start_up(sendqueue_node *node, int status)
{
    sendqueue_report_outcome(node->msg_id, 0, status);
    sendqueue_node_free(node);
}

int32_t status_cut_short(int32_t status)
{
    return status == JOB_STATUS_DONE || status == JOB_STATUS_DONE_WITH_ERROR
               ? JOB_STATUS_DONE_WITH_ERROR
               : JOB_STATUS_ERROR;
}

// Puts a listed job back where its claim says it stood. The span that had been handed to the
// modem when the daemon stopped may have gone out, and no answer says so: its recipient is
// counted failed and not sent again. Returns true when the job is to be queued; otherwise
// it was ended and released.
bool resume_where_it_stood(sendqueue_node *node, const job_progress &p)
{
    node->api_job_stat = p.status;
    int32_t done = p.recipients_done;
    int32_t span = p.span;
    int32_t span_pos = p.span_pos;
    bool same_layout = p.total_spans == node->total_spans && p.sms_len == node->sms_len;
    if (p.attempted || (span > 1 && !same_layout)) {
        (void)sendqueue_node_read_recipient(node, done);
        DEBUG_LOG(
            2,
            "Job %u: span %d to recipient %d [%s] %s before the restart: that recipient is counted failed and not sent again.",
            node->msg_id, span, done + 1, node->send_number,
            p.attempted ? "went to the modem and its answer was never seen"
                        : "cannot be cut as it was");
        sendqueue_message_failed(node);
        ++done;
        span = 1;
        span_pos = 0;
    }
    node->recipients_done = done;
    node->span = span;
    node->span_pos = span_pos;
    node->last_span_len = 0;
    node->try_count = 0;
    if (done >= std::max(node->no_of_recp, 1)) {
        // Every recipient had its turn before the restart: only the report may not have
        // reached the peers. It says how the job really ended.
        int32_t status =
            node->api_job_stat == JOB_STATUS_NONE ? JOB_STATUS_ERROR : node->api_job_stat;
        int last_sent = !p.attempted && status == JOB_STATUS_DONE ? 1 : 0;
        DEBUG_LOG(2, "Job %u ended with its last recipient before the restart.", node->msg_id);
        sendqueue_report_outcome(node->msg_id, last_sent, status);
        sendqueue_node_free(node);
        return false;
    }
    if (sendqueue_node_read_recipient(node, done) < 0) {
        DEBUG_LOG(
            2,
            "Unable to access file for send numbers, removing job and marking remaining sends of job as errors! Filename: [%s]",
            node->filename);
        sendqueue_message_failed(node);
        end_at_start_up(node, node->api_job_stat);
        return false;
    }
    if (done > 0 || span > 1 || p.attempted) {
        DEBUG_LOG(2, "Job %u resumed at recipient %d [%s], span %d.", node->msg_id, done + 1,
                  node->send_number, span);
    }
    // Recorded at once: a second restart must not count the same recipient failed again.
    if (job_claim_save(node, false) < 0) {
        end_at_start_up(node, status_cut_short(node->api_job_stat));
        return false;
    }
    return true;
}

// Takes up one listed job file (its record read). Returns true when it is to be queued.
bool take_up_listed(sendqueue_node *node, std::vector<std::string> &dropped)
{
    std::string path = node->filename;
    job_progress p;
    job_claim_state claim = job_claim_look(node->filename, &p);
    if (claim == job_claim_state::TAKEN) {
        DEBUG_LOG(2, "Job file [%s] is taken by modem %d now, line dropped.", node->filename,
                  p.modem);
        release_record(node);
        dropped.push_back(path);
        return false;
    }
    bool own_file = claim == job_claim_state::OURS &&
                    p.dev == static_cast<uint64_t>(node->file_dev) &&
                    p.ino == static_cast<uint64_t>(node->file_ino) && p.size == node->file_size;
    if (claim == job_claim_state::UNUSABLE || (claim == job_claim_state::OURS && !own_file)) {
        DEBUG_LOG(2, "Job file [%s] is not the file this daemon took, left in place.",
                  node->filename);
        sendqueue_report_outcome(node->msg_id, 0,
                                 claim == job_claim_state::OURS ? status_cut_short(p.status)
                                                                : JOB_STATUS_ERROR);
        release_record(node);
        if (claim == job_claim_state::OURS) {
            job_claim_drop(path.c_str());
        }
        dropped.push_back(path);
        return false;
    }
    int spans = claim == job_claim_state::OURS
                    ? sendqueue_node_calc_spans_as(node, p.pdu_mode, p.combine)
                    : sendqueue_node_calc_spans(node);
    if (spans < 0) {
        DEBUG_LOG(2, "Spans cannot be calculated, job %d failed.", node->msg_id);
        report_refused(node);
        release_record(node);
        job_claim_drop(path.c_str());
        dropped.push_back(path);
        return false;
    }
    node->listed = true;
    if (claim == job_claim_state::OURS) {
        if (node->pdu_mode_status == 1 && node->total_spans > 1) {
            node->span_pdu_ref = p.pdu_ref; // the parts already out carry it
        }
        node->claimed = true;
        return resume_where_it_stood(node, p);
    }
    // Listed by an older daemon, or its claim was lost: from its first recipient, as then.
    int taken = job_claim_take(node);
    if (taken == 0) {
        DEBUG_LOG(2, "Job file [%s] is taken by another modem now, line dropped.", node->filename);
        release_record(node);
        dropped.push_back(path);
        return false;
    }
    node->claimed = taken > 0;
    return true;
}

} // namespace

sendqueue_node *sendqueue_node_alloc()
{
    return new (std::nothrow) sendqueue_node{};
}

void sendqueue_jobs_process_cmd(char *command)
{
    sendqueue_jobs_process_datagram(command, strlen(command));
}

void sendqueue_jobs_process_datagram(char *command, size_t command_len)
{
    DEBUG_LOG(2, "Debug point 4");
    DEBUG_LOG(3, "Process jobs command from SMS Server: [%s]", command);
    sendqueue_node *node = sendqueue_node_alloc();
    if (node == nullptr) {
        return;
    }
    sendqueue_node_clear(node);
    if (strncmp(command, job_message_prefix, strlen(job_message_prefix)) == 0) {
        DEBUG_LOG(5, "SMS Server sent message as string.");
        if (sendqueue_node_fill_from_message(command, node, command_len) < 0) {
            // A job refused for its content still owes its sender an outcome (the load
            // distributor's line even without an identifier).
            report_refused(node);
            release_record(node);
            return;
        }
    } else if (strncmp(command, job_api_prefix, strlen(job_api_prefix)) == 0 ||
               strncmp(command, job_path_prefix, strlen(job_path_prefix)) == 0) {
        DEBUG_LOG(5, "SMS Server sent api message.");
        node->api_job_stat = JOB_STATUS_NONE;
        if (held_already(command)) {
            release_record(node);
            return;
        }
        if (sendqueue_node_read_job_file(command, node) != 1) {
            refuse_job_file(node);
            return;
        }
        if (!spans_and_room(node, false)) {
            return;
        }
        int claim = job_claim_take(node);
        if (claim == 0) {
            DEBUG_LOG(
                2,
                "Job file [%s] was taken by another modem meanwhile, refused without an outcome.",
                node->filename);
            release_record(node);
            return;
        }
        if (claim < 0) {
            refuse_job_file(node);
            return;
        }
        node->claimed = true;
        DEBUG_LOG(5, "Call sendqueue_jobs_add_file().");
        log_add_file(node->filename);
        node->listed = append_list_line(list_line_of(node)) == 0;
        // The same path handed out again is a new job: an older line still waiting to go
        // must not take the new one with it (a restart takes the file up once).
        auto &pending = pending_removals();
        pending.erase(std::remove(pending.begin(), pending.end(), std::string(node->filename)),
                      pending.end());
        add_to_queue(node, false);
        DEBUG_LOG(3, "Done");
        return;
    } else {
        release_record(node);
        return;
    }
    if (!spans_and_room(node, false)) {
        return;
    }
    add_to_queue(node, false);
    DEBUG_LOG(3, "Done");
}

void sendqueue_jobs_refuse_datagram(const char *command)
{
    uint32_t id = 0;
    if (strncmp(command, job_message_prefix, strlen(job_message_prefix)) == 0) {
        if (!sendqueue_job_id_value(command + strlen(job_message_prefix), &id)) {
            id = 0;
        }
    } else if (strncmp(command, job_api_prefix, strlen(job_api_prefix)) == 0 ||
               strncmp(command, job_path_prefix, strlen(job_path_prefix)) == 0) {
        // Only the path's start is at hand: the identifier piece is read from it.
        int32_t priority = 0;
        (void)sendqueue_job_ids_from_path(command, &id, &priority);
    } else {
        return;
    }
    sendqueue_report_outcome(id, 0, JOB_STATUS_ERROR);
}

int sendqueue_queue_add_node(sendqueue_node *node)
{
    if (node == nullptr) {
        DEBUG_LOG(3, "Error adding node to send queue, node is NULL.");
        return -1;
    }
    if (node->sms_text == nullptr) {
        DEBUG_LOG(3, "Error adding node to send queue, sms_text is NULL.");
        return -1;
    }
    DEBUG_LOG(3, "Adding SMS to queue: msg_id: %d, no_of_recp: %d, text: [%s]", node->msg_id,
              node->no_of_recp, node->sms_text.get());
    sendqueue_node_display(node);
    auto &tails = priority_tails();
    sendqueue_node *front = modem_state.sendqueue.front;
    if (front == nullptr) {
        DEBUG_LOG(3, "Only job in queue");
        tails.clear();
        modem_state.sendqueue_jobs = 0;
        modem_state.sendqueue_bytes = 0;
        node->next = nullptr;
        modem_state.sendqueue.front = node;
        modem_state.sendqueue.rear = node;
    } else if (front->priority < node->priority) {
        DEBUG_LOG(3, "New job is the highest priority");
        node->next = front;
        modem_state.sendqueue.front = node;
    } else {
        DEBUG_LOG(3, "Looping through jobs to lower priority");
        // The new job goes right after the last job of the lowest priority that is still
        // at least its own.
        auto it = tails.lower_bound(node->priority);
        sendqueue_node *prev = it != tails.end() ? it->second : modem_state.sendqueue.rear;
        if (prev->next != nullptr) {
            DEBUG_LOG(3, "Inserting job in queue");
        } else {
            DEBUG_LOG(3, "Adding new job to rear.");
            modem_state.sendqueue.rear = node;
        }
        node->next = prev->next;
        prev->next = node;
    }
    tails[node->priority] = node;
    ++modem_state.sendqueue_jobs;
    modem_state.sendqueue_bytes += queued_bytes_of(node);
    return 1;
}

void sendqueue_jobs_add_all_unfinished_jobs_file()
{
    DEBUG_LOG(3, "BOLM starting up. Process any unfinished jobs in UNFINISHED_JOBS_FILE.");
    job_file_owner_configure();
    resume_listed_jobs();
    // Claims of this modem whose job is not queued now outlived it (a crash between the
    // claim and the line, or a claim that could not be removed).
    job_claim_sweep([](const std::string &path) { return queued_here(path.c_str()); });
}

namespace
{

void resume_listed_jobs()
{
    char list[PATH_MAX] = {};
    if (!list_path(list, sizeof list)) {
        return;
    }
    unique_file f(fopen(list, "r"));
    if (f == nullptr) {
        int error = errno;
        DEBUG_LOG(3, "Unable to open UNFINISHED_JOBS_FILE.");
        DEBUG_LOG(3, "UNFINISHED_JOBS_FILE [%s]: %s", list, strerror(error));
        return;
    }
    DEBUG_LOG(5, "Start reading UNFINISHED_JOBS_FILE.");
    // The whole list is read first: taking a job in may rewrite the list.
    std::vector<std::string> lines;
    char *line = nullptr;
    size_t line_size = 0;
    while (getline(&line, &line_size, f.get()) > 0) {
        lines.emplace_back(line);
    }
    free(line);
    f.reset();

    std::vector<std::string> dropped;
    std::vector<std::string> taken;
    for (std::string &entry : lines) {
        if (entry.empty() || entry[0] == '\0') {
            DEBUG_LOG(3, "No jobs in UNFINISHED_JOBS_FILE.");
            break;
        }
        size_t lf = entry.find('\n');
        std::string text = entry.substr(0, lf);
        bool api_line = text.compare(0, strlen(job_api_prefix), job_api_prefix) == 0;
        std::string path = api_line ? text.substr(strlen(job_api_prefix)) : text;
        // A job file is taken up once however often it is listed.
        bool seen = false;
        for (const std::string &t : taken) {
            seen = seen || t == path;
        }
        if (seen) {
            continue;
        }
        taken.push_back(path);
        sendqueue_node *node = sendqueue_node_alloc();
        if (node == nullptr) {
            DEBUG_LOG(3, "Out of memory Error!");
            break;
        }
        DEBUG_LOG(5, "Read entry, now parse it.");
        sendqueue_node_clear(node);
        // A bare line with three pieces after the first is an api job whose id is the
        // second piece; a line that says "api" is one whatever its pieces.
        std::string api_cmd = std::string(job_api_prefix) + path;
        uint32_t id = 0;
        int32_t priority = 0;
        int pieces = sendqueue_job_ids_from_path(api_cmd.c_str(), &id, &priority);
        uint32_t msg_id = api_line || pieces >= 4 ? id : 0;
        const std::string &cmd = msg_id > 0 ? api_cmd : path;
        node->api_job_stat = JOB_STATUS_NONE;
        DEBUG_LOG(5, "Fill entry node from file.");
        int read = sendqueue_node_read_job_file(cmd.c_str(), node);
        if (read == JOB_FILE_MISSING) {
            // Its job ended before the line could go (or nobody can send it now): it was
            // reported then, so it is not reported again.
            DEBUG_LOG(3, "Job file [%s] is gone, line dropped.", path.c_str());
            release_record(node);
            job_claim_drop(path.c_str());
            dropped.push_back(path);
            continue;
        }
        if (read != 1) {
            // Reported once: a line that cannot be taken in now never will be. The file is
            // no job the daemon can take: it stays.
            refuse_job_file(node);
            job_claim_drop(path.c_str());
            dropped.push_back(path);
            continue;
        }
        if (!take_up_listed(node, dropped)) {
            continue;
        }
        if (!queue_has_room_for(node)) {
            end_unqueued(node);
            continue;
        }
        add_to_queue(node, true);
    }
    if (!dropped.empty()) {
        for (const std::string &path : dropped) {
            pending_removals().push_back(path);
        }
        if (remove_list_lines(pending_removals()) > 0) {
            pending_removals().clear();
        }
    }
}

} // namespace

int sendqueue_jobs_add_file(const char *path)
{
    log_add_file(path);
    return append_list_line(path);
}

void sendqueue_jobs_remove_file(const char *path)
{
    // The file goes first: a job that ended is never sent again, even when its line cannot
    // be dropped now (the line of a file that is gone is dropped at the next start-up).
    if (!sendqueue_job_path_is_acceptable(path)) {
        LOG(2, "Job file path refused, not deleted: [%s]", path);
    } else {
        const char *why = "";
        if (job_file_unlink(path, 0, 0, &why) == JOB_FILE_REFUSED) {
            LOG(2, "Job file [%s] not deleted: %s.", path, why);
        } else {
            LOG(5, "Command: [%s]", "delete job file");
        }
    }
    // A list that cannot be rewritten keeps the path pending (logged) for the next job's end.
    (void)drop_from_list(path);
    job_claim_drop(path);
}

int sendqueue_queue_remove_front()
{
    sendqueue_node *front = modem_state.sendqueue.front;
    if (front == nullptr) {
        return -1;
    }
    unlink_from_queue(nullptr, front);
    sendqueue_node_free(front);
    return 1;
}

void sendqueue_node_free(sendqueue_node *node)
{
    if (node == nullptr) {
        return;
    }
    if (node->filename[0] != '\0') {
        // The file that was read goes first, then its line (see sendqueue_jobs_remove_file).
        delete_job_file(node);
        // Kept pending when the list cannot be rewritten (logged), as above.
        (void)drop_from_list(node->filename);
        // The claim goes last: until then no other daemon takes the path up.
        if (node->claimed) {
            job_claim_drop(node->filename);
        }
    }
    release_record(node);
}

namespace
{
// The front job once part of it went out, or may have: a restart would send that part
// again unless its progress is recorded.
bool started(const sendqueue_node *node, const sendqueue_node *front)
{
    return node == front && (node->recipients_done > 0 || modem_state.front_recipients_done > 0 ||
                             node->span > 1 || node->span_in_flight || node->span_maybe_sent);
}
} // namespace

void sendqueue_report_unlisted_jobs()
{
    sendqueue_node *prev = nullptr;
    sendqueue_node *node = modem_state.sendqueue.front;
    const sendqueue_node *front = node;
    while (node != nullptr) {
        sendqueue_node *next = node->next;
        if (node->outcome_reported) {
            // Ended, its report cut short by this shutdown: it is over, reported once.
            unlink_from_queue(prev, node);
            LOG(2, "Job %u ended, its report cut short by the shutdown.", node->msg_id);
            sendqueue_node_free(node);
            node = next;
            continue;
        }
        bool keep = node->listed;
        if (keep && node == front && node->claimed) {
            // Where it stands goes into its claim, the span whose text went out marked as
            // possibly sent: the restart goes on from there. A job that started and cannot
            // be recorded ends now, reported as it stands.
            bool saved = job_claim_save(node, node->span_maybe_sent) == 0;
            keep = saved || !started(node, front);
            if (saved && started(node, front)) {
                LOG(2, "Job %u stopped at recipient %d, span %d%s; resumed after the restart.",
                    node->msg_id, node->recipients_done + 1, node->span,
                    node->span_maybe_sent ? " (its answer not seen)" : "");
            }
        }
        if (keep && !node->claimed && started(node, front)) {
            keep = false; // no record of how far it got: a restart would send it again
        }
        if (keep) {
            prev = node;
            node = next;
            continue;
        }
        // Out of the queue before the report, so a report that is interrupted is not made
        // twice.
        unlink_from_queue(prev, node);
        int status = status_cut_short(node->api_job_stat);
        LOG(2, "Job %u %s, reported failed (%d).", node->msg_id,
            node->listed ? "cut short" : "not listed for a restart", status);
        sendqueue_report_outcome(node->msg_id, 0, status);
        sendqueue_node_free(node);
        node = next;
    }
}
