// What an operator sees of the daemon beyond the statistics file: the modem's state in one
// word with a line of detail, the length of the send queue, and the outcomes of the last jobs
// with the modem's answer to a failed one. Written to /var/run/bolm_state_modemN whenever it
// changes (a file of its own: the statistics file keeps its fixed lines), and handed to the
// notifier (the service manager's STATUS=).
#pragma once
#include <cstdint>

// What holds the modem now, when the main loop cannot tell it by itself (inside a reset).
enum class modem_phase {
    none,          // told by the port, the SIM status and the queue
    resetting,     // a reset is in progress
    not_answering, // the reset's initialisation got no answer; it is tried again
};

// Called with the new status text each time it changes.
void published_state_set_notifier(void (*notify)(const char *status));

// The phase a reset is in; modem_phase::none when it ended.
void published_state_set_phase(modem_phase phase);

// Writes the state file and tells the notifier when the state changed.
void published_state_update();

// The last answer of the modem that did not accept a submission, for the job's outcome.
void published_state_note_answer(const char *answer);

// A job ended: its outcome with the last refusal noted since the previous outcome.
void published_state_outcome(uint32_t msg_id, int success, int job_status);

// The status text as the notifier gets it, e.g. "serving, 2 jobs queued".
const char *published_state_text();
