#include "tools/bolmctl/board.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common-quillpost/paths.h"

namespace bolmctl
{

namespace
{
// A record is a tty path of up to 16 bytes followed by a 16-bit pid at offset 16; the last two
// bytes are not read here.
constexpr int pid_record_size = 20;
constexpr int pid_path_size = 16;
constexpr int status_key = 99;

// A file that cannot be opened gives "", the same as an empty one. Reading to the end also suits
// /proc files, whose reported size is 0.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The NUL-separated strings of a /proc file.
std::vector<std::string> nul_split(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string root_of_environment(const std::vector<std::string> &env)
{
    for (const auto &kv : env) {
        if (kv.rfind("BOLM_ROOT=", 0) == 0) {
            return kv.substr(10);
        }
    }
    return "";
}
} // namespace

std::string board_path(const std::string &appliance_path)
{
    char out[4096];
    if (fixed_path(appliance_path.c_str(), out, sizeof out) != 0) {
        return appliance_path;
    }
    return out;
}

int number_of_modems()
{
    std::ifstream in(board_path("/var/run/model-no"));
    std::string line;
    if (!in || !std::getline(in, line)) {
        return 1;
    }
    if (line.compare(0, 7, "LM-H08Z") == 0) {
        return 8;
    }
    if (line.compare(0, 7, "LM-D04Z") == 0) {
        return 4;
    }
    return 1;
}

std::string tty_of_modem(int modem)
{
    return std::string("/dev/ttyMU1") + static_cast<char>('a' + modem);
}

int command_port_of_modem(int modem)
{
    // A table, not 40403 + modem: the last port skips 40410. An index outside it gives 0.
    static constexpr int ports[max_modems] = {40403, 40404, 40405, 40406,
                                              40407, 40408, 40409, 40411};
    return modem >= 0 && modem < max_modems ? ports[modem] : 0;
}

// Strips the name step by step: /dev/ttyMU1c becomes ttyMU1c, then c, then 2. A plain 2 gives the
// same. The result may still exceed the modems this board has.
int parse_modem(const std::string &text)
{
    std::string t = text;
    if (t.rfind("/dev/", 0) == 0) {
        t = t.substr(5);
    }
    if (t.size() == 7 && t.rfind("ttyMU1", 0) == 0) {
        t = t.substr(6);
    }
    if (t.size() == 1 && t[0] >= '0' && t[0] <= '7') {
        return t[0] - '0';
    }
    if (t.size() == 1 && t[0] >= 'a' && t[0] <= 'h') {
        return t[0] - 'a';
    }
    return -1;
}

// A return of 0 can be the byte's real value, and why_not is written only on failure, so callers
// should pass it in empty to tell the two apart. shmget gets no create flag, so asking does not
// make a segment.
char status_byte(int modem, std::string *why_not)
{
    const char *root = fixed_path_root();
    key_t key = root != nullptr && root[0] != '\0' ? ftok(root, status_key) : status_key;
    int id = key == -1 ? -1 : shmget(key, 0, 0);
    if (id < 0) {
        *why_not = "status segment missing";
        return 0;
    }
    shmid_ds info{};
    // Keeps the read inside the segment. The cast turns a negative index into a huge one, which is
    // refused here too.
    if (shmctl(id, IPC_STAT, &info) != 0 || static_cast<size_t>(modem) >= info.shm_segsz) {
        *why_not = "status segment holds no byte for this modem";
        return 0;
    }
    void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) {
        *why_not = std::string("status segment: ") + strerror(errno);
        return 0;
    }
    char value = static_cast<const volatile char *>(at)[modem];
    (void)shmdt(at);
    return value;
}

bool pid_record(int modem, unsigned *pid16, std::string *path)
{
    int fd = open(board_path("/var/run/bolm_pid_file").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char rec[pid_record_size] = {};
    ssize_t n = pread(fd, rec, sizeof rec, static_cast<off_t>(modem) * pid_record_size);
    close(fd);
    if (n != pid_record_size || rec[0] == 0) {
        return false;
    }
    // Only the low 16 bits of a pid fit: 70000 is stored as 4464. Compare it with a truncated pid
    // and do not signal it.
    uint16_t pid = 0;
    memcpy(&pid, rec + pid_path_size, sizeof pid);
    *pid16 = pid;
    *path = std::string(reinterpret_cast<const char *>(rec),
                        strnlen(reinterpret_cast<const char *>(rec), pid_path_size));
    return true;
}

// Finds the daemon from /proc instead of the pid file: a numeric directory, a last argument naming
// the tty, a program called exactly bolm and the same root. The first match wins; -1 means none.
pid_t daemon_pid(int modem)
{
    const char *root = fixed_path_root();
    std::string our_root = root != nullptr ? root : "";
    std::string tty = tty_of_modem(modem);
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    pid_t found = -1;
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') {
            continue;
        }
        std::string base = std::string("/proc/") + e->d_name;
        auto args = nul_split(slurp(base + "/cmdline"));
        // A path outside the table (a bench modem on /dev/ttyS0) is served as modem 0.
        if (args.size() < 2 ||
            (args.back() != tty && !(modem == 0 && parse_modem(args.back()) < 0))) {
            continue;
        }
        std::string prog = args.front();
        size_t slash = prog.rfind('/');
        if ((slash == std::string::npos ? prog : prog.substr(slash + 1)) != "bolm") {
            continue;
        }
        // Both sides use "" for no root, so a daemon without BOLM_ROOT matches a caller without
        // one.
        if (root_of_environment(nul_split(slurp(base + "/environ"))) != our_root) {
            continue;
        }
        found = static_cast<pid_t>(pid);
        break;
    }
    closedir(proc);
    return found;
}

stats_file read_stats(int modem)
{
    stats_file s;
    std::string path = board_path("/var/run/sms_stats_modem" + std::to_string(modem));
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0) {
        return s;
    }
    s.present = true;
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.text = slurp(path);
    return s;
}

bool refresh_stats(int modem, pid_t pid, double timeout_s)
{
    // Read before the signal, or a quick rewrite would already be in the old copy and look like no
    // change. A pid of 0 or below is refused because kill() would address a group of processes.
    stats_file before = read_stats(modem);
    if (pid <= 0 || kill(pid, SIGUSR1) != 0) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        stats_file now = read_stats(modem);
        // Five lines means the rewrite is complete.
        if (now.present &&
            (!before.present || now.mtime_ns != before.mtime_ns || now.text != before.text) &&
            !now.text.empty() && now.text.find("sim_status=") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string stats_value(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

namespace
{
// Waits until the receive queue of 127.0.0.1:port, as /proc/net/udp shows it, is empty, or
// 5 seconds passed.
void hold_until_read(int port)
{
    char local[16];
    snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    for (int tries = 0; tries < 500; ++tries) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        bool queued = false;
        while (std::getline(table, line)) {
            std::istringstream words(line);
            std::string slot, addr, remote, state, queues;
            if (words >> slot >> addr >> remote >> state >> queues && addr == local) {
                size_t colon = queues.find(':');
                queued = colon != std::string::npos &&
                         strtoul(queues.c_str() + colon + 1, nullptr, 16) != 0;
            }
        }
        if (!queued) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
} // namespace

std::string send_command(int modem, const std::string &datagram)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("socket: ") + strerror(errno);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(command_port_of_modem(modem)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
    int err = errno;
    // A daemon that takes only named users finds the sender by its socket: it is held until
    // the daemon's queue is empty (its datagram read), at most a few seconds.
    if (n == static_cast<ssize_t>(datagram.size())) {
        hold_until_read(command_port_of_modem(modem));
    }
    close(fd);
    if (n != static_cast<ssize_t>(datagram.size())) {
        return "UDP 127.0.0.1:" + std::to_string(command_port_of_modem(modem)) + ": " +
               strerror(err);
    }
    return "";
}

std::string not_running_reason(int modem)
{
    // Checked first, because tty_of_modem() does no range check of its own and daemon_pid() relies
    // on it.
    if (modem < 0 || modem >= number_of_modems()) {
        return "modem " + std::to_string(modem) + " is not on this board (model has " +
               std::to_string(number_of_modems()) + " modem(s))";
    }
    if (daemon_pid(modem) > 0) {
        return "";
    }
    return "modem " + std::to_string(modem) + " (" + tty_of_modem(modem) +
           ") is not running: no bolm process serves it";
}

} // namespace bolmctl
