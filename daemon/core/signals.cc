#include "daemon/core/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common-quillpost/log.h"
#include "common-quillpost/text.h"
#include "daemon/core/stats.h"
#include "daemon/modem/sim_status.h"
#include "daemon/platform/platform.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/sendqueue/outbox.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "bolm";

namespace
{
// Written by the handlers, so kept here as sig_atomic_t rather than in the state record.
bool shutdown_started = false;
volatile sig_atomic_t sigterm_received = 0;
volatile sig_atomic_t sigusr1_received = 0;
// The loop takes it with one exchange, so no signal mask is changed per pass.
std::atomic<int> sigusr2_owed{0};
static_assert(std::atomic<int>::is_always_lock_free, "the SIGUSR2 handler needs a lock-free count");

constexpr char inactive_status[] = "Disabled - SIM Inactive";

void install(int signal_number, void (*handler)(int))
{
    struct sigaction sa {
    };
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocked call returns EINTR, so the recorded signal is acted on at once.
    sa.sa_flags = 0;
    (void)sigaction(signal_number, &sa, nullptr);
}

// "<unit>: <line>: <function>: tty[<path>]: <what>", the crash path's LOG.
void add_crash_header(signal_safe_text *t, int line, const char *function, const char *what)
{
    t->add(log_unit);
    t->add(": ");
    t->add_number(line);
    t->add(": ");
    t->add(function);
    t->add(": tty[");
    t->add(modem_state.global_ttySX, sizeof modem_state.global_ttySX);
    t->add("]: ");
    t->add(what);
}

// Steps 1 to 4 of the shutdown: stores and system calls only (copy_text is memcpy and
// strnlen), so the crash handler runs them too; it writes the statistics on the path
// prepared at start-up.
void release_for_exit(bool in_handler)
{
    shm_status_set_byte('0');
    (void)copy_text(modem_state.sim_status, inactive_status);
    (void)copy_text(modem_state.sigVal, "0");
    if (in_handler) {
        write_stats_file_prepared();
    } else {
        write_stats_file(SIGTERM);
    }
    shm_aux_detach();
    if (modem_state.unix_sockfd >= 0) {
        (void)close(modem_state.unix_sockfd);
        modem_state.unix_sockfd = -1;
    }
    shm_status_detach();
}
} // namespace

void sig_usr1(int)
{
    sigusr1_received = 1;
    platform_wake_from_signal();
}

void sig_usr2(int)
{
    // Counted, not flagged: every delivery owes its own FIFO line.
    sigusr2_owed.fetch_add(1, std::memory_order_relaxed);
    platform_wake_from_signal();
}

void sig_term(int)
{
    sigterm_received = 1;
    platform_wake_from_signal();
}

void sig_segv(int)
{
    signal_safe_text segv;
    add_crash_header(&segv, __LINE__, __func__, "segment violation\n");
    log_emergency(1, segv.text, segv.len);

    release_for_exit(true);

    signal_safe_text bye;
    add_crash_header(&bye, __LINE__, __func__, "calling exit(0)\n");
    log_emergency(1, bye.text, bye.len);
    _exit(0);
}

void install_early_signal_handlers()
{
    install(SIGUSR2, sig_usr2);
    // A load distributor that closes its end of the FIFO must cost only the write.
    install(SIGPIPE, SIG_IGN);
    platform_set_signal_hook(act_on_signals);
}

void install_signal_handlers()
{
    (void)stats_prepare_path();
    install(SIGUSR1, sig_usr1);
    // A supervisor or a terminal may stop the daemon with any of the three.
    install(SIGTERM, sig_term);
    install(SIGINT, sig_term);
    install(SIGHUP, sig_term);
    install(SIGSEGV, sig_segv);
}

void act_on_signals()
{
    // A wait inside the shutdown (a stalled SMS server) sees the signal again: the shutdown in
    // progress goes on rather than a second one cutting its report short.
    if (sigterm_received != 0 && !shutdown_started) {
        shutdown_daemon();
    }
    if (sigusr1_received != 0) {
        sigusr1_received = 0;
        write_stats_file(SIGUSR1);
    }
    answer_sigusr2();
}

void answer_sigusr2()
{
    int owed = take_sigusr2_count();
    for (int i = 0; i < owed; ++i) {
        DEBUG_LOG_AS("main", 3, "sigusr2 was triggered. Preempt current send job.");
        char line[64];
        int n = ld_fifo_answer_line(line, sizeof line);
        if (n > 0 && static_cast<size_t>(n) < sizeof line) {
            // A failed write is logged there; the next SIGUSR2 asks again.
            (void)send_to_ld_fifo(line, n);
        }
    }
}

int take_sigusr2_count()
{
    return sigusr2_owed.exchange(0, std::memory_order_relaxed);
}

void shutdown_daemon()
{
    shutdown_started = true;
    // Jobs that no restart takes up again owe their senders an outcome.
    sendqueue_report_unlisted_jobs();
    sendqueue_outbox_flush_at_exit();
    release_for_exit(false);
    LOG_AS("sig_term", 1, "calling exit(0)\n");
    exit(0);
}

bool sigterm_pending()
{
    return sigterm_received != 0;
}

bool sigusr1_pending()
{
    return sigusr1_received != 0;
}
