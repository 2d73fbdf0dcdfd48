// Cost of the +CMT and +CMGR parsers through their entry points, text and PDU form, at log
// level 3: parsing, the datagram (the SMS server socket is closed, so the send fails at
// once), the log lines and, for a pushed message, the AT+CNMA exchange with a device that
// answers OK at once on the virtual clock. Only the calls below know the parsers' signatures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "common-quillpost/text.h"
#include "daemon/pdu/pdu_decode.h"
#include "daemon/receive/pdu_receive.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_setup.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/state/modem_state.h"
#include "tools/modemsim/fake_platform.h"

namespace
{

constexpr int modem_fd = 1000;

// Answers every command line with OK, readable at once.
class ok_modem : public fake_device
{
  public:
    void receive(const char *bytes, size_t n, int64_t) override
    {
        if (memchr(bytes, '\r', n) != nullptr) {
            pending_ += "\r\nOK\r\n";
        }
    }
    int64_t next_output_ms(int64_t now_ms) override
    {
        return pending_.empty() ? -1 : now_ms;
    }
    size_t take_output(char *buf, size_t n, int64_t) override
    {
        size_t k = pending_.copy(buf, n);
        pending_.erase(0, k);
        return k;
    }

  private:
    std::string pending_;
};

// The process record as the initialisation leaves it, on the virtual clock.
class receive_setting
{
  public:
    explicit receive_setting(int pdu_mode) : setting_("3gpp"), installed_(clock_)
    {
        reset_modem_state();
        receive_register_with_modem_link();
        clock_.attach(modem_fd, &modem_);
        modem_state.ttyfd = modem_fd;
        modem_state.unix_sockfd = -1;
        modem_state.pdu_mode_status = pdu_mode;
        copy_text(modem_state.global_ttySX, "/dev/ttyMU0a");
    }

  private:
    bench_setting setting_;
    fake_platform clock_;
    scoped_fake_platform installed_;
    ok_modem modem_;
};

const std::string body_160(160, 'x');
const std::string text_header =
    "\"+491711234567\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,160\r\n";

// A 160-septet 7-bit delivery with a few escapes, and its length in octets.
std::string deliver_tpdu()
{
    std::string codes(160, 'a');
    for (size_t i = 0; i < codes.size(); i += 40) {
        codes[i] = '\x1b';
        codes[i + 1] = '\x28';
    }
    char packed[2 * 160 + 1];
    if (pack_septets_to_hex(codes.data(), 160, 0, packed, sizeof packed) != 0) {
        return "";
    }
    return std::string("00") +
           "04"
           "0C919471111325F7"
           "0000"
           "42102011321500"
           "A0" +
           packed;
}

// Runs one parser over the same input; the argument chooses where the log lines go.
template <typename Parse>
void parse_each(benchmark::State &state, int pdu_mode, const std::string &input, const char *label,
                Parse parse)
{
    receive_setting setting(pdu_mode);
    bench_log log(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse(input.c_str()));
    }
    state.SetLabel(std::string(label) + bench_log::label(state.range(0)));
}

void BM_parse_CMT_message(benchmark::State &state)
{
    parse_each(state, 0, "+CMT: " + text_header + body_160 + "\r\n",
               "text mode, 160 characters, acknowledged", [](const char *pos) {
                   parse_CMT_message(pos);
                   return 0;
               });
}
BENCHMARK(BM_parse_CMT_message)->Arg(0)->Arg(1);

void BM_CMGR_parse_message(benchmark::State &state)
{
    char number[64];
    parse_each(state, 0, "+CMGR: \"REC UNREAD\"," + text_header + body_160 + "\r\n\r\nOK\r\n",
               "text mode, 160 characters", [&number](const char *pos) {
                   return static_cast<int>(CMGR_parse_message(pos, number, sizeof number));
               });
}
BENCHMARK(BM_CMGR_parse_message)->Arg(0)->Arg(1);

void BM_PDU_CMT_parse_msg(benchmark::State &state)
{
    std::string tpdu = deliver_tpdu();
    parse_each(state, 1, "+CMT: ," + std::to_string(tpdu.size() / 2 - 1) + "\r\n" + tpdu + "\r\n",
               "160 septets, acknowledged", PDU_CMT_parse_msg);
}
BENCHMARK(BM_PDU_CMT_parse_msg)->Arg(0)->Arg(1);

void BM_PDU_CMGR_parse_message(benchmark::State &state)
{
    std::string tpdu = deliver_tpdu();
    parse_each(state, 1,
               "+CMGR: 0,," + std::to_string(tpdu.size() / 2 - 1) + "\r\n" + tpdu +
                   "\r\n\r\nOK\r\n",
               "160 septets",
               [](const char *pos) { return static_cast<int>(PDU_CMGR_parse_message(pos)); });
}
BENCHMARK(BM_PDU_CMGR_parse_message)->Arg(0)->Arg(1);

} // namespace
