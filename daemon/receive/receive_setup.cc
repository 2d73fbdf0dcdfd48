#include "daemon/receive/receive_setup.h"

#include "daemon/modem/link_hooks.h"
#include "daemon/receive/pdu_receive.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/state/modem_state.h"

namespace
{
// A pushed message, by the message format of the modem.
void take_pushed_message(const modem_unit &u)
{
    if (modem_state.pdu_mode_status == 1) {
        // A message that was not handed on stays unacknowledged: the network delivers it
        // again.
        (void)PDU_CMT_parse_msg(u.head());
    } else {
        parse_CMT_message(u.head());
    }
}

void take_storage_announcement(const modem_unit &u)
{
    CMGR_read_all_CMTI(u.text);
}
} // namespace

void receive_register_with_modem_link()
{
    // The table has room for these; a failure here would be a programming fault.
    (void)link_register_unsolicited(unit_kind::message, "+CMT:", take_pushed_message);
    // An announcement only queues its index: taken at once, no burst of them is lost.
    (void)link_register_unsolicited(unit_kind::line, "+CMTI:", take_storage_announcement,
                                    handler_timing::at_once);
    link_duties duties;
    duties.take_pushed = receive_new_sms;
    duties.check_storage = check_store_location;
    link_register_duties(duties);
}
