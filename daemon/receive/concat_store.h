// Joining the parts of long received messages (with pdu-combinereceive=enable): a part is
// kept on disk (part_file) before it is acknowledged or deleted, and once every part of its
// message is there the message goes to the SMS server as one datagram, decoded as one text.
// A message still missing parts after combine_receive_timeout_s, or pushed out of a full
// store, is handed on as it stands: each kept part as its own datagram, in order.
#pragma once
#include "daemon/pdu/pdu_decode.h"

enum class part_outcome {
    NOT_A_PART, // no concatenation header, or a coding that is not joined: hand it on alone
    NOT_KEPT,   // could not be kept on disk: hand it on alone
    KEPT,       // kept on disk (its message may be whole and wait for the server)
    DUPLICATE,  // this part was kept before; taken once
    HANDED_ON,  // it completed its message, which went to the SMS server
};

// Whether a part with this outcome is taken care of, so it may be acknowledged or deleted.
constexpr bool concat_has_taken(part_outcome o)
{
    return o == part_outcome::KEPT || o == part_outcome::DUPLICATE || o == part_outcome::HANDED_ON;
}

// Takes a decoded part. Only after KEPT, DUPLICATE or HANDED_ON may the caller acknowledge
// or delete it. Runs the SMS server sends of what it hands on; blocks for the disk writes.
[[nodiscard]] part_outcome concat_take_part(const pdu_deliver &m);

// Takes a text-mode part: a UCS-2 text (enctype 2) shown as the hex digits of the whole user
// data, its header first, as a modem shows it when the first octet has the header bit.
// text is the part's text as its datagram alone would carry it. NOT_A_PART for anything
// else. The same outcomes and duties as concat_take_part.
[[nodiscard]] part_outcome concat_take_text_part(const char *address, const char *date,
                                                 const char *time, int enctype, const char *text);

// Once per pass of the main loop: reads the kept parts back after a start, hands on the
// messages whose time is up (and all of them when the setting is off), and tries again the
// whole messages the SMS server did not take.
void concat_duty();

// Limits of the store: beyond them the oldest message is handed on as it stands.
constexpr int concat_max_parts = 64;
constexpr size_t concat_max_bytes = 32768;
constexpr int concat_retry_pause_s = 10;
