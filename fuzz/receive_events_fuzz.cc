// Modem output as the daemon takes it in: a buffer handed to the unsolicited-result dispatch
// (or to one of the answer parsers), with the modem answering every command the handlers
// send with the next fuzzed reply. Input: one flag byte (modes, and in the high bits the entry
// point), then the buffer, then "~~"-separated replies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/modem/at_io.h"
#include "daemon/modem/signal_pacing.h"
#include "daemon/modem/sim_status.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/state/modem_state.h"
#include "fuzz/fuzz_support.h"

namespace
{
fuzz_support::environment *env = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    env = new fuzz_support::environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t flags = data[0];
    env->begin_input();
    std::string buffer = fuzz_support::split_script(data + 1, size - 1, env->modem.script);
    // What read_modem_buffer hands on: at most a buffer's worth, control bytes as spaces.
    if (buffer.size() > 5119) {
        buffer.resize(5119);
    }
    for (char &c : buffer) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') {
            c = ' ';
        }
    }
    modem_state.pdu_mode_status = flags & 1;
    modem_state.pdu_mode_status_config = flags & 1;
    modem_state.modem_enctype = ((flags >> 1) & 3) % 3;
    modem_state.user_enctype = (flags >> 3) & 1;
    modem_state.reading_location = flags >> 7; // 1: the flash, so a read selects the SIM first
    switch ((flags >> 4) & 7) {
    case 1:
        // The buffer arrives unasked on the serial port.
        env->modem.push_output(buffer, env->clock->now_ms());
        receive_new_sms();
        break;
    case 2:
        // The buffer is the listing of the storage sweep; the replies answer the reads.
        env->modem.script.push_front(buffer);
        CMGL_read_all_stored_messages();
        break;
    case 3:
        env->modem.script.push_front(buffer);
        (void)check_store_location();
        break;
    case 4:
        (void)CMGL_parse_indexes(buffer.c_str());
        break;
    case 5:
        // The buffer is the answer to the signal query.
        env->modem.script.push_front(buffer);
        update_signal_strength(modem_state.ttyfd);
        break;
    case 6:
        update_sim_status(buffer.c_str());
        break;
    case 7:
        modem_state.sweep_in_progress = 1;
        check_response_for_events(buffer.c_str());
        break;
    default: // 0
        check_response_for_events(buffer.c_str());
        break;
    }
    // What the main loop's intake does after every dispatch.
    CMTI_process_queue();
    env->end_input();
    return 0;
}
