#include "daemon/sendqueue/textmode_submit.h"

#include <cstdio>
#include <cstring>

#include "common-quillpost/log.h"
#include "common-quillpost/parsing.h"
#include "daemon/modem/at_exchange.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/modem/reset.h"
#include "daemon/modem/signal_pacing.h"
#include "daemon/pdu/pdu_encode.h"
#include "daemon/platform/platform.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/number_check.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "send_queue";

namespace
{

constexpr int command_size = 80;
constexpr int span_buffer_size = 512;
// Stands in for a byte that would end or abort the modem's text entry.
constexpr char replacement_byte = '?';
} // namespace

int textmode_sendsms(int fd, sendqueue_node *node)
{
    LOG(3, "Start textmode_sendsms");
    LOG(3, "declare buffers");
    char command[command_size] = {};
    char span[span_buffer_size] = {};
    LOG(3, "Setup abort");
    LOG(3, "Set message terminator");
    LOG(3,
        "Preparing to send message in Text Mode: number: [%s], sms_text: [%s], sms_len: %d,span: %d, total_spans: %d, span_len: %d, span_pos: %d, enc: %d, priority: %d",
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
            LOG(2, "Span %d of %d cannot be marked, span not sent.", node->span, node->total_spans);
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
        LOG(2, "Span of %d units does not fit, span not sent.", len);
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
        LOG(3, "Replaced %d Ctrl-Z or ESC bytes in the text by '?'.", replaced);
    }
    int body_len = marker_len + len;
    span[body_len] = submit_terminator;
    span[body_len + 1] = '\0';
    ++body_len;

    if (validate_send_number(node->send_number) == 0) {
        LOG(3, "International dialing number error! Number: [%s]", node->send_number);
        sms_event_log(node->send_number, "FAILED TO", "faillog",
                      "International messaging is disabled, message cannot be sent.");
        return -1;
    }
    if (is_valid_phone_number(node->send_number) == 0) {
        LOG(3, "Send number is invalid! Number: [%s]", node->send_number);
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
        LOG(2, "AT+CMGS command does not fit for number [%s].", node->send_number);
        return -1;
    }
    if (node->enctype != modem_state.modem_enctype) {
        LOG(3, "Chaing modem to encoding type: %d", node->enctype);
        (void)set_modem_encoding(node->enctype);
    }
    modem_state.tty_busy = 1;
    LOG(3, "Start sending message. number: [%s], span: %d of %d, text: [%s], enc: %d, priority: %d",
        node->send_number, node->span, node->total_spans, span, node->enctype, node->priority);
    submit_dialogue d{log_unit, __func__, command, span, body_len, false, node->send_number, node};
    return submit_attempt_loop(fd, d);
}
