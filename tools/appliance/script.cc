/*
 * Takes one line of text at a time and turns it into calls on the appliance, which owns the
 * daemons, the simulated modems and the event list. A line is split into words to pick and check a
 * command, while free text is cut out of the original line so that its blanks survive. The branch
 * for the command then returns OK or QUIT, or stores a reason and returns FAILED. The waiting
 * commands share a mark and a set of per-kind cursors, both indexes into the appliance's event
 * list, so their outcome depends on the commands run before them.
 */
#include "tools/appliance/script.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace simapp
{

namespace
{
// Nothing ties this text to the branches of interpreter::run, which carry their own usage
// messages; a change to a command's words has to be made in both places.
const char help_text[] =
    "Modems are given as an index 0-7 or a tty letter a-h; 'all' where noted.\n"
    "A wait looks at the lines of each kind (source and modem) after the last one of that kind\n"
    "it matched: order is kept within a kind, not between kinds. 'mark' skips what is there.\n"
    "SMS server side\n"
    "  message M ID NUMBER TEXT...    message command ID^|^NUMBER^|^0^|^LEN^|^TEXT to modem M\n"
    "  message-enc M ENC ID NUMBER TEXT...   the same with encoding ENC\n"
    "  job M ID PRIO NUM[,NUM...] TEXT...    write a job file and send \"api PATH\"\n"
    "  bare-job M PRIO NUM[,NUM...] TEXT...  write a job file and send the bare path\n"
    "  cmd M WORDS...                 control command \"cmd WORDS\" (reset_modem, set_pdu_mode 1,\n"
    "                                 set_international_num_dial 12, signal_strength_cmd AT+CSQ)\n"
    "  udp M TEXT...                  any datagram to the command port of modem M\n"
    "Simulated modems\n"
    "  push M FROM TEXT...            the modem pushes a received message (+CMT)\n"
    "  store M FROM TEXT...           the modem stores a message and announces it (+CMTI)\n"
    "  modem M LINE...                a control line for the simulated modem itself\n"
    "Other peers\n"
    "  signal M|all USR1|USR2|TERM    send a signal to the daemon(s)\n"
    "  reregister M                   create /var/run/reregister_now.M\n"
    "  unplug M / replug M            close the modem's pseudo-terminal / make a new one\n"
    "  fifo close|open                the load distributor closes or reopens its FIFO end\n"
    "  server stop|read|vanish|return the SMS server stops reading, reads again, goes, comes back\n"
    "  start M|all / stop M|all       start or stop (SIGTERM, then wait) the daemon(s)\n"
    "  write PATH TEXT...             write a file under the root (\\n in TEXT is a line end)\n"
    "Looking\n"
    "  status                         status bytes of the shared segment\n"
    "  stats M                        statistics file of modem M\n"
    "  file PATH                      a file under the root, e.g. /var/run/unfinished_jobs\n"
    "  log [TEXT...]                  system-log lines so far (containing TEXT)\n"
    "  at M                           AT dialogue of modem M so far\n"
    "  events [TEXT...]               every event line so far (containing TEXT)\n"
    "  show log|err on|off            print system-log lines / daemon stderr as they come\n"
    "  quiet / verbose                stop or resume printing events as they come\n"
    "Scripts\n"
    "  wait SECONDS TEXT...           wait for an event line containing TEXT; fails on timeout\n"
    "  wait-re SECONDS REGEX          the same with a regular expression\n"
    "  absent SECONDS TEXT...         fail when such a line comes within SECONDS\n"
    "  saw SECONDS TEXT...            like wait, but looks from the last mark and leaves the\n"
    "                                 place of the next wait alone (for events in any order)\n"
    "  wait-file SECONDS PATH [TEXT...]  wait until the file under the root holds TEXT\n"
    "  wait-gone SECONDS PATH         wait until the file under the root is gone\n"
    "  mark                           later waits look only at events from now on\n"
    "  sleep SECONDS                  pause\n"
    "  echo TEXT...                   print a note\n"
    "  help, quit\n"
    "Event lines: udp:M, server, fifo, at:M, status:M, stats:M, daemon:M, sim:M, log:M,\n"
    "err:M, note, each followed by its text.\n";

// Runs of white space count as one separator, so no word in the result is empty. run() relies on
// that when it looks at w[0][0] after checking only that there is a word.
std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// The text after the first n words of line (blanks inside kept).
std::string rest_after(const std::string &line, size_t n)
{
    // Each round skips the blanks before a word and then the word itself, leaving pos on the blank
    // behind it. With n = 2 and "udp 0  a  b" the rounds stop behind "udp" and then behind "0",
    // and the result is "a  b" with both inner blanks. A line with n words or fewer gives an empty
    // string.
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos) {
            return "";
        }
        pos = line.find_first_of(" \t", pos);
        if (pos == std::string::npos) {
            return "";
        }
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? "" : line.substr(pos);
}

// The whole string has to be a decimal number: "12" passes, while "12x" leaves end on the 'x' and
// fails. A sign is accepted, so callers that need a non-negative value check it themselves. out
// may be written even when the result is false.
bool parse_int(const std::string &s, long &out)
{
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    out = strtol(s.c_str(), &end, 10);
    return *end == '\0';
}

// Fractions such as "0.5" are accepted and negative times are not. The comparison is also false
// for a NaN, which strtod can return for the word "nan".
bool parse_seconds(const std::string &s, double &out)
{
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    out = strtod(s.c_str(), &end);
    return *end == '\0' && out >= 0;
}

// "3", "d" -> 3; "all" -> -2; anything else -> -1.
int parse_modem(const std::string &s, int modems)
{
    // -2 is kept apart from -1 so that a command for a single modem can refuse "all" with a plain
    // m >= 0 test, while each_modem still tells it from a bad name.
    if (s == "all") {
        return -2;
    }
    long v = -1;
    if (s.size() == 1 && s[0] >= 'a' && s[0] <= 'h') {
        v = s[0] - 'a';
    } else if (!parse_int(s, v)) {
        return -1;
    }
    // The range check covers letters and numbers alike: with two modems "b" gives 1, but "c" and
    // "2" both give -1. A typed "-2" ends here as -1 too, so it cannot pass for "all".
    return v >= 0 && v < modems ? static_cast<int>(v) : -1;
}

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Empty parts are kept: "1,,2" gives "1", "" and "2". The last part is added after the loop, where
// no comma follows it, so the result has at least one element even for an empty string.
std::vector<std::string> split_numbers(const std::string &s)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ',') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// Takes the name with or without "SIG" in front, and HUP and KILL besides the three in the usage
// text. Signal numbers are positive, so -1 can stand for an unknown name.
int signal_named(const std::string &name)
{
    std::string n = name.rfind("SIG", 0) == 0 ? name.substr(3) : name;
    if (n == "USR1") {
        return SIGUSR1;
    }
    if (n == "USR2") {
        return SIGUSR2;
    }
    if (n == "TERM") {
        return SIGTERM;
    }
    if (n == "HUP") {
        return SIGHUP;
    }
    if (n == "KILL") {
        return SIGKILL;
    }
    return -1;
}
} // namespace

const char *command_help()
{
    return help_text;
}

interpreter::interpreter(appliance &app) : app_(app)
{
    // The default output is flushed after each line so that it shows up at once even when stdout
    // is a pipe or a file, where it would otherwise sit in the buffer. Writing by size keeps zero
    // bytes inside the text.
    out_ = [](const std::string &s) {
        fwrite(s.data(), 1, s.size(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    };
}

// Returns the result as well as storing the reason, so a branch can end with a single return
// statement. Success does not clear error_, so last_error() describes a command only right after
// that command has failed.
command_result interpreter::failed(const std::string &why)
{
    error_ = why;
    return command_result::COMMAND_FAILED;
}

void interpreter::say(const std::string &text)
{
    // set_output() may be given an empty function to silence the commands; calling an empty
    // std::function would throw.
    if (out_) {
        out_(text);
    }
}

command_result interpreter::run(const std::string &raw)
{
    std::string line = raw;
    // Free text reaches to the end of the line, so a line end left here, such as the '\r' of a
    // script with CRLF line ends, would become part of messages and search patterns.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    std::vector<std::string> w = split_words(line);
    if (w.empty() || w[0][0] == '#') {
        return command_result::COMMAND_OK;
    }
    const std::string &cmd = w[0];
    int modems = app_.modems();
    // n counts the command word too: need(3) means the command and two arguments.
    auto need = [&](size_t n) { return w.size() >= n; };
    // Reads the modem from word i, and is false when the word is missing, out of range or "all". m
    // may then hold a negative value, so it is used only after a true result.
    auto one_modem = [&](size_t i, int &m) {
        if (!need(i + 1)) {
            return false;
        }
        m = parse_modem(w[i], modems);
        return m >= 0;
    };
    // Like one_modem, but for commands that accept "all": the list gets one index, or all from 0
    // up to the number of modems. With three modems "all" gives 0, 1, 2 and "b" gives just 1.
    auto each_modem = [&](size_t i, std::vector<int> &list) {
        if (!need(i + 1)) {
            return false;
        }
        int m = parse_modem(w[i], modems);
        if (m == -1) {
            return false;
        }
        list.clear();
        for (int k = 0; k < modems; ++k) {
            if (m == -2 || m == k) {
                list.push_back(k);
            }
        }
        return true;
    };
    int m = -1;

    if (cmd == "help") {
        say(command_help());
        return command_result::COMMAND_OK;
    }
    if (cmd == "quit" || cmd == "exit") {
        return command_result::COMMAND_QUIT;
    }
    if (cmd == "echo") {
        // The text goes into the event list as a note, not to say(), so a later wait can match it.
        app_.note(rest_after(line, 1));
        return command_result::COMMAND_OK;
    }
    if (cmd == "message" || cmd == "message-enc") {
        // base is the index of the ID word, which the extra ENC word moves by one. For "message 0
        // 7 123 hi" base is 2: the ID is w[2], the number w[3], and the text is what follows four
        // words. The checks ask for nothing behind the number, so the text may be empty.
        size_t base = cmd == "message" ? 2 : 3;
        long enc = 0;
        long id = 0;
        if (!one_modem(1, m) || !need(base + 2) ||
            (cmd == "message-enc" && !parse_int(w[2], enc)) || !parse_int(w[base], id) || id < 0) {
            return failed(
                "usage: message M ID NUMBER TEXT... | message-enc M ENC ID NUMBER TEXT...");
        }
        std::string text = rest_after(line, base + 2);
        if (!app_.send_udp(m, message_command(static_cast<unsigned>(id), w[base + 1],
                                              static_cast<int>(enc), text))) {
            return failed("the datagram could not be sent");
        }
        return command_result::COMMAND_OK;
    }
    if (cmd == "job" || cmd == "bare-job") {
        bool api = cmd == "job";
        // base is the index of the PRIO word. A job has its ID before it, so PRIO is w[3], the
        // numbers are w[4] and the text follows five words; a bare job has no ID word, and its
        // file is written with id 0.
        size_t base = api ? 3 : 2;
        long id = 0;
        long prio = 0;
        if (!one_modem(1, m) || !need(base + 2) || (api && (!parse_int(w[2], id) || id < 0)) ||
            !parse_int(w[base], prio)) {
            return failed(
                "usage: job M ID PRIO NUM[,NUM...] TEXT... | bare-job M PRIO NUM[,NUM...] TEXT...");
        }
        std::string text = rest_after(line, base + 2);
        // The file has to exist before the datagram goes out, because the datagram carries only
        // its path.
        std::string path = app_.write_job_file(static_cast<unsigned>(id), static_cast<int>(prio), 0,
                                               text, split_numbers(w[base + 1]));
        if (path.empty()) {
            return failed("the job file could not be written");
        }
        if (!app_.send_udp(m, api ? "api " + path : path)) {
            return failed("the datagram could not be sent");
        }
        return command_result::COMMAND_OK;
    }
    if (cmd == "cmd" || cmd == "udp") {
        if (!one_modem(1, m) || !need(3)) {
            return failed("usage: " + cmd + " M TEXT...");
        }
        std::string text = rest_after(line, 2);
        // Both commands send the rest of the line as typed; "cmd" just puts its keyword in front.
        // "cmd 0 reset_modem" therefore sends the same bytes as "udp 0 cmd reset_modem".
        if (!app_.send_udp(m, cmd == "cmd" ? "cmd " + text : text)) {
            return failed("the datagram could not be sent");
        }
        return command_result::COMMAND_OK;
    }
    if (cmd == "push" || cmd == "store") {
        if (!one_modem(1, m) || !need(4)) {
            return failed("usage: " + cmd + " M FROM TEXT...");
        }
        std::string text = rest_after(line, 3);
        if (!app_.modem_control(m, sim_control_line(cmd, w[2], text))) {
            return failed("the simulated modem did not take the command");
        }
        // The note is made only after the modem took the command, so a script that waits for it
        // knows that the push or store was accepted.
        app_.note(cmd + " to modem " + std::to_string(m) + " from " + w[2] + ": " + text);
        return command_result::COMMAND_OK;
    }
    if (cmd == "modem") {
        if (!one_modem(1, m) || !need(3)) {
            return failed("usage: modem M LINE...");
        }
        if (!app_.modem_control(m, rest_after(line, 2))) {
            return failed("the simulated modem did not take the command");
        }
        return command_result::COMMAND_OK;
    }
    if (cmd == "signal") {
        std::vector<int> list;
        // A missing signal word gives the same -1 as an unknown name, so the one test below covers
        // both.
        int signo = need(3) ? signal_named(w[2]) : -1;
        if (!each_modem(1, list) || signo < 0) {
            return failed("usage: signal M|all USR1|USR2|TERM");
        }
        // Stops at the first daemon that cannot be signalled. For "signal all TERM" with only
        // daemon 1 down, daemon 0 has had its signal by then and daemon 2 gets none.
        for (int k : list) {
            if (!app_.signal_daemon(k, signo)) {
                return failed("the daemon of modem " + std::to_string(k) + " does not run");
            }
            // The prefix is stripped and put back so that "USR1" and "SIGUSR1" give the same note,
            // and a script can wait for one spelling.
            app_.note("SIG" + (w[2].rfind("SIG", 0) == 0 ? w[2].substr(3) : w[2]) +
                      " to the daemon of modem " + std::to_string(k) + " (pid " +
                      std::to_string(app_.daemon_pid(k)) + ")");
        }
        return command_result::COMMAND_OK;
    }
    if (cmd == "unplug" || cmd == "replug") {
        if (!one_modem(1, m)) {
            return failed("usage: " + cmd + " M");
        }
        // The command word itself is the control line, so these two words must stay as the
        // simulated modem expects them.
        if (!app_.modem_control(m, cmd)) {
            return failed("the simulated modem did not take the command");
        }
        app_.note(cmd + " modem " + std::to_string(m));
        return command_result::COMMAND_OK;
    }
    if (cmd == "reregister") {
        if (!one_modem(1, m)) {
            return failed("usage: reregister M");
        }
        return app_.request_reregister(m) ? command_result::COMMAND_OK
                                          : failed("the request file could not be created");
    }
    if (cmd == "fifo") {
        if (need(2) && w[1] == "close") {
            app_.fifo_close();
            app_.note("the load distributor closed its end of the FIFO");
            return command_result::COMMAND_OK;
        }
        if (need(2) && w[1] == "open") {
            if (!app_.fifo_open()) {
                return failed("the FIFO could not be opened");
            }
            app_.note("the load distributor opened the FIFO for reading");
            return command_result::COMMAND_OK;
        }
        return failed("usage: fifo close|open");
    }
    if (cmd == "server") {
        if (need(2) && (w[1] == "stop" || w[1] == "read")) {
            // One call serves both words: true pauses the server's reading and false resumes it.
            app_.server_pause(w[1] == "stop");
            app_.note(w[1] == "stop" ? "the SMS server stopped reading"
                                     : "the SMS server reads again");
            return command_result::COMMAND_OK;
        }
        if (need(2) && w[1] == "vanish") {
            app_.server_vanish();
            app_.note("the SMS server went away");
            return command_result::COMMAND_OK;
        }
        if (need(2) && w[1] == "return") {
            if (!app_.server_return()) {
                return failed("the SMS server socket could not be bound again");
            }
            app_.note("the SMS server is back");
            return command_result::COMMAND_OK;
        }
        return failed("usage: server stop|read|vanish|return");
    }
    if (cmd == "start" || cmd == "stop") {
        std::vector<int> list;
        if (!each_modem(1, list)) {
            return failed("usage: " + cmd + " M|all");
        }
        // The two commands treat "all" differently. Starting ends at the first daemon that runs
        // already or cannot start, leaving the earlier ones running. Stopping passes over daemons
        // that do not run, so "stop all" can be repeated, for instance as the last step of a
        // script.
        for (int k : list) {
            if (cmd == "start") {
                if (!app_.start_daemon(k)) {
                    return failed("the daemon of modem " + std::to_string(k) +
                                  " runs already or cannot be started");
                }
            } else if (app_.daemon_running(k)) {
                (void)app_.stop_daemon(k);
            }
        }
        return command_result::COMMAND_OK;
    }
    if (cmd == "write") {
        // The path must start with a slash, and ".." is refused anywhere in it, even inside a name
        // such as "a..b", because at() turns it into a path under the appliance's root.
        if (!need(2) || w[1].rfind("/", 0) != 0 || w[1].find("..") != std::string::npos) {
            return failed("usage: write /var/... TEXT...");
        }
        std::ofstream f(app_.at(w[1]), std::ios::binary | std::ios::trunc);
        // Without TEXT this writes nothing, which leaves an empty file behind. The stream is
        // tested after the write, so a file that could not be opened is reported here as well.
        f << unescape(rest_after(line, 2));
        if (!f) {
            return failed("cannot write " + app_.at(w[1]));
        }
        app_.note("wrote " + w[1]);
        return command_result::COMMAND_OK;
    }
    if (cmd == "status") {
        std::string s;
        for (int k = 0; k < modems; ++k) {
            char b = app_.status_byte(k);
            // The status byte can be any value, so it goes through printable() before it is shown.
            // The comma is left out after the last modem.
            s += "modem " + std::to_string(k) + ": " + printable(std::string(1, b)) +
                 (k + 1 < modems ? ", " : "");
        }
        say(s);
        return command_result::COMMAND_OK;
    }
    if (cmd == "stats") {
        if (!one_modem(1, m)) {
            return failed("usage: stats M");
        }
        say(app_.read_file("/var/run/sms_stats_modem" + std::to_string(m)));
        return command_result::COMMAND_OK;
    }
    if (cmd == "file") {
        if (!need(2) || w[1].find("..") != std::string::npos) {
            return failed("usage: file PATH");
        }
        say(printable(app_.read_file(w[1])));
        return command_result::COMMAND_OK;
    }
    if (cmd == "log" || cmd == "events" || cmd == "at") {
        std::string filter;
        std::string prefix;
        if (cmd == "at") {
            if (!one_modem(1, m)) {
                return failed("usage: at M");
            }
            // The blank at the end closes the modem number, so the prefix matches that number only
            // and not a longer one that begins with the same digit.
            prefix = "at:" + std::to_string(m) + " ";
        } else {
            filter = rest_after(line, 1);
            prefix = cmd == "log" ? "log" : "";
        }
        // The text filter is applied first and the prefix second. rfind with position 0 asks
        // whether the line starts with the prefix, and the empty prefix of "events" lets every
        // line through.
        for (const auto &l : app_.grep(filter)) {
            if (l.rfind(prefix, 0) == 0) {
                say(l);
            }
        }
        return command_result::COMMAND_OK;
    }
    if (cmd == "show") {
        if (!need(3) || (w[1] != "log" && w[1] != "err") || (w[2] != "on" && w[2] != "off")) {
            return failed("usage: show log|err on|off");
        }
        if (w[1] == "log") {
            show_log_ = w[2] == "on";
        } else {
            show_err_ = w[2] == "on";
        }
        // set_echo() takes the three switches together, so the interpreter remembers them all:
        // "quiet" followed by "verbose" brings back the log setting that was there before.
        app_.set_echo(echo_, show_log_, show_err_);
        return command_result::COMMAND_OK;
    }
    if (cmd == "quiet" || cmd == "verbose") {
        echo_ = cmd == "verbose";
        app_.set_echo(echo_, show_log_, show_err_);
        return command_result::COMMAND_OK;
    }
    if (cmd == "saw") {
        double secs = 0;
        if (!need(3) || !parse_seconds(w[1], secs)) {
            return failed("usage: saw SECONDS TEXT...");
        }
        std::string pattern = rest_after(line, 2);
        // Searches from the mark and neither reads nor moves the cursors. It can find a line that
        // an earlier wait has already matched, and the next wait goes on from where it was.
        if (app_.wait_for(mark_, pattern, secs) < 0) {
            return failed("not seen within " + w[1] + " s: " + pattern);
        }
        return command_result::COMMAND_OK;
    }
    if (cmd == "wait" || cmd == "wait-re" || cmd == "absent") {
        double secs = 0;
        if (!need(3) || !parse_seconds(w[1], secs)) {
            return failed("usage: " + cmd + " SECONDS TEXT...");
        }
        std::string pattern = rest_after(line, 2);
        std::regex re;
        bool is_regex = cmd == "wait-re";
        if (is_regex) {
            // The expression is compiled before the wait begins, so a mistake in it fails at once
            // with its own message and not as a timeout.
            try {
                re = std::regex(pattern);
            } catch (const std::regex_error &) {
                return failed("not a regular expression: " + pattern);
            }
        }
        // The key must be built the same way for the lookup in the search and for the update after
        // it. Events of source "udp" on modem 0 and on modem 1 have separate cursors, "udp:0" and
        // "udp:1".
        auto kind = [](const event &e) { return e.source + ":" + std::to_string(e.modem); };
        long found = app_.wait_for_event(
            mark_,
            [&](size_t index, const event &e) {
                // A kind without a cursor is searched from the mark. Say the mark is 10 and the
                // last "udp:0" match was event 14, so its cursor is 15: "udp:0" events 10 to 14
                // are passed over, while an "at:0" event 12 can still match.
                auto c = cursors_.find(kind(e));
                if (c != cursors_.end() && index < c->second) {
                    return false;
                }
                std::string l = e.line();
                return is_regex ? std::regex_search(l, re) : l.find(pattern) != std::string::npos;
            },
            secs);
        // Here a match is the failure. The branch returns without moving a cursor, so an
        // unexpected line stays visible to later waits. Lines that an earlier wait matched lie
        // before their cursor and do not count.
        if (cmd == "absent") {
            if (found >= 0) {
                auto ev = app_.events_since(static_cast<size_t>(found));
                return failed("not expected, but seen: " + (ev.empty() ? pattern : ev[0].line()));
            }
            return command_result::COMMAND_OK;
        }
        if (found < 0) {
            return failed("not seen within " + w[1] + " s: " + pattern);
        }
        auto ev = app_.events_since(static_cast<size_t>(found));
        if (!ev.empty()) {
            // One past the match, so two equal waits in a row need two such events. Only the
            // cursor of the matched kind moves; the other kinds keep their place.
            cursors_[kind(ev[0])] = static_cast<size_t>(found) + 1;
        }
        return command_result::COMMAND_OK;
    }
    if (cmd == "wait-file" || cmd == "wait-gone") {
        double secs = 0;
        if (!need(3) || !parse_seconds(w[1], secs) || w[2].find("..") != std::string::npos) {
            return failed("usage: wait-file SECONDS PATH [TEXT...] | wait-gone SECONDS PATH");
        }
        // Files are another process's to change: looked at every 50 ms until the time is up.
        std::string text = unescape(rest_after(line, 3));
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
        for (;;) {
            std::string content = app_.read_file(w[2]);
            // read_file() reports an absent file through this text and not through an error, so
            // both commands compare with it. An empty file is a different case and does not count
            // as gone.
            bool missing = content == "<missing>";
            bool done =
                cmd == "wait-gone" ? missing : !missing && content.find(text) != std::string::npos;
            if (done) {
                return command_result::COMMAND_OK;
            }
            // Tested after the look at the file, so a time of 0 still gives one look. An interrupt
            // ends the wait as a failure, with the same message as a timeout.
            if (std::chrono::steady_clock::now() >= until || waits_interrupted()) {
                return failed(cmd == "wait-gone" ? w[2] + " still there after " + w[1] + " s"
                                                 : w[2] + " does not hold '" + text + "' after " +
                                                       w[1] + " s: " + printable(content));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (cmd == "mark") {
        // The cursors can go because they hold indexes of events that came before this point; from
        // here on the mark alone decides where each kind starts.
        mark_ = app_.event_count();
        cursors_.clear();
        return command_result::COMMAND_OK;
    }
    if (cmd == "sleep") {
        double secs = 0;
        if (!need(2) || !parse_seconds(w[1], secs)) {
            return failed("usage: sleep SECONDS");
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
        // Sleeps in slices of 50 ms so that an interrupt ends a long pause quickly. The pause can
        // run over by up to about one slice, and an interrupted one still counts as OK.
        while (std::chrono::steady_clock::now() < until && !waits_interrupted()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return command_result::COMMAND_OK;
    }
    return failed("unknown command '" + cmd + "' (help lists them)");
}

} // namespace simapp
