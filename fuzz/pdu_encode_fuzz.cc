// SMS-SUBMIT encoding of send jobs with odd texts, encodings and numbers. Two modes, by the
// first byte: a span described by raw fuzzed fields (any positions, counts and buffer size),
// or a whole job sent span by span through PDU_format_data as the send queue does, which must
// cover the text exactly once in the span count that span_total_of_text promised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "common-quillpost/encoding.h"
#include "common-quillpost/text.h"
#include "daemon/pdu/pdu_decode.h"
#include "daemon/pdu/pdu_encode.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/pdumode_submit.h"
#include "fuzz/pdu_support.h"

namespace
{
pdu_fuzz::environment *env = nullptr;

struct reader {
    const uint8_t *p;
    size_t left;
    uint8_t byte()
    {
        if (left == 0) {
            return 0;
        }
        --left;
        return *p++;
    }
    int word()
    {
        int hi = byte();
        return static_cast<int>(static_cast<int16_t>((hi << 8) | byte()));
    }
    std::string take(size_t n)
    {
        n = n < left ? n : left;
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

// Hex digits then Ctrl-Z then the terminator, inside out_size.
void check_pdu(const char *out, size_t out_size)
{
    size_t len = strnlen(out, out_size);
    if (len >= out_size || len < 3 || out[len - 1] != '\x1a') {
        abort();
    }
    for (size_t i = 0; i + 1 < len; ++i) {
        if (!hex_is_digit(out[i])) {
            abort();
        }
    }
}

// Turns the SMS-SUBMIT of one span into the SMS-DELIVER a phone would receive and decodes
// it: the text, marker included, and the destination must come back as they were sent.
void check_round_trip(const char *pdu, const sendqueue_node &node, int span_len)
{
    // The address field holds at most 20 digits; longer destinations (which the modem
    // refuses) are sent as they are and not read back.
    const char *number = node.send_number[0] == '+' ? node.send_number + 1 : node.send_number;
    if (strlen(number) > 20) {
        return;
    }
    std::string s(pdu, strlen(pdu) - 1); // no Ctrl-Z
    auto octet = [&](size_t at) { return hex_pair_to_byte(s.c_str() + at); };
    int first = octet(2);
    size_t pos = 6; // service centre, first octet, message reference
    int addr_len = octet(pos);
    size_t addr_digits = 2 * ((static_cast<size_t>(addr_len) + 1) / 2);
    std::string deliver = (first & 0x40) ? "44" : "04";
    deliver += s.substr(pos, 4 + addr_digits);
    pos += 4 + addr_digits;
    deliver += s.substr(pos, 4); // protocol identifier, coding
    deliver += "42102011321500";
    deliver += s.substr(pos + 4);
    pdu_deliver got{};
    if (pdu_decode_deliver(deliver.c_str(), &got) != 1) {
        abort();
    }
    if (strcmp(got.address, number) != 0) {
        abort();
    }
    bool multi = node.total_spans > 1;
    std::string units;
    if (multi && node.pdu_combine_send != 1) {
        char marker[64];
        if (span_marker_format(node.enctype, node.span, node.total_spans, marker, sizeof marker) <
            0) {
            abort();
        }
        units = marker;
    }
    units.append(node.sms_text + node.span_pos, static_cast<size_t>(span_len));
    if (node.enctype == 0) {
        std::string iso(units.size() + 1, '\0');
        convert_7bit_to_ISO(units.data(), static_cast<int>(units.size()), iso.data());
        if (strcmp(got.text, iso.c_str()) != 0) {
            abort();
        }
    } else if (node.enctype == 1) {
        if (got.text_len != static_cast<int>(units.size()) ||
            memcmp(got.text, units.data(), units.size()) != 0) {
            abort();
        }
    } else {
        if (got.text_len != static_cast<int>(units.size()) ||
            strncasecmp(got.text, units.c_str(), units.size()) != 0) {
            abort();
        }
    }
}

void raw_span(reader &r)
{
    uint8_t f = r.byte();
    pdu_span_input in{};
    std::string number = r.take(r.byte() % 40);
    in.number = number.c_str();
    in.enctype = static_cast<int>(r.byte() % 6) - 1;
    in.span_pos = r.word();
    in.max_span_len = r.word();
    in.total_spans = r.word();
    in.span = r.word();
    in.pdu_ref = r.word();
    in.combine = (f & 1) != 0;
    size_t out_size = 150 + static_cast<size_t>(r.byte()) * 4;
    std::string text = r.take(r.left);
    // An exact heap copy: a read past the text is a report.
    pdu_fuzz::exact_buffer t(text.data(), text.size(), false);
    in.text = t.get();
    in.text_len = (f & 2) ? static_cast<int>(text.size()) : static_cast<int>(text.size()) / 2;
    char *out = static_cast<char *>(malloc(out_size));
    int span_len = -7;
    if (pdu_format_span(in, out, out_size, &span_len) == 1) {
        check_pdu(out, out_size);
        if (span_len < 0 || span_len > in.text_len - in.span_pos) {
            abort();
        }
    } else if (span_len != -7) {
        abort();
    }
    free(out);
}

void whole_job(reader &r)
{
    uint8_t f = r.byte();
    int enctype = f % 3;
    bool combine = (f & 4) != 0;
    env->use_3gpp((f & 8) != 0);
    std::string number = r.take(r.byte() % 52);
    std::string text = r.take(r.left);
    std::string units;
    if (enctype == 0) {
        std::string codes(2 * text.size() + 1, '\0');
        int n = convert_ISO_to_7bit(text.data(), static_cast<int>(text.size()), codes.data(),
                                    codes.size());
        if (n < 0) {
            abort(); // twice the text always holds its codes
        }
        units.assign(codes.data(), static_cast<size_t>(n));
    } else if (enctype == 1) {
        units = text;
    } else {
        for (char c : text) {
            units += "0123456789abcdef"[static_cast<unsigned char>(c) & 15];
        }
        if (units.size() % 2 != 0) {
            units.pop_back();
        }
    }
    if (units.empty()) {
        return;
    }
    int total = span_total_of_text(units.data(), static_cast<int>(units.size()), enctype, combine);
    if (total < 1 || total > (combine ? span_header_max_spans : 999)) {
        return;
    }
    env->begin_input();
    sendqueue_node node{};
    // The job keeps its text in a heap block of exactly its units.
    (void)node.sms_text.assign(units.data(), units.size());
    node.sms_len = static_cast<int>(units.size());
    node.enctype = enctype;
    node.total_spans = total;
    node.max_span_len = span_max_len(enctype);
    node.span = 1;
    node.span_pdu_ref = f >> 4;
    node.pdu_combine_send = combine ? 1 : 0;
    node.pdu_mode_status = 1;
    copy_text(node.send_number, std::string(number.c_str()).substr(0, 50).c_str());
    bool dialable = false;
    for (char c : std::string(node.send_number)) {
        dialable = dialable || (c >= '0' && c <= '9');
    }
    char out[512];
    for (; node.span <= total; ++node.span) {
        int rc = PDU_format_data(out, sizeof out, &node);
        if (!dialable) {
            if (rc != 0) {
                abort();
            }
            break;
        }
        if (rc != 1) {
            abort(); // a job the span count accepted must encode in every span
        }
        check_pdu(out, sizeof out);
        if (node.last_span_len <= 0) {
            abort();
        }
        check_round_trip(out, node, node.last_span_len);
        node.span_pos += node.last_span_len;
    }
    if (dialable && node.span_pos != node.sms_len) {
        abort(); // the spans must cover the text exactly once
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    env = new pdu_fuzz::environment();
    env->begin_input();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192) {
        return 0;
    }
    reader r{data + 1, size - 1};
    if ((data[0] & 1) == 0) {
        raw_span(r);
    } else {
        whole_job(r);
    }
    return 0;
}
