// SMS-DELIVER decoding of received PDUs, and the search for the PDU in a "+CMT:" or "+CMGR:"
// result. Every length in a PDU is outside input: a length that claims more than the PDU or
// the buffers hold is a parse failure, and nothing is read past the PDU's hex digits.
#pragma once
#include <cstddef>

// Buffer sizes of one received message.
constexpr size_t pdu_datagram_size = 5124;
constexpr size_t pdu_text_size = 5124;
constexpr size_t pdu_address_size = 50;
constexpr size_t pdu_stamp_size = 16;

// How the text of a decoded SMS-DELIVER came out of its user data.
enum class pdu_text_form {
    SEPTETS,    // 7-bit codes converted to ISO 8859-1; the codes are in septets
    OCTETS,     // 8-bit data as bytes
    HEX_OCTETS, // the hex digits of whole octets (UCS-2 and other octet codings)
    HEX_PACKED, // the hex digits of packed septets (7-bit codings with a class or group)
};

// The concatenation element of a user data header (IEI 0 with an 8-bit reference, IEI 8
// with a 16-bit one); count 0 when there is none or it is not a valid part.
struct pdu_part_info {
    int ref = 0;
    int ref_bits = 0; // 8 or 16
    int count = 0;
    int seq = 0;
};

constexpr size_t pdu_max_septets = 255;

// One decoded SMS-DELIVER.
struct pdu_deliver {
    char address[pdu_address_size] = ""; // originating address digits (no "+" added)
    char date[pdu_stamp_size] = "";      // yy/MM/dd
    char time[pdu_stamp_size] = "";      // hh:mm:ss
    char text[pdu_text_size] = "";       // ISO 8859-1, bytes, or the hex digits passed on
    int text_len = 0;                    // bytes in text (8-bit data may hold zeros)
    int enctype = 0;                     // encoding number of the datagram
    int dcs = 0;                         // TP-DCS as received
    pdu_text_form form = pdu_text_form::HEX_OCTETS;
    pdu_part_info part;                 // the concatenation header, if any
    char septets[pdu_max_septets] = {}; // form SEPTETS: the codes before conversion
    int septet_count = 0;
};

enum {
    PDU_DECODE_COMPRESSED = 0,
    PDU_DECODE_FAILED = -1,   // not an SMS-DELIVER, or a field missing or too long
    PDU_DECODE_BAD_TEXT = -2, // the 7-bit user data could not be unpacked
};

// Decodes the TPDU hex text (right after the service-centre address). Reading stops at the
// first character that is not a hex digit. Returns 1 with *out filled, PDU_DECODE_COMPRESSED
// (with out->dcs set), or a negative PDU_DECODE_ code (*out then undefined).
[[nodiscard]] int pdu_decode_deliver(const char *tpdu, pdu_deliver *out);

// Reads the concatenation element of a user data header given as hex digits (ud_hex starts
// at the header length octet; digits of it are there). *header_octets receives the header's
// size with its length octet (0 when the digits do not hold the header).
[[nodiscard]] pdu_part_info pdu_read_part_header(const char *ud_hex, size_t digits,
                                                 int *header_octets);

// Finds the TPDU of a result line: prefix ("+CMT:" or "+CMGR:"), anything up to comma number
// commas_before_length, the TPDU length in decimal, a carriage return, an optional line feed,
// then the PDU whose service-centre address is skipped. Returns the TPDU's first character,
// or null when the result is 19 characters or shorter, lacks the prefix or the comma, the
// length is 12 or less, no carriage return follows, the PDU text is shorter than twice the
// length, or the service-centre address runs past it. *tpdu_len_out receives the length
// once it has been read (else 0); *length_read_out, if given, tells whether it was read
// (a length of 0 is still a length read, and traced as such).
[[nodiscard]] const char *pdu_find_tpdu(const char *result, const char *prefix,
                                        int commas_before_length, int *tpdu_len_out,
                                        bool *length_read_out = nullptr);

// Writes count swapped digits: each pair of characters second first; for an odd count the
// last pair gives only its second character (the fill "F" is dropped). Returns 0, or -1
// when out_size is below count + 2 or count is negative (out untouched then). Reads
// 2 * ceil(count / 2) characters of digits.
[[nodiscard]] int PDU_parse_phonenumber(const char *digits, int count, char *out, size_t out_size);

// Write the three swapped octets at text as "yy/MM/dd" or "hh:mm:ss", zero-terminated.
// Return 0, or -1 when out_size is below 9 or text is shorter than 6 (date) or 8 (time)
// characters (out untouched then).
[[nodiscard]] int PDU_parse_date(const char *text, char *out, size_t out_size);
[[nodiscard]] int PDU_parse_time(const char *text, char *out, size_t out_size);
