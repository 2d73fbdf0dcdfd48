// The modem's SIM state from its +WIND indications, published to the appliance: the status
// byte of this modem in the shared status segment, the status text, and the free/busy and
// job-outcome lines on the load-distributor FIFO (which the daemon only writes).
#pragma once
#include <cstddef>

// Acts on "+WIND: 0" and "+WIND: 1" (disable) and "+WIND: 4" (enable; re-runs the init
// commands after a reset, announces the modem free once) found anywhere in text, in that
// order, each independently.
void update_sim_status(const char *text);

// Disables the modem: status byte "0", status_text, disabled_since now, modem_enabled 0.
void sim_status_disable(const char *status_text);

// Opens /var/run/LD_FIFO for writing into modem_state.ld_fifo_fd; waits (logged, through the
// platform, signals acted on) until a reader has the FIFO open. A failure is logged with its
// reason and leaves the descriptor invalid (-1), to be opened again by ld_fifo_reopen.
void initialize_ld_fifo();

// Opens the FIFO again when it was lost (a failed write closed it, or the start-up could not
// open it), without waiting for a reader. Returns 1 when the FIFO is open for writes (already,
// or now), 0 when not (or before the start-up opened it). A failing reopen is logged at most
// once a minute; a successful one once.
[[nodiscard]] int ld_fifo_reopen();

// Writes length bytes of buffer to the FIFO in one write, after reopening a lost FIFO.
// Returns 1 when the write succeeded (a short write included), 0 when the descriptor is
// invalid, length is 0 or the write failed (a reader that went away included, provided
// SIGPIPE is ignored). A failed write closes the descriptor (an interrupted one excepted),
// so the next write opens the FIFO again. Nothing is retried.
[[nodiscard]] int send_to_ld_fifo(const char *buffer, int length);

// The modem's state as a SIGUSR2 answer tells it: "Msg_Modem:N:1:4294967295" while enabled,
// "busy:N" while not. Returns snprintf's count.
int ld_fifo_answer_line(char *line, size_t size);

// After a write the FIFO did not take, the load distributor may not know this modem's state:
// once the FIFO takes lines again, the line of the moment is written once ("free:N" while this
// life's has not reached it, else the SIGUSR2 answer), unless the load distributor took that
// line since. The outbox calls it once nothing is held before it. Never waits.
void ld_fifo_tell_state();

// System V keys of the two segments: 99 and 9 on the appliance, ftok(root, 99) and
// ftok(root, 9) under a fixed-path root.
int shm_status_key();
int shm_aux_key();

// Finds (never creates) the status segment of at least number_of_modems bytes, mode 0666, and
// attaches it read-write into shm_status_id/shm_status, its real size into shm_status_size.
// Returns 0, or -1 (the start-up then ends with status 0).
[[nodiscard]] int shm_status_attach();
// Finds the key-9 segment (5 bytes, mode 0444) and attaches it into shm_aux_id/shm_aux.
// Returns 0, or -1 (the start-up then ends with status 1).
[[nodiscard]] int shm_aux_attach();
// Detach the segments (nothing when not attached). Async-signal-safe.
void shm_aux_detach();
void shm_status_detach();

// Stores value ('0' or '1') in byte modem_index of the status segment, when attached and the
// index lies inside the segment (its real size). Async-signal-safe.
void shm_status_set_byte(char value);
