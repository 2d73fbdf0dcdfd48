#include "daemon/sendqueue/pdumode_submit.h"

#include <cstdio>
#include <cstring>

#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"
#include "daemon/modem/msglog.h"
#include "daemon/pdu/pdu_encode.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/textmode_submit.h"

static constexpr char log_unit[] = "PDU";

namespace
{
constexpr int command_size = 80;
constexpr int pdu_buffer_size = 512;
constexpr int pdu_offered_size = pdu_buffer_size - 1;
} // namespace

int PDU_sendsms(int fd, sendqueue_node *node)
{
    LOG(5, "%s: %d: %s: tty[%s]: Received Pointer: p_sendnode address: %p",
        static_cast<void *>(node));
    LOG(5, "%s: %d: %s: tty[%s]: Received Pointer: p_sendnode->sms_text: [%s], address: %p",
        node->sms_text != nullptr ? node->sms_text : "", static_cast<void *>(node->sms_text));
    LOG(5,
        "%s: %d: %s: tty[%s]: Preparing to Send PDU message, number: [%s], span: %d of %d,  "
        "entire text: [%s], enc: %d, priority: %d",
        node->send_number, node->span, node->total_spans,
        node->sms_text != nullptr ? node->sms_text : "", node->enctype, node->priority);

    char pdu[pdu_buffer_size] = {};
    int built = PDU_format_data(pdu, pdu_offered_size, node);
    if (built <= 0 || pdu[0] == '\0') {
        LOG(2,
            "%s: %d: %s: tty[%s]: Error creating PDU data for message. Number: [%s], Text: [%s], "
            "Enc: %d",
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
