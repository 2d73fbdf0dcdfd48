// SMS-SUBMIT encoding of one span of a send job as hex text, and the span layout (lengths,
// reserves, part markers) that the span count of a job and every submission share, so the
// spans cover the text exactly once. Text in, hex text out: the job record and the
// destination checks are the send queue's (PDU_format_data).
#pragma once
#include <cstddef>

// Text units per span before any reserve, by encoding number (0 7-bit codes, 1 bytes,
// 2 and above hex digits).
constexpr int span_len_7bit = 160;
constexpr int span_len_8bit = 140;
constexpr int span_len_hex = 280;

// Units in front of each span's text when a job is split and its spans are joined by the
// concatenation header (a 6-octet header; for 7-bit text it fills 7 septets with one fill
// bit). The hex reserve covers the 24 digits that a part marker of a small job takes.
constexpr int span_header_reserve_7bit = 7;
constexpr int span_header_reserve_8bit = 6;
constexpr int span_header_reserve_hex = 24;

// The concatenation header numbers spans in one octet.
constexpr int span_header_max_spans = 255;

// Part marker "(<span>of<total>)" in front of a span's text when no header joins the spans.
// The span number is zero-padded to the width of the total, so every marker of a job has
// the same length: 6 characters for up to 9 spans ("(2of3)"), 8 for 10 to 99 ("(02of12)"),
// 10 for 100 to 999. In UCS2 hex each character takes 4 digits.
[[nodiscard]] int span_marker_chars(int total_spans);

// Writes the marker of span of total_spans, zero-terminated: as characters for enctype 0
// and 1, as UCS2 hex ("0028", a digit as "%04x" of 0x30 plus it, "006F0066", "0029") for 2
// and above. Returns its length in text units, or -1 when it does not fit out_size or the
// numbers are out of range (span 1..total_spans, total_spans 1..999).
[[nodiscard]] int span_marker_format(int enctype, int span, int total_spans, char *out,
                                     size_t out_size);

// Most spans a part marker can number.
constexpr int span_max_marked_spans = 999;

// Most text units of enctype that span_max_marked_spans marked spans carry: nothing longer
// can be sent.
[[nodiscard]] int span_most_units(int enctype);

// Span length before the reserve: span_len_7bit, span_len_8bit or span_len_hex.
[[nodiscard]] int span_max_len(int enctype);

// Units reserved in front of each span's text of a job of total_spans (> 1) spans: the
// header reserve when has_header (PDU mode with pdu_combine_send 1), else the marker length
// (span_marker_chars, times 4 for hex).
[[nodiscard]] int span_reserve(int enctype, bool has_header, int total_spans);

// Number of spans for sms_len units: 1 when the text fits span_max_len whole; else the
// smallest n with n * (span_max_len - span_reserve(enctype, has_header, n)) >= sms_len.
// has_header: the job will be sent in PDU mode with pdu_combine_send 1 (for enctype 0 this
// is the reserve of 7; for 1 and 2 the header reserve equals the marker's up to 9 spans).
[[nodiscard]] int span_total(int sms_len, int enctype, bool has_header);

// Escape code of the 3GPP 7-bit alphabet: it and the next code are one character, which a
// span must never split.
constexpr char span_escape_code = 0x1B;

// Units of the span starting at span_pos when at most limit fit: limit, or one less for
// 7-bit codes (enctype 0) when the last unit would be an escape code whose character follows
// it. span_pos must start a character (it does for every span start these functions give).
[[nodiscard]] int span_cut(const char *text, int text_len, int enctype, int span_pos, int limit);

// span_total for the text itself: the spans as span_cut cuts them, so the count and every
// submission agree. For enctype other than 0 the same as span_total.
[[nodiscard]] int span_total_of_text(const char *text, int text_len, int enctype, bool has_header);

// Everything that one SMS-SUBMIT of a span is built from.
struct pdu_span_input {
    const char *number; // destination: an optional "+" then decimal digits
    int enctype;        // 0 7-bit codes, 1 bytes, 2 and above hex digits (UCS2)
    const char *text;   // the whole message in text units (may hold 0x00 codes)
    int text_len;       // units in text (sms_len)
    int span_pos;       // offset in text where this span starts
    int max_span_len;   // span length before the reserve
    int total_spans;    // spans of the job
    int span;           // this span, from 1
    int pdu_ref;        // concatenation reference, 0..255
    bool combine;       // join the spans with the concatenation header (pdu_combine_send 1)
};

// Text units the span of in carries (has_header: the spans are joined by the concatenation
// header), or -1 when in does not describe a span.
[[nodiscard]] int span_text_len(const pdu_span_input &in, bool has_header);

// Writes the span's PDU as hex text (starting with the empty service-centre field "00")
// followed by the Ctrl-Z byte and a terminating zero. *span_len_out receives the text units
// this span carries. Returns 1, or -1 when out_size is below 200 or below what this PDU
// needs, or the input is inconsistent (number not digits, span outside 1..total_spans, a
// header job above span_header_max_spans, span_pos outside the text, hex text with a
// character that is not a hex digit or with an odd digit count). On -1 out and
// *span_len_out are untouched.
[[nodiscard]] int pdu_format_span(const pdu_span_input &in, char *out, size_t out_size,
                                  int *span_len_out);

// Writes the destination digits as swapped semi-octets ("12345" -> "2143f5"), skipping a
// leading "+". Characters are copied unchecked. Returns 1, or -1 when out_size is below the
// digit count plus 2 (out untouched then).
[[nodiscard]] int PDU_format_phonenumber(const char *number, char *out, size_t out_size);
