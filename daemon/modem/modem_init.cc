#include "daemon/modem/modem_init.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common-quillpost/conf.h"
#include "common-quillpost/conf_keys.h"
#include "common-quillpost/log.h"
#include "common-quillpost/text.h"
#include "daemon/modem/at_exchange.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/link_hooks.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/modem/reset.h"
#include "daemon/platform/platform.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "utilities";

// The helpers below log steps of a documented function and carry its name.
namespace
{
constexpr char api_conf_path[] = "/var/config/api.conf";
constexpr int init_buffer_size = 2048;
constexpr int max_init_failures = 3;
constexpr int max_init_busy_answers = 30;
constexpr unsigned init_answer_pause_s = 3;
constexpr unsigned init_busy_pause_s = 10;
constexpr unsigned after_baud_rate_pause_s = 5;
constexpr int sim_ready_polls = 21;
constexpr unsigned sim_ready_poll_pause_s = 20;
constexpr int sim_ready_before_command = 2; // the third command needs the SIM
constexpr int baud_rate_tries = 3;
constexpr unsigned baud_rate_retry_pause_s = 3;
constexpr char sim_ready[] = "+WIND: 4";
constexpr char text_entry_end[] = "\x1b";
constexpr char auto_baud_answer[] = "+IPR: 0";
constexpr char baud_query[] = "AT+IPR?";
constexpr char routing_command[] = "AT+CNMI=2,2,0,0,0";
constexpr char full_header_command[] = "AT+CSDH=1";
constexpr char wind_command[] = "AT+WIND=9";
// Longer than a network waits for a message's acknowledgement (TR2M: 12 to 20 seconds).
constexpr time_t routing_restore_delay_s = 30;
// A modem answers AT+WIND=9 at once or within a second; a "+WIND: 4" later than this after
// the run is a new start of the modem.
constexpr time_t ready_answer_grace_s = 3;
// A modem that keeps restarting gets its set-up again after the reset instead.
constexpr int max_setup_restarts = 3;

// Marks a working-time init run for its whole length, whichever way it ends.
class init_run_mark
{
  public:
    init_run_mark()
    {
        // A count rather than a flag, so that if runs overlap, the end of an inner one leaves the
        // outer one marked.
        ++modem_state.init_commands_runs;
    }
    ~init_run_mark()
    {
        --modem_state.init_commands_runs;
    }
    init_run_mark(const init_run_mark &) = delete;
    init_run_mark &operator=(const init_run_mark &) = delete;
};

const char *message_format_for(int pdu_mode)
{
    // The two numberings run opposite ways: mode 1 is PDU, which AT+CMGF calls 0, and any other
    // mode gives text, which it calls 1.
    return pdu_mode == 1 ? "AT+CMGF=0" : "AT+CMGF=1";
}

// The slots live in modem_state, so the lists are rebuilt at every run rather than kept as
// initialisers: a copied or reset modem_state then never points into another record.
void fill_slots(char *cmgf, char *csms, char *cnmi, size_t slot_size)
{
    // The settings must be read before the slots are filled, because the AT+CMGF slot depends on
    // pdu_mode_status_config. Reading them here lets a changed configuration take effect at the
    // next run.
    get_pdu_mode();
    get_fast_dialogue();
    memset(cmgf, 0, slot_size);
    memset(csms, 0, slot_size);
    memset(cnmi, 0, slot_size);
    (void)copy_text(cnmi, slot_size, routing_command);
    (void)copy_text(cmgf, slot_size, message_format_for(modem_state.pdu_mode_status_config));
    (void)copy_text(csms, slot_size, "AT+CSMS=1");
    // Recorded before the command is sent, so from here until the modem answers, the status says
    // what is configured and not what the modem has confirmed.
    modem_state.pdu_mode_status = modem_state.pdu_mode_status_config;
}

void prepare_init_modem_commands()
{
    process_state &s = modem_state;
    fill_slots(s.init_modem_cmgf_command, s.init_modem_csms_command, s.init_modem_cnmi_command,
               sizeof s.init_modem_cmgf_command);
    // The null entry ends the loop in init_modem. Order matters: AT+CNMI comes last, so the
    // routing is set only once the message format is chosen, and an entry added or moved near the
    // top shifts the place where sim_ready_before_command waits for the SIM.
    const char *list[init_command_count + 1] = {"ATE0",
                                                "AT+WIND=9",
                                                "AT+CMEE=1",
                                                baud_query,
                                                s.init_modem_cmgf_command,
                                                "AT+CSDH=1",
                                                "AT+WUSS=1",
                                                s.init_modem_csms_command,
                                                s.init_modem_cnmi_command,
                                                nullptr};
    memcpy(s.init_modem_commands, list, sizeof list);
}

// Records the modem's answer to AT+CSDH=1 (other commands are ignored).
void note_full_header(const char *command, bool taken)
{
    if (strcmp(command, full_header_command) == 0) {
        modem_state.full_header_refused = taken ? 0 : 1;
    }
}

// In text mode a push without AT+CSDH=1 has no length: a text of several lines could not be
// told from what follows it. Routing waits for the command, tried again 30 s later.
bool routing_allowed()
{
    if (modem_state.full_header_refused == 0 || modem_state.pdu_mode_status != 0) {
        return true;
    }
    LOG(3, "Routing of received messages left off: the modem refused %s.", full_header_command);
    message_routing_in_doubt();
    return false;
}

void prepare_init_commands()
{
    process_state &s = modem_state;
    fill_slots(s.init_cmgf_command, s.init_csms_command, s.init_cnmi_command,
               sizeof s.init_cmgf_command);
    const char *list[init_command_count + 1] = {
        "ATE0",      "AT+CMEE=1",         baud_query,   s.init_cmgf_command, full_header_command,
        "AT+WUSS=1", s.init_csms_command, wind_command, s.init_cnmi_command, nullptr};
    memcpy(s.init_commands, list, sizeof list);
}

// Room for a whole modem answer in the lines that go straight to the system log.
constexpr size_t syslog_line_size = init_buffer_size + 128;

// Polls for the SIM-ready indication; true when it came.
bool wait_for_sim_ready(int fd, char *buffer, int size)
{
    // With 21 polls and pauses of up to 20 seconds the wait is bounded at about seven minutes.
    // Without the indication init_modem goes on and sends the command anyway.
    for (int poll = 0; poll < sim_ready_polls; ++poll) {
        if (read_modem_buffer(fd, buffer, size) > 0) {
            livelog(buffer, "RECV");
            // The raw read may contain messages pushed meanwhile, so it goes to the event queue
            // before being searched for the indication.
            check_response_for_events(buffer);
            if (answer_has_line(buffer, sim_ready)) {
                return true;
            }
        }
        LOG_AS("init_modem", 5, "Waiting for +WIND: 4");
        (void)pause_for_answer(fd, sim_ready_poll_pause_s, awaited_answer::line, sim_ready);
    }
    return false;
}

// Read with the message format, in text mode too: parts kept by an earlier run are handed
// on whatever the mode.
void get_combine_receive()
{
    char value[100] = "";
    modem_state.pdu_combine_receive = 0;
    modem_state.combine_receive_timeout_s = default_combine_receive_timeout_s;
    if (conf_get_value(api_conf_path, "pdu-combinereceive", value, sizeof value) == 1) {
        int on = conf_enable_value(value);
        if (on == 1) {
            modem_state.pdu_combine_receive = 1;
            DEBUG_LOG(3, "Joining the parts of received long messages is enabled.");
        } else if (on < 0) {
            log_invalid_setting(api_conf_path, "pdu-combinereceive", value, "disabled");
        }
    }
    memset(value, 0, sizeof value);
    if (conf_get_value(api_conf_path, "pdu-combinereceive-timeout", value, sizeof value) == 1) {
        int s = 0;
        if (conf_combine_timeout_value(value, &s)) {
            modem_state.combine_receive_timeout_s = s;
        } else {
            log_invalid_setting(api_conf_path, "pdu-combinereceive-timeout", value, "600");
        }
    }
}
} // namespace

void get_pdu_mode()
{
    get_combine_receive();
    char value[100] = "";
    if (conf_get_value(api_conf_path, "pdu-status", value, sizeof value) != 1) {
        modem_state.pdu_mode_status_config = 0;
        DEBUG_LOG(3, "Error reading PDU status setting. Default to disabled.");
    } else if (conf_enable_value(value) == 1) {
        modem_state.pdu_mode_status_config = 1;
        DEBUG_LOG(3, "PDU Mode is enabled.");
    } else {
        modem_state.pdu_mode_status_config = 0;
        if (conf_enable_value(value) < 0) {
            log_invalid_setting(api_conf_path, "pdu-status", value, "text mode");
        }
        DEBUG_LOG(3, "PDU Mode is disabled.");
    }
    if (modem_state.pdu_mode_status_config != 1) {
        return;
    }
    memset(value, 0, sizeof value);
    if (conf_get_value(api_conf_path, "pdu-combinesend", value, sizeof value) != 1) {
        modem_state.pdu_combine_send = 0;
        DEBUG_LOG(3, "Error reading PDU status setting. Default to disabled.");
    } else if (conf_enable_value(value) == 1) {
        modem_state.pdu_combine_send = 1;
        DEBUG_LOG(3, "Concatenate Multipart PDU Send messages is enabled.");
    } else {
        modem_state.pdu_combine_send = 0;
        DEBUG_LOG(3, "Concatenate Multipart PDU Send messages is disabled.");
    }
}

void get_fast_dialogue()
{
    char value[100] = "";
    modem_state.fast_dialogue = 0;
    if (conf_get_value(api_conf_path, "fast-dialogue", value, sizeof value) != 1) {
        return;
    }
    if (conf_enable_value(value) == 1) {
        modem_state.fast_dialogue = 1;
        DEBUG_LOG(3, "Fast dialogue is enabled.");
    } else if (conf_enable_value(value) < 0) {
        log_invalid_setting(api_conf_path, "fast-dialogue", value, "the full pauses");
    }
}

int init_modem(int fd)
{
    // A modem left waiting for a message body (a daemon stopped after the "> " prompt) would
    // take every command below as text: ESC ends the entry, and is dropped by a modem in
    // command mode.
    (void)plat().write_fd(fd, text_entry_end, sizeof text_entry_end - 1);
    prepare_init_modem_commands();
    char line[syslog_line_size];
    if (snprintf(line, sizeof line, "debug: %s: %s(ttyfd:%d)", log_unit, "init_modem", fd) > 0) {
        syslog_send(LOG_DEBUG, line);
    }

    char buffer[init_buffer_size];
    // The reset's own exchanges may have taken the indication already.
    bool sim_ready_seen = modem_state.sim_ready_since_reset != 0;
    int restarts = 0;
    for (int i = 0; modem_state.init_modem_commands[i] != nullptr; ++i) {
        const char *command = modem_state.init_modem_commands[i];
        int failures = 0;
        int busy_answers = 0;
        // The answer to the first command may still carry the reset's own restart, unless
        // that restart said the SIM is ready already; a restart announced after it undoes
        // what the commands set.
        modem_state.reset_setting_up = i > 0 || sim_ready_seen ? 1 : 0;
        if (i == sim_ready_before_command && !sim_ready_seen) {
            sim_ready_seen = wait_for_sim_ready(fd, buffer, sizeof buffer);
        }
        bool restarted = false;
        for (;;) {
            int written = write_with_carriage_return(fd, command, strlen(command));
            LOG(5, "Sent at command: [%s], i: %d", command, i);
            livelog(command, "SEND");
            if (written != 0) {
                if (++failures == max_init_failures) {
                    return -1;
                }
                plat().sleep_s(init_answer_pause_s);
                continue;
            }
            (void)pause_for_answer(fd, init_answer_pause_s, awaited_answer::result);
            if (read_modem_buffer(fd, buffer, sizeof buffer) <= 0) {
                if (++failures == max_init_failures) {
                    return -1;
                }
                plat().sleep_s(init_answer_pause_s);
                continue;
            }
            livelog(buffer, "RECV");
            check_response_for_events(buffer);
            if (answer_has_line(buffer, sim_ready)) {
                sim_ready_seen = true;
            }
            // What the list set so far is gone; the rest would go to a modem without it.
            if (modem_state.setup_lost != 0 && restarts < max_setup_restarts) {
                ++restarts;
                modem_state.setup_lost = 0;
                LOG(2,
                    "The modem restarted while the reset set it up; starting the set-up again.\n");
                restarted = true;
                break;
            }
            if (answer_has_line(buffer, "OK")) {
                if (strcmp(command, baud_query) == 0 && answer_has_line(buffer, auto_baud_answer)) {
                    if (set_fixed_baud_rate(fd) < 0) {
                        return -1;
                    }
                    plat().sleep_s(after_baud_rate_pause_s);
                }
                if (snprintf(line, sizeof line, "debug: %s: %s: modem response:[%s]", log_unit,
                             "init_modem", buffer) > 0) {
                    syslog_send(LOG_DEBUG, line);
                }
                note_full_header(command, true);
                break;
            }
            LOG(5, "Buff: [%s]", buffer);
            if (answer_is_busy(buffer)) {
                LOG(4, "Modem Busy. Retry: %d", busy_answers);
                if (++busy_answers == max_init_busy_answers) {
                    return -1;
                }
                plat().sleep_s(init_busy_pause_s);
                plat().sleep_s(init_answer_pause_s);
                continue;
            }
            if (++failures == max_init_failures) {
                return -1;
            }
            plat().sleep_s(init_answer_pause_s);
        }
        if (restarted) {
            i = -1;
        }
    }
    return 1;
}

int issue_init_commands(int fd)
{
    DEBUG_LOG(5, "Issue init commands to modem.");
    init_run_mark running;
    int result = 0;
    prepare_init_commands();
    for (int i = 0; modem_state.init_commands[i] != nullptr; ++i) {
        const char *command = modem_state.init_commands[i];
        DEBUG_LOG(5, "Preparing to send command to modem: [%s]", command);
        if (strcmp(command, baud_query) == 0) {
            char answer[init_buffer_size] = {};
            if (issue_command_and_return_OK_response(fd, command, answer, sizeof answer - 1) != 0) {
                result = -1;
            }
            if (answer_has_line(answer, auto_baud_answer) && set_fixed_baud_rate(fd) < 0) {
                result = -1;
            }
        } else if (command == modem_state.init_cnmi_command && !routing_allowed()) {
            result = -1;
        } else if (issue_command_and_wait_for_OK(fd, command) != 0) {
            result = -1;
            note_full_header(command, false);
        } else {
            note_full_header(command, true);
            if (strcmp(command, wind_command) == 0) {
                modem_state.ready_answer_owed = 1;
                modem_state.ready_answer_due_by = 0;
            }
        }
    }
    // A failed storage check is logged there; the user strings still go out.
    (void)link_check_storage();
    issue_modem_init_strings();
    // A modem that does not answer AT+WIND=9 owes nothing for ever: a later "+WIND: 4" is a
    // restart, whose lost settings need a run of their own.
    if (modem_state.ready_answer_owed != 0 && !reader_holds_line(sim_ready)) {
        modem_state.ready_answer_due_by = plat().now_s() + ready_answer_grace_s;
    }
    return result;
}

bool init_commands_in_progress()
{
    return modem_state.init_commands_runs > 0;
}

// AT&W stores the settings in the modem, so it is sent only after the new rate was accepted. Each
// command gets three tries, with pauses between them but none after the last, and every try
// already includes the retries of issue_command_and_wait_for_OK.
int set_fixed_baud_rate(int fd)
{
    for (const char *command : {"AT+IPR=115200", "AT&W"}) {
        for (int tries = 1; issue_command_and_wait_for_OK(fd, command) != 0; ++tries) {
            if (tries == baud_rate_tries) {
                return -1;
            }
            plat().sleep_s(baud_rate_retry_pause_s);
        }
    }
    return 1;
}

void message_routing_in_doubt()
{
    // Each one restarts the wait: the modem gives up on the latest of them.
    modem_state.routing_restore_at = plat().now_s() + routing_restore_delay_s;
}

bool routing_restore_due(time_t now)
{
    // Zero means that no restore is pending, so it must be ruled out before the time is compared.
    return modem_state.routing_restore_at != 0 && now >= modem_state.routing_restore_at;
}

int restore_message_routing(int fd)
{
    modem_state.routing_restore_at = 0;
    if (modem_state.full_header_refused != 0) {
        int r = issue_command_and_wait_for_OK(fd, full_header_command);
        note_full_header(full_header_command, r == 0);
        if (!routing_allowed()) {
            return -2;
        }
    }
    return issue_command_and_wait_for_OK(fd, routing_command) == 0 ? 0 : -1;
}

void set_message_format(int fd, int mode)
{
    memset(modem_state.message_format_command, 0, sizeof modem_state.message_format_command);
    // While the command runs, the status holds the configured mode; the requested mode replaces it
    // only after the exchange has ended.
    modem_state.pdu_mode_status = modem_state.pdu_mode_status_config;
    (void)copy_text(modem_state.message_format_command, message_format_for(mode));
    // The next submission shows whether the modem took it; the mode is recorded either way.
    (void)issue_command_and_wait_for_OK(fd, modem_state.message_format_command);
    modem_state.pdu_mode_status = mode;
}
