#include "daemon/receive/receive_stored_sms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common-quillpost/encoding.h"
#include "common-quillpost/text.h"
#include "daemon/modem/at_exchange.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_init.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/modem/reset.h"
#include "daemon/pdu/pdu_decode.h"
#include "daemon/platform/platform.h"
#include "daemon/receive/hand_on.h"
#include "daemon/receive/pdu_receive.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/receive/text_header.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "receive_stored_sms";

namespace
{

constexpr size_t cmti_queue_limit_len = 508;
constexpr int max_queued_index = 99;
constexpr int command_size = 30;
constexpr int response_size = 2048;
constexpr int number_buffer_size = 50;
constexpr int scratch_size = 16;
constexpr int read_attempts = 4;
constexpr unsigned before_read_s = 3;
constexpr unsigned between_attempts_s = 1;
constexpr int read_timeout_s = 30;
constexpr int delete_timeout_s = 30;
// The longest legitimate text: 160 septets written as hex while the modem is in HEX mode.
constexpr int text_size = 321;

constexpr size_t listing_size = 35350;
// A collected length above this value marks the listing buffer as full; the collecting loop sets
// it on purpose when a unit does not fit.
constexpr size_t listing_full_len = 35348;
constexpr int listing_timeout_s = 60;
// Measured from before the serial port is cleared, so the time for that counts as well.
constexpr time_t listing_patience_s = 58;
constexpr unsigned listing_poll_s = 2;
constexpr unsigned after_listing_command_s = 1;

constexpr int storage_sim = 0;
constexpr int storage_flash = 1;

// Writes command and a carriage return straight to the modem; both results go to n1 and n2.
bool write_command(const char *command, ssize_t *n1, ssize_t *n2)
{
    *n1 = plat().write_fd(modem_state.ttyfd, command, strlen(command));
    *n2 = plat().write_fd(modem_state.ttyfd, "\r", 1);
    return *n1 >= 0 && *n2 >= 0;
}

// The failure lines carry the name of the parser that operators search for.
constexpr char parser_func[] = "CMGR_parse_message";

receive_outcome parse_failure()
{
    LOG_RAW_AS(parser_func, 3, "%s: %d: %s: tty:[%s], Parse Error when parsing CMGR message!\n");
    return receive_outcome::malformed;
}

receive_outcome lost_setting_failure()
{
    LOG_RAW_AS(parser_func, 3, "%s: %d: %s: tty:[%s], Parse Error, modem is set to AT+CSDH=0!\n");
    return receive_outcome::lost_csdh;
}

receive_outcome system_failure()
{
    LOG_RAW_AS(parser_func, 3, "%s: %d: %s: tty:[%s], System Error when parsing CMGR message!\n");
    return receive_outcome::too_long;
}

// Logs why a stored header gave no message, and what that means for the road.
receive_outcome stored_fault(const text_header &h)
{
    switch (h.fault) {
    case header_fault::not_received:
        return receive_outcome::not_received;
    case header_fault::address_too_long:
        LOG_RAW_AS(parser_func, 3, "%s: %d: %s: tty:[%s], Originating address is too long:[%s]\n",
                   h.message.address.c_str());
        return parse_failure();
    case header_fault::lost_csdh:
        return lost_setting_failure();
    case header_fault::mms:
        LOG_AS(parser_func, 3, "Stored MMS message found, ignoring...\n");
        return receive_outcome::dropped;
    case header_fault::no_service_centre:
        return receive_outcome::needs_reset;
    case header_fault::text_too_long:
        return system_failure();
    case header_fault::none:
    case header_fault::malformed:
    case header_fault::zero_length:
    case header_fault::bad_length:
    case header_fault::incomplete:
    case header_fault::no_room:
        break;
    }
    return parse_failure();
}

// The first "+CMGR:" message of an answer, and how many there are.
struct cmgr_search {
    // Meaningful only when count is above zero; later matches raise the count and leave this one
    // alone.
    modem_unit first;
    int count = 0;
};

// Callback for for_each_unit. Only a message unit that starts with the tag counts, so the same
// characters inside a message text are not taken for a second answer.
void find_cmgr(const modem_unit &u, void *ctx)
{
    auto *q = static_cast<cmgr_search *>(ctx);
    if (u.kind == unit_kind::message && unit_starts_with(u, "+CMGR:")) {
        if (q->count++ == 0) {
            q->first = u;
        }
    }
}

// Keeps a stored message for a later read; a full list leaves it to the storage alone.
void keep_for_retry(int index, int location)
{
    // Index and storage together identify a message, since both storages can use the same index. A
    // pair already in the list returns early and does not postpone the next try.
    stored_retry_list &r = modem_state.stored_retry;
    for (int i = 0; i < r.count; ++i) {
        if (r.index[i] == index && r.location[i] == location) {
            return;
        }
    }
    if (r.count == stored_retry_slots) {
        LOG(2, "Too many messages kept, index %d waits in storage\n", index);
        return;
    }
    r.index[r.count] = index;
    r.location[r.count] = location;
    ++r.count;
    // One time serves the whole list, so each new entry postpones the older ones too.
    r.next_try_s = plat().now_s() + stored_retry_pause_s;
}

void forget_retry(int index, int location)
{
    // Both arrays are shifted together, which keeps the pairs matched and the order of arrival
    // intact: indexes 3, 7, 9 without 3 become 7, 9. An unknown pair changes nothing.
    stored_retry_list &r = modem_state.stored_retry;
    for (int i = 0; i < r.count; ++i) {
        if (r.index[i] == index && r.location[i] == location) {
            for (int k = i + 1; k < r.count; ++k) {
                r.index[k - 1] = r.index[k];
                r.location[k - 1] = r.location[k];
            }
            --r.count;
            return;
        }
    }
}

// Tells retry_kept_messages whether the read it just made has put the message back.
bool is_kept(int index, int location)
{
    const stored_retry_list &r = modem_state.stored_retry;
    for (int i = 0; i < r.count; ++i) {
        if (r.index[i] == index && r.location[i] == location) {
            return true;
        }
    }
    return false;
}

// With keep_storage the index is read from the storage now selected; without it the SIM is
// selected first.
void read_message_at(int index, bool keep_storage);

// Reads the kept messages again, oldest first, each in its own storage.
void retry_kept_messages()
{
    stored_retry_list &r = modem_state.stored_retry;
    time_t now = plat().now_s();
    // The second half guards against a clock that was set back: a remaining wait longer than the
    // pause itself cannot be genuine, so the retry runs at once.
    if (r.count == 0 || (now < r.next_try_s && r.next_try_s - now <= stored_retry_pause_s)) {
        return;
    }
    // Moved on before the reads, so entries that are skipped or not reached also wait a full
    // pause.
    r.next_try_s = now + stored_retry_pause_s;
    int index[stored_retry_slots];
    int location[stored_retry_slots];
    int n = r.count;
    // The loop works on a copy because forget_retry and keep_for_retry change the list while it
    // runs.
    memcpy(index, r.index, sizeof index);
    memcpy(location, r.location, sizeof location);
    int remembered = modem_state.reading_location;
    for (int i = 0; i < n; ++i) {
        // If the storage cannot be selected, the entry stays in the list for a later round.
        if (modem_state.reading_location != location[i] && set_reading_location(location[i]) != 0) {
            continue;
        }
        // Removed before the read, so that its presence afterwards means a new refusal. With 3 and
        // 7 kept and 3 refused again, the list goes from 3, 7 to 7 and then to 7, 3, and the next
        // round starts with 7.
        forget_retry(index[i], location[i]);
        read_message_at(index[i], true);
        if (is_kept(index[i], location[i])) {
            break; // the server still takes nothing; the rest waits
        }
    }
    // Reading a kept message may have switched the storage, and later reads and deletes depend on
    // the selection found here.
    if (modem_state.reading_location != remembered) {
        (void)set_reading_location(remembered);
    }
}

// The answer's own "+CPMS:" line names the flash memory.
bool storage_line_names_flash(const char *answer)
{
    bool flash = false;
    for_each_unit(
        answer,
        [](const modem_unit &u, void *ctx) {
            // Checked unit by unit, so a pushed message in the same answer whose text contains
            // "ME" is not mistaken for the storage line.
            if (u.kind == unit_kind::line && unit_starts_with(u, "+CPMS:") &&
                strstr(u.text, "\"ME\"") != nullptr) {
                *static_cast<bool *>(ctx) = true;
            }
        },
        &flash);
    return flash;
}

} // namespace

void CMGR_read_all_CMTI(const char *buff)
{
    // The sweep takes its indexes from the listing, so nothing is queued while it runs.
    if (modem_state.sweep_in_progress == 1) {
        return;
    }
    for (const char *found = strstr(buff, "+CMTI:"); found != nullptr;
         found = strstr(found + strlen("+CMTI:"), "+CMTI:")) {
        // The index follows the first comma: +CMTI: "SM",7 gives 7. The storage name in front of
        // it is not looked at.
        const char *comma = strchr(found, ',');
        // The search ran to the end of the buffer, so a later announcement cannot have a comma
        // either.
        if (comma == nullptr) {
            break;
        }
        int index = atoi(comma + 1);
        LOG(3, "Found +CMTI Index - %d\n", index);
        // atoi gives 0 when no number follows the comma, which drops an unreadable announcement.
        if (index > 0) {
            CMTI_add_to_queue(index);
        }
    }
}

void CMTI_add_to_queue(int index)
{
    char *queue = modem_state.cmti_queue;
    constexpr size_t queue_size = sizeof modem_state.cmti_queue;
    size_t used = strlen(queue);
    if (used >= cmti_queue_limit_len) {
        return;
    }
    // Each entry ends with a comma, so indexes 7 and 12 make the queue "7,12,". Duplicates are not
    // filtered out.
    int written = snprintf(queue + used, queue_size - used, "%d%s", index, ",");
    if (written < 0 || static_cast<size_t>(written) >= queue_size - used) {
        queue[used] = '\0'; // a cut entry would read as another index
        return;
    }
    LOG(3, "Added Index: %d. CMTI queue:[%s]\n\n", index, queue);
}

void CMTI_process_queue()
{
    // An empty queue still gives the kept messages their turn.
    if (modem_state.cmti_queue[0] == '\0') {
        retry_kept_messages();
        return;
    }
    LOG(3, "Process CMTI queue:[%s]\n\n", modem_state.cmti_queue);
    char queue[sizeof modem_state.cmti_queue] = "";
    // The live queue is copied and emptied before the first read, so an index announced during the
    // reads is queued for the next call and not wiped afterwards.
    copy_text(queue, modem_state.cmti_queue);
    modem_state.cmti_queue[0] = '\0';

    const char *p = queue;
    for (;;) {
        int index = atoi(p);
        if (index >= 1 && index <= max_queued_index) {
            LOG(3, "Read CMGR message slot:[%d]\n", index);
            CMGR_read_message(index);
        }
        // For "7,12," the first comma is followed by 1, so the loop goes on with 12; the second is
        // followed by the terminator and ends it.
        const char *comma = strchr(p, ',');
        if (comma == nullptr || comma[1] == '\0') {
            break;
        }
        p = comma + 1;
    }
    LOG(3, "Finished processing CMTI queue\n\n");
    retry_kept_messages();
}

void CMGR_read_message(int index)
{
    // During a sweep the indexes belong to the storage being listed, so the switch to the SIM must
    // not happen.
    read_message_at(index, modem_state.sweep_in_progress != 0);
}

namespace
{
void read_message_at(int index, bool keep_storage)
{
    if (index <= 0) {
        return;
    }
    char command[command_size] = "";
    int written = snprintf(command, sizeof command, "%s=%d", "AT+CMGR", index);
    if (written < 0 || static_cast<size_t>(written) >= sizeof command) {
        return;
    }
    if (modem_state.reading_location != storage_sim && !keep_storage) {
        // Announced indexes refer to the SIM; the storage selection logs its own failure.
        (void)set_reading_location(storage_sim);
    }

    for (int attempt = 1; attempt <= read_attempts; ++attempt) {
        char number[number_buffer_size] = "";
        char response[response_size] = "";
        modem_state.tty_busy = 1;
        ssize_t n1 = 0;
        ssize_t n2 = 0;
        bool sent = write_command(command, &n1, &n2);
        DEBUG_LOG(4, "Command Sent to Modem:[%s=%d]\n", "AT+CMGR", index);
        livelog(command, "SEND");
        if (!sent) {
            LOG(3, "Error Writing! n1: %d, n2: %d\n", static_cast<int>(n1), static_cast<int>(n2));
            modem_state.tty_busy = 0;
            return;
        }

        LOG(4, "Waiting for response to %s\n", command);
        (void)pause_for_answer(modem_state.ttyfd, before_read_s, awaited_answer::result);
        int got = wait_for_response(modem_state.ttyfd, response, sizeof response,
                                    "+CMGR:", read_timeout_s);
        if (got < 0) {
            LOG(3, "Error reading response to %s=%d:[%s]\n\n", "AT+CMGR", index, response);
            if (attempt == read_attempts) {
                LOG(2, "Failed 3 times. Giving up on message=%d\n", index);
                modem_state.tty_busy = 0;
                return;
            }
            plat().sleep_s(between_attempts_s);
            continue;
        }
        LOG(3, "Response to %s=%d: [%s]\n\n", "AT+CMGR", index, response);
        modem_state.tty_busy = 0;

        cmgr_search found;
        for_each_unit(response, find_cmgr, &found);
        if (found.count == 0) {
            continue; // cannot happen after a successful wait for "+CMGR:"
        }
        // Two messages in one answer: the reads got out of step, so read again.
        if (found.count > 1) {
            if (attempt == read_attempts) {
                return;
            }
            continue;
        }

        bool pdu = modem_state.pdu_mode_status == 1;
        receive_outcome result =
            pdu ? PDU_CMGR_parse_message(found.first.head())
                : CMGR_parse_message(found.first.head(), number, sizeof number);
        receive_action action =
            receive_action_for(pdu ? receive_road::stored_pdu : receive_road::stored_text, result);
        switch (action) {
        case receive_action::delete_stored:
            // A kept part of a long message is safe on disk, counted with its whole message.
            deletesms(index);
            return;
        case receive_action::keep_for_retry:
            LOG_RAW(
                2,
                "%s: %d: %s: tty:[%s], SMS server did not take message %d, kept in storage for a later read\n",
                index);
            keep_for_retry(index, modem_state.reading_location);
            return;
        case receive_action::leave_stored:
            LOG(3, "Stored outgoing message at index %d left in storage\n", index);
            return;
        case receive_action::read_again_reset:
            LOG_AS(parser_func, 3, "calling resetmodem(ttyfd:%d) because sca is null\n",
                   modem_state.ttyfd);
            resetmodem(modem_state.ttyfd);
            break;
        case receive_action::read_again:
        case receive_action::read_again_reinit:
        case receive_action::acknowledge:
        case receive_action::refuse:
        case receive_action::refuse_and_reinit:
            break;
        }
        if (attempt == read_attempts) {
            LOG_RAW(
                3,
                "%s: %d: %s: tty:[%s], Error parsing Message, Index: %d, Deleting message:[%s]\n",
                index, response);
            deletesms(index);
            return;
        }
        if (action == receive_action::read_again_reinit) {
            LOG_RAW(3, "%s: %d: %s: tty:[%s], Parse Error. Modem must have reset.\n");
            (void)issue_init_commands(modem_state.ttyfd);
        }
    }
}

} // namespace

receive_outcome CMGR_parse_message(const char *position, char *number_out, size_t number_size)
{
    char raw_text[text_size] = "";
    char converted[text_size] = "";
    if (number_size > 0) {
        memset(number_out, 0, number_size);
    }
    cmgr_search found;
    for_each_unit(position, find_cmgr, &found);
    if (found.count == 0) {
        return receive_outcome::malformed;
    }
    text_reading reading;
    reading.user_enctype = modem_state.user_enctype;
    reading.modem_index = modem_state.modem_index;
    reading.number_size = number_size;
    text_header h = parse_cmgr_text_header(found.first, reading);
    if (h.fault != header_fault::not_received) {
        char index_field[scratch_size] = "";
        (void)snprintf(index_field, sizeof index_field, "%s%d", "SMSG", modem_state.modem_index);
        LOG_RAW(5, "%s: %d: %s: tty:[%s], command:[%s]\n", index_field);
    }
    if (h.address_seen) {
        (void)copy_text(number_out, number_size, h.message.address.c_str());
    }
    if (h.fault != header_fault::none) {
        return stored_fault(h);
    }
    size_t text_len = h.body_len;
    memcpy(raw_text, h.body, text_len);
    int enctype = h.message.enctype;

    char *text = raw_text;
    size_t text_capacity = sizeof raw_text;
    if ((enctype == 0 || enctype == 1) && h.hex_body) {
        decode_hex_text(raw_text, text_len, true); // a zero value adds nothing
        text = modem_state.hex_decode_buffer;
        text_capacity = sizeof modem_state.hex_decode_buffer;
    }

    if (modem_state.user_enctype == 0) {
        convert_7bit_to_ISO(text, static_cast<int>(strlen(text)), converted);
        copy_text(text, text_capacity, converted);
    }
    received_message &m = h.message;
    m.text = text;
    receive_outcome handed = hand_on_received(receive_road::stored_text, m, nullptr);
    return handed == receive_outcome::too_long ? system_failure() : handed;
}

// Deletes from the storage selected at this moment, so the selection must not change between the
// read and this call. The outcome is only logged.
void deletesms(int index)
{
    char command[command_size] = "";
    int written = snprintf(command, sizeof command, "%s=%d", "AT+CMGD", index);
    if (written < 0 || static_cast<size_t>(written) >= sizeof command) {
        return;
    }
    ssize_t n1 = 0;
    ssize_t n2 = 0;
    bool sent = write_command(command, &n1, &n2);
    livelog(command, "SEND");
    if (!sent) {
        return;
    }
    char response[response_size] = "";
    // Whatever came (or nothing) is logged and dispatched; the answer is not judged.
    (void)wait_for_response(modem_state.ttyfd, response, sizeof response, nullptr,
                            delete_timeout_s);
    LOG(3, "Delete SMS Index %d Response:[%s]\n", index, response);
}

void process_rec_unread()
{
    // A failed storage change leaves the listing on the storage still selected.
    LOG(3, "Process all messages stored on SIM.\n");
    (void)set_reading_location(storage_sim);
    // Lists whichever storage is selected, hence the switch before each call. The SIM is selected
    // again at the end because announced indexes are read from there.
    CMGL_read_all_stored_messages();
    LOG(3, "Process all messages stored on Flash.\n");
    (void)set_reading_location(storage_flash);
    CMGL_read_all_stored_messages();
    (void)set_reading_location(storage_sim);
}

void CMGL_read_all_stored_messages()
{
    time_t start = plat().now_s();
    modem_state.tty_busy = 1;
    LOG(3, "Reading Stored Messages on Modem\n");

    // On the heap: 35 KB would be a large share of a small board's stack.
    std::unique_ptr<char[]> listing(new (std::nothrow) char[listing_size]);
    if (!listing) {
        LOG(3, "Error allocating memory\n");
        modem_state.tty_busy = 0;
        return;
    }
    char *buf = listing.get();
    memset(buf, 0, listing_size);

    LOG(4, "Clear TTY buffer by reading it\n");
    receive_new_sms();
    modem_state.cmti_queue[0] = '\0';

    const char *command = nullptr;
    if (modem_state.pdu_mode_status == 1) {
        command = "AT+CMGL=4";
        DEBUG_LOG(4, "Sending PDU command:[%s]\n", command);
    } else {
        // All, as in PDU mode: a message read once but never handed on is "REC READ" now.
        command = "AT+CMGL=\"ALL\"";
        DEBUG_LOG(4, "Sending command:[%s]\n", command);
    }
    // A failed write shows as a silent modem below.
    (void)at_command_write(modem_state.ttyfd, command);
    (void)pause_for_answer(modem_state.ttyfd, after_listing_command_s, awaited_answer::result);
    modem_state.sweep_in_progress = 1;

    size_t collected = 0;
    int timeout_s = listing_timeout_s;
    for (;;) {
        int n = reader_fill(modem_state.ttyfd, timeout_s);
        // A read that timed out is judged by the elapsed time below, like an empty one.
        if (n < 0 && n != READ_TIMEOUT) {
            LOG(2, "Error reading from modem\n");
            break;
        }
        bool entries = false;
        bool final = false;
        modem_unit u;
        while (!final && collected <= listing_full_len && reader_take_buffered(&u)) {
            if (u.kind == unit_kind::echo) {
                continue;
            }
            // Room for the unit and its line end, and the terminator.
            size_t need = strlen(u.text);
            if (collected + need < listing_size) {
                memcpy(buf + collected, u.text, need);
                collected += need;
                buf[collected] = '\0';
            } else {
                collected = listing_full_len + 1;
            }
            entries = entries || unit_starts_with(u, "+CMGL:");
            final = unit_is_line(u, "OK") || unit_is_error(u);
        }
        DEBUG_LOG(5, "AT+CMGL Response so far:[%s]\n\n", buf);
        bool listed = strstr(buf, "+CMGL:") != nullptr || entries;
        if (collected > listing_full_len) {
            LOG(3, "Response buffer full. May have lost data. Response:[%s]\n", buf);
            break;
        }
        if (final && listed) {
            LOG(4, "Found end of +CMGL response. Response:[%s]\n", buf);
            break;
        }
        if (final) {
            LOG(4, "Found end of response, no +CMGL messages found. Response:[%s]\n", buf);
            break;
        }
        time_t elapsed = plat().now_s() - start;
        if (elapsed > listing_patience_s) {
            LOG(4, "Timed out waiting for response. Elapsed: %d\n", static_cast<int>(elapsed));
            break;
        }
        (void)pause_for_answer(modem_state.ttyfd, listing_poll_s, awaited_answer::result);
        timeout_s = listing_timeout_s - static_cast<int>(plat().now_s() - start);
        if (timeout_s < 0) {
            timeout_s = 0;
        }
    }

    if (collected > 0) {
        livelog(buf, "RECV");
        (void)CMGL_parse_indexes(buf);
    }
    modem_state.sweep_in_progress = 0;
    check_response_for_events(buf);
    listing.reset();
    modem_state.tty_busy = 0;
    DEBUG_LOG(3, "Finished processing +CMGL response\n");
}

int CMGL_parse_indexes(const char *listing)
{
    int entries = 0;
    for_each_unit(
        listing,
        [](const modem_unit &u, void *ctx) {
            if (u.kind != unit_kind::message || !unit_starts_with(u, "+CMGL:")) {
                return;
            }
            ++*static_cast<int *>(ctx);
            int index = atoi(u.head() + strlen("+CMGL:"));
            log_printf(3, "debug: %s: %d: %s: Found CMGL index:[%d], tty: [%s]\n", log_unit,
                       __LINE__, "CMGL_parse_indexes", index, modem_state.global_ttySX);
            // All are listed; the outgoing ones are no messages of the daemon's to take.
            if (index > 0 && modem_state.pdu_mode_status != 1 &&
                names_outgoing_message(u, "+CMGL:", 1)) {
                log_printf(
                    3, "%s: %d: %s: tty[%s]: Stored outgoing message at index %d left in storage\n",
                    log_unit, __LINE__, "CMGL_parse_indexes", modem_state.global_ttySX, index);
            } else if (index > 0) {
                CMGR_read_message(index);
            }
        },
        &entries);
    if (entries == 0) {
        DEBUG_LOG(3, "No +CMGL: response found\n");
    }
    return entries;
}

// Names only the first storage of AT+CPMS, the one for reading and deleting. An unknown location
// fails without an exchange.
int set_reading_location(int location)
{
    const char *command = nullptr;
    if (location == storage_sim) {
        command = "AT+CPMS=\"SM\"";
    } else if (location == storage_flash) {
        command = "AT+CPMS=\"ME\"";
    }
    if (command != nullptr && issue_command_and_wait_for_OK(modem_state.ttyfd, command) == 0) {
        // Recorded only after the modem confirmed, so a failed change leaves the old value
        // standing.
        modem_state.reading_location = location;
        return 0;
    }
    LOG(3, "Error changing read location.\n");
    return -1;
}

int check_store_location()
{
    DEBUG_LOG(5, "Issue user modem init strings.");
    int remembered = modem_state.reading_location;
    if (remembered != storage_sim) {
        (void)set_reading_location(storage_sim);
    }
    char response[response_size] = "";
    if (issue_command_and_return_OK_response(modem_state.ttyfd, "AT+CPMS?", response,
                                             sizeof response - 1) != 0) {
        DEBUG_LOG(2, "Error while checking storage location.");
        return -1;
    }
    int moved = 0;
    if (storage_line_names_flash(response)) {
        DEBUG_LOG(3, "Changing storage location to SIM. AT+CPMS? response:[%s]", response);
        if (issue_command_and_wait_for_OK(modem_state.ttyfd, "AT+CPMS=\"SM\",\"SM\",\"SM\"") != 0) {
            DEBUG_LOG(2, "Error changing storage location to SIM.");
            return -1;
        }
        // Storing the settings is best effort; the storages are already on the SIM.
        (void)issue_command_and_wait_for_OK(modem_state.ttyfd, "AT&W");
        moved = 1;
    }
    if (remembered != modem_state.reading_location) {
        (void)set_reading_location(remembered);
    }
    return moved;
}
