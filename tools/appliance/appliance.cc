// The appliance's folder, files, segments, FIFO and sockets; its start and its end.
#include "tools/appliance/appliance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

extern char **environ;
#include "tools/appliance/internal.h"

namespace simapp
{

using namespace detail;

namespace
{

// Returns the bound descriptor, or -1 with the reason in why. A socket file left at the path is
// removed first, since bind() fails on an existing name.
int bind_datagram_socket(const std::string &path, std::string &why)
{
    sockaddr_un addr{};
    // A path as long as the field is refused too, because the copy below includes the terminating
    // zero.
    if (path.size() >= sizeof addr.sun_path) {
        why = "socket path too long: " + path;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    (void)unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // The message is built before close(), which may change errno.
        why = "bind " + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    // This asks for 4 MiB so that bursts can queue up. The system may grant less, and the socket
    // works either way.
    int rcvbuf = 4 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return fd;
}

// A name without a slash gives ".". "/bolm" gives an empty string, and appending "/name" to that,
// as start() does, still names a file in the top folder.
std::string dirname_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string self_dir()
{
    char buf[4096];
    // readlink() adds no terminating zero, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return ".";
    }
    buf[n] = '\0';
    return dirname_of(buf);
}

} // namespace

// Creates a fresh System V segment; one left behind by an earlier run that reused the folder's
// inode (and that nobody has attached) is removed first.
int create_fresh_segment(key_t key, size_t size, int mode, std::string &why)
{
    // The second round is for the retry after a stale segment was removed. If the key is taken
    // again in between, the function gives up instead of looping.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
        if (id >= 0) {
            return id;
        }
        if (errno != EEXIST) {
            why = std::string("shmget: ") + strerror(errno);
            return -1;
        }
        // Size 0 without IPC_CREAT looks up the existing segment whatever its size and creates
        // nothing.
        int old = shmget(key, 0, 0);
        struct shmid_ds ds {
        };
        if (old < 0 || shmctl(old, IPC_STAT, &ds) != 0) {
            why = std::string("stale segment: ") + strerror(errno);
            return -1;
        }
        // An attached segment belongs to a running process and is left alone.
        if (ds.shm_nattch != 0) {
            why = "a segment with this folder's key is in use by another appliance";
            return -1;
        }
        (void)shmctl(old, IPC_RMID, nullptr);
    }
    why = "segment key still taken";
    return -1;
}

appliance::appliance(options opts) : opts_(std::move(opts))
{
    start_ns_ = mono_ns();
    echo_ = opts_.echo;
    echo_syslog_ = opts_.echo_syslog;
    // Each line is flushed, so it appears at once even when stdout is a pipe or a file.
    print_ = [](const std::string &s) {
        fwrite(s.data(), 1, s.size(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    };
}

// The order matters. Children end while the collector still runs, because it is the one that reaps
// them. Then both threads stop, and after that their descriptors are closed. Segments, files and
// folder go last, when no child uses them any more. It also has to cope with a start() that failed
// halfway, hence the checks on each resource.
appliance::~appliance()
{
    // The daemons first (they still report to the peers), then the modems: each group gets
    // SIGTERM at once, the collector reaps them, and whoever is left gets SIGKILL.
    for (std::vector<child> *list : {&daemons_, &sims_}) {
        // wait_for() releases the lock while it waits, which lets the exited flags change;
        // all_ended reads them with the lock held.
        std::unique_lock<std::mutex> lock(mu_);
        auto all_ended = [list] {
            for (const auto &c : *list) {
                if (c.pid > 0 && !c.exited) {
                    return false;
                }
            }
            return true;
        };
        for (const auto &c : *list) {
            if (c.pid > 0 && !c.exited) {
                (void)kill(c.pid, SIGTERM);
            }
        }
        // A false result means the grace period ran out with a child still alive. The same period
        // is then granted again after SIGKILL.
        if (!cv_.wait_for(lock, std::chrono::duration<double>(kill_grace_s), all_ended)) {
            for (const auto &c : *list) {
                if (c.pid > 0 && !c.exited) {
                    (void)kill(c.pid, SIGKILL);
                }
            }
            cv_.wait_for(lock, std::chrono::duration<double>(kill_grace_s), all_ended);
        }
    }
    // The flag is set before the wake-up bytes are written, so a thread woken by its pipe already
    // finds it set.
    stopping_ = true;
    for (int fd : {wake_[1], peer_wake_[1]}) {
        if (fd >= 0) {
            (void)!write(fd, "x", 1);
        }
    }
    // Threads that start() never reached are not joinable, and join() on them would throw.
    for (std::thread *t : {&collector_, &peer_reader_}) {
        if (t->joinable()) {
            t->join();
        }
    }
    // With the collector gone nobody else reaps, so a child still marked as running is killed and
    // waited for here.
    for (std::vector<child> *list : {&daemons_, &sims_}) {
        for (auto &c : *list) {
            if (c.pid > 0 && !c.exited) {
                int st = 0;
                (void)kill(c.pid, SIGKILL);
                (void)waitpid(c.pid, &st, 0);
                c.exited = true;
            }
        }
    }
    for (auto *list : {&daemons_, &sims_}) {
        for (auto &c : *list) {
            if (c.out_fd >= 0) {
                close(c.out_fd);
            }
            if (c.in_fd >= 0) {
                close(c.in_fd);
            }
        }
    }
    for (int fd :
         {fifo_fd_, server_fd_, syslog_fd_, wake_[0], wake_[1], peer_wake_[0], peer_wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    // The status segment is detached before it is marked for removal; System V frees a segment
    // once its last user has detached.
    if (status_ != nullptr) {
        (void)shmdt(const_cast<char *>(status_));
    }
    if (shm_status_id_ >= 0) {
        (void)shmctl(shm_status_id_, IPC_RMID, nullptr);
    }
    if (shm_aux_id_ >= 0) {
        (void)shmctl(shm_aux_id_, IPC_RMID, nullptr);
    }
    for (const auto &j : job_files_) {
        (void)unlink(j.c_str());
    }
    remove_created();
    if (took_port_lock_) {
        drop_port_lock();
    }
}

// The result is false in every case, so a step can store its reason and give up in one return
// statement.
bool appliance::fail(const std::string &what)
{
    error_ = what;
    return false;
}

// Real seconds since construction; the time scale plays no part.
double appliance::elapsed_s() const
{
    return static_cast<double>(mono_ns() - start_ns_) / 1e9;
}

std::string appliance::at(const std::string &appliance_path) const
{
    return root_ + appliance_path;
}

// Without a given root a temporary one is made, and it is deleted whole at the end unless
// keep_root is set. With a given root, just the folders created here are noted for removal.
bool appliance::make_folder()
{
    if (opts_.root.empty()) {
        char tmpl[] = "/tmp/bolm-app-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return fail(std::string("mkdtemp: ") + strerror(errno));
        }
        root_ = tmpl;
        root_made_ = !opts_.keep_root;
    } else {
        std::error_code ec;
        root_ = std::filesystem::absolute(opts_.root, ec).lexically_normal().string();
        // at() appends paths that begin with a slash, so "/srv/app/" is cut to "/srv/app". A root
        // of "/" keeps its one character.
        while (root_.size() > 1 && root_.back() == '/') {
            root_.pop_back();
        }
        if (!std::filesystem::exists(root_)) {
            if (mkdir(root_.c_str(), 0755) != 0) {
                return fail("mkdir " + root_ + ": " + strerror(errno));
            }
            // Folders are noted parent first; remove_created() depends on that when it walks the
            // list backwards.
            made_dirs_.push_back(root_);
        }
    }
    for (const char *sub : {"/var", "/var/run", "/var/config", "/dev"}) {
        std::string p = root_ + sub;
        if (mkdir(p.c_str(), 0755) == 0) {
            made_dirs_.push_back(p);
        } else if (errno != EEXIST) {
            return fail("mkdir " + p + ": " + strerror(errno));
        }
    }
    return true;
}

bool appliance::write_files()
{
    std::string pdu = opts_.pdu_mode ? "enable" : "disable";
    std::string combine = opts_.combine_send ? "enable" : "disable";
    // The pid file starts as zero bytes, one record of pid_record_size per modem, so four modems
    // get four empty records.
    std::vector<std::pair<std::string, std::string>> files = {
        {"/var/run/model-no", model_identifier(opts_.modems) + "\n"},
        {"/var/run/bolm_pid_file",
         std::string(pid_record_size * static_cast<size_t>(opts_.modems), '\0')},
        {"/var/config/general_conf", "log_level=" + std::to_string(opts_.log_level) + "\n"},
        {"/var/config/api.conf",
         "pdu-status=" + pdu + "\npdu-combinesend=" + combine + "\nsevenbit-charset=pccp437\n"},
        {"/var/config/international_dialing", "int-dialing=disable\n"},
        {"/var/config/mung.conf", "mung_incoming_sms_plus=43\n"},
    };
    for (int m = 0; m < opts_.modems; ++m) {
        std::string init = "initstring1=AT+CSCS=\"PCCP437\"\n";
        if (!opts_.sim_number.empty()) {
            init += "sim_number=" + opts_.sim_number + "\n";
        }
        files.emplace_back("/var/config/mdm" + std::to_string(m) + "_initstrings", init);
    }
    // A folder handed in may hold a configuration of its own: it is kept.
    for (const auto &[path, content] : files) {
        std::string full = at(path);
        if (access(full.c_str(), F_OK) == 0) {
            continue;
        }
        if (!write_whole_file(full, content)) {
            return fail("cannot write " + full + ": " + strerror(errno));
        }
        // Just the files written here are noted, so a configuration that came with the folder
        // survives the clean-up.
        made_files_.push_back(full);
    }
    return true;
}

// ftok() needs an existing path, so the folder must be made first. The same path and project
// number give the same key in another process, which is how it can find the segments.
bool appliance::make_segments()
{
    key_t status_key = ftok(root_.c_str(), status_key_proj);
    key_t aux_key = ftok(root_.c_str(), aux_key_proj);
    if (status_key == -1 || aux_key == -1) {
        return fail(std::string("ftok: ") + strerror(errno));
    }
    std::string why;
    // The status segment holds one byte per modem.
    shm_status_id_ = create_fresh_segment(status_key, static_cast<size_t>(opts_.modems), 0666, why);
    if (shm_status_id_ < 0) {
        return fail("status segment: " + why);
    }
    shm_aux_id_ = create_fresh_segment(aux_key, aux_segment_size, 0444, why);
    if (shm_aux_id_ < 0) {
        return fail("key-9 segment: " + why);
    }
    void *p = shmat(shm_status_id_, nullptr, 0);
    // shmat() reports failure as -1 and not as a null pointer.
    if (p == reinterpret_cast<void *>(-1)) {
        return fail(std::string("shmat: ") + strerror(errno));
    }
    status_ = static_cast<volatile char *>(p);
    for (int m = 0; m < opts_.modems; ++m) {
        // The starting value is the character '0', not a zero byte, and last_status_ begins with
        // the same so that the two agree.
        status_[m] = '0';
    }
    last_status_.assign(static_cast<size_t>(opts_.modems), '0');
    return true;
}

// A FIFO already in the folder is reused and not noted for removal. lstat() does not follow links,
// so a symbolic link to a FIFO is refused like any other file type.
bool appliance::make_fifo()
{
    std::string path = at("/var/run/LD_FIFO");
    struct stat st {
    };
    if (lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
        return fail(path + " exists and is not a FIFO");
    }
    if (lstat(path.c_str(), &st) != 0) {
        if (mkfifo(path.c_str(), 0666) != 0) {
            return fail("mkfifo " + path + ": " + strerror(errno));
        }
        made_files_.push_back(path);
    }
    return fifo_open();
}

bool appliance::bind_sockets()
{
    std::string why;
    server_fd_ = bind_datagram_socket(at("/var/run/UNIXSOCKET"), why);
    if (server_fd_ < 0) {
        return fail(why);
    }
    // Noted right after the bind, so this socket file is still removed if the second bind fails.
    made_files_.push_back(at("/var/run/UNIXSOCKET"));
    syslog_fd_ = bind_datagram_socket(at("/dev/log"), why);
    if (syslog_fd_ < 0) {
        return fail(why);
    }
    made_files_.push_back(at("/dev/log"));
    return true;
}

// Carries out a pending request: 1 takes the server socket away and 2 brings it back. A request
// that does not fit the socket's present state changes nothing but is still marked as done.
void appliance::take_server_request()
{
    std::string path = at("/var/run/UNIXSOCKET");
    if (server_request_ == 1 && server_fd_ >= 0) {
        // What reached the server before it went is the server's, as with any reader.
        char buf[datagram_size];
        ssize_t n;
        // The loop runs until recv() fails on the empty queue; a datagram of zero bytes counts as
        // received.
        while ((n = recv(server_fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
            server_drained_.emplace_back(buf, static_cast<size_t>(n));
        }
        close(server_fd_);
        server_fd_ = -1;
        (void)unlink(path.c_str());
    } else if (server_request_ == 2 && server_fd_ < 0) {
        std::string why;
        server_fd_ = bind_datagram_socket(path, why);
    }
    // The request is cleared before the notification, so whoever waits for it finds it finished.
    server_request_ = 0;
    cv_.notify_all();
}

// On failure this returns false with the reason in error_ and undoes nothing itself; the
// destructor removes whatever was already made.
bool appliance::start()
{
    // An empty identifier marks an unsupported modem count. The check comes first, because the
    // count sizes the files, segments and vectors below.
    if (model_identifier(opts_.modems).empty()) {
        return fail("the appliance has 1, 4 or 8 modems");
    }
    if (opts_.time_scale < 1) {
        return fail("the time scale is at least 1");
    }
    std::string dir = self_dir();
    // Binaries that were not named are looked for beside the running program.
    if (opts_.bolm_binary.empty()) {
        opts_.bolm_binary = dir + "/bolm";
    }
    if (opts_.modemsim_binary.empty()) {
        opts_.modemsim_binary = dir + "/modemsim_pty";
    }
    if (access(opts_.bolm_binary.c_str(), X_OK) != 0) {
        return fail("no daemon binary at " + opts_.bolm_binary);
    }
    if (opts_.start_modems && access(opts_.modemsim_binary.c_str(), X_OK) != 0) {
        return fail("no simulated modem binary at " + opts_.modemsim_binary);
    }
    // The chain stops at the first step that fails. The folder comes first because the files, the
    // segment keys, the FIFO and the sockets all depend on it.
    if (!make_folder() || !write_files() || !make_segments() || !make_fifo() || !bind_sockets()) {
        return false;
    }
    // Both pipes exist before the threads start, since the destructor uses them to wake the
    // threads.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(peer_wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(std::string("pipe: ") + strerror(errno));
    }
    // The vectors get their final size before the threads start, so no element moves while a
    // thread may be using it.
    daemons_.resize(static_cast<size_t>(opts_.modems));
    sims_.resize(static_cast<size_t>(opts_.modems));
    last_stats_.resize(static_cast<size_t>(opts_.modems));
    // The peers get a thread of their own: the system log's datagram queue is short and its
    // writers do not wait, so the sockets are drained apart from the children's output.
    peer_reader_ = std::thread([this] { collect(true); });
    collector_ = std::thread([this] { collect(false); });
    char scale[32];
    snprintf(scale, sizeof scale, "%g", opts_.time_scale);
    note("appliance root " + root_ + ", " + std::to_string(opts_.modems) + " modem(s), " +
         model_identifier(opts_.modems) + ", time scale " + scale);
    for (int m = 0; m < opts_.modems && opts_.start_modems; ++m) {
        if (!start_modem(m)) {
            return false;
        }
    }
    if (opts_.start_daemons) {
        for (int m = 0; m < opts_.modems; ++m) {
            if (!start_daemon(m)) {
                // The new message is put together before fail() stores it, so the reason already
                // in error_ becomes part of it.
                return fail("cannot start the daemon of modem " + std::to_string(m) + ": " +
                            error_);
            }
        }
    }
    return true;
}

void appliance::remove_created()
{
    // A temporary root goes as a whole, including anything the daemons wrote there.
    if (root_made_ && !root_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        return;
    }
    if (opts_.keep_root) {
        return;
    }
    for (auto it = made_files_.rbegin(); it != made_files_.rend(); ++it) {
        (void)unlink(it->c_str());
    }
    // Walking backwards removes "/var/config" before "/var" and the root last, as rmdir() takes
    // empty folders only.
    for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
        (void)rmdir(it->c_str()); // only when the daemon left nothing there
    }
}
} // namespace simapp
