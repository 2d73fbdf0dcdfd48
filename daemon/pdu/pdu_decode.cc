#include "daemon/pdu/pdu_decode.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common-quillpost/encoding.h"

namespace
{
constexpr int mti_mask = 0x03;
constexpr int udhi_bit = 0x40;
constexpr int dcs_compressed_bit = 0x20;
constexpr int dcs_7bit = 0x00;
constexpr int dcs_8bit = 0x04;
constexpr int dcs_alphabet_mask = 0x0C;
// That is 48 digits: PDU_parse_phonenumber asks for count + 2 bytes, which the 50 of
// pdu_deliver::address just meet.
constexpr int max_address_digits = static_cast<int>(pdu_address_size) - 2;
constexpr size_t septet_buffer_size = 5124;
constexpr int scts_digits = 14;
constexpr int min_result_len = 20;
// The octets of a message with no address digits and no text: 1 first octet, 2 for address length
// and type, 2 for protocol and coding, 7 of time stamp, 1 user data length.
constexpr int min_tpdu_len = 13;

size_t hex_run(const char *text)
{
    size_t n = 0;
    while (hex_is_digit(text[n])) {
        ++n;
    }
    return n;
}

// Reads the octets of the PDU's hex digits and nothing beyond them.
struct hex_cursor {
    const char *p;
    size_t left; // hex digits not yet read

    bool octet(int *value)
    {
        if (left < 2) {
            return false;
        }
        *value = hex_pair_to_byte(p);
        p += 2;
        left -= 2;
        return true;
    }
    bool has(size_t digits) const
    {
        return left >= digits;
    }
    // The digits must be known to be there: left is unsigned, so skipping past it would wrap to a
    // huge count and let later reads through.
    void skip(size_t digits)
    {
        p += digits;
        left -= digits;
    }
};

// Codings whose user data length counts septets: the general groups with the default
// alphabet, and the message-waiting groups that store text in it.
bool counts_septets(int dcs)
{
    bool general = (dcs & 0x80) == 0 && (dcs & dcs_alphabet_mask) == 0;
    bool waiting = (dcs & 0xE0) == 0xC0;
    return general || waiting;
}

int enctype_of(int dcs)
{
    switch (dcs & dcs_alphabet_mask) {
    case 0x04:
        return 1;
    case 0x08:
        return 2;
    default:
        return 0;
    }
}

// The concatenation element among the header's elements (the octets after UDHL); a part
// numbered outside 1..count, or a count below 2, is no part.
pdu_part_info find_part_info(hex_cursor header, int udhl)
{
    pdu_part_info info;
    int left = udhl;
    while (left >= 2) {
        int iei = 0;
        int len = 0;
        if (!header.octet(&iei) || !header.octet(&len) || len > left - 2) {
            break;
        }
        left -= 2 + len;
        int v[4] = {};
        bool wanted = (iei == 0x00 && len == 3) || (iei == 0x08 && len == 4);
        for (int i = 0; i < len; ++i) {
            int octet = 0;
            if (!header.octet(&octet)) {
                return pdu_part_info{};
            }
            if (wanted) {
                v[i] = octet;
            }
        }
        if (!wanted) {
            continue;
        }
        int at = iei == 0x00 ? 1 : 2;
        info.ref = iei == 0x00 ? v[0] : (v[0] << 8) | v[1];
        info.ref_bits = iei == 0x00 ? 8 : 16;
        info.count = v[at];
        info.seq = v[at + 1];
    }
    if (info.count < 2 || info.seq < 1 || info.seq > info.count) {
        return pdu_part_info{};
    }
    return info;
}

int decode_7bit_text(hex_cursor ud, int udl, int header_octets, pdu_deliver *out)
{
    int header_septets = (8 * header_octets + 6) / 7;
    int fill_bits = 7 * header_septets - 8 * header_octets;
    int septets = udl - header_septets;
    if (septets <= 0) {
        out->text[0] = '\0';
        out->text_len = 0;
        return 1;
    }
    // Only the digits the text needs, and no more than the PDU holds: the unpacking fails
    // on a user data length that claims more.
    static_assert(2 * 255 + 1 < septet_buffer_size);
    char hex[2 * 255 + 4];
    size_t need = 2 * ((static_cast<size_t>(fill_bits) + 7 * static_cast<size_t>(septets) + 7) / 8);
    size_t take = need < ud.left ? need : ud.left;
    if (take >= sizeof hex) {
        return PDU_DECODE_FAILED;
    }
    memcpy(hex, ud.p, take);
    hex[take] = '\0';
    char septet_buf[septet_buffer_size];
    if (unpack_septets_from_hex(hex, septets, fill_bits, septet_buf, sizeof septet_buf) !=
        septets) {
        return PDU_DECODE_BAD_TEXT;
    }
    if (static_cast<size_t>(septets) <= sizeof out->septets) {
        memcpy(out->septets, septet_buf, static_cast<size_t>(septets));
        out->septet_count = septets;
    }
    convert_7bit_to_ISO(septet_buf, septets, out->text);
    out->text_len = static_cast<int>(strlen(out->text));
    return 1;
}
} // namespace

int PDU_parse_phonenumber(const char *digits, int count, char *out, size_t out_size)
{
    if (digits == nullptr || out == nullptr || count < 0 ||
        out_size < static_cast<size_t>(count) + 2) {
        return -1;
    }
    int pos = 0;
    for (int i = 0; i < count; i += 2) {
        out[pos++] = digits[i + 1];
        // With count 5, "2143F5" gives "12345": at i = 4 the character at index 5 is taken and the
        // F at index 4 is left out.
        if (i + 1 < count) {
            out[pos++] = digits[i];
        }
    }
    out[pos] = '\0';
    return 0;
}

namespace
{
// Uses the first six characters only, unchecked: "422130" with "/" becomes "24/12/03". min_len is
// how many must be present, which for the time includes the zone octet behind the seconds.
int parse_swapped_triplet(const char *text, size_t min_len, char separator, char *out,
                          size_t out_size)
{
    constexpr size_t stamp_chars = 8;
    if (text == nullptr || out == nullptr || out_size < stamp_chars + 1 ||
        strnlen(text, min_len) < min_len) {
        return -1;
    }
    size_t pos = 0;
    for (int pair = 0; pair < 3; ++pair) {
        if (pair > 0) {
            out[pos++] = separator;
        }
        out[pos++] = text[2 * pair + 1];
        out[pos++] = text[2 * pair];
    }
    out[pos] = '\0';
    return 0;
}
} // namespace

int PDU_parse_date(const char *text, char *out, size_t out_size)
{
    return parse_swapped_triplet(text, 6, '/', out, out_size);
}

int PDU_parse_time(const char *text, char *out, size_t out_size)
{
    return parse_swapped_triplet(text, 8, ':', out, out_size);
}

int pdu_decode_deliver(const char *tpdu, pdu_deliver *out)
{
    if (tpdu == nullptr || out == nullptr) {
        return PDU_DECODE_FAILED;
    }
    hex_cursor c{tpdu, hex_run(tpdu)};
    int first_octet = 0;
    if (!c.octet(&first_octet) || (first_octet & mti_mask) != 0) {
        return PDU_DECODE_FAILED;
    }

    int address_len = 0;
    int address_type = 0;
    if (!c.octet(&address_len) || !c.octet(&address_type) || address_len > max_address_digits) {
        return PDU_DECODE_FAILED;
    }
    size_t address_digits = 2 * ((static_cast<size_t>(address_len) + 1) / 2);
    if (!c.has(address_digits) ||
        PDU_parse_phonenumber(c.p, address_len, out->address, sizeof out->address) != 0) {
        return PDU_DECODE_FAILED;
    }
    c.skip(address_digits);

    int pid = 0;
    int dcs = 0;
    if (!c.octet(&pid) || !c.octet(&dcs)) {
        return PDU_DECODE_FAILED;
    }
    out->dcs = dcs;
    if ((dcs & dcs_compressed_bit) != 0) {
        return PDU_DECODE_COMPRESSED;
    }

    if (!c.has(scts_digits) || PDU_parse_date(c.p, out->date, sizeof out->date) != 0 ||
        PDU_parse_time(c.p + 6, out->time, sizeof out->time) != 0) {
        return PDU_DECODE_FAILED;
    }
    c.skip(scts_digits);

    int udl = 0;
    if (!c.octet(&udl)) {
        return PDU_DECODE_FAILED;
    }
    hex_cursor ud = c;
    int header_octets = 0;
    if ((first_octet & udhi_bit) != 0) {
        int udhl = 0;
        if (!c.octet(&udhl) || !c.has(2 * static_cast<size_t>(udhl))) {
            return PDU_DECODE_FAILED;
        }
        header_octets = udhl + 1;
        out->part = find_part_info(c, udhl);
    }
    hex_cursor text = ud;
    text.skip(2 * static_cast<size_t>(header_octets));

    if (dcs == dcs_7bit) {
        out->enctype = 0;
        out->form = pdu_text_form::SEPTETS;
        return decode_7bit_text(text, udl, header_octets, out);
    }
    if (dcs == dcs_8bit) {
        out->enctype = 1;
        out->form = pdu_text_form::OCTETS;
        int octets = udl - header_octets;
        if (octets < 1 || !text.has(2 * static_cast<size_t>(octets))) {
            return PDU_DECODE_FAILED;
        }
        if (hex_to_bytes(text.p, 2 * octets, out->text, sizeof out->text) != octets) {
            return PDU_DECODE_FAILED;
        }
        out->text_len = octets;
        return 1;
    }
    // Passed on as the hex digits of the user data after the header.
    out->enctype = enctype_of(dcs);
    out->form = counts_septets(dcs) ? pdu_text_form::HEX_PACKED : pdu_text_form::HEX_OCTETS;
    int ud_octets = counts_septets(dcs) ? (7 * udl + 7) / 8 : udl;
    int octets = ud_octets - header_octets;
    if (octets < 0) {
        octets = 0;
    }
    size_t digits = 2 * static_cast<size_t>(octets);
    if (!text.has(digits) || digits >= sizeof out->text) {
        return PDU_DECODE_FAILED;
    }
    memcpy(out->text, text.p, digits);
    out->text[digits] = '\0';
    out->text_len = static_cast<int>(digits);
    return 1;
}

pdu_part_info pdu_read_part_header(const char *ud_hex, size_t digits, int *header_octets)
{
    *header_octets = 0;
    hex_cursor c{ud_hex, digits};
    int udhl = 0;
    if (ud_hex == nullptr || !c.octet(&udhl) || !c.has(2 * static_cast<size_t>(udhl))) {
        return pdu_part_info{};
    }
    *header_octets = udhl + 1;
    return find_part_info(c, udhl);
}

const char *pdu_find_tpdu(const char *result, const char *prefix, int commas_before_length,
                          int *tpdu_len_out, bool *length_read_out)
{
    if (tpdu_len_out != nullptr) {
        *tpdu_len_out = 0;
    }
    if (length_read_out != nullptr) {
        *length_read_out = false;
    }
    if (result == nullptr || prefix == nullptr ||
        strnlen(result, min_result_len) < static_cast<size_t>(min_result_len) ||
        strncmp(result, prefix, strlen(prefix)) != 0) {
        return nullptr;
    }
    // The length follows the given comma of the header line. A comma inside a quoted name
    // (the phonebook entry of the sender) is not a separator: counting it would make the
    // read fail and the stored message be deleted.
    const char *p = result;
    for (int i = 0; i < commas_before_length; ++i) {
        bool quoted = false;
        // The search stays on the header line, so a missing comma ends in a null return and not in
        // a match further down.
        while (*p != '\0' && (quoted || *p != ',') && *p != '\r' && *p != '\n') {
            if (*p == '"') {
                quoted = !quoted;
            }
            ++p;
        }
        if (*p != ',') {
            return nullptr;
        }
        ++p;
    }
    char *end = nullptr;
    long len = strtol(p, &end, 10);
    if (len > INT_MAX) {
        len = INT_MAX;
    } else if (len < INT_MIN) {
        len = INT_MIN;
    }
    if (tpdu_len_out != nullptr) {
        *tpdu_len_out = static_cast<int>(len);
    }
    if (length_read_out != nullptr) {
        *length_read_out = true;
    }
    if (len < min_tpdu_len) {
        return nullptr;
    }
    const char *cr = strchr(end, '\r');
    if (cr == nullptr) {
        return nullptr;
    }
    const char *pdu = cr + 1;
    if (*pdu == '\n') {
        ++pdu;
    }
    size_t pdu_digits = hex_run(pdu);
    // len is at least 13 here, so passing this test also means that the two digits read next
    // exist.
    if (pdu_digits < 2 * static_cast<size_t>(len)) {
        return nullptr;
    }
    // The field is its length octet plus that many octets: "07" gives 2 + 14 = 16 digits, "00"
    // gives 2.
    size_t sca_digits = 2 + 2 * static_cast<size_t>(hex_pair_to_byte(pdu));
    if (sca_digits > pdu_digits) {
        return nullptr;
    }
    return pdu + sca_digits;
}
