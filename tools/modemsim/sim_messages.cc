// Pushed results, the message stores and how messages are shown.
#include "tools/modemsim/sim_modem.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tools/modemsim/sim_text.h"

using namespace sim_text;

// --- pushes --------------------------------------------------------------------------------

void sim_modem::push_raw_at(int64_t at_ms, const std::string &bytes)
{
    emit_at(at_ms, bytes);
}

void sim_modem::push_raw(const std::string &bytes)
{
    emit_at(now(), bytes);
}

void sim_modem::push_line(const std::string &text)
{
    push_raw(line(text));
}

void sim_modem::push_wind(int n)
{
    push_line("+WIND: " + std::to_string(n));
}

// The length counts characters or bytes of the message, not what is printed: Hi becomes 4869 under
// HEX and 00480069 under UCS2, with length 2 both times. A message with a UCS-2 coding must
// already hold four hex digits a character in its text. A length of zero or more set on the
// message overrides the count.
std::string sim_modem::body_for_line(const sim_sms &sms, int *length) const
{
    std::string body;
    int len = 0;
    if (alphabet_of(sms.dcs) == ALPHABET_UCS2) {
        body = sms.text;
        len = static_cast<int>(sms.text.size() / 4);
    } else if (cscs_ == "HEX") {
        body = hex_of(sms.text);
        len = static_cast<int>(sms.text.size());
    } else if (cscs_ == "UCS2") {
        // Four hex digits a character; the length still counts characters.
        body = ucs2_hex_of(sms.text);
        len = static_cast<int>(sms.text.size());
    } else {
        body = sms.text;
        len = static_cast<int>(sms.text.size());
    }
    *length = sms.length >= 0 ? sms.length : len;
    return body;
}

std::string sim_modem::in_charset(const std::string &text) const
{
    // HEX changes bodies only; numbers and names stay plain under it.
    return cscs_ == "UCS2" ? ucs2_hex_of(text) : text;
}

// Without a name the field is left wholly empty, with no quotes, so the header shows two commas in
// a row.
std::string sim_modem::shown_alpha(const sim_sms &sms) const
{
    return sms.alpha.empty() ? std::string() : quoted(in_charset(sms.alpha));
}

// The format follows the settings at the moment of rendering, so a held message takes the form in
// force when it is released. In PDU mode a message without a ready PDU gets one built from its
// fields.
std::string sim_modem::render_cmt(const sim_sms &sms) const
{
    if (cmgf_ == 0) {
        std::string pdu = sms.pdu.empty() ? build_pdu(sms) : sms.pdu;
        return "\r\n+CMT: " + alpha_field(sms) + "," + std::to_string(tpdu_length(pdu)) + "\r\n" +
               pdu + "\r\n";
    }
    int length = 0;
    std::string body = body_for_line(sms, &length);
    std::string header = "+CMT: " + quoted(in_charset(sms.from)) + "," + shown_alpha(sms) + "," +
                         quoted(sms.timestamp);
    if (csdh_ == 1) {
        header += "," + std::to_string(address_type(sms)) + "," + std::to_string(sms.fo) + "," +
                  std::to_string(sms.pid) + "," + std::to_string(sms.dcs) + "," +
                  quoted(in_charset(sms.sca)) + "," + std::to_string(sms.tosca) + "," +
                  std::to_string(length);
    }
    return "\r\n" + header + "\r\n" + body + "\r\n";
}

// Zero or less means the modem waits for acknowledgements without end, as expire_acknowledgements
// then returns at once.
void sim_modem::set_ack_timeout_ms(int64_t ms)
{
    ack_timeout_ms_ = ms;
}

// Zero, which negative values become, turns redelivery off: messages the modem misses are then
// gone.
void sim_modem::set_redelivery_ms(int64_t ms)
{
    redelivery_ms_ = std::max<int64_t>(ms, 0);
}

// The counter and both lists must change together. They are filled in push order, so the front
// entry is the oldest, which expire_acknowledgements relies on.
void sim_modem::note_push_needing_ack(int64_t at_ms, const sim_sms &sms)
{
    if (csms_ == 1) {
        ++cnma_pending_;
        cnma_pushed_ms_.push_back(at_ms);
        cnma_pushed_sms_.push_back(sms);
    }
}

// Gives up on all pushes awaiting acknowledgement at once. They are queued to come again if
// redelivery is on; otherwise they are forgotten.
void sim_modem::retry_unacknowledged(int64_t now_ms)
{
    if (redelivery_ms_ > 0) {
        for (const sim_sms &sms : cnma_pushed_sms_) {
            redeliveries_.emplace_back(now_ms + redelivery_ms_, sms);
        }
    }
    cnma_pending_ = 0;
    cnma_pushed_ms_.clear();
    cnma_pushed_sms_.clear();
}

void sim_modem::run_redeliveries(int64_t now_ms)
{
    for (size_t i = 0; i < redeliveries_.size();) {
        if (redeliveries_[i].first > now_ms) {
            ++i;
            continue;
        }
        // The copy and the erase come before deliver, which may add to redeliveries_ and so move
        // its elements. The index stays put after an erase because the next entry has slid into
        // its place.
        sim_sms sms = redeliveries_[i].second;
        redeliveries_.erase(redeliveries_.begin() + static_cast<long>(i));
        ++redelivered_;
        note(now_ms, "the network delivers an unacknowledged message again");
        deliver(sms);
    }
}

// Only the oldest push is timed, but its expiry gives up all of them.
void sim_modem::expire_acknowledgements(int64_t now_ms)
{
    if (ack_timeout_ms_ <= 0 || cnma_pushed_ms_.empty() ||
        now_ms - cnma_pushed_ms_.front() < ack_timeout_ms_) {
        return;
    }
    // Fields mode,mt,bm,ds,bfr: mt and ds go to zero, the rest stays.
    std::vector<std::string> f = split_args(cnmi_);
    // Padding lets a short setting be indexed: 2,1 becomes 2,1,0,0,0 and is then written back as
    // 2,0,0,0,0.
    f.resize(5, "0");
    cnmi_ = f[0] + ",0," + f[2] + ",0," + f[4];
    retry_unacknowledged(now_ms);
    // Messages the network had not handed over yet come now, with routing off: stored.
    std::vector<sim_sms> waiting;
    // The swap empties held_pushes_, so a later acknowledgement cannot release messages that are
    // stored here.
    waiting.swap(held_pushes_);
    for (const sim_sms &sms : waiting) {
        (void)store(sms, mem_[2]);
    }
    ++routing_losses_;
    note(now_ms, "no acknowledgement in time: routing of new messages given up");
}

// A missing or non-numeric field counts as 0, which deliver treats as storing without an
// announcement.
int sim_modem::cnmi_mt() const
{
    std::vector<std::string> f = split_args(cnmi_);
    return f.size() > 1 ? atoi(f[1].c_str()) : 0;
}

void sim_modem::set_push_after_acknowledgement(bool on)
{
    push_after_ack_ = on;
}

// While an earlier push is unacknowledged the message is held back; run_line releases it behind a
// later answer.
void sim_modem::push_cmt(const sim_sms &sms)
{
    if (push_after_ack_ && csms_ == 1 && cnma_pending_ > 0) {
        held_pushes_.push_back(sms);
        return;
    }
    note_push_needing_ack(now(), sms);
    push_raw(render_cmt(sms));
}

// Uses the PDU layout whatever cmgf_ says and does not wait behind held messages, but it needs an
// acknowledgement like any other push.
void sim_modem::push_cmt_pdu(const std::string &pdu_hex)
{
    sim_sms as_pdu;
    as_pdu.pdu = pdu_hex;
    note_push_needing_ack(now(), as_pdu);
    push_raw("\r\n+CMT: ," + std::to_string(tpdu_length(pdu_hex)) + "\r\n" + pdu_hex + "\r\n");
}

// Gives nullptr for an unknown name, and for SM while no SIM is present, so callers must check.
sim_modem::store_t *sim_modem::store_named(const std::string &name)
{
    std::string n = upper(name);
    if (n == "SM") {
        return sim_present_ ? &sm_ : nullptr;
    }
    if (n == "ME") {
        return &me_;
    }
    return nullptr;
}

// Unlike store_named this shows the SM messages even while the SIM is out. The empty map is static
// because a reference to it is returned.
const std::map<int, sim_sms> &sim_modem::stored(const std::string &storage) const
{
    static const std::map<int, sim_sms> none;
    std::string n = upper(storage);
    if (n == "SM") {
        return sm_.messages;
    }
    if (n == "ME") {
        return me_.messages;
    }
    return none;
}

// Takes the lowest free index, counting from 1: with 1 and 3 in use and room for 5 it returns 2.
// It returns -1 if the store is full or not available.
int sim_modem::store(const sim_sms &sms, const std::string &storage)
{
    store_t *s = store_named(storage);
    if (s == nullptr) {
        return -1;
    }
    for (int i = 1; i <= s->capacity; ++i) {
        if (s->messages.find(i) == s->messages.end()) {
            s->messages[i] = sms;
            return i;
        }
    }
    return -1;
}

// Switching the hold off sends all that was collected as one chunk, in the order of storing.
void sim_modem::set_hold_announcements(bool on)
{
    hold_announcements_ = on;
    if (!on && !held_announcements_.empty()) {
        push_raw(held_announcements_);
        held_announcements_.clear();
    }
}

// A smaller capacity removes no messages; store merely stops using the indexes above it.
void sim_modem::set_capacity(const std::string &storage, int capacity)
{
    std::string n = upper(storage);
    (n == "ME" ? me_ : sm_).capacity = std::max(capacity, 0);
}

int sim_modem::store_and_announce(const sim_sms &sms, const std::string &storage)
{
    int index = store(sms, storage);
    if (index > 0) {
        std::string announcement =
            line("+CMTI: " + quoted(upper(storage)) + "," + std::to_string(index));
        // The message is stored in either case; only the news of it waits.
        if (hold_announcements_) {
            held_announcements_ += announcement;
        } else {
            push_raw(announcement);
        }
    }
    return index;
}

void sim_modem::deliver(const sim_sms &sms)
{
    if (!sim_present_ || !radio_on()) {
        note(now(), "radio or SIM off: a message from the network is not received");
        if (redelivery_ms_ > 0) {
            redeliveries_.emplace_back(now() + redelivery_ms_, sms);
        }
        return;
    }
    // Must run before the routing is read: if the wait has expired, this message already finds
    // routing off and is stored.
    expire_acknowledgements(now());
    int mt = cnmi_mt();
    // Stays 0 for routed messages, so that only a failed store, which gives -1, counts as not
    // received.
    int index = 0;
    if (mt == 2 || mt == 3) {
        push_cmt(sms);
    } else if (mt == 1) {
        index = store_and_announce(sms, mem_[2]);
    } else {
        index = store(sms, mem_[2]);
    }
    if (index < 0) {
        note(now(), "storage full: a message from the network is not received");
        if (redelivery_ms_ > 0) {
            redeliveries_.emplace_back(now() + redelivery_ms_, sms);
        }
    }
}

// Serves the list form (+CMGL, with the index) and the single form (+CMGR). They differ for
// outgoing messages: the list keeps an empty time field, the single form has none.
std::string sim_modem::show_message(int index, const sim_sms &sms, bool list) const
{
    std::string lead = list ? "+CMGL: " + std::to_string(index) + "," : "+CMGR: ";
    if (cmgf_ == 0) {
        std::string pdu = sms.pdu.empty() ? build_pdu(sms) : sms.pdu;
        return line(lead + std::to_string(pdu_status_number(sms.status)) + "," + alpha_field(sms) +
                    "," + std::to_string(tpdu_length(pdu))) +
               pdu + "\r\n";
    }
    int length = 0;
    std::string body = body_for_line(sms, &length);
    std::string header =
        lead + quoted(sms.status) + "," + quoted(in_charset(sms.from)) + "," + shown_alpha(sms);
    bool submit = is_submit_status(sms.status);
    std::string type = std::to_string(address_type(sms));
    if (list) {
        header += "," + (submit ? std::string() : quoted(sms.timestamp));
        if (csdh_ == 1) {
            header += "," + type + "," + std::to_string(length);
        }
    } else if (submit) {
        if (csdh_ == 1) {
            header += "," + type + ",17," + std::to_string(sms.pid) + "," +
                      std::to_string(sms.dcs) + ",167," + quoted(in_charset(sms.sca)) + "," +
                      std::to_string(sms.tosca) + "," + std::to_string(length);
        }
    } else {
        header += "," + quoted(sms.timestamp);
        if (csdh_ == 1) {
            header += "," + type + "," + std::to_string(sms.fo) + "," + std::to_string(sms.pid) +
                      "," + std::to_string(sms.dcs) + "," + quoted(in_charset(sms.sca)) + "," +
                      std::to_string(sms.tosca) + "," + std::to_string(length);
        }
    }
    return "\r\n" + header + "\r\n" + body + "\r\n";
}
