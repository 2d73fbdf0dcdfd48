// Timed duties of the modem link: the signal-strength query, the reset of a modem disabled
// for too long, and the two pauses of the submission paths, which serve the serial port
// while they wait so pushed messages are taken in at once.
#pragma once

// Seconds a disabled modem may stay so before it is reset, and the elapsed time beyond which
// the disabled clock is only restarted.
constexpr int allow_send_timeout_s = 600;
constexpr int allow_send_restart_s = 1200;

// Takes in pending input, sends modem_state.signal_strength_cmd, and stores the number after
// "<result name>:" of the answer in modem_state.sigVal ("-1" when unreadable). A failed write
// or empty answer leaves sigVal alone. Blocks about 1 second.
void update_signal_strength(int fd);

// While modem_state.modem_enabled is 0: resets the modem (resetmodem on fd) once it has been
// disabled for 601 to 1200 seconds, restarts the clock when the time is above 1200 or
// negative. Blocks for as long as the reset takes.
void check_allow_send_timeout(int fd);

// Pauses maxtime_s seconds while the modem stays silent; input that arrives is taken in at
// once, and the pause then goes on until more than mintime_s seconds have passed in all.
// With done, the pause ends as soon as done() holds after input was taken in.
void wait_before_retry(int maxtime_s, int mintime_s, bool (*done)() = nullptr);

// Pauses until the modem sends something (taken in at once) or timeout_s seconds passed.
void wait_for_any_CMT(int timeout_s);
