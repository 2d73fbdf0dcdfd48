// Messages kept in the modem's storage: the queue of indexes announced by +CMTI, reading one
// stored message with AT+CMGR and deleting it with AT+CMGD, the periodic AT+CMGL sweep, and the
// choice of the storage that reads and deletes apply to. State lives in modem_state
// (cmti_queue, sweep_in_progress, reading_location, hex_decode_buffer).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "daemon/receive/hand_on.h"

// Queues the index of every "+CMTI:" in buff (zero-terminated); indexes 0 and below are not
// queued. Does nothing while a sweep is in progress.
void CMGR_read_all_CMTI(const char *buff);

// Appends index and a comma to cmti_queue while the queue is shorter than 508 characters; a full
// queue drops the index.
void CMTI_add_to_queue(int index);

// Takes a copy of cmti_queue, clears it and reads every queued index from 1 to 99 with
// CMGR_read_message; other values are skipped. Indexes announced meanwhile wait for the next
// call. Then, at most once a minute, reads again the messages kept for the SMS server.
// Blocks for the reads.
void CMTI_process_queue();

// Reads the stored message at index (ignored when 0 or less) with AT+CMGR, up to four
// attempts, hands it to the SMS server and deletes it. Four unreadable responses leave it in
// storage; a message that fails to parse on the fourth attempt is deleted; a message whose
// datagram the server did not take stays in storage and is kept for a later read (bounded);
// a stored outgoing message (text mode) is left where it is.
// Selects the SIM first unless a sweep chose the storage. Blocks up to about 4 x 34 seconds.
void CMGR_read_message(int index);

// Parses the first text-mode "+CMGR:" message of the answer at position (its body exactly as
// long as the header announces) and sends its datagram. The originating address goes to
// number_out (number_size bytes, cleared first; an address that does not fit is refused as
// malformed). A stored outgoing message is no received one: not_received, nothing sent; an
// MMS notification is dropped; a missing service centre asks for a reset (needs_reset), which
// the read does.
[[nodiscard]] receive_outcome CMGR_parse_message(const char *position, char *number_out,
                                                 size_t number_size);

// Sends AT+CMGD=index and waits (up to 30 seconds) for the answer, which is not otherwise
// examined; what else came is dispatched.
void deletesms(int index);

// The sweep: lists and reads the stored messages of the SIM, then of the flash memory, and
// leaves the SIM selected.
void process_rec_unread();

// Lists the messages of the selected storage with AT+CMGL (within about 60 seconds) and reads
// every listed index through CMGR_read_message. The listing buffer is taken from the heap.
void CMGL_read_all_stored_messages();

// Runs CMGR_read_message for the index above 0 of every "+CMGL:" entry of listing (framed, so
// a listed text is never taken for an entry). Returns the number of entries found.
int CMGL_parse_indexes(const char *listing);

// Selects the reading storage: 0 the SIM ("SM"), 1 the flash ("ME"). Returns 0 when the modem
// accepted, -1 when it did not or location is neither (reading_location unchanged then).
[[nodiscard]] int set_reading_location(int location);

// Moves every storage to the SIM when AT+CPMS? reports "ME", and stores the settings with AT&W.
// Returns 1 when it moved them, 0 when the SIM was already in use, -1 when the query or the
// change failed. Restores the reading storage it found, except after a failure.
[[nodiscard]] int check_store_location();
