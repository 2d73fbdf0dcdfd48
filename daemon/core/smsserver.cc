/*
 * Receives datagrams for one modem on a loopback UDP port and routes each to a control command or
 * to the send queue. smsserver_open_commfd takes the port from modem_state.modem_index, so the
 * index must be set first; it returns the descriptor without storing it, and
 * smsserver_process_cmds reads from modem_state.commfd. Control commands act through fields of
 * modem_state or through a direct modem reset. The time-settings message is built as a job text
 * and passed to the queue without going through the socket.
 */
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

#include "common-quillpost/conf.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/reset.h"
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

void set_signal_strength_command(const char *text)
{
    DEBUG_LOG_AS(cmds_func, 3, "Signal strength requested");
    // The whole datagram is searched, not just the argument, and mixed case such as "At" does not
    // count. Without a match the stored command stays as it was.
    if (strstr(text, "AT") == nullptr && strstr(text, "at") == nullptr) {
        return;
    }
    const char *arg = command_argument(text);
    if (arg == nullptr) {
        return;
    }
    // A cut command would be a different command: refuse what does not fit whole.
    if (strlen(arg) >= sizeof modem_state.signal_strength_cmd) {
        DEBUG_LOG_AS(cmds_func, 2,
                     "Signal strength command too long (%zu characters), "
                     "kept [%s]",
                     strlen(arg), modem_state.signal_strength_cmd);
        return;
    }
    // Clears the whole field first, so no tail of a longer earlier command remains behind the new
    // terminator.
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
        // Saved before close and the first log call, either of which may change errno.
        int err = errno;
        (void)close(fd);
        LOG(3, "bind fails\n");
        LOG(1, "command port 127.0.0.1:%d: %s\n", command_port_of_modem(modem_state.modem_index),
            strerror(err));
        return -1;
    }
    // A failure here is only logged and the socket is still returned: smsserver_process_cmds
    // passes MSG_DONTWAIT, so its read does not depend on the flag.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        LOG(3, "cannot make the command socket non-blocking: %s\n", strerror(errno));
    }
    return fd;
}

void smsserver_process_cmds()
{
    // Zeroed and read with one byte less than its size, so the text is terminated for the string
    // searches below.
    char command[command_buffer_size] = {};
    // MSG_TRUNC gives the datagram's real length: a cut job would be another job.
    ssize_t n = recv(modem_state.commfd, command, sizeof command - 1, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0) {
        return;
    }
    // Must come before n is used as a length: a datagram of 6000 bytes returns 6000 although only
    // 5119 were stored.
    if (static_cast<size_t>(n) > sizeof command - 1) {
        DEBUG_LOG(2,
                  "Command of %zd bytes is longer than %zu, refused whole: "
                  "[%.40s]",
                  n, sizeof command - 1, command);
        sendqueue_jobs_refuse_datagram(command);
        return;
    }
    DEBUG_LOG(2, "Processing command from SMS Server: [%s]", command);
    // The job test comes first, so "message ..." with "cmd reset_modem" in its body is queued and
    // resets nothing. A "cmd" text without a known keyword falls through to the intake.
    if (!is_job_text(command) && strstr(command, "cmd") != nullptr &&
        run_control_command(command)) {
        return;
    }
    DEBUG_LOG(2, "Finished processing message from smsserver");
    sendqueue_jobs_process_datagram(command, static_cast<size_t>(n));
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
