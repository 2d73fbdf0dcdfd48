// The commands the modem knows.
#include "tools/modemsim/sim_modem.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tools/modemsim/sim_text.h"

using namespace sim_text;

namespace
{

// Speeds that AT+IPR= accepts; 0 stands for automatic detection.
const int valid_rates[] = {0,     300,   600,   1200,   2400,   4800,   9600,
                           19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Compared with the argument after it is unquoted and put in upper case, so entries here must be
// in upper case.
const char *const valid_charsets[] = {"PCCP437", "GSM", "HEX", "IRA", "UCS2", "8859-1", "PCDN"};

} // namespace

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
        if (!sim_present_ || !radio_on()) {
            return cms(310);
        }
        if (now_ms < sim_ready_at_ms_) {
            // An SMS command reports its busy state as the SMS commands report errors.
            return kind_errors_ ? cme(515) : cms(515);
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
        // mode,mt,bm,ds,bfr: mode and mt take 0 to 3
        int mode = 0;
        int mt = 0;
        if (op != "=" || a.empty() || a.size() > 5 || !parse_int(a[0], &mode) || mode < 0 ||
            mode > 3 ||
            (a.size() > 1 && !a[1].empty() && (!parse_int(a[1], &mt) || mt < 0 || mt > 3))) {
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
        // The family answers every AT+WIND with bit 8 with a fresh ready indication once the
        // SIM is up (a daemon that re-initialises on it must not loop); a kind modem gives
        // it once per boot or SIM insertion.
        if ((v & 8) != 0 && wind_answer_ && sim_present_ && radio_on() &&
            (!ready_reported_ || !wind_ready_once_)) {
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
            info += line("+CFUN: " + std::to_string(cfun_));
            return ok;
        }
        int rst = 0;
        bool valid = op == "=" && (a.size() == 1 || a.size() == 2) && parse_int(a[0], &v) &&
                     (v == 0 || v == 1) && (a.size() == 1 || (parse_int(a[1], &rst) && rst <= 1));
        if (!valid || rst < 0) {
            return {cme(3), false, false};
        }
        if (rst == 1 || kind_power_commands_) {
            return {"OK", false, true};
        }
        set_functionality(v, now_ms);
        return ok;
    }
    if (name == "+CSQ") {
        info += radio_on() ? line("+CSQ: " + std::to_string(rssi_) + "," + std::to_string(ber_))
                           : line("+CSQ: 99,99");
        return ok;
    }
    if (name == "+CREG") {
        info += line(std::string("+CREG: 0,") + (sim_present_ && radio_on() ? "1" : "0"));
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
        if (!cnma_pushed_sms_.empty()) {
            cnma_pushed_sms_.erase(cnma_pushed_sms_.begin());
        }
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
            // The number is in the character set too: UCS2 takes it as UCS-2 hex only.
            if (cscs_ == "UCS2" && !bytes_of_ucs2_hex(number, &number)) {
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
