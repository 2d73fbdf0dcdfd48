// The modem-facing side of PDU decoding: find the PDU in a result, hand the decoded message
// to the SMS server, log and count it, and acknowledge a pushed one.
#include "daemon/receive/pdu_receive.h"

#include <cstdio>

#include "daemon/modem/modem_init.h"
#include "daemon/modem/msglog.h"
#include "daemon/pdu/pdu_decode.h"
#include "daemon/peers/smsserver_out.h"
#include "daemon/receive/concat_store.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "PDU";

pdu_hand_on PDU_parse_msg_data(const char *tpdu)
{
    LOG(5, "Recv PDU message data to parese:[%s]", tpdu != nullptr ? tpdu : "");
    pdu_deliver message{};
    int decoded = pdu_decode_deliver(tpdu, &message);
    if (decoded == PDU_DECODE_COMPRESSED) {
        LOG(5, "data_coding: %#X", static_cast<unsigned>(message.dcs));
        return pdu_hand_on::compressed;
    }
    if (decoded == PDU_DECODE_BAD_TEXT) {
        LOG(3, "Error parsing sms text.");
    }
    if (decoded != 1) {
        LOG(3, "Error parsing PDU data!");
        return pdu_hand_on::malformed;
    }
    if (modem_state.pdu_combine_receive == 1 && concat_has_taken(concat_take_part(message))) {
        return pdu_hand_on::kept;
    }
    pdu_hand_on handed = pdu_send_received(message.address, message.date, message.time,
                                           message.text, message.enctype);
    if (handed == pdu_hand_on::malformed) {
        LOG(3, "Error parsing PDU data!");
    }
    return handed;
}

pdu_hand_on pdu_send_received(const char *address, const char *date, const char *time,
                              const char *text, int enctype)
{
    char datagram[pdu_datagram_size];
    int n = snprintf(datagram, sizeof datagram, "%s%d^|^%s^|^%s^|^%s^|^%s^|^%d^|^", "SMSG",
                     modem_state.modem_index, address, date, time, text, enctype);
    if (n < 0 || static_cast<size_t>(n) >= sizeof datagram) {
        return pdu_hand_on::malformed;
    }
    LOG(3, "Send Message to SMS Server:[%s]", datagram);
    sms_event_log(address, "RECV FROM", "recvlog", text);
    if (smsserver_send_message(datagram) != 0) {
        LOG(2, "SMS server did not take the message.");
        return pdu_hand_on::server_refused;
    }
    ++modem_state.recv_in_period;
    return pdu_hand_on::sent;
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
    pdu_hand_on decoded = tpdu != nullptr ? PDU_parse_msg_data(tpdu) : pdu_hand_on::malformed;
    switch (decoded) {
    case pdu_hand_on::sent:
    case pdu_hand_on::kept:
        LOG(3, "Send acknowledgement to modem for received message.");
        acknowledge_pushed_message();
        return 1;
    case pdu_hand_on::compressed:
        LOG(3, "Message is compressed. Compression is not supported, "
               "rejecting message.");
        acknowledge_pushed_message();
        return -1;
    case pdu_hand_on::server_refused:
        // Unacknowledged, the network delivers it again; the modem stops routing meanwhile.
        message_routing_in_doubt();
        return -1;
    case pdu_hand_on::malformed:
        message_routing_in_doubt();
        LOG(3, "Error parsing PDU +CMT message!");
        return -1;
    }
    return -1;
}

stored_reading PDU_CMGR_parse_message(const char *pos)
{
    LOG(5, "+CMGR PDU message to parse:[%s]", pos != nullptr ? pos : "");
    int tpdu_len = 0;
    bool length_read = false;
    const char *tpdu = pdu_find_tpdu(pos, "+CMGR:", 2, &tpdu_len, &length_read);
    if (length_read) {
        LOG(5, "TPDU Length (bytes): %d", tpdu_len);
    }
    pdu_hand_on decoded = tpdu != nullptr ? PDU_parse_msg_data(tpdu) : pdu_hand_on::malformed;
    switch (decoded) {
    case pdu_hand_on::sent:
    case pdu_hand_on::compressed:
        return stored_reading::handed_on;
    case pdu_hand_on::kept:
        return stored_reading::kept;
    case pdu_hand_on::server_refused:
        return stored_reading::server_refused;
    case pdu_hand_on::malformed:
        break;
    }
    LOG(3, "Error parsing PDU +CMGR message!");
    return stored_reading::malformed;
}
