#include "daemon/modem/reset.h"

#include <strings.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "common-quillpost/handles.h"
#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "daemon/modem/at_exchange.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/link_hooks.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/modem/serial_port.h"
#include "daemon/modem/sim_status.h"
#include "daemon/platform/platform.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/published_state.h"

static constexpr char log_unit[] = "bolm";

namespace
{
constexpr char default_reset_command[] = "AT+CFUN=0";
constexpr char full_functionality_command[] = "AT+CFUN=1";
constexpr unsigned long reset_request_single = 0x545F;
constexpr unsigned long reset_request_line = 0x5462;
constexpr unsigned after_reset_pause_s = 3;
constexpr int command_attempts = 3;
constexpr unsigned command_answer_pause_s = 1;
constexpr unsigned init_string_answer_pause_s = 2;
constexpr int answer_size = 2048;
constexpr int init_string_line_size = 127; // 126 characters and the terminator
constexpr size_t syslog_line_size = answer_size + 256;

int system_reset_request(int fd, unsigned long request, const int32_t *argument)
{
    return ioctl(fd, request, argument);
}

// The test seam of set_reset_request: set by the program, never by the daemon's own units.
reset_request_fn reset_request = system_reset_request;

// Pulses the modem's reset line through the board's serial driver. 0 when the driver took
// the request; a system without these requests (a pty, a test fake) fails it harmlessly.
int pulse_reset_line(int fd)
{
    const int modems = modem_state.number_of_modems;
    const int index = modem_state.modem_index;
    if (modems == 1) {
        return reset_request(fd, reset_request_single, nullptr);
    }
    if (modems == 4) {
        constexpr int lines = sizeof reset_line_of_modem / sizeof reset_line_of_modem[0];
        if (index >= lines) {
            return -1;
        }
        int32_t line = reset_line_of_modem[index];
        return reset_request(fd, reset_request_line, &line);
    }
    if (modems == 8) {
        int32_t line = index;
        return reset_request(fd, reset_request_line, &line);
    }
    return -1;
}

// Holds tty_busy for one call unless the caller already holds it.
class tty_claim
{
  public:
    tty_claim() : took_(modem_state.tty_busy == 0)
    {
        if (took_) {
            modem_state.tty_busy = 1;
        }
    }
    ~tty_claim()
    {
        if (took_) {
            modem_state.tty_busy = 0;
        }
    }
    tty_claim(const tty_claim &) = delete;
    tty_claim &operator=(const tty_claim &) = delete;

  private:
    bool took_;
};

struct charset_row {
    const char *init_string; // as it stands in the file, with its line feed
    int enctype;
};

constexpr charset_row charset_rows[] = {
    {"AT+CSCS=\"GSM\"\n", 1},
    {"AT+CSCS=\"PCCP437\"\n", 0},
    {"AT+CSCS=\"HEX\"\n", 2},
};

struct encoding_row {
    const char *csmp;
    const char *cscs;
};

// By character-set number; 2, 3 and 4 all select HEX.
// modem_enctype when the modem's character set and coding do not match one encoding.
constexpr int encoding_unknown = -1;

// Character sets by the name AT+CSCS gives them; any other is a set that is not hex.
struct charset_name_row {
    const char *name;
    int charset;
};
constexpr charset_name_row charset_name_rows[] = {{"PCCP437", 0}, {"GSM", 1}, {"HEX", charset_hex}};
constexpr int charset_other = 3;
// What the modem shows texts in after it started.
constexpr int charset_at_start = 0;

// The character set named after lead ("+CSCS=\"" in a command, "+CSCS: \"" in the answer
// to AT+CSCS?), or -1 when text names none.
int charset_named(const char *text, const char *lead)
{
    const char *at = strcasestr(text, lead);
    if (at == nullptr) {
        return -1;
    }
    const char *name = at + strlen(lead);
    size_t len = strcspn(name, "\"");
    if (name[len] != '"') {
        return -1;
    }
    for (const charset_name_row &row : charset_name_rows) {
        if (strlen(row.name) == len && strncasecmp(name, row.name, len) == 0) {
            return row.charset;
        }
    }
    return charset_other;
}

// The character set a command line selects with +CSCS="NAME", or -1 when it selects none.
int charset_selected_by(const char *command)
{
    return charset_named(command, "+CSCS=\"");
}

// A refused AT+CSCS (a busy modem, say) left the modem in the set it was in, which the daemon
// does not know after a start on a modem that its reset did not reboot: the modem says.
void ask_modem_charset()
{
    char answer[answer_size] = "";
    if (issue_command_and_return_OK_response(modem_state.ttyfd, "AT+CSCS?", answer,
                                             sizeof answer - 1) != 0) {
        return;
    }
    int charset = charset_named(answer, "+CSCS: \"");
    if (charset >= 0) {
        modem_state.modem_charset = charset;
    }
}

constexpr encoding_row encoding_rows[] = {
    {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""}, {"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""},
    {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""},     {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""},
    {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""},
};

// file and line say where a refused string comes from.
void send_init_string(char *init_string, const char *file, int line)
{
    for (const charset_row &row : charset_rows) {
        if (strcmp(init_string, row.init_string) == 0) {
            modem_state.user_enctype = row.enctype;
        }
    }
    init_string[strcspn(init_string, "\r")] = '\0';
    init_string[strcspn(init_string, "\n")] = '\0';
    // Init strings are sent as they are, whatever the modem answers.
    (void)at_command_write(modem_state.ttyfd, init_string);
    (void)pause_for_answer(modem_state.ttyfd, init_string_answer_pause_s, awaited_answer::result);
    char answer[answer_size] = "";
    if (read_modem_buffer(modem_state.ttyfd, answer, sizeof answer) > 0) {
        livelog(answer, "RECV");
    }
    // The texts the modem sends from now on come in the set it took, whichever line chose it.
    int charset = charset_selected_by(init_string);
    bool refused = strstr(answer, "ERROR") != nullptr;
    if (charset >= 0 && !refused) {
        modem_state.modem_charset = charset;
    }
    check_response_for_events(answer);
    if (charset >= 0 && refused) {
        ask_modem_charset();
    }
    // The answer's final result, as the modem wrote it: "ERROR", "+CME ERROR: 3", ...
    const char *refusal = strstr(answer, "+CME ERROR");
    if (refusal == nullptr) {
        refusal = strstr(answer, "ERROR");
    }
    if (refusal != nullptr) {
        int len = static_cast<int>(strcspn(refusal, "\r\n"));
        while (len > 0 && refusal[len - 1] == ' ') {
            --len;
        }
        LOG(2, "%s line %d: the modem refused the init string %s: %.*s", file, line, init_string,
            len, refusal);
    }
}
// AT+CFUN=0 only switches the radio and SIM off; a modem whose reset line did not reboot it
// would stay so. On one that rebooted the command changes nothing.
void restore_full_functionality(const char *reset_command)
{
    if (strcmp(reset_command, full_functionality_command) != 0) {
        issue_command_to_modem(full_functionality_command);
    }
}
} // namespace

void set_reset_request(reset_request_fn request)
{
    reset_request = request != nullptr ? request : system_reset_request;
}

void resetmodem(int fd)
{
    resetmodem2(fd, default_reset_command);
}

void resetmodem2(int fd, const char *command)
{
    DEBUG_LOG(5, "cmd:[%s], modem_index:%d", command != nullptr ? command : "",
              modem_state.modem_index);
    modem_state.tty_busy = 1;
    modem_state.reinit_on_ready = 0;
    modem_state.ready_answer_owed = 0;
    published_state_set_phase(modem_phase::resetting);
    reader_forget_for_reset();
    if (command == nullptr || command[0] == '\0') {
        command = default_reset_command;
    }
    // Until the modem initialises: each round's pauses and waits run through plat(), where
    // the signal hook acts on SIGTERM, so a modem that never answers cannot hold the daemon.
    // A port that went away is opened again first; while its path cannot be opened the
    // reset gives up, so the main loop goes on (queued jobs end, signals are answered) and
    // tries again after a pause.
    do {
        if (serial_port_reopen() != 0) {
            LOG(2, "The serial port cannot be opened; the modem stays disabled.\n");
            modem_state.tty_busy = 0;
            modem_state.reinit_on_ready = 1;
            return;
        }
        modem_state.reset_setting_up = 0;
        // The reset's own commands would otherwise be taken as a message's text.
        (void)serial_port_end_text_entry(modem_state.ttyfd);
        issue_command_to_modem(command);
        modem_state.sim_ready_since_reset = 0;
        if (pulse_reset_line(fd) == 0) {
            livelog("Modem Reset successful", "SEND");
            // The modem restarts with its own character set and coding: encoding 0.
            modem_state.modem_charset = charset_at_start;
            modem_state.modem_enctype = 0;
        } else {
            livelog("Modem Reset unsuccessful", "SEND");
        }
        plat().sleep_s(after_reset_pause_s);
        restore_full_functionality(command);
        modem_state.setup_lost = 0;
        // Shown until the next try gets through.
        published_state_set_phase(modem_phase::not_answering);
    } while (init_modem(modem_state.ttyfd) < 0 || modem_state.port_closed != 0);
    published_state_set_phase(modem_phase::none);

    // The byte tells whether the modem will send: not after a reset with the SIM out.
    shm_status_set_byte(modem_state.modem_enabled == 1 ? '1' : '0');
    // A failed storage check is logged there; the user strings still go out.
    (void)link_check_storage();
    issue_modem_init_strings();
    modem_state.reset_setting_up = 0;
    modem_state.tty_busy = 0;
    modem_state.reinit_on_ready = 1;
    if (modem_state.setup_lost != 0) {
        // Its +WIND: 4 came inside the reset, which does not re-initialise on it.
        modem_state.setup_lost = 0;
        LOG(2, "The modem restarted while the reset set it up; setting it up again.\n");
        (void)issue_init_commands(modem_state.ttyfd);
    }
}

void issue_command_to_modem(const char *command)
{
    tty_claim claim;
    const int fd = modem_state.ttyfd;
    char line[syslog_line_size];
    char answer[answer_size];
    for (int attempt = 0; attempt < command_attempts; ++attempt) {
        int written = write_with_carriage_return(fd, command, strlen(command));
        if (snprintf(line, sizeof line, "debug: %s: %s: Sent cmd:[%s]", log_unit,
                     "issue_command_to_modem", command) > 0) {
            syslog_send(LOG_DEBUG, line);
        }
        livelog(command, "SEND");
        if (written != 0) {
            continue;
        }
        (void)pause_for_answer(fd, command_answer_pause_s, awaited_answer::result);
        if (read_modem_buffer(fd, answer, sizeof answer) <= 0) {
            continue;
        }
        livelog(answer, "RECV");
        check_response_for_events(answer);
        if (strstr(answer, "OK") != nullptr) {
            if (snprintf(line, sizeof line, "debug: %s: %s: modem response:[%s], tty:[%s]",
                         log_unit, "issue_command_to_modem", answer,
                         modem_state.global_ttySX) > 0) {
                syslog_send(LOG_DEBUG, line);
            }
            return;
        }
    }
}

void issue_modem_init_strings()
{
    DEBUG_LOG(5, "Issue user modem init strings.");
    ++modem_state.modem_setups;
    char appliance_path[128];
    int n = snprintf(appliance_path, sizeof appliance_path, "/var/config/mdm%d_initstrings",
                     modem_state.modem_index);
    char path[4096];
    if (n < 0 || static_cast<size_t>(n) >= sizeof appliance_path ||
        fixed_path(appliance_path, path, sizeof path) != 0) {
        return;
    }
    unique_file file(fopen(path, "r"));
    if (file == nullptr) {
        return;
    }
    char text[init_string_line_size + 1];
    int line = 0;
    while (fgets(text, init_string_line_size, file.get()) != nullptr) {
        ++line;
        if (strstr(text, "initstring") == nullptr) {
            continue;
        }
        char *equals = strchr(text, '=');
        if (equals == nullptr) {
            continue;
        }
        char *init_string = equals + 1;
        if (strlen(init_string) <= 1) {
            continue;
        }
        send_init_string(init_string, appliance_path, line);
    }
    file.reset();
    // The user's strings set the character set, not the coding, which a reset put back to 0:
    // only the default set is then known to be whole; any other is set again before use.
    bool whole = modem_state.user_enctype == 0 && modem_state.modem_charset == charset_at_start;
    modem_state.modem_enctype = whole ? 0 : encoding_unknown;
}

int set_modem_encoding(int number)
{
    constexpr int rows = sizeof encoding_rows / sizeof encoding_rows[0];
    if (number < 0 || number >= rows) {
        return -1;
    }
    issue_command_to_modem(encoding_rows[number].csmp);
    issue_command_to_modem(encoding_rows[number].cscs);
    modem_state.modem_enctype = number;
    modem_state.modem_charset = charset_selected_by(encoding_rows[number].cscs);
    return 0;
}
