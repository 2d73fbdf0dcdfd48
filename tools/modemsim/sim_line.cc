// Faults, the command line and its splitting, and the end of a submission.
#include "tools/modemsim/sim_modem.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tools/modemsim/sim_text.h"

using namespace sim_text;

// --- faults --------------------------------------------------------------------------------

void sim_modem::fail_next(int times, const std::string &result, const std::string &prefix)
{
    // Command faults match on the start of the command line, and `times` is how many matching
    // lines the entry serves before take_fault removes it.
    faults_.push_back({STAGE_COMMAND, ACT_RESULT, prefix, result, times});
}

// This is an ordinary result fault, so fault_result turns it into a bare ERROR while cmee_ is 0.
void sim_modem::busy_next(int times, const std::string &prefix)
{
    fail_next(times, "+CME ERROR: 515", prefix);
}

// The prefix stays empty because take_fault compares prefixes for STAGE_COMMAND entries alone. The
// next body that is not aborted uses one up.
void sim_modem::fail_submit(int times, const std::string &result)
{
    faults_.push_back({STAGE_SUBMIT, ACT_RESULT, "", result, times});
}

void sim_modem::congest_next(int times, int code)
{
    fail_submit(times, "+CMS ERROR: " + std::to_string(code));
}

void sim_modem::silence_next(int times, const std::string &prefix)
{
    faults_.push_back({STAGE_COMMAND, ACT_SILENCE, prefix, "", times});
}

void sim_modem::silence_submit(int times)
{
    faults_.push_back({STAGE_SUBMIT, ACT_SILENCE, "", "", times});
}

// A negative duration lasts until clear_faults or another call here. Zero ends a running silence,
// since the time is then no longer below the limit.
void sim_modem::silence_for_ms(int64_t duration_ms)
{
    if (duration_ms < 0) {
        silent_until_ms_ = forever_ms;
    } else {
        silent_until_ms_ = now() + duration_ms;
    }
}

void sim_modem::garbage_next(int times, const std::string &bytes, const std::string &prefix)
{
    faults_.push_back({STAGE_COMMAND, ACT_GARBAGE, prefix, bytes, times});
}

void sim_modem::clear_faults()
{
    faults_.clear();
    silent_until_ms_ = 0;
    submit_delay_ms_ = default_submit_delay_ms;
}

// Entries are tried in the order they were queued and the first fit is used, so an early entry
// with an empty prefix hides later, more specific ones until its count runs out.
bool sim_modem::take_fault(fault_stage stage, const std::string &command, fault *out)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->stage != stage || it->left <= 0) {
            continue;
        }
        if (stage == STAGE_COMMAND && !starts_with_nocase(command, it->prefix)) {
            continue;
        }
        *out = *it;
        // The caller's copy has to be made before this point, as the erase destroys the entry.
        // With a count of 2 the first call leaves 1 and keeps the entry, the second reaches 0 and
        // erases it.
        if (--it->left <= 0) {
            faults_.erase(it);
        }
        return true;
    }
    return false;
}

// The longest matching prefix wins. With AT at 100 ms and AT+CMGS at 900 ms, AT+CMGS=5 waits 900
// and AT+CSQ waits 100; without a match reply_delay_ms_ applies.
int64_t sim_modem::delay_for(const std::string &command) const
{
    int64_t delay = reply_delay_ms_;
    size_t best = 0;
    for (const auto &[prefix, ms] : command_delay_ms_) {
        if (prefix.size() >= best && starts_with_nocase(command, prefix)) {
            best = prefix.size();
            delay = ms;
        }
    }
    return delay;
}

std::string sim_modem::cme(int code) const
{
    return cmee_ == 0 ? "ERROR" : "+CME ERROR: " + std::to_string(code);
}

std::string sim_modem::cms(int code) const
{
    return "+CMS ERROR: " + std::to_string(code);
}

// Applied when a fault fires, not when it is queued, so the error setting in force at that moment
// decides.
std::string sim_modem::fault_result(const std::string &result) const
{
    if (cmee_ == 0 && starts_with_nocase(result, "+CME ERROR")) {
        return "ERROR";
    }
    return result;
}

// --- the line ------------------------------------------------------------------------------

bool sim_modem::silent(int64_t now_ms) const
{
    return silent_until_ms_ == forever_ms || now_ms < silent_until_ms_;
}

void sim_modem::handle_command_byte(char c, int64_t now_ms)
{
    if (c == '\r') {
        // The copy lets line_ be emptied first: run_line takes its argument by reference and can
        // reach start_reboot, which clears line_.
        std::string complete = line_;
        line_.clear();
        run_line(complete, now_ms);
        return;
    }
    if (c == esc) {
        // The abort byte outside text entry: whatever was typed is dropped.
        line_.clear();
        return;
    }
    if (c == 0x08) {
        if (!line_.empty()) {
            line_.pop_back();
        }
        return;
    }
    // Line feeds and other control bytes vanish here. The cast matters where char is signed: a
    // byte such as 0xE9 would be negative and be dropped too.
    if (static_cast<unsigned char>(c) < 0x20) {
        return;
    }
    // Past the limit bytes are dropped without a reply, and the carriage return still runs the
    // shortened line.
    if (line_.size() < max_line_len) {
        line_ += c;
    }
}

void sim_modem::handle_body_byte(char c, int64_t now_ms)
{
    if (c == ctrl_z || c == esc) {
        finish_submission(c == esc, now_ms);
        return;
    }
    // The carriage return that ends the command line often follows it before the prompt.
    if (body_.empty() && (c == '\r' || c == '\n')) {
        return;
    }
    if (body_.size() < max_body_len) {
        body_ += c;
    }
}

void sim_modem::run_line(const std::string &raw, int64_t now_ms)
{
    // The command starts at the first AT in either case: xxAT+CSQ gives at = 2 and runs AT+CSQ. A
    // line without AT gets no answer, only a transcript entry.
    size_t at = std::string::npos;
    for (size_t i = 0; i + 1 < raw.size(); ++i) {
        if (toupper(static_cast<unsigned char>(raw[i])) == 'A' &&
            toupper(static_cast<unsigned char>(raw[i + 1])) == 'T') {
            at = i;
            break;
        }
    }
    if (at == std::string::npos) {
        if (!raw.empty()) {
            record(false, now_ms, raw);
        }
        return;
    }
    std::string cmdline = raw.substr(at);
    commands_.push_back(cmdline);
    record(false, now_ms, cmdline);
    // Tested before take_fault, so a line that falls into a silent period uses up no queued fault.
    // It already counts in commands_.
    if (silent(now_ms)) {
        return;
    }
    fault f{};
    bool faulted = take_fault(STAGE_COMMAND, cmdline, &f);
    if (faulted && f.action == ACT_SILENCE) {
        return;
    }
    if (echo_) {
        emit_at(now_ms, raw + "\r");
    }
    int64_t delay = delay_for(cmdline);
    std::string garbage = (faulted && f.action == ACT_GARBAGE) ? f.text : "";
    // An injected result replaces the run: run_command is not reached, so the command changes
    // nothing. Garbage, by contrast, goes in front of the real answer.
    if (faulted && f.action == ACT_RESULT) {
        emit_answer(line(fault_result(f.text)), now_ms, delay);
        return;
    }

    // Split the line into its commands: basic ones (E0, &W) run together, extended ones
    // (+CMGF=1) are separated by semicolons.
    std::string rest = cmdline.substr(2);
    std::string info;
    std::string result = "OK";
    bool prompt = false;
    bool reboot = false;
    // Each pass takes at least one character off rest, so the loop ends. E0+CMGF=1;&W splits into
    // E0, +CMGF=1 and &W; a semicolon inside quotes does not split. A bare AT skips the loop and
    // answers OK.
    while (!rest.empty()) {
        std::string piece;
        if (rest[0] == '+' || rest[0] == '%' || rest[0] == '^' || rest[0] == '$') {
            bool quoted = false;
            size_t i = 0;
            for (; i < rest.size(); ++i) {
                if (rest[i] == '"') {
                    quoted = !quoted;
                } else if (rest[i] == ';' && !quoted) {
                    break;
                }
            }
            piece = rest.substr(0, i);
            rest = i < rest.size() ? rest.substr(i + 1) : "";
        } else if (rest[0] == ';' || rest[0] == ' ') {
            rest = rest.substr(1);
            continue;
        } else {
            size_t i = (rest[0] == '&' && rest.size() > 1) ? 2 : 1;
            while (i < rest.size() && isdigit(static_cast<unsigned char>(rest[i]))) {
                ++i;
            }
            piece = rest.substr(0, i);
            rest = rest.substr(i);
        }
        command_outcome o = run_command("AT" + piece, info, now_ms);
        if (o.prompt) {
            prompt = true;
            break;
        }
        reboot = reboot || o.reboot;
        // The first failure ends the line. What earlier commands put into info is still sent,
        // ahead of the error.
        if (o.result != "OK") {
            result = o.result;
            break;
        }
    }
    if (prompt) {
        emit_answer(garbage + info + "\r\n> ", now_ms, delay);
        return;
    }
    int64_t answered = emit_answer(garbage + info + line(result), now_ms, delay);
    if (release_held_push_) {
        // As 27.005 modems do: the next message right behind the acknowledgement's OK.
        release_held_push_ = false;
        // One held message goes out per release. It is noted as unacknowledged in its turn, timed
        // from the answer, so the others keep waiting.
        if (!held_pushes_.empty()) {
            note_push_needing_ack(answered, held_pushes_.front());
            emit_at(answered, render_cmt(held_pushes_.front()));
            held_pushes_.erase(held_pushes_.begin());
        }
    }
    // The reboot starts at the answer's own time, and start_reboot drops only output due later
    // than that, so the answer still gets out.
    if (reboot) {
        start_reboot(answered);
    }
}

void sim_modem::finish_submission(bool aborted, int64_t now_ms)
{
    mode_ = MODE_COMMAND;
    // The body is judged by the fields of this copy, not by cmgf_ or cscs_ as they stand now.
    sim_submission s = pending_submit_;
    s.body = body_;
    s.at_ms = now_ms;
    body_.clear();
    record(false, now_ms, s.body + (aborted ? std::string(1, esc) : std::string(1, ctrl_z)));
    if (echo_ && !s.body.empty()) {
        emit_at(now_ms, s.body);
    }
    int64_t delay = submit_delay_ms_ >= 0 ? submit_delay_ms_ : reply_delay_ms_;
    // An abort is settled before take_fault, so it uses up no submit fault, and it waits the plain
    // reply delay.
    if (aborted) {
        s.outcome = sim_submission::SUBMIT_ABORTED;
        submissions_.push_back(s);
        emit_answer(line("OK"), now_ms, reply_delay_ms_);
        return;
    }
    fault f{};
    bool faulted = take_fault(STAGE_SUBMIT, "", &f);
    if (faulted && f.action == ACT_SILENCE) {
        s.outcome = sim_submission::SUBMIT_REJECTED;
        submissions_.push_back(s);
        return;
    }
    if (faulted && f.action == ACT_RESULT) {
        s.outcome = sim_submission::SUBMIT_REJECTED;
        s.result = fault_result(f.text);
        submissions_.push_back(s);
        emit_answer(line(s.result), now_ms, delay);
        return;
    }
    std::string problem =
        s.pdu_mode ? submit_pdu_problem(s.body, s.pdu_length) : text_body_problem(s);
    // A bad body outranks a refusal: it gets 304 or 305 even without network service. If both
    // refusals apply, 331 hides 330.
    int refusal = !network_service_ ? 331 : !service_centre_known_ ? 330 : 0;
    if (problem.empty() && refusal != 0) {
        s.outcome = sim_submission::SUBMIT_REJECTED;
        s.result = cms(refusal);
        submissions_.push_back(s);
        emit_answer(line(s.result), now_ms, delay);
        return;
    }
    if (!problem.empty()) {
        s.outcome = sim_submission::SUBMIT_INVALID;
        s.result = cms(s.pdu_mode ? 304 : 305);
        submissions_.push_back(s);
        note(now_ms, problem);
        emit_answer(line(s.result), now_ms, delay);
        return;
    }
    s.outcome = sim_submission::SUBMIT_ACCEPTED;
    s.ref = next_ref_;
    // References run from 1 to 255 and never reach 0: 254 gives 255, and 255 gives 1. Only
    // accepted submissions use one up.
    next_ref_ = next_ref_ % 255 + 1;
    s.result = "+CMGS: " + std::to_string(s.ref);
    submissions_.push_back(s);
    emit_answer(line(s.result) + line("OK"), now_ms, delay);
}

// Returns an empty string when the body fits, else the reason, which goes to the transcript as a
// note.
std::string sim_modem::text_body_problem(const sim_submission &s) const
{
    alphabet_kind alphabet = alphabet_of(s.csmp_dcs);
    bool hex = s.charset == "HEX";
    bool ucs2 = s.charset == "UCS2";
    size_t units = s.body.size();
    if (hex) {
        if (s.body.size() % 2 != 0 || !is_hex_text(s.body)) {
            return "the body is no hex text";
        }
        units = s.body.size() / 2;
    } else if (ucs2) {
        // Four hex digits a character, whatever the coding.
        if (s.body.size() % 4 != 0 || !is_hex_text(s.body)) {
            return "the body is no UCS-2 hex text";
        }
        units = s.body.size() / 4;
    }
    size_t limit = 160;
    if (alphabet == ALPHABET_8BIT) {
        limit = 140;
    } else if (alphabet == ALPHABET_UCS2) {
        // Hex text counts bytes here, other text counts characters. 280 hex digits are 140 units
        // under HEX and 70 under UCS2, so the same message just fits both ways.
        limit = hex ? 140 : 70;
    }
    if (units > limit) {
        return "the body is " + std::to_string(units) + " units long, the limit is " +
               std::to_string(limit);
    }
    return "";
}
