// The text-mode headers of a received message, "+CMT:" (pushed) and "+CMGR:" (stored): text in,
// a received-message record out. They act on nothing and read no state; what the modem shows
// and the user's character set come in as a reading context.
#pragma once
#include <cstddef>
#include <cstdint>

#include "daemon/receive/hand_on.h"
#include "daemon/state/reader_buffer.h"

// Why a header gave no message to hand on.
enum class header_fault : uint8_t {
    none,              // parsed: the record and the body are there
    malformed,         // does not parse
    address_too_long,  // the originating address does not fit (its length in address_len)
    lost_csdh,         // the fields that AT+CSDH=1 adds are missing
    mms,               // an MMS notification (a high coding with a user data header)
    zero_length,       // +CMT: a message of length zero
    bad_length,        // +CMT: a negative length (in length)
    incomplete,        // +CMT: the body is shorter than the header announces
    text_too_long,     // the body is longer than 320 bytes (+CMT: its bytes in body_len)
    no_service_centre, // +CMGR: the service centre is missing, a state only a reset mends
    not_received,      // +CMGR: a stored outgoing message ("STO UNSENT", "STO SENT")
    no_room,           // +CMGR: address, date and time leave no room in the datagram
};

// What the parsers need to know beyond the text.
struct text_reading {
    bool hex_text = false;   // +CMT: 7-bit and 8-bit texts come as hex digits
    int user_enctype = 0;    // the encoding of a coding other than 0, 4 and 8
    int modem_index = 0;     // +CMGR: the datagram's index, for the room check
    size_t number_size = 50; // +CMGR: room for the originating address and its terminator
};

// What a header parser found. address_seen tells that the address was read (the record's
// address is set), even when a later field failed.
struct text_header {
    header_fault fault = header_fault::malformed;
    received_message message; // address, date, time, enctype, has_header; text left empty
    bool address_seen = false;
    int address_len = 0;
    int fo = 0;
    int dcs = 0;
    long length = 0;            // +CMT: the announced length
    const char *body = nullptr; // the body in the parsed text
    size_t body_len = 0;
    bool hex_body = false; // +CMGR: the body came as hex digits
};

// The encoding number of a received message by its data coding scheme.
[[nodiscard]] int enctype_for(int dcs, int user_enctype);

// Parses a pushed text-mode message: position is at its "+CMT: " in a zero-terminated buffer.
[[nodiscard]] text_header parse_cmt_text_header(const char *position, const text_reading &r);

// Parses a framed "+CMGR:" message (its body exactly as long as the header announces).
[[nodiscard]] text_header parse_cmgr_text_header(const modem_unit &message, const text_reading &r);

// The status field of a "+CMGR:" header (status_field 0) or a "+CMGL:" one (1, after the
// index) names a stored outgoing message: a draft or a sent one, which a SIM taken from a
// phone holds beside the received ones.
[[nodiscard]] bool names_outgoing_message(const modem_unit &u, const char *prefix,
                                          int status_field);

// Offset of the first occurrence of needle in text when it begins no later than the first CR LF
// of text (anywhere when text has no CR LF); -1 otherwise. An occurrence that begins exactly at
// the CR LF counts, so find_in_line(t, "\r\n") is the length of the first line.
[[nodiscard]] int find_in_line(const char *text, const char *needle);
