// The send scheduler: sends the whole front job (every span to every recipient) in one
// call, through the text-mode or PDU-mode submission recorded in the job, and reports its
// outcome to the load distributor and the SMS server. Blocks for as long as the job takes.
#pragma once
#include <cstdint>

// Seconds a front job may wait for a disabled modem before it is failed.
constexpr long disabled_patience_s = 360;

// Outcome argument of sendqueue_front_done.
enum {
    FRONT_DONE_SENT = 0,
    FRONT_DONE_FAILED = -3,
};

// Sends the front job on the serial port fd. Returns 1 when the job ended with its last
// recipient sent; -1 when the queue is empty, the job waits for the modem, or the job
// ended through a failure.
int sendqueue_send_next(int fd);

// Records a failed recipient of node: job status -1 becomes 4, 0 becomes 1; fail-log entry
// with the whole text.
void sendqueue_message_failed(struct sendqueue_node *node);

// Reports the front job ("Msg_Modem:<modem>:<success>:<id>\n" to the FIFO; "SMSGapi <id>
// <status>" to the SMS server when id > 0) and removes it. status: FRONT_DONE_SENT or
// FRONT_DONE_FAILED. The queue must not be empty.
void sendqueue_front_done(int status);

// The job-outcome reports on their own (used for jobs refused at intake as well): the FIFO
// line with success (1 or 0) and, when msg_id > 0, the datagram with job_status. A report
// its peer does not take is held in the outbox (sendqueue/outbox.h) and written later.
void sendqueue_report_outcome(uint32_t msg_id, int success, int job_status);
