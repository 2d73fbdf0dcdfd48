#include "daemon/sendqueue/submit_loop.h"

#include <cstdio>
#include <cstring>

#include "common-quillpost/log.h"
#include "daemon/modem/at_exchange.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/modem/reset.h"
#include "daemon/modem/signal_pacing.h"
#include "daemon/platform/platform.h"
#include "daemon/sendqueue/job.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"
#include "daemon/state/published_state.h"

// Logs under the caller's unit and documented function.
#define DLOG(level, format, ...)                                                                   \
    log_printf((level), BOLM_LOG_PREFIX format, d.unit, __LINE__, d.function,                      \
               modem_state.global_ttySX __VA_OPT__(, ) __VA_ARGS__)
namespace
{

constexpr int answer_size = 2048;
constexpr int answer_read_limit = answer_size - 1;

void write_abort_byte(int fd)
{
    char abort_byte = submit_abort_byte;
    (void)plat().write_fd(fd, &abort_byte, 1);
}

// Appends a unit of the answer to buffer as the modem sent it; false when it does not fit.
bool add_unit(char *buffer, int size, int *len, const modem_unit &u)
{
    size_t need = strlen(u.text);
    if (static_cast<size_t>(*len) + need >= static_cast<size_t>(size)) {
        return false;
    }
    memcpy(buffer + *len, u.text, need);
    *len += static_cast<int>(need);
    buffer[*len] = '\0';
    return true;
}

// Collects the answer to a submitted body until a final result line of its own ("+CMGS: N"
// with the "OK" after it when that came with it, "OK" or an error), the buffer is full, or
// timeout_s has passed. It keeps what arrived when the modem then falls silent: an error or
// congestion answer is followed by nothing, and must still be classified. Unsolicited units
// are queued, the echo of the body is dropped.
int wait_for_submit_result(int fd, char *buffer, int size, int timeout_s)
{
    memset(buffer, 0, static_cast<size_t>(size));
    time_t start = plat().now_s();
    int len = 0;
    for (;;) {
        long spent_s = static_cast<long>(plat().now_s() - start);
        if (spent_s >= timeout_s || len >= size - 2) {
            break;
        }
        modem_unit u;
        if (reader_next(fd, &u, static_cast<int>(timeout_s - spent_s)) < 0) {
            break;
        }
        if (unit_is_unsolicited(u)) {
            queue_event(u);
            continue;
        }
        if (u.kind == unit_kind::echo) {
            continue;
        }
        if (!add_unit(buffer, size, &len, u)) {
            break;
        }
        if (u.kind == unit_kind::line && unit_starts_with(u, "+CMGS:")) {
            // Its "OK" belongs to this answer; take it when it is already there.
            while (reader_take_buffered(&u)) {
                if (unit_is_unsolicited(u)) {
                    queue_event(u);
                    continue;
                }
                (void)add_unit(buffer, size, &len, u);
                if (unit_is_line(u, "OK") || unit_is_error(u)) {
                    break;
                }
            }
            break;
        }
        if (unit_is_line(u, "OK") || unit_is_error(u)) {
            break;
        }
    }
    if (len > 0) {
        livelog(buffer, "RECV");
    }
    return len;
}

// A reset or a re-initialisation runs the init strings again and leaves the modem in the
// user's character set, coding 0 and the configured format.
void restore_job_settings(int fd, const sendqueue_node &job)
{
    if (modem_state.pdu_mode_status != job.pdu_mode_status) {
        set_message_format(fd, job.pdu_mode_status);
    }
    if (job.pdu_mode_status != 1) {
        (void)set_modem_encoding(job.enctype);
    }
}

// One more congestion answer, after the text or in place of the prompt: false once there
// were too many, else true after the wait.
bool wait_after_congestion(const submit_dialogue &d, int *congestion_attempts)
{
    ++*congestion_attempts;
    DLOG(3, "Current Send try failed due to congestion. Congestion attempt: %d.",
         *congestion_attempts);
    if (*congestion_attempts > submit_max_congestion_attempts) {
        return false;
    }
    wait_before_retry(submit_congestion_wait_s, submit_congestion_wait_s);
    return true;
}

// A write the port refused ends the attempt; the modem is reset unless the attempts are
// used up (false). answer: what came before the write, handled first (may be null).
bool reset_after_write_error(int fd, const submit_dialogue &d, const char *answer, int *attempts)
{
    write_abort_byte(fd);
    modem_state.intake_allowed = 1;
    if (answer != nullptr) {
        check_response_for_events(answer);
    }
    if (++*attempts > submit_max_attempts) {
        return false;
    }
    DLOG(2, "Reseting modem because of error writing to it.");
    resetmodem(fd);
    wait_for_any_CMT(submit_after_reset_wait_s);
    return true;
}

// A shutdown while the answer is awaited must not leave the span to be sent again.
void set_in_flight(const submit_dialogue &d, bool on)
{
    if (d.job != nullptr) {
        d.job->span_in_flight = on;
        d.job->span_maybe_sent = d.job->span_maybe_sent || on;
    }
}

// The span counts as sent: the modem accepted it.
int count_as_sent(const submit_dialogue &d)
{
    modem_state.intake_allowed = 1;
    modem_state.tty_busy = 0;
    ++modem_state.sent_in_period;
    sms_event_log(d.number, "SENT TO", "sentlog", d.body);
    DLOG(3, "Message was successfully sent.");
    return 1;
}

// Ends the watch for the late answer of an attempt whose answer did not come in time: true
// when it came, also when it is here only now, before the next command goes out.
bool late_answer_came(int fd, const submit_dialogue &d)
{
    if (!reader_late_result_accepted()) {
        (void)reader_read_now(fd);
        dispatch_events();
    }
    bool came = reader_late_result_accepted();
    reader_stop_watching_late_result();
    set_in_flight(d, false);
    if (came) {
        DLOG(3, "The answer to the last attempt came late: it was accepted.");
    }
    return came;
}

} // namespace

int submit_attempt_loop(int fd, const submit_dialogue &d)
{
    char prompt[answer_size] = {};
    char result[answer_size] = {};
    int attempts = 0;
    int congestion_attempts = 0;
    unsigned setups = modem_state.modem_setups;
    int busy_answers = 0;
    // The modem took the last attempt's text and its answer did not come in time: the span
    // may have gone out, and the answer may still come.
    bool late_possible = false;
    for (;;) {
        memset(prompt, 0, sizeof prompt);
        memset(result, 0, sizeof result);
        if (late_possible && reader_late_result_accepted()) {
            (void)late_answer_came(fd, d);
            return count_as_sent(d);
        }
        if (d.job != nullptr && modem_state.modem_setups != setups) {
            restore_job_settings(fd, *d.job);
            setups = modem_state.modem_setups;
        }
        if (modem_state.modem_enabled == 0) {
            modem_state.intake_allowed = 1;
            DLOG(3, "Modem is in state that doesn't allow sending.");
            if (attempts <= 2) {
                ++attempts;
                wait_before_retry(submit_disabled_wait_s, submit_disabled_wait_s);
                continue;
            }
            if (late_possible && late_answer_came(fd, d)) {
                return count_as_sent(d);
            }
            modem_state.tty_busy = 0;
            return -1;
        }
        if (late_possible) {
            late_possible = false;
            if (late_answer_came(fd, d)) {
                return count_as_sent(d);
            }
        }
        if (!d.body_is_command) {
            DLOG(5, "Write AT+CMGS=<number> to modem");
        }
        if (at_command_write(fd, d.command) < 0) {
            if (!reset_after_write_error(fd, d, nullptr, &attempts)) {
                break;
            }
            continue;
        }
        modem_state.intake_allowed = 0;
        int seen = modem_wait_for_expected_response(fd, prompt, answer_read_limit, ">",
                                                    submit_prompt_timeout_s);
        if (seen < 0 && answer_is_busy(prompt)) {
            modem_state.intake_allowed = 1;
            check_response_for_events(prompt);
            DLOG(4, "Modem Busy. Retry: %d", busy_answers);
            if (++busy_answers < submit_max_busy_answers) {
                wait_before_retry(submit_busy_wait_s, submit_busy_wait_s);
                continue;
            }
        } else if (seen < 0 && check_send_response(prompt) == SEND_RESPONSE_CONGESTION) {
            // Refused before the text: the same congestion as after it.
            modem_state.intake_allowed = 1;
            check_response_for_events(prompt);
            if (!wait_after_congestion(d, &congestion_attempts)) {
                break;
            }
            continue;
        }
        if (seen < 0) {
            DLOG(
                3,
                "No > response received from modem, aborting current attempt. Received Response: [%s]",
                prompt);
            write_abort_byte(fd);
            modem_state.intake_allowed = 1;
            if (++attempts > submit_max_attempts) {
                break;
            }
            if (seen == -2) {
                DLOG(3, "Resetting modem because no response was received from modem.");
                resetmodem(fd);
            }
            check_response_for_events(prompt);
            wait_for_any_CMT(submit_after_reset_wait_s);
            continue;
        }
        int written = d.body_is_command ? at_command_write(fd, d.body)
                                        : write_bytes_to_modem(fd, d.body, d.body_len);
        if (written < 0) {
            if (!reset_after_write_error(fd, d, prompt, &attempts)) {
                break;
            }
            continue;
        }
        set_in_flight(d, true);
        (void)wait_for_submit_result(fd, result, answer_size, submit_result_timeout_s);
        int answer = check_send_response(result);
        if (answer != SEND_RESPONSE_ACCEPTED) {
            published_state_note_answer(result);
        }
        if (answer == SEND_RESPONSE_UNKNOWN) {
            // From here on, what the daemon does between the attempts may take it in.
            reader_watch_late_result();
        } else {
            set_in_flight(d, false);
        }
        if (answer == SEND_RESPONSE_ACCEPTED) {
            (void)count_as_sent(d);
            check_response_for_events(prompt);
            check_response_for_events(result);
            return 1;
        }
        modem_state.intake_allowed = 1;
        if (answer == SEND_RESPONSE_CONGESTION) {
            check_response_for_events(prompt);
            check_response_for_events(result);
            if (!wait_after_congestion(d, &congestion_attempts)) {
                break;
            }
            continue;
        }
        write_abort_byte(fd);
        check_response_for_events(prompt);
        check_response_for_events(result);
        if (answer == SEND_RESPONSE_ERROR) {
            DLOG(3, "Current Send attempt failed due to an error response. response: [%s]", result);
        } else {
            DLOG(3, "Current Send attempt failed due to an unknown response. response: [%s]",
                 result);
        }
        late_possible = answer == SEND_RESPONSE_UNKNOWN;
        if (++attempts > submit_max_attempts) {
            if (late_possible && late_answer_came(fd, d)) {
                return count_as_sent(d);
            }
            set_in_flight(d, false);
            break;
        }
        if (late_possible && reader_late_result_accepted()) {
            continue;
        }
        wait_before_retry(submit_error_wait_s, submit_error_wait_s,
                          late_possible ? reader_late_result_accepted : nullptr);
    }
    modem_state.intake_allowed = 1;
    check_response_for_events(prompt);
    check_response_for_events(result);
    sms_event_log(d.number, "FAILED TO", "faillog", d.body);
    modem_state.tty_busy = 0;
    return -1;
}
