#include "daemon/modem/at_exchange.h"

#include <cstring>
#include <ctime>

#include "common-quillpost/text.h"
#include "daemon/core/log_unit.h"
#include "daemon/core/sim_status.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/msglog.h"
#include "daemon/platform/platform.h"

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
constexpr char busy_answer[] = "+CME ERROR: 515";

// Every result is recognised this way: anywhere in the buffer, after read_modem_buffer has
// turned control bytes into spaces, with no regard to lines.
bool has_text(const char *buffer, const char *text)
{
    return strstr(buffer, text) != nullptr;
}

// Final results that end a wait as a failure; "OK" (success) is tested before these.
constexpr const char *error_results[] = {"ERROR", "+CMS ERROR:", "+CME ERROR:"};

bool has_error_result(const char *buffer)
{
    for (const char *result : error_results) {
        if (has_text(buffer, result)) {
            return true;
        }
    }
    return false;
}

bool has_success(const char *buffer, const char *expected)
{
    if (expected == nullptr) {
        return has_text(buffer, "OK");
    }
    const char *at = strstr(buffer, expected);
    return at != nullptr && has_text(at, "OK");
}

struct send_answer_row {
    const char *text;
    int result;
};

// In order: acceptance first, then the congestion answers (which also hold "ERROR").
constexpr send_answer_row send_answer_rows[] = {
    {"+CMGS:", SEND_RESPONSE_ACCEPTED},
    {"OK", SEND_RESPONSE_ACCEPTED},
    {"+CMS ERROR: 42", SEND_RESPONSE_CONGESTION},
    {"+CMS ERROR: 512", SEND_RESPONSE_CONGESTION},
    {"+CMS ERROR: 513", SEND_RESPONSE_CONGESTION},
    {"ERROR", SEND_RESPONSE_ERROR},
};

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
        if (writes == max_writes_per_attempt) {
            return write_outcome::gave_up;
        }
        if (log_retries) {
            LOG_AS(func, 3,
                   "%s: %d: %s: tty[%s]: Error writing commad to modem:[%s]. Will try again\n",
                   command);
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
            LOG_AS(func, 3, "%s: %d: %s: tty[%s]: Error sending commad to modem:[%s].\n", command);
            return -1;
        }
        if (write_with_retries(fd, command, verbose, func) == write_outcome::gave_up) {
            return -1;
        }
        memset(response, 0, static_cast<size_t>(size) + 1);
        if (wait_for_response(fd, response, size, nullptr, command_answer_timeout_s) > 0) {
            if (verbose) {
                LOG_AS(func, 3, "%s: %d: %s: tty[%s]: Response:[%s].\n", response);
            }
            return 0;
        }
        LOG_AS(func, 5, "%s: %d: %s: tty[%s]: Buff: [%s]", response);
        if (has_text(response, busy_answer)) {
            LOG_AS(func, 4, "%s: %d: %s: tty[%s]: Modem Busy. Retry: %d", busy_answers);
            if (++busy_answers == max_busy_answers) {
                return -1;
            }
            plat().sleep_s(busy_retry_pause_s);
            continue;
        }
        if (verbose) {
            LOG_AS(func, 3, "%s: %d: %s: tty[%s]: Response timed out.\n");
        }
        ++failed_attempts;
    }
}
} // namespace

int wait_for_response(int fd, char *buffer, int size, const char *expected, int timeout_s)
{
    time_t start = plat().now_s();
    if (size > 0) {
        memset(buffer, 0, static_cast<size_t>(size));
    }
    int left_s = timeout_s;
    int len = 0;
    bool success = false;
    for (;;) {
        int r = read_from_modem(fd, buffer + len, size - len - 1, left_s);
        if (r < 0) {
            LOG(3, "%s: %d: %s: tty[%s]: Error reading tty. returned error: %d\n", r);
            return -2;
        }
        if (r == 0) {
            LOG(3, "%s: %d: %s: tty[%s]: Timed out waiting for select\n");
        }
        LOG(3, "%s: %d: %s: tty[%s]: response:[%s]\n", buffer);
        len = static_cast<int>(strlen(buffer));
        if (has_success(buffer, expected)) {
            success = true;
            break;
        }
        if (has_error_result(buffer) || len >= size - 2) {
            break;
        }
        int spent_s = seconds_since(start);
        if (spent_s > timeout_s) {
            LOG(3, "%s: %d: %s: tty[%s]: Timed out waiting for response\n");
            break;
        }
        left_s = timeout_s - spent_s;
    }
    if (len > 0) {
        livelog(buffer, "RECV");
        check_response_for_events(buffer);
    }
    if (!success) {
        LOG(3, "%s: %d: %s: tty[%s]: No valid response received\n");
        return -1;
    }
    return len;
}

int modem_wait_for_expected_response(int fd, char *ret_buffer, int ret_size, const char *expected,
                                     int timeout_s)
{
    time_t start = plat().now_s();
    char collection[collection_size] = {};
    LOG(5, "%s: %d: %s: tty[%s]: Waiting for response: %s", expected != nullptr ? expected : "");
    if (ret_size >= collection_size) {
        LOG(3, "%s: %d: %s: tty[%s]: Return buffer too large.");
        return -1;
    }
    int left_s = timeout_s;
    int len = 0;
    int result = 0;
    for (;;) {
        if (read_from_modem(fd, collection + len, ret_size - len - 1, left_s) < 0) {
            LOG(3, "%s: %d: %s: tty[%s]: Error reading tty");
            return -2;
        }
        len = static_cast<int>(strlen(collection));
        if (expected == nullptr || has_text(collection, expected)) {
            break;
        }
        if (len >= ret_size - 2) {
            LOG(4, "%s: %d: %s: tty[%s]: Return buffer overflow.");
            result = -1;
            break;
        }
        int spent_s = seconds_since(start);
        if (spent_s > timeout_s) {
            LOG(3, "%s: %d: %s: tty[%s]: Timed out waiting for response.");
            result = -1;
            break;
        }
        left_s = timeout_s - spent_s;
    }
    if (len == 0) {
        result = -2;
    } else {
        livelog(collection, "RECV");
    }
    memset(ret_buffer, 0, static_cast<size_t>(ret_size));
    (void)copy_text(ret_buffer, static_cast<size_t>(ret_size), collection);
    return result < 0 ? result : len;
}

int issue_command_and_wait_for_OK(int fd, const char *command)
{
    LOG(3, "%s: %d: %s: tty[%s]: Command:[%s].\n", command);
    char response[command_response_size];
    return command_exchange(fd, command, response, command_response_size - 1, true, __func__);
}

int issue_command_and_return_OK_response(int fd, const char *command, char *response, int size)
{
    return command_exchange(fd, command, response, size, false, __func__);
}

int check_send_response(const char *response)
{
    if (response == nullptr) {
        return SEND_RESPONSE_UNKNOWN;
    }
    update_sim_status(response);
    for (const send_answer_row &row : send_answer_rows) {
        if (has_text(response, row.text)) {
            return row.result;
        }
    }
    return SEND_RESPONSE_UNKNOWN;
}
