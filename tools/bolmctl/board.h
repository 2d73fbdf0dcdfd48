// What bolmctl reads of the board, through the same files, segments and ports the daemons and
// their peers use (under BOLM_ROOT when it is set): model, status bytes, pid records, the
// daemons' processes and statistics files, and the command datagrams.
#pragma once
#include <sys/types.h>

#include <string>

namespace bolmctl
{

constexpr int max_modems = 8;

// The path to open for an appliance path ("/var/run/x", under BOLM_ROOT when set).
std::string board_path(const std::string &appliance_path);

// 1, 4 or 8 from the first line of /var/run/model-no (1 when missing).
int number_of_modems();

// "/dev/ttyMU1a" ... for 0..7.
std::string tty_of_modem(int modem);
// 40403 ... 40409, 40411.
int command_port_of_modem(int modem);

// A modem given as 0-7, a letter a-h, ttyMU1x or /dev/ttyMU1x; -1 for anything else.
int parse_modem(const std::string &text);

// The status byte of modem ('0', '1', ...), or 0 when the segment is missing or too small.
// why_not tells which.
char status_byte(int modem, std::string *why_not);

// The low 16 bits of the pid in the modem's pid record and the path it names; false when the
// file or the record is missing or empty.
bool pid_record(int modem, unsigned *pid16, std::string *path);

// The pid of the live daemon of modem on this root (a "bolm" process whose last argument is
// the modem's tty path and whose BOLM_ROOT is ours), or -1.
pid_t daemon_pid(int modem);

struct stats_file {
    bool present = false;
    std::string text; // the file as it is
    long long mtime_ns = 0;
};
stats_file read_stats(int modem);

// Asks the daemon for a fresh statistics file (SIGUSR1) and waits up to timeout_s for it to be
// rewritten. True when it was.
bool refresh_stats(int modem, pid_t pid, double timeout_s);

// One value of a "key=value" statistics text ("" when absent).
std::string stats_value(const std::string &text, const std::string &key);

// Sends a command datagram to the modem's port. Returns "" or the error.
std::string send_command(int modem, const std::string &datagram);

// Why a modem cannot take commands ("" when its daemon runs): the sentence for the operator.
std::string not_running_reason(int modem);

} // namespace bolmctl
