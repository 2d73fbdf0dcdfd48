#include "common-quillpost/encoding.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common-quillpost/conf.h"
#include "common-quillpost/conf_keys.h"
#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/shared_state.h"
#include "common-quillpost/text.h"

namespace
{
constexpr char source_file[] = "common-quillpost/encoding.cc";

constexpr unsigned char escape_code = 0x1B;
constexpr unsigned char space = 0x20;
constexpr int seven_bit_codes = 128;

using from_iso_table = std::array<unsigned char, 256>;
using to_iso_table = std::array<unsigned char, seven_bit_codes>;

// The 3GPP default alphabet in ISO 8859-1 by code. The Greek capitals (0x10, 0x12 to 0x1A),
// which ISO 8859-1 lacks, and the escape itself become spaces.
constexpr to_iso_table gsm_default_to_iso = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5,
    0x20, 0x5F, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xC6, 0xE6, 0xDF, 0xC9,
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7,
    0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0,
};

// One two-code character: code is what follows the escape on the line, iso the ISO 8859-1 byte it
// stands for.
struct extension_pair {
    unsigned char code;
    unsigned char iso;
};

// The extension table's characters that ISO 8859-1 holds. Its form feed and euro sign are
// not here: after an escape they read as their default-table characters.
constexpr extension_pair gsm_extension[] = {
    {0x14, 0x5E}, {0x28, 0x7B}, {0x29, 0x7D}, {0x2F, 0x5C},
    {0x3C, 0x5B}, {0x3D, 0x7E}, {0x3E, 0x5D}, {0x40, 0x7C},
};

// Starts from the default table, so a code with no extension entry still reads as its default
// character after an escape: 0x65 stays 0x65, while 0x28 becomes 0x7B.
constexpr to_iso_table make_gsm_extension_to_iso()
{
    to_iso_table t = gsm_default_to_iso;
    for (const auto &e : gsm_extension) {
        t[e.code] = e.iso;
    }
    return t;
}

// Inverts gsm_default_to_iso. An entry of 0x1B is a marker rather than a plain code: it tells
// convert_ISO_to_7bit to take a second code from gsm_extension_from_iso. Bytes with no counterpart
// stay a space.
constexpr from_iso_table make_gsm_default_from_iso()
{
    from_iso_table t{};
    for (auto &v : t) {
        v = space;
    }
    for (int code = 0; code < seven_bit_codes; ++code) {
        unsigned char iso = gsm_default_to_iso[code];
        // The spaces that stand for Greek capitals and the escape must not claim the space.
        if (iso != space || code == space) {
            t[iso] = static_cast<unsigned char>(code);
        }
    }
    for (const auto &e : gsm_extension) {
        t[e.iso] = escape_code;
    }
    t[0x60] = 0x27;        // grave accent sent as the apostrophe
    t[0xE7] = 0x09;        // c cedilla sent as the only cedilla the alphabet has
    t[0xA6] = escape_code; // broken bar sent as the vertical line
    return t;
}

// Holds the second code of a pair and is read only where gsm_default_from_iso gives the escape, so
// both tables must cover the same bytes. For 0x7B the first gives 0x1B and this one 0x28.
constexpr from_iso_table make_gsm_extension_from_iso()
{
    from_iso_table t{};
    for (auto &v : t) {
        v = space;
    }
    for (const auto &e : gsm_extension) {
        t[e.iso] = e.code;
    }
    // Partner of the 0xA6 escape entry in the default table; without it the broken bar would go
    // out as an escape and a space.
    t[0xA6] = 0x40;
    return t;
}

// Printable ASCII, line feed and carriage return pass unchanged; other control codes, 0x7F and
// everything above become spaces in both directions.
constexpr bool is_pccp437_kept(int c)
{
    return (c >= 0x20 && c <= 0x7E) || c == 0x0A || c == 0x0D;
}

constexpr from_iso_table make_pccp437_from_iso()
{
    from_iso_table t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = is_pccp437_kept(c) ? static_cast<unsigned char>(c) : space;
    }
    return t;
}

constexpr to_iso_table make_pccp437_to_iso()
{
    to_iso_table t{};
    for (int c = 0; c < seven_bit_codes; ++c) {
        t[c] = is_pccp437_kept(c) ? static_cast<unsigned char>(c) : space;
    }
    return t;
}

constexpr from_iso_table gsm_default_from_iso = make_gsm_default_from_iso();
constexpr from_iso_table gsm_extension_from_iso = make_gsm_extension_from_iso();
constexpr to_iso_table gsm_extension_to_iso = make_gsm_extension_to_iso();
constexpr from_iso_table pccp437_from_iso = make_pccp437_from_iso();
constexpr to_iso_table pccp437_to_iso = make_pccp437_to_iso();

// Spot checks on the inversion: the at sign must land on code 0x00, the space must keep 0x20
// although several codes read as a space, and 0xA2, which the alphabet lacks, must fall back to a
// space.
static_assert(gsm_default_from_iso[0x40] == 0x00 && gsm_default_from_iso[0x24] == 0x02);
static_assert(gsm_default_from_iso[0x20] == 0x20 && gsm_default_from_iso[0xA2] == 0x20);
static_assert(gsm_default_from_iso[0xA4] == 0x24 && gsm_default_from_iso[0xC7] == 0x09);

// Asks traces_wanted at most once per conversion, and only when there is a trace to write.
class trace_gate
{
  public:
    bool open()
    {
        if (state_ < 0) {
            state_ = traces_wanted() ? 1 : 0;
        }
        return state_ == 1;
    }

  private:
    // -1 until asked, then 0 or 1 for the rest of the conversion.
    int state_ = -1;
};

// The alphabet setting as last read. Reading api.conf cost most of a whole reception, so
// with a clock bound it is read again only once its second has passed (a stat would cost a
// system call as well, and a rewrite of the same size within one timestamp tick would slip
// past it), or at once when the fixed-path root moves.
struct alphabet_setting {
    // False forces a read at the next call. It takes the result of copy_text, so a root that could
    // not be stored is not relied on for later comparisons.
    bool known = false;
    bool is_3gpp = false;
    time_t read_s = 0;
    char root[256] = "";
};
alphabet_setting alphabet;
// Null means no caching: the file is read on each conversion and alphabet is left alone.
void (*setting_clock)(struct timeval *tv) = nullptr;

bool read_3gpp_setting()
{
    char value[100] = "";
    if (conf_get_value("/var/config/api.conf", "sevenbit-charset", value, sizeof value) != 1) {
        return false;
    }
    return conf_charset_is_3gpp(value);
}

bool use_3gpp_alphabet()
{
    if (setting_clock == nullptr) {
        return read_3gpp_setting();
    }
    struct timeval now {
    };
    setting_clock(&now);
    const char *root = fixed_path_root();
    // Compares whole seconds for inequality, so a clock set back also causes a read. A value read
    // at 10.9 s is read again at 11.0 s, not at 11.9 s.
    if (!alphabet.known || now.tv_sec != alphabet.read_s || strcmp(root, alphabet.root) != 0) {
        alphabet.is_3gpp = read_3gpp_setting();
        alphabet.read_s = now.tv_sec;
        alphabet.known = copy_text(alphabet.root, root);
    }
    return alphabet.is_3gpp;
}

// low_masks[n] keeps the n lowest bits of an octet and high_masks[n] keeps the rest;
// pack_septets_to_hex joins two codes in one octet with them.
constexpr unsigned char low_masks[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
constexpr unsigned char high_masks[9] = {0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};
constexpr char hex_digits[] = "0123456789abcdef";
constexpr int max_fill_bits = 6;

// Writes two digits and no terminator; callers clear the whole buffer first and rely on that for
// the final zero.
void put_hex_octet(unsigned char octet, char *out)
{
    out[0] = hex_digits[octet >> 4];
    out[1] = hex_digits[octet & 0x0F];
}
} // namespace

int convert_ISO_to_7bit(const char *iso, int iso_len, char *codes_out, size_t out_size)
{
    trace_gate trace;
    const char *function = __func__;
    auto overflow = [&](int line, size_t pos) {
        if (trace.open()) {
            fprintf(
                stderr,
                "debug: %s: %d: %s: Error! 7 bit buffer overflow. pcc_pos: %d, 7 bit buffer size: %d\n",
                source_file, line, function, static_cast<int>(pos), static_cast<int>(out_size));
        }
        return -1;
    };
    if (trace.open()) {
        int shown_len = iso_len > 0 ? iso_len : 0;
        fprintf(
            stderr,
            "debug: %s: %d: %s: converting ISO to 7 bit. sms text: [%.*s], iso size: %d, 7 bit buffer size: %d\n",
            source_file, __LINE__, __func__, shown_len, iso != nullptr ? iso : "", iso_len,
            static_cast<int>(out_size));
    }
    if (codes_out == nullptr || out_size == 0) {
        return overflow(__LINE__, 0);
    }
    if (iso == nullptr) {
        iso_len = 0;
    }
    bool gsm = use_3gpp_alphabet();
    size_t pos = 0;
    for (int i = 0; i < iso_len; ++i) {
        auto byte = static_cast<unsigned char>(iso[i]);
        if (!gsm) {
            codes_out[pos] = static_cast<char>(pccp437_from_iso[byte]);
        } else {
            unsigned char code = gsm_default_from_iso[byte];
            codes_out[pos] = static_cast<char>(code);
            if (code == escape_code) {
                ++pos;
                if (pos >= out_size) {
                    return overflow(__LINE__, pos);
                }
                codes_out[pos] = static_cast<char>(gsm_extension_from_iso[byte]);
                if (trace.open()) {
                    fprintf(
                        stderr,
                        "debug: %s: %d: %s: Escaped special character iso[%d]:[%x] to 1B + pcc[%d]:[%x]\n",
                        source_file, __LINE__, __func__, i, byte, static_cast<int>(pos),
                        gsm_extension_from_iso[byte]);
                }
            }
        }
        ++pos;
        if (pos >= out_size) {
            return overflow(__LINE__, pos);
        }
    }
    codes_out[pos] = '\0';
    return static_cast<int>(pos);
}

void convert_7bit_to_ISO(const char *codes, int count, char *iso_out)
{
    trace_gate trace;
    bool gsm = use_3gpp_alphabet();
    int in = 0;
    int out = 0;
    while (in < count) {
        auto code = static_cast<unsigned char>(codes[in]);
        unsigned char iso = space;
        if (code < seven_bit_codes) {
            iso = gsm ? gsm_default_to_iso[code] : pccp437_to_iso[code];
        }
        // An escape as the last code skips this branch and keeps the space from the default table.
        // In the ASCII variant an escape is just a space, and the code after it is converted on
        // its own.
        if (gsm && code == escape_code && in + 1 < count) {
            ++in;
            auto ext = static_cast<unsigned char>(codes[in]);
            // A second escape here also reads as a space, so two escapes in a row give one space
            // and are both used up.
            iso = ext < seven_bit_codes ? gsm_extension_to_iso[ext] : space;
            if (trace.open()) {
                fprintf(stderr, "debug: %s: %d: %s: Escaped pcc[%d]: 1b %x to ISO: %x\n",
                        source_file, __LINE__, __func__, in, ext, iso);
            }
        }
        iso_out[out] = static_cast<char>(iso);
        ++in;
        ++out;
    }
    iso_out[out] = '\0';
}

void encoding_set_clock(void (*now)(struct timeval *tv))
{
    setting_clock = now;
    // Without this, a new clock showing the same second as the last read would go on using the old
    // value.
    alphabet = {};
}

bool hex_is_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 0 for a non-digit looks the same as the digit 0, so callers that must tell them apart test
// hex_is_digit first, as hex_to_number does.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

// The second character is looked at only when the first is not the terminator. "4f" gives 16 * 4 +
// 15 = 79; a non-hex character counts as 0.
int hex_pair_to_byte(const char *text)
{
    if (text == nullptr || text[0] == '\0' || text[1] == '\0') {
        return 0;
    }
    return 16 * hex_digit_value(text[0]) + hex_digit_value(text[1]);
}

uint32_t hex_to_number(const char *text)
{
    uint32_t value = 0;
    if (text == nullptr) {
        return 0;
    }
    for (const char *p = text; hex_is_digit(*p); ++p) {
        // Unsigned arithmetic wraps, so a longer run keeps its last eight digits: "100000001"
        // gives 1.
        value = value * 16u + static_cast<uint32_t>(hex_digit_value(*p));
    }
    return value;
}

int hex_to_bytes(const char *hex, int hex_len, char *bytes_out, size_t out_size)
{
    int count = hex_len / 2;
    // Rejects a negative hex_len before the casts to size_t below, which would turn it into a huge
    // length.
    if (count < 1 || hex == nullptr || bytes_out == nullptr) {
        return -1;
    }
    // An odd length still needs all its characters present, though the last is not converted:
    // "4a5" with hex_len 3 gives the one byte 0x4A.
    if (strnlen(hex, static_cast<size_t>(hex_len)) < static_cast<size_t>(hex_len) ||
        out_size <= static_cast<size_t>(count)) {
        return -1;
    }
    memset(bytes_out, 0, out_size);
    for (int i = 0; i < count; ++i) {
        bytes_out[i] = static_cast<char>(hex_pair_to_byte(hex + 2 * i));
    }
    return count;
}

int bytes_to_hex(const char *bytes, int count, char *hex_out, size_t out_size)
{
    // A count of 0 is valid even with null bytes and gives an empty string. The negative test
    // comes first because the cast in the size test would wrap.
    if (count < 0 || hex_out == nullptr || (count > 0 && bytes == nullptr) ||
        out_size < 2 * static_cast<size_t>(count) + 1) {
        return -1;
    }
    memset(hex_out, 0, out_size);
    for (int i = 0; i < count; ++i) {
        put_hex_octet(static_cast<unsigned char>(bytes[i]), hex_out + 2 * i);
    }
    return 0;
}

// Fills each octet from its lowest bit; bit is the number of bits already used in it. Codes 0x68
// 0x65 without fill: the first leaves 0x68 with 7 bits used, the second adds its lowest bit as
// 0x80 to complete e8, and its other six bits, 0x32, start the next octet, giving "e832".
int pack_septets_to_hex(const char *codes, int count, int fill_bits, char *hex_out, size_t out_size)
{
    if (codes == nullptr || hex_out == nullptr || count < 0 || fill_bits < 0 ||
        fill_bits > max_fill_bits) {
        return -1;
    }
    // Codes that contain 0x00 need an explicit count, because strlen would stop there.
    if (count == 0) {
        count = static_cast<int>(strlen(codes));
    }
    // Fill bits can need one octet more than the codes when there are fewer codes than
    // fill bits, so the room the octets need is checked as well as the usual 2n + 1.
    size_t octets = (static_cast<size_t>(fill_bits) + 7 * static_cast<size_t>(count) + 7) / 8;
    // One code after 6 fill bits takes (6 + 7 + 7) / 8 = 2 octets and so 5 bytes, where 2n + 1
    // gives only 3.
    if (out_size < 2 * static_cast<size_t>(count) + 1 || out_size < 2 * octets + 1) {
        return -1;
    }
    memset(hex_out, 0, out_size);
    size_t out = 0;
    int bit = fill_bits;
    unsigned char octet = 0;
    for (int i = 0; i < count; ++i) {
        unsigned char code = static_cast<unsigned char>(codes[i]) & 0x7F;
        octet = static_cast<unsigned char>((octet & low_masks[bit]) |
                                           ((code << bit) & high_masks[bit]));
        // The number of code bits this octet had room for; taken before bit moves on, because the
        // carry into the next octet is shifted by it.
        int placed = 8 - bit;
        bit += 7;
        if (bit >= 8) {
            put_hex_octet(octet, hex_out + out);
            out += 2;
            bit -= 8;
            octet = static_cast<unsigned char>((code >> placed) & low_masks[bit]);
        }
    }
    // Writes the last, partly filled octet with zeros in its upper bits. Eight codes without fill
    // end exactly on the seventh octet, and nothing is left to write.
    if (bit != 0) {
        put_hex_octet(octet, hex_out + out);
    }
    return 0;
}

// Reverses pack_septets_to_hex. From "e832", the first code is 0xE8 & 0x7F = 0x68; the second
// takes the bit left over, 1, and adds 0x32 << 1 = 0x64, giving 0x65.
int unpack_septets_from_hex(const char *hex, int count, int fill_bits, char *codes_out,
                            size_t out_size)
{
    if (hex == nullptr || codes_out == nullptr || count < 1 || fill_bits < 0 ||
        fill_bits > max_fill_bits || out_size < static_cast<size_t>(count) + 1) {
        return -1;
    }
    memset(codes_out, 0, out_size);
    const char *p = hex;
    // Bits of the current octet not yet taken, from bit position `bit` upwards.
    unsigned int octet = 0;
    // 8 means the current octet is used up, so the first pass loads one.
    int bit = 8;
    bool first = true;
    for (int i = 0; i < count; ++i) {
        if (bit >= 8) {
            if (*p == '\0') {
                return -1;
            }
            octet = static_cast<unsigned int>(hex_pair_to_byte(p));
            // A lone last digit moves p by one only, so that it stops on the terminator instead of
            // passing it.
            p += p[1] == '\0' ? 1 : 2;
            bit = first ? fill_bits : 0;
            first = false;
        }
        unsigned int code = octet >> bit;
        int taken = 8 - bit;
        // Fewer than 7 bits are left, so the code runs on into the next octet; bit then records
        // how many of that octet's low bits it used.
        if (taken < 7) {
            if (*p == '\0') {
                return -1;
            }
            octet = static_cast<unsigned int>(hex_pair_to_byte(p));
            p += p[1] == '\0' ? 1 : 2;
            code |= octet << taken;
            bit = 7 - taken;
        } else {
            bit += 7;
        }
        // Drops the bits of the following code that came along with the octet.
        codes_out[i] = static_cast<char>(code & 0x7F);
    }
    return count;
}
