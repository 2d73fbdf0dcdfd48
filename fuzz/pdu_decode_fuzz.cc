// Received PDUs as a modem hands them over: the pure SMS-DELIVER decoder, the result-line
// scanner, the field parsers, and the three entry points that hand the message on (the
// pushed one acknowledged to a modem that answers "OK"). Input: one flag byte, then the text.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "daemon/pdu/pdu_decode.h"
#include "daemon/receive/pdu_receive.h"
#include "fuzz/pdu_support.h"

namespace
{
pdu_fuzz::environment *env = nullptr;

void check_deliver(const char *tpdu)
{
    pdu_deliver out{};
    int rc = pdu_decode_deliver(tpdu, &out);
    if (rc == 1) {
        if (out.text_len < 0 || static_cast<size_t>(out.text_len) >= sizeof out.text ||
            memchr(out.address, '\0', sizeof out.address) == nullptr ||
            memchr(out.date, '\0', sizeof out.date) == nullptr ||
            memchr(out.time, '\0', sizeof out.time) == nullptr || out.text[out.text_len] != '\0' ||
            out.enctype < 0 || out.enctype > 2) {
            abort();
        }
    } else if (rc != PDU_DECODE_COMPRESSED && rc != PDU_DECODE_FAILED &&
               rc != PDU_DECODE_BAD_TEXT) {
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
    if (size < 1 || size > 4096) {
        return 0;
    }
    uint8_t flags = data[0];
    pdu_fuzz::exact_buffer text(data + 1, size - 1, true);
    env->use_3gpp((flags & 0x80) != 0);
    switch (flags & 7) {
    case 0:
        check_deliver(text.get());
        break;
    case 1: {
        int len = 0;
        bool read = false;
        const char *tpdu = pdu_find_tpdu(
            text.get(), (flags & 8) ? "+CMGR:" : "+CMT:", (flags & 8) ? 2 : 1, &len, &read);
        if (tpdu != nullptr) {
            if (tpdu < text.get() || tpdu > text.get() + (size - 1) || len < 13) {
                abort();
            }
            check_deliver(tpdu);
        }
        break;
    }
    case 2: {
        // The field parsers on unterminated text of the input's length.
        size_t n = size - 1;
        pdu_fuzz::exact_buffer raw(data + 1, n, false);
        char out[64];
        int count = static_cast<int>(n) - ((flags >> 3) & 3);
        // Reads 2 * ceil(count / 2) characters: only ask for what the buffer holds.
        if (count >= 0 && 2 * ((static_cast<size_t>(count) + 1) / 2) <= n) {
            (void)PDU_parse_phonenumber(raw.get(), count, out,
                                        static_cast<size_t>((flags >> 3) & 15) * 4 + 2);
        }
        // Date and time stop at a terminator: give them terminated text.
        (void)PDU_parse_date(text.get(), out, sizeof out);
        (void)PDU_parse_time(text.get(), out, 9 + ((flags >> 3) & 1));
        break;
    }
    case 3:
        env->begin_input();
        (void)PDU_parse_msg_data(text.get());
        break;
    case 4:
    case 5:
        env->begin_input();
        (void)PDU_CMT_parse_msg(text.get());
        break;
    default:
        env->begin_input();
        (void)PDU_CMGR_parse_message(text.get());
        break;
    }
    return 0;
}
