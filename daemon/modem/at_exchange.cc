#include "daemon/modem/at_exchange.h"

#include <cstring>
#include <ctime>

#include "common-quillpost/text.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/modem/sim_status.h"
#include "daemon/platform/platform.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "utilities";

// The shared exchange loop logs under the name of the documented function that runs it.
namespace
{
constexpr int collection_size = 2048;
constexpr int command_response_size = 2048;
constexpr int command_answer_timeout_s = 30;
constexpr int max_failed_attempts = 3; // a fourth failure gives up
constexpr int max_writes_per_attempt = 4;
constexpr unsigned write_retry_pause_s = 5;
constexpr int max_busy_answers = 30;
constexpr unsigned busy_retry_pause_s = 10;
// A pushed message met in a wait for an expected answer is acknowledged only after that
// wait, and the modem waits for the acknowledgement only so long (15 seconds on strict ones):
// the answer gets this much more time, not the whole of it.
constexpr int after_pushed_message_s = 5;

// What an answer is made of: lines joined by CR LF, messages with their bodies, the prompt.
struct collection {
    char *buffer;
    int size;
    int len = 0;
    // Set once len reaches size - 2, just where room() becomes 0: with size 2047 that is after
    // 2045 bytes.
    bool full = false;

    size_t room() const
    {
        // One byte for the terminator and one left over, as the reads always kept.
        return size > len + 2 ? static_cast<size_t>(size - len - 2) : 0;
    }

    void add(const modem_unit &u)
    {
        // What does not fit is cut, and ends the collection.
        size_t n = strlen(u.text);
        if (n > room()) {
            n = room();
        }
        memcpy(buffer + len, u.text, n);
        len += static_cast<int>(n);
        buffer[len] = '\0';
        full = len >= size - 2;
    }
};

// Takes one unit into the answer; unsolicited ones wait in the queue, echoes are dropped.
// Returns true when the unit belongs to the answer.
bool take_into(collection &c, const modem_unit &u)
{
    if (unit_is_unsolicited(u)) {
        queue_event(u);
        return false;
    }
    if (u.kind == unit_kind::echo || u.kind == unit_kind::none) {
        return false;
    }
    c.add(u);
    return true;
}

// Gives the wait still allowed, not below 0 once the time is used up: 12 seconds into a timeout of
// 30 it returns 18.
int seconds_left(time_t start, int timeout_s)
{
    long spent = static_cast<long>(plat().now_s() - start);
    return spent >= timeout_s ? 0 : static_cast<int>(timeout_s - spent);
}

struct send_answer_row {
    const char *prefix;
    int result;
};

// The congestion answers are tested before the other errors.
constexpr send_answer_row send_answer_rows[] = {
    {"+CMS ERROR: 42", SEND_RESPONSE_CONGESTION},
    {"+CMS ERROR: 512", SEND_RESPONSE_CONGESTION},
    {"+CMS ERROR: 513", SEND_RESPONSE_CONGESTION},
};

// The two fields are kept apart because accepted outranks first_final: a "+CMGS:" line counts as
// acceptance even when an error stands before or after it.
struct send_classification {
    bool accepted = false;
    int first_final = SEND_RESPONSE_UNKNOWN;
};

void classify_unit(const modem_unit &u, void *ctx)
{
    auto *c = static_cast<send_classification *>(ctx);
    // A side effect of classifying: the SIM status follows these units, so checking the same text
    // twice applies the update twice.
    if (unit_starts_with(u, "+WIND:")) {
        update_sim_status(u.text);
        return;
    }
    if (u.kind == unit_kind::line && unit_starts_with(u, "+CMGS:")) {
        c->accepted = true;
        return;
    }
    // Only the first final result counts, so an "OK" after an "ERROR" does not replace it. The
    // test stands below the "+CMGS:" case, which must still be seen after a final result.
    if (c->first_final != SEND_RESPONSE_UNKNOWN) {
        return;
    }
    if (unit_is_line(u, "OK")) {
        c->first_final = SEND_RESPONSE_ACCEPTED;
        return;
    }
    if (!unit_is_error(u)) {
        return;
    }
    // The general error is set first and a matching row then replaces it, so errors missing from
    // the table keep SEND_RESPONSE_ERROR.
    c->first_final = SEND_RESPONSE_ERROR;
    for (const send_answer_row &row : send_answer_rows) {
        if (unit_starts_with(u, row.prefix)) {
            c->first_final = row.result;
        }
    }
}

int seconds_since(time_t start)
{
    return static_cast<int>(plat().now_s() - start);
}

enum class write_outcome { written, gave_up };

// Writes command, retrying a failed write up to max_writes_per_attempt writes in all.
write_outcome write_with_retries(int fd, const char *command, bool log_retries, const char *func)
{
    for (int writes = 1;; ++writes) {
        if (at_command_write(fd, command) == 0) {
            return write_outcome::written;
        }
        // Tested before the pause, so the last failure returns at once: four writes with three
        // pauses of 5 seconds between them.
        if (writes == max_writes_per_attempt) {
            return write_outcome::gave_up;
        }
        if (log_retries) {
            LOG_AS(func, 3, "Error writing commad to modem:[%s]. Will try again\n", command);
        }
        plat().sleep_s(write_retry_pause_s);
    }
}

// The loop shared by the two command exchanges. response holds size + 1 bytes.
int command_exchange(int fd, const char *command, char *response, int size, bool verbose,
                     const char *func)
{
    int failed_attempts = 0;
    int busy_answers = 0;
    for (;;) {
        if (failed_attempts > max_failed_attempts) {
            LOG_AS(func, 3, "Error sending commad to modem:[%s].\n", command);
            return -1;
        }
        // Failed writes have used up their own retries by now, so they end the exchange directly
        // and are not counted in failed_attempts.
        if (write_with_retries(fd, command, verbose, func) == write_outcome::gave_up) {
            return -1;
        }
        memset(response, 0, static_cast<size_t>(size) + 1);
        // No expected prefix is passed, so any answer that ends in OK is a success; 0 and the
        // negative results go on to the retry logic.
        if (wait_for_response(fd, response, size, nullptr, command_answer_timeout_s) > 0) {
            if (verbose) {
                LOG_AS(func, 3, "Response:[%s].\n", response);
            }
            return 0;
        }
        LOG_AS(func, 5, "Buff: [%s]", response);
        if (answer_is_busy(response)) {
            LOG_AS(func, 4, "Modem Busy. Retry: %d", busy_answers);
            // Busy answers have a limit of their own and leave failed_attempts alone. The
            // thirtieth gives up, after 29 pauses of 10 seconds, 290 seconds of pauses in all.
            if (++busy_answers == max_busy_answers) {
                return -1;
            }
            plat().sleep_s(busy_retry_pause_s);
            continue;
        }
        if (verbose) {
            LOG_AS(func, 3, "Response timed out.\n");
        }
        // Modem errors, read errors and a full buffer are counted here as well as silence, and the
        // command is written again without a pause.
        ++failed_attempts;
    }
}
} // namespace

// Returns the length of the answer when an OK ends it, -2 when reading fails and -1 otherwise. The
// buffer keeps what was collected in each case, which lets command_exchange look for a busy answer
// in it.
int wait_for_response(int fd, char *buffer, int size, const char *expected, int timeout_s)
{
    time_t start = plat().now_s();
    if (size > 0) {
        memset(buffer, 0, static_cast<size_t>(size));
    }
    collection c{buffer, size};
    bool expected_seen = expected == nullptr;
    bool success = false;
    int result = -1;
    for (;;) {
        modem_unit u;
        int r = reader_next(fd, &u, seconds_left(start, timeout_s), c.room());
        if (r < 0) {
            LOG(3, "Error reading tty. returned error: %d\n", r);
            result = -2;
            break;
        }
        (void)take_into(c, u);
        LOG(3, "response:[%s]\n", buffer);
        // An OK that comes before the expected line does not end the wait. The unit itself is
        // tested, not the result of take_into, so an expected line that went to the event queue
        // counts too.
        if (!expected_seen && unit_starts_with(u, expected)) {
            expected_seen = true;
        }
        if (expected_seen && unit_is_line(u, "OK")) {
            success = true;
            break;
        }
        if (unit_is_error(u) || c.full) {
            break;
        }
        // At exactly timeout_s seconds_left already gives 0 while this test still fails, so
        // reading goes on with a wait of 0 until the clock moves on by a second.
        if (seconds_since(start) > timeout_s) {
            LOG(3, "Timed out waiting for response\n");
            break;
        }
    }
    if (c.len > 0) {
        livelog(buffer, "RECV");
    }
    // Whatever came, also before a silence, is handled.
    dispatch_events();
    if (!success) {
        if (result == -1) {
            LOG(3, "No valid response received\n");
        }
        return result;
    }
    return c.len;
}

int modem_wait_for_expected_response(int fd, char *ret_buffer, int ret_size, const char *expected,
                                     int timeout_s)
{
    time_t start = plat().now_s();
    char text[collection_size] = {};
    LOG(5, "Waiting for response: %s", expected != nullptr ? expected : "");
    if (ret_size >= collection_size) {
        LOG(3, "Return buffer too large.");
        return -1;
    }
    collection c{text, ret_size};
    bool wants_prompt = expected != nullptr && strcmp(expected, ">") == 0;
    int result = 0;
    int limit_s = timeout_s;
    bool pushed = false;
    for (;;) {
        modem_unit u;
        int r = reader_next(fd, &u, seconds_left(start, limit_s), c.room());
        if (r == READ_TIMEOUT && pushed) {
            // The modem is there: it pushed a message. Only the answer did not come.
            LOG(3, "Timed out waiting for response.");
            result = -1;
            break;
        }
        if (r < 0) {
            LOG(3, "Error reading tty");
            result = -2;
            break;
        }
        bool answer = take_into(c, u);
        if (!answer && u.kind == unit_kind::message && unit_is_unsolicited(u) && !pushed) {
            pushed = true;
            int soon_s = seconds_since(start) + after_pushed_message_s;
            limit_s = soon_s < limit_s ? soon_s : limit_s;
        }
        if (answer && (expected == nullptr || (wants_prompt && u.kind == unit_kind::prompt) ||
                       (!wants_prompt && unit_starts_with(u, expected)))) {
            break;
        }
        // An error in place of what was expected is the answer; the caller classifies it.
        if (answer && unit_is_error(u)) {
            result = -1;
            break;
        }
        if (c.full) {
            LOG(4, "Return buffer overflow.");
            result = -1;
            break;
        }
        if (seconds_since(start) > limit_s) {
            LOG(3, "Timed out waiting for response.");
            result = -1;
            break;
        }
    }
    if (c.len == 0) {
        // Nothing came at all, not even a pushed message: silence.
        if (!pushed) {
            result = -2;
        }
    } else {
        livelog(text, "RECV");
    }
    memset(ret_buffer, 0, static_cast<size_t>(ret_size));
    (void)copy_text(ret_buffer, static_cast<size_t>(ret_size), text);
    return result < 0 ? result : c.len;
}

int issue_command_and_wait_for_OK(int fd, const char *command)
{
    LOG(3, "Command:[%s].\n", command);
    char response[command_response_size];
    // Passes one less than the array holds, because command_exchange clears size + 1 bytes.
    return command_exchange(fd, command, response, command_response_size - 1, true, __func__);
}

// The caller's buffer must hold size + 1 bytes; passing its full size would let the clearing write
// one byte past the end.
int issue_command_and_return_OK_response(int fd, const char *command, char *response, int size)
{
    return command_exchange(fd, command, response, size, false, __func__);
}

// "+CMGS: 12" followed by "OK" is accepted, "+CMS ERROR: 512" alone is congestion, and null or a
// text without a final result is SEND_RESPONSE_UNKNOWN.
int check_send_response(const char *response)
{
    if (response == nullptr) {
        return SEND_RESPONSE_UNKNOWN;
    }
    send_classification c;
    for_each_unit(response, classify_unit, &c);
    return c.accepted ? SEND_RESPONSE_ACCEPTED : c.first_final;
}

bool answer_is_busy(const char *answer)
{
    bool busy = false;
    // The result travels through ctx, as it does for classify_unit; one busy unit anywhere in the
    // answer is enough, since the flag is not reset.
    for_each_unit(
        answer,
        [](const modem_unit &u, void *ctx) {
            if (unit_is_busy(u)) {
                *static_cast<bool *>(ctx) = true;
            }
        },
        &busy);
    return busy;
}

bool answer_has_line(const char *answer, const char *line)
{
    // Carries the wanted line into the callback and the result back out through the single ctx
    // pointer.
    struct search {
        const char *line;
        bool found;
    } s{line, false};
    for_each_unit(
        answer,
        [](const modem_unit &u, void *ctx) {
            auto *q = static_cast<search *>(ctx);
            if (unit_is_line(u, q->line)) {
                q->found = true;
            }
        },
        &s);
    return s.found;
}
