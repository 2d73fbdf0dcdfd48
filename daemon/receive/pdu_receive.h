// The receive roads of PDU mode: find the PDU in a result, decode it, hand the message to
// the SMS server, log and count it, and acknowledge a pushed one.
#pragma once

#include "daemon/receive/receive_stored_sms.h"

// What became of a decoded message handed on to the SMS server.
enum class pdu_hand_on : uint8_t {
    sent,           // the datagram went out, logged and counted
    kept,           // a part of a long message, kept on disk (or its message handed on whole)
    compressed,     // refused as compressed, dropped
    malformed,      // not an SMS-DELIVER that decodes, or too long for a datagram
    server_refused, // the SMS server did not take the datagram
};

// Decodes the TPDU, sends the received-message datagram to the SMS server, writes the
// receive-log line and counts the message in recv_in_period once it was sent.
[[nodiscard]] pdu_hand_on PDU_parse_msg_data(const char *tpdu);

// Sends one received-message datagram of these fields, writes its receive-log line and
// counts it once it was sent. Returns sent, server_refused, or malformed when it does not fit
// a datagram (nothing sent or logged then).
[[nodiscard]] pdu_hand_on pdu_send_received(const char *address, const char *date, const char *time,
                                            const char *text, int enctype);

// A pushed message: pos is the "+CMT:" in a buffer. Decodes and hands it on, then
// acknowledges with "AT+CNMA" on ttyfd (a command exchange: blocks for it, and further
// results in its answer are dispatched). Returns 1 when handed on and acknowledged; -1 for
// a compressed message (acknowledged and dropped), a parse failure or a datagram the SMS
// server did not take (both not acknowledged, so the network delivers them again).
[[nodiscard]] int PDU_CMT_parse_msg(const char *pos);

// A stored message: pos is the "+CMGR:" of a read. Returns handed_on when the message was
// handed on or refused as compressed, server_refused when the SMS server did not take it,
// malformed on a parse failure. No acknowledgement.
[[nodiscard]] stored_reading PDU_CMGR_parse_message(const char *pos);
