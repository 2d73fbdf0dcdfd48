// Collecting a modem's answer over several reads, and the command exchanges built on it:
// a command with retries until "OK", the same leaving the answer to the caller, and the
// classification of a submission answer. Reads through modem_reader; keeps no state of its own.
#pragma once

// Collects the units of the answer (modem_reader) into buffer (cleared over size bytes) until
// a final result line: success on a line "OK" (with expected: after a unit that begins with
// expected), failure on a line "ERROR", "+CMS ERROR: n" or "+CME ERROR: n", a full buffer
// or the timeout seen after a unit. Unsolicited units are queued, not collected, and echoes
// are dropped; the queue is dispatched at the end, also after a silence. Returns the
// collected length (> 0) on success; -1 on failure; -2 when a read failed or nothing more
// arrived in the time left (buffer holds what was collected). expected may be null.
[[nodiscard]] int wait_for_response(int fd, char *buffer, int size, const char *expected,
                                    int timeout_s);

// Collects answer units until one matches expected (">": the prompt; else a unit that begins
// with it; null: the first answer unit). ret_size must be below 2048 and bounds the
// collection. Returns the collected length (> 0); -1 when ret_size >= 2048 (nothing done),
// when an error result line came instead, or when expected did not come before the timeout
// or before the collection was full; -2 when nothing came at all. A pushed message is no
// answer but shows the modem is there (-1, not -2), and it waits for its acknowledgement:
// after one, expected gets at most 5 seconds more. The collection is copied into ret_buffer
// (cleared over ret_size) and live-logged "RECV". Unsolicited units are queued for the
// caller's dispatch.
[[nodiscard]] int modem_wait_for_expected_response(int fd, char *ret_buffer, int ret_size,
                                                   const char *expected, int timeout_s);

// Sends command and waits 30 seconds for "OK": at most 4 attempts for failed answers, each
// failed write retried up to 3 times 5 seconds apart, and a busy answer ("+CME ERROR: 515" or
// "+CMS ERROR: 515") retried up to 30 answers 10 seconds apart. Returns 0 on "OK", -1 otherwise.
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

// Classifies the answer to a message submission, line by line, after acting on any +WIND
// line in it: 1 a "+CMGS:" line, else by the first final result line: 1 "OK", 4 "+CMS ERROR: 42"
// (and 420-429), "512" or "513", 2 any other error; 0 when there is none.
[[nodiscard]] int check_send_response(const char *response);

// True when answer holds a busy line ("+CME ERROR: 515" or "+CMS ERROR: 515").
[[nodiscard]] bool answer_is_busy(const char *answer);

// True when answer holds line as a whole line of its own (an echo or a body never counts).
[[nodiscard]] bool answer_has_line(const char *answer, const char *line);
