// Text-mode submission of one span of a job to one recipient: span marker, character set,
// the AT+CMGS dialogue with its retries, congestion waits and resets, and the message logs.
#pragma once
#include "daemon/sendqueue/submit_loop.h"

struct sendqueue_node;

// Submits the current span of node to node->send_number (normalised in place) on fd with
// the modem in text mode; sets node->last_span_len. Returns 1 when the modem accepted it,
// -1 when the number is refused or the submission gave up. Blocks for its waits (minutes).
[[nodiscard]] int textmode_sendsms(int fd, sendqueue_node *node);
