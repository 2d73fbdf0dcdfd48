// The receive roads of PDU mode: find the PDU in a result, decode it, hand the message to
// the SMS server, log and count it, and acknowledge a pushed one.
#pragma once

// Decodes the TPDU, sends the received-message datagram to the SMS server, writes the
// receive-log line and counts the message in recv_in_period once it was sent. Returns 1 when
// the datagram was sent, 0 for a compressed message (dropped), -1 for a parse failure, and
// PDU_NOT_SENT when the SMS server did not take the datagram.
constexpr int PDU_NOT_SENT = -2;
[[nodiscard]] int PDU_parse_msg_data(const char *tpdu);

// Sends one received-message datagram of these fields, writes its receive-log line and
// counts it once it was sent. Returns 1 when sent, PDU_NOT_SENT when the SMS server did not
// take it, -1 when it does not fit a datagram (nothing sent or logged then).
[[nodiscard]] int pdu_hand_on(const char *address, const char *date, const char *time,
                              const char *text, int enctype);

// A pushed message: pos is the "+CMT:" in a buffer. Decodes and hands it on, then
// acknowledges with "AT+CNMA" on ttyfd (a command exchange: blocks for it, and further
// results in its answer are dispatched). Returns 1 when handed on and acknowledged; -1 for
// a compressed message (acknowledged and dropped), a parse failure or a datagram the SMS
// server did not take (both not acknowledged, so the network delivers them again).
[[nodiscard]] int PDU_CMT_parse_msg(const char *pos);

// A stored message: pos is the "+CMGR:" of a read. Returns 1 when the message was handed on
// or refused as compressed, PDU_CMGR_NOT_SENT when the SMS server did not take it, -1 on a
// parse failure. No acknowledgement.
constexpr int PDU_CMGR_NOT_SENT = -2;
[[nodiscard]] int PDU_CMGR_parse_message(const char *pos);
