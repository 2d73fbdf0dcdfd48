// The daemon's two sockets to the local SMS server: a UNIX datagram socket out (received
// messages and job outcomes, one datagram each) and a non-blocking UDP socket in, bound to
// the loopback address on the modem's command port (control commands and message jobs).
// Owns modem_state.unix_sockfd/smsserver_addr and commfd/commfd_addr.
#pragma once

// UDP command port of modem index (40403..40409, then 40411 for modem 7); 0 outside 0..7.
[[nodiscard]] int command_port_of_modem(int modem_index);

// Creates an unbound UNIX datagram socket and sets modem_state.smsserver_addr to path (an
// appliance path, taken under the fixed-path root; cut to fit sun_path). Returns the
// descriptor, or -1 (logged) when the socket cannot be created.
[[nodiscard]] int start_unix_domain(const char *path);

// Sends text (without its terminator) as one datagram to smsserver_addr over unix_sockfd.
// Returns 0 when sent, -1 when the send failed (logged with its reason; the datagram is not
// kept). A missing server fails at once; a server whose queue is full is waited for up to 5
// seconds (scaled time), through the platform, so signals are acted on meanwhile.
int smsserver_send_message(const char *text);

// Creates the UDP socket, binds it to 127.0.0.1 and the port of modem_state.modem_index,
// and makes it non-blocking. Returns the descriptor, or -1 (logged with port and reason; the
// start-up then ends with status 1).
[[nodiscard]] int smsserver_open_commfd();

// Reads one datagram (at most 5119 bytes) from modem_state.commfd and acts on it: job texts
// ("message ", "api ", "/tmp/") go to the send queue's intake, "cmd" keywords are run
// (signal_strength_cmd, reset_modem, set_international_num_dial, set_pdu_mode), anything
// else goes to the intake, which ignores it. Blocks for as long as a requested reset takes.
void smsserver_process_cmds();

// Queues the time-setting loop-back message to the SIM's own number ("sim_number" of
// /var/config/mdm<modem_index>_initstrings); nothing when the number is missing or invalid.
void send_time_settings_message();
