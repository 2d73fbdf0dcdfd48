#include "tools/modemsim/sim_modem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char ctrl_z = 0x1A;
constexpr char esc = 0x1B;
constexpr size_t max_line_len = 2048;
constexpr size_t max_body_len = 8192;
constexpr int64_t forever_ms = -1;

std::string upper(std::string s)
{
    for (char &c : s) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

bool starts_with_nocase(const std::string &text, const std::string &prefix)
{
    if (prefix.size() > text.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (toupper(static_cast<unsigned char>(text[i])) !=
            toupper(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Whole-string decimal integer.
bool parse_int(const std::string &s, int *out)
{
    if (s.empty() || s.size() > 9) {
        return false;
    }
    size_t i = (s[0] == '-') ? 1 : 0;
    if (i == s.size()) {
        return false;
    }
    for (size_t k = i; k < s.size(); ++k) {
        if (!isdigit(static_cast<unsigned char>(s[k]))) {
            return false;
        }
    }
    *out = atoi(s.c_str());
    return true;
}

std::string unquote(const std::string &s)
{
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        return s.substr(1, s.size() - 2);
    }
    return s;
}

// Splits on commas that are not inside double quotes; quotes are kept.
std::vector<std::string> split_args(const std::string &s)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : s) {
        if (c == '"') {
            quoted = !quoted;
        }
        if (c == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::string line(const std::string &text)
{
    return "\r\n" + text + "\r\n";
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string hex_byte(int v)
{
    return hex_of(std::string(1, static_cast<char>(v & 0xFF)));
}

bool is_hex_text(const std::string &s)
{
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Digits as swapped semi-octets, an odd count filled with F.
std::string swapped_digits(const std::string &digits)
{
    std::string d = digits;
    if (d.size() % 2 != 0) {
        d += 'F';
    }
    std::string out;
    for (size_t i = 0; i < d.size(); i += 2) {
        out += d[i + 1];
        out += d[i];
    }
    return out;
}

std::string pack_septets(const std::string &septets)
{
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : septets) {
        acc |= static_cast<unsigned>(c & 0x7F) << bits;
        bits += 7;
        while (bits >= 8) {
            out += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) {
        out += static_cast<char>(acc & 0xFF);
    }
    return out;
}

bool all_digits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Address field: length, type, value. Numbers give the digit count; anything else is an
// alphanumeric address (7-bit packed, the length counted in semi-octets).
std::string address_field(const std::string &address, int type)
{
    std::string digits = (!address.empty() && address[0] == '+') ? address.substr(1) : address;
    if (all_digits(digits) || digits.empty()) {
        int t = type >= 0 ? type : (!address.empty() && address[0] == '+' ? 145 : 129);
        return hex_byte(static_cast<int>(digits.size())) + hex_byte(t) + swapped_digits(digits);
    }
    std::string packed = pack_septets(address);
    int semi_octets = static_cast<int>((address.size() * 7 + 3) / 4);
    return hex_byte(semi_octets) + hex_byte(0xD0) + hex_of(packed);
}

std::string sca_field(const std::string &sca, int tosca)
{
    if (sca.empty()) {
        return "00";
    }
    std::string digits = sca[0] == '+' ? sca.substr(1) : sca;
    std::string value = swapped_digits(digits);
    return hex_byte(static_cast<int>(1 + value.size() / 2)) + hex_byte(tosca) + value;
}

// "yy/MM/dd,hh:mm:ss+zz" as the 7 octets of a service-centre time stamp.
std::string scts_field(const std::string &ts)
{
    std::string digits;
    for (size_t i = 0; i < ts.size() && i < 17; ++i) {
        if (isdigit(static_cast<unsigned char>(ts[i]))) {
            digits += ts[i];
        }
    }
    digits.resize(12, '0');
    std::string out = swapped_digits(digits);
    int quarters = 0;
    bool negative = false;
    if (ts.size() >= 20) {
        negative = ts[17] == '-';
        quarters = atoi(ts.substr(18, 2).c_str());
    }
    int tz = ((quarters % 10) << 4) | (quarters / 10) | (negative ? 0x08 : 0);
    return out + hex_byte(tz);
}

enum alphabet_kind { ALPHABET_7BIT, ALPHABET_8BIT, ALPHABET_UCS2 };

alphabet_kind alphabet_of(int dcs)
{
    int group = dcs & 0xC0;
    if (group == 0x00 || group == 0x40) {
        int a = (dcs >> 2) & 0x03;
        return a == 1 ? ALPHABET_8BIT : a == 2 ? ALPHABET_UCS2 : ALPHABET_7BIT;
    }
    if ((dcs & 0xF0) == 0xF0) {
        return (dcs & 0x04) != 0 ? ALPHABET_8BIT : ALPHABET_7BIT;
    }
    if ((dcs & 0xF0) == 0xE0) {
        return ALPHABET_UCS2;
    }
    return ALPHABET_7BIT;
}

std::string user_data_field(const sim_sms &sms)
{
    switch (alphabet_of(sms.dcs)) {
    case ALPHABET_7BIT:
        return hex_byte(static_cast<int>(sms.text.size())) + hex_of(pack_septets(sms.text));
    case ALPHABET_8BIT:
        return hex_byte(static_cast<int>(sms.text.size())) + hex_of(sms.text);
    case ALPHABET_UCS2:
        return hex_byte(static_cast<int>(sms.text.size() / 2)) + upper(sms.text);
    }
    return "00";
}

int pdu_status_number(const std::string &status)
{
    if (status == "REC READ") {
        return 1;
    }
    if (status == "STO UNSENT") {
        return 2;
    }
    if (status == "STO SENT") {
        return 3;
    }
    return 0;
}

bool is_submit_status(const std::string &status)
{
    return status == "STO UNSENT" || status == "STO SENT";
}

// The TPDU octet count of a PDU with its service-centre field, or -1 when it is no PDU.
int tpdu_length(const std::string &pdu)
{
    if (pdu.size() < 2 || pdu.size() % 2 != 0 || !is_hex_text(pdu)) {
        return -1;
    }
    int sca_len = static_cast<int>(strtol(pdu.substr(0, 2).c_str(), nullptr, 16));
    int total = static_cast<int>(pdu.size() / 2);
    int len = total - 1 - sca_len;
    return len > 0 ? len : -1;
}

// Why a PDU written after AT+CMGS=<length> is no SMS-SUBMIT of that length ("" when it is).
std::string submit_pdu_problem(const std::string &pdu, int announced)
{
    int tpdu = tpdu_length(pdu);
    if (tpdu < 0) {
        return "the PDU is no hex text with a service-centre field";
    }
    if (tpdu != announced) {
        return "the PDU holds " + std::to_string(tpdu) + " octets after its service centre, " +
               std::to_string(announced) + " were announced";
    }
    std::vector<int> o;
    for (size_t i = 0; i < pdu.size(); i += 2) {
        o.push_back(static_cast<int>(strtol(pdu.substr(i, 2).c_str(), nullptr, 16)));
    }
    if (o.empty()) {
        return "the PDU is empty";
    }
    size_t p = 1 + static_cast<size_t>(o.front());
    auto need = [&](size_t n) { return p + n <= o.size(); };
    if (!need(3)) {
        return "the PDU ends in its header";
    }
    int fo = o[p];
    if ((fo & 0x03) != 0x01) {
        return "the first octet is no SMS-SUBMIT";
    }
    p += 2; // first octet, message reference
    size_t da_octets = (static_cast<size_t>(o[p]) + 1) / 2;
    p += 2 + da_octets; // length, type, digits
    int vpf = (fo >> 3) & 0x03;
    size_t vp_octets = vpf == 0 ? 0 : vpf == 2 ? 1 : 7;
    if (!need(2 + vp_octets + 1)) {
        return "the PDU ends in its header";
    }
    int dcs = o[p + 1];
    p += 2 + vp_octets;
    int udl = o[p++];
    size_t ud_octets = alphabet_of(dcs) == ALPHABET_7BIT ? (static_cast<size_t>(udl) * 7 + 7) / 8
                                                         : static_cast<size_t>(udl);
    if (o.size() - p != ud_octets) {
        return "the user data length " + std::to_string(udl) + " wants " +
               std::to_string(ud_octets) + " octets, the PDU holds " + std::to_string(o.size() - p);
    }
    return "";
}

std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == static_cast<unsigned char>(ctrl_z)) {
            out += "<Ctrl-Z>";
        } else if (c == static_cast<unsigned char>(esc)) {
            out += "<ESC>";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "<%02X>", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const int valid_rates[] = {0,     300,   600,   1200,   2400,   4800,   9600,
                           19200, 38400, 57600, 115200, 230400, 460800, 921600};

const char *const valid_charsets[] = {"PCCP437", "GSM", "HEX", "IRA", "UCS2", "8859-1", "PCDN"};

} // namespace

sim_modem::sim_modem(std::function<int64_t()> now_fn) : now_fn_(std::move(now_fn)) {}

sim_modem::sim_modem(fake_platform &clock) : now_fn_([&clock] { return clock.now_ms(); }) {}

int64_t sim_modem::now()
{
    if (now_fn_) {
        see(now_fn_());
    }
    return last_now_ms_;
}

void sim_modem::see(int64_t now_ms)
{
    last_now_ms_ = std::max(last_now_ms_, now_ms);
}

void sim_modem::record(bool from_modem, int64_t at_ms, const std::string &text)
{
    transcript_.push_back({at_ms, from_modem, text});
    if (on_event_) {
        on_event_(transcript_.back());
    }
}

void sim_modem::note(int64_t at_ms, const std::string &text)
{
    transcript_.push_back({at_ms, false, text, true});
    if (on_event_) {
        on_event_(transcript_.back());
    }
}

void sim_modem::emit_at(int64_t at_ms, const std::string &bytes)
{
    if (bytes.empty()) {
        return;
    }
    output_.emplace(at_ms, bytes);
    record(true, at_ms, bytes);
}

int64_t sim_modem::emit_answer(const std::string &bytes, int64_t now_ms, int64_t delay_ms)
{
    int64_t at = std::max(now_ms + delay_ms, answers_not_before_ms_);
    answers_not_before_ms_ = at;
    emit_at(at, bytes);
    return at;
}

void sim_modem::clear_transcript()
{
    transcript_.clear();
}

// --- fake_device ---------------------------------------------------------------------------

void sim_modem::receive(const char *bytes, size_t n, int64_t now_ms)
{
    see(now_ms);
    received_.append(bytes, n);
    expire_acknowledgements(now_ms);
    std::string lost;
    for (size_t i = 0; i < n; ++i) {
        char c = bytes[i];
        if (now_ms < deaf_until_ms_) {
            lost += c;
            continue;
        }
        if (mode_ == MODE_BODY) {
            handle_body_byte(c, now_ms);
        } else {
            handle_command_byte(c, now_ms);
        }
    }
    if (!lost.empty()) {
        note(now_ms, "lost while booting: " + printable(lost));
    }
}

int64_t sim_modem::next_output_ms(int64_t now_ms)
{
    see(now_ms);
    return output_.empty() ? -1 : output_.begin()->first;
}

size_t sim_modem::take_output(char *buf, size_t n, int64_t now_ms)
{
    see(now_ms);
    size_t done = 0;
    while (done < n && !output_.empty() && output_.begin()->first <= now_ms) {
        auto it = output_.begin();
        size_t take = std::min(n - done, it->second.size());
        memcpy(buf + done, it->second.data(), take);
        sent_.append(it->second.data(), take);
        done += take;
        if (take == it->second.size()) {
            output_.erase(it);
        } else {
            it->second.erase(0, take);
        }
    }
    return done;
}

// --- settings ------------------------------------------------------------------------------

void sim_modem::set_reply_delay_ms(int64_t ms)
{
    reply_delay_ms_ = ms;
}

void sim_modem::set_command_delay_ms(const std::string &prefix, int64_t ms)
{
    command_delay_ms_[upper(prefix)] = ms;
}

void sim_modem::set_submit_delay_ms(int64_t ms)
{
    submit_delay_ms_ = ms;
}

void sim_modem::set_ipr_auto(bool automatic)
{
    ipr_auto_ = automatic;
    ipr_ = automatic ? 0 : 115200;
    saved_.ipr = ipr_;
}

void sim_modem::set_signal(int rssi, int ber)
{
    rssi_ = rssi;
    ber_ = ber;
}

void sim_modem::set_numeric_errors(bool on)
{
    cmee_ = on ? 1 : 0;
    saved_.cmee = cmee_;
}

void sim_modem::set_echo(bool on)
{
    echo_ = on;
    saved_.echo = on;
}

void sim_modem::set_text_mode(bool on)
{
    cmgf_ = on ? 1 : 0;
}

void sim_modem::set_full_headers(bool on)
{
    csdh_ = on ? 1 : 0;
}

void sim_modem::set_wind_mask(int mask)
{
    wind_mask_ = mask;
}

void sim_modem::set_storages(const std::string &mem1, const std::string &mem2,
                             const std::string &mem3)
{
    mem_[0] = upper(mem1);
    mem_[1] = upper(mem2);
    mem_[2] = upper(mem3);
    for (int i = 0; i < 3; ++i) {
        saved_.mem[i] = mem_[i];
    }
}

void sim_modem::set_boot_ms(int64_t boot_ms, int64_t ready_after_reset_ms,
                            int64_t ready_after_wind_ms)
{
    boot_ms_ = boot_ms;
    ready_after_reset_ms_ = ready_after_reset_ms;
    ready_after_wind_ms_ = ready_after_wind_ms;
}

std::string sim_modem::storages() const
{
    return mem_[0] + "," + mem_[1] + "," + mem_[2];
}

// --- SIM and resets ------------------------------------------------------------------------

void sim_modem::set_sim_present(bool present)
{
    int64_t t = now();
    if (present == sim_present_) {
        return;
    }
    sim_present_ = present;
    if (!present) {
        if ((wind_mask_ & 1) != 0) {
            emit_at(t, line("+WIND: 0"));
        }
        return;
    }
    if ((wind_mask_ & 1) != 0) {
        emit_at(t, line("+WIND: 1"));
    }
    sim_ready_at_ms_ = t + ready_after_wind_ms_;
    ready_reported_ = (wind_mask_ & 8) != 0;
    if (ready_reported_) {
        emit_at(sim_ready_at_ms_, line("+WIND: 4"));
    }
}

void sim_modem::reset()
{
    start_reboot(now());
}

void sim_modem::load_profile()
{
    echo_ = saved_.echo;
    cmee_ = saved_.cmee;
    ipr_ = saved_.ipr;
    for (int i = 0; i < 3; ++i) {
        mem_[i] = saved_.mem[i];
    }
}

void sim_modem::start_reboot(int64_t at_ms)
{
    ++reset_count_;
    // Whatever was still queued dies with the reboot.
    output_.erase(output_.upper_bound(at_ms), output_.end());
    mode_ = MODE_COMMAND;
    line_.clear();
    body_.clear();
    load_profile();
    cmgf_ = 0;
    csdh_ = 0;
    csms_ = 0;
    cnmi_ = "0,0,0,0,0";
    cscs_ = "PCCP437";
    csmp_ = "17,167,0,0";
    cnma_pending_ = 0;
    cnma_pushed_ms_.clear();
    deaf_until_ms_ = at_ms + boot_ms_;
    answers_not_before_ms_ = deaf_until_ms_;
    if ((wind_mask_ & 1) != 0) {
        emit_at(deaf_until_ms_, line(sim_present_ ? "+WIND: 1" : "+WIND: 0"));
    }
    ready_reported_ = false;
    if (sim_present_) {
        sim_ready_at_ms_ = at_ms + std::max(ready_after_reset_ms_, boot_ms_);
        ready_reported_ = (wind_mask_ & 8) != 0;
        if (ready_reported_) {
            emit_at(sim_ready_at_ms_, line("+WIND: 4"));
        }
    }
}

// --- pushes --------------------------------------------------------------------------------

void sim_modem::push_raw_at(int64_t at_ms, const std::string &bytes)
{
    emit_at(at_ms, bytes);
}

void sim_modem::push_raw(const std::string &bytes)
{
    emit_at(now(), bytes);
}

void sim_modem::push_line(const std::string &text)
{
    push_raw(line(text));
}

void sim_modem::push_wind(int n)
{
    push_line("+WIND: " + std::to_string(n));
}

std::string sim_modem::body_for_line(const sim_sms &sms, int *length) const
{
    std::string body;
    int len = 0;
    if (alphabet_of(sms.dcs) == ALPHABET_UCS2) {
        body = sms.text;
        len = static_cast<int>(sms.text.size() / 4);
    } else if (cscs_ == "HEX") {
        body = hex_of(sms.text);
        len = static_cast<int>(sms.text.size());
    } else {
        body = sms.text;
        len = static_cast<int>(sms.text.size());
    }
    *length = sms.length >= 0 ? sms.length : len;
    return body;
}

namespace
{
int address_type(const sim_sms &sms)
{
    if (sms.tooa >= 0) {
        return sms.tooa;
    }
    return (!sms.from.empty() && sms.from[0] == '+') ? 145 : 129;
}

std::string quoted(const std::string &s)
{
    return "\"" + s + "\"";
}

std::string alpha_field(const sim_sms &sms)
{
    return sms.alpha.empty() ? std::string() : quoted(sms.alpha);
}
} // namespace

std::string sim_modem::render_cmt(const sim_sms &sms) const
{
    if (cmgf_ == 0) {
        std::string pdu = sms.pdu.empty() ? build_pdu(sms) : sms.pdu;
        return "\r\n+CMT: " + alpha_field(sms) + "," + std::to_string(tpdu_length(pdu)) + "\r\n" +
               pdu + "\r\n";
    }
    int length = 0;
    std::string body = body_for_line(sms, &length);
    std::string header =
        "+CMT: " + quoted(sms.from) + "," + alpha_field(sms) + "," + quoted(sms.timestamp);
    if (csdh_ == 1) {
        header += "," + std::to_string(address_type(sms)) + "," + std::to_string(sms.fo) + "," +
                  std::to_string(sms.pid) + "," + std::to_string(sms.dcs) + "," + quoted(sms.sca) +
                  "," + std::to_string(sms.tosca) + "," + std::to_string(length);
    }
    return "\r\n" + header + "\r\n" + body + "\r\n";
}

void sim_modem::set_ack_timeout_ms(int64_t ms)
{
    ack_timeout_ms_ = ms;
}

void sim_modem::note_push_needing_ack(int64_t at_ms)
{
    if (csms_ == 1) {
        ++cnma_pending_;
        cnma_pushed_ms_.push_back(at_ms);
    }
}

void sim_modem::expire_acknowledgements(int64_t now_ms)
{
    if (ack_timeout_ms_ <= 0 || cnma_pushed_ms_.empty() ||
        now_ms - cnma_pushed_ms_.front() < ack_timeout_ms_) {
        return;
    }
    std::vector<std::string> f = split_args(cnmi_);
    f.resize(5, "0");
    cnmi_ = "0," + f[1] + "," + f[2] + ",0," + f[4]; // mt and ds off
    cnma_pending_ = 0;
    cnma_pushed_ms_.clear();
    held_pushes_.clear();
    ++routing_losses_;
    note(now_ms, "no acknowledgement in time: routing of new messages given up");
}

void sim_modem::set_push_after_acknowledgement(bool on)
{
    push_after_ack_ = on;
}

void sim_modem::push_cmt(const sim_sms &sms)
{
    if (push_after_ack_ && csms_ == 1 && cnma_pending_ > 0) {
        held_pushes_.push_back(render_cmt(sms));
        return;
    }
    note_push_needing_ack(now());
    push_raw(render_cmt(sms));
}

void sim_modem::push_cmt_pdu(const std::string &pdu_hex)
{
    note_push_needing_ack(now());
    push_raw("\r\n+CMT: ," + std::to_string(tpdu_length(pdu_hex)) + "\r\n" + pdu_hex + "\r\n");
}

sim_modem::store_t *sim_modem::store_named(const std::string &name)
{
    std::string n = upper(name);
    if (n == "SM") {
        return sim_present_ ? &sm_ : nullptr;
    }
    if (n == "ME") {
        return &me_;
    }
    return nullptr;
}

const std::map<int, sim_sms> &sim_modem::stored(const std::string &storage) const
{
    static const std::map<int, sim_sms> none;
    std::string n = upper(storage);
    if (n == "SM") {
        return sm_.messages;
    }
    if (n == "ME") {
        return me_.messages;
    }
    return none;
}

int sim_modem::store(const sim_sms &sms, const std::string &storage)
{
    store_t *s = store_named(storage);
    if (s == nullptr) {
        return -1;
    }
    for (int i = 1; i <= s->capacity; ++i) {
        if (s->messages.find(i) == s->messages.end()) {
            s->messages[i] = sms;
            return i;
        }
    }
    return -1;
}

int sim_modem::store_and_announce(const sim_sms &sms, const std::string &storage)
{
    int index = store(sms, storage);
    if (index > 0) {
        push_line("+CMTI: " + quoted(upper(storage)) + "," + std::to_string(index));
    }
    return index;
}

void sim_modem::deliver(const sim_sms &sms)
{
    if (!sim_present_) {
        return;
    }
    expire_acknowledgements(now());
    int mt = atoi(cnmi_.c_str());
    if (mt == 2 || mt == 3) {
        push_cmt(sms);
    } else if (mt == 1) {
        (void)store_and_announce(sms, mem_[2]);
    } else {
        (void)store(sms, mem_[2]);
    }
}

// --- faults --------------------------------------------------------------------------------

void sim_modem::fail_next(int times, const std::string &result, const std::string &prefix)
{
    faults_.push_back({STAGE_COMMAND, ACT_RESULT, prefix, result, times});
}

void sim_modem::busy_next(int times, const std::string &prefix)
{
    fail_next(times, "+CME ERROR: 515", prefix);
}

void sim_modem::fail_submit(int times, const std::string &result)
{
    faults_.push_back({STAGE_SUBMIT, ACT_RESULT, "", result, times});
}

void sim_modem::congest_next(int times, int code)
{
    fail_submit(times, "+CMS ERROR: " + std::to_string(code));
}

void sim_modem::silence_next(int times, const std::string &prefix)
{
    faults_.push_back({STAGE_COMMAND, ACT_SILENCE, prefix, "", times});
}

void sim_modem::silence_submit(int times)
{
    faults_.push_back({STAGE_SUBMIT, ACT_SILENCE, "", "", times});
}

void sim_modem::silence_for_ms(int64_t duration_ms)
{
    if (duration_ms < 0) {
        silent_until_ms_ = forever_ms;
    } else {
        silent_until_ms_ = now() + duration_ms;
    }
}

void sim_modem::garbage_next(int times, const std::string &bytes, const std::string &prefix)
{
    faults_.push_back({STAGE_COMMAND, ACT_GARBAGE, prefix, bytes, times});
}

void sim_modem::clear_faults()
{
    faults_.clear();
    silent_until_ms_ = 0;
}

bool sim_modem::take_fault(fault_stage stage, const std::string &command, fault *out)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->stage != stage || it->left <= 0) {
            continue;
        }
        if (stage == STAGE_COMMAND && !starts_with_nocase(command, it->prefix)) {
            continue;
        }
        *out = *it;
        if (--it->left <= 0) {
            faults_.erase(it);
        }
        return true;
    }
    return false;
}

int64_t sim_modem::delay_for(const std::string &command) const
{
    int64_t delay = reply_delay_ms_;
    size_t best = 0;
    for (const auto &[prefix, ms] : command_delay_ms_) {
        if (prefix.size() >= best && starts_with_nocase(command, prefix)) {
            best = prefix.size();
            delay = ms;
        }
    }
    return delay;
}

std::string sim_modem::cme(int code) const
{
    return cmee_ == 0 ? "ERROR" : "+CME ERROR: " + std::to_string(code);
}

std::string sim_modem::cms(int code) const
{
    return "+CMS ERROR: " + std::to_string(code);
}

std::string sim_modem::fault_result(const std::string &result) const
{
    if (cmee_ == 0 && starts_with_nocase(result, "+CME ERROR")) {
        return "ERROR";
    }
    return result;
}

// --- the line ------------------------------------------------------------------------------

bool sim_modem::silent(int64_t now_ms) const
{
    return silent_until_ms_ == forever_ms || now_ms < silent_until_ms_;
}

void sim_modem::handle_command_byte(char c, int64_t now_ms)
{
    if (c == '\r') {
        std::string complete = line_;
        line_.clear();
        run_line(complete, now_ms);
        return;
    }
    if (c == esc) {
        // The abort byte outside text entry: whatever was typed is dropped.
        line_.clear();
        return;
    }
    if (c == 0x08) {
        if (!line_.empty()) {
            line_.pop_back();
        }
        return;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
        return;
    }
    if (line_.size() < max_line_len) {
        line_ += c;
    }
}

void sim_modem::handle_body_byte(char c, int64_t now_ms)
{
    if (c == ctrl_z || c == esc) {
        finish_submission(c == esc, now_ms);
        return;
    }
    // The carriage return that ends the command line often follows it before the prompt.
    if (body_.empty() && (c == '\r' || c == '\n')) {
        return;
    }
    if (body_.size() < max_body_len) {
        body_ += c;
    }
}

void sim_modem::run_line(const std::string &raw, int64_t now_ms)
{
    size_t at = std::string::npos;
    for (size_t i = 0; i + 1 < raw.size(); ++i) {
        if (toupper(static_cast<unsigned char>(raw[i])) == 'A' &&
            toupper(static_cast<unsigned char>(raw[i + 1])) == 'T') {
            at = i;
            break;
        }
    }
    if (at == std::string::npos) {
        if (!raw.empty()) {
            record(false, now_ms, raw);
        }
        return;
    }
    std::string cmdline = raw.substr(at);
    commands_.push_back(cmdline);
    record(false, now_ms, cmdline);
    if (silent(now_ms)) {
        return;
    }
    fault f{};
    bool faulted = take_fault(STAGE_COMMAND, cmdline, &f);
    if (faulted && f.action == ACT_SILENCE) {
        return;
    }
    if (echo_) {
        emit_at(now_ms, raw + "\r");
    }
    int64_t delay = delay_for(cmdline);
    std::string garbage = (faulted && f.action == ACT_GARBAGE) ? f.text : "";
    if (faulted && f.action == ACT_RESULT) {
        emit_answer(line(fault_result(f.text)), now_ms, delay);
        return;
    }

    // Split the line into its commands: basic ones (E0, &W) run together, extended ones
    // (+CMGF=1) are separated by semicolons.
    std::string rest = cmdline.substr(2);
    std::string info;
    std::string result = "OK";
    bool prompt = false;
    bool reboot = false;
    while (!rest.empty()) {
        std::string piece;
        if (rest[0] == '+' || rest[0] == '%' || rest[0] == '^' || rest[0] == '$') {
            bool quoted = false;
            size_t i = 0;
            for (; i < rest.size(); ++i) {
                if (rest[i] == '"') {
                    quoted = !quoted;
                } else if (rest[i] == ';' && !quoted) {
                    break;
                }
            }
            piece = rest.substr(0, i);
            rest = i < rest.size() ? rest.substr(i + 1) : "";
        } else if (rest[0] == ';' || rest[0] == ' ') {
            rest = rest.substr(1);
            continue;
        } else {
            size_t i = (rest[0] == '&' && rest.size() > 1) ? 2 : 1;
            while (i < rest.size() && isdigit(static_cast<unsigned char>(rest[i]))) {
                ++i;
            }
            piece = rest.substr(0, i);
            rest = rest.substr(i);
        }
        command_outcome o = run_command("AT" + piece, info, now_ms);
        if (o.prompt) {
            prompt = true;
            break;
        }
        reboot = reboot || o.reboot;
        if (o.result != "OK") {
            result = o.result;
            break;
        }
    }
    if (prompt) {
        emit_answer(garbage + info + "\r\n> ", now_ms, delay);
        return;
    }
    int64_t answered = emit_answer(garbage + info + line(result), now_ms, delay);
    if (release_held_push_) {
        // As 27.005 modems do: the next message right behind the acknowledgement's OK.
        release_held_push_ = false;
        if (!held_pushes_.empty()) {
            note_push_needing_ack(answered);
            emit_at(answered, held_pushes_.front());
            held_pushes_.erase(held_pushes_.begin());
        }
    }
    if (reboot) {
        start_reboot(answered);
    }
}

sim_modem::command_outcome sim_modem::run_command(const std::string &cmd, std::string &info,
                                                  int64_t now_ms)
{
    command_outcome ok{"OK", false, false};
    command_outcome error{"ERROR", false, false};
    std::string body = cmd.substr(2);
    if (body.empty()) {
        return ok;
    }
    // name, then "?" (read), "=?" (test), "=args" (set) or the digits of a basic command
    size_t cut = body.find_first_of("=?");
    std::string name = upper(body.substr(0, cut));
    std::string op;
    std::string args;
    if (cut != std::string::npos) {
        if (body.compare(cut, 2, "=?") == 0) {
            op = "=?";
        } else if (body[cut] == '?') {
            op = "?";
        } else {
            op = "=";
            args = body.substr(cut + 1);
        }
    }
    if (name[0] != '+') {
        // basic commands: letter (or &letter) and digits
        std::string letter = name.substr(0, name[0] == '&' ? 2 : 1);
        std::string digits = name.substr(letter.size());
        int v = digits.empty() ? 0 : atoi(digits.c_str());
        if (letter == "E") {
            echo_ = v != 0;
            return v <= 1 ? ok : error;
        }
        if (letter == "V" || letter == "Q") {
            return (letter == "V" ? v == 1 || digits.empty() : v == 0) ? ok : error;
        }
        if (letter == "Z") {
            load_profile();
            return ok;
        }
        if (letter == "I") {
            info += line("bolm simulated GSM modem");
            return ok;
        }
        if (letter == "&W") {
            saved_.echo = echo_;
            saved_.cmee = cmee_;
            saved_.ipr = ipr_;
            for (int i = 0; i < 3; ++i) {
                saved_.mem[i] = mem_[i];
            }
            ++profile_saves_;
            return ok;
        }
        if (letter == "&F") {
            echo_ = true;
            cmee_ = 0;
            ipr_ = ipr_auto_ ? 0 : 115200;
            return ok;
        }
        return error;
    }
    if (op == "=?") {
        return ok;
    }
    int v = 0;
    std::vector<std::string> a = split_args(args);
    bool one_int = op == "=" && a.size() == 1 && parse_int(a[0], &v);

    auto sms_ready = [&]() -> std::string {
        if (!sim_present_) {
            return cms(310);
        }
        if (now_ms < sim_ready_at_ms_) {
            return cme(515);
        }
        return "";
    };

    if (name == "+CMEE") {
        if (op == "?") {
            info += line("+CMEE: " + std::to_string(cmee_));
            return ok;
        }
        if (one_int && v >= 0 && v <= 2) {
            cmee_ = v;
            return ok;
        }
        return error;
    }
    if (name == "+IPR") {
        if (op == "?") {
            info += line("+IPR: " + std::to_string(ipr_));
            return ok;
        }
        if (one_int &&
            std::find(std::begin(valid_rates), std::end(valid_rates), v) != std::end(valid_rates)) {
            ipr_ = v;
            return ok;
        }
        return {cme(3), false, false};
    }
    if (name == "+CMGF" || name == "+CSDH" || name == "+WUSS") {
        int &field = name == "+CMGF" ? cmgf_ : name == "+CSDH" ? csdh_ : wuss_;
        if (op == "?") {
            info += line(name + ": " + std::to_string(field));
            return ok;
        }
        if (one_int && v >= 0 && v <= 1) {
            field = v;
            return ok;
        }
        return error;
    }
    if (name == "+CSMS") {
        if (op == "?") {
            info += line("+CSMS: " + std::to_string(csms_) + ",1,1,1");
            return ok;
        }
        if (one_int && v >= 0 && v <= 1) {
            csms_ = v;
            info += line("+CSMS: 1,1,1");
            return ok;
        }
        return {cms(302), false, false};
    }
    if (name == "+CNMI") {
        if (op == "?") {
            info += line("+CNMI: " + cnmi_);
            return ok;
        }
        int mt = 0;
        if (op != "=" || a.empty() || a.size() > 5 || !parse_int(a[0], &mt) || mt < 0 || mt > 3) {
            return {cms(302), false, false};
        }
        std::vector<std::string> fields = {"0", "0", "0", "0", "0"};
        for (size_t i = 0; i < a.size(); ++i) {
            int x = 0;
            if (!a[i].empty() && !parse_int(a[i], &x)) {
                return {cms(302), false, false};
            }
            fields[i] = a[i].empty() ? "0" : a[i];
        }
        cnmi_ = fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3] + "," + fields[4];
        return ok;
    }
    if (name == "+WIND") {
        if (op == "?") {
            info += line("+WIND: " + std::to_string(wind_mask_));
            return ok;
        }
        if (!one_int || v < 0) {
            return error;
        }
        wind_mask_ = v;
        // The ready indication is given once per boot (or SIM insertion): a modem that
        // repeated it for every AT+WIND would make a daemon that re-initialises on it loop.
        if ((v & 8) != 0 && sim_present_ && !ready_reported_) {
            ready_reported_ = true;
            int64_t at =
                std::max(now_ms + std::max(delay_for(cmd), int64_t{0}) + ready_after_wind_ms_,
                         sim_ready_at_ms_);
            emit_at(at, line("+WIND: 4"));
        }
        return ok;
    }
    if (name == "+CSMP") {
        if (op == "?") {
            info += line("+CSMP: " + csmp_);
            return ok;
        }
        if (op != "=" || a.size() != 4) {
            return error;
        }
        for (const auto &x : a) {
            int n = 0;
            if (!parse_int(x, &n) || n < 0 || n > 255) {
                return error;
            }
        }
        csmp_ = args;
        return ok;
    }
    if (name == "+CSCS") {
        if (op == "?") {
            info += line("+CSCS: " + quoted(cscs_));
            return ok;
        }
        std::string cs = upper(unquote(args));
        if (op == "=" && std::find(std::begin(valid_charsets), std::end(valid_charsets), cs) !=
                             std::end(valid_charsets)) {
            cscs_ = cs;
            return ok;
        }
        return {cme(3), false, false};
    }
    if (name == "+CFUN") {
        if (op == "?") {
            info += line("+CFUN: 1");
            return ok;
        }
        if (one_int && (v == 0 || v == 1)) {
            return {"OK", false, true};
        }
        return error;
    }
    if (name == "+CSQ") {
        info += line("+CSQ: " + std::to_string(rssi_) + "," + std::to_string(ber_));
        return ok;
    }
    if (name == "+CREG") {
        info += line(std::string("+CREG: 0,") + (sim_present_ ? "1" : "0"));
        return ok;
    }
    if (name == "+CPMS") {
        std::string not_ready = sms_ready();
        if (!not_ready.empty()) {
            return {not_ready, false, false};
        }
        auto counts = [&](const std::string &mem) {
            const store_t *s = mem == "SM" ? &sm_ : &me_;
            return std::to_string(s->messages.size()) + "," + std::to_string(s->capacity);
        };
        if (op == "?") {
            info +=
                line("+CPMS: " + quoted(mem_[0]) + "," + counts(mem_[0]) + "," + quoted(mem_[1]) +
                     "," + counts(mem_[1]) + "," + quoted(mem_[2]) + "," + counts(mem_[2]));
            return ok;
        }
        if (op != "=" || a.empty() || a.size() > 3) {
            return {cms(302), false, false};
        }
        std::string wanted[3] = {mem_[0], mem_[1], mem_[2]};
        for (size_t i = 0; i < a.size(); ++i) {
            std::string m = upper(unquote(a[i]));
            if (m != "SM" && m != "ME") {
                return {cms(302), false, false};
            }
            wanted[i] = m;
        }
        for (int i = 0; i < 3; ++i) {
            mem_[i] = wanted[i];
        }
        info += line("+CPMS: " + counts(mem_[0]) + "," + counts(mem_[1]) + "," + counts(mem_[2]));
        return ok;
    }
    if (name == "+CMGR" || name == "+CMGD") {
        std::string not_ready = sms_ready();
        if (!not_ready.empty()) {
            return {not_ready, false, false};
        }
        int index = 0;
        int flag = 0;
        if (op != "=" || a.empty() || a.size() > 2 || !parse_int(a[0], &index) ||
            (a.size() == 2 && (!parse_int(a[1], &flag) || flag < 0 || flag > 4))) {
            return {cms(302), false, false};
        }
        store_t *s = store_named(mem_[0]);
        if (s == nullptr) {
            return {cms(310), false, false};
        }
        if (index < 1 || index > s->capacity) {
            return {cms(321), false, false};
        }
        if (name == "+CMGD") {
            deletions_.push_back(mem_[0] + ":" + std::to_string(index));
            if (flag == 0) {
                s->messages.erase(index);
                return ok;
            }
            for (auto it = s->messages.begin(); it != s->messages.end();) {
                const std::string &st = it->second.status;
                bool gone = flag == 4 || st == "REC READ" || (flag >= 2 && st == "STO SENT") ||
                            (flag >= 3 && st == "STO UNSENT");
                it = gone ? s->messages.erase(it) : std::next(it);
            }
            return ok;
        }
        auto it = s->messages.find(index);
        if (it == s->messages.end()) {
            return {cms(321), false, false};
        }
        info += show_message(index, it->second, false);
        if (it->second.status == "REC UNREAD") {
            it->second.status = "REC READ";
        }
        return ok;
    }
    if (name == "+CMGL") {
        std::string not_ready = sms_ready();
        if (!not_ready.empty()) {
            return {not_ready, false, false};
        }
        store_t *s = store_named(mem_[0]);
        if (s == nullptr) {
            return {cms(310), false, false};
        }
        int wanted_number = 0;
        std::string wanted_text = "REC UNREAD";
        if (op == "=") {
            if (cmgf_ == 0) {
                if (!one_int || v < 0 || v > 4) {
                    return {cms(302), false, false};
                }
                wanted_number = v;
            } else {
                wanted_text = upper(unquote(args));
                static const char *const states[] = {"REC UNREAD", "REC READ", "STO UNSENT",
                                                     "STO SENT", "ALL"};
                if (std::find(std::begin(states), std::end(states), wanted_text) ==
                    std::end(states)) {
                    return {cms(302), false, false};
                }
            }
        } else if (op == "?") {
            return error;
        }
        for (auto &[index, sms] : s->messages) {
            bool match =
                cmgf_ == 0 ? (wanted_number == 4 || pdu_status_number(sms.status) == wanted_number)
                           : (wanted_text == "ALL" || sms.status == wanted_text);
            if (!match) {
                continue;
            }
            info += show_message(index, sms, true);
            if (sms.status == "REC UNREAD") {
                sms.status = "REC READ";
            }
        }
        return ok;
    }
    if (name == "+CNMA") {
        if (cnma_pending_ <= 0) {
            return {cms(340), false, false};
        }
        --cnma_pending_;
        cnma_pushed_ms_.erase(cnma_pushed_ms_.begin());
        ++cnma_count_;
        release_held_push_ = true;
        return ok;
    }
    if (name == "+CMGS") {
        std::string not_ready = sms_ready();
        if (!not_ready.empty()) {
            return {not_ready, false, false};
        }
        if (op != "=" || a.empty() || a[0].empty()) {
            return {cms(302), false, false};
        }
        pending_submit_ = sim_submission{};
        pending_submit_.pdu_mode = cmgf_ == 0;
        pending_submit_.charset = cscs_;
        std::vector<std::string> mp = split_args(csmp_);
        pending_submit_.csmp_dcs = mp.size() == 4 ? atoi(mp[3].c_str()) : 0;
        if (cmgf_ == 0) {
            int len = 0;
            if (a.size() != 1 || !parse_int(a[0], &len) || len < 7 || len > 164) {
                return {cms(304), false, false};
            }
            pending_submit_.pdu_length = len;
        } else {
            std::string number = unquote(a[0]);
            if (number.empty() || a.size() > 2) {
                return {cms(304), false, false};
            }
            pending_submit_.number = number;
        }
        mode_ = MODE_BODY;
        body_.clear();
        return {"", true, false};
    }
    return error;
}

std::string sim_modem::show_message(int index, const sim_sms &sms, bool list) const
{
    std::string lead = list ? "+CMGL: " + std::to_string(index) + "," : "+CMGR: ";
    if (cmgf_ == 0) {
        std::string pdu = sms.pdu.empty() ? build_pdu(sms) : sms.pdu;
        return line(lead + std::to_string(pdu_status_number(sms.status)) + "," + alpha_field(sms) +
                    "," + std::to_string(tpdu_length(pdu))) +
               pdu + "\r\n";
    }
    int length = 0;
    std::string body = body_for_line(sms, &length);
    std::string header =
        lead + quoted(sms.status) + "," + quoted(sms.from) + "," + alpha_field(sms);
    bool submit = is_submit_status(sms.status);
    std::string type = std::to_string(address_type(sms));
    if (list) {
        header += "," + (submit ? std::string() : quoted(sms.timestamp));
        if (csdh_ == 1) {
            header += "," + type + "," + std::to_string(length);
        }
    } else if (submit) {
        if (csdh_ == 1) {
            header += "," + type + ",17," + std::to_string(sms.pid) + "," +
                      std::to_string(sms.dcs) + ",167," + quoted(sms.sca) + "," +
                      std::to_string(sms.tosca) + "," + std::to_string(length);
        }
    } else {
        header += "," + quoted(sms.timestamp);
        if (csdh_ == 1) {
            header += "," + type + "," + std::to_string(sms.fo) + "," + std::to_string(sms.pid) +
                      "," + std::to_string(sms.dcs) + "," + quoted(sms.sca) + "," +
                      std::to_string(sms.tosca) + "," + std::to_string(length);
        }
    }
    return "\r\n" + header + "\r\n" + body + "\r\n";
}

void sim_modem::finish_submission(bool aborted, int64_t now_ms)
{
    mode_ = MODE_COMMAND;
    sim_submission s = pending_submit_;
    s.body = body_;
    s.at_ms = now_ms;
    body_.clear();
    record(false, now_ms, s.body + (aborted ? std::string(1, esc) : std::string(1, ctrl_z)));
    if (echo_ && !s.body.empty()) {
        emit_at(now_ms, s.body);
    }
    int64_t delay = submit_delay_ms_ >= 0 ? submit_delay_ms_ : reply_delay_ms_;
    if (aborted) {
        s.outcome = sim_submission::SUBMIT_ABORTED;
        submissions_.push_back(s);
        emit_answer(line("OK"), now_ms, reply_delay_ms_);
        return;
    }
    fault f{};
    bool faulted = take_fault(STAGE_SUBMIT, "", &f);
    if (faulted && f.action == ACT_SILENCE) {
        s.outcome = sim_submission::SUBMIT_REJECTED;
        submissions_.push_back(s);
        return;
    }
    if (faulted && f.action == ACT_RESULT) {
        s.outcome = sim_submission::SUBMIT_REJECTED;
        s.result = fault_result(f.text);
        submissions_.push_back(s);
        emit_answer(line(s.result), now_ms, delay);
        return;
    }
    std::string problem =
        s.pdu_mode ? submit_pdu_problem(s.body, s.pdu_length) : text_body_problem(s);
    if (!problem.empty()) {
        s.outcome = sim_submission::SUBMIT_INVALID;
        s.result = cms(s.pdu_mode ? 304 : 305);
        submissions_.push_back(s);
        note(now_ms, problem);
        emit_answer(line(s.result), now_ms, delay);
        return;
    }
    s.outcome = sim_submission::SUBMIT_ACCEPTED;
    s.ref = next_ref_;
    next_ref_ = next_ref_ % 255 + 1;
    s.result = "+CMGS: " + std::to_string(s.ref);
    submissions_.push_back(s);
    emit_answer(line(s.result) + line("OK"), now_ms, delay);
}

std::string sim_modem::text_body_problem(const sim_submission &s) const
{
    alphabet_kind alphabet = alphabet_of(s.csmp_dcs);
    bool hex = s.charset == "HEX" || s.charset == "UCS2";
    size_t units = s.body.size();
    if (hex) {
        if (s.body.size() % 2 != 0 || !is_hex_text(s.body)) {
            return "the body is no hex text";
        }
        units = s.body.size() / 2;
    }
    size_t limit = 160;
    if (alphabet == ALPHABET_8BIT) {
        limit = 140;
    } else if (alphabet == ALPHABET_UCS2) {
        limit = hex ? 140 : 70;
    }
    if (units > limit) {
        return "the body is " + std::to_string(units) + " units long, the limit is " +
               std::to_string(limit);
    }
    return "";
}

// --- records -------------------------------------------------------------------------------

int sim_modem::count_commands(const std::string &prefix) const
{
    return static_cast<int>(
        std::count_if(commands_.begin(), commands_.end(),
                      [&](const std::string &c) { return starts_with_nocase(c, prefix); }));
}

std::vector<sim_submission> sim_modem::submitted() const
{
    std::vector<sim_submission> out;
    for (const auto &s : submissions_) {
        if (s.outcome == sim_submission::SUBMIT_ACCEPTED) {
            out.push_back(s);
        }
    }
    return out;
}

std::string sim_modem::format_event(const sim_event &e)
{
    std::string out;
    if (e.note) {
        return "-- " + e.text + "\n";
    }
    if (!e.from_modem) {
        return "<- " + printable(e.text) + "\n";
    }
    std::string piece;
    auto flush = [&]() {
        if (!piece.empty()) {
            out += "-> " + printable(piece) + "\n";
            piece.clear();
        }
    };
    for (char c : e.text) {
        if (c == '\r' || c == '\n') {
            flush();
        } else {
            piece += c;
        }
    }
    flush();
    return out;
}

std::string sim_modem::transcript_text() const
{
    std::string out;
    for (const auto &e : transcript_) {
        out += format_event(e);
    }
    return out;
}

std::string sim_modem::build_pdu(const sim_sms &sms)
{
    std::string out = sca_field(sms.sca, sms.tosca);
    if (is_submit_status(sms.status)) {
        out += "11"; // SMS-SUBMIT, relative validity period
        out += "00"; // message reference
        out += address_field(sms.from, sms.tooa);
        out += hex_byte(sms.pid) + hex_byte(sms.dcs);
        out += "A7";
    } else {
        out += hex_byte(sms.fo & 0xFC); // SMS-DELIVER
        out += address_field(sms.from, sms.tooa);
        out += hex_byte(sms.pid) + hex_byte(sms.dcs);
        out += scts_field(sms.timestamp);
    }
    return out + user_data_field(sms);
}
