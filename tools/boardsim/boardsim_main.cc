// boardsim: runs seeds of the randomized whole-board simulation, each in a process of its own
// with private network, mount and IPC namespaces (the command ports are fixed, so two boards
// can only run side by side that way), and prints a replay command for every failing seed.
//
//   boardsim --seed N | --seeds A..B | --seed-file FILE  [--jobs J] [--scale S] [--steps N]
//            [--log-dir DIR] [--verbose] [--first-failure] [--bolm PATH] [--modemsim PATH]
//
// --first-failure starts no seed after the first that failed (the running ones finish): a
// search for a seed that finds a planted fault.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/boardsim/scenario.h"

namespace
{

// Filled once by parse() before the first fork, so each child works on its own copy and nothing it
// changes comes back. base is a template: run_child() copies it and adds the seed, the echo flag
// and the log path.
struct options {
    std::vector<unsigned long> seeds;
    int jobs = 1;
    boardsim::settings base;
    std::string log_dir = ".";
    bool verbose = false;
    bool first_failure = false;
};

void usage()
{
    fprintf(
        stderr,
        "usage: boardsim --seed N | --seeds A..B | --seed-file FILE [--jobs J] [--scale S] [--steps N] [--log-dir DIR] [--verbose] [--first-failure] [--bolm PATH] [--modemsim PATH]\n");
}

// Appends to out, so repeated options and the words of a seed file add up. For "5..8" the first
// strtoul stops at the dots with a = 5, the second starts two characters past them and gives b =
// 8, and 5, 6, 7 and 8 are appended. A range that runs backwards is refused.
bool parse_seeds(const std::string &range, std::vector<unsigned long> &out)
{
    size_t dots = range.find("..");
    char *end = nullptr;
    unsigned long a = strtoul(range.c_str(), &end, 10);
    if (dots == std::string::npos) {
        out.push_back(a);
        return *end == '\0';
    }
    unsigned long b = strtoul(range.c_str() + dots + 2, &end, 10);
    if (*end != '\0' || b < a) {
        return false;
    }
    for (unsigned long s = a; s <= b; ++s) {
        out.push_back(s);
    }
    return true;
}

// One seed per line; "#" starts a comment.
bool read_seed_file(const std::string &path, std::vector<unsigned long> &out)
{
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find() gives npos and substr() keeps the whole line. Each remaining word
        // goes through parse_seeds(), so a line may also hold several seeds or ranges such as "3
        // 10..12".
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            if (!parse_seeds(w, out)) {
                return false;
            }
        }
    }
    return true;
}

bool parse(int argc, char **argv, options &o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that takes a value matches only when another argument follows. As the last
        // argument it falls through to the final else and is refused, so argv[++i] stays within
        // argc.
        bool more = i + 1 < argc;
        if (a == "--seed" && more) {
            if (!parse_seeds(argv[++i], o.seeds)) {
                return false;
            }
        } else if (a == "--seeds" && more) {
            if (!parse_seeds(argv[++i], o.seeds)) {
                return false;
            }
        } else if (a == "--seed-file" && more) {
            if (!read_seed_file(argv[++i], o.seeds)) {
                fprintf(stderr, "boardsim: cannot read seeds from %s\n", argv[i]);
                return false;
            }
        } else if (a == "--jobs" && more) {
            o.jobs = atoi(argv[++i]);
        } else if (a == "--scale" && more) {
            o.base.time_scale = atof(argv[++i]);
        } else if (a == "--steps" && more) {
            o.base.steps = atoi(argv[++i]);
        } else if (a == "--log-dir" && more) {
            o.log_dir = argv[++i];
        } else if (a == "--bolm" && more) {
            o.base.bolm_binary = argv[++i];
        } else if (a == "--modemsim" && more) {
            o.base.modemsim_binary = argv[++i];
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--first-failure") {
            o.first_failure = true;
        } else {
            return false;
        }
    }
    // atoi() and atof() give 0 for text that is no number, so "--jobs x" is refused here as well.
    // With zero jobs the loop in main() would start no child and find nothing to wait for.
    return !o.seeds.empty() && o.jobs >= 1 && o.base.time_scale >= 1;
}

// The folders right under /tmp that hold this program or the working directory (a clone
// checked out under /tmp): the board's own /tmp must not hide the binaries and the logs.
std::vector<std::string> trees_under_tmp()
{
    std::vector<std::string> trees;
    char exe[4096] = {};
    char cwd[4096] = {};
    // readlink() adds no terminator; the zeroed buffer and the byte held back supply it. A path
    // that cannot be found becomes "", which fails the "/tmp/" test below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const char *paths[] = {n > 0 ? exe : "", getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""};
    for (const char *p : paths) {
        std::string path = p;
        if (path.rfind("/tmp/", 0) != 0) {
            continue;
        }
        // The search starts just after "/tmp/": "/tmp/work/build/boardsim" gives "/tmp/work".
        // Program and working directory often share a tree, and a tree listed twice would make the
        // second mkdir() in private_board() fail.
        std::string tree = path.substr(0, path.find('/', 5));
        if (std::find(trees.begin(), trees.end(), tree) == trees.end()) {
            trees.push_back(tree);
        }
    }
    return trees;
}

// A board of its own: its own loopback (the command ports), /tmp (job files, the port lock)
// and System V keys.
bool private_board(std::string &why)
{
    // This changes the calling process for good, which is why it is called in the forked child and
    // not in the parent that starts the other seeds.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    const std::vector<std::string> trees = trees_under_tmp();
    // Has to be opened before the tmpfs covers /tmp: afterwards the path leads to the new, empty
    // directory, and only this descriptor still reaches the old one.
    int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The mounts are made private first. Where "/" is shared, the tmpfs would otherwise spread to
    // the machine's own /tmp.
    if (old_tmp < 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=256m") != 0) {
        why = std::string("mount: ") + strerror(errno);
        if (old_tmp >= 0) {
            close(old_tmp);
        }
        return false;
    }
    for (const std::string &tree : trees) {
        // substr(4) drops "/tmp", so "/tmp/work" is reached as "/proc/self/fd/N/work" in the old
        // directory. It is then bound at its former path, where the new tmpfs first needs an empty
        // directory to mount on.
        std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + tree.substr(4);
        if (mkdir(tree.c_str(), 0755) != 0 ||
            mount(from.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            why = "mount " + tree + ": " + strerror(errno);
            close(old_tmp);
            return false;
        }
    }
    close(old_tmp);
    // A new network namespace starts with its loopback down. The socket carries no traffic; it is
    // only a handle for the ioctl calls. The flags are read first so that IFF_UP is added to those
    // already set.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    memcpy(ifr.ifr_name, "lo", 3);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) {
        close(fd);
    }
    if (!up) {
        why = std::string("loopback: ") + strerror(errno);
    }
    return up;
}

// Names the scale only if it differs from the default and the steps only if they were given: seed
// 7 with 200 steps at the default scale gives "build/boardsim --seed 7 --steps 200".
std::string replay(const options &o, unsigned long seed)
{
    std::string r = "build/boardsim --seed " + std::to_string(seed);
    if (o.base.time_scale != boardsim::settings{}.time_scale) {
        char b[32];
        snprintf(b, sizeof b, " --scale %g", o.base.time_scale);
        r += b;
    }
    if (o.base.steps > 0) {
        r += " --steps " + std::to_string(o.base.steps);
    }
    return r;
}

// Runs in the child: the seed's report, as lines, on fd.
void run_child(const options &o, unsigned long seed, int fd)
{
    std::string why;
    std::ostringstream rep;
    if (!private_board(why)) {
        // The report's first line is the verdict; each later line is a key, a space and a value. A
        // skip carries its reason as a violation, so main() prints it like any other.
        rep << "SKIP\nviolation cannot make a private board (root needed): " << why << "\n";
    } else {
        boardsim::settings s = o.base;
        s.seed = seed;
        s.echo = o.verbose;
        s.log_path = o.log_dir + "/boardsim-seed-" + std::to_string(seed) + ".log";
        boardsim::outcome r = boardsim::run_seed(s);
        // main() looks these figures up by the same keys and reads a missing one as 0, so a key
        // renamed on one side only turns its figure into 0 without an error.
        rep << (r.passed ? "PASS" : "FAIL") << "\n"
            << "modems " << r.modems << "\npdu " << r.pdu << "\nsteps " << r.steps << "\njobs "
            << r.jobs << "\nreceived " << r.received << "\nsubmissions " << r.submissions
            << "\ndeliveries " << r.deliveries << "\nexcused " << r.excused << "\nsimulated "
            << r.simulated_s << "\nfds " << r.max_fds << "\nhwm " << r.max_hwm_kb << "\n";
        for (const auto &v : r.violations) {
            rep << "violation " << v << "\n";
        }
    }
    std::string text = rep.str();
    size_t done = 0;
    // write() may take only part of the text, so the loop goes on from what was accepted. On an
    // error the rest is dropped, and a report that lost its verdict counts as failed.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
}

// A child not yet collected. fd is the read end of its pipe; text stays empty until the child has
// ended and main() drains the pipe.
struct running {
    unsigned long seed;
    int fd;
    std::string text;
};

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    fflush(stdout);
    const auto began = std::chrono::steady_clock::now();
    std::map<pid_t, running> children;
    size_t next = 0;
    size_t failed = 0;
    size_t skipped = 0;
    double simulated = 0;
    double board_s = 0; // simulated seconds times modems
    size_t jobs = 0;
    size_t received = 0;
    std::vector<std::string> replays;
    size_t ran = 0;
    // Goes on while seeds may start or children still run. After a failure under --first-failure
    // no new seed starts, but the running ones are still collected and counted.
    while ((next < o.seeds.size() && !(o.first_failure && failed > 0)) || !children.empty()) {
        while (next < o.seeds.size() && static_cast<int>(children.size()) < o.jobs &&
               !(o.first_failure && failed > 0)) {
            unsigned long seed = o.seeds[next++];
            int p[2];
            // Close-on-exec keeps the write end out of programs the child executes. One that
            // outlived the child would otherwise hold the pipe open, and main() would never read
            // to its end.
            if (pipe2(p, O_CLOEXEC) != 0) {
                perror("boardsim: pipe");
                return 2;
            }
            pid_t pid = fork();
            if (pid == 0) {
                close(p[0]);
                run_child(o, seed, p[1]);
                // _exit() leaves out the exit handlers and stdio buffers copied from the parent,
                // which are the parent's to run and flush.
                _exit(0);
            }
            // The parent's copy of the write end must go, or the read loop below would never see
            // the end of the pipe. Closing it before the next fork also keeps it out of later
            // children.
            close(p[1]);
            if (pid < 0) {
                perror("boardsim: fork");
                return 2;
            }
            children[pid] = {seed, p[0], ""};
        }
        // Children write little; read each to its end once it has ended.
        int st = 0;
        // Takes whichever child ends first, so results come in order of completion, not of seeds.
        // As the pipe is read only after this, a report has to fit in the pipe's buffer.
        pid_t done = wait(&st);
        if (done < 0) {
            break;
        }
        auto it = children.find(done);
        if (it == children.end()) {
            continue;
        }
        running r = it->second;
        children.erase(it);
        ++ran;
        char buf[4096];
        ssize_t n;
        while ((n = read(r.fd, buf, sizeof buf)) > 0) {
            r.text.append(buf, static_cast<size_t>(n));
        }
        close(r.fd);
        std::istringstream lines(r.text);
        std::string verdict;
        std::getline(lines, verdict);
        std::map<std::string, double> figures;
        std::vector<std::string> violations;
        std::string l;
        while (std::getline(lines, l)) {
            size_t sp = l.find(' ');
            std::string key = l.substr(0, sp);
            std::string value = sp == std::string::npos ? "" : l.substr(sp + 1);
            if (key == "violation") {
                violations.push_back(value);
            } else {
                figures[key] = atof(value.c_str());
            }
        }
        if (verdict == "SKIP") {
            ++skipped;
        }
        // A PASS alone is not enough: a child that wrote it and then died by a signal or exited
        // with another status still counts as failed.
        bool pass = verdict == "PASS" && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        simulated += figures["simulated"];
        // Weighs the time by modems: 3600 simulated seconds on a board with two modems are one
        // board-hour and two modem-hours.
        board_s += figures["simulated"] * figures["modems"];
        jobs += static_cast<size_t>(figures["jobs"]);
        received += static_cast<size_t>(figures["received"]);
        // The temporary string behind the last argument lives until the whole printf() statement
        // ends, so its c_str() is valid during the call. Storing that pointer in a variable first
        // would leave it dangling.
        printf(
            "seed %lu: %s  %d modem(s)%s, %d steps, %d jobs, %d received, %d submissions, %.0f simulated s, fds<=%d, hwm<=%d kB%s\n",
            r.seed, pass ? "ok" : "FAILED", static_cast<int>(figures["modems"]),
            figures["pdu"] != 0 ? " pdu" : "", static_cast<int>(figures["steps"]),
            static_cast<int>(figures["jobs"]), static_cast<int>(figures["received"]),
            static_cast<int>(figures["submissions"]), figures["simulated"],
            static_cast<int>(figures["fds"]), static_cast<int>(figures["hwm"]),
            figures["excused"] > 0 ? (", " + std::to_string(static_cast<int>(figures["excused"])) +
                                      " repeats after a crash or unplug")
                                         .c_str()
                                   : "");
        if (!pass) {
            ++failed;
            if (violations.empty()) {
                // Shows the raw status from wait(), not an exit code: 9 is an end by SIGKILL, 256
                // an exit with status 1.
                violations.push_back("the seed's process ended without a verdict (status " +
                                     std::to_string(st) + ")");
            }
            for (const auto &v : violations) {
                printf("  violation: %s\n", v.c_str());
            }
            printf("  events: %s/boardsim-seed-%lu.log\n  replay: %s\n", o.log_dir.c_str(), r.seed,
                   replay(o, r.seed).c_str());
            replays.push_back(replay(o, r.seed));
        }
        // Shows each result as it comes and leaves the buffer empty, so that the next fork copies
        // no pending output into a child.
        fflush(stdout);
    }
    // What limits the rate: the seeds wait in real time, so the wall time and the cores used
    // tell whether more seeds fit side by side.
    double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Counts only descendants that ended and were waited for, each by its own parent.
    rusage ru{};
    (void)getrusage(RUSAGE_CHILDREN, &ru);
    double cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    printf(
        "boardsim: %zu seed(s), %zu failed; %.1f simulated board-hours (%.1f modem-hours), %zu jobs, %zu received messages\n",
        ran, failed, simulated / 3600, board_s / 3600, jobs, received);
    if (wall_s > 0) {
        // Simulated seconds per real second equal board-hours per hour: 7200 simulated seconds in
        // 60 s make 120.
        printf("boardsim: %.0f s, %.1f seeds a minute, %.0f board-hours an hour, %.2f cores\n",
               wall_s, static_cast<double>(ran) * 60 / wall_s, simulated / wall_s, cpu_s / wall_s);
    }
    if (o.first_failure && next < o.seeds.size()) {
        printf("boardsim: stopped at the first failure, %zu seed(s) not run\n",
               o.seeds.size() - next);
    }
    for (const auto &r : replays) {
        printf("  %s\n", r.c_str());
    }
    // A skipped seed is counted in failed too, so this test must come before the one on failed.
    // Three seeds all skipped give 77; two skipped and one passed give 1.
    if (skipped == ran) {
        return 77; // no seed could run here: a skip, not a failure
    }
    return failed == 0 ? 0 : 1;
}
