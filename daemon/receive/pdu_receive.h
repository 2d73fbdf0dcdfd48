// The receive roads of PDU mode: find the PDU in a result, decode it, hand the message to
// the SMS server, log and count it, and acknowledge a pushed one.
#pragma once

#include "daemon/receive/hand_on.h"

// Decodes the TPDU and hands the message on (hand_on_received on road): sent, kept, compressed
// (dropped), malformed when it does not decode or does not fit a datagram, or server_refused.
[[nodiscard]] receive_outcome PDU_parse_msg_data(const char *tpdu,
                                                 receive_road road = receive_road::stored_pdu);

// A pushed message: pos is the "+CMT:" in a buffer. Decodes and hands it on, then
// acknowledges with "AT+CNMA" on ttyfd (a command exchange: blocks for it, and further
// results in its answer are dispatched). Returns 1 when handed on and acknowledged; -1 for
// a compressed message (acknowledged and dropped), a parse failure or a datagram the SMS
// server did not take (both not acknowledged, so the network delivers them again).
[[nodiscard]] int PDU_CMT_parse_msg(const char *pos);

// A stored message: pos is the "+CMGR:" of a read. Returns what became of it (sent, kept,
// compressed, server_refused, malformed). No acknowledgement, no deletion.
[[nodiscard]] receive_outcome PDU_CMGR_parse_message(const char *pos);
