// The modem reader's buffer and the framed unit it yields: kept in the process-wide record,
// so they live below the modem link that fills them.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t reader_capacity = 4096;
// Header, body and their two line ends; bodies longer than the most a message can need
// are not framed as bodies.
constexpr size_t unit_text_size = 1152;
constexpr size_t max_framed_body = 960;
constexpr int event_queue_slots = 16;
constexpr size_t echo_size = 600;

enum class unit_kind : uint8_t {
    none,    // nothing framed (more bytes needed, or only line ends)
    line,    // a line without its line end
    prompt,  // "> ", which has no line end
    message, // header line, CR LF, body, CR LF
    echo,    // the modem's echo of what the daemon wrote, or a command line
};

// A unit keeps the bytes it was framed from, as the modem sent them (line ends included).
struct modem_unit {
    unit_kind kind = unit_kind::none;
    bool complete = true; // false: ended by a wait before all of it came
    size_t head_at = 0;   // the line or header is text[head_at, head_at + head_len)
    size_t head_len = 0;
    size_t body_at = 0; // message: the body is text[body_at, body_at + body_len)
    size_t body_len = 0;
    bool hex_text = false; // message: framed while the modem showed 7-bit and 8-bit texts as hex
    char text[unit_text_size] = "";

    const char *head() const
    {
        return text + head_at;
    }
    const char *body() const
    {
        return text + body_at;
    }
};

// The late answer of a submission whose wait ended without one, among the units taken: not
// looked for, looked for, its "+CMGS: N" line taken, and the "OK" right after it taken.
enum class late_result_watch : uint8_t { off, watching, reference_taken, accepted };

struct modem_reader_state {
    char pending[reader_capacity] = "";
    size_t used = 0;
    // What the daemon last wrote, as the modem would echo it (control bytes as spaces).
    char echo[echo_size] = "";
    size_t echo_len = 0;
    bool last_echoed = false;      // the last command written came back as its echo
    bool prompt_space_due = false; // a prompt was taken before its space arrived
    modem_unit events[event_queue_slots];
    int event_count = 0;
    bool dispatching = false;      // a handler of a queued unit runs
    bool handling_message = false; // ... and it is the handler of a pushed message
    late_result_watch late_watch = late_result_watch::off;
    // The message being handled came as hex (1) or not (0); -1 while none is.
    int handled_hex_text = -1;
};
