#include "tools/bolmctl/config_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common-quillpost/conf.h"
#include "common-quillpost/conf_keys.h"
#include "tools/bolmctl/board.h"

namespace bolmctl
{

namespace
{

// What a file holds, or why it cannot be read.
struct file_lines {
    bool missing = false;
    std::string error; // not empty: it exists but cannot be read
    std::vector<std::string> lines;
};

file_lines read_lines(const std::string &appliance_path)
{
    file_lines f;
    std::string real = board_path(appliance_path);
    FILE *in = fopen(real.c_str(), "r");
    if (in == nullptr) {
        if (errno == ENOENT) {
            f.missing = true;
        } else {
            f.error = strerror(errno);
        }
        return f;
    }
    std::string line;
    int c = 0;
    while ((c = fgetc(in)) != EOF) {
        if (c == '\n') {
            f.lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    // A folder opens but does not read.
    if (ferror(in) != 0) {
        f.error = strerror(errno);
    }
    if (!line.empty()) {
        f.lines.push_back(line);
    }
    fclose(in);
    return f;
}

// Control bytes, bytes beyond ASCII and blanks at either end made visible.
std::string shown(const std::string &v)
{
    if (v.empty()) {
        return "\"\"";
    }
    std::string out;
    bool quote = v.front() == ' ' || v.back() == ' ';
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += ch;
            continue;
        }
        quote = true;
    }
    return quote ? "\"" + out + "\"" : out;
}

void print_row(std::ostream &out, const std::string &key, const std::string &value,
               const std::string &state)
{
    // A key longer than the column still keeps a blank before its value.
    out << "  " << key << ' ';
    for (size_t i = key.size() + 1; i < 24; ++i) {
        out << ' ';
    }
    out << (value.empty() ? "-" : value) << "  " << state << "\n";
}

void print_line_note(std::ostream &out, size_t number, const std::string &line,
                     const std::string &note)
{
    out << "  line " << number << ": " << shown(line) << " " << note << "\n";
}

bool is_comment_or_blank(const std::string &line)
{
    size_t at = line.find_first_not_of(" \t\r");
    return at == std::string::npos || line[at] == '#';
}

// The key a line was meant for: its first word, in lower case, with '_' and '-' alike.
std::string loose_key(const std::string &text)
{
    std::string out;
    size_t at = text.find_first_not_of(" \t");
    for (size_t i = at == std::string::npos ? text.size() : at; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=' || c == ' ' || c == '\t') {
            break;
        }
        c = c == '_' ? '-' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
        out += c;
    }
    return out;
}

std::string loose_key_of(const char *key)
{
    return loose_key(key);
}

// The row of a key found with a value: valid, or the daemon's warning and fallback.
int judge_row(std::ostream &out, const conf_key &k, const std::string &name,
              const std::string &value)
{
    char meaning[160] = "";
    if (k.judge(value.c_str(), meaning, sizeof meaning) == 1) {
        print_row(out, name, shown(value), std::string("valid: ") + meaning);
        return 0;
    }
    std::string why = meaning;
    size_t bar = why.find('|');
    std::string instead = bar == std::string::npos ? k.fallback : why.substr(bar + 1);
    print_row(out, name, shown(value), "INVALID (" + why.substr(0, bar) + "): " + instead);
    return 1;
}

std::string header(const char *path, const file_lines &f, const char *missing_note)
{
    if (!f.error.empty()) {
        return std::string(path) + "  CANNOT BE READ: " + f.error +
               " (the daemon reads it as missing)";
    }
    return std::string(path) + (f.missing ? missing_note : "");
}

// A file of key=value lines and of one tokenized key: each key as its reader finds it, then
// every other line the daemon does not read. shared: other programs keep their settings in
// the file too, so a key unknown to the daemon is shown but not counted.
int check_key_file(std::ostream &out, const char *path, bool shared)
{
    file_lines f = read_lines(path);
    out << header(path, f, "  (missing)") << "\n";
    int bad = f.error.empty() ? 0 : 1;
    size_t count = 0;
    const conf_key *keys = conf_keys(&count);
    std::vector<bool> read_by_daemon(f.lines.size(), false);
    for (size_t i = 0; i < count; ++i) {
        const conf_key &k = keys[i];
        if (strcmp(k.file, path) != 0) {
            continue;
        }
        bool found = false;
        if (k.reader == conf_reader::key_equals) {
            // What conf_get_value takes: the first line that begins with the key and '='.
            std::string prefix = std::string(k.key) + "=";
            for (size_t n = 0; n < f.lines.size(); ++n) {
                if (f.lines[n].rfind(prefix, 0) != 0) {
                    continue;
                }
                read_by_daemon[n] = true;
                if (found) {
                    ++bad;
                    print_line_note(out, n + 1, f.lines[n],
                                    "is not read: an earlier line sets " + std::string(k.key));
                    continue;
                }
                found = true;
                bad += judge_row(out, k, k.key, f.lines[n].substr(prefix.size()));
            }
        } else if (k.reader == conf_reader::tokenized) {
            // What conf_read_key takes: the first line whose first token is the key.
            char value[256] = "";
            if (conf_read_key(path, k.key, value, sizeof value) == 0) {
                found = true;
                bad += judge_row(out, k, k.key, value);
            }
            bool first = true;
            for (size_t n = 0; n < f.lines.size(); ++n) {
                const std::string &line = f.lines[n];
                size_t at = line.find_first_not_of(" =");
                size_t end = at == std::string::npos ? at : line.find_first_of(" =", at);
                if (at == std::string::npos || line.compare(at, end - at, k.key) != 0 ||
                    end == std::string::npos) {
                    continue;
                }
                read_by_daemon[n] = true;
                if (!first) {
                    ++bad;
                    print_line_note(out, n + 1, line,
                                    "is not read: an earlier line sets " + std::string(k.key));
                }
                first = false;
            }
        }
        if (!found && f.error.empty()) {
            print_row(out, k.key, "", std::string("not set: ") + k.fallback);
        }
    }
    // Lines no reader takes: a near miss of a key is flagged with what the daemon does.
    for (size_t n = 0; n < f.lines.size(); ++n) {
        if (read_by_daemon[n] || is_comment_or_blank(f.lines[n])) {
            continue;
        }
        std::string meant = loose_key(f.lines[n]);
        const conf_key *near = nullptr;
        for (size_t i = 0; i < count; ++i) {
            if (strcmp(keys[i].file, path) == 0 && loose_key_of(keys[i].key) == meant) {
                near = &keys[i];
            }
        }
        if (near != nullptr || !shared) {
            ++bad;
        }
        if (near != nullptr) {
            print_line_note(out, n + 1, f.lines[n],
                            std::string("is not read as ") + near->key +
                                " (the line must begin with " + near->key +
                                (near->reader == conf_reader::key_equals ? "=" : "") +
                                " exactly); the daemon goes without it (" + near->fallback + ")");
        } else {
            print_line_note(out, n + 1, f.lines[n],
                            shared ? "is not a setting of bolm (another program's?): not read"
                                   : "is not a setting the daemon reads: ignored");
        }
    }
    return bad;
}

// The international dialing file: the daemon takes the first line that names either setting
// in its first 29 characters; every later one is ignored.
int check_dialing(std::ostream &out)
{
    const char *path = "/var/config/international_dialing";
    file_lines f = read_lines(path);
    out << header(path, f, "  (missing)") << "\n";
    int bad = f.error.empty() ? 0 : 1;
    const conf_key *disable = conf_key_find(path, "int-dialing=disable");
    const conf_key *digits = conf_key_find(path, "max-digits");
    bool decided = false;
    for (size_t n = 0; n < f.lines.size(); ++n) {
        std::string head = f.lines[n].substr(0, 29);
        bool names_disable = head.find(disable->key) != std::string::npos;
        bool names_digits = !names_disable && head.find(digits->key) != std::string::npos;
        if (decided) {
            // A comment may name the other setting: only settings are ignored lines.
            if (!is_comment_or_blank(f.lines[n])) {
                ++bad;
                print_line_note(out, n + 1, f.lines[n],
                                "is not read: an earlier line holds the setting");
            }
            continue;
        }
        if (names_disable) {
            decided = true;
            bad += judge_row(out, *disable, "int-dialing", "disable");
        } else if (names_digits) {
            decided = true;
            std::string line = head;
            line.erase(line.find_last_not_of('\r') + 1);
            if (line.rfind("max-digits=", 0) == 0) {
                bad += judge_row(out, *digits, "max-digits", line.substr(11));
            } else {
                // A comment or a blank before the name: the daemon warns and sets no limit.
                ++bad;
                print_row(out, "max-digits", shown(line),
                          std::string("INVALID (the line must begin with max-digits=): ") +
                              digits->fallback);
            }
        } else if (!is_comment_or_blank(f.lines[n])) {
            ++bad;
            print_line_note(out, n + 1, f.lines[n], "is not a setting the daemon reads: ignored");
        }
    }
    if (!decided && f.error.empty()) {
        print_row(out, "max-digits", "", std::string("not set: ") + digits->fallback);
    }
    return bad;
}

// A per-modem init strings file: every line that holds "initstring" and '=' is sent to the
// modem as it is.
int check_init_strings(std::ostream &out, int modem)
{
    std::string path = "/var/config/mdm" + std::to_string(modem) + "_initstrings";
    file_lines f = read_lines(path);
    out << header(path.c_str(), f, "  (missing: no init strings, no loop-back message)") << "\n";
    int bad = f.error.empty() ? 0 : 1;
    for (size_t n = 0; n < f.lines.size(); ++n) {
        const std::string &line = f.lines[n];
        bool sent = line.find("initstring") != std::string::npos;
        size_t eq = line.find('=');
        if (!sent) {
            std::string lower;
            for (char c : line) {
                lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
            if (!is_comment_or_blank(line) && lower.find("initstring") != std::string::npos) {
                ++bad;
                print_line_note(out, n + 1, line,
                                "is not sent: only lines holding \"initstring\" in lower case are");
            }
            continue;
        }
        if (eq == std::string::npos) {
            if (is_comment_or_blank(line)) {
                continue;
            }
            ++bad;
            print_line_note(out, n + 1, line, "is not sent: it has no \"=\"");
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string v = line.substr(eq + 1);
        std::string command = v.substr(0, v.find('\r'));
        if (command.empty()) {
            print_row(out, key, shown(v), "empty: skipped");
        } else if (command.size() >= 2 && strncasecmp(command.c_str(), "AT", 2) == 0) {
            print_row(out, key, shown(v), "valid: sent after every reset");
        } else {
            ++bad;
            print_row(out, key, shown(v),
                      "INVALID (not an AT command): sent as it is, the modem refuses it");
        }
    }
    char number[128] = "";
    if (conf_read_key(path.c_str(), "sim_number", number, sizeof number) != 0) {
        print_row(out, "sim_number", "", "not set: no time-setting loop-back message");
    } else if (strpbrk(number, "0123456789") == nullptr) {
        ++bad;
        print_row(out, "sim_number", shown(number), "INVALID (no digit): no loop-back message");
    } else {
        print_row(out, "sim_number", shown(number), "valid: loop-back message at start-up");
    }
    return bad;
}

} // namespace

int check_config(std::ostream &out, int modems)
{
    int bad = check_key_file(out, "/var/config/general_conf", true);
    bad += check_key_file(out, "/var/config/api.conf", true);
    for (int m = 0; m < modems; ++m) {
        bad += check_init_strings(out, m);
    }
    bad += check_dialing(out);
    bad += check_key_file(out, "/var/config/mung.conf", false);
    return bad;
}

} // namespace bolmctl
