/*
 * Simulates the serial side of a modem: it takes in bytes, queues answers with a due time and
 * hands them out at the pace of the line. Received bytes go to the command or the body handler
 * depending on the mode, unless the modem is still booting. What those handlers answer is queued
 * by due time and written to a transcript, and reads take it from the front of the queue. Time is
 * passed in or asked from a clock function, and the latest value seen never runs backwards. A
 * reboot drops queued output, restores the saved settings and ignores input until the boot time
 * has passed.
 */
#include "tools/modemsim/sim_modem.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tools/modemsim/sim_text.h"

using namespace sim_text;

namespace
{
// Where reads are cut unless a test chooses: MODEMSIM_READ_SPLITS=SEED runs a suite against
// other cut points, "off" against whole reads.
uint32_t default_read_splits()
{
    const char *v = getenv("MODEMSIM_READ_SPLITS");
    if (v == nullptr || *v == '\0') {
        return 1;
    }
    if (strcmp(v, "off") == 0) {
        return 0;
    }
    // Text that is no number gives 0, which switches splitting off like "off" does. A seed too
    // large for 32 bits falls back to 1.
    unsigned long seed = strtoul(v, nullptr, 10);
    return seed <= UINT32_MAX ? static_cast<uint32_t>(seed) : 1;
}
} // namespace

sim_modem::sim_modem(std::function<int64_t()> now_fn) : now_fn_(std::move(now_fn))
{
    set_read_splits(default_read_splits());
}

// The clock is held by reference, so it must outlive the modem.
sim_modem::sim_modem(fake_platform &clock) : now_fn_([&clock] { return clock.now_ms(); })
{
    set_read_splits(default_read_splits());
}

// Without a clock function the time stands at the latest value that a caller passed in.
int64_t sim_modem::now()
{
    if (now_fn_) {
        see(now_fn_());
    }
    return last_now_ms_;
}

void sim_modem::see(int64_t now_ms)
{
    last_now_ms_ = std::max(last_now_ms_, now_ms);
}

// The listener is called at once, while at_ms may still lie ahead: output is recorded when it is
// queued, not when it is read. The transcript is therefore in order of recording, not of time.
void sim_modem::record(bool from_modem, int64_t at_ms, const std::string &text)
{
    transcript_.push_back({at_ms, from_modem, text});
    if (on_event_) {
        on_event_(transcript_.back());
    }
}

void sim_modem::note(int64_t at_ms, const std::string &text)
{
    transcript_.push_back({at_ms, false, text, true});
    if (on_event_) {
        on_event_(transcript_.back());
    }
}

void sim_modem::emit_at(int64_t at_ms, const std::string &bytes)
{
    if (bytes.empty()) {
        return;
    }
    output_.emplace(at_ms, bytes);
    record(true, at_ms, bytes);
}

// Answers never overtake each other. If one is due at 1300, another queued at 1100 with a delay of
// 50 is moved from 1150 to 1300. The returned time lets run_line place a push or a reboot right at
// the answer.
int64_t sim_modem::emit_answer(const std::string &bytes, int64_t now_ms, int64_t delay_ms)
{
    int64_t at = std::max(now_ms + delay_ms, answers_not_before_ms_);
    answers_not_before_ms_ = at;
    emit_at(at, bytes);
    return at;
}

// Only the transcript goes; the lists behind count_commands and submitted stay.
void sim_modem::clear_transcript()
{
    transcript_.clear();
}

// --- fake_device ---------------------------------------------------------------------------

void sim_modem::receive(const char *bytes, size_t n, int64_t now_ms)
{
    see(now_ms);
    received_.append(bytes, n);
    // Done before the bytes are looked at, so an acknowledgement that arrives after the time limit
    // comes too late.
    expire_acknowledgements(now_ms);
    std::string lost;
    for (size_t i = 0; i < n; ++i) {
        char c = bytes[i];
        // Bytes sent during the boot are lost for good, not queued, though received_ has them.
        if (now_ms < deaf_until_ms_) {
            lost += c;
            continue;
        }
        if (mode_ == MODE_BODY) {
            handle_body_byte(c, now_ms);
        } else {
            handle_command_byte(c, now_ms);
        }
    }
    if (!lost.empty()) {
        note(now_ms, "lost while booting: " + printable(lost));
    }
}

int64_t sim_modem::byte_us() const
{
    // Ten bits a byte, in microseconds and rounded up: 9600 baud gives 1042. Zero stands for a
    // line without pacing.
    return line_baud_ > 0 ? (10 * 1000000 + line_baud_ - 1) / line_baud_ : 0; // 8N1
}

// Fixes the start of the front chunk once; -1 means not fixed yet. Needs a non-empty queue. A
// chunk due while the line is still busy starts at line_end_us_, where the one before it ends.
int64_t sim_modem::front_start_us()
{
    if (front_start_us_ < 0) {
        // The line sends one chunk after the other, each from the moment it is due.
        front_start_us_ = std::max(output_.begin()->first * 1000, line_end_us_);
        front_sent_ = 0;
        line_end_us_ =
            front_start_us_ + static_cast<int64_t>(output_.begin()->second.size()) * byte_us();
    }
    return front_start_us_;
}

size_t sim_modem::front_arrived(int64_t now_ms)
{
    if (output_.empty() || output_.begin()->first > now_ms) {
        return 0;
    }
    size_t left = output_.begin()->second.size();
    if (byte_us() == 0) {
        return left;
    }
    // Counts bytes from the start of the chunk and takes off those already read, since take_output
    // shortens the chunk as it goes. The result is negative if the line is still busy with an
    // earlier chunk.
    int64_t on_line = (now_ms * 1000 - front_start_us()) / byte_us();
    int64_t arrived = on_line - static_cast<int64_t>(front_sent_);
    return arrived <= 0 ? 0 : std::min(left, static_cast<size_t>(arrived));
}

// Tells the caller when to look again, or -1 if nothing is pending. With redelivery on, the call
// also does the network's overdue work, which can queue new output.
int64_t sim_modem::next_output_ms(int64_t now_ms)
{
    see(now_ms);
    int64_t retry_due = -1;
    if (redelivery_ms_ > 0) {
        // The network keeps its own time: routing is given up and messages come again
        // whether or not the daemon writes anything.
        expire_acknowledgements(now_ms);
        run_redeliveries(now_ms);
        for (const auto &r : redeliveries_) {
            retry_due = retry_due < 0 ? r.first : std::min(retry_due, r.first);
        }
        if (ack_timeout_ms_ > 0 && !cnma_pushed_ms_.empty()) {
            int64_t expiry = cnma_pushed_ms_.front() + ack_timeout_ms_;
            retry_due = retry_due < 0 ? expiry : std::min(retry_due, expiry);
        }
    }
    if (output_.empty()) {
        return retry_due;
    }
    int64_t due = output_.begin()->first;
    // An earlier redelivery or expiry must wake the caller even though no output is due then.
    if (retry_due >= 0 && retry_due < due) {
        return retry_due;
    }
    if (byte_us() == 0 || due > now_ms) {
        return due;
    }
    if (front_arrived(now_ms) > 0) {
        return now_ms;
    }
    int64_t next_byte_us = front_start_us() + static_cast<int64_t>(front_sent_ + 1) * byte_us();
    // Rounded up, as a time rounded down would wake the reader before the byte is there. At 9600
    // baud a chunk starting at 100 ms has its first byte at 101042 us, so this gives 102.
    return (next_byte_us + 999) / 1000;
}

void sim_modem::set_line_speed(int baud)
{
    line_baud_ = std::max(baud, 0);
}

// Seed 0 gives whole reads. Any other seed restarts the generator, so the same sequence of reads
// is cut at the same points again.
void sim_modem::set_read_splits(uint32_t seed)
{
    split_reads_ = seed != 0;
    split_rng_.seed(seed);
}

size_t sim_modem::take_output(char *buf, size_t n, int64_t now_ms)
{
    see(now_ms);
    size_t done = 0;
    // A read ends at a random point of what has arrived, as a serial driver's reads do.
    size_t limit = n;
    if (split_reads_) {
        size_t arrived = front_arrived(now_ms);
        if (arrived > 1) {
            // With 5 bytes arrived the read ends after 1 to 5 of them, never after none, so a
            // reader always gets ahead.
            limit = std::min(n, 1 + static_cast<size_t>(split_rng_() % arrived));
        }
    }
    while (done < limit && !output_.empty() && output_.begin()->first <= now_ms) {
        auto it = output_.begin();
        size_t take = std::min(limit - done, front_arrived(now_ms));
        // The chunk is due but its next byte is still on the line; without this exit the loop
        // would spin.
        if (take == 0) {
            break;
        }
        memcpy(buf + done, it->second.data(), take);
        sent_.append(it->second.data(), take);
        done += take;
        if (take == it->second.size()) {
            output_.erase(it);
            // Marks the next chunk as not started, so that front_start_us works out its start
            // anew.
            front_start_us_ = -1;
        } else {
            it->second.erase(0, take);
            front_sent_ += take;
        }
    }
    return done;
}

// --- settings ------------------------------------------------------------------------------

void sim_modem::set_reply_delay_ms(int64_t ms)
{
    reply_delay_ms_ = ms;
}

void sim_modem::set_command_delay_ms(const std::string &prefix, int64_t ms)
{
    // Keys are stored in upper case, so setting the same prefix in another case replaces the
    // delay.
    command_delay_ms_[upper(prefix)] = ms;
}

// A negative value makes submissions use the ordinary reply delay.
void sim_modem::set_submit_delay_ms(int64_t ms)
{
    submit_delay_ms_ = ms;
}

void sim_modem::set_ipr_auto(bool automatic)
{
    ipr_auto_ = automatic;
    ipr_ = automatic ? 0 : 115200;
    // Saved as well, since load_profile would otherwise bring the old rate back at the next
    // reboot.
    saved_.ipr = ipr_;
}

void sim_modem::set_signal(int rssi, int ber)
{
    rssi_ = rssi;
    ber_ = ber;
}

void sim_modem::set_wind_ready_once(bool once)
{
    wind_ready_once_ = once;
}

void sim_modem::set_wind_answer(bool answer)
{
    wind_answer_ = answer;
}

void sim_modem::set_kind_errors(bool kind)
{
    kind_errors_ = kind;
}

void sim_modem::set_network_service(bool on)
{
    network_service_ = on;
}

void sim_modem::set_service_centre_known(bool known)
{
    service_centre_known_ = known;
}

void sim_modem::set_numeric_errors(bool on)
{
    cmee_ = on ? 1 : 0;
    saved_.cmee = cmee_;
}

void sim_modem::set_echo(bool on)
{
    echo_ = on;
    saved_.echo = on;
}

void sim_modem::set_text_mode(bool on)
{
    // Not saved: a reboot returns to PDU mode, and csdh_ to 0 likewise.
    cmgf_ = on ? 1 : 0;
}

void sim_modem::set_full_headers(bool on)
{
    csdh_ = on ? 1 : 0;
}

void sim_modem::set_wind_mask(int mask)
{
    wind_mask_ = mask;
}

void sim_modem::set_storages(const std::string &mem1, const std::string &mem2,
                             const std::string &mem3)
{
    mem_[0] = upper(mem1);
    mem_[1] = upper(mem2);
    mem_[2] = upper(mem3);
    for (int i = 0; i < 3; ++i) {
        saved_.mem[i] = mem_[i];
    }
}

// The first value is how long a reboot leaves the modem deaf. The second runs from a reboot to SIM
// ready, the third from inserting the SIM or leaving minimum functionality.
void sim_modem::set_boot_ms(int64_t boot_ms, int64_t ready_after_reset_ms,
                            int64_t ready_after_wind_ms)
{
    boot_ms_ = boot_ms;
    ready_after_reset_ms_ = ready_after_reset_ms;
    ready_after_wind_ms_ = ready_after_wind_ms;
}

std::string sim_modem::storages() const
{
    return mem_[0] + "," + mem_[1] + "," + mem_[2];
}

// --- SIM and resets ------------------------------------------------------------------------

void sim_modem::set_sim_present(bool present)
{
    int64_t t = now();
    // Setting the state it already has must not announce the SIM again or restart its ready time.
    if (present == sim_present_) {
        return;
    }
    sim_present_ = present;
    if (!present) {
        if ((wind_mask_ & 1) != 0) {
            emit_at(t, line("+WIND: 0"));
        }
        return;
    }
    if ((wind_mask_ & 1) != 0) {
        emit_at(t, line("+WIND: 1"));
    }
    sim_ready_at_ms_ = t + ready_after_wind_ms_;
    // Bit 8 of the mask controls the ready line, bit 1 the lines for insertion and removal.
    ready_reported_ = (wind_mask_ & 8) != 0;
    if (ready_reported_) {
        emit_at(sim_ready_at_ms_, line("+WIND: 4"));
    }
}

void sim_modem::reset()
{
    if (!reset_line_wired_) {
        note(now(), "reset line pulsed, but it is not wired");
        return;
    }
    start_reboot(now());
}

// Works whether or not the reset line is wired.
void sim_modem::power_cycle()
{
    start_reboot(now());
}

void sim_modem::set_reset_line_wired(bool wired)
{
    reset_line_wired_ = wired;
}

void sim_modem::set_kind_power_commands(bool kind)
{
    kind_power_commands_ = kind;
}

void sim_modem::set_functionality(int level, int64_t now_ms)
{
    if (level == cfun_) {
        return;
    }
    cfun_ = level;
    if (level == 0) {
        note(now_ms, "minimum functionality: radio and SIM off");
        return;
    }
    // The SIM starts again as after its insertion, without a reboot.
    if (sim_present_) {
        sim_ready_at_ms_ = now_ms + ready_after_wind_ms_;
        ready_reported_ = (wind_mask_ & 8) != 0;
        if (ready_reported_) {
            // Held back to answers_not_before_ms_, so the ready line does not come before an
            // answer already queued.
            emit_at(std::max(sim_ready_at_ms_, answers_not_before_ms_), line("+WIND: 4"));
        }
    }
}

void sim_modem::load_profile()
{
    echo_ = saved_.echo;
    cmee_ = saved_.cmee;
    ipr_ = saved_.ipr;
    for (int i = 0; i < 3; ++i) {
        mem_[i] = saved_.mem[i];
    }
}

// at_ms may lie ahead of the present when a command causes the reboot. The order matters: old
// output is purged first, because the start-up lines queued further down are also due after at_ms
// and would be lost with it.
void sim_modem::start_reboot(int64_t at_ms)
{
    ++reset_count_;
    cfun_ = 1;
    // Whatever was still queued dies with the reboot.
    output_.erase(output_.upper_bound(at_ms), output_.end());
    if (output_.empty()) {
        // The front chunk is gone, so its start must not be applied to the next one.
        front_start_us_ = -1;
    }
    mode_ = MODE_COMMAND;
    line_.clear();
    body_.clear();
    load_profile();
    cmgf_ = 0;
    csdh_ = 0;
    csms_ = 0;
    cnmi_ = "0,0,0,0,0";
    cscs_ = "PCCP437";
    csmp_ = "17,167,0,0";
    // The network never saw an acknowledgement of what was pushed before the reboot.
    retry_unacknowledged(at_ms);
    deaf_until_ms_ = at_ms + boot_ms_;
    // Keeps answers from being due before the boot ends.
    answers_not_before_ms_ = deaf_until_ms_;
    if ((wind_mask_ & 1) != 0) {
        emit_at(deaf_until_ms_, line(sim_present_ ? "+WIND: 1" : "+WIND: 0"));
    }
    ready_reported_ = false;
    if (sim_present_) {
        // The SIM is never ready before the boot ends: with a reboot at 1000, a boot of 3000 and a
        // ready time of 2000, it is ready at 4000.
        sim_ready_at_ms_ = at_ms + std::max(ready_after_reset_ms_, boot_ms_);
        ready_reported_ = (wind_mask_ & 8) != 0;
        if (ready_reported_) {
            emit_at(sim_ready_at_ms_, line("+WIND: 4"));
        }
    }
}

// --- records -------------------------------------------------------------------------------

int sim_modem::count_commands(const std::string &prefix) const
{
    return static_cast<int>(
        std::count_if(commands_.begin(), commands_.end(),
                      [&](const std::string &c) { return starts_with_nocase(c, prefix); }));
}

std::vector<sim_submission> sim_modem::submitted() const
{
    std::vector<sim_submission> out;
    for (const auto &s : submissions_) {
        if (s.outcome == sim_submission::SUBMIT_ACCEPTED) {
            out.push_back(s);
        }
    }
    return out;
}

// Input stays on one line, while modem output is split at its line ends and empty pieces are
// skipped: \r\nOK\r\n becomes the single line "-> OK".
std::string sim_modem::format_event(const sim_event &e)
{
    std::string out;
    if (e.note) {
        return "-- " + e.text + "\n";
    }
    if (!e.from_modem) {
        return "<- " + printable(e.text) + "\n";
    }
    std::string piece;
    auto flush = [&]() {
        if (!piece.empty()) {
            out += "-> " + printable(piece) + "\n";
            piece.clear();
        }
    };
    for (char c : e.text) {
        if (c == '\r' || c == '\n') {
            flush();
        } else {
            piece += c;
        }
    }
    // Needed for output that does not finish with a line end, such as the "> " prompt.
    flush();
    return out;
}

std::string sim_modem::transcript_text() const
{
    std::string out;
    for (const auto &e : transcript_) {
        out += format_event(e);
    }
    return out;
}
