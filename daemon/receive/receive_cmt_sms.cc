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
#include "daemon/peers/smsserver_out.h"
#include "daemon/platform/platform.h"
#include "daemon/receive/concat_store.h"
#include "daemon/receive/receive_stored_sms.h"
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
constexpr int datagram_size = 650;
constexpr int scratch_size = 16;
constexpr int max_short_field_len = 4;
constexpr int max_sca_len = 32;
constexpr int max_length_field_len = 5;
constexpr int date_len = 8;
constexpr int time_len = 8;
constexpr int mms_min_dcs = 64;
constexpr int udhi_bit = 0x40;
constexpr char mung_conf[] = "/var/config/mung.conf";
constexpr char mung_key[] = "mung_incoming_sms_plus";
constexpr int mung_value_size = 128;
constexpr char ack_command[] = "AT+CNMA";

// True when text holds at least n characters (without reading past its terminator).
bool has_chars(const char *text, size_t n)
{
    return strnlen(text, n) == n;
}

// A field of min_len to max_len characters that ends at the next end_mark in the line. On
// success copies it into out (out_size bytes) and returns its length; -1 otherwise.
int read_field(const char *text, const char *end_mark, int min_len, int max_len, char *out,
               size_t out_size)
{
    int len = find_in_line(text, end_mark);
    if (len < min_len || len > max_len || static_cast<size_t>(len) >= out_size) {
        return -1;
    }
    memcpy(out, text, static_cast<size_t>(len));
    out[len] = '\0';
    return len;
}

// Appends text to the datagram; false when it would not fit.
bool append(char *datagram, size_t size, const char *text)
{
    size_t used = strlen(datagram);
    return copy_text(datagram + used, size - used, text);
}

// The failure lines carry the name of the parser that operators search for.
constexpr char parser_func[] = "parse_CMT_message";

void plain_failure(const char *position)
{
    message_routing_in_doubt(); // never acknowledged
    LOG_RAW_AS(parser_func, 3, "%s: %d: %s: tty:[%s], Error parsing +CMT: message. Message[%s]\n",
               position);
}

void lost_setting_failure(const char *position)
{
    LOG_RAW_AS(parser_func, 3,
               "%s: %d: %s: tty:[%s], Error parsing +CMT: message. Lost AT+CSDH=1 setting. "
               "Message[%s]\n",
               position);
    LOG_RAW_AS(parser_func, 2,
               "%s: %d: %s: tty:[%s], Resending modem init strings to fix short messages.\n");
    (void)issue_init_commands(modem_state.ttyfd);
    plain_failure(position);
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

int find_in_line(const char *text, const char *needle)
{
    const char *found = strstr(text, needle);
    if (found == nullptr) {
        return -1;
    }
    const char *line_end = strstr(text, "\r\n");
    if (line_end != nullptr && found > line_end) {
        return -1;
    }
    return static_cast<int>(found - text);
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

    // Fields 1 and 2: prefix and originating address.
    const char *p = strstr(position, "+CMT: \"");
    if (p == nullptr) {
        plain_failure(position);
        return;
    }
    p += strlen("+CMT: \"");
    char address[address_size] = "";
    int address_len = find_in_line(p, "\"");
    if (address_len < 1) {
        plain_failure(position);
        return;
    }
    if (address_len >= address_size) {
        LOG_RAW(3, "%s: %d: %s: tty:[%s], Originating address of %d characters is too long.\n",
                address_len);
        plain_failure(position);
        return;
    }
    memcpy(address, p, static_cast<size_t>(address_len));

    char datagram[datagram_size] = "";
    int written =
        snprintf(datagram, sizeof datagram, "%s%d^|^%s", "SMSG", modem_state.modem_index, address);
    if (written < 0 || static_cast<size_t>(written) >= sizeof datagram) {
        plain_failure(position);
        return;
    }
    LOG_RAW(5, "%s: %d: %s: tty:[%s], message_to_server[%s]\n", datagram);

    // Field 3: a comma after the closing quote.
    p += address_len + 1;
    if (*p != ',') {
        plain_failure(position);
        return;
    }
    ++p;
    // Field 4: the alpha, up to the next comma.
    int alpha_len = find_in_line(p, ",");
    if (alpha_len < 0) {
        plain_failure(position);
        return;
    }
    p += alpha_len + 1;
    // Field 5: quoted date and its comma.
    char date[date_len + 1] = "";
    if (*p != '"' || find_in_line(p + 1, ",") != date_len) {
        plain_failure(position);
        return;
    }
    memcpy(date, p + 1, date_len);
    (void)append(datagram, sizeof datagram, "^|^");
    (void)append(datagram, sizeof datagram, date);
    p += 1 + date_len + 1;
    // Field 6: the time, ended by the zone sign.
    if (find_in_line(p, "-") != time_len && find_in_line(p, "+") != time_len) {
        plain_failure(position);
        return;
    }
    char time_text[time_len + 1] = "";
    memcpy(time_text, p, time_len);
    (void)append(datagram, sizeof datagram, "^|^");
    (void)append(datagram, sizeof datagram, time_text);

    // From here on a break means the modem dropped the fields that AT+CSDH=1 adds.
    // Field 7: sign, two digits, closing quote, comma.
    constexpr size_t zone_end = 12;
    if (!has_chars(p, zone_end + 1) || p[zone_end] != ',') {
        lost_setting_failure(position);
        return;
    }
    p += zone_end + 1;
    char scratch[scratch_size] = "";
    // Fields 8 to 11: tooa, fo, pid, dcs.
    int fo = 0;
    int dcs = 0;
    for (int field = 8; field <= 11; ++field) {
        int len = read_field(p, ",", 1, max_short_field_len, scratch, sizeof scratch);
        if (len < 0) {
            lost_setting_failure(position);
            return;
        }
        if (field == 9) {
            fo = atoi(scratch);
        } else if (field == 11) {
            dcs = atoi(scratch);
        }
        p += len + 1;
    }
    int enctype = enctype_from_dcs(dcs);

    if (dcs >= mms_min_dcs && (fo & udhi_bit) != 0) {
        LOG_RAW(3, "%s: %d: %s: tty:[%s], +CMT message contains MMS, ignoring...\n");
        acknowledge_pushed_message();
        return;
    }

    // Field 12: quoted service centre, its comma 1 to 32 characters on.
    int sca_len = find_in_line(p, ",");
    if (*p != '"' || sca_len < 1 || sca_len > max_sca_len) {
        lost_setting_failure(position);
        return;
    }
    p += sca_len + 1;
    // Field 13: tosca.
    int tosca_len = read_field(p, ",", 1, max_short_field_len, scratch, sizeof scratch);
    if (tosca_len < 0) {
        lost_setting_failure(position);
        return;
    }
    p += tosca_len + 1;
    // Field 14: the length, ended by the line's CR LF.
    int length_len = read_field(p, "\r\n", 1, max_length_field_len, scratch, sizeof scratch);
    if (length_len < 0) {
        lost_setting_failure(position);
        return;
    }
    const char *body = p + length_len + 2;
    long msg_length = strtol(scratch, nullptr, 10);

    if (msg_length == 0) {
        LOG_RAW(3, "%s: %d: %s: tty:[%s], Zero Length Message, acknowledge and ignore.\n");
        acknowledge_pushed_message();
        return;
    }
    if (msg_length < 0) {
        LOG_RAW(3, "%s: %d: %s: tty:[%s], Length %ld is not a message length.\n", msg_length);
        plain_failure(position);
        return;
    }

    long byte_len = body_bytes_for(msg_length, dcs);
    if (!has_chars(body, static_cast<size_t>(byte_len) + 2)) {
        LOG_RAW(3, "%s: %d: %s: tty:[%s], message text is incomplete.\n");
        plain_failure(position);
        return;
    }
    if (byte_len > max_body_len) {
        LOG_RAW(3, "%s: %d: %s: tty:[%s], message text of %ld bytes is too long.\n", byte_len);
        plain_failure(position);
        return;
    }
    LOG_RAW(4, "%s: %d: %s: tty:[%s], msg_length=%d, msg_bytelen=%d.\n",
            static_cast<int>(msg_length), static_cast<int>(byte_len));
    char raw_body[body_size] = "";
    memcpy(raw_body, body, static_cast<size_t>(byte_len));

    char *text = raw_body;
    size_t text_size = sizeof raw_body;
    if ((enctype == 0 || enctype == 1) && message_text_in_hex()) {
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
    char tail[datagram_size] = "";
    written = snprintf(tail, sizeof tail, "%s%s%s%d%s", "^|^", text, "^|^", enctype, "^|^");
    if (written < 0 || static_cast<size_t>(written) >= sizeof tail ||
        !append(datagram, sizeof datagram, tail)) {
        LOG_RAW(3, "%s: %d: %s: tty:[%s], Message does not fit the datagram.\n");
        plain_failure(position);
        return;
    }
    if (modem_state.pdu_combine_receive == 1 && (fo & udhi_bit) != 0 &&
        concat_has_taken(concat_take_text_part(address, date, time_text, enctype, text))) {
        acknowledge_pushed_message(); // kept on disk, or its message handed on whole
        return;
    }
    sms_event_log(address, "RECV FROM", "recvlog", text);
    LOG_RAW(4, "%s: %d: %s: tty:[%s], Send to smsserver:[%s]\n", datagram);
    if (smsserver_send_message(datagram) != 0) {
        // Unacknowledged, the network delivers it again.
        LOG_RAW(2,
                "%s: %d: %s: tty:[%s], SMS server did not take the message, not acknowledged.\n");
        message_routing_in_doubt();
        return;
    }
    ++modem_state.recv_in_period;
    LOG_RAW(3, "%s: %d: %s: tty:[%s], Call function to send:[%s]\n", ack_command);
    acknowledge_pushed_message();
}

void acknowledge_pushed_message()
{
    // An unacknowledged message is simply delivered again, but the modem stops routing.
    if (issue_command_and_wait_for_OK(modem_state.ttyfd, ack_command) != 0) {
        message_routing_in_doubt();
    }
}
