// Alphabets, septets and hex text shared by the appliance's programs: ISO 8859-1 text to and
// from 7-bit codes (a plain-ASCII variant and the 3GPP default alphabet, chosen by
// "sevenbit-charset" in /var/config/api.conf), septet packing into hex, and hex conversions.
// The conversions trace straight to standard error, but only at log level 5 (the shared
// configured_log_level) or when standard error is a terminal.
#pragma once
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

// Without a clock the alphabet setting is read on every conversion. With one (the daemon
// binds its own), it is read at most once per second of that clock, and at once when the
// fixed-path root changes, so a change of the file is taken up within a second. Binding
// (or unbinding with null) forgets what was read.
void encoding_set_clock(void (*now)(struct timeval *tv));

// Converts iso_len bytes of ISO 8859-1 text (need not be terminated) to 7-bit codes: one per
// byte, two (0x1B and the extension code) for a character of the extension table, then a
// zero byte. The 3GPP output holds 0x00 codes (the commercial at), so work with the result,
// never with the string length. Returns the number of codes written (terminator not
// counted), or -1 when out_size cannot hold them and the terminator (out then holds what fit,
// unterminated). A length of 0 or less writes only the terminator and returns 0.
[[nodiscard]] int convert_ISO_to_7bit(const char *iso, int iso_len, char *codes_out,
                                      size_t out_size);

// Converts count 7-bit codes to ISO 8859-1: one byte per code, one per escape pair, then a
// zero byte. The output needs count + 1 bytes and is never longer. Codes of 128 and above,
// an escape as the last code, and an escape followed by a code of 128 and above each give a
// space; nothing beyond codes[count - 1] is read.
void convert_7bit_to_ISO(const char *codes, int count, char *iso_out);

// True for 0-9, a-f and A-F.
[[nodiscard]] bool hex_is_digit(char c);

// 0..15 for a hex digit of either case; 0 for any other character.
[[nodiscard]] int hex_digit_value(char c);

// The octet of the first two characters of text; 0 when text is shorter than two.
[[nodiscard]] int hex_pair_to_byte(const char *text);

// The value of the run of hex digits that starts text, modulo 2^32; 0 when none starts it.
[[nodiscard]] uint32_t hex_to_number(const char *text);

// Converts hex_len hex characters (rounded down to pairs) to bytes. Returns the byte count,
// or -1 when that count is below 1, the text is shorter than hex_len, or out_size is not
// above the count. On success out is cleared and zero-terminated.
[[nodiscard]] int hex_to_bytes(const char *hex, int hex_len, char *bytes_out, size_t out_size);

// Writes count bytes as lower-case hex, zero-terminated. Returns 0, or -1 when out_size is
// below 2 * count + 1 (out untouched then).
[[nodiscard]] int bytes_to_hex(const char *bytes, int count, char *hex_out, size_t out_size);

// Packs count 7-bit codes (0: the string length of codes) after fill_bits (0..6) zero bits
// into lower-case hex: 2 * ceil((fill_bits + 7 * count) / 8) digits, zero-terminated.
// Returns 0, or -1 when out_size is below 2 * count + 1, below the digits the octets need
// plus 1 (more than 2 * count when count < fill_bits), or an argument is out of range (out
// untouched then).
[[nodiscard]] int pack_septets_to_hex(const char *codes, int count, int fill_bits, char *hex_out,
                                      size_t out_size);

// Unpacks count (at least 1) 7-bit codes from hex text whose first octet starts with
// fill_bits (0..6) bits to skip; a final lone digit reads as an octet of value 0. Returns
// count, or -1 when out_size is below count + 1,
// an argument is out of range (out untouched then), or the hex text ends first (out holds
// the codes assembled so far, terminated).
[[nodiscard]] int unpack_septets_from_hex(const char *hex, int count, int fill_bits,
                                          char *codes_out, size_t out_size);
