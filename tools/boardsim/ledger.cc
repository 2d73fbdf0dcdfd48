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
constexpr const char *decoy_read = "<- AT+CMGR=77";
// Moments before and after a push in which a fault or restart excuses losing it, where the
// network does not deliver it again.
constexpr double calm_before_s = 1;
constexpr double calm_after_s = 10;
// Growth of a daemon's descriptors and memory over its first sample that counts as a leak: a
// job file and the FIFO may be open at a sample, a heap grows by a few pages.
constexpr long fd_slack = 2;
constexpr long rss_slack_kb = 4096;
// Simulated seconds in which a message the network delivered reaches the SMS server: a push
// is handed on at once, an announcement read in the same pass or the next; a routing given up
// (15 s without an acknowledgement) is restored within 30 s. Not the sweep (1200 s).
constexpr double delivery_bound_sim_s = 60;
// From a boot's "+WIND: 4" to the daemon's re-initialisation of its modem: at once on an idle
// line, after the exchange in progress otherwise (a prompt waits 60 s, a result 30 s).
constexpr double reinit_idle_sim_s = 20;
constexpr double reinit_bound_sim_s = 75;
// The simulated modem's note on input that came while it booted.
constexpr char lost_while_booting[] = "-- lost while booting: ";
// Simulated seconds a daemon takes to reopen its port and reset its modem after a restart,
// a replug or a reboot.
constexpr double reopen_sim_s = 30;
// From a daemon's start to its modem announced free (a reset, the ready indication).
constexpr double start_bound_sim_s = 120;
// After a job's last span, the time its report takes: a kill later than that excuses no
// missing report.
constexpr double report_grace_sim_s = 10;
// Real seconds after a peer came back in which a daemon killed may still have held its
// reports: it tries them at its next pass, which an exchange in progress puts off.
constexpr double held_retry_grace_s = 10;
constexpr double never = 1e18;

std::string unquoted(const std::string &s)
{
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

// The bytes of UCS-2 hex whose characters all lie below 256; false when it is none.
bool bytes_of_ucs2_hex(const std::string &hex, std::string *out)
{
    if (hex.empty() || hex.size() % 4 != 0 ||
        hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
        return false;
    }
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 4) {
        long c = strtol(hex.substr(i, 4).c_str(), nullptr, 16);
        if (c > 0xFF) {
            return false;
        }
        bytes += static_cast<char>(c);
    }
    *out = bytes;
    return true;
}

// Searching backwards from position 0 can match only at index 0, so the rest of the string is not
// scanned.
bool starts_with(const std::string &s, const std::string &p)
{
    return s.rfind(p, 0) == 0;
}

// Empty fields are kept and the result has at least one element: "a^|^^|^b" gives "a", "" and "b".
// The separator must not be empty, or the search would never move forward.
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
    // The search starts behind "#R" so that the opening '#' is not taken for the closing one. In
    // "hi #R12# x" the tag runs from 3 to 7, five characters.
    size_t end = text.find('#', at + 2);
    return end == std::string::npos ? "" : text.substr(at, end - at + 1);
}

// Octet n is the characters 2n and 2n + 1. A result of -1 means the string ends too early, which
// callers must tell apart from an octet of 0.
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

// The field is given with its colon, as "VmRSS:"; atol then skips the blanks and stops before the
// unit. Returns -1 when the process has gone or the line is absent.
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
    // The entries "." and ".." were counted too.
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

// Text mode writes a line end as one character: \r and \n count alike.
std::string same_line_ends(std::string printed)
{
    for (size_t at = printed.find("\\r"); at != std::string::npos; at = printed.find("\\r", at)) {
        printed[at + 1] = 'n';
    }
    return printed;
}

// A span's text without the part marker "(2of3)" that numbers spans no header joins (in
// UCS-2 hex for a UCS-2 job).
std::string without_marker(const std::string &text, bool ucs2)
{
    std::string plain;
    size_t unit = ucs2 ? 4 : 1;
    for (size_t i = 0; i + unit <= text.size() && plain.size() < 12; i += unit) {
        std::string u = text.substr(i, unit);
        if (ucs2 && u.substr(0, 2) != "00") {
            break;
        }
        plain += ucs2 ? static_cast<char>(strtol(u.substr(2).c_str(), nullptr, 16)) : u[0];
        if (plain.back() == ')') {
            break;
        }
    }
    size_t of = plain.find("of");
    bool marker = plain.size() >= 5 && plain[0] == '(' && plain.back() == ')' &&
                  of != std::string::npos && of > 1 &&
                  plain.find_first_not_of("0123456789", 1) == of &&
                  plain.find_first_not_of("0123456789", of + 2) == plain.size() - 1;
    return marker ? text.substr(plain.size() * unit) : text;
}

} // namespace

std::string submit_pdu_number(const std::string &hex)
{
    int sca = hex_octet(hex, 0);
    if (sca < 0) {
        return "";
    }
    // The first octet gives the length of the service centre address, which pushes everything
    // behind it along. With length 0 the recipient's digit count is octet 3, its type octet 4, and
    // its digits start at octet 5.
    size_t da = static_cast<size_t>(sca) + 3; // first octet and message reference
    int digits = hex_octet(hex, da);
    int type = hex_octet(hex, da + 1);
    if (digits <= 0 || type < 0 || hex.size() < 2 * (da + 2) + static_cast<size_t>(digits)) {
        return "";
    }
    // Type 0x91 masks to 0x10, an international number, and gets the "+" that text mode writes
    // itself; 0x81 masks to 0 and gets none. Both modes thus yield the same key for number_job_.
    std::string out = (type & 0x70) == 0x10 ? "+" : "";
    for (int i = 0; i < digits; ++i) {
        // Each octet holds two digits in swapped order, so i ^ 1 reads them pairwise crosswise.
        // Three digits in "21F3" are read at offsets 1, 0 and 3 and give "123"; the filler F is
        // not read.
        size_t at = 2 * (da + 2) + static_cast<size_t>(i ^ 1);
        out += hex[at];
    }
    return out;
}

std::string submit_pdu_text(const std::string &hex)
{
    int sca = hex_octet(hex, 0);
    int fo = hex_octet(hex, static_cast<size_t>(sca) + 1);
    if (sca < 0 || fo < 0) {
        return "";
    }
    size_t at = static_cast<size_t>(sca) + 3; // first octet, message reference
    int digits = hex_octet(hex, at);
    if (digits < 0) {
        return "";
    }
    at += 2 + static_cast<size_t>(digits + 1) / 2; // length, type, digits
    int dcs = hex_octet(hex, at + 1);
    at += 2; // protocol identifier, coding scheme
    int vp = (fo >> 3) & 3;
    at += vp == 2 ? 1 : vp == 0 ? 0 : 7;
    int udl = hex_octet(hex, at);
    if (dcs < 0 || udl < 0) {
        return "";
    }
    ++at;
    std::string ud;
    for (size_t i = at; hex_octet(hex, i) >= 0; ++i) {
        ud += static_cast<char>(hex_octet(hex, i));
    }
    bool udhi = (fo & 0x40) != 0;
    size_t udh = udhi && !ud.empty() ? static_cast<unsigned char>(ud[0]) + 1U : 0;
    int alphabet = (dcs & 0xC0) == 0 ? (dcs >> 2) & 3 : (dcs & 0xF0) == 0xF0 ? (dcs >> 2) & 1 : 0;
    if (alphabet == 0) {
        // Septets, after the header and its fill bits; the default alphabet's printable
        // characters are those of ASCII but for a few the texts never hold.
        std::string out;
        size_t skip = (udh * 8 + 6) / 7;
        for (size_t i = skip; i < static_cast<size_t>(udl); ++i) {
            size_t bit = i * 7;
            size_t byte = bit / 8;
            if (byte >= ud.size()) {
                break;
            }
            unsigned v = static_cast<unsigned char>(ud[byte]);
            if (byte + 1 < ud.size()) {
                v |= static_cast<unsigned>(static_cast<unsigned char>(ud[byte + 1])) << 8;
            }
            char c = static_cast<char>((v >> (bit % 8)) & 0x7F);
            out += c == 0 ? '@' : c == 2 ? '$' : c == 0x11 ? '_' : c;
        }
        return out;
    }
    std::string data = ud.substr(std::min(udh, ud.size()));
    if (alphabet == 1) {
        return data;
    }
    static const char digits16[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        out += digits16[c >> 4];
        out += digits16[c & 15];
    }
    return out;
}

std::string submit_pdu_key(const std::string &hex)
{
    int sca = hex_octet(hex, 0);
    // The message reference is the octet after the service centre address and the first octet. For
    // "000105..." it starts at character 4, and the key becomes "0001xx...", equal for a
    // submission and its retry.
    size_t mr = 2 * (static_cast<size_t>(sca < 0 ? 0 : sca) + 2);
    if (hex.size() < mr + 2) {
        return hex;
    }
    return hex.substr(0, mr) + "xx" + hex.substr(mr + 2);
}

ledger::ledger(int modems, double scale) : modems_(static_cast<size_t>(modems)), scale_(scale) {}

void ledger::job_named_again(unsigned id, int modem)
{
    auto it = jobs_.find(id);
    if (it != jobs_.end()) {
        it->second.also.push_back(modem);
    }
}

void ledger::fault_armed(int modem, cut what, double at, double span_s)
{
    windows_.push_back({modem, what, at, span_s < 0 ? never : at + span_s});
}

void ledger::faults_cleared(double at)
{
    for (auto &w : windows_) {
        w.until = std::min(w.until, at);
    }
}

bool ledger::any_of(int modem, double from, double to, std::initializer_list<cut> kinds) const
{
    auto wanted = [&](cut c) { return std::find(kinds.begin(), kinds.end(), c) != kinds.end(); };
    for (const auto &[at, what] : modems_[static_cast<size_t>(modem)].cuts) {
        if (wanted(what) && at >= from && at <= to) {
            return true;
        }
    }
    for (const auto &w : windows_) {
        if (w.modem == modem && wanted(w.what) && w.from <= to && w.until >= from) {
            return true;
        }
    }
    return false;
}

bool ledger::owed_whole(const job_record &j) const
{
    if (!j.valid || j.accepted_at < 0) {
        return false;
    }
    double end = j.reported_at >= 0 ? j.reported_at : never;
    std::vector<int> modems = j.also;
    modems.push_back(j.modem);
    for (int m : modems) {
        // A SIGTERM ends a message command unsent (reported); a job file survives it, but for
        // the span in doubt (terms_while_sent).
        if (any_of(m, j.sent_at, end,
                   {cut::kill, cut::unplug, cut::reset, cut::fault, cut::mute}) ||
            (!j.is_file && any_of(m, j.sent_at, end, {cut::term}))) {
            return false;
        }
    }
    return true;
}

int ledger::terms_while_sent(const job_record &j) const
{
    if (!j.is_file) {
        return 0;
    }
    double end = j.reported_at >= 0 ? j.reported_at : never;
    std::vector<int> modems = j.also;
    modems.push_back(j.modem);
    std::sort(modems.begin(), modems.end());
    modems.erase(std::unique(modems.begin(), modems.end()), modems.end());
    int terms = 0;
    for (int m : modems) {
        for (const auto &[at, what] : modems_[static_cast<size_t>(m)].cuts) {
            terms += what == cut::term && at >= j.sent_at && at <= end ? 1 : 0;
        }
    }
    return terms;
}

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
    // on_daemon compares this with the way the process really ended. It is kept by pid because the
    // next daemon of the modem may already be running when that end is reported.
    expected_signal_[pid] = signo;
    // Booked from the moment of the signal, since work may be lost before the end is seen;
    // on_daemon books a second cut at the end itself.
    cut_happened(modem, signo == SIGKILL ? cut::kill : cut::term, at);
}

void ledger::cut_happened(int modem, cut what, double at)
{
    modems_[static_cast<size_t>(modem)].cuts.emplace_back(at, what);
    if (what == cut::reset || what == cut::own_reset || what == cut::unplug) {
        routing_lost(modem, at);
    }
}

void ledger::check_reinit(int modem, double now, std::vector<std::string> &bad)
{
    modem_books &m = modems_[static_cast<size_t>(modem)];
    if (m.reinit_due >= 0 && m.init_at >= m.reinit_boot) {
        m.reinit_due = -1; // set up again since the boot (on its "+WIND: 1" already)
    }
    if (m.reinit_due < 0 || (now - m.reinit_due) * scale_ <= m.reinit_bound) {
        return;
    }
    double due = m.reinit_due;
    m.reinit_due = -1;
    if (!m.running || !m.free ||
        any_of(modem, due - reopen_sim_s / scale_, now,
               {cut::kill, cut::term, cut::unplug, cut::mute})) {
        return;
    }
    bad.push_back(where(modem) + "the modem rebooted (\"+WIND: 1\", \"+WIND: 4\") and was not " +
                  "set up again within " + std::to_string(static_cast<int>(m.reinit_bound)) +
                  " simulated s" +
                  (m.reinit_bound < reinit_bound_sim_s ? ", on an idle line" : ""));
}

void ledger::routing_lost(int modem, double at)
{
    modem_books &m = modems_[static_cast<size_t>(modem)];
    // A window the daemon never closed (it ended first) has run out.
    if (m.routing_window >= 0 && windows_[static_cast<size_t>(m.routing_window)].until < at) {
        m.routing_window = -1;
    }
    if (m.routing_window < 0) {
        m.routing_window = static_cast<int>(windows_.size());
        windows_.push_back({modem, cut::routing_off, at, at + start_bound_sim_s / scale_});
    }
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
        // Two spans overlap when each starts before the other ends, ends included. Away from 20 to
        // 30 meets 25 to 40, but not 31 to 40.
        if (lost <= to && back >= from) {
            return true;
        }
    }
    return false;
}

void ledger::decoy_injected(int modem, const std::string &kind, double at)
{
    // Only this kind is followed up later: on_event watches whether the modem's status drops to 0
    // soon after it. Only the latest moment is kept.
    if (kind == "wind0") {
        modems_[static_cast<size_t>(modem)].decoy_wind_at = at;
    }
}

bool ledger::ready(int modem) const
{
    const modem_books &m = modems_[static_cast<size_t>(modem)];
    // Both are needed: free is cleared at the next start, not at the end of a daemon, so it can
    // still be set while none runs.
    return m.running && m.free;
}

bool ledger::cut_between(int modem, double from, double to, bool kill_only) const
{
    for (const auto &[at, what] : modems_[static_cast<size_t>(modem)].cuts) {
        bool counts = kill_only ? what == cut::kill || what == cut::unplug
                                : what != cut::own_reset && what != cut::fault;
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
        // A kill takes a message command in memory with it, but not one whose spans all went
        // out well before: its report was due then.
        // Unless the daemon never saw that last answer (the port gone, the modem rebooted or
        // muted before it).
        bool ended = j.last_span_at >= 0 && at > j.last_span_at + report_grace_sim_s / scale_ &&
                     !any_of(j.modem, j.last_span_at - 1 / scale_, at,
                             {cut::unplug, cut::reset, cut::own_reset, cut::mute});
        if (!j.is_file && what == cut::kill && at >= j.sent_at && !ended) {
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
    for (size_t m = 0; m < modems_.size(); ++m) {
        check_reinit(static_cast<int>(m), app.elapsed_s(), bad);
    }
    return bad;
}

void ledger::on_event(const simapp::event &e, std::vector<std::string> &bad)
{
    now_ = e.at_s;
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
    } else if (e.source == "sim" && e.modem >= 0 && starts_with(e.text, lost_while_booting) &&
               e.text != std::string(lost_while_booting) + "<ESC>") {
        // The daemon wrote a command the booting modem never saw: it waits for the answer
        // as for any other, though the modem's side of the dialogue shows none.
        modems_[static_cast<size_t>(e.modem)].exchange_open = true;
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
        routing_lost(e.modem, e.at_s);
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
    // A boot announces itself with "+WIND: 1" and then "+WIND: 4": the daemon re-initialises,
    // whatever it asked of the modem before (a text holding the lines is no boot: it has no
    // "+WIND: 1" just before, unless the text says so too, which the driver never writes).
    check_reinit(e.modem, e.at_s, bad);
    if (t == "-> +WIND: 1") {
        bool inserted = m.sim_in_at >= 0 && e.at_s - m.sim_in_at < 10 / scale_;
        m.boot_at = inserted ? -1 : e.at_s;
    } else if (t == "-> +WIND: 4" && m.boot_at >= 0 && e.at_s - m.boot_at < 3 / scale_ &&
               !m.push_text_open) {
        m.reinit_due = e.at_s;
        m.reinit_boot = m.boot_at;
        m.reinit_bound = m.exchange_open ? reinit_bound_sim_s : reinit_idle_sim_s;
        m.boot_at = -1;
    } else if (starts_with(t, "<- ATE0") || starts_with(t, "<- AT+CFUN")) {
        m.init_at = e.at_s;
    }
    if (starts_with(t, "<- ")) {
        m.exchange_open = true;
    } else if (t == "-> OK" || t == "-> ERROR" || starts_with(t, "-> +CMS ERROR") ||
               starts_with(t, "-> +CME ERROR")) {
        m.exchange_open = false;
    }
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
        cut_happened(e.modem, cut::own_reset, e.at_s); // the daemon resets its modem
    }
    if (starts_with(t, "<- AT+CMGD=")) {
        m.delete_open = true;
    }
    if ((starts_with(t, "<- AT+CNMI=2") || starts_with(t, "<- AT+CNMI=1")) &&
        m.routing_window >= 0) {
        window &w = windows_[static_cast<size_t>(m.routing_window)];
        w.until = std::min(w.until, e.at_s + 1 / scale_);
        m.routing_window = -1;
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
    // In UCS2 the number and the text went as UCS-2 hex.
    std::string ucs2_number;
    bool ucs2 =
        bytes_of_ucs2_hex(unquoted(m.cmgs_arg), &ucs2_number) && starts_with(ucs2_number, "+");
    bool text_mode = ucs2 || starts_with(m.cmgs_arg, "+");
    std::string number = ucs2 ? ucs2_number : text_mode ? m.cmgs_arg : submit_pdu_number(m.body);
    std::string body = text_mode ? m.body : submit_pdu_key(m.body);
    ++submissions_;
    auto job = number_job_.find(number);
    if (job == number_job_.end()) {
        bad.push_back(where(e.modem) + "submitted to " + number + ", which no job named");
        return;
    }
    job_record &jr = jobs_[job->second];
    jr.last_span_at = e.at_s;
    if (text_mode) {
        spans_text_mode_.insert(jr.id);
    }
    bool named_here =
        jr.modem == e.modem || std::find(jr.also.begin(), jr.also.end(), e.modem) != jr.also.end();
    {
        // What the modem got, as the job's text: a hex body (AT+CSCS="HEX", UCS-2) as its
        // bytes, a PDU by its user data.
        std::string got = text_mode ? m.body : submit_pdu_text(m.body);
        bool hex = !got.empty() && got.size() % 2 == 0 &&
                   got.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
        std::string ucs2_bytes;
        if (ucs2 && jr.enc != 2 && bytes_of_ucs2_hex(got, &ucs2_bytes)) {
            got = simapp::printable(ucs2_bytes);
        } else if (jr.enc == 2) {
            std::transform(got.begin(), got.end(), got.begin(), ::toupper);
        } else if (text_mode && !hex) {
            got = same_line_ends(got);
        } else if (hex && text_mode) {
            std::string bytes;
            for (size_t i = 0; i < got.size(); i += 2) {
                bytes += static_cast<char>(strtol(got.substr(i, 2).c_str(), nullptr, 16));
            }
            got = simapp::printable(bytes);
        } else if (!text_mode) {
            got = simapp::printable(got);
        }
        got = without_marker(got, jr.enc == 2);
        std::vector<std::string> &spans = spans_[number];
        if (std::find(spans.begin(), spans.end(), got) == spans.end()) {
            spans.push_back(got);
        }
    }
    if (!named_here) {
        bad.push_back(where(e.modem) + "submitted job " + std::to_string(job->second) +
                      " of modem " + std::to_string(jobs_[job->second].modem));
    } else if (!jobs_[job->second].valid) {
        bad.push_back(where(e.modem) + "submitted job " + std::to_string(job->second) +
                      ", which it had to refuse");
    }
    // By recipient and span alone: a path named to two modems is still one job.
    std::string key = number + "|" + body;
    std::vector<submission> &earlier = submitted_[key];
    for (const auto &s : earlier) {
        if (s.modem != e.modem) {
            bad.push_back(where(e.modem) + "submitted job " + std::to_string(job->second) + " to " +
                          number + " that modem " + std::to_string(s.modem) +
                          " submitted too: " + body.substr(0, 60));
        } else if (s.life == m.life) {
            bad.push_back(where(e.modem) + "submitted twice in one daemon life to " + number +
                          ": " + body.substr(0, 60));
        } else if (cut_between(e.modem, s.at, m.body_at, true)) {
            ++excused_;
        } else {
            bad.push_back(where(e.modem) + "submitted again after a clean restart to " + number +
                          ": " + body.substr(0, 60));
        }
    }
    earlier.push_back({e.modem, m.life, m.body_at});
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
    // One message, or the parts of a long one joined in their order.
    std::vector<received_record *> recs;
    std::string joined;
    for (size_t at = f[4].find("#R"); at != std::string::npos; at = f[4].find("#R", at + 2)) {
        std::string tag = received_tag(f[4].substr(at));
        auto r = received_.find(tag);
        if (r == received_.end()) {
            continue;
        }
        bool same_group =
            recs.empty() || (r->second.group >= 0 && r->second.group == recs.front()->group &&
                             r->second.part > recs.back()->part);
        if (!same_group) {
            break; // a tag that another text only quotes
        }
        recs.push_back(&r->second);
        joined += r->second.text;
        if (joined.size() >= f[4].size()) {
            break;
        }
    }
    if (recs.empty()) {
        bad.push_back(where(modem) + "handed on a message the network never delivered: " + t);
        return;
    }
    received_record &rec = *recs.front();
    std::string tag = rec.tag;
    // In PDU mode the address goes on as its digits alone.
    bool same_from = rec.from == f[1] || rec.from == "+" + f[1];
    if (rec.modem != modem || !same_from || joined != f[4]) {
        bad.push_back(where(modem) + "handed on " + tag + " garbled: " + t + " (sent \"" + joined +
                      "\" from " + rec.from + " to modem " + std::to_string(rec.modem) + ")");
    }
    for (size_t i = 1; i < recs.size(); ++i) {
        received_record &part = *recs[i];
        if (!part.deliveries.empty() &&
            !cut_between(modem, part.deliveries.front() - 1 / scale_, e.at_s, false) &&
            !any_of(modem, part.deliveries.front() - 1 / scale_, e.at_s, {cut::mute})) {
            bad.push_back(where(modem) + "handed on the part " + part.tag + " twice");
        }
        part.deliveries.push_back(e.at_s);
    }
    if (!rec.deliveries.empty()) {
        // Excused only by what can take the acknowledgement or the delete after the first
        // datagram: a crash, restart, unplug or reboot from outside, a failed delete, or a
        // fault that swallows or refuses the acknowledgement or the delete. Never the
        // daemon's own reset, nor anything before the first datagram.
        double first = rec.deliveries.front() - 1 / scale_;
        bool excused =
            cut_between(modem, first, e.at_s, false) || any_of(modem, first, e.at_s, {cut::mute});
        if (rec.kind == "push") {
            bad.push_back(where(modem) + "handed on the pushed message " + tag + " twice");
        } else if (excused) {
            ++excused_;
        } else {
            bad.push_back(
                where(modem) + "handed on the " + (rec.kind == "deliver" ? "delivered" : "stored") +
                " message " + tag + " twice, " +
                std::to_string(static_cast<int>((e.at_s - rec.deliveries.front()) * scale_)) +
                " simulated s apart, with no crash, cut or fault between");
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
        modem_books &m = modems_[static_cast<size_t>(modem)];
        double took = (e.at_s - m.started_at) * scale_;
        if (!m.free && m.running && took > start_bound_sim_s &&
            !any_of(modem, m.started_at - 1 / scale_, e.at_s,
                    {cut::kill, cut::unplug, cut::reset, cut::mute})) {
            bad.push_back(where(modem) + "announced free " +
                          std::to_string(static_cast<int>(took)) +
                          " simulated s after its start, on a modem without faults");
        }
        m.free = true;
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
    if (j.reported_at < 0) {
        j.reported_at = now_;
    }
    // A path named again may get one outcome per naming (a refusal of the second); never two
    // successes.
    if (++count > 1 + static_cast<int>(j.also.size()) ||
        (count > 1 && (fifo ? value == 1 && j.fifo_ok == 1 : value == 0 && j.status == 0))) {
        bad.push_back(where(j.modem) + "job " + std::to_string(id) + " reported twice on the " +
                      (fifo ? "FIFO" : "server socket"));
    }
    // A success stays: a later refusal is that of a path named again.
    int &kept = fifo ? j.fifo_ok : j.status;
    if (kept != (fifo ? 1 : 0)) {
        kept = value;
    }
    // A job whose only recipient failed ends "done with errors" (1), like one cut short.
    if (!j.valid && (fifo ? value != 0 : value != 1 && value != 4)) {
        bad.push_back(where(j.modem) + "job " + std::to_string(id) +
                      ", which had to be refused, reported " + std::to_string(value));
    }
}

std::string ledger::owed() const
{
    // Returns the first debt found, jobs before messages. Pushed and "deliver" messages are left
    // out, as they may be lost for good and waiting for them might not end; final_checks judges
    // them.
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
    int id_less = 0;
    for (const auto &[id, j] : jobs_) {
        std::string who = where(j.modem) + "job " + std::to_string(id) + " ";
        if (!j.has_id) {
            ++id_less;
        }
        for (const auto &what : missing_outcomes(j)) {
            bad.push_back(who + "has no outcome " + what);
        }
        if (owed_whole(j)) {
            // Nothing could make a span fail: every recipient got the whole text, reported
            // as sent.
            std::string want = j.enc == 2 ? j.text : simapp::printable(j.text);
            if (j.enc != 2 && spans_text_mode_.count(j.id) != 0) {
                want = same_line_ends(want);
            }
            if (j.enc == 2) {
                std::transform(want.begin(), want.end(), want.begin(), ::toupper);
            }
            // A span written when SIGTERM came and whose answer its daemon never read may have
            // gone out: its recipient keeps the whole spans it got before, is counted failed
            // and gets no more. One such recipient per SIGTERM, and the job then ends "done
            // with errors"; every other recipient still gets the whole text, cut the same way.
            const int terms = terms_while_sent(j);
            std::vector<std::string> gots;
            std::set<size_t> span_ends; // where a span of a recipient sent whole ended
            for (const auto &n : j.numbers) {
                auto sp = spans_.find(n);
                std::string got;
                std::set<size_t> ends;
                if (sp != spans_.end()) {
                    for (const auto &piece : sp->second) {
                        got += piece;
                        ends.insert(got.size());
                    }
                }
                if (got == want) {
                    span_ends.insert(ends.begin(), ends.end());
                }
                gots.push_back(got);
            }
            int in_doubt = 0;
            bool last_in_doubt = false;
            for (size_t i = 0; i < j.numbers.size(); ++i) {
                const std::string &n = j.numbers[i];
                const std::string &got = gots[i];
                bool whole_spans = got.size() < want.size() &&
                                   want.compare(0, got.size(), got) == 0 &&
                                   (span_ends.empty() || span_ends.count(got.size()) != 0);
                if (got.empty()) {
                    bad.push_back(who + "was never submitted to " + n +
                                  " on a modem without faults (reported " +
                                  std::to_string(j.status) + ")");
                } else if (whole_spans && in_doubt < terms) {
                    ++in_doubt;
                    last_in_doubt = i + 1 == j.numbers.size();
                } else if (got != want) {
                    size_t d = 0;
                    while (d < got.size() && d < want.size() && got[d] == want[d]) {
                        ++d;
                    }
                    size_t from = d < 30 ? 0 : d - 30;
                    bad.push_back(who + "submitted to " + n + " other than asked, from character " +
                                  std::to_string(d) + " of " + std::to_string(want.size()) +
                                  ": sent \"" + got.substr(from, 80) + "\", asked \"" +
                                  want.substr(from, 80) + "\"");
                }
            }
            // Without a recipient seen short, a failure needs a SIGTERM whose span in doubt
            // was its recipient's last.
            bool status_right = j.status == (in_doubt > 0 ? 1 : 0) || (terms > 0 && j.status == 1);
            bool fifo_right = j.fifo_ok == (last_in_doubt ? 0 : 1) ||
                              (terms > 0 && !last_in_doubt && j.fifo_ok == 0);
            if ((j.datagrams > 0 && !status_right) || (j.fifo_lines > 0 && !fifo_right)) {
                bad.push_back(who + "reported " + std::to_string(j.status) + " / FIFO " +
                              std::to_string(j.fifo_ok) +
                              (in_doubt > 0 ? " with " + std::to_string(in_doubt) +
                                                  " recipient(s) in doubt after a SIGTERM"
                                            : std::string(" on a modem without faults")));
            }
        }
        // Status 0: every recipient sent; a FIFO success: the last one.
        for (size_t i = 0; i < j.numbers.size(); ++i) {
            const std::string &n = j.numbers[i];
            bool owed = j.status == 0 || (j.fifo_ok == 1 && i + 1 == j.numbers.size());
            if (owed && spans_.count(n) == 0) {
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
        // A message that comes while the daemon reopens its port (a restart, a replug, a
        // reboot: until its reset is done) waits for the sweep, as documented.
        double before = reopen_sim_s / scale_;
        double bound = (delivery_bound_sim_s + r.extra_sim_s) / scale_;
        bool excused = cut_between(r.modem, r.at - calm_before_s, r.at + calm_after_s, false) ||
                       server_away(r.at - calm_before_s, r.at + calm_after_s);
        // Late: past the bound, unless the daemon was not there to take it, or something
        // from outside came between (a crash, restart, unplug, reboot, the server away, a
        // fault that mutes the modem).
        bool bounded = r.kind == "deliver" || r.kind == "store";
        double first = r.deliveries.empty() ? never : r.deliveries.front();
        if (bounded && r.calm && first - r.at > bound &&
            !any_of(r.modem, r.at - before, r.at + bound,
                    {cut::kill, cut::term, cut::unplug, cut::reset, cut::mute}) &&
            !server_away(r.at - before, r.at + bound) &&
            !any_of(r.modem, r.at, r.at, {cut::routing_off})) {
            bad.push_back(
                where(r.modem) + "the " + (r.kind == "store" ? "announced" : "delivered") +
                " message " + tag + " reached the SMS server " +
                (r.deliveries.empty() ? std::string("never")
                                      : std::to_string(static_cast<int>((first - r.at) * scale_)) +
                                            " simulated s after it came") +
                " (bound " + std::to_string(static_cast<int>(delivery_bound_sim_s)) + " s)");
        }
        if (r.kind == "deliver" && r.retried) {
            // The network delivers it again until acknowledged: nothing excuses its loss.
            if (r.deliveries.empty()) {
                bad.push_back(
                    where(r.modem) + "the delivered message " + tag +
                    " never reached the SMS server, though the network delivers it again until acknowledged");
            }
        } else if (r.kind == "push" || r.kind == "deliver") {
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
        if (rss > m.base_rss_kb + rss_slack_kb) {
            bad.push_back(where(modem) + "resident memory " + std::to_string(rss) + " kB, " +
                          std::to_string(m.base_rss_kb) + " kB at its start");
            m.base_rss_kb = rss;
        }
    }
    return bad;
}

} // namespace boardsim
