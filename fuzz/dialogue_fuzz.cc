// Message texts that hold modem-like lines, through the real receive and submission code
// against the simulated modem on the virtual clock. Input: "~~"-separated pieces, each one
// flag byte (the road) and a message text. Aborts when the SMS server got more received
// messages than the modem delivered, or when a submission was reported sent that the modem
// did not accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "common-quillpost/text.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/textmode_submit.h"
#include "daemon/state/modem_state.h"
#include "fuzz/fuzz_support.h"
#include "tools/modemsim/sim_modem.h"

namespace
{
constexpr int sim_fd = 1001;
constexpr size_t max_text = 160;

fuzz_support::environment *env = nullptr;

// The modem as the initialisation leaves it: text mode, full headers, acknowledged pushes.
void set_up_modem(sim_modem &modem, bool echo)
{
    modem.set_echo(echo);
    modem.set_numeric_errors(true);
    modem.set_text_mode(true);
    modem.set_full_headers(true);
    for (const char *c : {"AT+CSMS=1", "AT+CNMI=2,2,0,0,0"}) {
        std::string line = std::string(c) + "\r";
        modem.receive(line.data(), line.size(), env->clock->now_ms());
    }
    env->clock->advance_ms(2000);
    char sink[4096];
    while (modem.take_output(sink, sizeof sink, env->clock->now_ms()) > 0) {
    }
}

std::string pushed_form(const std::string &text)
{
    return "+CMT: \"+4917000000\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145," +
           std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// One submission of a short job; aborts when it is reported sent without an acceptance.
void submit(sim_modem &modem, const std::string &text)
{
    sendqueue_node node{};
    (void)node.sms_text.assign(text.empty() ? "x" : text.c_str());
    copy_text(node.send_number, "+4912345");
    if (node.sms_text == nullptr || sendqueue_node_calc_spans(&node) != 1) {
        sendqueue_node_clear(&node);
        return;
    }
    size_t accepted = modem.submitted().size();
    int r = textmode_sendsms(sim_fd, &node);
    if (r == 1 && modem.submitted().size() == accepted) {
        abort(); // reported sent, never accepted
    }
    sendqueue_node_clear(&node);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    env = new fuzz_support::environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::deque<std::string> pieces;
    std::string first = fuzz_support::split_script(data, size, pieces);
    pieces.push_front(first);
    if (pieces.size() > 8) {
        pieces.resize(8);
    }
    env->begin_input();
    (void)env->take_received_messages();
    sim_modem modem(*env->clock);
    env->clock->attach(sim_fd, &modem);
    modem_state.ttyfd = sim_fd;
    bool echo = !pieces.front().empty() && (pieces.front()[0] & 0x80) != 0;
    set_up_modem(modem, echo);

    long delivered = 0;
    for (const std::string &piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        uint8_t road = static_cast<uint8_t>(piece[0]) & 7;
        std::string text = piece.substr(1, max_text);
        sim_sms sms;
        sms.text = text;
        size_t attempts = modem.submission_attempts().size();
        switch (road) {
        case 0: // pushed
            modem.push_cmt(sms);
            ++delivered;
            receive_new_sms();
            break;
        case 1: // stored and announced
            delivered += modem.store_and_announce(sms) > 0 ? 1 : 0;
            receive_new_sms();
            break;
        case 2: // stored silently, found by the sweep
            delivered += modem.store(sms) > 0 ? 1 : 0;
            CMGL_read_all_stored_messages();
            break;
        case 3: // pushed in front of each refusal of a submission
            modem.fail_submit(4, pushed_form(text) + "\r\n+CMS ERROR: 500");
            submit(modem, "hello");
            delivered += static_cast<long>(modem.submission_attempts().size() - attempts);
            break;
        case 4: // pushed in place of the prompt
            modem.fail_next(1, pushed_form(text) + "\r\n+CMS ERROR: 330", "AT+CMGS");
            ++delivered;
            submit(modem, "hello");
            break;
        case 5: // the text is the body, refused
            modem.fail_submit(4, "+CMS ERROR: 500");
            submit(modem, text);
            break;
        default: // pushed while another waits for its acknowledgement
            modem.set_push_after_acknowledgement(true);
            modem.push_cmt(sms);
            modem.push_cmt(sms);
            delivered += 2;
            receive_new_sms();
            modem.set_push_after_acknowledgement(false);
            break;
        }
        modem.clear_faults();
        receive_new_sms();
    }
    long received = env->take_received_messages();
    if (received > delivered) {
        abort(); // a message the modem never delivered reached the server
    }
    modem_state.ttyfd = fuzz_support::modem_fd;
    env->end_input();
    return 0;
}
