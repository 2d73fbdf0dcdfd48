// PDU-mode submission of one span of a job to one recipient: the SMS-SUBMIT PDU built by the
// PDU unit, announced by its length, with the retry policy of the text-mode submission.
#pragma once

#include <cstddef>

struct sendqueue_node;

// Submits the current span of node on fd with the modem in PDU mode; sets
// node->last_span_len. Returns 1 accepted, -1 when no PDU could be built (nothing sent) or
// the submission gave up. Blocks for its waits (minutes).
[[nodiscard]] int PDU_sendsms(int fd, sendqueue_node *node);

// Builds the PDU of the current span of node into out (see pdu_format_span). Normalises
// node->send_number in place and checks it (validate_send_number, is_valid_phone_number);
// sets node->last_span_len. Returns 1 when built, 0 when the destination is refused (with
// its log lines and, for the digit limit, a fail-log entry), -1 when out_size is below 200
// or the PDU cannot be built. On 0 and -1 out is untouched.
[[nodiscard]] int PDU_format_data(char *out, size_t out_size, sendqueue_node *node);
