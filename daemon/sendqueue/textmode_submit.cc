#include "daemon/sendqueue/textmode_submit.h"

#include <cstdio>
#include <cstring>

#include "common-quillpost/log.h"
#include "common-quillpost/parsing.h"
#include "daemon/core/log_unit.h"
#include "daemon/core/modem_state.h"
#include "daemon/core/number_check.h"
#include "daemon/core/reset.h"
#include "daemon/modem/at_exchange.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/modem/signal_pacing.h"
#include "daemon/pdu/pdu_encode.h"
#include "daemon/platform/platform.h"
#include "daemon/sendqueue/job.h"

static constexpr char log_unit[] = "send_queue";

#define DLOG(level, format, ...)                                                                   \
    log_printf((level), format, d.unit, __LINE__, d.function,                                      \
               modem_state.global_ttySX __VA_OPT__(, ) __VA_ARGS__)

namespace
{

constexpr int command_size = 80;
constexpr int span_buffer_size = 512;
constexpr int answer_size = 2048;
constexpr int answer_read_limit = answer_size - 1;
// Stands in for a byte that would end or abort the modem's text entry.
constexpr char replacement_byte = '?';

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
    DLOG(3,
         "%s: %d: %s: tty[%s]: Current Send try failed due to congestion. Congestion "
         "attempt: %d.",
         *congestion_attempts);
    if (*congestion_attempts > submit_max_congestion_attempts) {
        return false;
    }
    wait_before_retry(submit_congestion_wait_s, submit_congestion_wait_s);
    return true;
}

// A shutdown while the answer is awaited must not leave the span to be sent again.
void set_in_flight(const submit_dialogue &d, bool on)
{
    if (d.job != nullptr) {
        d.job->span_in_flight = on;
    }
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
    for (;;) {
        memset(prompt, 0, sizeof prompt);
        memset(result, 0, sizeof result);
        if (d.job != nullptr && modem_state.modem_setups != setups) {
            restore_job_settings(fd, *d.job);
            setups = modem_state.modem_setups;
        }
        if (modem_state.modem_enabled == 0) {
            modem_state.intake_allowed = 1;
            DLOG(3, "%s: %d: %s: tty[%s]: Modem is in state that doesn't allow sending.");
            if (attempts <= 2) {
                ++attempts;
                wait_before_retry(submit_disabled_wait_s, submit_disabled_wait_s);
                continue;
            }
            modem_state.tty_busy = 0;
            return -1;
        }
        if (!d.body_is_command) {
            DLOG(5, "%s: %d: %s: tty[%s]: Write AT+CMGS=<number> to modem");
        }
        if (at_command_write(fd, d.command) < 0) {
            write_abort_byte(fd);
            modem_state.intake_allowed = 1;
            if (++attempts > submit_max_attempts) {
                break;
            }
            DLOG(2, "%s: %d: %s: tty[%s]: Reseting modem because of error writing to it.");
            resetmodem(fd);
            wait_for_any_CMT(submit_after_reset_wait_s);
            continue;
        }
        modem_state.intake_allowed = 0;
        int seen = modem_wait_for_expected_response(fd, prompt, answer_read_limit, ">",
                                                    submit_prompt_timeout_s);
        if (seen < 0 && answer_is_busy(prompt)) {
            modem_state.intake_allowed = 1;
            check_response_for_events(prompt);
            DLOG(4, "%s: %d: %s: tty[%s]: Modem Busy. Retry: %d", busy_answers);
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
            DLOG(3,
                 "%s: %d: %s: tty[%s]: No > response received from modem, aborting current "
                 "attempt. Received Response: [%s]",
                 prompt);
            write_abort_byte(fd);
            modem_state.intake_allowed = 1;
            if (++attempts > submit_max_attempts) {
                break;
            }
            if (seen == -2) {
                DLOG(3, "%s: %d: %s: tty[%s]: Resetting modem because no response was received "
                        "from modem.");
                resetmodem(fd);
            }
            check_response_for_events(prompt);
            wait_for_any_CMT(submit_after_reset_wait_s);
            continue;
        }
        int written = d.body_is_command ? at_command_write(fd, d.body)
                                        : write_bytes_to_modem(fd, d.body, d.body_len);
        if (written < 0) {
            write_abort_byte(fd);
            modem_state.intake_allowed = 1;
            check_response_for_events(prompt);
            if (++attempts > submit_max_attempts) {
                break;
            }
            DLOG(2, "%s: %d: %s: tty[%s]: Reseting modem because of error writing to it.");
            resetmodem(fd);
            wait_for_any_CMT(submit_after_reset_wait_s);
            continue;
        }
        set_in_flight(d, true);
        (void)wait_for_submit_result(fd, result, answer_size, submit_result_timeout_s);
        set_in_flight(d, false);
        int answer = check_send_response(result);
        if (answer == SEND_RESPONSE_ACCEPTED) {
            modem_state.intake_allowed = 1;
            modem_state.tty_busy = 0;
            ++modem_state.sent_in_period;
            sms_event_log(d.number, "SENT TO", "sentlog", d.body);
            DLOG(3, "%s: %d: %s: tty[%s]: Message was successfully sent.");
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
            DLOG(3,
                 "%s: %d: %s: tty[%s]: Current Send attempt failed due to an error response. "
                 "response: [%s]",
                 result);
        } else {
            DLOG(3,
                 "%s: %d: %s: tty[%s]: Current Send attempt failed due to an unknown response. "
                 "response: [%s]",
                 result);
        }
        if (++attempts > submit_max_attempts) {
            break;
        }
        wait_before_retry(submit_error_wait_s, submit_error_wait_s);
    }
    modem_state.intake_allowed = 1;
    check_response_for_events(prompt);
    check_response_for_events(result);
    sms_event_log(d.number, "FAILED TO", "faillog", d.body);
    modem_state.tty_busy = 0;
    return -1;
}

int textmode_sendsms(int fd, sendqueue_node *node)
{
    LOG(3, "%s: %d: %s: tty[%s]: Start textmode_sendsms");
    LOG(3, "%s: %d: %s: tty[%s]: declare buffers");
    char command[command_size] = {};
    char span[span_buffer_size] = {};
    LOG(3, "%s: %d: %s: tty[%s]: Setup abort");
    LOG(3, "%s: %d: %s: tty[%s]: Set message terminator");
    LOG(3,
        "%s: %d: %s: tty[%s]: Preparing to send message in Text Mode: number: [%s], sms_text: "
        "[%s], sms_len: %d,span: %d, total_spans: %d, span_len: %d, span_pos: %d, enc: %d, "
        "priority: %d",
        node->send_number, node->sms_text != nullptr ? node->sms_text : "", node->sms_len,
        node->span, node->total_spans, node->max_span_len, node->span_pos, node->enctype,
        node->priority);

    int len = node->sms_len - node->span_pos;
    if (len > node->max_span_len) {
        len = node->max_span_len;
    }
    int marker_len = 0;
    if (node->total_spans > 1) {
        marker_len =
            span_marker_format(node->enctype, node->span, node->total_spans, span, sizeof span);
        if (marker_len < 0) {
            LOG(2, "%s: %d: %s: tty[%s]: Span %d of %d cannot be marked, span not sent.",
                node->span, node->total_spans);
            return -1;
        }
        int room = node->max_span_len - span_reserve(node->enctype, false, node->total_spans);
        if (len > room) {
            len = room;
        }
    }
    len = span_cut(node->sms_text, node->sms_len, node->enctype, node->span_pos, len);
    if (len < 0 || node->sms_text == nullptr) {
        len = 0;
    }
    // Marker, text, Ctrl-Z and the terminator always fit: spans are at most 280 units.
    if (marker_len + len + 2 > span_buffer_size) {
        LOG(2, "%s: %d: %s: tty[%s]: Span of %d units does not fit, span not sent.", len);
        return -1;
    }
    node->last_span_len = len;
    char *text = span + marker_len;
    if (len > 0) {
        memcpy(text, node->sms_text + node->span_pos, static_cast<size_t>(len));
    }
    // Inside the body, Ctrl-Z would end the text early and ESC would abort it.
    int replaced = 0;
    for (int i = 0; i < len; ++i) {
        if (text[i] == submit_terminator || text[i] == submit_abort_byte) {
            text[i] = replacement_byte;
            ++replaced;
        }
    }
    if (replaced > 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Replaced %d Ctrl-Z or ESC bytes in the text by '?'.",
            replaced);
    }
    int body_len = marker_len + len;
    span[body_len] = submit_terminator;
    span[body_len + 1] = '\0';
    ++body_len;

    if (validate_send_number(node->send_number) == 0) {
        LOG(3, "%s: %d: %s: tty[%s]: International dialing number error! Number: [%s]",
            node->send_number);
        sms_event_log(node->send_number, "FAILED TO", "faillog",
                      "International messaging is disabled, message cannot be sent.");
        return -1;
    }
    if (is_valid_phone_number(node->send_number) == 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Send number is invalid! Number: [%s]", node->send_number);
        return -1;
    }
    // The modem would take a carriage return as the end of the line. The shared helper stops
    // at the first zero code ('@' in 7-bit text), so the rest of the body is walked as well.
    (void)lame_imitation_tr(span, '\r', '\n');
    for (int i = 0; i < body_len; ++i) {
        if (span[i] == '\r') {
            span[i] = '\n';
        }
    }
    int n = snprintf(command, sizeof command, "%s=%s%s", "AT+CMGS", node->send_number, "\r");
    if (n < 0 || static_cast<size_t>(n) >= sizeof command) {
        LOG(2, "%s: %d: %s: tty[%s]: AT+CMGS command does not fit for number [%s].",
            node->send_number);
        return -1;
    }
    if (node->enctype != modem_state.modem_enctype) {
        LOG(3, "%s: %d: %s: tty[%s]: Chaing modem to encoding type: %d", node->enctype);
        (void)set_modem_encoding(node->enctype);
    }
    modem_state.tty_busy = 1;
    LOG(3,
        "%s: %d: %s: tty[%s]: Start sending message. number: [%s], span: %d of %d, text: [%s], "
        "enc: %d, priority: %d",
        node->send_number, node->span, node->total_spans, span, node->enctype, node->priority);
    submit_dialogue d{log_unit, __func__, command, span, body_len, false, node->send_number, node};
    return submit_attempt_loop(fd, d);
}
