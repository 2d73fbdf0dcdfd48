#include "daemon/modem/signal_pacing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common-quillpost/log.h"
#include "common-quillpost/text.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/link_hooks.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/msglog.h"
#include "daemon/modem/reset.h"
#include "daemon/platform/platform.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "utilities";
// The two pauses are known to the operators by the units that used to hold them.
static constexpr char retry_log_unit[] = "bolm";
static constexpr char cmt_wait_log_unit[] = "receive_cmt_sms";

namespace
{
constexpr int signal_answer_size = 2048;
constexpr unsigned signal_answer_pause_s = 1;

// Reads the signal value of answer for the query command; false when the command has no
// result name, the answer does not carry it, or no number follows.
enum class signal_parse { no_result_name, value, unreadable };

struct signal_search {
    const char *name;
    size_t name_len;
    signal_parse outcome;
    long value;
};

// The answer's own result line "+CSQ: 17,99"; an echoed command line is no answer.
void read_signal_line(const modem_unit &u, void *ctx)
{
    auto *q = static_cast<signal_search *>(ctx);
    if (q->outcome != signal_parse::no_result_name || u.kind != unit_kind::line ||
        !unit_starts_with(u, q->name) || u.head()[q->name_len] != ':') {
        return;
    }
    const char *colon = u.head() + q->name_len;
    // The number starts at the second character after the colon; a colon that ends the
    // line has nothing after it to read.
    if (colon[1] == '\0') {
        q->outcome = signal_parse::unreadable;
        return;
    }
    const char *digits = colon + 2;
    char *end = nullptr;
    errno = 0;
    long v = strtol(digits, &end, 10);
    if (end == digits || errno == ERANGE || v > 2147483647L || v < -2147483647L - 1) {
        q->outcome = signal_parse::unreadable;
        return;
    }
    q->value = v;
    q->outcome = signal_parse::value;
}

signal_parse parse_signal_value(const char *command, const char *answer, long *value)
{
    const char *name = strchr(command, '+');
    if (name == nullptr) {
        return signal_parse::no_result_name;
    }
    signal_search q{name, strlen(name), signal_parse::no_result_name, 0};
    for_each_unit(answer, read_signal_line, &q);
    *value = q.value;
    return q.outcome;
}

// Waits on the serial port for up to wait_ms, repeating a wait that a signal interrupted with
// the time it left. Returns the wait's result.
int wait_on_port(long wait_ms, long *left_ms)
{
    for (;;) {
        int fd = modem_state.ttyfd;
        bool ready = false;
        long left = 0;
        int r = plat().wait_readable(&fd, 1, wait_ms, &ready, &left);
        *left_ms = left;
        if (r < 0 && errno == EINTR) {
            wait_ms = left;
            continue;
        }
        return r;
    }
}
} // namespace

void update_signal_strength(int fd)
{
    DEBUG_LOG(4, "Update signal strength.");
    link_take_pushed();
    const char *command = modem_state.signal_strength_cmd;
    if (write_with_carriage_return(fd, command, strlen(command)) != 0) {
        return;
    }
    (void)pause_for_answer(fd, signal_answer_pause_s, awaited_answer::result);
    char answer[signal_answer_size];
    if (read_modem_buffer(fd, answer, sizeof answer) <= 0) {
        return;
    }
    livelog(answer, "RECV");
    long value = 0;
    switch (parse_signal_value(command, answer, &value)) {
    case signal_parse::no_result_name:
        break;
    case signal_parse::value:
        (void)snprintf(modem_state.sigVal, sizeof modem_state.sigVal, "%d",
                       static_cast<int>(value));
        break;
    case signal_parse::unreadable:
        (void)copy_text(modem_state.sigVal, "-1");
        break;
    }
    check_response_for_events(answer);
}

void check_allow_send_timeout(int fd)
{
    if (modem_state.modem_enabled == 1) {
        return;
    }
    time_t elapsed_s = plat().now_s() - modem_state.disabled_since;
    if (elapsed_s < 0 || elapsed_s > allow_send_restart_s) {
        modem_state.disabled_since = plat().now_s();
        return;
    }
    if (elapsed_s <= allow_send_timeout_s) {
        return;
    }
    LOG(2, "allow send timed out. Calling resetmodem(ttyfd:%d) because select returned 0\n", fd);
    resetmodem(fd);
    modem_state.disabled_since = plat().now_s();
}

void wait_before_retry(int maxtime_s, int mintime_s, bool (*done)())
{
    time_t start = plat().now_s();
    log_printf(4, "%s: %d: %s: tty[%s]: Wait before retry. maxtime: %d, mintime: %d\n",
               retry_log_unit, __LINE__, __func__, modem_state.global_ttySX, maxtime_s, mintime_s);
    long wait_ms = maxtime_s > 0 ? static_cast<long>(maxtime_s) * 1000 : 0;
    for (;;) {
        long left_ms = 0;
        if (wait_on_port(wait_ms, &left_ms) == 0) {
            break;
        }
        // A wait that failed otherwise is served like input, so nothing pushed is missed.
        log_printf(4, "%s: %d: %s: tty[%s]: FD_ISSET(ttyfd:%d)\n", retry_log_unit, __LINE__,
                   __func__, modem_state.global_ttySX, modem_state.ttyfd);
        link_take_pushed();
        int spent_s = static_cast<int>(plat().now_s() - start);
        if (spent_s > mintime_s || (done != nullptr && done())) {
            break;
        }
        wait_ms = static_cast<long>(mintime_s - spent_s) * 1000;
    }
    log_printf(5, "%s: %d: %s: tty[%s]: Actual Time Waited: %d)\n", retry_log_unit, __LINE__,
               __func__, modem_state.global_ttySX, static_cast<int>(plat().now_s() - start));
}

void wait_for_any_CMT(int timeout_s)
{
    long left_ms = 0;
    long wait_ms = timeout_s > 0 ? static_cast<long>(timeout_s) * 1000 : 0;
    if (wait_on_port(wait_ms, &left_ms) == 0) {
        return;
    }
    log_printf(5, "%s: %d: %s: tty[%s]: FD_ISSET(ttyfd:%d)\n", cmt_wait_log_unit, __LINE__,
               __func__, modem_state.global_ttySX, modem_state.ttyfd);
    link_take_pushed();
}
