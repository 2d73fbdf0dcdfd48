// The step every receive road ends in: a received message becomes the SMS server's datagram
// SMSG<n>^|^addr^|^date^|^time^|^text^|^enc^|^, its receive-log line and its count, and each
// road then acknowledges, deletes or keeps it by one table of what became of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/pdu/pdu_decode.h"

// The first-octet bit of a user data header, and the coding from which a text-mode message
// with such a header is an MMS notification, which is not handed on.
constexpr int udhi_bit = 0x40;
constexpr int mms_min_dcs = 64;

// Text-mode datagrams are bounded by the modem's longest text (160 septets as hex).
constexpr size_t text_datagram_size = 650;

// A received message as its road found it: the fields of its datagram.
struct received_message {
    std::string address;
    std::string date;
    std::string time;
    std::string text;
    int enctype = 0;
    bool has_header = false; // the first octet's header bit: it may be a part of a long message
};

// The road a message came by: pushed by the modem (+CMT) or read from its storage (+CMGR),
// in text or in PDU mode.
enum class receive_road : uint8_t {
    pushed_text,
    pushed_pdu,
    stored_text,
    stored_pdu,
};

// What became of one received message, on any road: parsed and handed on, or why not.
enum class receive_outcome : uint8_t {
    sent,           // the datagram went out, logged and counted
    kept,           // a part of a long message, kept on disk (or its message handed on whole)
    dropped,        // dropped on purpose: an MMS notification, a message of length zero
    compressed,     // refused as compressed, dropped
    malformed,      // does not parse
    lost_csdh,      // text mode: the fields that AT+CSDH=1 adds are missing
    too_long,       // does not fit its buffers or the datagram
    server_refused, // the SMS server did not take the datagram
    not_received,   // a stored outgoing message ("STO UNSENT", "STO SENT")
    needs_reset,    // stored, text mode: no service centre, a state only a reset mends
};

// What a road does with the message after that outcome.
enum class receive_action : uint8_t {
    acknowledge,       // AT+CNMA
    refuse,            // not acknowledged: the network delivers it again, routing is in doubt
    refuse_and_reinit, // the same after the init commands ran again
    delete_stored,     // AT+CMGD
    keep_for_retry,    // left in storage and read again later (bounded)
    leave_stored,      // left in storage for good
    read_again,        // read again; deleted after the last attempt
    read_again_reinit, // the same after the init commands ran again
    read_again_reset,  // the same after the modem was reset
};

// The one table of road and outcome to action.
[[nodiscard]] receive_action receive_action_for(receive_road road, receive_outcome outcome);

// Builds the datagram of m for modem index into out (size bytes); false when it does not fit.
[[nodiscard]] bool build_received_datagram(char *out, size_t size, int index,
                                           const received_message &m);

// Hands m on: builds its datagram (too_long when it does not fit the road's size, nothing
// sent or logged then), gives a part of a long message to the concat store when joining is on
// (kept), else writes the receive-log line, sends the datagram and counts it in
// recv_in_period once sent. part is the decoded PDU of a PDU road (nullptr otherwise). The
// log lines carry the unit and function of the road's own parser.
[[nodiscard]] receive_outcome hand_on_received(receive_road road, const received_message &m,
                                               const pdu_deliver *part);

// Hands on a message the concat store holds (whole, or a part as it stands), in PDU voice:
// sent, too_long or server_refused.
[[nodiscard]] receive_outcome hand_on_stored_part(const received_message &m);
