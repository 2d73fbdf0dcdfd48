#include "daemon/core/smsserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common-quillpost/conf.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/reset.h"
#include "daemon/peers/command_senders.h"
#include "daemon/platform/platform.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/sendqueue/number_check.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "bolm";

namespace
{
// The helpers of command processing log under the name operators filter on.
constexpr char cmds_func[] = "smsserver_process_cmds";
constexpr size_t command_buffer_size = 5120;
constexpr size_t loop_back_size = 281;
constexpr size_t sim_number_size = 128;
// What the kernel charges for one queued datagram of the largest size, its buffer included.
constexpr int datagram_charge = 9216;
constexpr time_t refusal_log_pause_s = 60;

// Refusals of unnamed senders are logged once a minute, with how many were dropped between.
struct refusal_log {
    time_t logged_s = 0;
    bool logged = false;
    unsigned long unlogged = 0;
};
refusal_log refusals;

void log_refused_sender(long uid, const char *text)
{
    time_t now = plat().now_s();
    if (refusals.logged && now - refusals.logged_s < refusal_log_pause_s &&
        now >= refusals.logged_s) {
        ++refusals.unlogged;
        return;
    }
    DEBUG_LOG_AS(
        cmds_func, 1,
        "Command from %s%ld refused: the command port takes only the users of command_port_users (%lu more refused since the last line): [%.40s]",
        uid < 0 ? "an unknown sender, uid " : "uid ", uid, refusals.unlogged, text);
    refusals.logged = true;
    refusals.logged_s = now;
    refusals.unlogged = 0;
}

void size_receive_buffer(int fd)
{
    int wanted = smsserver_commfd_buffer_wanted();
    // The kernel doubles what it is asked for (half is its bookkeeping) and caps the unforced
    // request at the system's limit.
    int ask = wanted / 2;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    }
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got < wanted) {
        LOG(2,
            "command port receive buffer is %d bytes, not %d: a burst beyond it is lost without an outcome (raise net.core.rmem_max or run as root)\n",
            got, wanted);
    }
}

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A job is recognised by its start alone, so words in a message text never select a command.
bool is_job_text(const char *text)
{
    return starts_with(text, "message ") || starts_with(text, "api ") || starts_with(text, "/tmp/");
}

// The argument of "cmd <keyword> <argument>": everything after the space that ends the second
// word, taken whole. Null when the text ends with the second word or the space after it.
const char *command_argument(const char *text)
{
    const char *p = text;
    // Each pass skips leading spaces and then one word, so "cmd set_international_num_dial 15"
    // leaves p on the space before "15". A text with fewer than two words gives null.
    for (int word = 0; word < 2; ++word) {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            return nullptr;
        }
        while (*p != ' ' && *p != '\0') {
            ++p;
        }
    }
    if (*p == '\0' || p[1] == '\0') {
        return nullptr;
    }
    return p + 1;
}

// Clamps instead of letting the cast change the value: where long is wider than int, "3000000000"
// gives 2147483647. Text after the digits is ignored, and text that does not start with a number
// gives 0.
int decimal_argument(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

bool is_name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The signal query is sent every two minutes without anyone watching its effect, so only a
// command that cannot change anything is taken: one command line, "AT", a prefix, a name of
// letters and digits, and either the read form "?" or one of the few signal queries that
// are read in their execution form. Everything else (a second command after ';', a line
// end, a Ctrl-Z that would end a message text, '=' with its arguments, D for a dial, a
// quote) fails the rule.
bool is_query_command(const char *cmd)
{
    static const char *const execution_queries[] = {"CSQ", "CESQ"};
    if (strncasecmp(cmd, "AT", 2) != 0 || strchr("+^%$*#", cmd[2]) == nullptr || cmd[2] == '\0') {
        return false;
    }
    const char *name = cmd + 3;
    size_t len = 0;
    while (is_name_char(name[len])) {
        ++len;
    }
    if (len == 0) {
        return false;
    }
    if (name[len] == '?' && name[len + 1] == '\0') {
        return true;
    }
    if (name[len] != '\0' || cmd[2] != '+') {
        return false;
    }
    for (const char *q : execution_queries) {
        if (strcasecmp(name, q) == 0) {
            return true;
        }
    }
    return false;
}

// The refused text for the log, control bytes shown as \xNN.
void shown_command(const char *text, char *out, size_t out_size)
{
    size_t at = 0;
    for (const char *p = text; *p != '\0' && at + 5 < out_size; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7f) {
            at += static_cast<size_t>(snprintf(out + at, out_size - at, "\\x%02X", c));
        } else {
            out[at++] = *p;
        }
    }
    out[at] = '\0';
}

void set_signal_strength_command(const char *text)
{
    DEBUG_LOG_AS(cmds_func, 3, "Signal strength requested");
    if (strstr(text, "AT") == nullptr && strstr(text, "at") == nullptr) {
        return;
    }
    const char *arg = command_argument(text);
    if (arg == nullptr) {
        return;
    }
    // A cut command would be a different command: refuse what does not fit whole.
    if (strlen(arg) >= sizeof modem_state.signal_strength_cmd) {
        DEBUG_LOG_AS(cmds_func, 2, "Signal strength command too long (%zu characters), kept [%s]",
                     strlen(arg), modem_state.signal_strength_cmd);
        return;
    }
    if (!is_query_command(arg)) {
        char shown[sizeof modem_state.signal_strength_cmd * 4];
        shown_command(arg, shown, sizeof shown);
        DEBUG_LOG_AS(cmds_func, 2,
                     "Signal strength command refused, not a single query command: [%s], kept [%s]",
                     shown, modem_state.signal_strength_cmd);
        return;
    }
    memset(modem_state.signal_strength_cmd, 0, sizeof modem_state.signal_strength_cmd);
    copy_text(modem_state.signal_strength_cmd, arg);
}

void set_international_dialing(const char *text)
{
    DEBUG_LOG_AS(cmds_func, 3, "Setting international number dialing.");
    const char *arg = command_argument(text);
    if (arg != nullptr) {
        modem_state.max_dial_digits = decimal_argument(arg);
    }
}

// Returns true when text held a control command (the datagram is then done).
bool run_control_command(const char *text)
{
    DEBUG_LOG_AS(cmds_func, 2, "Process CMD");
    // Keywords match anywhere in the text and the first test that matches wins. True is returned
    // even when the handler refused the argument, so a bad control command does not go on to the
    // job intake.
    if (strstr(text, "signal_strength_cmd") != nullptr) {
        set_signal_strength_command(text);
        return true;
    }
    if (strstr(text, "reset_modem") != nullptr) {
        DEBUG_LOG_AS(cmds_func, 2, "Modem reset requested from SMS Server.");
        resetmodem(modem_state.ttyfd);
        return true;
    }
    if (strstr(text, "set_international_num_dial") != nullptr) {
        set_international_dialing(text);
        return true;
    }
    if (strstr(text, "set_pdu_mode") != nullptr) {
        DEBUG_LOG_AS(cmds_func, 3, "PDU/Text mode changed.");
        // The file stays the one source of the setting; the main loop re-initialises the
        // modem when the format in force differs from it.
        get_pdu_mode();
        return true;
    }
    return false;
}
} // namespace

int command_port_of_modem(int modem_index)
{
    // A table, because 40403 plus the index holds only up to index 6 (40409); index 7 has 40411.
    static const int ports[] = {40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
    if (modem_index < 0 || modem_index > 7) {
        return 0;
    }
    return ports[modem_index];
}

int smsserver_open_commfd()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG(1, "command socket: %s\n", strerror(errno));
        return -1;
    }
    modem_state.commfd_addr = {};
    modem_state.commfd_addr.sin_family = AF_INET;
    modem_state.commfd_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    modem_state.commfd_addr.sin_port =
        htons(static_cast<uint16_t>(command_port_of_modem(modem_state.modem_index)));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&modem_state.commfd_addr),
             sizeof modem_state.commfd_addr) != 0) {
        int err = errno;
        (void)close(fd);
        LOG(3, "bind fails\n");
        LOG(1, "command port 127.0.0.1:%d: %s\n", command_port_of_modem(modem_state.modem_index),
            strerror(err));
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        LOG(3, "cannot make the command socket non-blocking: %s\n", strerror(errno));
    }
    size_receive_buffer(fd);
    return fd;
}

int smsserver_commfd_buffer_wanted()
{
    return sendqueue_max_jobs * datagram_charge;
}

void smsserver_take_waiting_cmds()
{
    for (int taken = 0; taken < 2 * sendqueue_max_jobs; ++taken) {
        if (!smsserver_process_cmds()) {
            return;
        }
    }
}

bool smsserver_process_cmds()
{
    char command[command_buffer_size] = {};
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC gives the datagram's real length: a cut job would be another job.
    ssize_t n = recvfrom(modem_state.commfd, command, sizeof command - 1, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    long uid = -1;
    if (!command_sender_allowed(&from, from_len, &uid)) {
        log_refused_sender(uid, command);
        return true;
    }
    if (static_cast<size_t>(n) > sizeof command - 1) {
        DEBUG_LOG(2, "Command of %zd bytes is longer than %zu, refused whole: [%.40s]", n,
                  sizeof command - 1, command);
        sendqueue_jobs_refuse_datagram(command);
        return true;
    }
    DEBUG_LOG(2, "Processing command from SMS Server: [%s]", command);
    if (!is_job_text(command) && strstr(command, "cmd") != nullptr &&
        run_control_command(command)) {
        return true;
    }
    DEBUG_LOG(2, "Finished processing message from smsserver");
    sendqueue_jobs_process_datagram(command, static_cast<size_t>(n));
    return true;
}

void send_time_settings_message()
{
    char path[64];
    int n = snprintf(path, sizeof path, "/var/config/mdm%d_initstrings", modem_state.modem_index);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        return;
    }
    char number[sim_number_size] = "";
    if (conf_read_key(path, "sim_number", number, sizeof number) != 0) {
        return;
    }
    if (is_valid_phone_number(number) == 0) {
        return;
    }
    static constexpr char loop_back_text[] = "TIMESETTINGS_LOOP_BACK_MSG";
    char command[loop_back_size];
    // The fourth field is the length of the text without its terminator, 26. Number 123 gives
    // "message 0^|^123^|^0^|^26^|^TIMESETTINGS_LOOP_BACK_MSG". The longest number the buffer
    // holds, 127 characters, makes 177 in all, which fits in 281.
    n = snprintf(command, sizeof command, "message 0^|^%s^|^0^|^%d^|^%s", number,
                 static_cast<int>(sizeof loop_back_text - 1), loop_back_text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof command) {
        DEBUG_LOG(3, "sim_number too long for the loop-back message");
        return;
    }
    sendqueue_jobs_process_cmd(command);
}
