#include "daemon/receive/text_header.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int address_size = 51;
// The longest legitimate body: 160 septets written as hex while the modem is in HEX mode.
constexpr long max_body_len = 320;
constexpr int scratch_size = 16;
constexpr int max_short_field_len = 4;
constexpr int max_sca_len = 32;
constexpr int max_length_field_len = 5;
constexpr int date_len = 8;
constexpr int time_len = 8;

// True when text holds at least n characters (without reading past its terminator).
bool has_chars(const char *text, size_t n)
{
    return strnlen(text, n) == n;
}

// A field of min_len to max_len characters that ends at the next end_mark in the line. On
// success copies it into out (out_size bytes) and returns its length; -1 otherwise.
int read_field(const char *text, const char *end_mark, int min_len, int max_len, char *out,
               size_t out_size)
{
    int len = find_in_line(text, end_mark);
    if (len < min_len || len > max_len || static_cast<size_t>(len) >= out_size) {
        return -1;
    }
    memcpy(out, text, static_cast<size_t>(len));
    out[len] = '\0';
    return len;
}

text_header &fail(text_header &h, header_fault fault)
{
    h.fault = fault;
    return h;
}

bool is_mms(int dcs, int fo)
{
    return dcs >= mms_min_dcs && (fo & udhi_bit) != 0;
}

bool is_outgoing_status(const char *text, size_t len)
{
    while (len > 0 && *text == ' ') {
        ++text;
        --len;
    }
    return len >= 5 && memcmp(text, "\"STO ", 5) == 0;
}

} // namespace

int enctype_for(int dcs, int user_enctype)
{
    switch (dcs) {
    case 8:
        return 2;
    case 4:
        return 1;
    case 0:
        return 0;
    default:
        return user_enctype;
    }
}

int find_in_line(const char *text, const char *needle)
{
    const char *found = strstr(text, needle);
    if (found == nullptr) {
        return -1;
    }
    const char *line_end = strstr(text, "\r\n");
    if (line_end != nullptr && found > line_end) {
        return -1;
    }
    return static_cast<int>(found - text);
}

text_header parse_cmt_text_header(const char *position, const text_reading &r)
{
    text_header h;
    received_message &m = h.message;
    // Fields 1 and 2: prefix and originating address.
    const char *p = strstr(position, "+CMT: \"");
    if (p == nullptr) {
        return fail(h, header_fault::malformed);
    }
    p += strlen("+CMT: \"");
    int address_len = find_in_line(p, "\"");
    if (address_len < 1) {
        return fail(h, header_fault::malformed);
    }
    if (address_len >= address_size) {
        h.address_len = address_len;
        return fail(h, header_fault::address_too_long);
    }
    m.address.assign(p, static_cast<size_t>(address_len));
    h.address_seen = true;

    // Field 3: a comma after the closing quote.
    p += address_len + 1;
    if (*p != ',') {
        return fail(h, header_fault::malformed);
    }
    ++p;
    // Field 4: the alpha, up to the next comma.
    int alpha_len = find_in_line(p, ",");
    if (alpha_len < 0) {
        return fail(h, header_fault::malformed);
    }
    p += alpha_len + 1;
    // Field 5: quoted date and its comma.
    if (*p != '"' || find_in_line(p + 1, ",") != date_len) {
        return fail(h, header_fault::malformed);
    }
    m.date.assign(p + 1, date_len);
    p += 1 + date_len + 1;
    // Field 6: the time, ended by the zone sign.
    if (find_in_line(p, "-") != time_len && find_in_line(p, "+") != time_len) {
        return fail(h, header_fault::malformed);
    }
    m.time.assign(p, time_len);

    // From here on a break means the modem dropped the fields that AT+CSDH=1 adds.
    // Field 7: sign, two digits, closing quote, comma.
    constexpr size_t zone_end = 12;
    if (!has_chars(p, zone_end + 1) || p[zone_end] != ',') {
        return fail(h, header_fault::lost_csdh);
    }
    p += zone_end + 1;
    char scratch[scratch_size] = "";
    // Fields 8 to 11: tooa, fo, pid, dcs.
    for (int field = 8; field <= 11; ++field) {
        int len = read_field(p, ",", 1, max_short_field_len, scratch, sizeof scratch);
        if (len < 0) {
            return fail(h, header_fault::lost_csdh);
        }
        if (field == 9) {
            h.fo = atoi(scratch);
        } else if (field == 11) {
            h.dcs = atoi(scratch);
        }
        p += len + 1;
    }
    m.enctype = enctype_for(h.dcs, r.user_enctype);
    m.has_header = (h.fo & udhi_bit) != 0;
    if (is_mms(h.dcs, h.fo)) {
        return fail(h, header_fault::mms);
    }

    // Field 12: quoted service centre, its comma 1 to 32 characters on.
    int sca_len = find_in_line(p, ",");
    if (*p != '"' || sca_len < 1 || sca_len > max_sca_len) {
        return fail(h, header_fault::lost_csdh);
    }
    p += sca_len + 1;
    // Field 13: tosca.
    int tosca_len = read_field(p, ",", 1, max_short_field_len, scratch, sizeof scratch);
    if (tosca_len < 0) {
        return fail(h, header_fault::lost_csdh);
    }
    p += tosca_len + 1;
    // Field 14: the length, ended by the line's CR LF.
    int length_len = read_field(p, "\r\n", 1, max_length_field_len, scratch, sizeof scratch);
    if (length_len < 0) {
        return fail(h, header_fault::lost_csdh);
    }
    h.body = p + length_len + 2;
    h.length = strtol(scratch, nullptr, 10);
    if (h.length == 0) {
        return fail(h, header_fault::zero_length);
    }
    if (h.length < 0) {
        return fail(h, header_fault::bad_length);
    }
    // UCS-2 as 4 hex digits a character, 7-bit and 8-bit as 2 when the text comes as hex.
    long byte_len = m.enctype == 2 ? 4 * h.length : (r.hex_text ? 2 * h.length : h.length);
    h.body_len = static_cast<size_t>(byte_len);
    if (!has_chars(h.body, h.body_len + 2)) {
        return fail(h, header_fault::incomplete);
    }
    if (byte_len > max_body_len) {
        return fail(h, header_fault::text_too_long);
    }
    h.hex_body = r.hex_text;
    h.fault = header_fault::none;
    return h;
}

bool names_outgoing_message(const modem_unit &u, const char *prefix, int status_field)
{
    const char *p = u.head() + strlen(prefix);
    const char *end = u.head() + u.head_len;
    for (int field = 0; field < status_field && p < end; ++p) {
        if (*p == ',') {
            ++field;
        }
    }
    const char *comma = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
    size_t len = static_cast<size_t>((comma != nullptr ? comma : end) - p);
    return is_outgoing_status(p, len);
}

text_header parse_cmgr_text_header(const modem_unit &message, const text_reading &r)
{
    text_header h;
    received_message &m = h.message;
    // Its header has no time stamp and its own fields: it would read as a lost setting.
    if (names_outgoing_message(message, "+CMGR:", 0)) {
        return fail(h, header_fault::not_received);
    }
    // The header line is tokenised in a copy; the body is what the header announced.
    char header[unit_text_size] = "";
    memcpy(header, message.head(), message.head_len);

    char *save = nullptr;
    // Token 1: "+CMGR:" and the status.
    if (strtok_r(header, ",", &save) == nullptr) {
        return fail(h, header_fault::malformed);
    }
    // Token 2: the originating address.
    const char *address = strtok_r(nullptr, "\"", &save);
    if (address == nullptr) {
        return fail(h, header_fault::malformed);
    }
    if (strlen(address) >= r.number_size) {
        m.address = address;
        return fail(h, header_fault::address_too_long);
    }
    m.address = address;
    h.address_seen = true;
    // Token 3: whatever lies between the address and the time stamp.
    if (strtok_r(nullptr, "\"", &save) == nullptr) {
        return fail(h, header_fault::malformed);
    }
    // Tokens 4 and 5: date and time.
    const char *date = strtok_r(nullptr, ",", &save);
    if (date == nullptr) {
        return fail(h, header_fault::malformed);
    }
    m.date = date;
    const char *time_text = strtok_r(nullptr, "-+", &save);
    if (time_text == nullptr) {
        return fail(h, header_fault::malformed);
    }
    m.time = time_text;
    // The datagram's "SMSG<n>^|^" and the separators before the text.
    int digits = snprintf(nullptr, 0, "%d", r.modem_index);
    size_t fixed_len = strlen("SMSG^|^^|^^|^") + static_cast<size_t>(digits);
    if (fixed_len + m.address.size() + m.date.size() + m.time.size() >= text_datagram_size) {
        return fail(h, header_fault::no_room);
    }
    // Tokens 6 and 7: zone and tooa, which only AT+CSDH=1 adds.
    if (strtok_r(nullptr, ",", &save) == nullptr || strtok_r(nullptr, ",", &save) == nullptr) {
        return fail(h, header_fault::lost_csdh);
    }
    // Tokens 8 to 10: fo, pid, dcs.
    const char *fo_text = strtok_r(nullptr, ",", &save);
    const char *pid_text = fo_text != nullptr ? strtok_r(nullptr, ",", &save) : nullptr;
    const char *dcs_text = pid_text != nullptr ? strtok_r(nullptr, ",", &save) : nullptr;
    if (dcs_text == nullptr) {
        return fail(h, header_fault::malformed);
    }
    h.fo = atoi(fo_text);
    h.dcs = atoi(dcs_text);
    m.enctype = enctype_for(h.dcs, r.user_enctype);
    m.has_header = (h.fo & udhi_bit) != 0;
    if (is_mms(h.dcs, h.fo)) {
        return fail(h, header_fault::mms);
    }
    // Token 11: the service centre.
    if (strtok_r(nullptr, "\"", &save) == nullptr) {
        return fail(h, header_fault::no_service_centre);
    }
    // Tokens 12 and 13: tosca and the length (not used).
    if (strtok_r(nullptr, ",", &save) == nullptr || strtok_r(nullptr, "\r\n", &save) == nullptr) {
        return fail(h, header_fault::malformed);
    }
    if (!message.complete) {
        return fail(h, header_fault::malformed);
    }
    if (message.body_len > static_cast<size_t>(max_body_len)) {
        return fail(h, header_fault::text_too_long);
    }
    h.body = message.body();
    h.body_len = message.body_len;
    h.hex_body = message.hex_text;
    h.fault = header_fault::none;
    return h;
}
