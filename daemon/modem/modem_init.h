// Putting the modem into a known state: the start-up/reset list (init_modem, plain writes and
// single reads, waits for the SIM) and the working-time list (issue_init_commands, through the
// command exchanges), the PDU setting from /var/config/api.conf, the fixed line speed and the
// message format. Writes the command lists and the PDU fields of modem_state.
#pragma once
#include <ctime>

// Reads "pdu-status" (and, in PDU mode, "pdu-combinesend") of /var/config/api.conf into
// modem_state.pdu_mode_status_config and pdu_combine_send; missing means disabled.
// Also reads "pdu-combinereceive" (enable: parts of long received messages are joined) and
// "pdu-combinereceive-timeout" (seconds, 1 to 86400, default 600) into pdu_combine_receive
// and combine_receive_timeout_s.
void get_pdu_mode();
constexpr int default_combine_receive_timeout_s = 600;
constexpr int max_combine_receive_timeout_s = 86400;

// Reads "fast-dialogue" of /var/config/api.conf into modem_state.fast_dialogue: 1 for
// "enable", else 0 (the full pauses).
void get_fast_dialogue();

// Rebuilds modem_state.init_modem_commands and sends each command, waiting for "+WIND: 4"
// (21 polls, 20 s apart) before the third. Returns 1 when every command got "OK", -1 at the
// first command that failed three times or was busy 30 times (the rest are not sent).
// Blocks for at least 3 seconds per command.
[[nodiscard]] int init_modem(int fd);

// Rebuilds modem_state.init_commands and sends every command with the command exchanges,
// whatever fails, then re-selects the storage and issues the user init strings. Returns 0
// when every command succeeded, -1 when any failed (no caller needs to act on it).
int issue_init_commands(int fd);

// Sends "AT+IPR=115200" then "AT&W", each up to 3 tries 3 seconds apart. Returns 1, or -1
// when a command failed three times.
[[nodiscard]] int set_fixed_baud_rate(int fd);

// True while issue_init_commands runs. The +WIND: 4 handler does not start another run then:
// the modem may answer AT+WIND=9 of the run with a fresh +WIND: 4, and a nested run would
// do the same again without end.
bool init_commands_in_progress();

// A pushed message went unacknowledged (refused, unanswered or not parsed). The modem turns
// the routing of new messages off when the network's wait for it ends and then stores them
// unannounced; routing_restore_due() tells when that wait is surely over.
void message_routing_in_doubt();
bool routing_restore_due(time_t now);
// Sends the routing command of the init lists again; a restore noted above is then done.
// Returns 0 when the modem took it, -1 otherwise, and -2 when, in text mode, the modem still
// refuses AT+CSDH=1 (sent again first): routing stays off, and stored messages are not to be
// read either, since their texts would come without their length. A restore is then due again
// 30 s later.
int restore_message_routing(int fd);

// Switches the modem to PDU mode (mode 1) or text mode (any other value) with AT+CMGF and
// sets modem_state.pdu_mode_status to mode whatever the modem answered.
void set_message_format(int fd, int mode);
