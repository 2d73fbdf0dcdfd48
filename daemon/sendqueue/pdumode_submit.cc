#include "daemon/sendqueue/pdumode_submit.h"

#include <cstdio>
#include <cstring>

#include "daemon/modem/msglog.h"
#include "daemon/pdu/pdu_encode.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/number_check.h"
#include "daemon/sendqueue/submit_loop.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "PDU";

namespace
{
constexpr int command_size = 80;
constexpr int pdu_buffer_size = 512;
constexpr int pdu_offered_size = pdu_buffer_size - 1;
// The least room PDU_format_data accepts, as the encoder does.
constexpr size_t pdu_min_out_size = 200;
} // namespace

int PDU_format_data(char *out, size_t out_size, sendqueue_node *node)
{
    if (node == nullptr) {
        return -1;
    }
    if (validate_send_number(node->send_number) == 0) {
        LOG(2, "Message failed to send, International dialing number failure: [%s]",
            node->send_number);
        sms_event_log(node->send_number, "FAILED TO", "faillog",
                      "International messaging is disabled, message cannot be sent.");
        return 0;
    }
    if (is_valid_phone_number(node->send_number) == 0) {
        LOG(2, "Message failed to send, Invalid phone number: [%s]", node->send_number);
        return 0;
    }

    pdu_span_input in{};
    in.number = node->send_number;
    in.enctype = node->enctype;
    in.text = node->sms_text;
    in.text_len = node->sms_text != nullptr ? node->sms_len : 0;
    in.span_pos = node->span_pos;
    in.max_span_len = node->max_span_len;
    in.total_spans = node->total_spans;
    in.span = node->span;
    in.pdu_ref = node->span_pdu_ref;
    in.combine = node->pdu_combine_send == 1;

    int t = span_text_len(in, in.total_spans > 1 && in.combine);
    if (in.total_spans > 1) {
        LOG(5, "Multi-span message. Adjust text length. Text length: %d", t);
    }
    LOG(5, "Span's text length: %d, max span length: %d", t, in.max_span_len);
    LOG(5, "Format message for PDU send. number: [%s]", in.number);
    if (in.span_pos != 0) {
        LOG(5, "Format message for PDU send. span_pos: [%d]", in.span_pos);
    } else {
        LOG(5, "Format message for PDU send. span_pos: [NULL]");
    }
    LOG(4, "pdu_combine_send: %d", node->pdu_combine_send);

    if (out == nullptr || out_size < pdu_min_out_size) {
        return -1;
    }
    int span_len = 0;
    if (pdu_format_span(in, out, out_size, &span_len) != 1) {
        return -1;
    }
    node->last_span_len = span_len;
    return 1;
}

int PDU_sendsms(int fd, sendqueue_node *node)
{
    LOG(5, "Received Pointer: p_sendnode address: %p", static_cast<void *>(node));
    LOG(5, "Received Pointer: p_sendnode->sms_text: [%s], address: %p",
        node->sms_text != nullptr ? node->sms_text : "", static_cast<void *>(node->sms_text));
    LOG(5,
        "Preparing to Send PDU message, number: [%s], span: %d of %d,  entire text: [%s], enc: %d, priority: %d",
        node->send_number, node->span, node->total_spans,
        node->sms_text != nullptr ? node->sms_text : "", node->enctype, node->priority);

    char pdu[pdu_buffer_size] = {};
    int built = PDU_format_data(pdu, pdu_offered_size, node);
    if (built <= 0 || pdu[0] == '\0') {
        LOG(2, "Error creating PDU data for message. Number: [%s], Text: [%s], Enc: %d",
            node->send_number, node->sms_text != nullptr ? node->sms_text : "", node->enctype);
        sms_event_log(node->send_number, "FAILED TO", "faillog",
                      "Error creating message PDU data.");
        return -1;
    }
    // Octets after the empty service-centre field; halving drops the Ctrl-Z byte.
    int pdu_len = static_cast<int>(strlen(pdu)) / 2 - 1;
    char command[command_size] = {};
    int n = snprintf(command, sizeof command, "%s=%d%s", "AT+CMGS", pdu_len, "\r");
    if (n < 0 || static_cast<size_t>(n) >= sizeof command) {
        return -1;
    }
    modem_state.tty_busy = 1;
    submit_dialogue d{log_unit, __func__,          command, pdu, static_cast<int>(strlen(pdu)),
                      true,     node->send_number, node};
    return submit_attempt_loop(fd, d);
}
