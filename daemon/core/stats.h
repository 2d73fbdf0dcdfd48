// What identifies this daemon on the appliance and what it publishes about itself: the modem
// index of its tty path, the model's number of modems, its record in the shared pid file and
// the per-modem statistics file that other processes read.
#pragma once
#include <cstddef>
#include <cstdint>

// Size of one pid-file record, and the modem slots the file holds (letters a..h).
constexpr long pid_record_size = 20;
constexpr int pid_slot_count = 8;

// 0..7 for "/dev/ttyMU1a" .. "/dev/ttyMU1h" (whole path compared); 0 for any other path.
[[nodiscard]] uint8_t tty_to_modem_index(const char *path);

// Puts the first line of /var/run/model-no (at most min(size, 64) bytes with the terminator)
// into buffer, or "LM-A01Z" when the file is missing. Returns buffer; null when buffer is
// null or size is not positive. A failed read leaves buffer unchanged.
char *detect_model_no(char *buffer, int size);

// 8 for "LM-H08Z", 4 for "LM-D04Z" (first 7 characters), else 1.
[[nodiscard]] int get_number_of_modems();

// Writes this process's 20-byte record (path, low 16 bits of the pid, two zero bytes) into
// the slot of path's modem letter in /var/run/bolm_pid_file, which must exist. A path without
// a slot letter a..h after "/dev/ttyMU1" writes nothing, so no other modem's record is touched.
void write_pid_file(const char *path);

// Writes /var/run/sms_stats_modem<modem_index>: sigVal, smsCount, send_rate, recv_rate,
// sim_status, one "key=value" line each. The signal number is ignored. The file is replaced
// whole (a new file renamed over it), so a failed write leaves the last one as it was; the
// failure is logged with its reason. Not for a signal handler (it logs).
void write_stats_file(int signal_number);

// Remembers the statistics path of modem_state.modem_index for write_stats_file_prepared;
// called at start-up once the index and the root are known. Returns 0, or -1 when the path
// does not fit (the prepared write then does nothing).
int stats_prepare_path();

// write_stats_file on the remembered path, with async-signal-safe calls only (open, write,
// fsync, rename, unlink, close) and without the log line: for the crash handler.
void write_stats_file_prepared();

// Restores sigVal, smsCount, send_rate, recv_rate and sim_status from the statistics file of
// modem_index; missing keys or a missing file leave the fields as they are.
void read_stats_file(int modem_index);
