// The modem-facing side of PDU decoding: find the PDU in a result, hand the decoded message
// to the SMS server, log and count it, and acknowledge a pushed one.
#include "daemon/receive/pdu_receive.h"

#include "daemon/modem/modem_init.h"
#include "daemon/modem/msglog.h"
#include "daemon/pdu/pdu_decode.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/state/log_unit.h"

// Both message parsers locate the TPDU behind their prefix and pass it to PDU_parse_msg_data,
// whose result steers the rest. For a pushed message that result decides between acknowledging and
// marking routing as in doubt; for a stored one it is only mapped to a return code. A message is
// acknowledged or counted as received only after the send to the SMS server succeeded, except that
// a compressed one is acknowledged uncounted.
static constexpr char log_unit[] = "PDU";

receive_outcome PDU_parse_msg_data(const char *tpdu, receive_road road)
{
    LOG(5, "Recv PDU message data to parese:[%s]", tpdu != nullptr ? tpdu : "");
    pdu_deliver message{};
    int decoded = pdu_decode_deliver(tpdu, &message);
    if (decoded == PDU_DECODE_COMPRESSED) {
        LOG(5, "data_coding: %#X", static_cast<unsigned>(message.dcs));
        return receive_outcome::compressed;
    }
    if (decoded == PDU_DECODE_BAD_TEXT) {
        LOG(3, "Error parsing sms text.");
    }
    if (decoded != 1) {
        LOG(3, "Error parsing PDU data!");
        return receive_outcome::malformed;
    }
    received_message m;
    m.address = message.address;
    m.date = message.date;
    m.time = message.time;
    m.text = message.text;
    m.enctype = message.enctype;
    receive_outcome handed = hand_on_received(road, m, &message);
    if (handed == receive_outcome::too_long) {
        LOG(3, "Error parsing PDU data!");
        return receive_outcome::malformed;
    }
    return handed;
}

int PDU_CMT_parse_msg(const char *pos)
{
    LOG(5, "+CMT PDU message to parse:[%s]", pos != nullptr ? pos : "");
    int tpdu_len = 0;
    bool length_read = false;
    const char *tpdu = pdu_find_tpdu(pos, "+CMT:", 1, &tpdu_len, &length_read);
    if (length_read) {
        LOG(5, "TPDU Length (bytes): %d", tpdu_len);
    }
    receive_outcome decoded = tpdu != nullptr ? PDU_parse_msg_data(tpdu, receive_road::pushed_pdu)
                                              : receive_outcome::malformed;
    if (decoded == receive_outcome::compressed) {
        LOG(3, "Message is compressed. Compression is not supported, rejecting message.");
    } else if (decoded == receive_outcome::sent || decoded == receive_outcome::kept) {
        LOG(3, "Send acknowledgement to modem for received message.");
    }
    switch (receive_action_for(receive_road::pushed_pdu, decoded)) {
    case receive_action::acknowledge:
        acknowledge_pushed_message();
        return decoded == receive_outcome::compressed ? -1 : 1;
    default:
        // Unacknowledged, the network delivers it again; the modem stops routing meanwhile.
        message_routing_in_doubt();
        if (decoded != receive_outcome::server_refused) {
            LOG(3, "Error parsing PDU +CMT message!");
        }
        return -1;
    }
}

receive_outcome PDU_CMGR_parse_message(const char *pos)
{
    LOG(5, "+CMGR PDU message to parse:[%s]", pos != nullptr ? pos : "");
    int tpdu_len = 0;
    bool length_read = false;
    const char *tpdu = pdu_find_tpdu(pos, "+CMGR:", 2, &tpdu_len, &length_read);
    if (length_read) {
        LOG(5, "TPDU Length (bytes): %d", tpdu_len);
    }
    receive_outcome decoded = tpdu != nullptr ? PDU_parse_msg_data(tpdu, receive_road::stored_pdu)
                                              : receive_outcome::malformed;
    if (decoded == receive_outcome::malformed) {
        LOG(3, "Error parsing PDU +CMGR message!");
    }
    return decoded;
}
