// The daemon's socket out to the local SMS server: a UNIX datagram socket that carries the
// received messages and the job outcomes, one datagram each. Owns
// modem_state.unix_sockfd/smsserver_addr.
#pragma once

// Creates an unbound UNIX datagram socket and sets modem_state.smsserver_addr to path (an
// appliance path, taken under the fixed-path root; cut to fit sun_path). Returns the
// descriptor, or -1 (logged) when the socket cannot be created.
[[nodiscard]] int start_unix_domain(const char *path);

// Sends text (without its terminator) as one datagram to smsserver_addr over unix_sockfd.
// Returns 0 when sent, -1 when the send failed (logged with its reason; the datagram is not
// kept). A missing server fails at once; a server whose queue is full is waited for up to 5
// seconds (scaled time), through the platform, so signals are acted on meanwhile.
[[nodiscard]] int smsserver_send_message(const char *text);

// The same without waiting and without a log line, for a datagram that is held anyway when
// the server does not take it. Returns 0 when sent, else the negated errno of the send.
[[nodiscard]] int smsserver_try_send(const char *text);
