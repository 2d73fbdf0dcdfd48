// The way of a job's outcome reports to the load distributor's FIFO and the SMS server: a
// report that its peer does not take is held in the state record's outbox and written once
// the peer is back, before any newer report, and only once. Owns modem_state.fifo_outbox,
// server_outbox and outbox_tried_s. Status lines (free, busy, SIGUSR2 answers) do not come
// here: they tell the state of the moment, which a late copy would misstate; one the FIFO did
// not take is made good by a line of the then state behind what is held.
#pragma once
#include <cstdint>

// A job's FIFO line, n bytes with its line end: written now when nothing of an earlier job
// is held and the FIFO takes it, else held behind what is (logged). Does not block beyond
// the FIFO's own write.
void sendqueue_outbox_fifo_line(uint32_t msg_id, const char *line, int n);

// A job's datagram to the SMS server: sent now when nothing earlier is held (a server whose
// queue is full is waited for, as smsserver_send_message does), else held (logged).
void sendqueue_outbox_datagram(uint32_t msg_id, const char *datagram);

// The main loop's pass: about once a second (scaled time), a lost FIFO is opened again and
// what is held is written, oldest first, up to the first the peer does not take; with nothing
// held, the modem's state where the FIFO owes it (ld_fifo_tell_state). Never waits.
void sendqueue_outbox_retry();

// The shutdown's last try of everything held (a lost FIFO opened again first); what is still
// held is logged, one line per report with its job, and dropped.
void sendqueue_outbox_flush_at_exit();
