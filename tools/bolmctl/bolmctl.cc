// bolmctl: the operator's view of the board's message daemons. It speaks only the daemons'
// own interfaces: status bytes, pid records, statistics files after SIGUSR1, command
// datagrams, the re-register request file and the daemons' own state files. It never reads
// the SMS server's socket or the load distributor's FIFO. BOLM_ROOT moves every path as for
// the daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The daemon's own state file: what it serves now, its queue and its last job outcomes.
std::string read_state_file(int modem)
{
    std::ifstream in(board_path("/var/run/bolm_state_modem" + std::to_string(modem)));
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

// The state word and detail of a modem, or "stopped" when no daemon serves it.
void modem_state_of(int modem, pid_t pid, std::string *word, std::string *detail,
                    std::string *queue)
{
    std::string file = pid > 0 ? read_state_file(modem) : std::string();
    if (pid <= 0) {
        *word = "stopped";
        *detail = "no bolm process serves it";
    } else if (file.empty()) {
        *word = "starting";
        *detail = "no state published yet (start-up waits for its peers)";
    } else {
        *word = stats_value(file, "state");
        *detail = stats_value(file, "detail");
    }
    *queue = file.empty() ? std::string() : stats_value(file, "queue");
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
        if (has_record && (static_cast<unsigned>(pid) & 0xffffu) != pid16) {
            out << " (the pid record names another process)";
        }
        out << "\n";
    } else {
        out << "  daemon:       not running\n";
    }
    std::string word;
    std::string detail;
    std::string queue;
    modem_state_of(modem, pid, &word, &detail, &queue);
    out << "  state:        " << word << " (" << detail << ")\n";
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

// Code points of UTF-8 text; false when it is not valid UTF-8.
bool utf8_code_points(const std::string &text, std::vector<unsigned> *out)
{
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + static_cast<size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
            return false;
        }
        unsigned cp = extra == 0 ? c : c & (0x3fu >> extra);
        for (int k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3f);
        }
        out->push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

// Characters the 7-bit message command carries as they are: printable ASCII but those the
// GSM alphabet lacks or holds only in its extension table, and the line feed.
bool seven_bit_safe(unsigned cp)
{
    if (cp == '\n') {
        return true;
    }
    return cp >= 0x20 && cp < 0x7f && strchr("`[]{}~^|\\", static_cast<int>(cp)) == nullptr;
}

// The message command's encoding and text: 0 and the text as it is when every character is
// safe in 7 bits, else 2 and UCS-2 as hex digits. Empty on a character UCS-2 cannot carry.
bool encode_text(const std::string &text, int *enc, std::string *body, std::string *why)
{
    std::vector<unsigned> cps;
    if (!utf8_code_points(text, &cps)) {
        *why = "the text is not valid UTF-8";
        return false;
    }
    if (std::all_of(cps.begin(), cps.end(), seven_bit_safe)) {
        *enc = 0;
        *body = text;
        return true;
    }
    std::string hex;
    for (unsigned cp : cps) {
        if (cp > 0xffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            char bad[16];
            snprintf(bad, sizeof bad, "U+%04X", cp);
            *why =
                std::string("the character ") + bad + " fits neither the 7-bit alphabet nor UCS-2";
            return false;
        }
        char quad[8];
        snprintf(quad, sizeof quad, "%04X", cp);
        hex += quad;
    }
    *enc = 2;
    *body = hex;
    return true;
}

// Waits for the outcome of job id in the daemon's state file, which takes nothing from the
// peers. Returns 0 sent, 1 failed, -1 no outcome in time; answer: the modem's refusal.
int wait_for_outcome(int modem, unsigned id, double timeout_s, std::string *answer)
{
    std::string prefix = "outcome=" + std::to_string(id) + " ";
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    while (!interrupted && std::chrono::steady_clock::now() < deadline) {
        std::istringstream lines(read_state_file(modem));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind(prefix, 0) != 0) {
                continue;
            }
            // outcome=ID SUCCESS STATUS ANSWER
            std::istringstream fields(line.substr(prefix.size()));
            int success = 0;
            int status = 0;
            fields >> success >> status;
            std::getline(fields, *answer);
            answer->erase(0, answer->find_first_not_of(' '));
            return success == 1 ? 0 : 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

int run_send(std::vector<std::string> &args)
{
    const verb &v = find_verb("send");
    std::string error;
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
    if (id_d < 1 || id_d >= 4294967295.0 ||
        id_d != static_cast<double>(static_cast<unsigned>(id_d))) {
        return bad_usage(v, "--id needs a whole number 1-4294967294");
    }
    unsigned id = static_cast<unsigned>(id_d);
    const std::string &number = args[1];
    if (number.find_first_of("0123456789") == std::string::npos ||
        number.find("^|^") != std::string::npos) {
        return bad_usage(v, "not a phone number: " + number);
    }
    std::string text = args[2];
    for (size_t i = 3; i < args.size(); ++i) {
        text += " " + args[i];
    }
    int enc = 0;
    std::string body;
    if (!encode_text(text, &enc, &body, &error)) {
        return bad_usage(v, error + "; nothing was sent");
    }
    std::string datagram = "message " + std::to_string(id) + "^|^" + number + "^|^" +
                           std::to_string(enc) + "^|^" + std::to_string(body.size()) + "^|^" + body;
    if (datagram.size() > max_datagram_len) {
        return bad_usage(v, "the text is too long for one command datagram");
    }
    int status = exit_ok;
    int modem = running_modem(v, args[0], &status);
    if (modem < 0) {
        return status;
    }
    std::string err = send_command(modem, datagram);
    if (!err.empty()) {
        return fail(err);
    }
    std::cout << "job " << id << " handed to modem " << modem
              << (enc == 0 ? " (7-bit text)" : " (UCS-2: the text is not 7-bit)") << "\n";
    if (no_wait) {
        return exit_ok;
    }
    std::string answer;
    int outcome = wait_for_outcome(modem, id, timeout_s, &answer);
    switch (outcome) {
    case 0:
        std::cout << "job " << id << ": sent\n";
        return exit_ok;
    case -1:
        std::cout << "job " << id << ": no outcome within " << timeout_s << " s\n";
        return exit_unconfirmed;
    default:
        std::cout << "job " << id << ": failed: "
                  << (answer.empty() ? "refused by the daemon (see its log)" : answer) << "\n";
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
    std::cout
        << (bad == 0
                ? "every value is valid and every line is read\n"
                : std::to_string(bad) +
                      " problem(s): values the daemon warns about, lines it does not read, files it cannot read\n");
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
    bool csv = take_flag(args, "--csv");
    if (!args.empty()) {
        return bad_usage(v, "unknown argument: " + args[0]);
    }
    if (interval_s < 1) {
        interval_s = 1;
    }
    bool terminal = !csv && isatty(STDOUT_FILENO) != 0;
    if (csv) {
        std::cout
            << "time,modem,tty,status_byte,daemon,state,queue,signal,sent,send_rate,recv_rate,sim_status,detail\n";
    }
    for (long round = 0; !interrupted && (rounds == 0 || round < static_cast<long>(rounds));
         ++round) {
        int modems = number_of_modems();
        std::ostringstream screen;
        if (terminal) {
            screen << "\033[H\033[2J";
        }
        time_t now = time(nullptr);
        char stamp[32] = "";
        strftime(stamp, sizeof stamp, "%F %T", localtime(&now));
        if (!csv) {
            screen << "bolmctl watch  " << stamp << "  every " << interval_s << " s\n";
            char head[160];
            snprintf(head, sizeof head, "%-5s %-13s %-6s %-8s %-8s %-8s %-9s %-9s %-6s %s\n",
                     "modem", "tty", "status", "daemon", "signal", "sent", "send/min", "recv/min",
                     "queue", "state");
            screen << head;
        }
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
            std::string word;
            std::string detail;
            std::string queue;
            modem_state_of(m, pid, &word, &detail, &queue);
            if (queue.empty()) {
                queue.assign(1, '-');
            }
            std::string byte_text = byte == 0 ? "-" : std::string(1, byte);
            if (csv) {
                // Fields never hold a comma but the free texts: those are quoted.
                auto quoted = [](const std::string &t) {
                    std::string q = "\"";
                    for (char c : t) {
                        q += c == '"' ? std::string("\"\"") : std::string(1, c);
                    }
                    return q + "\"";
                };
                screen << now << "," << m << "," << tty_of_modem(m) << "," << byte_text << ","
                       << (pid > 0 ? "running" : "stopped") << "," << word << "," << queue << ","
                       << field("sigVal") << "," << field("smsCount") << "," << field("send_rate")
                       << "," << field("recv_rate") << "," << quoted(field("sim_status")) << ","
                       << quoted(detail) << "\n";
                continue;
            }
            char row[320];
            snprintf(row, sizeof row, "%-5d %-13s %-6s %-8s %-8s %-8s %-9s %-9s %-6s %s (%s)\n", m,
                     tty_of_modem(m).c_str(), byte_text.c_str(), pid > 0 ? "running" : "stopped",
                     field("sigVal").c_str(), field("smsCount").c_str(), field("send_rate").c_str(),
                     field("recv_rate").c_str(), queue.c_str(), word.c_str(), detail.c_str());
            screen << row;
        }
        std::cout << screen.str() << std::flush;
        if (rounds != 0 && round + 1 >= static_cast<long>(rounds)) {
            break;
        }
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(interval_s * 1000));
        while (!interrupted && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return exit_ok;
}

const verb verbs_table[] = {
    {"status", "[MODEM...]",
     "For each modem (all of the board by default): status byte, pid record, whether its\n"
     "daemon runs, its state (port-gone, not-answering, sim-missing, sim-inactive,\n"
     "resetting, serving, with the queue's length) from /var/run/bolm_state_modemN, and its\n"
     "statistics file, fresh after SIGUSR1 when the daemon runs.\n"
     "Exit status 1 when a modem shown has no running daemon.",
     run_status},
    {"send", "[--id N] [--timeout S] [--no-wait] MODEM NUMBER TEXT...",
     "Hands a text message to the modem's daemon as a message command (job id N, by default\n"
     "one above 3000000000 from bolmctl's pid): as 7-bit text when every character is plain\n"
     "ASCII the GSM alphabet holds, else as UCS-2 (a character beyond UCS-2 is refused and\n"
     "nothing is sent). Then waits up to S seconds (120) for its outcome in the daemon's\n"
     "state file /var/run/bolm_state_modemN, which takes nothing from the SMS server or the\n"
     "load distributor; a failure names the modem's answer (e.g. +CMS ERROR: 38).\n"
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
     "Reads every configuration file the daemons read, with the daemon's own readers and\n"
     "judges, and shows each key's value (control bytes escaped), whether it is valid and\n"
     "what the daemon falls back to; lines the daemon does not read (a key in capitals,\n"
     "blanks before it or around \"=\", a second line for a key) and files it cannot read.\n"
     "Exit status 1 whenever the daemon would warn about a value or not read a line.",
     run_check_config},
    {"watch", "[--interval S] [--count N] [--csv]",
     "Shows status byte, signal, counts, rates, queue and state of every modem, refreshed\n"
     "every S seconds (5); stops after N rounds when given, else at Ctrl-C. With --csv: one\n"
     "header line, then one comma-separated line per modem and round (time in seconds since\n"
     "the epoch, modem, tty, status_byte, daemon, state, queue, signal, sent, send_rate,\n"
     "recv_rate, sim_status, detail), for monitoring.",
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
