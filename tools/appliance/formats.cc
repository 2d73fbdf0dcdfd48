// Names, ports and the byte formats the peers speak.
#include "tools/appliance/appliance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

// Converts between modem numbers, ports and names, and between the peers' bytes and readable text.
// The functions keep no changing state and report bad input through their return value. A syslog
// datagram goes through parse_syslog_record and then modem_of_identity to find its modem, while
// printable and event::line shape the text that waits and grep search.
extern char **environ;
#include "tools/appliance/internal.h"

namespace simapp
{

std::string sim_control_line(const std::string &kind, const std::string &from,
                             const std::string &text)
{
    return kind + " " + from + " " + text;
}

int command_port_of_modem(int modem_index)
{
    // A table, because the numbers have a gap: index 6 is 40409 but index 7 is 40411. Zero means
    // no such modem, and send_udp relies on that.
    static const int ports[] = {40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
    return modem_index >= 0 && modem_index < 8 ? ports[modem_index] : 0;
}

char tty_letter(int modem_index)
{
    return modem_index >= 0 && modem_index < 8 ? static_cast<char>('a' + modem_index) : '?';
}

std::string tty_path(int modem_index)
{
    return std::string("/dev/ttyMU1") + tty_letter(modem_index);
}

std::string syslog_identity(int modem_index)
{
    // The first modem carries no number: 0 gives "modem", 3 gives "bolm3-modem".
    if (modem_index == 0) {
        return "modem";
    }
    return "bolm" + std::to_string(modem_index) + "-modem";
}

int modem_of_identity(const std::string &ident)
{
    // Tries the names syslog_identity makes, so the two directions cannot drift apart. An unknown
    // name gives -1, which events show as no modem.
    for (int i = 0; i < 8; ++i) {
        if (ident == syslog_identity(i)) {
            return i;
        }
    }
    return -1;
}

std::string model_identifier(int modems)
{
    switch (modems) {
    case 1:
        return "LM-A01Z";
    case 4:
        return "LM-D04Z";
    case 8:
        return "LM-H08Z";
    default:
        return "";
    }
}

// Fills out just on success. For "<13>Jan  2 03:04:05 modem: up", close_pos is 3 and ident_start
// is 20, giving priority 13, ident "modem" and message "up".
bool parse_syslog_record(const std::string &d, syslog_record &out)
{
    // <PRI>Mmm dd hh:mm:ss IDENT: MESSAGE
    if (d.size() < 3 || d[0] != '<') {
        return false;
    }
    size_t close_pos = d.find('>');
    // Allows one to three characters between the brackets, so pri stays at 999 or below and cannot
    // overflow.
    if (close_pos == std::string::npos || close_pos < 2 || close_pos > 4) {
        return false;
    }
    int pri = 0;
    for (size_t i = 1; i < close_pos; ++i) {
        if (d[i] < '0' || d[i] > '9') {
            return false;
        }
        pri = pri * 10 + (d[i] - '0');
    }
    constexpr size_t stamp_len = 15; // "Mmm dd hh:mm:ss"
    size_t ident_start = close_pos + 1 + stamp_len + 1;
    // The size test must come first, as it makes the index after it valid. The stamp is skipped by
    // length and its content is not checked.
    if (d.size() < ident_start || d[close_pos + 1 + stamp_len] != ' ') {
        return false;
    }
    // The first ": " after the stamp ends the identity; later ones stay in the message.
    size_t colon = d.find(": ", ident_start);
    if (colon == std::string::npos) {
        return false;
    }
    out.priority = pri;
    out.ident = d.substr(ident_start, colon - ident_start);
    out.message = d.substr(colon + 2);
    return true;
}

std::string printable(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // Read as unsigned, so that byte 0xe9 comes out as "\xe9" and not as a negative value.
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == 0x1a) {
            out += "^Z";
        } else if (c == 0x1b) {
            out += "^[";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The length is in bytes and stands before the text: id 7, number "123", enctype 0 and text "hi"
// give "message 7^|^123^|^0^|^2^|^hi".
std::string message_command(unsigned id, const std::string &number, int enctype,
                            const std::string &text)
{
    return "message " + std::to_string(id) + "^|^" + number + "^|^" + std::to_string(enctype) +
           "^|^" + std::to_string(text.size()) + "^|^" + text;
}

// Three 32-bit values in host byte order, the text without a terminator, then 51 bytes for each
// number. Two numbers and the text "hi" make 12 + 2 + 102 = 116 bytes.
std::string job_file_bytes(int enctype, const std::string &text,
                           const std::vector<std::string> &numbers)
{
    std::string out;
    auto put32 = [&out](int32_t v) {
        char b[4];
        memcpy(b, &v, 4);
        out.append(b, 4);
    };
    put32(static_cast<int32_t>(numbers.size()));
    put32(enctype);
    put32(static_cast<int32_t>(text.size()));
    out += text;
    constexpr size_t number_field = 50;
    for (const auto &n : numbers) {
        // A longer number is cut to 50 bytes, so each record ends in at least one zero byte.
        std::string rec = n.substr(0, number_field);
        rec.resize(number_field + 1, '\0');
        out += rec;
    }
    return out;
}

// Waits and grep match against this form, such as "log:2 text" or "note text", so changing it
// changes which patterns match.
std::string event::line() const
{
    std::string s = source;
    if (modem >= 0) {
        s += ":" + std::to_string(modem);
    }
    s += " ";
    s += text;
    return s;
}

} // namespace simapp
