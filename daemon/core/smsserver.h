// The daemon's socket in from the local SMS server: a non-blocking UDP socket bound to the
// loopback address on the modem's command port (control commands and message jobs), and what
// its commands do. Owns modem_state.commfd/commfd_addr. The socket out is peers/smsserver_out.
#pragma once

// UDP command port of modem index (40403..40409, then 40411 for modem 7); 0 outside 0..7.
[[nodiscard]] int command_port_of_modem(int modem_index);

// Creates the UDP socket, binds it to 127.0.0.1 and the port of modem_state.modem_index,
// makes it non-blocking and gives it a receive buffer that holds a full queue's worth of
// commands (forced beyond the system's limit when the daemon may). Returns the descriptor, or
// -1 (logged with port and reason; the start-up then ends with status 1).
[[nodiscard]] int smsserver_open_commfd();

// Reads one datagram (at most 5119 bytes) from modem_state.commfd and acts on it: job texts
// ("message ", "api ", "/tmp/") go to the send queue's intake, "cmd" keywords are run
// (signal_strength_cmd, reset_modem, set_international_num_dial, set_pdu_mode), anything
// else goes to the intake, which ignores it. Blocks for as long as a requested reset takes.
// A datagram from a user the command port does not take is dropped with a log line. Returns
// false when no datagram was waiting.
bool smsserver_process_cmds();

// The main loop's intake: every datagram waiting, up to twice the queue's bound in one pass
// (so a sender that never stops cannot hold the loop); a full queue refuses the rest with
// their outcomes.
void smsserver_take_waiting_cmds();

// The receive buffer the command socket asks for, in bytes.
[[nodiscard]] int smsserver_commfd_buffer_wanted();

// Queues the time-setting loop-back message to the SIM's own number ("sim_number" of
// /var/config/mdm<modem_index>_initstrings); nothing when the number is missing or invalid.
void send_time_settings_message();
