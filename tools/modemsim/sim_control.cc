/*
 * Turns one line of text into calls on a sim_modem and a reply that ends in "ok" or "error: ...".
 * The line loses its line end, is split into words, and is then tried against one command after
 * another until one returns. A branch tests its word count and numbers in its own condition, so a
 * malformed command mostly falls through to the general error at the end. Free text is cut out of
 * the line itself, since the word list no longer knows its spacing, and its escapes are resolved
 * after that. Nothing is remembered here between calls: whatever a command changes lives in the
 * modem.
 */
#include "tools/modemsim/sim_control.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace
{

// Written by hand and not built from the command branches, so a new command or option needs its
// own line here. A doubled backslash prints as one, which shows the escape as the user must type
// it.
const char help_text[] =
    "messages (OPTS: dcs=N fo=N pid=N ts=yy/MM/dd,hh:mm:ss+zz sca=NUM alpha=TEXT length=N\n"
    "          status=REC_READ|STO_UNSENT|STO_SENT udh=HEX):\n"
    "  push [OPTS] FROM TEXT...       push +CMT (text header or PDU, as AT+CMGF is)\n"
    "  push-pdu HEX                   push +CMT with this PDU (service centre included)\n"
    "  store [OPTS] FROM TEXT...      store on the SIM and announce it with +CMTI\n"
    "  store-in SM|ME [OPTS] FROM TEXT...  store silently in that storage\n"
    "  store-pdu SM|ME HEX            store this PDU silently\n"
    "  deliver [OPTS] FROM TEXT...    a message from the network, routed as AT+CNMI says\n"
    "  wind N                         push +WIND: N\n"
    "  line TEXT...                   push the line \\r\\nTEXT\\r\\n\n"
    "  raw BYTES...                   push bytes (\\r \\n \\e \\z \\xHH escapes)\n"
    "faults (PREFIX: the start of the command line, e.g. AT+CMGS, or * for any):\n"
    "  fail K PREFIX RESULT...        answer RESULT to the next K matching commands\n"
    "  busy K [PREFIX]                +CME ERROR: 515 the next K times\n"
    "  submit-fail K RESULT...        answer RESULT after the next K message bodies\n"
    "  congest K [CODE]               +CMS ERROR: CODE (default 512) after the next K bodies\n"
    "  silence-next K [PREFIX]        no answer to the next K matching commands\n"
    "  silence MS|forever|off         deaf and mute for a while, for ever, or no more\n"
    "  garbage K PREFIX BYTES...      put BYTES before the next K matching answers\n"
    "  clear-faults                   drop every armed fault, the silence and the submit delay\n"
    "settings:\n"
    "  delay MS [PREFIX]              answer delay (of commands starting with PREFIX)\n"
    "  submit-delay MS                delay of the +CMGS result after the body\n"
    "  ipr-auto on|off                AT+IPR? answers +IPR: 0 until the speed is stored\n"
    "  push-after-ack on|off          hold a +CMT until the one before is acknowledged\n"
    "  ack-timeout MS|off             routing given up after a +CMT unacknowledged so long\n"
    "  redeliver MS|off               an unacknowledged +CMT comes again from the network\n"
    "  capacity SM|ME N               the storage holds at most N messages\n"
    "  hold-announcements on|off      +CMTI held, then all in one burst\n"
    "  wind-answer on|off             whether AT+WIND brings +WIND: 4 (only boots when off)\n"
    "  reset-line wired|dead          whether the reset line reaches the modem\n"
    "  cfun-reboots on|off            AT+CFUN=0 and AT+CFUN=1 reboot (a kind modem)\n"
    "  power-cycle                    power off and on: a reboot whatever the reset line\n"
    "  line-speed BAUD|off            output crosses the line at this speed (115200)\n"
    "  split-reads SEED|off           reads end at random points (seeded)\n"
    "  wind-ready-once on|off         +WIND: 4 only once per boot, not after every AT+WIND\n"
    "  kind-errors on|off             busy SMS commands answer +CME ERROR: 515, not +CMS\n"
    "  network on|off                 without service a body gets +CMS ERROR: 331\n"
    "  sca known|unknown              without a service centre a body gets +CMS ERROR: 330\n"
    "  signal RSSI [BER]              the AT+CSQ answer\n"
    "  sim in|out                     insert or remove the SIM (+WIND: 1 / +WIND: 0)\n"
    "  reset                          pulse the reset line\n"
    "looking:\n"
    "  show stored [SM|ME] | show submitted | show commands | show state\n"
    "  help | quit\n";

// Settings that take one of two words.
struct switch_row {
    const char *name;
    const char *on;
    const char *off;
    // Called with true for the `on` word and false for the `off` word.
    void (sim_modem::*set)(bool);
};

// A row here is enough for sim_control_run to accept the command. The words need not be on and
// off: "sca unknown" ends up as set_service_centre_known(false).
const switch_row switch_rows[] = {
    {"push-after-ack", "on", "off", &sim_modem::set_push_after_acknowledgement},
    {"reset-line", "wired", "dead", &sim_modem::set_reset_line_wired},
    {"cfun-reboots", "on", "off", &sim_modem::set_kind_power_commands},
    {"kind-errors", "on", "off", &sim_modem::set_kind_errors},
    {"network", "on", "off", &sim_modem::set_network_service},
    {"sca", "known", "unknown", &sim_modem::set_service_centre_known},
    {"wind-ready-once", "on", "off", &sim_modem::set_wind_ready_once},
    {"wind-answer", "on", "off", &sim_modem::set_wind_answer},
    {"hold-announcements", "on", "off", &sim_modem::set_hold_announcements},
};

// Runs of white space count as one separator, so no word is ever empty. sim_control_run depends on
// this when it looks at the first character of w[0].
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// The text after the first n words, with its own spacing.
std::string rest_after(const std::string &line, size_t n)
{
    // With "push +39  a  b" and n = 2 the two words and the blanks after them are skipped, and "a
    // b" comes back with its double space. With fewer than n words pos stops at the end of the
    // line and the result is empty.
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
        while (pos < line.size() && isspace(static_cast<unsigned char>(line[pos]))) {
            ++pos;
        }
        while (pos < line.size() && !isspace(static_cast<unsigned char>(line[pos]))) {
            ++pos;
        }
    }
    // Blanks before the text are lost here. Text that must begin with a space can start with \x20,
    // because escapes are resolved only after this cut.
    while (pos < line.size() && isspace(static_cast<unsigned char>(line[pos]))) {
        ++pos;
    }
    return line.substr(pos);
}

// Leaves *out untouched on failure, so a caller's default or earlier value survives a bad word.
bool to_int(const std::string &s, int *out)
{
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    // The whole word must be a number: "12a" stops at the "a" and is refused. The limits keep the
    // value inside an int, and they also catch overflow, because strtol then returns the largest
    // or smallest long, which lies outside them.
    if (*end != '\0' || v < -1000000000L || v > 1000000000L) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

std::string printable(const std::string &text)
{
    sim_event e{0, false, text};
    std::string line = sim_modem::format_event(e); // "<- ...\n"
    // Drops the three characters of "<- " and the final line feed, four in all: "<- OK\n" has six
    // characters and gives the two of "OK". The numbers must change together with the format that
    // format_event writes.
    return line.substr(3, line.size() - 4);
}

// Text passed in must end with its own line feed, or "ok" would not stand on a line of its own:
// "index 3\n" becomes "index 3\nok\n".
sim_control_reply ok(const std::string &text = "")
{
    return {text + "ok\n", true, false};
}

// Adds the line feed itself, so `why` comes without one.
sim_control_reply error(const std::string &why)
{
    return {"error: " + why + "\n", false, false};
}

// Reads the message options and FROM starting at word `first`; TEXT is the rest of the line.
bool parse_message(const std::string &line, const std::vector<std::string> &w, size_t first,
                   sim_sms *sms, std::string *why)
{
    // `w` must be the words of this same `line`, because i counts words in one and is used to cut
    // the other. On failure *sms may already hold some options, so callers drop it.
    size_t i = first;
    // Options end at the first word without "=", and that word is FROM. The message text can
    // therefore contain "=" freely, but FROM cannot.
    for (; i < w.size() && w[i].find('=') != std::string::npos; ++i) {
        std::string key = w[i].substr(0, w[i].find('='));
        // Only the first "=" separates, so alpha=a=b gives the value "a=b". When an option is
        // repeated, the last one wins.
        std::string value = w[i].substr(w[i].find('=') + 1);
        int n = 0;
        // A key added to this condition also needs its own arm in the choice below, since whatever
        // is not dcs, fo or pid is written to length.
        if (key == "dcs" || key == "fo" || key == "pid" || key == "length") {
            if (!to_int(value, &n)) {
                *why = "bad number in " + w[i];
                return false;
            }
            (key == "dcs"   ? sms->dcs
             : key == "fo"  ? sms->fo
             : key == "pid" ? sms->pid
                            : sms->length) = n;
        } else if (key == "ts") {
            sms->timestamp = value;
        } else if (key == "sca") {
            sms->sca = value;
        } else if (key == "alpha") {
            sms->alpha = value;
        } else if (key == "udh") {
            sms->udh = value;
        } else if (key == "status") {
            // REC_READ, STO_UNSENT, ...: the state a stored message shows
            for (char &c : value) {
                // An option is a single word and cannot hold a blank, so the underscore stands for
                // it: REC_READ is stored as "REC READ".
                c = c == '_' ? ' ' : c;
            }
            sms->status = value;
        } else {
            *why = "unknown option " + key;
            return false;
        }
    }
    // Reached when the line has nothing but options, or nothing at all. An empty TEXT, in
    // contrast, is accepted.
    if (i >= w.size()) {
        *why = "missing FROM";
        return false;
    }
    sms->from = w[i];
    // Skips every word up to and including FROM. In "push dcs=8 +39 hi  there" FROM is word 2, so
    // three words are dropped and "hi  there" remains.
    sms->text = sim_control_unescape(rest_after(line, i + 1));
    return true;
}

// Every string starts with the empty prefix, so "*" becomes the same value that busy and
// silence-next pass when no prefix is given.
std::string any_prefix(const std::string &p)
{
    return p == "*" ? std::string() : p;
}

sim_control_reply show(sim_modem &modem, const std::vector<std::string> &w)
{
    std::string what = w.size() > 1 ? w[1] : "";
    std::ostringstream out;
    if (what == "stored") {
        // Without a storage name both are listed, SM first. A name that is given replaces the list
        // and goes to the modem as typed.
        std::vector<std::string> stores = {"SM", "ME"};
        if (w.size() > 2) {
            stores = {w[2]};
        }
        for (const auto &st : stores) {
            for (const auto &[index, sms] : modem.stored(st)) {
                out << st << " " << index << " \"" << sms.status << "\" " << sms.from
                    << " dcs=" << sms.dcs << " text=" << printable(sms.text)
                    << (sms.pdu.empty() ? "" : " pdu=" + sms.pdu) << "\n";
            }
        }
        return ok(out.str());
    }
    if (what == "submitted") {
        // Indexed by the outcome value of the attempt, so the order and number of these words must
        // follow that enumeration.
        static const char *const outcomes[] = {"accepted", "rejected", "aborted", "invalid"};
        // Numbers start at 1 in each reply and give the position in the list, not an identity kept
        // by the modem.
        int n = 0;
        for (const auto &s : modem.submission_attempts()) {
            out << ++n << " " << outcomes[s.outcome] << " "
                << (s.pdu_mode ? "pdu length=" + std::to_string(s.pdu_length)
                               : "text to=" + s.number)
                << " ref=" << s.ref << " charset=" << s.charset << " body=" << printable(s.body)
                << "\n";
        }
        return ok(out.str());
    }
    if (what == "commands") {
        for (const auto &c : modem.commands()) {
            out << printable(c) << "\n";
        }
        return ok(out.str());
    }
    if (what == "state") {
        out << "echo=" << modem.echo() << " cmee=" << modem.cmee()
            << " cmgf=" << (modem.text_mode() ? 1 : 0) << " csdh=" << (modem.full_headers() ? 1 : 0)
            << " ipr=" << modem.ipr() << " cscs=" << modem.charset() << " csmp=" << modem.csmp()
            << " csms=" << modem.csms() << " cnmi=" << modem.cnmi() << " wind=" << modem.wind_mask()
            << " cpms=" << modem.storages() << " cfun=" << modem.functionality()
            << " resets=" << modem.reset_count() << " unacknowledged=" << modem.unacknowledged()
            << " prompt=" << modem.in_prompt() << "\n";
        return ok(out.str());
    }
    // Also the answer to a bare "show", where `what` is empty.
    return error("usage: show stored [SM|ME] | show submitted | show commands | show state");
}

} // namespace

const char *sim_control_help()
{
    return help_text;
}

std::string sim_control_unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        // Moves past the escaped character, so it is never looked at again: two backslashes
        // followed by n give one backslash and the letter n, not a line feed.
        char c = text[++i];
        switch (c) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'e':
            out += '\x1b';
            break;
        case 'z':
            out += '\x1a';
            break;
        case 'x':
            // Exactly two hex digits are taken, so \x41B gives "AB". The length test comes first
            // and keeps both lookups inside the text.
            if (i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                // Without two digits the escape stays literal: only "\x" is written here, and the
                // characters after it are copied by the next rounds, so "\x4" comes out unchanged.
                out += "\\x";
            }
            break;
        // Covers the doubled backslash, and any other character simply loses its backslash.
        default:
            out += c;
            break;
        }
    }
    return out;
}

sim_control_reply sim_control_run(sim_modem &modem, const std::string &raw)
{
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    std::vector<std::string> w = words(line);
    // The empty test must come first, since w[0] does not exist for a blank line. Leading blanks
    // are already gone, so an indented "#" also starts a comment.
    if (w.empty() || w[0][0] == '#') {
        return ok();
    }
    const std::string &cmd = w[0];
    // Scratch for the conditions below: k takes repeat counts, n the other numbers.
    int k = 0;
    int n = 0;
    std::string why;

    if (cmd == "help") {
        return ok(help_text);
    }
    if (cmd == "quit") {
        // Only raises the flag; ending the program is left to the caller.
        sim_control_reply r = ok();
        r.quit = true;
        return r;
    }
    if (cmd == "push" || cmd == "store" || cmd == "deliver") {
        sim_sms sms;
        if (!parse_message(line, w, 1, &sms, &why)) {
            return error(why + " (usage: " + cmd + " [OPTS] FROM TEXT...)");
        }
        if (cmd == "push") {
            modem.push_cmt(sms);
            return ok();
        }
        if (cmd == "deliver") {
            modem.deliver(sms);
            return ok();
        }
        // An index above 0 means the message was stored; anything else is reported as an error.
        int index = modem.store_and_announce(sms, "SM");
        return index > 0 ? ok("index " + std::to_string(index) + "\n")
                         : error("the SIM storage is full or missing");
    }
    if (cmd == "store-in") {
        sim_sms sms;
        if (w.size() < 2 || !parse_message(line, w, 2, &sms, &why)) {
            return error(why + " (usage: store-in SM|ME [OPTS] FROM TEXT...)");
        }
        // The storage name is not checked here. A result of 0 or less from the modem becomes the
        // error that names it.
        int index = modem.store(sms, w[1]);
        return index > 0 ? ok("index " + std::to_string(index) + "\n")
                         : error("storage " + w[1] + " is full or missing");
    }
    if (cmd == "push-pdu" && w.size() == 2) {
        modem.push_cmt_pdu(w[1]);
        return ok();
    }
    if (cmd == "store-pdu" && w.size() == 3) {
        sim_sms sms;
        // Only the PDU is set; the other fields keep the defaults of sim_sms.
        sms.pdu = w[2];
        int index = modem.store(sms, w[1]);
        return index > 0 ? ok("index " + std::to_string(index) + "\n")
                         : error("storage " + w[1] + " is full or missing");
    }
    if (cmd == "wind" && w.size() == 2 && to_int(w[1], &n)) {
        modem.push_wind(n);
        return ok();
    }
    for (const switch_row &row : switch_rows) {
        if (cmd == row.name && w.size() == 2 && (w[1] == row.on || w[1] == row.off)) {
            (modem.*row.set)(w[1] == row.on);
            return ok();
        }
    }
    // "off" is tested before to_int, so it is not refused as a bad number. It is passed on as 0,
    // which makes "ack-timeout 0" and "ack-timeout off" the same call.
    if (cmd == "ack-timeout" && w.size() == 2 && (w[1] == "off" || (to_int(w[1], &n) && n >= 0))) {
        modem.set_ack_timeout_ms(w[1] == "off" ? 0 : n);
        return ok();
    }
    if (cmd == "redeliver" && w.size() == 2 && (w[1] == "off" || (to_int(w[1], &n) && n >= 0))) {
        modem.set_redelivery_ms(w[1] == "off" ? 0 : n);
        return ok();
    }
    if (cmd == "capacity" && w.size() == 3 && (w[1] == "SM" || w[1] == "ME") && to_int(w[2], &n) &&
        n >= 0) {
        modem.set_capacity(w[1], n);
        return ok();
    }
    // Here 0 is refused as a number, because 0 is what the modem is given for "off". The seed of
    // split-reads follows the same rule.
    if (cmd == "line-speed" && w.size() == 2 && (w[1] == "off" || (to_int(w[1], &n) && n > 0))) {
        modem.set_line_speed(w[1] == "off" ? 0 : n);
        return ok();
    }
    if (cmd == "split-reads" && w.size() == 2 && (w[1] == "off" || (to_int(w[1], &n) && n > 0))) {
        modem.set_read_splits(w[1] == "off" ? 0 : static_cast<uint32_t>(n));
        return ok();
    }
    if (cmd == "power-cycle" && w.size() == 1) {
        modem.power_cycle();
        return ok();
    }
    // At least one word of text is required, but the text is taken from the line so that its
    // spacing survives.
    if (cmd == "line" && w.size() >= 2) {
        modem.push_line(sim_control_unescape(rest_after(line, 1)));
        return ok();
    }
    if (cmd == "raw" && w.size() >= 2) {
        modem.push_raw(sim_control_unescape(rest_after(line, 1)));
        return ok();
    }
    if (cmd == "fail" && w.size() >= 4 && to_int(w[1], &k)) {
        // RESULT comes last on the line so that it can contain blanks, while PREFIX is a single
        // word. "fail 2 AT+CMGS +CMS ERROR: 500" drops three words and arms "+CMS ERROR: 500"
        // twice for AT+CMGS.
        modem.fail_next(k, sim_control_unescape(rest_after(line, 3)), any_prefix(w[2]));
        return ok();
    }
    if (cmd == "busy" && w.size() >= 2 && w.size() <= 3 && to_int(w[1], &k)) {
        modem.busy_next(k, w.size() == 3 ? any_prefix(w[2]) : "");
        return ok();
    }
    if (cmd == "submit-fail" && w.size() >= 3 && to_int(w[1], &k)) {
        modem.fail_submit(k, sim_control_unescape(rest_after(line, 2)));
        return ok();
    }
    if (cmd == "congest" && w.size() >= 2 && w.size() <= 3 && to_int(w[1], &k)) {
        int code = 512;
        // A bad CODE returns its own usage line here instead of falling through to the general
        // error. Without a third word the default stands.
        if (w.size() == 3 && !to_int(w[2], &code)) {
            return error("usage: congest K [CODE]");
        }
        modem.congest_next(k, code);
        return ok();
    }
    if (cmd == "silence-next" && w.size() >= 2 && w.size() <= 3 && to_int(w[1], &k)) {
        modem.silence_next(k, w.size() == 3 ? any_prefix(w[2]) : "");
        return ok();
    }
    if (cmd == "silence" && w.size() == 2) {
        if (w[1] == "forever") {
            modem.silence_for_ms(-1);
        } else if (w[1] == "off") {
            // The modem takes one number for all three forms: -1 for ever, 0 for off, otherwise
            // milliseconds. That is why a typed negative number is refused below, as -1 would
            // silence the modem for good.
            modem.silence_for_ms(0);
        } else if (to_int(w[1], &n) && n >= 0) {
            modem.silence_for_ms(n);
        } else {
            return error("usage: silence MS|forever|off");
        }
        return ok();
    }
    if (cmd == "garbage" && w.size() >= 4 && to_int(w[1], &k)) {
        modem.garbage_next(k, sim_control_unescape(rest_after(line, 3)), any_prefix(w[2]));
        return ok();
    }
    if (cmd == "clear-faults" && w.size() == 1) {
        modem.clear_faults();
        return ok();
    }
    if (cmd == "delay" && w.size() >= 2 && w.size() <= 3 && to_int(w[1], &n) && n >= 0) {
        // With a prefix the delay is set for the commands that start with it; without one the
        // general reply delay is set.
        if (w.size() == 3) {
            modem.set_command_delay_ms(w[2], n);
        } else {
            modem.set_reply_delay_ms(n);
        }
        return ok();
    }
    if (cmd == "submit-delay" && w.size() == 2 && to_int(w[1], &n) && n >= 0) {
        modem.set_submit_delay_ms(n);
        return ok();
    }
    if (cmd == "ipr-auto" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        modem.set_ipr_auto(w[1] == "on");
        return ok();
    }
    if (cmd == "signal" && w.size() >= 2 && w.size() <= 3 && to_int(w[1], &n)) {
        int ber = 99;
        if (w.size() == 3 && !to_int(w[2], &ber)) {
            return error("usage: signal RSSI [BER]");
        }
        modem.set_signal(n, ber);
        return ok();
    }
    if (cmd == "sim" && w.size() == 2 && (w[1] == "in" || w[1] == "out")) {
        modem.set_sim_present(w[1] == "in");
        return ok();
    }
    if (cmd == "reset" && w.size() == 1) {
        modem.reset();
        return ok();
    }
    // No word count is tested here, because show gives its own usage error; words it does not need
    // are ignored.
    if (cmd == "show") {
        return show(modem, w);
    }
    // Known commands with a wrong word count or a bad number also end here, so the line is
    // repeated in the reply to show what was received.
    return error("unknown or malformed command: " + line + " (try help)");
}
