// bolmctl: the operator's view of the board's message daemons. It speaks only the daemons'
// own interfaces: status bytes, pid records, statistics files after SIGUSR1, command
// datagrams, the re-register request file, and (when their owners do not run) the SMS
// server's socket and the load distributor's FIFO. BOLM_ROOT moves every path as for the
// daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common-quillpost/paths.h"
#include "tools/bolmctl/board.h"
#include "tools/bolmctl/config_check.h"

namespace
{

using namespace bolmctl;

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1; // the operation failed, or a modem is not running
constexpr int exit_usage = 2;
constexpr int exit_unconfirmed = 3; // handed over, but its effect was not seen in time

constexpr size_t max_signal_cmd_len = 49;
constexpr size_t max_datagram_len = 5119;
// Spent per modem: status or watch on a board of eight modems whose daemons run but do not rewrite
// their files waits up to 8 * 3 = 24 seconds in all.
constexpr double stats_wait_s = 3;

// Set on SIGINT and SIGTERM and tested by the loops in outcome_listener::wait, run_reregister and
// run_watch, so that they end through their normal returns and destructors still run. volatile
// sig_atomic_t is a type a signal handler may write; printing or allocating does not belong in the
// handler.
volatile sig_atomic_t interrupted = 0;
void on_interrupt(int)
{
    interrupted = 1;
}

// One row of the table behind lookup, usage text and dispatch. name is matched exactly and is also
// what each run function passes to find_verb. run gets the arguments after the verb in a vector it
// may change, and its result becomes the exit status of the process.
struct verb {
    const char *name;
    const char *args;
    const char *help;
    int (*run)(std::vector<std::string> &args);
};
// The verbs, defined at the end, after the functions they run.
const verb *verb_table(size_t *count);

void usage(std::ostream &out)
{
    out << "usage: bolmctl VERB [ARGS]   (bolmctl VERB --help for one verb)\n\n";
    size_t count = 0;
    const verb *verbs = verb_table(&count);
    for (size_t i = 0; i < count; ++i) {
        out << "  " << verbs[i].name << " " << verbs[i].args << "\n";
    }
    out << "\nMODEM is 0-7, a letter a-h, ttyMU1x or /dev/ttyMU1x. BOLM_ROOT moves every\n"
           "path as for the daemon. Exit status: 0 done, 1 failed or modem not running,\n"
           "2 usage, 3 handed over but not confirmed in time.\n";
}

int fail(const std::string &why)
{
    std::cerr << "bolmctl: " << why << "\n";
    return exit_failed;
}

// The counterpart of fail for a wrong call: it adds the verb's argument line and yields 2 instead
// of 1, so a script can tell a mistyped command from a modem that is down.
int bad_usage(const verb &v, const std::string &why)
{
    std::cerr << "bolmctl " << v.name << ": " << why << "\nusage: bolmctl " << v.name << " "
              << v.args << "\n";
    return exit_usage;
}

// The verb of that name, or null.
const verb *lookup_verb(const char *name)
{
    size_t count = 0;
    const verb *verbs = verb_table(&count);
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(verbs[i].name, name) == 0) {
            return &verbs[i];
        }
    }
    return nullptr;
}

// For the verbs' own use: their names are in the table.
const verb &find_verb(const char *name)
{
    // The lookup is dereferenced without a test, so the name must match a row exactly. When a verb
    // is renamed in the table, the string in its run function has to change with it.
    return *lookup_verb(name);
}

// Takes "--name VALUE" out of args; false when absent. A value that is not a number fails.
bool take_number_option(std::vector<std::string> &args, const std::string &name, double *out,
                        std::string *error)
{
    // False covers both an absent option and a bad value, and error tells them apart: it is
    // written for a bad value and left alone otherwise. Callers therefore start with an empty
    // error and test both. out keeps its default when the option is absent.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != name) {
            continue;
        }
        char *end = nullptr;
        // An option at the very end has no value; the empty text stands in for it and is refused
        // below. Past that test element i + 1 is known to exist, which the erase of two elements
        // relies on.
        const char *text = i + 1 < args.size() ? args[i + 1].c_str() : "";
        double v = strtod(text, &end);
        if (*text == '\0' || *end != '\0' || v < 0) {
            *error = name + " needs a number 0 or more";
            return false;
        }
        *out = v;
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return true;
    }
    return false;
}

// Removing the flag leaves the positional arguments at fixed indexes, so run_send can read args[0]
// to args[2] wherever the flag stood. One occurrence is removed per call.
bool take_flag(std::vector<std::string> &args, const std::string &name)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            args.erase(args.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

// A MODEM argument whose daemon runs; otherwise the error is printed and -1 returned.
int running_modem(const verb &v, const std::string &arg, int *status)
{
    // The text is parsed before the daemon is looked for, so a mistyped modem ends with status 2
    // and a stopped daemon with 1. status is written on these two failures and not on success, so
    // callers read it when the result is negative.
    int modem = parse_modem(arg);
    if (modem < 0) {
        *status = bad_usage(v, "not a modem: " + arg);
        return -1;
    }
    std::string why = not_running_reason(modem);
    if (!why.empty()) {
        *status = fail(why);
        return -1;
    }
    return modem;
}

const char *status_meaning(char byte)
{
    // The cases are characters: '0' is the byte 48 and means disabled, while the byte 0 is
    // status_byte's sign for a missing segment and is handled by print_modem_status.
    switch (byte) {
    case '1':
        return "enabled";
    case '0':
        return "disabled";
    default:
        return "unknown";
    }
}

// ---- status ----

void print_modem_status(std::ostream &out, int modem)
{
    std::string why;
    char byte = status_byte(modem, &why);
    out << "modem " << modem << "  " << tty_of_modem(modem) << "  port "
        << command_port_of_modem(modem) << "\n";
    if (byte == 0) {
        out << "  status byte:  none (" << why << ")\n";
    } else {
        out << "  status byte:  " << byte << " (" << status_meaning(byte) << ")\n";
    }
    unsigned pid16 = 0;
    std::string rec_path;
    bool has_record = pid_record(modem, &pid16, &rec_path);
    if (has_record) {
        out << "  pid record:   " << rec_path << " pid " << pid16 << " (low 16 bits)\n";
    } else {
        out << "  pid record:   none\n";
    }
    pid_t pid = daemon_pid(modem);
    if (pid > 0) {
        out << "  daemon:       running, pid " << pid;
        // The record holds 16 bits, so the live pid is cut to the same width first: 70000 & 0xffff
        // is 4464, and a record of 4464 agrees with it. Without the mask a pid above 65535 would
        // be reported as a mismatch.
        if (has_record && (static_cast<unsigned>(pid) & 0xffffu) != pid16) {
            out << " (the pid record names another process)";
        }
        out << "\n";
    } else {
        out << "  daemon:       not running\n";
    }
    // The pid test comes first so that the -1 of a stopped daemon is not passed on to be
    // signalled. The read has to follow the refresh, or the old text would be shown as fresh.
    bool fresh = pid > 0 && refresh_stats(modem, pid, stats_wait_s);
    stats_file s = read_stats(modem);
    if (!s.present) {
        out << "  statistics:   none\n";
        return;
    }
    out << "  statistics:   "
        << (fresh     ? "fresh (after SIGUSR1)"
            : pid > 0 ? "as last written (no rewrite after SIGUSR1)"
                      : "as last written")
        << "\n";
    std::istringstream lines(s.text);
    std::string line;
    while (std::getline(lines, line)) {
        out << "    " << line << "\n";
    }
}

int run_status(std::vector<std::string> &args)
{
    const verb &v = find_verb("status");
    int modems = number_of_modems();
    std::vector<int> which;
    // All arguments are parsed before the first line is printed, so one bad name gives a usage
    // error and no partial report. A modem from 0 to 7 is accepted even when the board has fewer,
    // and one named twice is shown twice.
    for (const auto &a : args) {
        int m = parse_modem(a);
        if (m < 0) {
            return bad_usage(v, "not a modem: " + a);
        }
        which.push_back(m);
    }
    if (which.empty()) {
        for (int m = 0; m < modems; ++m) {
            which.push_back(m);
        }
    }
    std::cout << "board: " << modems << " modem(s)\n";
    int status = exit_ok;
    for (int m : which) {
        print_modem_status(std::cout, m);
        if (daemon_pid(m) <= 0) {
            status = exit_failed;
        }
    }
    return status;
}

// ---- send ----

// Where the outcome of a job can be seen without taking it from a running peer.
struct outcome_listener {
    int fd = -1;
    std::string partial; // an unfinished FIFO line
    std::string where;

    // The object owns fd, so each return of run_send closes the FIFO, the early one after a failed
    // send included. A copy of the object would close it twice.
    ~outcome_listener()
    {
        if (fd >= 0) {
            close(fd);
        }
    }

    // The FIFO when no load distributor reads it; false otherwise: the outcome is the
    // peers'. The SMS server's socket is never taken, even when free: received messages
    // would reach bolmctl and the daemon would count them as handed on.
    bool open()
    {
        // A second reader would take lines from the load distributor: only when there is none.
        std::string fifo = board_path("/var/run/LD_FIFO");
        // A non-blocking open for writing succeeds when some process has the FIFO open for reading
        // and fails with ENXIO when none has, so it works as a probe that takes no data. Any other
        // error, such as a missing FIFO, leaves nothing to listen on.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) {
            close(w);
            return false;
        }
        if (errno != ENXIO) {
            return false;
        }
        fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        where = "the load distributor's FIFO " + fifo;
        return fd >= 0;
    }

    // Waits for the outcome of job id on modem. Returns 0 when sent, 4 when failed, or -1 on
    // time-out or interruption. Anything
    // else that arrives is shown: with its owner away it would be lost unseen.
    int wait(int modem, unsigned id, double timeout_s)
    {
        // For modem 2 and job 7 the prefix is "Msg_Modem:2:" and the suffix ":7". The line
        // "Msg_Modem:2:1:7" matches both; its character at index 12 is '1', so the result is 0,
        // and another character there gives 4. The colon in the suffix keeps job 7 from matching a
        // line that ends in ":17".
        std::string line_prefix = "Msg_Modem:" + std::to_string(modem) + ":";
        std::string line_suffix = ":" + std::to_string(id);
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
        while (!interrupted) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                return -1;
            }
            pollfd p{fd, POLLIN, 0};
            // Slices of at most 200 ms bound the delay when a signal arrives just after the loop
            // tested interrupted. A signal during poll makes it return -1, which leads back to
            // that test as a time-out does.
            int r = poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
            if (r <= 0) {
                continue;
            }
            char buf[8192];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                // No writer for the moment: poll would report the hang-up at once.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            partial.append(buf, static_cast<size_t>(n));
            size_t nl = 0;
            // One read may bring several lines or end inside one. Complete lines are taken off the
            // front and the rest stays in partial: if the data ends in "Msg_M", those five
            // characters wait for the next read.
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::string line = partial.substr(0, nl);
                partial.erase(0, nl + 1);
                if (line.rfind(line_prefix, 0) == 0 && line.size() > line_suffix.size() &&
                    line.compare(line.size() - line_suffix.size(), line_suffix.size(),
                                 line_suffix) == 0) {
                    return line[line_prefix.size()] == '1' ? 0 : 4;
                }
                std::cout << "read for the load distributor: " << line << "\n";
            }
        }
        return -1;
    }
};

int run_send(std::vector<std::string> &args)
{
    const verb &v = find_verb("send");
    std::string error;
    // The pid makes the default differ between calls running at the same time, and the modulo
    // keeps it below 4000000000, inside 32 bits. Pid 1234 gives job 3000001234.
    double id_d = 3000000000.0 + static_cast<double>(getpid() % 1000000000);
    double timeout_s = 120;
    if (!take_number_option(args, "--id", &id_d, &error) && !error.empty()) {
        return bad_usage(v, error);
    }
    if (!take_number_option(args, "--timeout", &timeout_s, &error) && !error.empty()) {
        return bad_usage(v, error);
    }
    bool no_wait = take_flag(args, "--no-wait");
    if (args.size() < 3) {
        return bad_usage(v, "needs MODEM, NUMBER and TEXT");
    }
    // The range is tested before the cast, since converting a double that unsigned cannot hold is
    // undefined. The round trip then refuses fractions: 7.5 becomes 7 and differs. A double holds
    // 32-bit whole numbers exactly, so no valid id is lost.
    if (id_d < 1 || id_d >= 4294967295.0 ||
        id_d != static_cast<double>(static_cast<unsigned>(id_d))) {
        return bad_usage(v, "--id needs a whole number 1-4294967294");
    }
    unsigned id = static_cast<unsigned>(id_d);
    const std::string &number = args[1];
    // One digit is enough, so "+1 555" passes. The separator of the datagram's fields is refused
    // because a number containing it would shift the fields behind it.
    if (number.find_first_of("0123456789") == std::string::npos ||
        number.find("^|^") != std::string::npos) {
        return bad_usage(v, "not a phone number: " + number);
    }
    std::string text = args[2];
    for (size_t i = 3; i < args.size(); ++i) {
        text += " " + args[i];
    }
    // Job 7 to 5551234 with the text hello gives "message 7^|^5551234^|^0^|^5^|^hello". The fourth
    // field is the text's length in bytes, so it is computed after the words are joined.
    std::string datagram = "message " + std::to_string(id) + "^|^" + number + "^|^0^|^" +
                           std::to_string(text.size()) + "^|^" + text;
    if (datagram.size() > max_datagram_len) {
        return bad_usage(v, "the text is too long for one command datagram");
    }
    int status = exit_ok;
    int modem = running_modem(v, args[0], &status);
    if (modem < 0) {
        return status;
    }
    // The FIFO is opened before the datagram goes out; the other way round, an outcome written at
    // once could be missed. With --no-wait it is not opened at all.
    outcome_listener listener;
    bool watching = !no_wait && listener.open();
    std::string err = send_command(modem, datagram);
    if (!err.empty()) {
        return fail(err);
    }
    std::cout << "job " << id << " handed to modem " << modem << "\n";
    if (no_wait) {
        return exit_ok;
    }
    if (!watching) {
        std::cout << "the load distributor reads the FIFO: the outcome goes to the peers\n";
        return exit_ok;
    }
    std::cout << "waiting for the outcome on " << listener.where << "\n";
    int outcome = listener.wait(modem, id, timeout_s);
    switch (outcome) {
    case 0:
        std::cout << "job " << id << ": sent\n";
        return exit_ok;
    case -1:
        std::cout << "job " << id << ": no outcome within " << timeout_s << " s\n";
        return exit_unconfirmed;
    default:
        std::cout << "job " << id << ": failed\n";
        return exit_failed;
    }
}

// ---- commands to a running daemon ----

int send_to_running(const verb &v, const std::string &modem_arg, const std::string &datagram,
                    const std::string &done)
{
    // Shared by reset, signal-cmd and dialing-limit, which check their other arguments first. done
    // is printed once the datagram has been sent without error; no answer is read, so it does not
    // prove that the daemon acted on it.
    int status = exit_ok;
    int modem = running_modem(v, modem_arg, &status);
    if (modem < 0) {
        return status;
    }
    std::string err = send_command(modem, datagram);
    if (!err.empty()) {
        return fail(err);
    }
    std::cout << "modem " << modem << ": " << done << "\n";
    return exit_ok;
}

int run_reset(std::vector<std::string> &args)
{
    const verb &v = find_verb("reset");
    if (args.size() != 1) {
        return bad_usage(v, "needs MODEM");
    }
    return send_to_running(v, args[0], "cmd reset_modem", "reset requested");
}

int run_signal_cmd(std::vector<std::string> &args)
{
    const verb &v = find_verb("signal-cmd");
    if (args.size() != 2) {
        return bad_usage(v, "needs MODEM and one AT command");
    }
    const std::string &cmd = args[1];
    if (cmd.size() < 2 || strncasecmp(cmd.c_str(), "AT", 2) != 0) {
        return bad_usage(v, "not an AT command: " + cmd);
    }
    if (cmd.size() > max_signal_cmd_len) {
        return bad_usage(v, "longer than " + std::to_string(max_signal_cmd_len) + " characters");
    }
    for (char c : cmd) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
            return bad_usage(v, "only printable characters without blanks");
        }
    }
    return send_to_running(v, args[0], "cmd signal_strength_cmd " + cmd,
                           "signal query command set to " + cmd + " (until the daemon restarts)");
}

int run_dialing_limit(std::vector<std::string> &args)
{
    const verb &v = find_verb("dialing-limit");
    if (args.size() != 2) {
        return bad_usage(v, "needs MODEM and N");
    }
    const std::string &n = args[1];
    // Nine digits at most keep the value within int, as 999999999 is below 2147483647, so atoi
    // cannot overflow. The digit test also refuses signs and blanks.
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
        return bad_usage(v, "N is a whole number 0 or more (0: no limit)");
    }
    // The detour through int drops leading zeros: "007" is sent as 7, and "000" becomes "0", which
    // the choice of message below depends on.
    std::string limit = std::to_string(atoi(n.c_str()));
    return send_to_running(v, args[0], "cmd set_international_num_dial " + limit,
                           limit == "0"
                               ? "no digit limit (until the daemon restarts)"
                               : "at most " + limit + " digits (until the daemon restarts)");
}

int run_reregister(std::vector<std::string> &args)
{
    const verb &v = find_verb("reregister");
    std::string error;
    double timeout_s = 10;
    if (!take_number_option(args, "--timeout", &timeout_s, &error) && !error.empty()) {
        return bad_usage(v, error);
    }
    if (args.size() != 1) {
        return bad_usage(v, "needs MODEM");
    }
    int status = exit_ok;
    int modem = running_modem(v, args[0], &status);
    if (modem < 0) {
        return status;
    }
    std::string path = board_path("/var/run/reregister_now." + std::to_string(modem));
    // The file's existence is the request, and nothing is written to it. Without O_EXCL a request
    // that is already pending is no error; this call then waits on the same file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail(path + ": " + strerror(errno));
    }
    close(fd);
    std::cout << "modem " << modem << ": re-registration requested (" << path << ")\n";
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    // The request counts as taken up when the file is gone. After a time-out or an interruption
    // the file is left in place, so the request still stands although the status is 3.
    while (std::chrono::steady_clock::now() < deadline && !interrupted) {
        if (access(path.c_str(), F_OK) != 0) {
            std::cout << "modem " << modem << ": the daemon took the request up\n";
            return exit_ok;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << "modem " << modem << ": request still pending after " << timeout_s
              << " s (the daemon takes it up between two exchanges)\n";
    return exit_unconfirmed;
}

// ---- check-config ----

int run_check_config(std::vector<std::string> &args)
{
    const verb &v = find_verb("check-config");
    if (!args.empty()) {
        return bad_usage(v, "takes no arguments");
    }
    int bad = check_config(std::cout, number_of_modems());
    std::cout << (bad == 0 ? "every value is valid\n"
                           : std::to_string(bad) + " value(s) not valid for their key\n");
    return bad == 0 ? exit_ok : exit_failed;
}

// ---- watch ----

int run_watch(std::vector<std::string> &args)
{
    const verb &v = find_verb("watch");
    std::string error;
    double interval_s = 5;
    double rounds = 0;
    if (!take_number_option(args, "--interval", &interval_s, &error) && !error.empty()) {
        return bad_usage(v, error);
    }
    if (!take_number_option(args, "--count", &rounds, &error) && !error.empty()) {
        return bad_usage(v, error);
    }
    if (!args.empty()) {
        return bad_usage(v, "unknown argument: " + args[0]);
    }
    // An interval of 0 passes the option check; this lower bound keeps it from sending the daemons
    // SIGUSR1 without a pause.
    if (interval_s < 1) {
        interval_s = 1;
    }
    bool terminal = isatty(STDOUT_FILENO) != 0;
    // rounds stays 0 without --count, and the loop then runs until a signal. A fraction is cut:
    // 2.9 gives two rounds.
    for (long round = 0; !interrupted && (rounds == 0 || round < static_cast<long>(rounds));
         ++round) {
        int modems = number_of_modems();
        // A round is collected in memory and written in one go, because the refreshes may take
        // seconds. The sequence that clears a terminal is part of the same text, so the old table
        // stays visible until the new one is ready.
        std::ostringstream screen;
        if (terminal) {
            screen << "\033[H\033[2J";
        }
        time_t now = time(nullptr);
        char stamp[32] = "";
        strftime(stamp, sizeof stamp, "%F %T", localtime(&now));
        screen << "bolmctl watch  " << stamp << "  every " << interval_s << " s\n";
        char head[160];
        snprintf(head, sizeof head, "%-5s %-13s %-6s %-8s %-8s %-8s %-9s %-9s %s\n", "modem", "tty",
                 "status", "daemon", "signal", "sent", "send/min", "recv/min", "sim");
        screen << head;
        for (int m = 0; m < modems; ++m) {
            std::string why;
            char byte = status_byte(m, &why);
            pid_t pid = daemon_pid(m);
            if (pid > 0) {
                (void)refresh_stats(m, pid, stats_wait_s);
            }
            stats_file s = read_stats(m);
            auto field = [&](const char *key) {
                std::string value = s.present ? stats_value(s.text, key) : "";
                return value.empty() ? std::string("-") : value;
            };
            char row[256];
            // The strings behind these c_str() calls are temporaries that live until this
            // statement ends, so none of the pointers may be kept beyond it.
            snprintf(row, sizeof row, "%-5d %-13s %-6s %-8s %-8s %-8s %-9s %-9s %s\n", m,
                     tty_of_modem(m).c_str(), byte == 0 ? "-" : std::string(1, byte).c_str(),
                     pid > 0 ? "running" : "stopped", field("sigVal").c_str(),
                     field("smsCount").c_str(), field("send_rate").c_str(),
                     field("recv_rate").c_str(), field("sim_status").c_str());
            screen << row;
        }
        std::cout << screen.str() << std::flush;
        if (rounds != 0 && round + 1 >= static_cast<long>(rounds)) {
            break;
        }
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(interval_s * 1000));
        // Short sleeps let Ctrl-C end the pause within about a tenth of a second. The interval
        // starts after the table is printed, so the time spent on refreshes comes on top of it.
        while (!interrupted && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return exit_ok;
}

// The order here is the order in the usage text. The table stands below the run functions it
// points to, and they reach it through verb_table, which is declared near the top for that reason.
const verb verbs_table[] = {
    {"status", "[MODEM...]",
     "For each modem (all of the board by default): status byte, pid record, whether its\n"
     "daemon runs, and its statistics file, fresh after SIGUSR1 when the daemon runs.\n"
     "Exit status 1 when a modem shown has no running daemon.",
     run_status},
    {"send", "[--id N] [--timeout S] [--no-wait] MODEM NUMBER TEXT...",
     "Hands a 7-bit text message to the modem's daemon as a message command (job id N, by\n"
     "default one above 3000000000 from bolmctl's pid) and waits up to S seconds (120) for\n"
     "its outcome: on the SMS server's socket when no SMS server holds it, else on the load\n"
     "distributor's FIFO when nobody reads it; with both peers running the outcome is\n"
     "theirs. While bolmctl stands in for a peer, whatever else reaches it is printed.\n"
     "Exit status 0 sent, 1 failed, 3 no outcome in time.",
     run_send},
    {"reset", "MODEM", "Asks the modem's daemon to reset its modem (cmd reset_modem).", run_reset},
    {"reregister", "[--timeout S] MODEM",
     "Creates the modem's re-register request file and waits up to S seconds (10) for the\n"
     "daemon to take it up (it then re-registers with AT+CFUN=1). Exit status 3 when still\n"
     "pending.",
     run_reregister},
    {"signal-cmd", "MODEM AT-COMMAND",
     "Replaces the AT command the daemon queries the signal strength with (AT+CSQ by\n"
     "default) until the daemon restarts. At most 49 printable characters, no blanks.",
     run_signal_cmd},
    {"dialing-limit", "MODEM N",
     "Sets the most digits a destination number may have (0: no limit) until the daemon\n"
     "restarts; /var/config/international_dialing holds the lasting setting.",
     run_dialing_limit},
    {"check-config", "",
     "Reads every configuration file the daemons read and shows each key's value, whether\n"
     "it is valid and what the daemon falls back to. Exit status 1 when a value is invalid.",
     run_check_config},
    {"watch", "[--interval S] [--count N]",
     "Shows status byte, signal, counts and rates of every modem, refreshed every S seconds\n"
     "(5); stops after N rounds when given, else at Ctrl-C.",
     run_watch},
};

const verb *verb_table(size_t *count)
{
    *count = sizeof verbs_table / sizeof verbs_table[0];
    return verbs_table;
}

} // namespace

int main(int argc, char **argv)
{
    const char *root = getenv("BOLM_ROOT");
    // This has to come before a verb runs, since the paths the verbs open depend on the root. When
    // BOLM_ROOT is unset, a null pointer is passed on.
    set_fixed_path_root(root);
    struct sigaction sa {
    };
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGINT, &sa, nullptr);
    (void)sigaction(SIGTERM, &sa, nullptr);
    // A write to a pipe or socket whose other end has gone then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    if (argc < 2) {
        usage(std::cerr);
        return exit_usage;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        usage(std::cout);
        return exit_ok;
    }
    if (first == "--version") {
        std::cout << "bolmctl " << BOLM_VERSION << "\n";
        return exit_ok;
    }
    const verb *v = lookup_verb(argv[1]);
    if (v == nullptr) {
        std::cerr << "bolmctl: unknown verb: " << first << "\n";
        usage(std::cerr);
        return exit_usage;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    // Help is looked for in all arguments before the verb runs, so "reset 0 --help" prints the
    // text and sends nothing.
    for (const auto &a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << "usage: bolmctl " << v->name << " " << v->args << "\n\n"
                      << v->help << "\n";
            return exit_ok;
        }
    }
    return v->run(args);
}
