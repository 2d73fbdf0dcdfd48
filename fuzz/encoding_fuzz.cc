// The alphabet, hex and septet functions with random inputs and buffer sizes. Every buffer is
// a heap block of exactly the size passed, so a write or read past it is a report; results
// are checked against the contracts (counts, round trips).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common-quillpost/encoding.h"
#include "fuzz/pdu_support.h"

namespace
{
pdu_fuzz::environment *env = nullptr;

// A size of 0 still gets a one-byte allocation, but size stays 0, so the function under test is
// told it has no room.
struct block {
    explicit block(size_t n) : size(n), p(static_cast<char *>(malloc(n > 0 ? n : 1))) {}
    ~block()
    {
        free(p);
    }
    block(const block &) = delete;
    block &operator=(const block &) = delete;
    size_t size;
    char *p;
};

void iso_to_7bit(const std::string &text, size_t out_size)
{
    pdu_fuzz::exact_buffer iso(text.data(), text.size(), false);
    block out(out_size);
    int n = convert_ISO_to_7bit(iso.get(), static_cast<int>(text.size()), out.p, out.size);
    if (n >= 0) {
        // Each byte becomes one code or an escape pair, so 3 bytes yield 3 to 6 codes. The range
        // test on n comes first so that reading out.p[n] stays inside the block.
        if (static_cast<size_t>(n) >= out_size || out.p[n] != '\0' ||
            static_cast<size_t>(n) < text.size() || static_cast<size_t>(n) > 2 * text.size()) {
            abort();
        }
        // Back to ISO: one byte per code or escape pair, never more than the codes.
        block back(static_cast<size_t>(n) + 1);
        convert_7bit_to_ISO(out.p, n, back.p);
        // Only termination within the block is checked here; the text is not compared with the
        // original.
        if (strnlen(back.p, back.size) >= back.size && back.size > 0) {
            abort();
        }
    }
}

void seven_to_iso(const std::string &codes)
{
    pdu_fuzz::exact_buffer in(codes.data(), codes.size(), false);
    block out(codes.size() + 1);
    convert_7bit_to_ISO(in.get(), static_cast<int>(codes.size()), out.p);
}

void hex_functions(const std::string &text, int hex_len, size_t out_size)
{
    pdu_fuzz::exact_buffer hex(text.data(), text.size(), true);
    (void)hex_to_number(hex.get());
    (void)hex_pair_to_byte(hex.get());
    block bytes(out_size);
    int n = hex_to_bytes(hex.get(), hex_len, bytes.p, bytes.size);
    if (n >= 0) {
        // Two digits make one byte, so an odd hex_len of 7 must give 3 bytes, with the terminator
        // after them.
        if (n != hex_len / 2 || static_cast<size_t>(n) >= out_size || bytes.p[n] != '\0') {
            abort();
        }
        block again(2 * static_cast<size_t>(n) + 1);
        if (bytes_to_hex(bytes.p, n, again.p, again.size) != 0) {
            abort();
        }
        for (int i = 0; i < 2 * n; ++i) {
            // Digits are compared by value, so the case of a letter does not matter; positions
            // that held no hex digit in the input are skipped.
            bool same = hex_digit_value(again.p[i]) == hex_digit_value(hex.get()[i]) ||
                        !hex_is_digit(hex.get()[i]);
            if (!same) {
                abort();
            }
        }
    }
    pdu_fuzz::exact_buffer raw(text.data(), text.size(), false);
    block h(out_size);
    if (bytes_to_hex(raw.get(), static_cast<int>(text.size()), h.p, h.size) == 0 &&
        strlen(h.p) != 2 * text.size()) {
        abort();
    }
}

void septets(const std::string &text, int count, int fill, size_t out_size)
{
    // pack_septets_to_hex reads count codes, or up to the terminator when count is 0.
    pdu_fuzz::exact_buffer codes(text.data(), text.size(), count == 0);
    if (count > static_cast<int>(text.size())) {
        count = static_cast<int>(text.size());
    }
    block packed(out_size);
    if (pack_septets_to_hex(codes.get(), count, fill, packed.p, packed.size) != 0) {
        return;
    }
    int real = count != 0 ? count : static_cast<int>(strlen(codes.get()));
    // Fill bits plus 7 bits a code, rounded up to whole bytes: fill 1 and 8 codes make 57 bits, so
    // 8 bytes or 16 digits.
    size_t digits = 2 * ((static_cast<size_t>(fill) + 7 * static_cast<size_t>(real) + 7) / 8);
    if (strlen(packed.p) != digits) {
        abort();
    }
    if (real < 1) {
        return;
    }
    pdu_fuzz::exact_buffer hex(packed.p, digits, true);
    block back(static_cast<size_t>(real) + 1);
    if (unpack_septets_from_hex(hex.get(), real, fill, back.p, back.size) != real) {
        abort();
    }
    for (int i = 0; i < real; ++i) {
        // Packing keeps seven bits of a code, so 0xC1 must come back as 0x41.
        if (back.p[i] != (codes.get()[i] & 0x7F)) {
            abort();
        }
    }
}

void unpack_any(const std::string &text, int count, int fill, size_t out_size)
{
    pdu_fuzz::exact_buffer hex(text.data(), text.size(), true);
    block out(out_size);
    int n = unpack_septets_from_hex(hex.get(), count, fill, out.p, out.size);
    // The digits, count and fill are arbitrary here, so a refusal with -1 is as valid as the full
    // count; a partial count is not.
    if (n != -1 && n != count) {
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    env = new pdu_fuzz::environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > 4096) {
        return 0;
    }
    uint8_t mode = data[0];
    int a = static_cast<int>(static_cast<int8_t>(data[1]));
    // With data[2] = 20 and data[3] = 0x53 this is 20 * 4 = 80, and fill below is 5. A zero
    // data[2] tests an output size of 0.
    size_t out_size = static_cast<size_t>(data[2]) * (1u + (data[3] & 15));
    std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
    env->use_3gpp((mode & 0x80) != 0);
    int fill = (data[3] >> 4) % 8; // 7 is out of range and must be refused
    switch (mode & 7) {
    case 0:
        iso_to_7bit(text, out_size);
        break;
    case 1:
        seven_to_iso(text);
        break;
    case 2:
        // A negative a turns into a length from two below to one above the text size: for 10
        // characters, -4 gives 8 and -1 gives 11.
        hex_functions(text, a < 0 ? static_cast<int>(text.size()) + (a & 3) - 2 : a, out_size);
        break;
    case 3:
    case 4:
        // Bit 3 of mode selects count 0, where the terminator ends the codes; otherwise the count
        // is the text size less 0 to 7.
        septets(text, (mode & 8) ? 0 : static_cast<int>(text.size()) - (a & 7), fill, out_size);
        break;
    default:
        unpack_any(text, a, fill, out_size);
        break;
    }
    return 0;
}
