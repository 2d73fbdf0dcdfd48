// The daemon's spine: the start-up sequence that turns the tty path of the command line into
// a running daemon, and one pass of the main loop with its periodic duties. Every timer
// compares whole seconds of plat().now_s().
#pragma once

// Periodic duties of the main loop.
constexpr long sweep_period_s = 1200;      // stored-message sweep after more than this
constexpr long rate_update_period_min = 2; // signal and rate update at least this often

// The project version of the build (CMake), also the Debian package version.
constexpr char bolm_version[] = BOLM_VERSION;

// Runs the start-up steps up to the main loop. Returns -1 when the daemon is ready for the
// main loop, else the exit status the process must end with: 0 for --help, --version and a
// missing status segment; 1 for a missing or invalid argument, an unknown option, a modem
// already served by another daemon, a failed UNIX socket, a serial port that cannot be
// opened, a command port that cannot be bound, or a missing key-9 segment.
// Blocks while the FIFO has no reader and while the first modem reset lasts.
[[nodiscard]] int bolm_startup(int argc, char **argv);

// The options of the command line: any argument that starts with "-". Returns -1 when there
// is none; 0 after --help (usage on standard output) or --version; 1 after any other (usage
// on standard error).
[[nodiscard]] int bolm_command_line_options(int argc, char **argv);

// One pass: re-register request, the one-second wait on ttyfd and commfd, pending signals,
// pushed input, one command datagram, re-initialisation, the front job, the character set,
// +CMTI reads, the 1200-second sweep, the disabled check and the two-minute update.
void main_loop_pass();

// send_rate and recv_rate become sent_in_period and recv_in_period divided by minutes
// (truncating); minutes of 0 or less leave them unchanged.
void update_rates(unsigned minutes);
