#include "daemon/modem/modem_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/modem/at_io.h"
#include "daemon/modem/link_hooks.h"
#include "daemon/modem/sim_status.h"
#include "daemon/platform/platform.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "utilities";

namespace
{
// The fourth interrupted wait gives up without a pause, so at most three pauses (9 seconds) are
// added to a fill.
constexpr int max_interrupted_waits = 4;
constexpr unsigned interrupted_wait_pause_s = 3;
// The rest of an answer usually follows the first bytes within this pause.
constexpr unsigned settle_before_read_s = 1;
// Five digits keep the length at 99999 or less, so even four bytes a character (399996) fits a
// 32-bit long.
constexpr int max_length_digits = 5;

modem_reader_state &reader()
{
    return modem_state.reader;
}

bool is_line_end(char c)
{
    return c == '\r' || c == '\n';
}

// The text need not be zero-terminated; the length test keeps memcmp inside it.
bool starts_with(const char *text, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && memcmp(text, prefix, n) == 0;
}

// Only the first two letters count, in either case, so a line starting with "AT" is taken as an
// echo even when none was noted.
bool is_command_line(const char *line, size_t len)
{
    return len >= 2 && (line[0] == 'A' || line[0] == 'a') && (line[1] == 'T' || line[1] == 't');
}

// The headers whose body follows on the next lines, and the fields a text-mode header with
// its length field carries at least (fewer: a PDU-mode header or a short text header).
struct header_row {
    const char *prefix;
    int text_fields;
};
constexpr header_row header_rows[] = {{"+CMT:", 10}, {"+CMGR:", 11}, {"+CMGL:", 7}};

// The result points into the constant table, so it stays valid; nullptr means an ordinary line.
const header_row *header_of(const char *line, size_t len)
{
    for (const header_row &row : header_rows) {
        if (starts_with(line, len, row.prefix)) {
            return &row;
        }
    }
    return nullptr;
}

// The announced body length of a text-mode header (the last field) and the data coding
// (the fourth field from the end; -1 for a listing, which has none). False when the header
// carries no length field.
bool announced_length(const header_row &row, const char *line, size_t len, long *chars, int *dcs)
{
    // Offsets of the fields found so far. A seventeenth field makes the header count as one
    // without a length.
    size_t starts[16];
    int fields = 0;
    size_t i = strlen(row.prefix);
    starts[fields++] = i;
    // Commas inside quotes do not separate: the timestamp "24/01/02,10:11:12+04" is one field, and
    // counting it as two would let a shorter header reach text_fields.
    bool quoted = false;
    for (; i < len; ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ',' && !quoted) {
            if (fields == 16) {
                return false;
            }
            starts[fields++] = i + 1;
        }
    }
    if (fields < row.text_fields) {
        return false;
    }
    size_t last = starts[fields - 1];
    size_t digits = len - last;
    // The last field must be bare digits to its end; an empty field, a space or a quote there
    // means that no length was announced.
    if (digits == 0 || digits > max_length_digits) {
        return false;
    }
    for (size_t k = last; k < len; ++k) {
        if (line[k] < '0' || line[k] > '9') {
            return false;
        }
    }
    *chars = strtol(line + last, nullptr, 10);
    *dcs = -1;
    // Going back four fields stays inside starts, as the other two headers have at least 10 fields
    // here. With 10 fields, the length is starts[9] and the coding starts[6].
    if (strcmp(row.prefix, "+CMGL:") != 0) {
        *dcs = atoi(line + starts[fields - 4]);
    }
    return true;
}

// Keeps the raw bytes data[0, end) in the unit, with the places of its head and body.
void set_raw(modem_unit *out, const char *data, size_t end, size_t head_at, size_t head_len,
             size_t body_at, size_t body_len)
{
    // One byte is kept for the terminator. A unit longer than the room is stored cut, though the
    // caller still consumes all of it.
    size_t room = sizeof out->text - 1;
    size_t n = end < room ? end : room;
    memcpy(out->text, data, n);
    out->text[n] = '\0';
    // Limits a part to the bytes really copied: with n = 100, a part at 90 of length 20 becomes
    // 10, and one starting at 100 or later becomes 0.
    auto clip = [n](size_t at, size_t len) { return at >= n ? 0 : (at + len > n ? n - at : len); };
    out->head_at = head_at < n ? head_at : n;
    out->head_len = clip(head_at, head_len);
    out->body_at = body_at < n ? body_at : n;
    out->body_len = clip(body_at, body_len);
}

// Offset of the first line end in data[from, n), or n.
size_t line_end_from(const char *data, size_t from, size_t n)
{
    size_t e = from;
    while (e < n && !is_line_end(data[e])) {
        ++e;
    }
    return e;
}

// Offset after the line end at e (CR LF counts as one).
size_t after_line_end(const char *data, size_t e, size_t n)
{
    if (e >= n) {
        return n;
    }
    // When the CR is the last byte so far, only it is counted; an LF that arrives later is skipped
    // by frame_unit as a leading line end.
    if (data[e] == '\r' && e + 1 < n && data[e + 1] == '\n') {
        return e + 2;
    }
    return e + 1;
}

// While a message is handled, its text is read in the character set it came in, whatever
// the modem was switched to since.
class handled_message_mark
{
  public:
    explicit handled_message_mark(const modem_unit &u) : before_(reader().handled_hex_text)
    {
        if (u.kind == unit_kind::message) {
            reader().handled_hex_text = u.hex_text ? 1 : 0;
        }
    }
    ~handled_message_mark()
    {
        reader().handled_hex_text = before_;
    }
    handled_message_mark(const handled_message_mark &) = delete;
    handled_message_mark &operator=(const handled_message_mark &) = delete;

  private:
    int before_;
};

void handle_event(const modem_unit &u)
{
    handled_message_mark mark(u);
    // Messages and storage announcements go to the unit registered for them.
    if (link_dispatch_unsolicited(u)) {
        return;
    }
    if (unit_starts_with(u, "+WIND:")) {
        update_sim_status(u.text);
    } else if (unit_starts_with(u, "+CDS:")) {
        LOG(3, "Send Status Report Received:[%s]\n", u.text);
    }
}

// Only messages are held back. Announcements and indications queued behind one are still handled,
// so they may overtake it.
bool waits_for_intake(const modem_unit &u)
{
    return u.kind == unit_kind::message && modem_state.intake_allowed == 0;
}

// Moves the rest to the front and terminates it. Reads append without a terminator, so the length
// must be taken from used.
void drop_pending(size_t n)
{
    modem_reader_state &r = reader();
    if (n >= r.used) {
        r.used = 0;
    } else {
        memmove(r.pending, r.pending + n, r.used - n);
        r.used -= n;
    }
    r.pending[r.used] = '\0';
}

// The bytes of a port that went away or was just opened, and what the reader kept about
// them: nothing of them is continued by what the port sends next.
void forget_pending_bytes()
{
    modem_reader_state &r = reader();
    drop_pending(r.used);
    r.echo_len = 0;
    r.last_echoed = false;
    r.prompt_space_due = false;
}

// The echo of the last write at the start of the pending bytes: 1 taken, 0 not there,
// -1 perhaps, when more bytes are needed to tell. Line ends do not count on either side:
// a modem echoes a body's line ends its own way.
int take_echo(modem_unit *out)
{
    modem_reader_state &r = reader();
    size_t p = 0;
    size_t e = 0;
    // The value r.used stands for "nothing matched yet"; otherwise first is the offset where the
    // echo begins.
    size_t first = r.used;
    for (;;) {
        while (e < r.echo_len && is_line_end(r.echo[e])) {
            ++e;
        }
        while (p < r.used && is_line_end(r.pending[p])) {
            ++p;
        }
        // The whole echo has matched, and p has already passed the line ends behind it. With "AT"
        // noted and "AT\r\r\nOK\r\n" pending, p is 5 and "OK\r\n" remains.
        if (e == r.echo_len) {
            break;
        }
        // The pending bytes ran out first. A partial match may still become the echo; without one
        // there is nothing to wait for.
        if (p == r.used) {
            return first == r.used ? 0 : -1;
        }
        // The noted echo is kept on a mismatch, since an unsolicited result may stand before it.
        if (r.pending[p] != r.echo[e]) {
            return 0;
        }
        if (first == r.used) {
            first = p;
        }
        ++p;
        ++e;
    }
    if (first == r.used) {
        return 0;
    }
    *out = modem_unit{};
    out->kind = unit_kind::echo;
    set_raw(out, r.pending, p, first, p - first, p, 0);
    drop_pending(p);
    r.echo_len = 0;
    r.last_echoed = true;
    return 1;
}

bool flush_unfinished(modem_unit *out)
{
    modem_reader_state &r = reader();
    r.echo_len = 0;
    while (r.used > 0) {
        size_t c = frame_unit(r.pending, r.used, true, out);
        drop_pending(c);
        if (out->kind != unit_kind::none) {
            return true;
        }
    }
    return false;
}

void watch_late_result(const modem_unit &u)
{
    late_result_watch &w = reader().late_watch;
    if (w == late_result_watch::off || w == late_result_watch::accepted || unit_is_unsolicited(u)) {
        return;
    }
    if (u.kind == unit_kind::line && unit_starts_with(u, "+CMGS:")) {
        w = late_result_watch::reference_taken;
    } else if (w == late_result_watch::reference_taken && unit_is_line(u, "OK")) {
        w = late_result_watch::accepted;
    } else {
        w = late_result_watch::watching;
    }
}

} // namespace

bool reader_flush_unfinished(modem_unit *out)
{
    if (!flush_unfinished(out)) {
        return false;
    }
    watch_late_result(*out);
    return true;
}

// Each byte is replaced by one byte, so announced body lengths and offsets still hold afterwards.
void blank_control_bytes(char *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the test below and be
        // blanked; the cast keeps them.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 && c != '\n' && c != '\r') {
            bytes[i] = ' ';
        }
    }
}

bool unit_starts_with(const modem_unit &u, const char *prefix)
{
    return u.kind != unit_kind::none && prefix != nullptr &&
           starts_with(u.head(), u.head_len, prefix);
}

// The lengths are compared first, so "OK" matches neither "OKAY" nor a line with trailing spaces.
bool unit_is_line(const modem_unit &u, const char *text)
{
    return u.kind == unit_kind::line && u.head_len == strlen(text) &&
           memcmp(u.head(), text, u.head_len) == 0;
}

bool unit_is_error(const modem_unit &u)
{
    return u.kind == unit_kind::line &&
           (unit_is_line(u, "ERROR") || unit_starts_with(u, "+CMS ERROR:") ||
            unit_starts_with(u, "+CME ERROR:"));
}

// A busy answer is also an error to unit_is_error, so a caller that treats the two differently has
// to test for busy first.
bool unit_is_busy(const modem_unit &u)
{
    return unit_is_line(u, "+CME ERROR: 515") || unit_is_line(u, "+CMS ERROR: 515");
}

// A +CMGR or +CMGL message is the answer to a command and is therefore not unsolicited.
bool unit_is_unsolicited(const modem_unit &u)
{
    if (u.kind == unit_kind::message) {
        return unit_starts_with(u, "+CMT:");
    }
    return u.kind == unit_kind::line &&
           (unit_starts_with(u, "+CMTI:") || unit_starts_with(u, "+WIND:") ||
            unit_starts_with(u, "+CDS:"));
}

namespace
{
// dcs -1: the header names no coding (a listing), so nothing says its text is UCS-2.
long text_body_bytes(long chars, int dcs, bool hex_text)
{
    if (dcs >= 0 && enctype_from_dcs(dcs) == 2) {
        return 4 * chars;
    }
    return hex_text ? 2 * chars : chars;
}
} // namespace

bool modem_shows_hex()
{
    return modem_state.modem_charset == charset_hex;
}

bool message_text_in_hex()
{
    int handled = reader().handled_hex_text;
    return handled >= 0 ? handled == 1 : modem_shows_hex();
}

long body_bytes_for(long chars, int dcs)
{
    return text_body_bytes(chars, dcs, message_text_in_hex());
}

size_t frame_unit(const char *data, size_t n, bool final, modem_unit *out)
{
    *out = modem_unit{};
    size_t i = 0;
    while (i < n && is_line_end(data[i])) {
        ++i;
    }
    if (i == n) {
        return n;
    }
    if (data[i] == '>' && (i + 1 == n || data[i + 1] == ' ')) {
        size_t end = i + 1 < n ? i + 2 : i + 1;
        out->kind = unit_kind::prompt;
        set_raw(out, data, end, i, end - i, end, 0);
        return end;
    }
    size_t e = line_end_from(data, i, n);
    const char *line = data + i;
    size_t line_len = e - i;
    if (e == n) {
        if (!final) {
            return 0;
        }
        out->kind = unit_kind::line;
        out->complete = false;
        set_raw(out, data, n, i, line_len, n, 0);
        return n;
    }
    // A line's end is CR LF: a read cut between the two waits for the LF while more may come.
    if (data[e] == '\r' && e + 1 == n && !final) {
        return 0;
    }
    const header_row *header = header_of(line, line_len);
    if (header == nullptr) {
        size_t end = after_line_end(data, e, n);
        out->kind = is_command_line(line, line_len) ? unit_kind::echo : unit_kind::line;
        set_raw(out, data, end, i, line_len, end, 0);
        return end;
    }
    size_t body_start = after_line_end(data, e, n);
    long chars = 0;
    int dcs = -1;
    long bytes = -1;
    // The body is in the character set the modem shows now: the one it sent the header in.
    const bool hex_text = modem_shows_hex();
    bool unframeable = false;
    // A listing's hex body, 7-bit or UCS-2, holds no line end: it is the next line.
    if (announced_length(*header, line, line_len, &chars, &dcs) && (dcs >= 0 || !hex_text)) {
        bytes = text_body_bytes(chars, dcs, hex_text);
    }
    if (bytes > static_cast<long>(max_framed_body)) {
        // No message needs that much: the header is no less a message's, with a body that
        // cannot be what it announces. Its next line is taken as for a header without length.
        bytes = -1;
        unframeable = true;
    }
    size_t body_len = 0;
    size_t end = 0;
    if (bytes < 0) {
        // No length field (PDU mode, or a short text header): the body is the next line.
        size_t body_end = line_end_from(data, body_start, n);
        if ((body_end == n || (data[body_end] == '\r' && body_end + 1 == n)) && !final) {
            return 0;
        }
        out->complete = body_end < n && !unframeable;
        body_len = body_end - body_start;
        end = after_line_end(data, body_end, n);
    } else if (n - body_start < static_cast<size_t>(bytes)) {
        if (!final) {
            return 0;
        }
        out->complete = false;
        body_len = n - body_start;
        end = n;
    } else {
        body_len = static_cast<size_t>(bytes);
        end = body_start + body_len;
        // The line end after the body belongs to the message: wait for it while more may come.
        if ((end == n || (data[end] == '\r' && end + 1 == n)) && !final) {
            return 0;
        }
        if (end < n && data[end] == '\r') {
            ++end;
        }
        if (end < n && data[end] == '\n') {
            ++end;
        }
    }
    out->kind = unit_kind::message;
    out->hex_text = hex_text;
    set_raw(out, data, end, i, line_len, body_start, body_len);
    return end;
}

// Framing is final here, so an unfinished last line reaches fn too, with complete false. The same
// unit object is reused for each call; fn must copy what it wants to keep.
void for_each_unit(const char *text, void (*fn)(const modem_unit &u, void *ctx), void *ctx)
{
    if (text == nullptr) {
        return;
    }
    size_t n = strlen(text);
    size_t at = 0;
    modem_unit u;
    while (at < n) {
        size_t c = frame_unit(text + at, n - at, true, &u);
        at += c;
        if (u.kind != unit_kind::none) {
            fn(u, ctx);
        }
        if (c == 0) {
            break;
        }
    }
}

void reader_note_written(const char *bytes, size_t length, bool body)
{
    modem_reader_state &r = reader();
    // Tells whether an echo was seen since the previous write. It is cleared for this write and
    // set again when the next echo arrives.
    bool echoing = r.last_echoed;
    r.last_echoed = false;
    if (body && !echoing) {
        r.echo_len = 0;
        return;
    }
    // The bytes that close a command or a text are left out, so the match does not depend on
    // whether the modem sends them back.
    while (length > 0 && (is_line_end(bytes[length - 1]) || bytes[length - 1] == 0x1a ||
                          bytes[length - 1] == 0x1b)) {
        --length;
    }
    // A longer write is expected back by its beginning only.
    if (length >= sizeof r.echo) {
        length = sizeof r.echo - 1;
    }
    memcpy(r.echo, bytes, length);
    // Pending bytes are blanked as they are read; without the same change here, a text with
    // control bytes would never match its echo.
    blank_control_bytes(r.echo, length);
    r.echo[length] = '\0';
    r.echo_len = length;
}

namespace
{

bool take_buffered(modem_unit *out)
{
    modem_reader_state &r = reader();
    for (;;) {
        if (r.used == 0) {
            return false;
        }
        if (r.prompt_space_due) {
            // The space of a "> " that a read cut after its ">" is no part of the answer.
            r.prompt_space_due = false;
            if (r.pending[0] == ' ') {
                drop_pending(1);
                continue;
            }
        }
        if (r.echo_len > 0) {
            int echo = take_echo(out);
            if (echo == 1) {
                return true;
            }
            if (echo < 0 && r.used < sizeof r.pending) {
                return false;
            }
        }
        size_t c = frame_unit(r.pending, r.used, r.used == sizeof r.pending, out);
        drop_pending(c);
        if (out->kind != unit_kind::none) {
            // The echo comes before any answer; only unsolicited results may precede it.
            if (!unit_is_unsolicited(*out)) {
                r.echo_len = 0;
            }
            if (out->kind == unit_kind::echo) {
                r.last_echoed = true;
            }
            r.prompt_space_due = out->kind == unit_kind::prompt && out->head_len == 1;
            return true;
        }
        if (c == 0) {
            return false;
        }
    }
}

} // namespace

bool reader_take_buffered(modem_unit *out)
{
    if (!take_buffered(out)) {
        return false;
    }
    watch_late_result(*out);
    return true;
}

void reader_watch_late_result()
{
    reader().late_watch = late_result_watch::watching;
}

bool reader_late_result_accepted()
{
    return reader().late_watch == late_result_watch::accepted;
}

void reader_stop_watching_late_result()
{
    reader().late_watch = late_result_watch::off;
}

int reader_read_now(int fd)
{
    modem_reader_state &r = reader();
    size_t room = sizeof r.pending - r.used;
    if (room == 0) {
        return 0;
    }
    ssize_t n = plat().read_fd(fd, r.pending + r.used, room);
    if (n < 0) {
        LOG(5, "Error reading modem buffer. bufsize: %d", static_cast<int>(room));
        return -1;
    }
    if (n == 0) {
        LOG(5, "No bytes read from modem buffer. bufsize: %d", static_cast<int>(room));
        return 0;
    }
    blank_control_bytes(r.pending + r.used, static_cast<size_t>(n));
    r.used += static_cast<size_t>(n);
    int got = static_cast<int>(n);
    // A read may end anywhere in what has arrived: the rest is read on at once (the port
    // never blocks), so that an exchange sees everything the modem has sent so far.
    while (r.used < sizeof r.pending) {
        ssize_t more = plat().read_fd(fd, r.pending + r.used, sizeof r.pending - r.used);
        if (more <= 0) {
            break;
        }
        blank_control_bytes(r.pending + r.used, static_cast<size_t>(more));
        r.used += static_cast<size_t>(more);
        got += static_cast<int>(more);
    }
    return got;
}

// Only looks, consuming nothing. With "+CSQ: 10,0\r\n" pending, it is false for result, as no
// final line has come, but true for pushed.
bool answer_in_hand(awaited_answer what, const char *line)
{
    const modem_reader_state &r = reader();
    bool whole = false;
    size_t at = 0;
    modem_unit u;
    while (at < r.used) {
        size_t c = frame_unit(r.pending + at, r.used - at, false, &u);
        if (c == 0) {
            // An unfinished unit: nothing after it is framed yet.
            return false;
        }
        at += c;
        if (u.kind == unit_kind::none) {
            continue;
        }
        whole = true;
        if (what == awaited_answer::result &&
            (u.kind == unit_kind::prompt || unit_is_line(u, "OK") || unit_is_error(u))) {
            return true;
        }
        if (what == awaited_answer::line && line != nullptr && unit_is_line(u, line)) {
            return true;
        }
    }
    return what == awaited_answer::pushed && whole;
}

int pause_for_answer(int fd, unsigned seconds, awaited_answer what, const char *line)
{
    if (modem_state.fast_dialogue != 1) {
        plat().sleep_s(seconds);
        return 0;
    }
    long left_ms = static_cast<long>(seconds) * 1000;
    int got = 0;
    while (left_ms > 0 && !answer_in_hand(what, line)) {
        bool ready = false;
        // The time left is written back into left_ms, so each round and each interrupted wait goes
        // on with the remainder instead of the full pause.
        int r = plat().wait_readable(&fd, 1, left_ms, &ready, &left_ms);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        int n = reader_read_now(fd);
        if (n <= 0) {
            // Readable without bytes (a hang-up) or a full buffer: the rest of the pause is
            // kept, so that the caller's read does not come round again at once.
            (void)plat().wait_readable(nullptr, 0, left_ms, nullptr, nullptr);
            // Bytes read earlier in the pause outweigh a later failure; -1 or 0 is returned only
            // when nothing was gained.
            return got > 0 ? got : n;
        }
        got += n;
    }
    return got;
}

int reader_fill(int fd, int timeout_s, awaited_answer what)
{
    // A timeout of zero or less only checks once whether bytes are ready.
    long left_ms = timeout_s > 0 ? static_cast<long>(timeout_s) * 1000 : 0;
    int ready_count = 0;
    for (int wait = 1;; ++wait) {
        bool ready = false;
        long remaining_ms = 0;
        ready_count = plat().wait_readable(&fd, 1, left_ms, &ready, &remaining_ms);
        if (ready_count < 0) {
            // Saved before logging, which may change errno.
            int err = errno;
            LOG(4, "select() errno: %d\n", err);
            if (err != EINTR) {
                return READ_WAIT_FAILED;
            }
            if (wait == max_interrupted_waits) {
                return READ_INTERRUPTED;
            }
            plat().sleep_s(interrupted_wait_pause_s);
            // The wait resumes with the time it had left. The pause is not deducted, so a
            // 10-second timeout with three interruptions can last about 19 seconds.
            left_ms = remaining_ms;
            continue;
        }
        if (ready_count == 0) {
            LOG(4, "select() timed out\n");
            return READ_TIMEOUT;
        }
        break;
    }
    // In the fast dialogue the pause has usually read the bytes already, so a non-zero result
    // replaces the read below. Zero means that the read is still to be done.
    int settled = pause_for_answer(fd, settle_before_read_s, what);
    int count = settled != 0 ? settled : reader_read_now(fd);
    if (count < 0) {
        return READ_FAILED;
    }
    if (count == 0) {
        LOG(4, "Error! No bytes read. c: %d, errno: %d", ready_count, errno);
    }
    return count;
}

int reader_next(int fd, modem_unit *out, int timeout_s, size_t room)
{
    time_t start = plat().now_s();
    for (;;) {
        // Units already pending are handed out before the port is touched, even with a timeout of
        // 0.
        if (reader_take_buffered(out)) {
            return 1;
        }
        if (reader().used >= room && reader_flush_unfinished(out)) {
            return 1;
        }
        long spent_s = static_cast<long>(plat().now_s() - start);
        // Counted from the start of the call, so that repeated fills share one timeout: with 20
        // seconds allowed and 12 spent, the next fill gets 8.
        int left_s = spent_s >= timeout_s ? 0 : static_cast<int>(timeout_s - spent_s);
        int r = reader_fill(fd, left_s);
        bool out_of_time = static_cast<long>(plat().now_s() - start) >= timeout_s;
        if (r < 0 || (r == 0 && out_of_time)) {
            // What is left comes out before the failure is reported; a failure that persists then
            // shows at a later call.
            if (reader_flush_unfinished(out)) {
                return 1;
            }
            return r < 0 ? r : READ_TIMEOUT;
        }
    }
}

// Takes bytes without framing, so the cut may fall inside a unit; the rest stays pending. With
// size 0 the buffer is not even terminated.
size_t reader_take_raw(char *buffer, size_t size)
{
    modem_reader_state &r = reader();
    if (size == 0) {
        return 0;
    }
    size_t n = r.used < size - 1 ? r.used : size - 1;
    memcpy(buffer, r.pending, n);
    buffer[n] = '\0';
    drop_pending(n);
    return n;
}

size_t reader_whole_before_message(const char *data, size_t n)
{
    size_t at = 0;
    modem_unit u;
    while (at < n) {
        size_t c = frame_unit(data + at, n - at, false, &u);
        if (c == 0) {
            size_t i = at;
            while (i < n && is_line_end(data[i])) {
                ++i;
            }
            size_t left = n - i;
            for (const header_row &row : header_rows) {
                size_t len = strlen(row.prefix);
                if (memcmp(data + i, row.prefix, left < len ? left : len) == 0) {
                    return at;
                }
            }
            return n;
        }
        at += c;
    }
    return n;
}

long reader_drop_until_quiet(int fd, long quiet_ms, long limit_ms)
{
    forget_pending_bytes();
    long dropped = 0;
    long left_ms = limit_ms;
    char scrap[512];
    while (left_ms > 0) {
        long wait_ms = quiet_ms < left_ms ? quiet_ms : left_ms;
        bool ready = false;
        long wait_left = 0;
        int w = plat().wait_readable(&fd, 1, wait_ms, &ready, &wait_left);
        left_ms -= wait_ms - wait_left;
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0 || !ready) {
            break; // quiet
        }
        ssize_t n = plat().read_fd(fd, scrap, sizeof scrap);
        if (n <= 0) {
            break;
        }
        dropped += n;
    }
    return dropped;
}

size_t reader_put_back(const char *bytes, size_t n)
{
    modem_reader_state &r = reader();
    size_t room = sizeof r.pending - r.used;
    if (n > room) {
        n = room;
    }
    memmove(r.pending + n, r.pending, r.used);
    memcpy(r.pending, bytes, n);
    r.used += n;
    return n;
}

void queue_event(const modem_unit &u)
{
    // A unit whose handler only records it never waits: a burst of storage announcements
    // (a SIM filled while routing was off) is larger than any queue.
    if (link_record_at_once(u)) {
        return;
    }
    modem_reader_state &r = reader();
    if (r.event_count == event_queue_slots) {
        // An unacknowledged message comes again.
        LOG(2, "Too many unsolicited results waiting, dropped:[%s]\n", u.text);
        return;
    }
    r.events[r.event_count++] = u;
}

void queue_events_in(const char *text)
{
    for_each_unit(
        text,
        [](const modem_unit &u, void *) {
            if (unit_is_unsolicited(u)) {
                queue_event(u);
            }
        },
        nullptr);
}

namespace
{
bool is_pushed_message(const modem_unit &u)
{
    return u.kind == unit_kind::message;
}

// Whole units left behind an exchange's final result answer nothing any more.
void queue_whole_units_left()
{
    modem_unit u;
    while (reader_take_buffered(&u)) {
        if (unit_is_unsolicited(u)) {
            queue_event(u);
        }
    }
}

// The queued unit to handle next, or -1. A pushed message goes first, in arrival order: the
// modem waits for its acknowledgement only so long, and a re-initialisation or a storage
// read announced before it would outlast that. The other units keep their order.
int next_queued(bool messages_only, bool whatever_intake)
{
    const modem_reader_state &r = reader();
    for (int i = 0; i < r.event_count; ++i) {
        if (is_pushed_message(r.events[i]) && (whatever_intake || !waits_for_intake(r.events[i]))) {
            return i;
        }
    }
    if (messages_only) {
        return -1;
    }
    for (int i = 0; i < r.event_count; ++i) {
        if (!waits_for_intake(r.events[i])) {
            return i;
        }
    }
    return -1;
}

void handle_queued(int i)
{
    modem_reader_state &r = reader();
    modem_unit u = r.events[i];
    memmove(&r.events[i], &r.events[i + 1],
            sizeof r.events[0] * static_cast<size_t>(r.event_count - i - 1));
    --r.event_count;
    bool message = is_pushed_message(u);
    bool outer = r.dispatching;
    r.dispatching = true;
    if (message) {
        r.handling_message = true;
    }
    handle_event(u);
    if (message) {
        r.handling_message = false;
    }
    r.dispatching = outer;
}

// Hands on the queued pushed messages now, while the modem still waits for their
// acknowledgement. Not inside a message's own handling: its acknowledgement's wait may
// not start another; they follow it, in order.
void handle_queued_messages(bool whatever_intake)
{
    if (reader().handling_message) {
        return;
    }
    for (int i = next_queued(true, whatever_intake); i >= 0;
         i = next_queued(true, whatever_intake)) {
        handle_queued(i);
    }
}
} // namespace

void dispatch_events()
{
    modem_reader_state &r = reader();
    if (r.handling_message) {
        return;
    }
    queue_whole_units_left();
    if (r.dispatching) {
        // Inside a handler's exchanges (a re-initialisation, a storage read): only pushed
        // messages are handled there; the rest waits for that handler to end.
        handle_queued_messages(false);
        return;
    }
    for (int i = next_queued(false, false); i >= 0; i = next_queued(false, false)) {
        handle_queued(i);
        queue_whole_units_left();
    }
}

void reader_forget_for_reset()
{
    modem_reader_state &r = reader();
    // Whatever exchange ends in this reset, a message that arrived is handed on and
    // acknowledged first: after the reboot no modem waits for that acknowledgement.
    queue_whole_units_left();
    handle_queued_messages(true);
    forget_pending_bytes();
    int kept = 0;
    for (int i = 0; i < r.event_count; ++i) {
        const modem_unit &u = r.events[i];
        // The modem announces its SIM at boot. A message still queued is inside its own
        // handler's acknowledgement and is handed on after it.
        if (unit_starts_with(u, "+WIND:")) {
            continue;
        }
        if (kept != i) {
            r.events[kept] = u;
        }
        ++kept;
    }
    r.event_count = kept;
}

int queued_events()
{
    return reader().event_count;
}

bool reader_holds_line(const char *text)
{
    const modem_reader_state &r = reader();
    for (int i = 0; i < r.event_count; ++i) {
        if (unit_is_line(r.events[i], text)) {
            return true;
        }
    }
    return answer_in_hand(awaited_answer::line, text);
}

// The results are the numbers that set_modem_encoding takes, whose first three rows select codings
// 0, 4 and 8.
int enctype_from_dcs(int dcs)
{
    switch (dcs) {
    case 8:
        return 2;
    case 4:
        return 1;
    case 0:
        return 0;
    default:
        return modem_state.user_enctype;
    }
}
