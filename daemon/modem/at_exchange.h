// Collecting a modem's answer over several reads, and the command exchanges built on it:
// a command with retries until "OK", the same leaving the answer to the caller, and the
// classification of a submission answer. Uses at_io only; keeps no state between calls.
#pragma once

// Collects reads into buffer (cleared over size bytes) until a final result: success when the
// text holds "OK" (with expected: "OK" at or after the first occurrence of expected), failure
// on "ERROR", "+CMS ERROR:", "+CME ERROR:", a full buffer or the timeout seen after a read.
// Returns the collected length (> 0) on success; -1 on failure (buffer holds the text, which
// was live-logged and dispatched); -2 when a read failed or nothing more arrived in the time
// left (buffer holds what was collected, neither live-logged nor dispatched).
// expected may be null. Blocks up to timeout_s (plus the 1-second pause of each read).
[[nodiscard]] int wait_for_response(int fd, char *buffer, int size, const char *expected,
                                    int timeout_s);

// Collects reads into a 2048-byte buffer of its own until expected is found (null: after the
// first read). ret_size must be below 2048 and bounds the collection. Returns the collected
// length (> 0), copied into ret_buffer (cleared over ret_size) and live-logged "RECV" but NOT
// dispatched (the caller does that); -1 when ret_size >= 2048 (nothing done) or the text did
// not hold expected before the timeout or before the collection was full (text copied);
// -2 when a read failed or timed out (ret_buffer not written), or when nothing at all was
// collected (ret_buffer cleared).
[[nodiscard]] int modem_wait_for_expected_response(int fd, char *ret_buffer, int ret_size,
                                                   const char *expected, int timeout_s);

// Sends command and waits 30 seconds for "OK": at most 4 attempts for failed answers, each
// failed write retried up to 3 times 5 seconds apart, and "+CME ERROR: 515" (busy) retried
// up to 30 answers 10 seconds apart. Returns 0 on "OK", -1 otherwise.
[[nodiscard]] int issue_command_and_wait_for_OK(int fd, const char *command);

// As issue_command_and_wait_for_OK, quieter, with the caller's buffer: response must hold
// size + 1 bytes. On success it holds the answer (containing "OK"); on failure the last
// answer, or the one before when the last thing to fail was a write. Returns 0 or -1.
[[nodiscard]] int issue_command_and_return_OK_response(int fd, const char *command, char *response,
                                                       int size);

// Results of check_send_response.
enum {
    SEND_RESPONSE_UNKNOWN = 0,
    SEND_RESPONSE_ACCEPTED = 1,
    SEND_RESPONSE_ERROR = 2,
    SEND_RESPONSE_CONGESTION = 4,
};

// Classifies the answer to a message submission after acting on any +WIND in it:
// 1 "+CMGS:" or "OK", 4 "+CMS ERROR: 42"/"512"/"513", 2 other "ERROR", 0 anything else.
[[nodiscard]] int check_send_response(const char *response);
