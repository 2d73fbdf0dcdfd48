// Intake of the messages that the modem pushes unasked as +CMT results: reading the serial
// port, finding every +CMT in a buffer, parsing the text-mode form (the PDU form goes to the
// PDU unit), handing each message to the SMS server and acknowledging it with AT+CNMA.
// Owns no state beyond modem_state.hex_decode_buffer; must not be called from a signal handler.
#pragma once
#include <cstddef>

#include "daemon/receive/text_header.h"

// Reads once from the serial port (after a one-second pause) into the reader, queues the
// unsolicited units that are whole, takes a late "+CSQ:" answer line into sigVal, handles the
// queue, and always runs CMTI_process_queue at the end. Blocks for at least one second.
void receive_new_sms();

// Handles every +CMT message of buff (zero-terminated; framed, so a body is never searched),
// in buffer order, with the PDU or the text parser by pdu_mode_status, one after the other.
// Does nothing while intake_allowed is 0 (a submission owns the dialogue). Runs command
// exchanges.
void read_all_sms_from_buffer(const char *buff);

// Parses one text-mode +CMT starting at position (inside a zero-terminated buffer), sends the
// received-message datagram, logs and counts it and acknowledges it. A malformed header or an
// incomplete body is logged and dropped without acknowledgement; a header that lost the
// AT+CSDH=1 fields re-runs the init commands. Fields that do not fit their buffers refuse the
// message (logged, not acknowledged), and so does a datagram the SMS server did not take.
void parse_CMT_message(const char *position);

// Acknowledges the pushed message just handled with AT+CNMA, in text and in PDU mode (a
// command exchange: blocks for it, and further results in its answer are dispatched).
void acknowledge_pushed_message();

// Decodes the hex pairs of hex (len characters; a lone last digit is read alone) into
// modem_state.hex_decode_buffer, cleared first and always terminated. A pair of value 0 is
// left out with skip_zero, else it is stored and ends the text there.
void decode_hex_text(const char *hex, size_t len, bool skip_zero);
