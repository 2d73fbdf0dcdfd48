// The lowest layer of the AT dialogue: a command or byte run to the modem, one raw read from
// it, a timed wait for input, and the dispatch of unsolicited results. All bytes and waits go
// through plat(); the bytes read and not yet consumed belong to modem_reader, which these
// raw reads empty first.
#pragma once
#include <cstddef>

// Results of read_from_modem (and of the waits built on it).
enum {
    READ_FAILED = -1,      // size below 2, or the read failed
    READ_TIMEOUT = -2,     // nothing arrived within the timeout
    READ_INTERRUPTED = -3, // the wait was interrupted by a signal four times
    READ_WAIT_FAILED = -4, // the wait failed for another reason
};

// Writes length bytes and then one carriage return: two writes, both made even when the
// first fails, with no trace and no live log (for callers that log the exchange their own
// way). Returns 0 when both succeeded (short writes count), -1 otherwise.
[[nodiscard]] int write_with_carriage_return(int fd, const char *bytes, size_t length);

// Writes command and then one carriage return (two writes, both made). Returns 0 when both
// succeeded (short writes count), -1 otherwise. Live-logs the command as "SEND" on success.
[[nodiscard]] int at_command_write(int fd, const char *command);

// Writes length bytes of bytes, then one carriage return. bytes must be zero-terminated at or
// after length (the trace prints them as text). Returns 0 or -1 like at_command_write.
[[nodiscard]] int write_bytes_to_modem(int fd, const char *bytes, int length);

// One read without waiting, handed over with the bytes the reader still held before it
// (cleared over size bytes first, at most size - 1 bytes); control bytes other than CR and LF
// become spaces, so the result is one string. Returns the count (> 0), 0 when nothing was
// there, -1 on a read error or when size < 2.
[[nodiscard]] int read_modem_buffer(int fd, char *buffer, int size);

// Waits up to timeout_s for fd to become readable, pauses 1 second so the rest of the answer
// can arrive, then reads once and hands over what the reader holds, like read_modem_buffer.
// Returns the count (> 0), 0 when readable but nothing was read, READ_FAILED (size < 2:
// buffer untouched, no wait), READ_TIMEOUT, READ_INTERRUPTED or READ_WAIT_FAILED. An
// interrupted wait is retried after 3 seconds with the time it had left, up to four waits in
// all. The buffer is cleared before the wait.
[[nodiscard]] int read_from_modem(int fd, char *buffer, int size, int timeout_s);

// Frames buffer (a whole text read from the modem) into units, queues its unsolicited ones
// (+CMT with its body, +CMTI, +WIND, +CDS lines) and handles the queue in arrival order:
// +CMT intake, +CMTI collector, SIM status, status-report trace. A message's body is never
// searched. Handlers run command exchanges of their own; what those meet is queued behind,
// never handled nested. Empty or null: the queue alone is handled.
void check_response_for_events(const char *buffer);

// 1 while the queue of unsolicited results is being handled, else 0; for traces and tests.
int event_dispatch_depth();
