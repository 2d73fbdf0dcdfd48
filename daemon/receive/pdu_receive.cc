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

int PDU_parse_msg_data(const char *tpdu)
{
    LOG(5, "Recv PDU message data to parese:[%s]", tpdu != nullptr ? tpdu : "");
    pdu_deliver message{};
    int decoded = pdu_decode_deliver(tpdu, &message);
    if (decoded == PDU_DECODE_COMPRESSED) {
        LOG(5, "data_coding: %#X", static_cast<unsigned>(message.dcs));
        return 0;
    }
    if (decoded == PDU_DECODE_BAD_TEXT) {
        LOG(3, "Error parsing sms text.");
    }
    if (decoded != 1) {
        LOG(3, "Error parsing PDU data!");
        return -1;
    }
    if (modem_state.pdu_combine_receive == 1 && concat_has_taken(concat_take_part(message))) {
        return 1; // kept on disk, or its message handed on whole
    }
    int handed =
        pdu_hand_on(message.address, message.date, message.time, message.text, message.enctype);
    if (handed == -1) {
        LOG(3, "Error parsing PDU data!");
    }
    return handed;
}

int pdu_hand_on(const char *address, const char *date, const char *time, const char *text,
                int enctype)
{
    char datagram[pdu_datagram_size];
    int n = snprintf(datagram, sizeof datagram, "%s%d^|^%s^|^%s^|^%s^|^%s^|^%d^|^", "SMSG",
                     modem_state.modem_index, address, date, time, text, enctype);
    if (n < 0 || static_cast<size_t>(n) >= sizeof datagram) {
        return -1;
    }
    LOG(3, "Send Message to SMS Server:[%s]", datagram);
    sms_event_log(address, "RECV FROM", "recvlog", text);
    if (smsserver_send_message(datagram) != 0) {
        LOG(2, "SMS server did not take the message.");
        return PDU_NOT_SENT;
    }
    ++modem_state.recv_in_period;
    return 1;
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
    int decoded = tpdu != nullptr ? PDU_parse_msg_data(tpdu) : -1;
    if (decoded > 0) {
        LOG(3, "Send acknowledgement to modem for received message.");
        acknowledge_pushed_message();
        return 1;
    }
    if (decoded == 0) {
        LOG(3, "Message is compressed. Compression is not supported, "
               "rejecting message.");
        acknowledge_pushed_message();
        return -1;
    }
    // Unacknowledged, the network delivers it again; the modem stops routing meanwhile.
    message_routing_in_doubt();
    if (decoded == PDU_NOT_SENT) {
        return -1;
    }
    LOG(3, "Error parsing PDU +CMT message!");
    return -1;
}

int PDU_CMGR_parse_message(const char *pos)
{
    LOG(5, "+CMGR PDU message to parse:[%s]", pos != nullptr ? pos : "");
    int tpdu_len = 0;
    bool length_read = false;
    const char *tpdu = pdu_find_tpdu(pos, "+CMGR:", 2, &tpdu_len, &length_read);
    if (length_read) {
        LOG(5, "TPDU Length (bytes): %d", tpdu_len);
    }
    int decoded = tpdu != nullptr ? PDU_parse_msg_data(tpdu) : -1;
    if (decoded >= 0) {
        return 1;
    }
    if (decoded == PDU_NOT_SENT) {
        return PDU_CMGR_NOT_SENT;
    }
    LOG(3, "Error parsing PDU +CMGR message!");
    return -1;
}
