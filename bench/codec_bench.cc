// Cost of the alphabet conversions and of building and reading one PDU, as the daemon runs
// them at log level 3 (see bench_support.h).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "common-quillpost/encoding.h"
#include "daemon/pdu/pdu_decode.h"
#include "daemon/pdu/pdu_encode.h"
#include "daemon/receive/pdu_receive.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/pdumode_submit.h"
#include "daemon/state/modem_state.h"

namespace
{

const char *const charsets[] = {"pccp437", "3gpp"};

// Arguments: the alphabet, and 1 for the daemon's once-a-second read of the setting or 0 for
// a read on every call (a program that binds no clock).
void label(benchmark::State &state)
{
    state.SetLabel(std::string(charsets[state.range(0)]) +
                   (state.range(1) == 1 ? ", setting cached" : ", setting read per call"));
}

// 160 characters with a few of the extension table.
std::string sample_text()
{
    std::string t;
    while (t.size() < 160) {
        t += "Hello [world] {x} ~ caf\xe9 100$ @home ";
    }
    t.resize(160);
    return t;
}

void BM_convert_ISO_to_7bit(benchmark::State &state)
{
    bench_setting setting(charsets[state.range(0)], state.range(1) == 1);
    std::string text = sample_text();
    char out[2 * 160 + 1];
    for (auto _ : state) {
        int n = convert_ISO_to_7bit(text.data(), static_cast<int>(text.size()), out, sizeof out);
        benchmark::DoNotOptimize(n);
    }
    label(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 160);
}
BENCHMARK(BM_convert_ISO_to_7bit)->ArgsProduct({{0, 1}, {1, 0}});

void BM_convert_7bit_to_ISO(benchmark::State &state)
{
    bench_setting setting(charsets[state.range(0)], state.range(1) == 1);
    std::string text = sample_text();
    char codes[2 * 160 + 1];
    int n = convert_ISO_to_7bit(text.data(), static_cast<int>(text.size()), codes, sizeof codes);
    char out[2 * 160 + 1];
    for (auto _ : state) {
        convert_7bit_to_ISO(codes, n, out);
        benchmark::DoNotOptimize(out);
    }
    label(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_convert_7bit_to_ISO)->ArgsProduct({{0, 1}, {1, 0}});

// The second span of a two-span 7-bit job joined by the header (153 codes), or one full span
// of 8-bit data.
void BM_PDU_format_data(benchmark::State &state)
{
    bench_setting setting("pccp437");
    reset_modem_state();
    int enctype = static_cast<int>(state.range(0));
    char text[301];
    for (int i = 0; i < 300; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    text[300] = '\0';
    sendqueue_node node{};
    node.enctype = enctype;
    (void)node.sms_text.assign(text, sizeof text - 1);
    node.sms_len = enctype == 0 ? 300 : 140;
    node.max_span_len = span_max_len(enctype);
    node.total_spans = enctype == 0 ? 2 : 1;
    node.span = 1;
    node.pdu_combine_send = 1;
    node.span_pdu_ref = 5;
    char out[511];
    for (auto _ : state) {
        memcpy(node.send_number, "+49 171 1234567", 16);
        int r = PDU_format_data(out, sizeof out, &node);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(enctype == 0 ? "7-bit, header, 153 codes" : "8-bit, 140 bytes");
}
BENCHMARK(BM_PDU_format_data)->Arg(0)->Arg(1);

// A 160-septet 7-bit delivery.
std::string long_deliver()
{
    char codes[161];
    for (int i = 0; i < 160; ++i) {
        codes[i] = static_cast<char>('a' + i % 26);
    }
    codes[160] = '\0';
    char packed[2 * 160 + 1];
    if (pack_septets_to_hex(codes, 160, 0, packed, sizeof packed) != 0) {
        return "";
    }
    return std::string("04") +
           "0B919471123456F7"
           "0000"
           "42102011321500"
           "A0" +
           packed;
}

void BM_pdu_decode_deliver(benchmark::State &state)
{
    bench_setting setting("3gpp");
    std::string tpdu = long_deliver();
    static pdu_deliver message;
    for (auto _ : state) {
        int r = pdu_decode_deliver(tpdu.c_str(), &message);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_pdu_decode_deliver);

// The whole reception: decoding, datagram, level-3 log lines and the receive-log line (the
// SMS server socket is closed, so the send fails at once).
void BM_PDU_parse_msg_data(benchmark::State &state)
{
    bench_setting setting("3gpp");
    bench_log log(state.range(0));
    reset_modem_state();
    modem_state.unix_sockfd = -1;
    std::string tpdu = long_deliver();
    for (auto _ : state) {
        receive_outcome r = PDU_parse_msg_data(tpdu.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(std::string("160 septets") + bench_log::label(state.range(0)));
}
BENCHMARK(BM_PDU_parse_msg_data)->Arg(0)->Arg(1);

} // namespace
