#include "tools/appliance/appliance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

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

namespace simapp {

namespace {
constexpr int status_key_proj = 99;
constexpr int aux_key_proj = 9;
constexpr size_t aux_segment_size = 5;
constexpr size_t pid_record_size = 20;
constexpr int tick_ms = 100;
constexpr size_t max_events = 400000;
constexpr size_t datagram_size = 65536;
constexpr double kill_grace_s = 3;
// The command ports are fixed, so two appliances on one machine would fight over them.
// Every appliance holds this lock for its lifetime; a second one waits for the first.
constexpr const char *port_lock_path = "/tmp/bolm-command-ports.lock";
constexpr double port_lock_wait_s = 600;

int64_t mono_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool write_whole_file(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

bool read_whole_file(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Creates a fresh System V segment; one left behind by an earlier run that reused the folder's
// inode (and that nobody has attached) is removed first.
int create_segment(key_t key, size_t size, int mode, std::string &why)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
        if (id >= 0) {
            return id;
        }
        if (errno != EEXIST) {
            why = std::string("shmget: ") + strerror(errno);
            return -1;
        }
        int old = shmget(key, 0, 0);
        struct shmid_ds ds {};
        if (old < 0 || shmctl(old, IPC_STAT, &ds) != 0) {
            why = std::string("stale segment: ") + strerror(errno);
            return -1;
        }
        if (ds.shm_nattch != 0) {
            why = "a segment with this folder's key is in use by another appliance";
            return -1;
        }
        (void)shmctl(old, IPC_RMID, nullptr);
    }
    why = "segment key still taken";
    return -1;
}

int bind_datagram_socket(const std::string &path, std::string &why)
{
    sockaddr_un addr{};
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
        why = "bind " + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    int rcvbuf = 4 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return fd;
}

std::string severity_name(int priority)
{
    switch (priority & 7) {
    case 6:
        return "info";
    case 7:
        return "debug";
    default:
        return "pri" + std::to_string(priority & 7);
    }
}

std::string dirname_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string self_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return ".";
    }
    buf[n] = '\0';
    return dirname_of(buf);
}

// Command line of one simulated modem on its pseudo-terminal.
std::vector<std::string> modemsim_argv(const std::string &binary, const std::string &link,
                                       int modem, const std::string &scale)
{
    (void)modem;
    return {binary, "--link", link, "--time-scale", scale};
}

} // namespace

std::string sim_control_line(const std::string &kind, const std::string &from,
                             const std::string &text)
{
    return kind + " " + from + " " + text;
}

namespace {
// A transcript line of the simulated modem ("<- " what it took in, "-> " what it sent), as
// an AT dialogue event; false for its other output.
bool sim_dialogue_line(const std::string &l, std::string &at_text)
{
    if (l.rfind("<- ", 0) == 0 || l.rfind("-> ", 0) == 0) {
        at_text = printable(l);
        return true;
    }
    return false;
}

// True when nobody holds the command port (a daemon left over from elsewhere would take the
// datagrams meant for ours).
bool port_is_free(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free_port = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return free_port;
}

volatile sig_atomic_t interrupted = 0;

int port_lock_fd = -1;
int port_lock_users = 0;
std::mutex port_lock_mu;

bool take_port_lock()
{
    std::lock_guard<std::mutex> lock(port_lock_mu);
    if (port_lock_users++ > 0) {
        return true;
    }
    port_lock_fd = open(port_lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (port_lock_fd < 0) {
        return true;  // no lock to be had; run anyway
    }
    int64_t deadline = mono_ns() + static_cast<int64_t>(port_lock_wait_s * 1e9);
    while (flock(port_lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (mono_ns() > deadline || interrupted) {
            close(port_lock_fd);
            port_lock_fd = -1;
            --port_lock_users;
            return false;
        }
        usleep(50 * 1000);
    }
    return true;
}

void drop_port_lock()
{
    std::lock_guard<std::mutex> lock(port_lock_mu);
    if (--port_lock_users == 0 && port_lock_fd >= 0) {
        close(port_lock_fd);
        port_lock_fd = -1;
    }
}
} // namespace

void interrupt_waits()
{
    interrupted = 1;
}

bool waits_interrupted()
{
    return interrupted != 0;
}

int command_port_of_modem(int modem_index)
{
    static const int ports[] = {40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
    return modem_index >= 0 && modem_index < 8 ? ports[modem_index] : 0;
}

char tty_letter(int modem_index)
{
    return modem_index >= 0 && modem_index < 8 ? static_cast<char>('a' + modem_index) : '?';
}

std::string tty_path(int modem_index)
{
    return std::string("/dev/ttyMU1") + tty_letter(modem_index);
}

std::string syslog_identity(int modem_index)
{
    if (modem_index == 0) {
        return "modem";
    }
    return "bolm" + std::to_string(modem_index) + "-modem";
}

int modem_of_identity(const std::string &ident)
{
    for (int i = 0; i < 8; ++i) {
        if (ident == syslog_identity(i)) {
            return i;
        }
    }
    return -1;
}

std::string model_identifier(int modems)
{
    switch (modems) {
    case 1:
        return "LM-A01Z";
    case 4:
        return "LM-D04Z";
    case 8:
        return "LM-H08Z";
    default:
        return "";
    }
}

bool parse_syslog_record(const std::string &d, syslog_record &out)
{
    // <PRI>Mmm dd hh:mm:ss IDENT: MESSAGE
    if (d.size() < 3 || d[0] != '<') {
        return false;
    }
    size_t close_pos = d.find('>');
    if (close_pos == std::string::npos || close_pos < 2 || close_pos > 4) {
        return false;
    }
    int pri = 0;
    for (size_t i = 1; i < close_pos; ++i) {
        if (d[i] < '0' || d[i] > '9') {
            return false;
        }
        pri = pri * 10 + (d[i] - '0');
    }
    constexpr size_t stamp_len = 15;  // "Mmm dd hh:mm:ss"
    size_t ident_start = close_pos + 1 + stamp_len + 1;
    if (d.size() < ident_start || d[close_pos + 1 + stamp_len] != ' ') {
        return false;
    }
    size_t colon = d.find(": ", ident_start);
    if (colon == std::string::npos) {
        return false;
    }
    out.priority = pri;
    out.ident = d.substr(ident_start, colon - ident_start);
    out.message = d.substr(colon + 2);
    return true;
}

std::string printable(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == 0x1a) {
            out += "^Z";
        } else if (c == 0x1b) {
            out += "^[";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string message_command(unsigned id, const std::string &number, int enctype,
                            const std::string &text)
{
    return "message " + std::to_string(id) + "^|^" + number + "^|^" + std::to_string(enctype) +
           "^|^" + std::to_string(text.size()) + "^|^" + text;
}

std::string job_file_bytes(int enctype, const std::string &text,
                           const std::vector<std::string> &numbers)
{
    std::string out;
    auto put32 = [&out](int32_t v) {
        char b[4];
        memcpy(b, &v, 4);
        out.append(b, 4);
    };
    put32(static_cast<int32_t>(numbers.size()));
    put32(enctype);
    put32(static_cast<int32_t>(text.size()));
    out += text;
    constexpr size_t number_field = 50;
    for (const auto &n : numbers) {
        std::string rec = n.substr(0, number_field);
        rec.resize(number_field + 1, '\0');
        out += rec;
    }
    return out;
}

std::string event::line() const
{
    std::string s = source;
    if (modem >= 0) {
        s += ":" + std::to_string(modem);
    }
    s += " ";
    s += text;
    return s;
}

appliance::appliance(options opts) : opts_(std::move(opts))
{
    start_ns_ = mono_ns();
    echo_ = opts_.echo;
    echo_syslog_ = opts_.echo_syslog;
    print_ = [](const std::string &s) {
        fwrite(s.data(), 1, s.size(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    };
}

appliance::~appliance()
{
    // The daemons first (they still report to the peers), then the modems: each group gets
    // SIGTERM at once, the collector reaps them, and whoever is left gets SIGKILL.
    for (std::vector<child> *list : {&daemons_, &sims_}) {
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
        if (!cv_.wait_for(lock, std::chrono::duration<double>(kill_grace_s), all_ended)) {
            for (const auto &c : *list) {
                if (c.pid > 0 && !c.exited) {
                    (void)kill(c.pid, SIGKILL);
                }
            }
            cv_.wait_for(lock, std::chrono::duration<double>(kill_grace_s), all_ended);
        }
    }
    stopping_ = true;
    for (int fd : {wake_[1], peer_wake_[1]}) {
        if (fd >= 0) {
            (void)!write(fd, "x", 1);
        }
    }
    for (std::thread *t : {&collector_, &peer_reader_}) {
        if (t->joinable()) {
            t->join();
        }
    }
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
    for (int fd : {fifo_fd_, server_fd_, syslog_fd_, wake_[0], wake_[1], peer_wake_[0],
                   peer_wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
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

bool appliance::fail(const std::string &what)
{
    error_ = what;
    return false;
}

double appliance::elapsed_s() const
{
    return static_cast<double>(mono_ns() - start_ns_) / 1e9;
}

std::string appliance::at(const std::string &appliance_path) const
{
    return root_ + appliance_path;
}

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
        while (root_.size() > 1 && root_.back() == '/') {
            root_.pop_back();
        }
        if (!std::filesystem::exists(root_)) {
            if (mkdir(root_.c_str(), 0755) != 0) {
                return fail("mkdir " + root_ + ": " + strerror(errno));
            }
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
    std::vector<std::pair<std::string, std::string>> files = {
        {"/var/run/model-no", model_identifier(opts_.modems) + "\n"},
        {"/var/run/bolm_pid_file",
         std::string(pid_record_size * static_cast<size_t>(opts_.modems), '\0')},
        {"/var/config/general_conf", "log_level=" + std::to_string(opts_.log_level) + "\n"},
        {"/var/config/api.conf", "pdu-status=" + pdu + "\npdu-combinesend=" + combine +
                                     "\nsevenbit-charset=pccp437\n"},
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
        made_files_.push_back(full);
    }
    return true;
}

bool appliance::make_segments()
{
    key_t status_key = ftok(root_.c_str(), status_key_proj);
    key_t aux_key = ftok(root_.c_str(), aux_key_proj);
    if (status_key == -1 || aux_key == -1) {
        return fail(std::string("ftok: ") + strerror(errno));
    }
    std::string why;
    shm_status_id_ = create_segment(status_key, static_cast<size_t>(opts_.modems), 0666, why);
    if (shm_status_id_ < 0) {
        return fail("status segment: " + why);
    }
    shm_aux_id_ = create_segment(aux_key, aux_segment_size, 0444, why);
    if (shm_aux_id_ < 0) {
        return fail("key-9 segment: " + why);
    }
    void *p = shmat(shm_status_id_, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        return fail(std::string("shmat: ") + strerror(errno));
    }
    status_ = static_cast<volatile char *>(p);
    for (int m = 0; m < opts_.modems; ++m) {
        status_[m] = '0';
    }
    last_status_.assign(static_cast<size_t>(opts_.modems), '0');
    return true;
}

bool appliance::make_fifo()
{
    std::string path = at("/var/run/LD_FIFO");
    struct stat st {};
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
    made_files_.push_back(at("/var/run/UNIXSOCKET"));
    syslog_fd_ = bind_datagram_socket(at("/dev/log"), why);
    if (syslog_fd_ < 0) {
        return fail(why);
    }
    made_files_.push_back(at("/dev/log"));
    return true;
}

bool appliance::start()
{
    if (model_identifier(opts_.modems).empty()) {
        return fail("the appliance has 1, 4 or 8 modems");
    }
    if (opts_.time_scale < 1) {
        return fail("the time scale is at least 1");
    }
    std::string dir = self_dir();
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
    if (!make_folder() || !write_files() || !make_segments() || !make_fifo() ||
        !bind_sockets()) {
        return false;
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(peer_wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(std::string("pipe: ") + strerror(errno));
    }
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
                return fail("cannot start the daemon of modem " + std::to_string(m) + ": " +
                            error_);
            }
        }
    }
    return true;
}

void appliance::remove_created()
{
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
    for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
        (void)rmdir(it->c_str());  // only when the daemon left nothing there
    }
}

namespace {
// Starts prog with argv and extra environment, stdin from in_fd (or /dev/null), stdout and
// stderr into out_fd. Everything is prepared before fork: the child only redirects and execs.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
            int in_fd, int out_fd)
{
    std::vector<std::string> env_store;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (const auto &x : extra_env) {
            if (kv.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) {
                replaced = true;
            }
        }
        if (!replaced) {
            env_store.push_back(kv);
        }
    }
    for (const auto &x : extra_env) {
        env_store.push_back(x);
    }
    std::vector<char *> envp;
    for (auto &s : env_store) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = argv;
    std::vector<char *> args;
    for (auto &s : argv_store) {
        args.push_back(s.data());
    }
    args.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Should the appliance die without stopping its children (killed, crashed), they get
        // SIGTERM from the kernel instead of living on with the command ports.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        // Its own process group: a Ctrl-C at the terminal reaches only the appliance, which
        // then stops its children in order.
        (void)setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) {
            (void)signal(s, SIG_DFL);
        }
        int src_in = in_fd >= 0 ? in_fd : null_fd;
        if (src_in >= 0) {
            (void)dup2(src_in, 0);
        }
        if (out_fd >= 0) {
            (void)dup2(out_fd, 1);
            (void)dup2(out_fd, 2);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (null_fd >= 0) {
        close(null_fd);
    }
    return pid;
}
} // namespace

bool appliance::start_modem(int modem)
{
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return fail(std::string("pipe: ") + strerror(errno));
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return fail(std::string("pipe: ") + strerror(errno));
    }
    std::string link = at(tty_path(modem));
    char scale[32];
    snprintf(scale, sizeof scale, "%g", opts_.time_scale);
    std::vector<std::string> argv = modemsim_argv(opts_.modemsim_binary, link, modem, scale);
    std::vector<std::string> env = {"BOLM_TIME_SCALE=" + std::string(scale)};
    pid_t pid = spawn(argv, env, in[0], out[1]);
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        return fail(std::string("fork: ") + strerror(errno));
    }
    (void)fcntl(out[0], F_SETFL, O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mu_);
        child &c = sims_[static_cast<size_t>(modem)];
        c = child{};
        c.pid = pid;
        c.out_fd = out[0];
        c.in_fd = in[1];
    }
    made_files_.push_back(link);
    (void)!write(wake_[1], "x", 1);
    // The daemon opens the link at start-up: wait until the simulator has made it.
    int64_t deadline = mono_ns() + static_cast<int64_t>(10e9);
    while (access(link.c_str(), F_OK) != 0) {
        if (mono_ns() > deadline) {
            return fail("the simulated modem of modem " + std::to_string(modem) +
                        " made no link at " + link);
        }
        usleep(10 * 1000);
    }
    return true;
}

bool appliance::start_daemon(int modem)
{
    if (modem < 0 || modem >= opts_.modems || daemon_running(modem)) {
        error_ = "no such modem, or its daemon runs";
        return false;
    }
    if (opts_.check_ports && !took_port_lock_) {
        if (!take_port_lock()) {
            error_ = "another appliance holds the command ports";
            return false;
        }
        took_port_lock_ = true;
    }
    if (opts_.check_ports && !port_is_free(command_port_of_modem(modem))) {
        error_ = "UDP port " + std::to_string(command_port_of_modem(modem)) +
                 " is taken by a process that is not of this appliance";
        note(error_);
        return false;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    char scale[32];
    snprintf(scale, sizeof scale, "%g", opts_.time_scale);
    std::vector<std::string> argv = {opts_.bolm_binary, tty_path(modem)};
    std::vector<std::string> env = {"BOLM_ROOT=" + root_, "BOLM_TIME_SCALE=" + std::string(scale)};
    pid_t pid = spawn(argv, env, -1, out[1]);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return false;
    }
    (void)fcntl(out[0], F_SETFL, O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mu_);
        child &c = daemons_[static_cast<size_t>(modem)];
        if (c.out_fd >= 0) {
            close(c.out_fd);  // the rest of the last run's output is not wanted
        }
        c = child{};
        c.pid = pid;
        c.out_fd = out[0];
    }
    (void)!write(wake_[1], "x", 1);
    push({elapsed_s(), "daemon", modem,
          "started pid " + std::to_string(pid) + ": BOLM_ROOT=" + root_ + " BOLM_TIME_SCALE=" +
              scale + " " + opts_.bolm_binary + " " + tty_path(modem)});
    return true;
}

pid_t appliance::daemon_pid(int modem) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (modem < 0 || modem >= static_cast<int>(daemons_.size())) {
        return -1;
    }
    return daemons_[static_cast<size_t>(modem)].pid;
}

bool appliance::daemon_running(int modem) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (modem < 0 || modem >= static_cast<int>(daemons_.size())) {
        return false;
    }
    const child &c = daemons_[static_cast<size_t>(modem)];
    return c.pid > 0 && !c.exited;
}

bool appliance::signal_daemon(int modem, int signo)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (modem < 0 || modem >= static_cast<int>(daemons_.size())) {
        return false;
    }
    const child &c = daemons_[static_cast<size_t>(modem)];
    if (c.pid <= 0 || c.exited) {
        return false;
    }
    return kill(c.pid, signo) == 0;
}

int appliance::stop_daemon(int modem, double timeout_s)
{
    if (!signal_daemon(modem, SIGTERM)) {
        return -1;
    }
    std::unique_lock<std::mutex> lock(mu_);
    child &c = daemons_[static_cast<size_t>(modem)];
    bool done = cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&c] { return c.exited; });
    if (done) {
        // Its last words (a sanitizer's report, say) are taken in before this returns.
        cv_.wait_for(lock, std::chrono::seconds(1), [&c] { return c.out_fd < 0; });
        return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
    }
    (void)kill(c.pid, SIGKILL);
    cv_.wait_for(lock, std::chrono::duration<double>(kill_grace_s), [&c] { return c.exited; });
    return -1;
}

bool appliance::send_udp(int modem, const std::string &datagram)
{
    int port = command_port_of_modem(modem);
    if (port == 0) {
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
    push({elapsed_s(), "udp", modem,
          (n == static_cast<ssize_t>(datagram.size()) ? "" : "(send failed) ") + std::string(":") +
              std::to_string(port) + " " + printable(datagram)});
    return n == static_cast<ssize_t>(datagram.size());
}

std::string appliance::write_job_file(unsigned id, int priority, int enctype,
                                      const std::string &text,
                                      const std::vector<std::string> &numbers)
{
    // Pieces split at "-": "/tmp/sms", id, a unique tag, priority.
    std::string path = "/tmp/sms-" + std::to_string(id) + "-a" + std::to_string(getpid()) + "n" +
                       std::to_string(++job_counter_) + "-" + std::to_string(priority);
    if (!write_whole_file(path, job_file_bytes(enctype, text, numbers))) {
        return "";
    }
    job_files_.push_back(path);
    return path;
}

bool appliance::modem_control(int modem, const std::string &line)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (modem < 0 || modem >= static_cast<int>(sims_.size())) {
        return false;
    }
    child &c = sims_[static_cast<size_t>(modem)];
    if (c.in_fd < 0 || c.exited) {
        return false;
    }
    std::string l = line + "\n";
    return write(c.in_fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

bool appliance::request_reregister(int modem)
{
    std::string path = at("/var/run/reregister_now." + std::to_string(modem));
    bool ok = write_whole_file(path, "");
    note(std::string(ok ? "created " : "could not create ") + path);
    return ok;
}

void appliance::fifo_close()
{
    std::unique_lock<std::mutex> lock(mu_);
    fifo_request_ = 1;
    (void)!write(peer_wake_[1], "x", 1);
    cv_.wait(lock, [this] { return fifo_request_ == 0; });
}

bool appliance::fifo_open()
{
    if (!peer_reader_.joinable()) {
        // Before the collector runs: open directly. Read and write, so the reader never sees
        // an end of file between daemons; close-on-exec, so no daemon inherits a reader.
        fifo_fd_ = open(at("/var/run/LD_FIFO").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fifo_fd_ >= 0 || fail(std::string("open FIFO: ") + strerror(errno));
    }
    std::unique_lock<std::mutex> lock(mu_);
    fifo_request_ = 2;
    (void)!write(peer_wake_[1], "x", 1);
    cv_.wait(lock, [this] { return fifo_request_ == 0; });
    return fifo_fd_ >= 0;
}

char appliance::status_byte(int modem) const
{
    if (status_ == nullptr || modem < 0 || modem >= opts_.modems) {
        return '\0';
    }
    return status_[modem];
}

void appliance::set_status_byte(int modem, char value)
{
    if (status_ != nullptr && modem >= 0 && modem < opts_.modems) {
        status_[modem] = value;
    }
}

std::string appliance::read_file(const std::string &appliance_path) const
{
    std::string content;
    if (!read_whole_file(at(appliance_path), content)) {
        return "<missing>";
    }
    return content;
}

void appliance::note(const std::string &text)
{
    push({elapsed_s(), "note", -1, text});
}

void appliance::push(event e)
{
    std::lock_guard<std::mutex> lock(mu_);
    bool hidden = (e.source == "err" && !echo_stderr_) || (e.source == "log" && !echo_syslog_);
    if (echo_ && !hidden && print_) {
        char stamp[32];
        snprintf(stamp, sizeof stamp, "[%8.3f] ", e.at_s);
        print_(stamp + e.line());
    }
    events_.push_back(std::move(e));
    if (events_.size() > max_events) {
        size_t drop = max_events / 2;
        events_.erase(events_.begin(), events_.begin() + static_cast<long>(drop));
        events_base_ += drop;
    }
    cv_.notify_all();
}

size_t appliance::event_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_base_ + events_.size();
}

std::vector<event> appliance::events_since(size_t index) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<event> out;
    size_t start = index < events_base_ ? 0 : index - events_base_;
    for (size_t i = start; i < events_.size(); ++i) {
        out.push_back(events_[i]);
    }
    return out;
}

long appliance::wait_for(size_t from, const std::string &pattern, double timeout_s, bool is_regex)
{
    std::regex re;
    if (is_regex) {
        try {
            re = std::regex(pattern);
        } catch (const std::regex_error &) {
            return -1;
        }
    }
    return wait_for_event(
        from,
        [&](size_t, const event &e) {
            std::string l = e.line();
            return is_regex ? std::regex_search(l, re) : l.find(pattern) != std::string::npos;
        },
        timeout_s);
}

long appliance::wait_for_event(size_t from,
                               const std::function<bool(size_t, const event &)> &matches,
                               double timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout_s));
    size_t next = from;
    for (;;) {
        // Events are copied under the lock and matched outside it, so a long search never
        // holds up the threads that take in events.
        std::vector<event> fresh;
        bool timed_out = false;
        {
            std::unique_lock<std::mutex> lock(mu_);
            auto have_new = [&] { return events_base_ + events_.size() > next; };
            // In slices, so that an interrupt is seen within one of them.
            while (!have_new() && !timed_out && !interrupted) {
                auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_ms);
                timed_out = !cv_.wait_until(lock, std::min(slice, deadline), have_new) &&
                            std::chrono::steady_clock::now() >= deadline;
            }
            if (next < events_base_) {
                next = events_base_;
            }
            for (size_t i = next; i < events_base_ + events_.size(); ++i) {
                fresh.push_back(events_[i - events_base_]);
            }
        }
        for (size_t i = 0; i < fresh.size(); ++i) {
            if (matches(next + i, fresh[i])) {
                return static_cast<long>(next + i);
            }
        }
        next += fresh.size();
        if (timed_out || interrupted || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
    }
}

std::string appliance::tail(size_t n) const
{
    std::vector<std::string> lines = grep("");
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
        out += lines[i] + "\n";
    }
    return out;
}

std::vector<std::string> appliance::grep(const std::string &pattern) const
{
    std::vector<event> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        all.assign(events_.begin(), events_.end());
    }
    std::vector<std::string> out;
    for (const auto &e : all) {
        std::string l = e.line();
        if (pattern.empty() || l.find(pattern) != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

void appliance::set_echo(bool on, bool syslog_too, bool stderr_too)
{
    std::lock_guard<std::mutex> lock(mu_);
    echo_ = on;
    echo_syslog_ = syslog_too;
    echo_stderr_ = stderr_too;
}

void appliance::set_printer(std::function<void(const std::string &)> print)
{
    std::lock_guard<std::mutex> lock(mu_);
    print_ = std::move(print);
}

void appliance::take_output(child &c, const std::string &source, int modem,
                            std::vector<event> &out)
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(c.out_fd, buf, sizeof buf);
        if (n > 0) {
            c.partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = c.partial.find('\n')) != std::string::npos) {
                std::string l = c.partial.substr(0, nl);
                c.partial.erase(0, nl + 1);
                if (!l.empty() && l.back() == '\r') {
                    l.pop_back();
                }
                output_line(source, modem, l, out);
            }
            continue;
        }
        if (n == 0) {
            if (!c.partial.empty()) {
                output_line(source, modem, c.partial, out);
                c.partial.clear();
            }
            close(c.out_fd);
            c.out_fd = -1;
            cv_.notify_all();
        }
        return;
    }
}

void appliance::output_line(const std::string &source, int modem, const std::string &l,
                            std::vector<event> &out)
{
    if (source == "sim") {
        std::string at_text;
        if (sim_dialogue_line(l, at_text)) {
            out.push_back({elapsed_s(), "at", modem, at_text});
            return;
        }
    }
    out.push_back({elapsed_s(), source, modem, printable(l)});
}

void appliance::poll_files()
{
    if (status_ != nullptr) {
        for (int m = 0; m < opts_.modems; ++m) {
            char b = status_[m];
            if (b != last_status_[static_cast<size_t>(m)]) {
                last_status_[static_cast<size_t>(m)] = b;
                push({elapsed_s(), "status", m, printable(std::string(1, b))});
            }
        }
    }
    for (int m = 0; m < opts_.modems; ++m) {
        std::string content;
        if (!read_whole_file(at("/var/run/sms_stats_modem" + std::to_string(m)), content)) {
            continue;
        }
        // Taken only once whole: the daemon truncates the file and writes it line by line.
        size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
        if (lines < 5 || content.back() != '\n' || content == last_stats_[static_cast<size_t>(m)]) {
            continue;
        }
        last_stats_[static_cast<size_t>(m)] = content;
        std::string flat = content;
        flat.pop_back();
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        push({elapsed_s(), "stats", m, flat});
    }
}

void appliance::reap()
{
    auto reap_list = [this](std::vector<child> &list, const char *source) {
        for (size_t m = 0; m < list.size(); ++m) {
            child &c = list[m];
            if (c.pid <= 0 || c.exited) {
                continue;
            }
            int st = 0;
            pid_t r = waitpid(c.pid, &st, WNOHANG);
            if (r != c.pid) {
                continue;
            }
            std::string how = WIFEXITED(st) ? "exited status " + std::to_string(WEXITSTATUS(st))
                              : WIFSIGNALED(st)
                                  ? "killed by signal " + std::to_string(WTERMSIG(st)) + " (" +
                                        strsignal(WTERMSIG(st)) + ")"
                                  : "ended";
            {
                std::lock_guard<std::mutex> lock(mu_);
                c.exited = true;
                c.status = st;
            }
            push({elapsed_s(), source, static_cast<int>(m),
                  "pid " + std::to_string(c.pid) + " " + how});
        }
    };
    reap_list(daemons_, "daemon");
    reap_list(sims_, "sim");
}

void appliance::collect(bool peers)
{
    std::vector<char> buf(datagram_size);
    int64_t last_tick = 0;
    int wake_fd = peers ? peer_wake_[0] : wake_[0];
    while (!stopping_) {
        struct slot {
            int fd;
            int kind;  // 0 wake, 1 server, 2 syslog, 3 fifo, 4 daemon, 5 sim
            int modem;
        };
        std::vector<slot> slots;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (peers && fifo_request_ == 1) {
                if (fifo_fd_ >= 0) {
                    close(fifo_fd_);
                    fifo_fd_ = -1;
                }
                fifo_request_ = 0;
                cv_.notify_all();
            } else if (peers && fifo_request_ == 2) {
                if (fifo_fd_ < 0) {
                    fifo_fd_ =
                        open(at("/var/run/LD_FIFO").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                }
                fifo_request_ = 0;
                cv_.notify_all();
            }
            // Read in the order the daemon writes a job's outcome: the FIFO line first, then
            // the datagram, so lines that came in one round keep that order.
            slots.push_back({wake_fd, 0, -1});
            if (peers) {
                if (fifo_fd_ >= 0) {
                    slots.push_back({fifo_fd_, 3, -1});
                }
                slots.push_back({server_fd_, 1, -1});
                slots.push_back({syslog_fd_, 2, -1});
            }
            for (size_t m = 0; m < daemons_.size() && !peers; ++m) {
                if (daemons_[m].out_fd >= 0) {
                    slots.push_back({daemons_[m].out_fd, 4, static_cast<int>(m)});
                }
            }
            for (size_t m = 0; m < sims_.size() && !peers; ++m) {
                if (sims_[m].out_fd >= 0) {
                    slots.push_back({sims_[m].out_fd, 5, static_cast<int>(m)});
                }
            }
        }
        std::vector<pollfd> pfds;
        for (const auto &s : slots) {
            pfds.push_back({s.fd, POLLIN, 0});
        }
        int r = poll(pfds.data(), pfds.size(), tick_ms);
        std::vector<event> batch;
        if (r > 0) {
            for (size_t i = 0; i < slots.size(); ++i) {
                if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const slot &s = slots[i];
                switch (s.kind) {
                case 0:
                    while (read(s.fd, buf.data(), buf.size()) > 0) {
                    }
                    break;
                case 1:
                    for (;;) {
                        ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
                        if (n < 0) {
                            break;
                        }
                        batch.push_back({elapsed_s(), "server", -1,
                                         printable(std::string(buf.data(), static_cast<size_t>(n)))});
                    }
                    break;
                case 2:
                    for (;;) {
                        ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
                        if (n < 0) {
                            break;
                        }
                        std::string d(buf.data(), static_cast<size_t>(n));
                        syslog_record rec;
                        if (parse_syslog_record(d, rec)) {
                            batch.push_back({elapsed_s(), "log", modem_of_identity(rec.ident),
                                             severity_name(rec.priority) + " " + rec.ident +
                                                 ": " + printable(rec.message)});
                        } else {
                            batch.push_back({elapsed_s(), "log", -1, "unparsed " + printable(d)});
                        }
                    }
                    break;
                case 3:
                    for (;;) {
                        ssize_t n = read(s.fd, buf.data(), buf.size());
                        if (n <= 0) {
                            break;
                        }
                        fifo_partial_.append(buf.data(), static_cast<size_t>(n));
                        size_t nl;
                        while ((nl = fifo_partial_.find('\n')) != std::string::npos) {
                            batch.push_back(
                                {elapsed_s(), "fifo", -1, printable(fifo_partial_.substr(0, nl))});
                            fifo_partial_.erase(0, nl + 1);
                        }
                    }
                    break;
                case 4:
                case 5: {
                    std::vector<event> lines;
                    {
                        std::lock_guard<std::mutex> lock(mu_);
                        std::vector<child> &list = s.kind == 4 ? daemons_ : sims_;
                        child &c = list[static_cast<size_t>(s.modem)];
                        if (c.out_fd == s.fd) {
                            take_output(c, s.kind == 4 ? "err" : "sim", s.modem, lines);
                        }
                    }
                    for (auto &e : lines) {
                        push(std::move(e));
                    }
                    break;
                }
                default:
                    break;
                }
            }
        }
        for (auto &e : batch) {
            push(std::move(e));
        }
        int64_t now = mono_ns();
        if (!peers && now - last_tick >= tick_ms * 1000000LL) {
            last_tick = now;
            poll_files();
            reap();
        }
    }
}

} // namespace simapp
