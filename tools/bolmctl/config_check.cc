#include "tools/bolmctl/config_check.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common-quillpost/conf.h"
#include "tools/bolmctl/board.h"

namespace bolmctl
{

namespace
{

struct verdict {
    bool valid;
    std::string meaning; // what the daemon makes of it
};

using judge = verdict (*)(const std::string &value);

bool is_integer(const std::string &v, long *out)
{
    if (v.empty()) {
        return false;
    }
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    if (*end != '\0') {
        return false;
    }
    *out = n;
    return true;
}

verdict judge_log_level(const std::string &v)
{
    // The daemon reads the number with strtol: blanks or a carriage return after it are
    // harmless here, unlike in the keys compared as whole words.
    long n = 0;
    size_t end = v.find_last_not_of(" \t\r");
    if (!is_integer(end == std::string::npos ? "" : v.substr(0, end + 1), &n)) {
        return {false, "not a number"};
    }
    if (n < 1) {
        return {true, "no line of the daemon's log is written"};
    }
    return {true, "lines of levels 1-" + std::to_string(n < 5 ? n : 5) + " are logged"};
}

verdict judge_enable(const std::string &v)
{
    if (v == "enable") {
        return {true, "on"};
    }
    if (v == "disable") {
        return {true, "off"};
    }
    return {false, "neither enable nor disable"};
}

verdict judge_pdu_status(const std::string &v)
{
    verdict d = judge_enable(v);
    if (d.valid) {
        d.meaning = v == "enable" ? "PDU mode" : "text mode";
    }
    return d;
}

verdict judge_combine_timeout(const std::string &v)
{
    long n = 0;
    if (!is_integer(v, &n) || n < 1 || n > 86400) {
        return {false, "not a number of seconds from 1 to 86400"};
    }
    return {true, "parts missing after " + std::to_string(n) + " s: handed on as they stand"};
}

verdict judge_charset(const std::string &v)
{
    if (v == "3gpp") {
        return {true, "GSM 7-bit alphabet with its extension table"};
    }
    if (v == "pccp437") {
        return {true, "plain ASCII"};
    }
    return {false, "neither 3gpp nor pccp437"};
}

verdict judge_mung(const std::string &v)
{
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 0);
    if (v.empty() || *end != '\0' || n < 1 || n > 255) {
        return {false, "not a character code 1-255"};
    }
    if (n == '+') {
        return {true, "\"+\" is kept"};
    }
    return {true, std::string("\"+\" becomes code ") + std::to_string(n)};
}

struct key_rule {
    const char *key;
    judge check;
    const char *fallback; // what the daemon does without a valid value
};

void print_row(std::ostream &out, const std::string &key, const std::string &value,
               const std::string &state)
{
    out << "  " << key << ' ';
    for (size_t i = key.size() + 1; i < 24; ++i) {
        out << ' ';
    }
    out << (value.empty() ? "-" : value) << "  " << state << "\n";
}

// Files of key=value lines, read with the daemon's own reader.
int check_key_value_file(std::ostream &out, const char *path, const key_rule *rules, size_t n)
{
    int bad = 0;
    std::string real = board_path(path);
    std::ifstream probe(real);
    out << path << (probe ? "" : "  (missing)") << "\n";
    for (size_t i = 0; i < n; ++i) {
        char value[256] = "";
        if (conf_get_value(path, rules[i].key, value, sizeof value) != 1) {
            print_row(out, rules[i].key, "", std::string("not set: ") + rules[i].fallback);
            continue;
        }
        std::string v = value;
        verdict d = rules[i].check(v);
        if (!d.valid) {
            ++bad;
            print_row(out, rules[i].key, v, "INVALID (" + d.meaning + "): " + rules[i].fallback);
        } else {
            print_row(out, rules[i].key, v, "valid: " + d.meaning);
        }
    }
    return bad;
}

// The international dialing file: the daemon takes the first line that names either setting.
int check_dialing(std::ostream &out)
{
    const char *path = "/var/config/international_dialing";
    std::ifstream in(board_path(path));
    out << path << (in ? "" : "  (missing)") << "\n";
    std::string line;
    while (in && std::getline(in, line)) {
        // The daemon looks at the first 29 characters of each line only.
        line = line.substr(0, 29);
        if (line.find("int-dialing=disable") != std::string::npos) {
            print_row(out, "int-dialing", "disable", "valid: no digit limit");
            return 0;
        }
        if (line.find("max-digits") != std::string::npos) {
            std::string v = line.rfind("max-digits=", 0) == 0 ? line.substr(11) : line;
            long n = 0;
            if (is_integer(v, &n) && n >= 0) {
                print_row(out, "max-digits", v,
                          n == 0 ? "valid: no digit limit"
                                 : "valid: at most " + std::to_string(n) + " digits");
                return 0;
            }
            print_row(out, "max-digits", v, "INVALID (not a number 0 or more): no digit limit");
            return 1;
        }
    }
    print_row(out, "max-digits", "", "not set: no digit limit");
    return 0;
}

// A per-modem init strings file: every initstring line is sent to the modem as it is.
int check_init_strings(std::ostream &out, int modem)
{
    std::string path = "/var/config/mdm" + std::to_string(modem) + "_initstrings";
    std::ifstream in(board_path(path));
    out << path << (in ? "" : "  (missing: no init strings, no loop-back message)") << "\n";
    int bad = 0;
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.find("initstring") == std::string::npos) {
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && strncasecmp(v.c_str(), "AT", 2) == 0) {
            print_row(out, key, v, "valid: sent after every reset");
        } else {
            ++bad;
            print_row(out, key, v,
                      "INVALID (not an AT command): sent as it is, the modem refuses it");
        }
    }
    char number[128] = "";
    if (conf_read_key(path.c_str(), "sim_number", number, sizeof number) != 0) {
        print_row(out, "sim_number", "", "not set: no time-setting loop-back message");
    } else if (strpbrk(number, "0123456789") == nullptr) {
        ++bad;
        print_row(out, "sim_number", number, "INVALID (no digit): no loop-back message");
    } else {
        print_row(out, "sim_number", number, "valid: loop-back message at start-up");
    }
    return bad;
}

} // namespace

int check_config(std::ostream &out, int modems)
{
    static const key_rule general[] = {
        {"log_level", judge_log_level, "default 3"},
    };
    static const key_rule api[] = {
        {"pdu-status", judge_pdu_status, "text mode"},
        {"pdu-combinesend", judge_enable,
         "spans without concatenation header (read in PDU mode only)"},
        {"sevenbit-charset", judge_charset, "default pccp437 (plain ASCII)"},
        {"pdu-combinereceive", judge_enable,
         "each part of a long received message handed on as its own message"},
        {"pdu-combinereceive-timeout", judge_combine_timeout, "default 600 s"},
    };
    static const key_rule mung[] = {
        {"mung_incoming_sms_plus", judge_mung, "\"+\" is kept"},
    };
    int bad = check_key_value_file(out, "/var/config/general_conf", general, std::size(general));
    bad += check_key_value_file(out, "/var/config/api.conf", api, std::size(api));
    for (int m = 0; m < modems; ++m) {
        bad += check_init_strings(out, m);
    }
    bad += check_dialing(out);
    // mung.conf is read with the space-and-equals tokenizer: report it the way that reader
    // sees it.
    {
        const char *path = "/var/config/mung.conf";
        char value[128] = "";
        std::ifstream probe(board_path(path));
        out << path << (probe ? "" : "  (missing)") << "\n";
        if (conf_read_key(path, mung[0].key, value, sizeof value) != 0) {
            print_row(out, mung[0].key, "", std::string("not set: ") + mung[0].fallback);
        } else {
            verdict d = judge_mung(value);
            if (!d.valid) {
                ++bad;
            }
            // The daemon takes the low byte of whatever number it reads: code 0 cuts every
            // received text at its first "+".
            long code = strtol(value, nullptr, 0) & 0xff;
            print_row(out, mung[0].key, value,
                      d.valid
                          ? "valid: " + d.meaning
                          : "INVALID (" + d.meaning + "): taken as code " + std::to_string(code) +
                                (code == 0 ? ", received texts are cut at \"+\"" : ""));
        }
    }
    return bad;
}

} // namespace bolmctl
