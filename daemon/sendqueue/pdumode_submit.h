// PDU-mode submission of one span of a job to one recipient: the SMS-SUBMIT PDU built by the
// PDU unit, announced by its length, with the retry policy of the text-mode submission.
#pragma once

struct sendqueue_node;

// Submits the current span of node on fd with the modem in PDU mode; sets
// node->last_span_len. Returns 1 accepted, -1 when no PDU could be built (nothing sent) or
// the submission gave up. Blocks for its waits (minutes).
[[nodiscard]] int PDU_sendsms(int fd, sendqueue_node *node);
