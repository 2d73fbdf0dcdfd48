#include "daemon/sendqueue/job_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/core/log_unit.h"
#include "daemon/core/modem_state.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/scheduler.h"

static constexpr char log_unit[] = "send_queue";

namespace
{

constexpr char unfinished_jobs_file[] = "/var/run/unfinished_jobs";
constexpr mode_t unfinished_jobs_mode = 0644;

class unique_fd
{
  public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd()
    {
        reset();
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    int get() const
    {
        return fd_;
    }
    // Closes now and reports whether the close succeeded (a late write error shows here).
    bool reset()
    {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

  private:
    int fd_;
};

bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A rename or a new file reaches the disk only with its directory.
void sync_directory_of(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) {
        (void)fsync(d.get());
    }
}

bool list_path(char *out, size_t out_size)
{
    if (fixed_path(unfinished_jobs_file, out, out_size) != 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Path of UNFINISHED_JOBS_FILE does not fit.");
        return false;
    }
    return true;
}

// Rewrites the list without the lines equal to path. Returns 1 when the list now holds no
// such line, -1 when it could not be read or rewritten (left as it was).
int remove_list_line(const char *path)
{
    char list[PATH_MAX] = {};
    if (!list_path(list, sizeof list)) {
        return -1;
    }
    std::string temp_name = std::string(list) + ".XXXXXX";
    std::vector<char> temp_path(temp_name.begin(), temp_name.end());
    temp_path.push_back('\0');
    // mkstemp creates with O_EXCL and a unique name: no other process can hold it open.
    unique_fd temp(mkstemp(temp_path.data()));
    if (temp.get() < 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Unable to create temporary jobs file [%s]: %s",
            temp_path.data(), strerror(errno));
        return -1;
    }
    FILE *in = fopen(list, "r");
    if (in == nullptr) {
        LOG(3, "%s: %d: %s: tty[%s]: Unable to open UNFINISHED_JOBS_FILE to remove [%s].", path);
        (void)unlink(temp_path.data());
        return -1;
    }
    bool ok = true;
    char *line = nullptr;
    size_t line_size = 0;
    ssize_t n;
    size_t path_len = strlen(path);
    while ((n = getline(&line, &line_size, in)) > 0) {
        LOG(5, "%s: %d: %s: tty[%s]: filename:[%s] buff:[%s]", path, line);
        size_t content = static_cast<size_t>(n);
        if (line[content - 1] == '\n') {
            --content;
        }
        // Whole-line match: finishing /tmp/sms-1 must keep /tmp/sms-12.
        if (content == path_len && memcmp(line, path, path_len) == 0) {
            continue;
        }
        if (!write_all(temp.get(), line, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    free(line);
    if (ferror(in) != 0) {
        ok = false;
    }
    (void)fclose(in);
    if (ok && fchmod(temp.get(), unfinished_jobs_mode) != 0) {
        ok = false;
    }
    // The new list must be on the disk before it replaces the old one.
    if (ok && fsync(temp.get()) != 0) {
        ok = false;
    }
    if (!temp.reset()) {
        ok = false;
    }
    if (!ok || rename(temp_path.data(), list) != 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Unable to rewrite UNFINISHED_JOBS_FILE without [%s]: %s", path,
            strerror(errno));
        (void)unlink(temp_path.data());
        return -1;
    }
    sync_directory_of(list);
    LOG(5, "%s: %d: %s: tty[%s]: Command: [%s]",
        "rename temporary jobs file over "
        "UNFINISHED_JOBS_FILE");
    return 1;
}

// Releases a record without touching the list or the job file.
void release_record(sendqueue_node *node)
{
    if (node == nullptr) {
        return;
    }
    free(node->sms_text);
    delete node;
}

void report_refused(const sendqueue_node *node)
{
    sendqueue_report_outcome(node->msg_id, 0, JOB_STATUS_ERROR);
}

// A job file that cannot be taken in is deleted (when its path is one the daemon may
// delete) and reported failed. Returns nothing; node is released.
void refuse_job_file(sendqueue_node *node)
{
    LOG(5, "debug: %s: %d: %s: tty[%s]: Add from file failed. Delete file : [%s]", node->filename);
    // A refused path (filename left empty) is never opened or deleted, but it is a job the
    // load distributor handed out, so it hears of the failure all the same.
    if (node->filename[0] != '\0') {
        (void)unlink(node->filename);
    }
    report_refused(node);
    release_record(node);
}

// Spans, then the queue. A job that cannot be split is dropped and reported failed; for a
// job file this ends it like a sent job (list line and file removed). The start-up
// re-queueing traces less than the intake of a new command.
void queue_with_spans(sendqueue_node *node, bool at_start_up)
{
    if (!at_start_up) {
        LOG(3, "debug: %s: %d: %s: tty[%s]: Calculate spans");
    }
    if (sendqueue_node_calc_spans(node) < 0) {
        LOG(2, "debug: %s: %d: %s: tty[%s]: Spans cannot be calculated, job %d failed.",
            node->msg_id);
        report_refused(node);
        sendqueue_node_free(node);
        return;
    }
    if (at_start_up) {
        LOG(5, "debug: %s: %d: %s: tty[%s]: Add node to queue.");
    } else {
        LOG(3, "debug: %s: %d: %s: tty[%s]: Add to queue");
    }
    if (sendqueue_queue_add_node(node) < 0) {
        sendqueue_node_free(node);
    }
}

} // namespace

sendqueue_node *sendqueue_node_alloc()
{
    return new (std::nothrow) sendqueue_node{};
}

void sendqueue_jobs_process_cmd(char *command)
{
    LOG(2, "debug: %s: %d: %s: tty[%s]: Debug point 4");
    LOG(3, "debug: %s: %d: %s: tty[%s]: Process jobs command from SMS Server: [%s]", command);
    sendqueue_node *node = sendqueue_node_alloc();
    if (node == nullptr) {
        return;
    }
    sendqueue_node_clear(node);
    if (strncmp(command, job_message_prefix, strlen(job_message_prefix)) == 0) {
        LOG(5, "debug: %s: %d: %s: tty[%s]: SMS Server sent message as string.");
        if (sendqueue_node_fill_from_message(command, node) < 0) {
            // A job refused for its content still owes its sender an outcome.
            if (node->msg_id > 0) {
                report_refused(node);
            }
            release_record(node);
            return;
        }
    } else if (strncmp(command, job_api_prefix, strlen(job_api_prefix)) == 0 ||
               strncmp(command, job_path_prefix, strlen(job_path_prefix)) == 0) {
        LOG(5, "debug: %s: %d: %s: tty[%s]: SMS Server sent api message.");
        node->api_job_stat = JOB_STATUS_NONE;
        if (sendqueue_node_fill_from_file(command, node) < 0) {
            refuse_job_file(node);
            return;
        }
        LOG(5, "debug: %s: %d: %s: tty[%s]: Call sendqueue_jobs_add_file().");
        (void)sendqueue_jobs_add_file(node->filename);
    } else {
        release_record(node);
        return;
    }
    queue_with_spans(node, false);
    LOG(3, "debug: %s: %d: %s: tty[%s]: Done");
}

int sendqueue_queue_add_node(sendqueue_node *node)
{
    if (node == nullptr) {
        LOG(3, "debug: %s: %d: %s: tty[%s]: Error adding node to send queue, node is NULL.");
        return -1;
    }
    if (node->sms_text == nullptr) {
        LOG(3, "debug: %s: %d: %s: tty[%s]: Error adding node to send queue, sms_text is NULL.");
        return -1;
    }
    LOG(3,
        "debug: %s: %d: %s: tty[%s]: Adding SMS to queue: msg_id: %d, no_of_recp: %d, text: [%s]",
        node->msg_id, node->no_of_recp, node->sms_text);
    sendqueue_node_display(node);
    sendqueue_node *front = modem_state.sendqueue_front;
    if (front == nullptr) {
        LOG(3, "debug: %s: %d: %s: tty[%s]: Only job in queue");
        node->next = nullptr;
        modem_state.sendqueue_front = node;
        modem_state.sendqueue_rear = node;
        return 1;
    }
    if (front->priority < node->priority) {
        LOG(3, "debug: %s: %d: %s: tty[%s]: New job is the highest priority");
        node->next = front;
        modem_state.sendqueue_front = node;
        return 1;
    }
    LOG(3, "debug: %s: %d: %s: tty[%s]: Looping through jobs to lower priority");
    for (sendqueue_node *prev = front; prev->next != nullptr; prev = prev->next) {
        if (prev->next->priority < node->priority) {
            LOG(3, "debug: %s: %d: %s: tty[%s]: Inserting job in queue");
            node->next = prev->next;
            prev->next = node;
            return 1;
        }
    }
    LOG(3, "debug: %s: %d: %s: tty[%s]: Adding new job to rear.");
    node->next = nullptr;
    modem_state.sendqueue_rear->next = node;
    modem_state.sendqueue_rear = node;
    return 1;
}

void sendqueue_jobs_add_all_unfinished_jobs_file()
{
    LOG(3, "debug: %s: %d: %s: tty[%s]: BOLM starting up. Process any unfinished jobs in "
           "UNFINISHED_JOBS_FILE.");
    char list[PATH_MAX] = {};
    if (!list_path(list, sizeof list)) {
        return;
    }
    FILE *f = fopen(list, "r");
    if (f == nullptr) {
        LOG(3, "debug: %s: %d: %s: tty[%s]: Unable to open UNFINISHED_JOBS_FILE.");
        return;
    }
    LOG(5, "debug: %s: %d: %s: tty[%s]: Start reading UNFINISHED_JOBS_FILE.");
    // The whole list is read first: taking a job in may rewrite the list.
    std::vector<std::string> lines;
    char *line = nullptr;
    size_t line_size = 0;
    while (getline(&line, &line_size, f) > 0) {
        lines.emplace_back(line);
    }
    free(line);
    (void)fclose(f);

    std::vector<std::string> failed;
    for (std::string &entry : lines) {
        if (entry.empty() || entry[0] == '\0') {
            LOG(3, "debug: %s: %d: %s: tty[%s]: No jobs in UNFINISHED_JOBS_FILE.");
            break;
        }
        sendqueue_node *node = sendqueue_node_alloc();
        if (node == nullptr) {
            LOG(3, "debug: %s: %d: %s: tty[%s]: Out of memory Error!");
            break;
        }
        LOG(5, "debug: %s: %d: %s: tty[%s]: Read entry, now parse it.");
        sendqueue_node_clear(node);
        size_t lf = entry.find('\n');
        std::string path = entry.substr(0, lf);
        // The id decides the form: a path with three pieces after the first is an api job
        // whose id is the second piece.
        std::string api_cmd = std::string(job_api_prefix) + path;
        int32_t id = 0;
        int32_t priority = 0;
        int pieces = sendqueue_job_ids_from_path(api_cmd.c_str(), &id, &priority);
        int32_t msg_id = pieces >= 4 ? id : 0;
        const std::string &cmd = msg_id > 0 ? api_cmd : path;
        node->api_job_stat = JOB_STATUS_NONE;
        LOG(5, "debug: %s: %d: %s: tty[%s]: Fill entry node from file.");
        if (sendqueue_node_fill_from_file(cmd.c_str(), node) < 0) {
            refuse_job_file(node);
            // Reported once: a line that cannot be taken in now never will be.
            failed.push_back(path);
            continue;
        }
        queue_with_spans(node, true);
    }
    for (const std::string &path : failed) {
        (void)remove_list_line(path.c_str());
    }
}

int sendqueue_jobs_add_file(const char *path)
{
    LOG(3, "%s: %d: %s: tty[%s]: adding file to jobs file:[%s]\n", path);
    char record[160] = {};
    int n = snprintf(record, sizeof record, "debug: %s: %s(filename:[%s])", log_unit,
                     "sendqueue_jobs_add_file", path);
    if (n > 0) {
        syslog_send(LOG_DEBUG, record);
    }
    char list[PATH_MAX] = {};
    if (!list_path(list, sizeof list)) {
        return -1;
    }
    unique_fd fd(open(list, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, unfinished_jobs_mode));
    if (fd.get() < 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Error adding file to jobs file:[%s]\n", path);
        return -1;
    }
    std::string line = std::string(path) + "\n";
    // The job is queued only after its line is on the disk, so a crash cannot lose it.
    bool ok = write_all(fd.get(), line.data(), line.size()) && fsync(fd.get()) == 0;
    ok = fd.reset() && ok;
    if (!ok) {
        LOG(3, "%s: %d: %s: tty[%s]: Error adding file to jobs file:[%s]\n", path);
        return -1;
    }
    sync_directory_of(list);
    return 0;
}

void sendqueue_jobs_remove_file(const char *path)
{
    if (remove_list_line(path) < 0) {
        return;
    }
    if (!sendqueue_job_path_is_acceptable(path)) {
        LOG(2, "%s: %d: %s: tty[%s]: Job file path refused, not deleted: [%s]", path);
        return;
    }
    (void)unlink(path);
    LOG(5, "%s: %d: %s: tty[%s]: Command: [%s]", "delete job file");
}

int sendqueue_queue_remove_front()
{
    sendqueue_node *front = modem_state.sendqueue_front;
    if (front == nullptr) {
        return -1;
    }
    modem_state.sendqueue_front = front->next;
    if (modem_state.sendqueue_front == nullptr) {
        modem_state.sendqueue_rear = nullptr;
    }
    sendqueue_node_free(front);
    return 1;
}

void sendqueue_node_free(sendqueue_node *node)
{
    if (node == nullptr) {
        return;
    }
    if (node->filename[0] != '\0') {
        sendqueue_jobs_remove_file(node->filename);
    }
    release_record(node);
}
