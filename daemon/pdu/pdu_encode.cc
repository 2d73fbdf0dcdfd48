#include "daemon/pdu/pdu_encode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common-quillpost/encoding.h"
#include "common-quillpost/text.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "PDU";

// The span encoder's traces are those of the record-taking entry that runs it, and carry
// its name.
namespace
{
constexpr size_t pdu_min_out_size = 200;
// Marker and text of one span.
constexpr size_t span_buffer_size = 281;
// Room for any PDU this encoder accepts; it is copied out only when it fits the caller's.
constexpr size_t pdu_build_size = 1024;
// Limits the destination to 62 digits, since PDU_format_phonenumber asks for the digit count plus
// 2.
constexpr size_t number_field_size = 64;
// The user data of one SMS holds at most 140 octets (160 septets).
constexpr int max_user_data_octets = 140;
constexpr int max_marker_spans = span_max_marked_spans;
constexpr char ctrl_z = 0x1A;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int decimal_width(int n)
{
    int width = 1;
    while (n >= 10) {
        n /= 10;
        ++width;
    }
    return width;
}

// A destination the PDU can carry: an optional "+" and at least one decimal digit.
bool is_dialable(const char *number)
{
    if (number == nullptr) {
        return false;
    }
    const char *p = number[0] == '+' ? number + 1 : number;
    if (*p == '\0') {
        return false;
    }
    for (; *p != '\0'; ++p) {
        if (!is_digit(*p)) {
            return false;
        }
    }
    return true;
}

// Appends text to buf (capacity size) at *len; false when it does not fit.
bool append(char *buf, size_t size, size_t *len, const char *text)
{
    size_t n = strlen(text);
    if (*len + n >= size) {
        return false;
    }
    memcpy(buf + *len, text, n + 1);
    *len += n;
    return true;
}

bool append_octet(char *buf, size_t size, size_t *len, int value)
{
    char hex[8];
    // A value outside 0 to 255 prints more than two digits (256 gives "100") and is refused, which
    // also bounds the length fields written through here.
    int n = snprintf(hex, sizeof hex, "%02x", value);
    if (n != 2) {
        return false;
    }
    return append(buf, size, len, hex);
}

} // namespace

int span_text_len(const pdu_span_input &in, bool has_header)
{
    if (in.text_len < 0 || in.span_pos < 0 || in.span_pos > in.text_len || in.max_span_len < 0) {
        return -1;
    }
    int t = in.text_len - in.span_pos;
    if (t > in.max_span_len) {
        t = in.max_span_len;
    }
    // A job sent as one span keeps the full length. For 400 7-bit codes in 3 marked spans the
    // limit is 160 - 6 = 154, and the span at 308 gets the remaining 92. A max_span_len below the
    // reserve makes the result negative, which pdu_format_span refuses.
    if (in.total_spans > 1) {
        int limit = in.max_span_len - span_reserve(in.enctype, has_header, in.total_spans);
        if (t > limit) {
            t = limit;
        }
    }
    return span_cut(in.text, in.text_len, in.enctype, in.span_pos, t);
}

int span_marker_chars(int total_spans)
{
    return 4 + 2 * decimal_width(total_spans > 0 ? total_spans : 1);
}

int span_marker_format(int enctype, int span, int total_spans, char *out, size_t out_size)
{
    if (out == nullptr || total_spans < 1 || total_spans > max_marker_spans || span < 1 ||
        span > total_spans) {
        return -1;
    }
    int width = decimal_width(total_spans);
    char marker[32];
    int n = snprintf(marker, sizeof marker, "(%0*dof%d)", width, span, total_spans);
    if (n < 0 || static_cast<size_t>(n) >= sizeof marker) {
        return -1;
    }
    if (enctype < 2) {
        if (static_cast<size_t>(n) >= out_size) {
            return -1;
        }
        memcpy(out, marker, static_cast<size_t>(n) + 1);
        return n;
    }
    // UCS2: "(" and "of" and ")" as fixed pieces, each digit as its character code.
    char hex[160] = "";
    size_t len = 0;
    // "(2of3)" becomes 0028 0032 006F0066 0033 0029 without the blanks, 24 digits. The piece for
    // "of" covers both letters, hence the extra step of i.
    for (int i = 0; i < n; ++i) {
        const char *piece = nullptr;
        char digit[8];
        if (marker[i] == '(') {
            piece = "0028";
        } else if (marker[i] == 'o') {
            piece = "006F0066";
            ++i;
        } else if (marker[i] == ')') {
            piece = "0029";
        } else {
            if (snprintf(digit, sizeof digit, "%04x", marker[i]) != 4) {
                return -1;
            }
            piece = digit;
        }
        if (!append(hex, sizeof hex, &len, piece)) {
            return -1;
        }
    }
    if (len >= out_size) {
        return -1;
    }
    memcpy(out, hex, len + 1);
    return static_cast<int>(len);
}

int span_max_len(int enctype)
{
    if (enctype <= 0) {
        return span_len_7bit;
    }
    if (enctype == 1) {
        return span_len_8bit;
    }
    return span_len_hex;
}

int span_most_units(int enctype)
{
    // Counts with the widest marker, which leaves the least room: 999 * (160 - 10) = 149850 for
    // 7-bit codes, 999 * (280 - 40) = 239760 for hex digits.
    return span_max_marked_spans *
           (span_max_len(enctype) - span_reserve(enctype, false, span_max_marked_spans));
}

int span_reserve(int enctype, bool has_header, int total_spans)
{
    if (has_header) {
        if (enctype <= 0) {
            return span_header_reserve_7bit;
        }
        return enctype == 1 ? span_header_reserve_8bit : span_header_reserve_hex;
    }
    int chars = span_marker_chars(total_spans);
    // The hex reserves are multiples of 4, as is span_len_hex, so a cut falls between two 4-digit
    // UCS2 codes and not inside one.
    return enctype >= 2 ? 4 * chars : chars;
}

int span_total(int sms_len, int enctype, bool has_header)
{
    int max_len = span_max_len(enctype);
    if (sms_len <= max_len) {
        return 1;
    }
    // The marker grows with the span count, and the span count with the marker: start from
    // the smallest marker and widen until both agree. Each round can only raise the count.
    int total = 2;
    for (;;) {
        // For 15049 7-bit codes without a header, a total of 2 leads to 98 spans of 154, 98 to 100
        // of 152, 100 to 101 of 150, and 101 holds. The sum below is done in long long because a
        // large sms_len plus per_span could overflow an int.
        long long per_span = max_len - span_reserve(enctype, has_header, total);
        long long needed = (static_cast<long long>(sms_len) + per_span - 1) / per_span;
        if (needed <= total) {
            return total;
        }
        total = static_cast<int>(needed);
    }
}

int span_cut(const char *text, int text_len, int enctype, int span_pos, int limit)
{
    // When the rest of the text fits whole, no character can reach past the span and the limit
    // stands.
    if (enctype != 0 || text == nullptr || limit <= 0 || span_pos < 0 ||
        span_pos + limit >= text_len) {
        return limit;
    }
    // Walks from the start of the span, because an escape code in the last unit may itself be the
    // second code of a pair. With span_pos 0, limit 153 and a pair starting at unit 152, i ends at
    // 154 and the span is cut to 152 units.
    int i = span_pos;
    int end = span_pos + limit;
    while (i < end) {
        i += text[i] == span_escape_code ? 2 : 1;
    }
    return i > end ? limit - 1 : limit;
}

int span_total_of_text(const char *text, int text_len, int enctype, bool has_header)
{
    int max_len = span_max_len(enctype);
    if (enctype != 0 || text == nullptr || text_len <= max_len) {
        return span_total(text_len, enctype, has_header);
    }
    // As span_total: the marker widens with the count; walk the cuts until both agree.
    int total = span_total(text_len, enctype, has_header);
    // span_total is a lower bound, since cuts only shorten spans. 306 codes under the header fill
    // 2 spans of 153, but with a pair starting at unit 152 the first span carries 152, the second
    // at most 153, and a third is needed.
    for (;;) {
        int limit = max_len - span_reserve(enctype, has_header, total);
        int count = 0;
        for (int pos = 0; pos < text_len; ++count) {
            // The limit stays above 100 units here, so giving up one unit still moves pos forward
            // and the walk ends.
            pos += span_cut(text, text_len, enctype, pos, std::min(limit, text_len - pos));
        }
        if (count <= total) {
            return total;
        }
        total = count;
    }
}

int PDU_format_phonenumber(const char *number, char *out, size_t out_size)
{
    if (number == nullptr || out == nullptr) {
        return -1;
    }
    int offset = 0;
    if (number[0] == '+') {
        LOG(5, "Found leading + sign in phone number. Skip plus sign.");
        offset = 1;
    }
    const char *digits = number + offset;
    size_t len = strlen(digits);
    LOG(5, "format phonenumber: [%s], len[%d], offset[%d]", number, static_cast<int>(len), offset);
    // An odd count gains a fill character, and the terminating zero takes one more: 5 digits need
    // 7 bytes.
    if (out_size < len + 2) {
        LOG(5, "Error, formated number buffer too small!");
        return -1;
    }
    // Clearing the buffer also supplies the terminating zero, which the loop does not write.
    memset(out, 0, out_size);
    size_t pos = 0;
    for (size_t i = 0; i < len; i += 2) {
        if (i + 1 < len) {
            out[pos++] = digits[i + 1];
            out[pos++] = digits[i];
        } else {
            out[pos++] = 'f';
            out[pos++] = digits[i];
        }
    }
    LOG(5, "formated_number: [%s]", out);
    return 1;
}

int pdu_format_span(const pdu_span_input &in, char *out, size_t out_size, int *span_len_out)
{
    if (out == nullptr || span_len_out == nullptr || out_size < pdu_min_out_size ||
        !is_dialable(in.number) || in.total_spans < 1 || in.span < 1 || in.span > in.total_spans ||
        in.pdu_ref < 0 || in.pdu_ref > 255 || (in.text == nullptr && in.text_len > 0)) {
        return -1;
    }
    bool multi = in.total_spans > 1;
    bool has_header = multi && in.combine;
    if (has_header && in.total_spans > span_header_max_spans) {
        return -1;
    }
    int t = span_text_len(in, has_header);
    if (t < 0) {
        return -1;
    }
    const char *span_text = in.text + in.span_pos;
    if (in.enctype >= 2) {
        if (t % 2 != 0) {
            return -1;
        }
        for (int i = 0; i < t; ++i) {
            if (!hex_is_digit(span_text[i])) {
                return -1;
            }
        }
    }

    // Marker and text of the span, in text units.
    char span_buf[span_buffer_size] = {};
    int marker_len = 0;
    if (multi && !has_header) {
        marker_len =
            span_marker_format(in.enctype, in.span, in.total_spans, span_buf, sizeof span_buf);
        if (marker_len < 0) {
            return -1;
        }
    }
    int units = marker_len + t;
    if (static_cast<size_t>(units) >= sizeof span_buf) {
        return -1;
    }
    if (t > 0) {
        memcpy(span_buf + marker_len, span_text, static_cast<size_t>(t));
    }

    int udl = 0;
    int ud_octets = 0;
    if (in.enctype <= 0) {
        udl = units + (has_header ? span_header_reserve_7bit : 0);
        ud_octets = (7 * udl + 7) / 8;
    } else if (in.enctype == 1) {
        udl = units + (has_header ? span_header_reserve_8bit : 0);
        ud_octets = udl;
    } else {
        udl = units / 2 + (has_header ? 6 : 0);
        ud_octets = udl;
    }
    if (ud_octets > max_user_data_octets) {
        return -1;
    }

    char pdu[pdu_build_size] = "";
    size_t len = 0;
    bool ok = append(pdu, sizeof pdu, &len, "00");
    ok = ok && append(pdu, sizeof pdu, &len, has_header ? "41" : "01");
    ok = ok && append(pdu, sizeof pdu, &len, "00");
    const char *digits = in.number;
    if (digits[0] == '+') {
        LOG_AS("PDU_format_data", 5, "Found leading + sign in phone number. Reduce number length.");
        ++digits;
    }
    ok = ok && append_octet(pdu, sizeof pdu, &len, static_cast<int>(strlen(digits)));
    ok = ok && append(pdu, sizeof pdu, &len, in.number[0] == '+' ? "91" : "81");
    char number_field[number_field_size];
    ok = ok && PDU_format_phonenumber(in.number, number_field, sizeof number_field) == 1;
    ok = ok && append(pdu, sizeof pdu, &len, number_field);
    ok = ok && append(pdu, sizeof pdu, &len, "00");
    ok = ok &&
         append(pdu, sizeof pdu, &len, in.enctype <= 0 ? "00" : (in.enctype == 1 ? "04" : "08"));
    if (multi) {
        LOG_AS("PDU_format_data", 5, "Multi-span message. Spans: %d, Total Spans: %d", in.span,
               in.total_spans);
        if (has_header) {
            LOG_AS("PDU_format_data", 5, "Use UDH to combine spans.");
        } else {
            LOG_AS("PDU_format_data", 5, "No UDH, add (1of3).");
        }
    } else {
        LOG_AS("PDU_format_data", 5, "Not multi-span. Add user data length.");
    }
    ok = ok && append_octet(pdu, sizeof pdu, &len, udl);
    if (has_header) {
        ok = ok && append(pdu, sizeof pdu, &len, "050003");
        ok = ok && append_octet(pdu, sizeof pdu, &len, in.pdu_ref);
        ok = ok && append_octet(pdu, sizeof pdu, &len, in.total_spans);
        ok = ok && append_octet(pdu, sizeof pdu, &len, in.span);
    }
    if (!ok) {
        return -1;
    }
    LOG_AS("PDU_format_data", 5,
           "Copy span's text to buffer. sms_text: [%.*s], span_pos: %d, send_len: %d", in.text_len,
           in.text != nullptr ? in.text : "", in.span_pos, t);

    if (units > 0) {
        int coded = 0;
        if (in.enctype <= 0) {
            LOG_AS("PDU_format_data", 5, "pack message to 7 bit data. Message: [%s]", span_buf);
            coded = pack_septets_to_hex(span_buf, units, has_header ? 1 : 0, pdu + len,
                                        sizeof pdu - len);
        } else if (in.enctype == 1) {
            coded = bytes_to_hex(span_buf, units, pdu + len, sizeof pdu - len);
        } else {
            coded = copy_text(pdu + len, sizeof pdu - len, span_buf) ? 0 : -1;
        }
        if (coded != 0) {
            return -1;
        }
        len += strlen(pdu + len);
    }
    if (len + 2 > sizeof pdu || len + 2 > out_size) {
        return -1;
    }
    pdu[len++] = ctrl_z;
    pdu[len] = '\0';
    memcpy(out, pdu, len + 1);
    *span_len_out = t;
    return 1;
}
