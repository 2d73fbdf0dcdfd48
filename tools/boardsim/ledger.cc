// The books of one simulated board and the delivery promises checked against them.
#include "tools/boardsim/ledger.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace boardsim
{

namespace
{

constexpr unsigned sigusr2_id = 4294967295U;
constexpr const char *taken_in = "Processing command from SMS Server: [";
// A text that names this storage index announces nothing: the driver never fills it.
constexpr const char *decoy_read = "<- AT+CMGR=29";
// Moments before and after a push in which a fault or restart excuses losing it.
constexpr double calm_before_s = 1;
constexpr double calm_after_s = 10;
// Growth of a daemon's descriptors and memory over its first sample that counts as a leak.
constexpr long fd_slack = 6;
constexpr long rss_slack_kb = 8192;
// Real seconds after a peer came back in which a daemon killed may still have held its
// reports: it tries them at its next pass, which an exchange in progress puts off.
constexpr double held_retry_grace_s = 10;
constexpr double never = 1e18;

bool starts_with(const std::string &s, const std::string &p)
{
    return s.rfind(p, 0) == 0;
}

std::vector<std::string> split(const std::string &s, const std::string &sep)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        if (at == std::string::npos) {
            out.push_back(s.substr(from));
            return out;
        }
        out.push_back(s.substr(from, at - from));
        from = at + sep.size();
    }
}

// "#R12#" in a text: the tag of an injected message.
std::string received_tag(const std::string &text)
{
    size_t at = text.find("#R");
    if (at == std::string::npos) {
        return "";
    }
    size_t end = text.find('#', at + 2);
    return end == std::string::npos ? "" : text.substr(at, end - at + 1);
}

int hex_octet(const std::string &hex, size_t octet)
{
    if (hex.size() < 2 * octet + 2) {
        return -1;
    }
    return static_cast<int>(strtol(hex.substr(2 * octet, 2).c_str(), nullptr, 16));
}

std::string where(int modem)
{
    return "modem " + std::to_string(modem) + ": ";
}

long proc_status_kb(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (starts_with(line, field)) {
            return atol(line.c_str() + strlen(field));
        }
    }
    return -1;
}

long open_fds(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return -1;
    }
    long n = 0;
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n - 2;
}

// The lines of a text as the dialogue shows it, its line ends printed as \r and \n.
std::vector<std::string> printed_lines(const std::string &printed)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < printed.size(); ++i) {
        if (printed[i] == '\\' && i + 1 < printed.size() &&
            (printed[i + 1] == 'n' || printed[i + 1] == 'r')) {
            if (!line.empty()) {
                lines.push_back(line);
            }
            line.clear();
            ++i;
            continue;
        }
        line += printed[i];
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

std::string submit_pdu_number(const std::string &hex)
{
    int sca = hex_octet(hex, 0);
    if (sca < 0) {
        return "";
    }
    size_t da = static_cast<size_t>(sca) + 3; // first octet and message reference
    int digits = hex_octet(hex, da);
    int type = hex_octet(hex, da + 1);
    if (digits <= 0 || type < 0 || hex.size() < 2 * (da + 2) + static_cast<size_t>(digits)) {
        return "";
    }
    std::string out = (type & 0x70) == 0x10 ? "+" : "";
    for (int i = 0; i < digits; ++i) {
        size_t at = 2 * (da + 2) + static_cast<size_t>(i ^ 1);
        out += hex[at];
    }
    return out;
}

std::string submit_pdu_key(const std::string &hex)
{
    int sca = hex_octet(hex, 0);
    size_t mr = 2 * (static_cast<size_t>(sca < 0 ? 0 : sca) + 2);
    if (hex.size() < mr + 2) {
        return hex;
    }
    return hex.substr(0, mr) + "xx" + hex.substr(mr + 2);
}

ledger::ledger(int modems) : modems_(static_cast<size_t>(modems)) {}

void ledger::job_sent(const job_record &j)
{
    job_record r = j;
    for (const auto &n : j.numbers) {
        number_job_[n] = j.id;
    }
    datagram_job_[simapp::printable(j.datagram).substr(0, 40)] = j.id;
    jobs_[j.id] = r;
}

void ledger::received_injected(const received_record &r)
{
    received_[r.tag] = r;
}

void ledger::expect_end(int modem, pid_t pid, int signo, double at)
{
    expected_signal_[pid] = signo;
    cut_happened(modem, signo == SIGKILL ? cut::kill : cut::term, at);
}

void ledger::cut_happened(int modem, cut what, double at)
{
    modems_[static_cast<size_t>(modem)].cuts.emplace_back(at, what);
}

void ledger::fifo_closed(double at)
{
    fifo_closures_.emplace_back(at, never);
}

void ledger::fifo_opened(double at)
{
    if (!fifo_closures_.empty()) {
        fifo_closures_.back().second = at;
    }
}

void ledger::server_lost(double at)
{
    server_losses_.emplace_back(at, never);
}

void ledger::server_back(double at)
{
    if (!server_losses_.empty()) {
        server_losses_.back().second = at;
    }
}

bool ledger::server_away(double from, double to) const
{
    for (const auto &[lost, back] : server_losses_) {
        if (lost <= to && back >= from) {
            return true;
        }
    }
    return false;
}

void ledger::decoy_injected(int modem, const std::string &kind, double at)
{
    if (kind == "wind0") {
        modems_[static_cast<size_t>(modem)].decoy_wind_at = at;
    }
}

bool ledger::ready(int modem) const
{
    const modem_books &m = modems_[static_cast<size_t>(modem)];
    return m.running && m.free;
}

bool ledger::cut_between(int modem, double from, double to, bool kill_only) const
{
    for (const auto &[at, what] : modems_[static_cast<size_t>(modem)].cuts) {
        bool counts = !kill_only || what == cut::kill || what == cut::unplug;
        if (counts && at >= from && at <= to) {
            return true;
        }
    }
    return false;
}

bool ledger::lost_with_daemon(const job_record &j) const
{
    double read = j.accepted_at < 0 ? 1e18 : j.accepted_at;
    for (const auto &[at, what] : modems_[static_cast<size_t>(j.modem)].cuts) {
        if (at < j.sent_at) {
            continue;
        }
        if (at <= read && (what == cut::kill || what == cut::term)) {
            return true;
        }
        if (!j.is_file && what == cut::kill) {
            return true;
        }
    }
    return false;
}

bool ledger::held_and_lost(const job_record &j,
                           const std::vector<std::pair<double, double>> &absences) const
{
    for (const auto &[from, until] : absences) {
        if (until < j.sent_at) {
            continue;
        }
        if (until >= never) {
            return true;
        }
        // At a clean end the daemon tries once more, so only an end while the peer was away
        // loses what it held; a killed one had no last try.
        for (const auto &[at, what] : modems_[static_cast<size_t>(j.modem)].cuts) {
            double start = std::max(from, j.sent_at);
            if ((what == cut::term && at >= start && at <= until) ||
                (what == cut::kill && at >= start && at <= until + held_retry_grace_s)) {
                return true;
            }
        }
    }
    return false;
}

std::vector<std::string> ledger::missing_outcomes(const job_record &j) const
{
    std::vector<std::string> out;
    if (!j.has_id || lost_with_daemon(j)) {
        return out;
    }
    if (j.fifo_lines == 0 && !held_and_lost(j, fifo_closures_)) {
        out.push_back("on the FIFO");
    }
    if (j.datagrams == 0 && !held_and_lost(j, server_losses_)) {
        out.push_back("datagram");
    }
    return out;
}

std::vector<std::string> ledger::take(const simapp::appliance &app)
{
    std::vector<std::string> bad;
    std::vector<simapp::event> fresh = app.events_since(cursor_);
    cursor_ += fresh.size();
    for (const auto &e : fresh) {
        on_event(e, bad);
    }
    return bad;
}

void ledger::on_event(const simapp::event &e, std::vector<std::string> &bad)
{
    if (e.source == "daemon") {
        on_daemon(e, bad);
    } else if (e.source == "at") {
        on_dialogue(e, bad);
    } else if (e.source == "server") {
        on_server(e, bad);
    } else if (e.source == "fifo") {
        on_fifo(e, bad);
    } else if (e.source == "err" && e.text.find(taken_in) != std::string::npos) {
        // The datagram reached the daemon (only then can a job be owed an outcome).
        std::string d = e.text.substr(e.text.find(taken_in) + strlen(taken_in));
        if (!d.empty() && d.back() == ']') {
            d.pop_back();
        }
        auto it = datagram_job_.find(d.substr(0, 40));
        if (it != datagram_job_.end() && jobs_[it->second].accepted_at < 0) {
            jobs_[it->second].accepted_at = e.at_s;
        }
    } else if (e.source == "err") {
        for (const char *finding : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
            if (e.text.find(finding) != std::string::npos) {
                bad.push_back(where(e.modem) + "sanitizer finding: " + e.text);
            }
        }
    } else if (e.source == "status" && e.modem >= 0 && e.text == "0") {
        const modem_books &m = modems_[static_cast<size_t>(e.modem)];
        if (m.decoy_wind_at >= 0 && e.at_s - m.decoy_wind_at < calm_after_s &&
            !cut_between(e.modem, m.decoy_wind_at - calm_after_s, e.at_s, false)) {
            bad.push_back(where(e.modem) + "a text holding \"+WIND: 0\" disabled the modem");
        }
    }
}

void ledger::on_daemon(const simapp::event &e, std::vector<std::string> &bad)
{
    if (e.modem < 0) {
        return;
    }
    modem_books &m = modems_[static_cast<size_t>(e.modem)];
    if (starts_with(e.text, "started pid ")) {
        m.life += 1;
        m.pid = static_cast<pid_t>(atol(e.text.c_str() + strlen("started pid ")));
        m.running = true;
        m.started_at = e.at_s;
        m.free = false;
        m.cmgs_open = m.body_open = false;
        m.base_fds = m.base_rss_kb = -1;
        return;
    }
    if (!starts_with(e.text, "pid ")) {
        return;
    }
    // The next life may have started before the end of this one came in.
    pid_t pid = static_cast<pid_t>(atol(e.text.c_str() + strlen("pid ")));
    if (pid == m.pid) {
        m.running = false;
    }
    int expected = expected_signal_[pid];
    bool killed = e.text.find("killed by signal 9 ") != std::string::npos;
    // A SIGTERM that comes before the daemon has set up its handlers (right after the fork)
    // ends it by the signal; nothing of it is lost then.
    bool clean =
        e.text.find("exited status 0") != std::string::npos ||
        (!m.free && pid == m.pid && e.text.find("killed by signal 15 ") != std::string::npos);
    // Started with no modem on its port (unplugged just then): status 1, as documented; the
    // supervisor starts it again.
    bool no_port = e.text.find("exited status 1") != std::string::npos && !m.free &&
                   cut_between(e.modem, m.started_at - 1, e.at_s, true);
    if (!(expected == SIGKILL && killed) && !(expected == SIGTERM && clean) && !no_port) {
        bad.push_back(where(e.modem) + "the daemon ended unasked or uncleanly: " + e.text);
    }
    // The end itself too: the modem may answer between the signal and the end.
    cut_happened(e.modem, killed || !clean ? cut::kill : cut::term, e.at_s);
}

void ledger::on_dialogue(const simapp::event &e, std::vector<std::string> &bad)
{
    if (e.modem < 0) {
        return;
    }
    modem_books &m = modems_[static_cast<size_t>(e.modem)];
    const std::string &t = e.text;
    if (starts_with(t, decoy_read)) {
        bad.push_back(where(e.modem) + "read a storage index that only a message text named");
    }
    if (m.delete_open &&
        (starts_with(t, "<- ") || starts_with(t, "-> +CM") || starts_with(t, "-> ERROR"))) {
        cut_happened(e.modem, cut::delete_failed, e.at_s);
        m.delete_open = false;
    } else if (m.delete_open && t == "-> OK") {
        m.delete_open = false;
    }
    if (starts_with(t, "-> +CMT:")) {
        ++m.unacknowledged;
    } else if (m.ack_open && t == "-> OK") {
        m.unacknowledged = std::max(0, m.unacknowledged - 1);
    }
    if (starts_with(t, "<- ") || starts_with(t, "-> OK") || starts_with(t, "-> +CMS ERROR")) {
        m.ack_open = starts_with(t, "<- AT+CNMA");
    }
    if (starts_with(t, "<- ")) {
        m.push_text_open = false;
    }
    if (starts_with(t, "<- AT+CFUN")) {
        cut_happened(e.modem, cut::reset, e.at_s); // the daemon resets its modem
    }
    if (starts_with(t, "<- AT+CMGD=")) {
        m.delete_open = true;
    }
    if (starts_with(t, "<- AT+CMGS=")) {
        m.cmgs_open = true;
        m.body_open = false;
        m.cmgs_arg = t.substr(strlen("<- AT+CMGS="));
        return;
    }
    const std::string ctrl_z = "<Ctrl-Z>";
    if (starts_with(t, "<- ") && m.cmgs_open && t.size() >= 3 + ctrl_z.size() &&
        t.compare(t.size() - ctrl_z.size(), ctrl_z.size(), ctrl_z) == 0) {
        m.cmgs_open = false;
        m.body_open = true;
        m.body_late = false;
        m.body = t.substr(3, t.size() - 3 - ctrl_z.size());
        m.body_at = e.at_s;
        m.echo_left = printed_lines(m.body);
        return;
    }
    if (starts_with(t, "<- ")) {
        // The body's result may still come, behind the answers to what the daemon does
        // meanwhile; only the next submission closes it.
        m.cmgs_open = false;
        m.body_late = m.body_open;
        return;
    }
    if (starts_with(t, "-> +CMT:")) {
        // Its text follows, up to the daemon's next command; lines of it may read like results.
        m.push_text_open = true;
        return;
    }
    if (!m.body_open) {
        return;
    }
    // A modem with echo on repeats the text first: a line of it that reads "ERROR" is no
    // result.
    if (!m.echo_left.empty() && starts_with(t, "-> ") &&
        t.compare(3, std::string::npos, m.echo_left.front()) == 0) {
        m.echo_left.erase(m.echo_left.begin());
        return;
    }
    m.echo_left.clear();
    if (starts_with(t, "-> +CMS ERROR") || starts_with(t, "-> +CME ERROR") ||
        starts_with(t, "-> ERROR")) {
        // Once other commands went out, an error may be theirs; within a pushed text it may
        // be a line of that text.
        m.body_open = m.body_late || m.push_text_open;
        return;
    }
    if (!starts_with(t, "-> +CMGS: ")) {
        return;
    }
    // A late result carries the reference the modem gives next (a text that reads like a
    // result does not, but for a fluke).
    int ref = static_cast<int>(strtol(t.c_str() + strlen("-> +CMGS: "), nullptr, 10));
    // A result lost with a reboot leaves a reference unseen: a few ahead still count.
    int ahead = ((ref - m.next_ref) % 255 + 255) % 255;
    if ((m.body_late || m.push_text_open) && ahead > 3) {
        return;
    }
    m.next_ref = ref % 255 + 1;
    m.body_open = false;
    bool text_mode = starts_with(m.cmgs_arg, "+");
    std::string number = text_mode ? m.cmgs_arg : submit_pdu_number(m.body);
    std::string body = text_mode ? m.body : submit_pdu_key(m.body);
    ++submissions_;
    auto job = number_job_.find(number);
    if (job == number_job_.end()) {
        bad.push_back(where(e.modem) + "submitted to " + number + ", which no job named");
        return;
    } else if (jobs_[job->second].modem != e.modem) {
        bad.push_back(where(e.modem) + "submitted job " + std::to_string(job->second) +
                      " of modem " + std::to_string(jobs_[job->second].modem));
    } else if (!jobs_[job->second].valid) {
        bad.push_back(where(e.modem) + "submitted job " + std::to_string(job->second) +
                      ", which it had to refuse");
    }
    std::string key = std::to_string(e.modem) + "|" + number + "|" + body;
    std::vector<submission> &earlier = submitted_[key];
    for (const auto &s : earlier) {
        if (s.life == m.life) {
            bad.push_back(where(e.modem) + "submitted twice in one daemon life to " + number +
                          ": " + body.substr(0, 60));
        } else if (cut_between(e.modem, s.at, m.body_at, true)) {
            ++excused_;
        } else {
            bad.push_back(where(e.modem) + "submitted again after a clean restart to " + number +
                          ": " + body.substr(0, 60));
        }
    }
    earlier.push_back({m.life, m.body_at});
}

void ledger::on_server(const simapp::event &e, std::vector<std::string> &bad)
{
    const std::string &t = e.text;
    if (starts_with(t, "SMSGapi ")) {
        unsigned id = 0;
        int status = -1;
        if (sscanf(t.c_str(), "SMSGapi %u %d", &id, &status) != 2) {
            bad.push_back("unreadable outcome datagram: " + t);
            return;
        }
        outcome(id, false, status, bad);
        return;
    }
    if (!starts_with(t, "SMSG")) {
        bad.push_back("unknown datagram at the SMS server: " + t);
        return;
    }
    std::vector<std::string> f = split(t, "^|^");
    int modem = t.size() > 4 ? t[4] - '0' : -1;
    if (f.size() != 7 || modem < 0 || modem >= static_cast<int>(modems_.size())) {
        bad.push_back("malformed received-message datagram: " + t);
        return;
    }
    ++deliveries_;
    std::string tag = received_tag(f[4]);
    auto r = received_.find(tag);
    if (tag.empty() || r == received_.end()) {
        bad.push_back(where(modem) + "handed on a message the network never delivered: " + t);
        return;
    }
    received_record &rec = r->second;
    // In PDU mode the address goes on as its digits alone.
    bool same_from = rec.from == f[1] || rec.from == "+" + f[1];
    if (rec.modem != modem || !same_from || rec.text != f[4]) {
        bad.push_back(where(modem) + "handed on " + tag + " garbled: " + t + " (sent \"" +
                      rec.text + "\" from " + rec.from + " to modem " + std::to_string(rec.modem) +
                      ")");
    }
    if (!rec.deliveries.empty()) {
        if (rec.kind == "push") {
            bad.push_back(where(modem) + "handed on the pushed message " + tag + " twice");
        } else if (cut_between(modem, rec.at, e.at_s, false)) {
            // The datagram reaches the server after the delete it preceded, so the whole
            // time since the message came counts.
            ++excused_;
        } else {
            bad.push_back(where(modem) + "handed on the stored message " + tag +
                          " twice in one run");
        }
    }
    rec.deliveries.push_back(e.at_s);
}

void ledger::on_fifo(const simapp::event &e, std::vector<std::string> &bad)
{
    const std::string &t = e.text;
    int modem = -1;
    int ok = -1;
    unsigned id = 0;
    if (sscanf(t.c_str(), "free:%d", &modem) == 1 && modem >= 0 &&
        modem < static_cast<int>(modems_.size())) {
        modems_[static_cast<size_t>(modem)].free = true;
        return;
    }
    if (starts_with(t, "busy:")) {
        return;
    }
    if (sscanf(t.c_str(), "Msg_Modem:%d:%d:%u", &modem, &ok, &id) != 3) {
        bad.push_back("unknown FIFO line: " + t);
        return;
    }
    if (id == sigusr2_id) {
        return;
    }
    if (id == 0) {
        ++id0_outcomes_;
        return;
    }
    outcome(id, true, ok, bad);
}

void ledger::outcome(unsigned id, bool fifo, int value, std::vector<std::string> &bad)
{
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        bad.push_back("an outcome for job " + std::to_string(id) + ", which was never sent");
        return;
    }
    job_record &j = it->second;
    int &count = fifo ? j.fifo_lines : j.datagrams;
    if (++count > 1) {
        bad.push_back(where(j.modem) + "job " + std::to_string(id) + " reported twice on the " +
                      (fifo ? "FIFO" : "server socket"));
    }
    (fifo ? j.fifo_ok : j.status) = value;
    // A job whose only recipient failed ends "done with errors" (1), like one cut short.
    if (!j.valid && (fifo ? value != 0 : value != 1 && value != 4)) {
        bad.push_back(where(j.modem) + "job " + std::to_string(id) +
                      ", which had to be refused, reported " + std::to_string(value));
    }
}

std::string ledger::owed() const
{
    for (const auto &[id, j] : jobs_) {
        if (!missing_outcomes(j).empty()) {
            return "job " + std::to_string(id) + " of modem " + std::to_string(j.modem);
        }
    }
    for (const auto &[tag, r] : received_) {
        if (r.kind != "push" && r.kind != "deliver" && r.deliveries.empty()) {
            return "received " + tag + " on modem " + std::to_string(r.modem);
        }
    }
    return "";
}

std::vector<std::string> ledger::final_checks(const simapp::appliance &app) const
{
    std::vector<std::string> bad;
    std::map<std::string, size_t> sent_to;
    for (const auto &[key, list] : submitted_) {
        std::vector<std::string> f = split(key, "|");
        sent_to[f[0] + "|" + f[1]] += list.size();
    }
    int id_less = 0;
    for (const auto &[id, j] : jobs_) {
        std::string who = where(j.modem) + "job " + std::to_string(id) + " ";
        if (!j.has_id) {
            ++id_less;
        }
        for (const auto &what : missing_outcomes(j)) {
            bad.push_back(who + "has no outcome " + what);
        }
        // Status 0: every recipient sent; a FIFO success: the last one.
        for (size_t i = 0; i < j.numbers.size(); ++i) {
            const std::string &n = j.numbers[i];
            bool owed = j.status == 0 || (j.fifo_ok == 1 && i + 1 == j.numbers.size());
            if (owed && sent_to[std::to_string(j.modem) + "|" + n] == 0) {
                bad.push_back(who + "was reported sent but never submitted to " + n);
            }
        }
        // Once the daemon took the path in, the file is its own to delete.
        if (j.is_file && j.valid && j.accepted_at >= 0 && access(j.path.c_str(), F_OK) == 0) {
            bad.push_back(who + "ended but its file " + j.path + " is still there");
        }
    }
    if (id0_outcomes_ > id_less) {
        bad.push_back(std::to_string(id0_outcomes_) + " outcomes under identifier 0 for " +
                      std::to_string(id_less) + " jobs without one");
    }
    for (size_t m = 0; m < modems_.size(); ++m) {
        std::string list =
            m == 0 ? "/var/run/unfinished_jobs" : "/var/run/unfinished_jobs." + std::to_string(m);
        std::string content = app.read_file(list);
        if (content != "<missing>" && !content.empty()) {
            bad.push_back(where(static_cast<int>(m)) + "job list lines outlived their jobs: " +
                          simapp::printable(content.substr(0, 200)));
        }
    }
    for (const auto &[tag, r] : received_) {
        bool excused = cut_between(r.modem, r.at - calm_before_s, r.at + calm_after_s, false) ||
                       server_away(r.at - calm_before_s, r.at + calm_after_s);
        if (r.kind == "push" || r.kind == "deliver") {
            if (r.calm && !excused && r.deliveries.empty()) {
                bad.push_back(where(r.modem) + "the pushed message " + tag +
                              " never reached the SMS server");
            }
        } else if (r.deliveries.empty()) {
            bad.push_back(where(r.modem) + "the stored message " + tag +
                          " never reached the SMS server");
        }
    }
    return bad;
}

std::vector<std::string> ledger::sample_resources(const simapp::appliance &app)
{
    std::vector<std::string> bad;
    for (size_t i = 0; i < modems_.size(); ++i) {
        modem_books &m = modems_[i];
        int modem = static_cast<int>(i);
        if (!m.running || !m.free || !app.daemon_running(modem)) {
            continue;
        }
        long fds = open_fds(m.pid);
        long rss = proc_status_kb(m.pid, "VmRSS:");
        long hwm = proc_status_kb(m.pid, "VmHWM:");
        if (fds < 0 || rss < 0) {
            continue;
        }
        max_fds_ = std::max(max_fds_, fds);
        max_hwm_kb_ = std::max(max_hwm_kb_, hwm);
        if (m.base_fds < 0) {
            m.base_fds = fds;
            m.base_rss_kb = rss;
            continue;
        }
        if (fds > m.base_fds + fd_slack) {
            bad.push_back(where(modem) + "holds " + std::to_string(fds) + " descriptors, " +
                          std::to_string(m.base_fds) + " at its start");
            m.base_fds = fds;
        }
        if (rss > 2 * m.base_rss_kb + rss_slack_kb) {
            bad.push_back(where(modem) + "resident memory " + std::to_string(rss) + " kB, " +
                          std::to_string(m.base_rss_kb) + " kB at its start");
            m.base_rss_kb = rss;
        }
    }
    return bad;
}

} // namespace boardsim
