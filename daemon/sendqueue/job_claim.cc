/*
 * Keeps one small text file per job file, recording which modem's daemon holds it and how far its
 * job got. A path is encoded into a single file name, the record is written to a temporary file,
 * and put gives it its real name by hard link for a new claim or by rename for an update, so a
 * reader meets a whole claim or none. look_at sorts what stands at a name into four states, and
 * taking, dropping and sweeping act on that state. Saving replaces without looking, so the caller
 * must already hold the claim. modem_state.modem_index decides which claims count as ours.
 */
#include "daemon/sendqueue/job_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common-quillpost/handles.h"
#include "common-quillpost/paths.h"
#include "daemon/state/job_record.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "send_queue";

namespace
{

constexpr char run_folder[] = "/var/run";
// The sweep finds claims by this prefix and cuts it off before decoding, so changing it orphans
// the claims already on disk.
constexpr char claim_prefix[] = "bolm_job.";
constexpr char claim_heading[] = "bolm job claim";
constexpr mode_t claim_mode = 0644;
// content_of writes fewer than 512 bytes, so a file above this size cannot be a claim written
// here.
constexpr size_t claim_size_max = 1024;

// Bytes that stand for themselves in a claim name. The dot is not among them: job_claim_sweep
// takes a dot after the prefix as the mark of a temporary file.
bool kept_byte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Turns a path into one file name component, for example /tmp/sms-1 into %2Ftmp%2Fsms-1. A job
// path of 49 characters grows to at most 147, so with the prefix it stays below the usual 255-byte
// limit of a file name.
std::string encoded(const char *path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char *p = path; *p != '\0'; ++p) {
        // Unsigned, because a byte above 127 could otherwise be negative and index outside hex.
        auto c = static_cast<unsigned char>(*p);
        if (kept_byte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The path an encoded name stands for; false for anything else (a temporary file).
bool decoded(const std::string &name, std::string *path)
{
    path->clear();
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (kept_byte(c)) {
            *path += static_cast<char>(c);
            continue;
        }
        // Both digits must be there: for a name ending in %2 the index i + 2 is past the end.
        if (c != '%' || i + 2 >= name.size()) {
            return false;
        }
        char digits[3] = {name[i + 1], name[i + 2], '\0'};
        char *end = nullptr;
        long v = strtol(digits, &end, 16);
        // end must have passed both digits, so %2G is refused. Zero is refused because a path is a
        // C string and encoded never writes one.
        if (end != digits + 2 || v <= 0) {
            return false;
        }
        *path += static_cast<char>(v);
        i += 2;
    }
    return !path->empty();
}

// The real file name (under the root) of an appliance path.
std::string real_name(const std::string &appliance_path)
{
    char out[PATH_MAX] = {};
    if (fixed_path(appliance_path.c_str(), out, sizeof out) != 0) {
        return "";
    }
    return out;
}

// Flushes the folder that holds file, because syncing a file does not make its name durable after
// a link, rename or unlink. A failure is ignored, as the change itself has already been made.
void sync_folder(const std::string &file)
{
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) {
        (void)fsync(d.get());
    }
}

// Builds the text that parse reads back, so the two format strings must keep the same order and
// number of values. Text that does not fit the buffer gives an empty string, which the callers
// treat as a failure, so a cut record is never written.
std::string content_of(const sendqueue_node *node, bool attempted)
{
    char text[512] = {};
    int n =
        snprintf(text, sizeof text,
                 "%s\nmodem %d\npid %ld\nfile %llu %llu %lld\nprogress %d %d %d %d %d\n"
                 "layout %d %d %d %d %d\n",
                 claim_heading, modem_state.modem_index, static_cast<long>(getpid()),
                 static_cast<unsigned long long>(node->file_dev),
                 static_cast<unsigned long long>(node->file_ino),
                 static_cast<long long>(node->file_size), node->recipients_done, node->span,
                 node->span_pos, node->api_job_stat, attempted ? 1 : 0, node->total_spans,
                 node->sms_len, node->pdu_mode_status, node->pdu_combine_send, node->span_pdu_ref);
    return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text) : "";
}

// Reads a record back into p. The pid is matched but not kept. Values go straight into p, so after
// false it may hold some of them and must not be used.
bool parse(const char *text, job_progress *p)
{
    long pid = 0;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    long long size = 0;
    int attempted = 0;
    char heading[32] = {};
    int n = sscanf(text,
                   "%31[^\n]\nmodem %d\npid %ld\nfile %llu %llu %lld\nprogress %d %d %d %d %d\n"
                   "layout %d %d %d %d %d",
                   heading, &p->modem, &pid, &dev, &ino, &size, &p->recipients_done, &p->span,
                   &p->span_pos, &p->status, &attempted, &p->total_spans, &p->sms_len, &p->pdu_mode,
                   &p->combine, &p->pdu_ref);
    p->dev = dev;
    p->ino = ino;
    p->size = size;
    p->attempted = attempted != 0;
    // Sixteen is the heading, five values for modem, pid and file, five for progress and five for
    // layout, so a record cut short fails. span counts from 1, recipients_done and span_pos from
    // 0.
    return n == 16 && strcmp(heading, claim_heading) == 0 && p->modem >= 0 &&
           p->recipients_done >= 0 && p->span >= 1 && p->span_pos >= 0;
}

// Writes content to a new temporary file beside name and returns its name ("" on failure,
// *error set).
std::string write_temporary(const std::string &name, const std::string &content, int *error)
{
    // Kept in the same folder as name, since link and rename work only within one file system. The
    // modem index lets the sweep tell this daemon's leftovers from another's, as in
    // bolm_job.%2Ftmp%2Fsms-1.tmp0. and six random characters for modem 0.
    std::string t = name + ".tmp" + std::to_string(modem_state.modem_index) + ".XXXXXX";
    std::vector<char> temp(t.begin(), t.end());
    temp.push_back('\0');
    // mkstemp creates with O_EXCL: a link planted at the name is never followed.
    unique_fd fd(mkstemp(temp.data()));
    if (fd.get() < 0) {
        *error = errno;
        return "";
    }
    *error = 0;
    // mkstemp creates the file with mode 0600, so the mode is widened here. The data is flushed
    // before put gives it its real name; otherwise a crash could leave that name on an empty or
    // partial claim.
    if (!write_all(fd.get(), content.data(), content.size()) || fchmod(fd.get(), claim_mode) != 0 ||
        fsync(fd.get()) != 0) {
        *error = errno;
    }
    // Closing can report a late write error too; the first error is the one kept.
    if (!fd.reset() && *error == 0) {
        *error = errno;
    }
    if (*error != 0) {
        (void)unlink(temp.data());
        return "";
    }
    return temp.data();
}

enum class place { EXCLUSIVE, REPLACE };

// Puts content at name: EXCLUSIVE only when nothing is there (0 when something is), REPLACE
// over what is there. Returns 1, 0, or -1 with *error.
int put(const std::string &name, const std::string &content, place how, int *error)
{
    std::string temp = write_temporary(name, content, error);
    if (temp.empty()) {
        return -1;
    }
    int r = 1;
    if (how == place::EXCLUSIVE) {
        // A hard link is made only where no name is: the claim appears whole or not at all.
        if (link(temp.c_str(), name.c_str()) != 0) {
            *error = errno;
            // A name that exists already is an answer, not a failure: 0 is returned with *error
            // left at EEXIST.
            r = *error == EEXIST ? 0 : -1;
        }
        (void)unlink(temp.c_str());
    } else if (rename(temp.c_str(), name.c_str()) != 0) {
        *error = errno;
        (void)unlink(temp.c_str());
        r = -1;
    }
    if (r == 1) {
        sync_folder(name);
    }
    return r;
}

// Only a missing name counts as FREE. A link, a folder, a file of a user other than root or the
// daemon's own, or a damaged record is UNUSABLE, so job_claim_take leaves it in place. progress
// may be null.
job_claim_state look_at(const std::string &name, job_progress *progress)
{
    job_progress local;
    job_progress *p = progress != nullptr ? progress : &local;
    *p = job_progress{};
    // O_NONBLOCK keeps a FIFO at this name from blocking the daemon. Type, owner and size are then
    // checked on the open descriptor, so they belong to the object that is read.
    unique_fd fd(open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno == ENOENT ? job_claim_state::FREE : job_claim_state::UNUSABLE;
    }
    struct stat st = {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != geteuid()) ||
        st.st_size > static_cast<off_t>(claim_size_max)) {
        return job_claim_state::UNUSABLE;
    }
    // One byte more than is read, so the text is zero-terminated for sscanf.
    char text[claim_size_max + 1] = {};
    ssize_t n = retry_on_eintr([&] { return read(fd.get(), text, claim_size_max); });
    if (n <= 0 || !parse(text, p)) {
        return job_claim_state::UNUSABLE;
    }
    return p->modem == modem_state.modem_index ? job_claim_state::OURS : job_claim_state::TAKEN;
}

} // namespace

std::string job_claim_name(const char *path)
{
    return real_name(std::string(run_folder) + "/" + claim_prefix + encoded(path));
}

job_claim_state job_claim_look(const char *path, job_progress *progress)
{
    std::string name = job_claim_name(path);
    if (name.empty()) {
        return job_claim_state::UNUSABLE;
    }
    return look_at(name, progress);
}

// Tries to create the claim first and looks at an existing one only when that fails. Of two
// daemons taking the same path at once, link succeeds for one, and the other finds TAKEN and
// returns 0.
int job_claim_take(const sendqueue_node *node)
{
    std::string name = job_claim_name(node->filename);
    std::string content = content_of(node, false);
    if (name.empty() || content.empty()) {
        LOG(2, "Job file [%s]: its claim does not fit a file name.", node->filename);
        return -1;
    }
    int error = 0;
    for (int round = 0; round < 2; ++round) {
        int r = put(name, content, place::EXCLUSIVE, &error);
        if (r != 0) {
            break;
        }
        job_claim_state now = look_at(name, nullptr);
        if (now == job_claim_state::TAKEN) {
            return 0;
        }
        if (now == job_claim_state::OURS) {
            // Left by a job of ours that ended or was never queued: the path is free again.
            if (put(name, content, place::REPLACE, &error) == 1) {
                return 1;
            }
            break;
        }
        if (now == job_claim_state::UNUSABLE) {
            // Stands for any object that is not a usable claim; the log below words EEXIST that
            // way.
            error = EEXIST;
            break;
        }
        // FREE: the other claim went meanwhile; once more.
        error = 0;
    }
    if (error == 0) {
        return 1;
    }
    LOG(2, "Job file [%s] cannot be claimed [%s]: %s.", node->filename, name.c_str(),
        error == EEXIST ? "something else has the claim's name" : strerror(error));
    return -1;
}

// Overwrites without checking whose claim is there. With attempted set, a restart counts the
// current recipient as failed instead of sending the span again. After -1 the claim on disk still
// shows the older progress.
int job_claim_save(const sendqueue_node *node, bool attempted)
{
    std::string name = job_claim_name(node->filename);
    std::string content = content_of(node, attempted);
    int error = 0;
    if (name.empty() || content.empty() || put(name, content, place::REPLACE, &error) != 1) {
        LOG(2, "Progress of job file [%s] not recorded: %s.", node->filename,
            error != 0 ? strerror(error) : "no claim name");
        return -1;
    }
    return 0;
}

void job_claim_drop(const char *path)
{
    std::string name = job_claim_name(path);
    // Ownership is read afresh from the file, so a claim another modem holds on this path
    // survives.
    if (!name.empty() && look_at(name, nullptr) == job_claim_state::OURS) {
        if (unlink(name.c_str()) != 0) {
            int error = errno;
            LOG(2, "Claim of job file [%s] not removed: %s.", path, strerror(error));
            return;
        }
        sync_folder(name);
    }
}

// Needs the queue to be filled first: run before the listed jobs are resumed, it would delete
// their claims and the progress in them.
void job_claim_sweep(const std::function<bool(const std::string &path)> &is_queued)
{
    std::string folder = real_name(run_folder);
    if (folder.empty()) {
        return;
    }
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) {
        return;
    }
    // Names are gathered before anything is removed, because deleting entries during the readdir
    // walk leaves it open which ones are still returned.
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, claim_prefix, strlen(claim_prefix)) == 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    // The closing dot keeps modem 1 from matching the .tmp12. files of modem 12.
    std::string own_temp = ".tmp" + std::to_string(modem_state.modem_index) + ".";
    for (const std::string &n : names) {
        std::string file = folder + "/" + n;
        std::string rest = n.substr(strlen(claim_prefix));
        // Encoded paths hold no dot, so the first one found here starts a temporary suffix.
        size_t dot = rest.find('.');
        if (dot != std::string::npos) {
            // A temporary file of this daemon left by a crash (another's may be in use).
            if (rest.compare(dot, own_temp.size(), own_temp) == 0) {
                (void)unlink(file.c_str());
            }
            continue;
        }
        std::string path;
        // A file stays when its name does not decode, its claim is not ours, or its job is still
        // queued.
        if (!decoded(rest, &path) || look_at(file, nullptr) != job_claim_state::OURS ||
            is_queued(path)) {
            continue;
        }
        DEBUG_LOG(3, "Claim of job file [%s] outlived its job, removed.", path.c_str());
        (void)unlink(file.c_str());
    }
}
