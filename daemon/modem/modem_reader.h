// The one reader of the modem's output. It owns the bytes read from the port and not yet
// consumed (modem_state.reader) and yields them as framed units: whole lines, the "> "
// prompt, and messages (a +CMT, +CMGR or +CMGL header with its body). A text-mode body is
// exactly as long as its header announces and is never searched for results or
// indications: a message's text is data. Every wait of the dialogue draws from here, and
// the unsolicited units met inside an exchange are queued and handled after it, in order.
#pragma once
#include <cstddef>
#include <cstdint>

#include "daemon/state/reader_buffer.h"

// What ends a pause early in the fast dialogue.
enum class awaited_answer : uint8_t {
    result, // a final result line or the "> " prompt
    pushed, // whole units and nothing unfinished behind them
    line,   // a line that is exactly the text given
};

// Control bytes other than CR and LF would cut or garble the text: they become spaces.
void blank_control_bytes(char *bytes, size_t n);

// True when the unit's line or header begins with prefix.
[[nodiscard]] bool unit_starts_with(const modem_unit &u, const char *prefix);
// True when the unit is a line that is exactly text.
[[nodiscard]] bool unit_is_line(const modem_unit &u, const char *text);
// A final error result line: "ERROR", "+CMS ERROR: n", "+CME ERROR: n".
[[nodiscard]] bool unit_is_error(const modem_unit &u);
// The busy answer in either form ("+CME ERROR: 515", "+CMS ERROR: 515").
[[nodiscard]] bool unit_is_busy(const modem_unit &u);
// +CMT messages and +CMTI, +WIND and +CDS lines.
[[nodiscard]] bool unit_is_unsolicited(const modem_unit &u);

// Character-set number of HEX in modem_charset.
constexpr int charset_hex = 2;
// True while the modem shows 7-bit and 8-bit texts as hex (its character set is HEX).
[[nodiscard]] bool modem_shows_hex();
// True when the text of the message being handled came as hex: as it was framed, whatever
// the modem shows now; outside a handler, as the modem shows texts now.
[[nodiscard]] bool message_text_in_hex();
// Bytes of a text-mode body of chars characters by its data coding: UCS-2 as 4 hex digits a
// character, 7-bit and 8-bit as 2 hex digits when the text came as hex (above), else 1.
[[nodiscard]] long body_bytes_for(long chars, int dcs);

// Frames the next unit of data[0, n). Returns the bytes consumed (line ends before the unit
// included) and sets *out; out->kind is none when no whole unit is there yet. With final,
// an unfinished unit is yielded as it stands (complete false). A header announcing more
// than a body can hold takes its next line as body, and the message is incomplete.
size_t frame_unit(const char *data, size_t n, bool final, modem_unit *out);

// Calls fn for every unit of text (a whole answer, as collected), in order.
void for_each_unit(const char *text, void (*fn)(const modem_unit &u, void *ctx), void *ctx);

// Remembers bytes just written so that their echo is skipped as what it is. A body (a
// message text) is expected back only when the modem echoed the command before it: were
// it expected from a modem that does not echo, a text could stand for the answer itself.
void reader_note_written(const char *bytes, size_t length, bool body);

// The next unit from the pending bytes, without reading; false when none is whole.
bool reader_take_buffered(modem_unit *out);

// From now on the units taken (by any exchange or wait) are watched for the late answer of a
// submission: a "+CMGS: N" line with the "OK" right after it, unsolicited units between them
// allowed. Message bodies are no lines, so a text never reads as that answer.
void reader_watch_late_result();
// True when that answer was taken since the watch began.
[[nodiscard]] bool reader_late_result_accepted();
void reader_stop_watching_late_result();

// Waits up to timeout_s for the next unit, reading as read_from_modem does (wait, 1-second
// pause, one read). Returns 1 with *out set, or READ_TIMEOUT, READ_INTERRUPTED,
// READ_WAIT_FAILED or READ_FAILED. When the time runs out, or when room bytes are pending
// without a whole unit among them (more than the caller can take), an unfinished unit is
// yielded.
[[nodiscard]] int reader_next(int fd, modem_unit *out, int timeout_s,
                              size_t room = reader_capacity);

// Yields what is left of the pending bytes as an unfinished unit (complete false); false when
// nothing is left. Forgets the expected echo.
bool reader_flush_unfinished(modem_unit *out);

// One read without waiting, appended to the pending bytes. Returns the count, 0 or -1.
int reader_read_now(int fd);

// Waits up to timeout_s and reads once into the pending bytes, after the pause for what is
// awaited. Returns the count (> 0), 0, or a negative READ_ result.
int reader_fill(int fd, int timeout_s, awaited_answer what = awaited_answer::result);

// True when the pending bytes already hold what is awaited (line: the text of the line).
[[nodiscard]] bool answer_in_hand(awaited_answer what, const char *line = nullptr);

// The pause of seconds before a read of the modem's answer. Without the fast dialogue, a
// plain pause. With it, the bytes are read into the pending ones as they come, and the pause
// ends as soon as the awaited answer is whole. Returns the bytes read meanwhile (0 without
// the fast dialogue), or -1 when a read failed.
int pause_for_answer(int fd, unsigned seconds, awaited_answer what, const char *line = nullptr);

// Moves the pending bytes (at most size - 1) into buffer, zero-terminated; returns the count.
size_t reader_take_raw(char *buffer, size_t size);
// The length of data[0, n) before a message that starts in it and has not arrived whole (its
// header line, or its body, is still crossing the line), else n.
size_t reader_whole_before_message(const char *data, size_t n);
// For a port just opened: what the modem had begun to send is cut where the open flushed it,
// and its rest cannot be framed (a text's lines would read as results). Reads and drops what
// comes until the line has been quiet for quiet_ms (at most limit_ms in all); the pending
// bytes of an earlier port go too. Returns the bytes the port gave meanwhile.
long reader_drop_until_quiet(int fd, long quiet_ms, long limit_ms);
// Puts bytes back in front of the pending ones, as far as there is room; returns how many.
size_t reader_put_back(const char *bytes, size_t n);

// Appends a unit to the queue of unsolicited units (dropped with a log line when full). A
// unit whose handler is registered to run at once is handed to it instead, never queued.
void queue_event(const modem_unit &u);
// Frames text and queues its unsolicited units.
void queue_events_in(const char *text);
// Handles the queued units: pushed messages first, in arrival order (their acknowledgement
// cannot wait), then the others in arrival order. Inside a running handler (a
// re-initialisation on "+WIND: 4", say) only the pushed messages are handled, and inside a
// message's own handling nothing. Pushed messages wait in the queue while a submission holds
// the dialogue.
void dispatch_events();
// A reset reboots the modem: the queued pushed messages are handed on and acknowledged first
// (whether or not a submission held the dialogue), then its unread output goes, and so do
// the SIM indications (the modem announces its SIM at boot). Storage announcements stay: the
// messages stay stored.
void reader_forget_for_reset();
// Queued units right now; for tests and traces.
int queued_events();
// True when a line that is exactly text has been read and not yet handled: queued, or whole
// among the pending bytes.
[[nodiscard]] bool reader_holds_line(const char *text);

// Encoding number of a received message by its data coding scheme (0, 4, 8; any other
// value gives the user's character set).
int enctype_from_dcs(int dcs);
