/*
 * Keeps one process-wide record of what was last published and sends changes out two ways: a small
 * state file and a notifier callback. Setting a phase and recording an outcome both end in
 * published_state_update, which describes the modem afresh and compares the result with that
 * record, so a call that changes nothing produces no output. A modem answer is parked until the
 * next outcome uses it up, so it has to be noted before that outcome is recorded.
 */
#include "daemon/state/published_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/state/modem_state.h"

namespace
{
constexpr int kept_outcomes = 16;
constexpr size_t answer_size = 64;

struct outcome_record {
    uint32_t msg_id;
    int success;
    int job_status;
    char answer[answer_size];
};

struct published {
    void (*notify)(const char *status) = nullptr;
    modem_phase phase = modem_phase::none;
    char word[32] = "";
    char text[160] = "";
    char written[2048] = "";
    char last_answer[answer_size] = "";
    outcome_record outcomes[kept_outcomes] = {};
    int outcome_count = 0;
};
published state;

// The state word and its line of detail, from what the daemon knows now.
void describe(char *word, size_t word_size, char *text, size_t text_size)
{
    const char *w = nullptr;
    int n = 0;
    // The first match wins: a reset phase hides a closed port, and a closed port hides a disabled
    // SIM.
    if (state.phase == modem_phase::not_answering) {
        w = "not-answering";
        n = snprintf(text, text_size, "modem not answering on %s, resetting it again",
                     modem_state.global_ttySX);
    } else if (state.phase == modem_phase::resetting) {
        w = "resetting";
        n = snprintf(text, text_size, "resetting and initialising the modem");
    } else if (modem_state.port_closed != 0) {
        w = "port-gone";
        n = snprintf(text, text_size, "port gone: %s, tried again every 30 s",
                     modem_state.global_ttySX);
    } else if (modem_state.modem_enabled == 0) {
        // Only this exact status text gives "sim-inactive"; with the modem disabled, any other
        // text reads as "sim-missing".
        bool inactive = strcmp(modem_state.sim_status, "Disabled - SIM Inactive") == 0;
        w = inactive ? "sim-inactive" : "sim-missing";
        n = snprintf(text, text_size, "%s, %d job%s queued",
                     inactive ? "SIM inactive" : "SIM missing", modem_state.sendqueue_jobs,
                     modem_state.sendqueue_jobs == 1 ? "" : "s");
    } else {
        w = "serving";
        n = snprintf(text, text_size, "serving, %d job%s queued", modem_state.sendqueue_jobs,
                     modem_state.sendqueue_jobs == 1 ? "" : "s");
    }
    if (n < 0) {
        text[0] = '\0';
    }
    copy_text(word, word_size, w);
}

// Replaces the file whole, so a reader never sees half of it.
void write_state_file(const char *content)
{
    char name[64];
    char path[512];
    char temp[520];
    if (snprintf(name, sizeof name, "/var/run/bolm_state_modem%d", modem_state.modem_index) < 0 ||
        fixed_path(name, path, sizeof path) != 0 ||
        snprintf(temp, sizeof temp, "%s.new", path) >= static_cast<int>(sizeof temp)) {
        return;
    }
    // The temporary file sits beside the target, so the rename stays within one filesystem and
    // swaps it atomically. O_TRUNC clears a leftover from an interrupted run, and O_NOFOLLOW makes
    // the open fail on a symbolic link.
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    size_t len = strlen(content);
    bool whole = write(fd, content, len) == static_cast<ssize_t>(len);
    // close comes first so the descriptor is released on every path; after a short write the
    // rename is skipped and the previous file stays.
    if (close(fd) != 0 || !whole || rename(temp, path) != 0) {
        (void)unlink(temp);
    }
}
} // namespace

void published_state_set_notifier(void (*notify)(const char *status))
{
    state.notify = notify;
}

void published_state_set_phase(modem_phase phase)
{
    state.phase = phase;
    published_state_update();
}

void published_state_update()
{
    char word[sizeof state.word];
    char text[sizeof state.text];
    describe(word, sizeof word, text, sizeof text);
    // Same size as state.written, so the stored copy is never cut and the comparison below stays
    // exact.
    char content[sizeof state.written];
    int n = snprintf(content, sizeof content, "state=%s\ndetail=%s\nqueue=%d\npid=%ld\n", word,
                     text, modem_state.sendqueue_jobs, static_cast<long>(getpid()));
    // n counts what snprintf wanted to write, so it is checked before the subtraction can wrap. An
    // outcome line takes at most 107 characters, so 16 of them make 1712 and fit after the four
    // header lines.
    for (int i = 0; i < state.outcome_count && n > 0 && static_cast<size_t>(n) < sizeof content;
         ++i) {
        const outcome_record &o = state.outcomes[i];
        n += snprintf(content + n, sizeof content - static_cast<size_t>(n), "outcome=%u %d %d %s\n",
                      static_cast<unsigned>(o.msg_id), o.success, o.job_status, o.answer);
    }
    if (strcmp(content, state.written) != 0) {
        copy_text(state.written, content);
        write_state_file(content);
    }
    // Only the text decides here: a new outcome with the same queue length rewrites the file but
    // does not call the notifier.
    if (strcmp(text, state.text) != 0) {
        copy_text(state.text, text);
        copy_text(state.word, word);
        if (state.notify != nullptr) {
            state.notify(text);
        }
    }
}

void published_state_note_answer(const char *answer)
{
    // The final result line of the answer: "+CMS ERROR: 38", "ERROR", ...
    const char *line = strstr(answer, "+CMS ERROR");
    // The prefixed forms are tried first because both contain "ERROR"; a bare search would cut
    // "+CMS ERROR: 38" down to "ERROR: 38".
    if (line == nullptr) {
        line = strstr(answer, "+CME ERROR");
    }
    if (line == nullptr) {
        line = strstr(answer, "ERROR");
    }
    if (line == nullptr) {
        line = answer;
    }
    line += strspn(line, " \r\n");
    size_t len = strcspn(line, "\r\n");
    if (len >= sizeof state.last_answer) {
        len = sizeof state.last_answer - 1;
    }
    memcpy(state.last_answer, line, len);
    state.last_answer[len] = '\0';
}

void published_state_outcome(uint32_t msg_id, int success, int job_status)
{
    // When full, the oldest entry drops out and the other 15 move down, keeping the file's
    // outcomes oldest first.
    if (state.outcome_count == kept_outcomes) {
        memmove(&state.outcomes[0], &state.outcomes[1],
                sizeof state.outcomes[0] * (kept_outcomes - 1));
        --state.outcome_count;
    }
    outcome_record &o = state.outcomes[state.outcome_count++];
    o.msg_id = msg_id;
    o.success = success;
    o.job_status = job_status;
    // A failure without an answer of the modem: the state it was in says why.
    if (success != 0) {
        o.answer[0] = '\0';
    } else if (state.last_answer[0] != '\0') {
        copy_text(o.answer, state.last_answer);
    } else {
        char word[sizeof state.word];
        char text[sizeof state.text];
        // Described anew because state.word dates from the last text change.
        describe(word, sizeof word, text, sizeof text);
        (void)snprintf(o.answer, sizeof o.answer, "no answer of the modem (%s)", word);
    }
    // Cleared after a success too, so the next failed job cannot inherit this answer.
    state.last_answer[0] = '\0';
    published_state_update();
}

const char *published_state_text()
{
    // Points into the shared record: empty until the first update, and overwritten when the text
    // changes.
    return state.text;
}
