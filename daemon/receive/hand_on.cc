#include "daemon/receive/hand_on.h"

#include <cstdio>

#include "daemon/modem/msglog.h"
#include "daemon/peers/smsserver_out.h"
#include "daemon/receive/concat_store.h"
#include "daemon/state/log_unit.h"

namespace
{

bool is_pdu_road(receive_road road)
{
    return road == receive_road::pushed_pdu || road == receive_road::stored_pdu;
}

// The PDU roads and the concat store speak as the PDU unit did.
receive_outcome send_in_pdu_voice(const received_message &m, const char *datagram)
{
    static constexpr char log_unit[] = "PDU";
    static constexpr char func[] = "pdu_send_received";
    LOG_AS(func, 3, "Send Message to SMS Server:[%s]", datagram);
    sms_event_log(m.address.c_str(), "RECV FROM", "recvlog", m.text.c_str());
    if (smsserver_send_message(datagram) != 0) {
        LOG_AS(func, 2, "SMS server did not take the message.");
        return receive_outcome::server_refused;
    }
    return receive_outcome::sent;
}

// The text roads log as their parsers did, under the names operators search for.
receive_outcome send_in_text_voice(receive_road road, const received_message &m,
                                   const char *datagram)
{
    sms_event_log(m.address.c_str(), "RECV FROM", "recvlog", m.text.c_str());
    if (road == receive_road::pushed_text) {
        static constexpr char log_unit[] = "receive_cmt_sms";
        static constexpr char func[] = "parse_CMT_message";
        LOG_RAW_AS(func, 4, "%s: %d: %s: tty:[%s], Send to smsserver:[%s]\n", datagram);
        if (smsserver_send_message(datagram) != 0) {
            LOG_RAW_AS(
                func, 2,
                "%s: %d: %s: tty:[%s], SMS server did not take the message, not acknowledged.\n");
            return receive_outcome::server_refused;
        }
        return receive_outcome::sent;
    }
    static constexpr char log_unit[] = "receive_stored_sms";
    static constexpr char func[] = "CMGR_parse_message";
    LOG_RAW_AS(func, 3, "%s: %d: %s: tty:[%s], Send to smsserver:[%s]\n", datagram);
    if (smsserver_send_message(datagram) != 0) {
        return receive_outcome::server_refused;
    }
    return receive_outcome::sent;
}

// The one place a received message is counted: once the SMS server took it.
receive_outcome send_and_count(receive_road road, const received_message &m, const char *datagram)
{
    receive_outcome sent =
        is_pdu_road(road) ? send_in_pdu_voice(m, datagram) : send_in_text_voice(road, m, datagram);
    if (sent == receive_outcome::sent) {
        ++modem_state.recv_in_period;
    }
    return sent;
}

} // namespace

bool build_received_datagram(char *out, size_t size, int index, const received_message &m)
{
    int n = snprintf(out, size, "%s%d^|^%s^|^%s^|^%s^|^%s^|^%d^|^", "SMSG", index,
                     m.address.c_str(), m.date.c_str(), m.time.c_str(), m.text.c_str(), m.enctype);
    return n >= 0 && static_cast<size_t>(n) < size;
}

receive_outcome hand_on_received(receive_road road, const received_message &m,
                                 const pdu_deliver *part)
{
    char datagram[pdu_datagram_size];
    size_t size = is_pdu_road(road) ? pdu_datagram_size : text_datagram_size;
    if (!build_received_datagram(datagram, size, modem_state.modem_index, m)) {
        return receive_outcome::too_long;
    }
    if (modem_state.pdu_combine_receive == 1) {
        part_outcome taken = part_outcome::NOT_A_PART;
        if (part != nullptr) {
            taken = concat_take_part(*part);
        } else if (m.has_header) {
            taken = concat_take_text_part(m.address.c_str(), m.date.c_str(), m.time.c_str(),
                                          m.enctype, m.text.c_str());
        }
        if (concat_has_taken(taken)) {
            return receive_outcome::kept;
        }
    }
    return send_and_count(road, m, datagram);
}

receive_outcome hand_on_stored_part(const received_message &m)
{
    char datagram[pdu_datagram_size];
    if (!build_received_datagram(datagram, sizeof datagram, modem_state.modem_index, m)) {
        return receive_outcome::too_long;
    }
    return send_and_count(receive_road::stored_pdu, m, datagram);
}

receive_action receive_action_for(receive_road road, receive_outcome outcome)
{
    bool pushed = road == receive_road::pushed_text || road == receive_road::pushed_pdu;
    switch (outcome) {
    case receive_outcome::sent:
    case receive_outcome::kept:
    case receive_outcome::dropped:
    case receive_outcome::compressed:
        return pushed ? receive_action::acknowledge : receive_action::delete_stored;
    case receive_outcome::server_refused:
        return pushed ? receive_action::refuse : receive_action::keep_for_retry;
    case receive_outcome::not_received:
        return pushed ? receive_action::refuse : receive_action::leave_stored;
    case receive_outcome::lost_csdh:
        return pushed ? receive_action::refuse_and_reinit : receive_action::read_again_reinit;
    case receive_outcome::needs_reset:
        return pushed ? receive_action::refuse : receive_action::read_again_reset;
    case receive_outcome::malformed:
    case receive_outcome::too_long:
        break;
    }
    return pushed ? receive_action::refuse : receive_action::read_again;
}
