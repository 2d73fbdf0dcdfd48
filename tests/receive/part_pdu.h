// SMS-DELIVER PDUs of the parts of a long message, as the network delivers them: for tests
// that need the simulated modem to push or store such parts, and the process figures. A
// part that cannot be built gives an empty text.
#pragma once
#include <cstdio>
#include <string>

#include "common-quillpost/encoding.h"

// One part of a long message as the network delivers it.
struct part_spec {
    int ref;
    int ref_bits; // 8 or 16
    int count;
    int seq;
    int dcs;          // 0 (7-bit codes), 4 (bytes) or 8 (UCS-2 as hex)
    std::string data; // 7-bit codes, bytes, or the hex digits of the UCS-2 octets
    std::string from_digits = "12345";
};

inline std::string hex_of(const std::string &bytes)
{
    std::string out(2 * bytes.size() + 1, '\0');
    if (bytes_to_hex(bytes.data(), static_cast<int>(bytes.size()), out.data(), out.size()) != 0) {
        return "";
    }
    out.resize(2 * bytes.size());
    return out;
}

// The SMS-DELIVER PDU (empty service-centre field first) with its concatenation header.
inline std::string part_pdu(const part_spec &p)
{
    std::string udh = p.ref_bits == 8 ? std::string{0x00, 0x03, static_cast<char>(p.ref)}
                                      : std::string{0x08, 0x04, static_cast<char>(p.ref >> 8),
                                                    static_cast<char>(p.ref & 0xff)};
    udh += static_cast<char>(p.count);
    udh += static_cast<char>(p.seq);
    udh.insert(udh.begin(), static_cast<char>(udh.size()));
    int header_octets = static_cast<int>(udh.size());
    std::string ud;
    int udl = 0;
    if (p.dcs == 0) {
        int header_septets = (8 * header_octets + 6) / 7;
        int fill = 7 * header_septets - 8 * header_octets;
        std::string packed(2 * p.data.size() + 8, '\0');
        if (pack_septets_to_hex(p.data.data(), static_cast<int>(p.data.size()), fill, packed.data(),
                                packed.size()) != 0) {
            return "";
        }
        ud = hex_of(udh) + packed.c_str();
        udl = header_septets + static_cast<int>(p.data.size());
    } else if (p.dcs == 4) {
        ud = hex_of(udh + p.data);
        udl = header_octets + static_cast<int>(p.data.size());
    } else {
        ud = hex_of(udh) + p.data;
        udl = header_octets + static_cast<int>(p.data.size() / 2);
    }
    std::string digits = p.from_digits;
    std::string swapped;
    for (size_t i = 0; i < digits.size(); i += 2) {
        swapped += i + 1 < digits.size() ? digits[i + 1] : 'F';
        swapped += digits[i];
    }
    char head[64];
    snprintf(head, sizeof head, "0044%02X91", static_cast<unsigned>(digits.size()));
    char tail[64];
    snprintf(tail, sizeof tail, "00%02X42102011321500%02X", static_cast<unsigned>(p.dcs),
             static_cast<unsigned>(udl));
    return std::string(head) + swapped + tail + ud;
}
