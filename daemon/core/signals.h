// Signal handling: handlers only record what arrived and wake the wait in progress; the work
// is done by act_on_signals(), which the main loop calls every pass and the platform runs
// after every wait or pause a signal woke. SIGSEGV cannot be deferred: its handler shuts down
// with async-signal-safe calls only.
#pragma once

// Installs the SIGUSR2 handler (counting deliveries for take_sigusr2_count), ignores
// SIGPIPE, and sets act_on_signals as the platform's signal hook.
void install_early_signal_handlers();

// Installs the handlers of SIGUSR1, SIGTERM (also for SIGINT and SIGHUP) and SIGSEGV
// (sigaction, no SA_RESTART, they stay installed).
void install_signal_handlers();

// Acts on recorded signals: SIGTERM, SIGINT or SIGHUP run the shutdown sequence (does not
// return); SIGUSR1 writes the statistics file; each SIGUSR2 gets its FIFO line. Runs every
// pass and inside every wait or pause that a signal woke.
void act_on_signals();

// One FIFO line per SIGUSR2 not yet answered: the Msg_Modem form while the modem is enabled,
// "busy:N" while it is not.
void answer_sigusr2();

// Takes the SIGUSR2 deliveries not yet answered and clears the count in one atomic step, so
// none is lost between the read and the clear.
[[nodiscard]] int take_sigusr2_count();

// The shutdown sequence: status byte "0", "Disabled - SIM Inactive", sigVal "0", statistics
// file, detach the key-9 segment, close unix_sockfd, detach the status segment, log and end
// the process with status 0. Does not return.
[[noreturn]] void shutdown_daemon();

// Handlers, exposed for tests; each records only.
void sig_usr1(int signal_number);
void sig_usr2(int signal_number);
void sig_term(int signal_number);
void sig_segv(int signal_number);

// Tests: whether SIGTERM / SIGUSR1 were recorded and not yet acted on.
[[nodiscard]] bool sigterm_pending();
[[nodiscard]] bool sigusr1_pending();
