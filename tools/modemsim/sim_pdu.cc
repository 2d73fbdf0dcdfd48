// Text helpers and the PDU builder shared by the parts of the simulated modem.
#include "tools/modemsim/sim_modem.h"
#include "tools/modemsim/sim_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace sim_text
{

std::string upper(std::string s)
{
    for (char &c : s) {
        // toupper is undefined for negative values, so bytes from 0x80 up go through unsigned char
        // first.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// An empty prefix matches every text.
bool starts_with_nocase(const std::string &text, const std::string &prefix)
{
    if (prefix.size() > text.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (toupper(static_cast<unsigned char>(text[i])) !=
            toupper(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Whole-string decimal integer.
bool parse_int(const std::string &s, int *out)
{
    // At most nine characters, sign included, keeps the value within int for atoi below. On every
    // failure *out stays untouched.
    if (s.empty() || s.size() > 9) {
        return false;
    }
    size_t i = (s[0] == '-') ? 1 : 0;
    if (i == s.size()) {
        return false;
    }
    for (size_t k = i; k < s.size(); ++k) {
        if (!isdigit(static_cast<unsigned char>(s[k]))) {
            return false;
        }
    }
    *out = atoi(s.c_str());
    return true;
}

// Removes one outer pair only; a lone quote character is too short to be a pair and stays.
std::string unquote(const std::string &s)
{
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        return s.substr(1, s.size() - 2);
    }
    return s;
}

// Splits on commas that are not inside double quotes; quotes are kept.
std::vector<std::string> split_args(const std::string &s)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : s) {
        if (c == '"') {
            quoted = !quoted;
        }
        if (c == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last field is pushed even when empty, so an empty string gives one empty field and "1,"
    // gives two.
    out.push_back(cur);
    return out;
}

std::string line(const std::string &text)
{
    return "\r\n" + text + "\r\n";
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// Only the low eight bits are kept: 300 (0x12C) gives "2C".
std::string hex_byte(int v)
{
    return hex_of(std::string(1, static_cast<char>(v & 0xFF)));
}

// True for an empty string as well, so callers that need content check the size themselves.
bool is_hex_text(const std::string &s)
{
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Each byte becomes one code unit with a zero high octet: "A" gives "0041".
std::string ucs2_hex_of(const std::string &bytes)
{
    std::string out;
    for (char c : bytes) {
        out += "00" + hex_byte(static_cast<unsigned char>(c));
    }
    return out;
}

// The reverse of ucs2_hex_of. One code unit above 00FF fits no single byte and fails the whole
// text; *out is written only on success.
bool bytes_of_ucs2_hex(const std::string &hex, std::string *out)
{
    if (hex.size() % 4 != 0 || !is_hex_text(hex)) {
        return false;
    }
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 4) {
        long c = strtol(hex.substr(i, 4).c_str(), nullptr, 16);
        if (c > 0xFF) {
            return false;
        }
        bytes += static_cast<char>(c);
    }
    *out = bytes;
    return true;
}

// Digits as swapped semi-octets, an odd count filled with F.
std::string swapped_digits(const std::string &digits)
{
    std::string d = digits;
    // The filler makes d[i + 1] valid for the last pair: "12345" becomes "12345F" and comes out as
    // "2143F5".
    if (d.size() % 2 != 0) {
        d += 'F';
    }
    std::string out;
    for (size_t i = 0; i < d.size(); i += 2) {
        out += d[i + 1];
        out += d[i];
    }
    return out;
}

// fill: zero bits in front, that align the septets after a user data header.
std::string pack_septets(const std::string &septets, int fill = 0)
{
    std::string out;
    unsigned acc = 0;
    int bits = fill;
    for (unsigned char c : septets) {
        // Septets are laid down from the lowest bit up, each starting where the previous one
        // ended. "hi" (68 69) gives 0x34E8 in the accumulator, so E8 goes out and 34 remains for
        // the final octet. The top bit of a character is dropped.
        acc |= static_cast<unsigned>(c & 0x7F) << bits;
        bits += 7;
        while (bits >= 8) {
            out += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    }
    // Leftover bits go out zero-padded. With a non-zero fill and no text this still writes one
    // octet, which user_data_field has already counted as a header septet.
    if (bits > 0) {
        out += static_cast<char>(acc & 0xFF);
    }
    return out;
}

bool all_digits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Address field: length, type, value. Numbers give the digit count; anything else is an
// alphanumeric address (7-bit packed, the length counted in semi-octets).
std::string address_field(const std::string &address, int type)
{
    std::string digits = (!address.empty() && address[0] == '+') ? address.substr(1) : address;
    // An empty address, or a lone "+", takes the numeric path and becomes length 0 and a type
    // without digits. "+12345" gives 05 91 2143F5: the length is 5 digits, not the 3 octets they
    // fill.
    if (all_digits(digits) || digits.empty()) {
        int t = type >= 0 ? type : (!address.empty() && address[0] == '+' ? 145 : 129);
        return hex_byte(static_cast<int>(digits.size())) + hex_byte(t) + swapped_digits(digits);
    }
    std::string packed = pack_septets(address);
    // Seven bits a character, rounded up to units of four bits: "Hello" has 35 bits and so 9
    // semi-octets. The type passed in is not used here; the field carries D0.
    int semi_octets = static_cast<int>((address.size() * 7 + 3) / 4);
    return hex_byte(semi_octets) + hex_byte(0xD0) + hex_of(packed);
}

std::string sca_field(const std::string &sca, int tosca)
{
    if (sca.empty()) {
        return "00";
    }
    std::string digits = sca[0] == '+' ? sca.substr(1) : sca;
    std::string value = swapped_digits(digits);
    // Unlike address_field, the length counts octets and includes the type: "+4911" with type 145
    // gives 03 91 9411.
    return hex_byte(static_cast<int>(1 + value.size() / 2)) + hex_byte(tosca) + value;
}

// "yy/MM/dd,hh:mm:ss+zz" as the 7 octets of a service-centre time stamp.
std::string scts_field(const std::string &ts)
{
    std::string digits;
    for (size_t i = 0; i < ts.size() && i < 17; ++i) {
        if (isdigit(static_cast<unsigned char>(ts[i]))) {
            digits += ts[i];
        }
    }
    // Pads or cuts to twelve digits, so the date and time fill exactly six octets whatever the
    // input. "24/01/02,10:11:12" becomes 421020011121.
    digits.resize(12, '0');
    std::string out = swapped_digits(digits);
    int quarters = 0;
    bool negative = false;
    // The sign sits at index 17 with two digits behind it; a shorter stamp gets zone 0.
    if (ts.size() >= 20) {
        negative = ts[17] == '-';
        quarters = atoi(ts.substr(18, 2).c_str());
    }
    // The zone counts quarter hours with its digits swapped like the others, and the sign shares
    // the nibble of the tens: +04 gives 40, -32 gives 2B.
    int tz = ((quarters % 10) << 4) | (quarters / 10) | (negative ? 0x08 : 0);
    return out + hex_byte(tz);
}

// In the groups 0x00 to 0x7F bits 2 and 3 choose the alphabet, and their reserved value 3 falls
// back to 7-bit. In group 0xF0 bit 2 alone decides, so 0xF5 is 8-bit. Groups not handled here
// count as 7-bit.
alphabet_kind alphabet_of(int dcs)
{
    int group = dcs & 0xC0;
    if (group == 0x00 || group == 0x40) {
        int a = (dcs >> 2) & 0x03;
        return a == 1 ? ALPHABET_8BIT : a == 2 ? ALPHABET_UCS2 : ALPHABET_7BIT;
    }
    if ((dcs & 0xF0) == 0xF0) {
        return (dcs & 0x04) != 0 ? ALPHABET_8BIT : ALPHABET_7BIT;
    }
    if ((dcs & 0xF0) == 0xE0) {
        return ALPHABET_UCS2;
    }
    return ALPHABET_7BIT;
}

std::string user_data_field(const sim_sms &sms)
{
    // The header's own length octet goes in front and is counted in octets below: "0003A70301"
    // becomes 050003A70301, six octets.
    std::string header =
        sms.udh.empty() ? "" : hex_byte(static_cast<int>(sms.udh.size() / 2)) + upper(sms.udh);
    int octets = static_cast<int>(header.size() / 2);
    switch (alphabet_of(sms.dcs)) {
    case ALPHABET_7BIT: {
        // Text after a header must start on a septet boundary. Six header octets are 48 bits, so
        // one fill bit makes 49, or 7 septets, and "hi" brings the length to 9. The outer modulo
        // turns a fill of 7 into 0 when the header already ends on a boundary or is absent.
        int fill = (7 - (octets * 8) % 7) % 7;
        int septets = (octets * 8 + fill) / 7 + static_cast<int>(sms.text.size());
        return hex_byte(septets) + header + hex_of(pack_septets(sms.text, fill));
    }
    case ALPHABET_8BIT:
        return hex_byte(octets + static_cast<int>(sms.text.size())) + header + hex_of(sms.text);
    case ALPHABET_UCS2:
        // The text is already hex here, so two characters make one octet and it is copied rather
        // than encoded.
        return hex_byte(octets + static_cast<int>(sms.text.size() / 2)) + header + upper(sms.text);
    }
    return "00";
}

// Any status not listed gives 0, the number of "REC UNREAD".
int pdu_status_number(const std::string &status)
{
    if (status == "REC READ") {
        return 1;
    }
    if (status == "STO UNSENT") {
        return 2;
    }
    if (status == "STO SENT") {
        return 3;
    }
    return 0;
}

bool is_submit_status(const std::string &status)
{
    return status == "STO UNSENT" || status == "STO SENT";
}

// The TPDU octet count of a PDU with its service-centre field, or -1 when it is no PDU.
int tpdu_length(const std::string &pdu)
{
    if (pdu.size() < 2 || pdu.size() % 2 != 0 || !is_hex_text(pdu)) {
        return -1;
    }
    int sca_len = static_cast<int>(strtol(pdu.substr(0, 2).c_str(), nullptr, 16));
    int total = static_cast<int>(pdu.size() / 2);
    // Takes off the length octet and the service centre it announces. A length that leaves nothing
    // behind it makes the PDU invalid.
    int len = total - 1 - sca_len;
    return len > 0 ? len : -1;
}

// Why a PDU written after AT+CMGS=<length> is no SMS-SUBMIT of that length ("" when it is).
std::string submit_pdu_problem(const std::string &pdu, int announced)
{
    int tpdu = tpdu_length(pdu);
    if (tpdu < 0) {
        return "the PDU is no hex text with a service-centre field";
    }
    if (tpdu != announced) {
        return "the PDU holds " + std::to_string(tpdu) + " octets after its service centre, " +
               std::to_string(announced) + " were announced";
    }
    std::vector<int> o;
    for (size_t i = 0; i < pdu.size(); i += 2) {
        o.push_back(static_cast<int>(strtol(pdu.substr(i, 2).c_str(), nullptr, 16)));
    }
    if (o.empty()) {
        return "the PDU is empty";
    }
    // p is the index of the first TPDU octet. tpdu_length has already ensured that at least one
    // octet lies there.
    size_t p = 1 + static_cast<size_t>(o.front());
    auto need = [&](size_t n) { return p + n <= o.size(); };
    // Covers the first octet, the message reference and the address length, all read before the
    // next check.
    if (!need(3)) {
        return "the PDU ends in its header";
    }
    int fo = o[p];
    if ((fo & 0x03) != 0x01) {
        return "the first octet is no SMS-SUBMIT";
    }
    p += 2; // first octet, message reference
    // The address length counts semi-octets, so 5 digits take 3 octets.
    size_t da_octets = (static_cast<size_t>(o[p]) + 1) / 2;
    p += 2 + da_octets; // length, type, digits
    int vpf = (fo >> 3) & 0x03;
    // No validity period, one octet for the relative format, seven for the other two.
    size_t vp_octets = vpf == 0 ? 0 : vpf == 2 ? 1 : 7;
    // p now stands at the protocol identifier; this makes the coding scheme, validity period and
    // user data length readable, and keeps the subtraction below from wrapping.
    if (!need(2 + vp_octets + 1)) {
        return "the PDU ends in its header";
    }
    int dcs = o[p + 1];
    p += 2 + vp_octets;
    int udl = o[p++];
    // For 7-bit data the length counts septets, rounded up to whole octets: 9 septets are 63 bits
    // and need 8.
    size_t ud_octets = alphabet_of(dcs) == ALPHABET_7BIT ? (static_cast<size_t>(udl) * 7 + 7) / 8
                                                         : static_cast<size_t>(udl);
    // The match must be exact, so surplus octets at the end are refused as well as missing ones.
    if (o.size() - p != ud_octets) {
        return "the user data length " + std::to_string(udl) + " wants " +
               std::to_string(ud_octets) + " octets, the PDU holds " + std::to_string(o.size() - p);
    }
    return "";
}

std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        // Ctrl-Z and ESC are tested before the general control-character case, which would
        // otherwise show them as hex. Bytes from 0x80 up pass unchanged.
        if (c == static_cast<unsigned char>(ctrl_z)) {
            out += "<Ctrl-Z>";
        } else if (c == static_cast<unsigned char>(esc)) {
            out += "<ESC>";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "<%02X>", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An explicit type wins; otherwise the leading "+" decides, by the same rule as in address_field.
int address_type(const sim_sms &sms)
{
    if (sms.tooa >= 0) {
        return sms.tooa;
    }
    return (!sms.from.empty() && sms.from[0] == '+') ? 145 : 129;
}

std::string quoted(const std::string &s)
{
    return "\"" + s + "\"";
}

// An empty alpha gives nothing at all, not a pair of quotes.
std::string alpha_field(const sim_sms &sms)
{
    return sms.alpha.empty() ? std::string() : quoted(sms.alpha);
}
} // namespace sim_text

using namespace sim_text;

std::string sim_modem::build_pdu(const sim_sms &sms)
{
    std::string out = sca_field(sms.sca, sms.tosca);
    if (is_submit_status(sms.status)) {
        // 0x51 is 0x11 plus the header bit 0x40, which tells the reader that the user data starts
        // with a header.
        out += sms.udh.empty() ? "11" : "51"; // SMS-SUBMIT, relative validity period
        out += "00";                          // message reference
        out += address_field(sms.from, sms.tooa);
        out += hex_byte(sms.pid) + hex_byte(sms.dcs);
        // The single validity octet that the relative format in the first octet calls for; without
        // it the user data length would be read from the wrong place.
        out += "A7";
    } else {
        // Clearing the two lowest bits forces the SMS-DELIVER type whatever fo says. The default 4
        // gives 04, or 44 with a header.
        out += hex_byte((sms.fo & 0xFC) | (sms.udh.empty() ? 0 : 0x40)); // SMS-DELIVER
        out += address_field(sms.from, sms.tooa);
        out += hex_byte(sms.pid) + hex_byte(sms.dcs);
        out += scts_field(sms.timestamp);
    }
    return out + user_data_field(sms);
}
