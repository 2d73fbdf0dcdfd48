// The attempt loop that the text-mode and the PDU-mode submission share: AT+CMGS, the
// prompt, the body, the result and its classification, with the retries, waits and resets.
#pragma once

struct sendqueue_node;

// Attempt limits of one submission. Failed attempts (write errors, missing prompts, error or
// unknown answers, and the modem-disabled waits) end it when more than 3 have failed;
// congestion answers (after the text or in place of the prompt) after the 10th; busy answers
// in place of the prompt, 10 seconds apart, after the 30th (that one counts as a failed
// attempt). So the command goes out at most 4 + 10 + 30 times.
constexpr int submit_max_attempts = 3;
constexpr int submit_max_congestion_attempts = 9;
constexpr int submit_max_busy_answers = 30;
// Waits of the attempt loop, in seconds.
constexpr int submit_prompt_timeout_s = 60;
constexpr int submit_result_timeout_s = 30;
constexpr int submit_disabled_wait_s = 60;
constexpr int submit_congestion_wait_s = 60;
constexpr int submit_error_wait_s = 30;
constexpr int submit_after_reset_wait_s = 30;
constexpr int submit_busy_wait_s = 10;
// Ends the modem's text entry after a failed attempt.
constexpr char submit_abort_byte = 0x1b;
constexpr char submit_terminator = 0x1a;

// The attempt loop that both submissions share: AT+CMGS, the prompt, the body, the result
// and its classification, with the retries, waits and resets of both. Log lines carry unit
// and function. tty_busy must already be 1. Returns 1 accepted, -1 given up.
struct submit_dialogue {
    const char *unit;     // log unit of the caller
    const char *function; // documented function named in the log lines
    const char *command;  // "AT+CMGS=...\r" (at_command_write adds one more CR)
    char *body;           // text or PDU, ending with the Ctrl-Z byte, zero-terminated
    int body_len;         // bytes of body to write
    bool body_is_command; // PDU: written with at_command_write; text: as raw bytes
    const char *number;   // recipient, for the message logs
    // The job: after a reset or re-initialisation inside the loop, its message format and
    // (text mode) character set and coding are put back before the next attempt; while the
    // modem's answer to a written text is awaited, its span_in_flight is set (also through
    // the wait before the retry when that answer did not come in time: it may come late, and
    // then counts for the attempt).
    sendqueue_node *job = nullptr;
};
[[nodiscard]] int submit_attempt_loop(int fd, const submit_dialogue &d);
