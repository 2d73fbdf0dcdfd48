#include "daemon/receive/receive_cmt_sms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common-quillpost/conf.h"
#include "common-quillpost/conf_keys.h"
#include "common-quillpost/encoding.h"
#include "common-quillpost/parsing.h"
#include "common-quillpost/text.h"
#include "daemon/modem/at_exchange.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/pdu/pdu_decode.h"
#include "daemon/platform/platform.h"
#include "daemon/receive/hand_on.h"
#include "daemon/receive/receive_stored_sms.h"
#include "daemon/receive/text_header.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "receive_cmt_sms";

namespace
{

constexpr unsigned read_settle_s = 1;
constexpr int unfinished_wait_s = 1;
constexpr int address_size = 51;
// The longest legitimate body: 160 septets written as hex while the modem is in HEX mode.
constexpr int max_body_len = 320;
constexpr int body_size = max_body_len + 1;
constexpr int scratch_size = 16;
constexpr char mung_conf[] = "/var/config/mung.conf";
constexpr char mung_key[] = "mung_incoming_sms_plus";
constexpr int mung_value_size = 128;
constexpr char ack_command[] = "AT+CNMA";

// The failure lines carry the name of the parser that operators search for.
constexpr char parser_func[] = "parse_CMT_message";

void plain_failure(const char *position)
{
    message_routing_in_doubt(); // never acknowledged
    LOG_RAW_AS(parser_func, 3, "%s: %d: %s: tty:[%s], Error parsing +CMT: message. Message[%s]\n",
               position);
}

// The init commands again: the modem dropped the fields that AT+CSDH=1 adds.
void lost_setting_failure(const char *position)
{
    LOG_RAW_AS(
        parser_func, 3,
        "%s: %d: %s: tty:[%s], Error parsing +CMT: message. Lost AT+CSDH=1 setting. Message[%s]\n",
        position);
    LOG_RAW_AS(parser_func, 2,
               "%s: %d: %s: tty:[%s], Resending modem init strings to fix short messages.\n");
    (void)issue_init_commands(modem_state.ttyfd);
    plain_failure(position);
}

// Acknowledges the pushed text message or refuses it, as its outcome asks.
void act_on_pushed_text(receive_outcome outcome, const char *position)
{
    switch (receive_action_for(receive_road::pushed_text, outcome)) {
    case receive_action::acknowledge:
        acknowledge_pushed_message();
        return;
    case receive_action::refuse_and_reinit:
        lost_setting_failure(position);
        return;
    default:
        break;
    }
    if (outcome == receive_outcome::server_refused) {
        message_routing_in_doubt(); // the hand-on logged it
    } else {
        plain_failure(position);
    }
}

// Logs why a pushed header gave no message, and what that means for the road.
receive_outcome pushed_fault(const text_header &h)
{
    switch (h.fault) {
    case header_fault::address_too_long:
        LOG_RAW_AS(parser_func, 3,
                   "%s: %d: %s: tty:[%s], Originating address of %d characters is too long.\n",
                   h.address_len);
        return receive_outcome::malformed;
    case header_fault::lost_csdh:
        return receive_outcome::lost_csdh;
    case header_fault::mms:
        LOG_RAW_AS(parser_func, 3,
                   "%s: %d: %s: tty:[%s], +CMT message contains MMS, ignoring...\n");
        return receive_outcome::dropped;
    case header_fault::zero_length:
        LOG_RAW_AS(parser_func, 3,
                   "%s: %d: %s: tty:[%s], Zero Length Message, acknowledge and ignore.\n");
        return receive_outcome::dropped;
    case header_fault::bad_length:
        LOG_RAW_AS(parser_func, 3, "%s: %d: %s: tty:[%s], Length %ld is not a message length.\n",
                   h.length);
        return receive_outcome::malformed;
    case header_fault::incomplete:
        LOG_RAW_AS(parser_func, 3, "%s: %d: %s: tty:[%s], message text is incomplete.\n");
        return receive_outcome::malformed;
    case header_fault::text_too_long:
        LOG_RAW_AS(parser_func, 3, "%s: %d: %s: tty:[%s], message text of %ld bytes is too long.\n",
                   static_cast<long>(h.body_len));
        return receive_outcome::too_long;
    case header_fault::none:
    case header_fault::malformed:
    case header_fault::no_service_centre:
    case header_fault::not_received:
    case header_fault::no_room:
        break;
    }
    return receive_outcome::malformed;
}

// Replaces every plus sign of text by the character that mung.conf names, if it names one.
void mung_plus_signs(char *text)
{
    char value[mung_value_size] = "";
    if (conf_read_key(mung_conf, mung_key, value, sizeof value) != 0) {
        return;
    }
    // Base 0: decimal, hex after "0x", octal after a leading zero; no number gives 0.
    char replacement = static_cast<char>(conf_mung_code(value));
    if (replacement != '+') {
        (void)lame_imitation_tr(text, '+', replacement);
    }
}

// Converts 7-bit codes in text to ISO 8859-1, in place.
void convert_text_to_iso(char *text, size_t text_size)
{
    char converted[body_size] = "";
    size_t len = strlen(text);
    if (len >= sizeof converted) {
        len = sizeof converted - 1;
    }
    convert_7bit_to_ISO(text, static_cast<int>(len), converted);
    copy_text(text, text_size, converted);
}

} // namespace

void decode_hex_text(const char *hex, size_t len, bool skip_zero)
{
    char *out = modem_state.hex_decode_buffer;
    constexpr size_t out_size = sizeof modem_state.hex_decode_buffer;
    memset(out, 0, out_size);
    size_t n = 0;
    for (size_t i = 0; i < len && n + 1 < out_size; i += 2) {
        char pair[3] = {hex[i], i + 1 < len ? hex[i + 1] : '\0', '\0'};
        char value = static_cast<char>(hex_to_number(pair) & 0xff);
        if (value != '\0' || !skip_zero) {
            out[n++] = value;
        }
    }
}

namespace
{
void take_pushed_unit(const modem_unit &u)
{
    if (unit_is_unsolicited(u)) {
        queue_event(u);
    } else if (u.kind == unit_kind::line && unit_starts_with(u, "+CSQ:")) {
        // A signal answer that came late; one without a number leaves the last value.
        char *end = nullptr;
        long value = strtol(u.head() + strlen("+CSQ:"), &end, 10);
        if (end != u.head() + strlen("+CSQ:")) {
            (void)snprintf(modem_state.sigVal, sizeof modem_state.sigVal, "%d",
                           static_cast<int>(value));
        }
    }
}
} // namespace

void receive_new_sms()
{
    int settled = pause_for_answer(modem_state.ttyfd, read_settle_s, awaited_answer::pushed);
    int n = settled != 0 ? settled : reader_read_now(modem_state.ttyfd);
    if (n > 0) {
        DEBUG_LOG(4, "modem response buff:[%s]\n", modem_state.reader.pending);
        livelog(modem_state.reader.pending, "RECV");
    }
    modem_unit u;
    while (reader_take_buffered(&u)) {
        take_pushed_unit(u);
    }
    if (modem_state.reader.used > 0) {
        // The rest of a unit follows its start at once; what does not come is taken as it is.
        if (reader_fill(modem_state.ttyfd, unfinished_wait_s, awaited_answer::pushed) > 0) {
            while (reader_take_buffered(&u)) {
                take_pushed_unit(u);
            }
        }
        while (modem_state.reader.used > 0 && reader_flush_unfinished(&u)) {
            take_pushed_unit(u);
        }
    }
    dispatch_events();
    CMTI_process_queue();
}

void read_all_sms_from_buffer(const char *buff)
{
    if (modem_state.intake_allowed == 0 || buff == nullptr) {
        return;
    }
    log_printf(5, "debug: %s: %d: %s:(buff:[%s], tty:[%s])\n", log_unit, __LINE__, __func__, buff,
               modem_state.global_ttySX);
    bool found = false;
    for_each_unit(
        buff,
        [](const modem_unit &u, void *ctx) {
            if (u.kind == unit_kind::message && unit_starts_with(u, "+CMT:")) {
                queue_event(u);
                *static_cast<bool *>(ctx) = true;
            }
        },
        &found);
    if (!found) {
        return;
    }
    dispatch_events();
    LOG(3, "Finished reading all +CMT in buffer\n");
}

void parse_CMT_message(const char *position)
{
    livelog(position, "RECV");
    text_reading reading;
    reading.hex_text = message_text_in_hex();
    reading.user_enctype = modem_state.user_enctype;
    text_header h = parse_cmt_text_header(position, reading);
    if (h.address_seen) {
        char prefix[address_size + scratch_size] = "";
        (void)snprintf(prefix, sizeof prefix, "%s%d^|^%s", "SMSG", modem_state.modem_index,
                       h.message.address.c_str());
        LOG_RAW(5, "%s: %d: %s: tty:[%s], message_to_server[%s]\n", prefix);
    }
    if (h.fault != header_fault::none) {
        act_on_pushed_text(pushed_fault(h), position);
        return;
    }
    long byte_len = static_cast<long>(h.body_len);
    LOG_RAW(4, "%s: %d: %s: tty:[%s], msg_length=%d, msg_bytelen=%d.\n", static_cast<int>(h.length),
            static_cast<int>(byte_len));
    int enctype = h.message.enctype;
    char raw_body[body_size] = "";
    memcpy(raw_body, h.body, h.body_len);

    char *text = raw_body;
    size_t text_size = sizeof raw_body;
    if ((enctype == 0 || enctype == 1) && h.hex_body) {
        log_printf(
            4, "\n%s: %d: %s: tty:[%s], Modem in Hex mode, Need to convert message to ASCII:[%s]\n",
            log_unit, __LINE__, __func__, modem_state.global_ttySX, raw_body);
        // A decoded zero byte ends the text.
        decode_hex_text(raw_body, strlen(raw_body), false);
        text = modem_state.hex_decode_buffer;
        text_size = sizeof modem_state.hex_decode_buffer;
    }

    mung_plus_signs(text);

    if (enctype == 0) {
        convert_text_to_iso(text, text_size);
    }
    received_message &m = h.message;
    m.text = text;
    receive_outcome handed = hand_on_received(receive_road::pushed_text, m, nullptr);
    if (handed == receive_outcome::too_long) {
        LOG_RAW(3, "%s: %d: %s: tty:[%s], Message does not fit the datagram.\n");
    } else if (handed == receive_outcome::sent) {
        LOG_RAW(3, "%s: %d: %s: tty:[%s], Call function to send:[%s]\n", ack_command);
    }
    act_on_pushed_text(handed, position);
}

void acknowledge_pushed_message()
{
    // An unacknowledged message is simply delivered again, but the modem stops routing.
    if (issue_command_and_wait_for_OK(modem_state.ttyfd, ack_command) != 0) {
        message_routing_in_doubt();
    }
}
