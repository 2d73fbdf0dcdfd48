#include "daemon/receive/concat_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common-quillpost/encoding.h"
#include "daemon/platform/platform.h"
#include "daemon/receive/hand_on.h"
#include "daemon/receive/part_file.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "PDU";

namespace
{

std::vector<kept_part> &parts()
{
    return modem_state.kept_parts.parts;
}

bool same_message(const kept_part &a, const kept_part &b)
{
    return a.address == b.address && a.ref == b.ref && a.ref_bits == b.ref_bits &&
           a.count == b.count;
}

size_t bytes_of(const kept_part &p)
{
    return p.address.size() + p.date.size() + p.time.size() + p.text.size() + p.payload.size();
}

size_t kept_bytes()
{
    size_t n = 0;
    for (const kept_part &p : parts()) {
        n += bytes_of(p);
    }
    return n;
}

// The kept parts of the message of key, by number.
std::vector<kept_part> parts_of(const kept_part &key)
{
    std::vector<kept_part> out;
    for (const kept_part &p : parts()) {
        if (same_message(p, key)) {
            out.push_back(p);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const kept_part &a, const kept_part &b) { return a.seq < b.seq; });
    return out;
}

void forget(const kept_part &key, int seq)
{
    auto &all = parts();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const kept_part &p) {
                                 return same_message(p, key) && (seq == 0 || p.seq == seq);
                             }),
              all.end());
}

// The file follows memory. A failure leaves the old state on disk: what was handed on may
// then be handed on again after a restart, but nothing is lost.
void save()
{
    (void)part_file_write(parts());
}

received_message as_received(const kept_part &p, const std::string &text)
{
    received_message m;
    m.address = p.address;
    m.date = p.date;
    m.time = p.time;
    m.text = text;
    m.enctype = p.enctype;
    return m;
}

// Each kept part of the message of key as its own datagram, in order. Parts the server took
// leave the store; the rest wait for the next try. Returns true when all went.
bool hand_on_as_they_stand(const kept_part &key)
{
    bool all_sent = true;
    for (const kept_part &p : parts_of(key)) {
        receive_outcome r = hand_on_stored_part(as_received(p, p.text));
        if (r == receive_outcome::server_refused) {
            all_sent = false;
            break;
        }
        // A part that does not fit a datagram cannot be handed on at all; it came that way.
        forget(key, p.seq);
    }
    return all_sent;
}

// The whole text of a message whose parts are all there, decoded as one text; false when
// the parts cannot be joined (mixed codings, or 8-bit data with a zero byte inside, which a
// datagram cannot carry).
bool joined_text(const std::vector<kept_part> &ps, std::string *text)
{
    std::string payload;
    for (const kept_part &p : ps) {
        if (p.form != ps.front().form || p.enctype != ps.front().enctype) {
            return false;
        }
        payload += p.payload;
    }
    switch (static_cast<pdu_text_form>(ps.front().form)) {
    case pdu_text_form::SEPTETS: {
        // One conversion over all codes: an escape at the end of a part takes the code that
        // begins the next one.
        std::vector<char> iso(payload.size() + 1, '\0');
        convert_7bit_to_ISO(payload.data(), static_cast<int>(payload.size()), iso.data());
        *text = iso.data();
        return true;
    }
    case pdu_text_form::OCTETS:
        if (payload.find('\0') != std::string::npos) {
            return false;
        }
        *text = payload;
        return true;
    case pdu_text_form::HEX_OCTETS:
        // Octets in order: a UCS-2 character or surrogate pair cut between parts is whole
        // again.
        *text = payload;
        return true;
    case pdu_text_form::HEX_PACKED:
        return false;
    }
    return false;
}

// Hands on a message whose parts are all there. Returns true when it left the store.
bool hand_on_whole(const kept_part &key)
{
    std::vector<kept_part> ps = parts_of(key);
    std::string text;
    const kept_part &first = ps.front();
    if (!joined_text(ps, &text)) {
        LOG(3, "Parts of message %d from %s cannot be joined; handed on as %d messages", key.ref,
            key.address.c_str(), static_cast<int>(ps.size()));
        bool all = hand_on_as_they_stand(key);
        save();
        return all;
    }
    receive_outcome r = hand_on_stored_part(as_received(first, text));
    if (r == receive_outcome::server_refused) {
        return false; // kept; tried again
    }
    if (r != receive_outcome::sent) {
        LOG(3, "Message %d from %s does not fit one datagram; handed on as %d messages", key.ref,
            key.address.c_str(), static_cast<int>(ps.size()));
        bool all = hand_on_as_they_stand(key);
        save();
        return all;
    }
    LOG(3, "Message %d from %s handed on joined from %d parts", key.ref, key.address.c_str(),
        static_cast<int>(ps.size()));
    forget(key, 0);
    save();
    return true;
}

bool is_whole(const kept_part &key)
{
    return static_cast<int>(parts_of(key).size()) == key.count;
}

// The first part of each message, oldest message first.
std::vector<kept_part> messages()
{
    std::vector<kept_part> out;
    for (const kept_part &p : parts()) {
        bool seen = false;
        for (const kept_part &m : out) {
            seen = seen || same_message(m, p);
        }
        if (!seen) {
            out.push_back(p);
        }
    }
    return out;
}

time_t started_s(const kept_part &key)
{
    time_t first = key.kept_s;
    for (const kept_part &p : parts()) {
        if (same_message(p, key) && p.kept_s < first) {
            first = p.kept_s;
        }
    }
    return first;
}

void ensure_loaded()
{
    kept_parts_state &k = modem_state.kept_parts;
    if (k.loaded) {
        return;
    }
    k.loaded = true;
    std::vector<kept_part> read;
    int n = part_file_read(&read);
    if (n < 0) {
        part_file_set_aside();
    }
    for (const kept_part &p : read) {
        bool known = false;
        for (const kept_part &q : k.parts) {
            known = known || (same_message(p, q) && p.seq == q.seq);
        }
        if (!known) {
            k.parts.push_back(p);
        }
    }
    if (n > 0) {
        LOG(3, "Read back %d kept parts of long messages", n);
    }
}

// Makes room for one more part of need bytes by handing on the oldest messages other than
// key's as they stand. Returns false when there is still no room.
bool make_room(const kept_part &key, size_t need)
{
    for (;;) {
        bool fits = static_cast<int>(parts().size()) < concat_max_parts &&
                    kept_bytes() + need <= concat_max_bytes;
        if (fits) {
            return true;
        }
        const kept_part *oldest = nullptr;
        std::vector<kept_part> all = messages();
        for (const kept_part &m : all) {
            if (!same_message(m, key)) {
                oldest = &m;
                break;
            }
        }
        if (oldest == nullptr) {
            return false;
        }
        kept_part victim = *oldest;
        LOG(2, "No room for more message parts: message %d from %s handed on early as it stands",
            victim.ref, victim.address.c_str());
        if (!hand_on_as_they_stand(victim)) {
            save();
            return false;
        }
        save();
    }
}

} // namespace

namespace
{
part_outcome take(const kept_part &p);
} // namespace

part_outcome concat_take_part(const pdu_deliver &m)
{
    if (m.part.count == 0 || m.form == pdu_text_form::HEX_PACKED) {
        return part_outcome::NOT_A_PART;
    }
    kept_part p;
    p.address = m.address;
    p.ref = m.part.ref;
    p.ref_bits = m.part.ref_bits;
    p.count = m.part.count;
    p.seq = m.part.seq;
    p.form = static_cast<int>(m.form);
    p.enctype = m.enctype;
    p.date = m.date;
    p.time = m.time;
    p.text = m.text;
    switch (m.form) {
    case pdu_text_form::SEPTETS:
        p.payload.assign(m.septets, static_cast<size_t>(m.septet_count));
        break;
    case pdu_text_form::OCTETS:
        p.payload.assign(m.text, static_cast<size_t>(m.text_len));
        break;
    case pdu_text_form::HEX_OCTETS:
    case pdu_text_form::HEX_PACKED:
        p.payload = m.text;
        break;
    }
    return take(p);
}

part_outcome concat_take_text_part(const char *address, const char *date, const char *time,
                                   int enctype, const char *text)
{
    if (enctype != 2) {
        return part_outcome::NOT_A_PART;
    }
    size_t digits = strlen(text);
    int header_octets = 0;
    pdu_part_info info = pdu_read_part_header(text, digits, &header_octets);
    if (info.count == 0) {
        return part_outcome::NOT_A_PART;
    }
    kept_part p;
    p.address = address;
    p.ref = info.ref;
    p.ref_bits = info.ref_bits;
    p.count = info.count;
    p.seq = info.seq;
    p.form = static_cast<int>(pdu_text_form::HEX_OCTETS);
    p.enctype = enctype;
    p.date = date;
    p.time = time;
    p.text = text;
    p.payload = std::string(text + 2 * static_cast<size_t>(header_octets));
    return take(p);
}

namespace
{
part_outcome take(const kept_part &in)
{
    ensure_loaded();
    kept_part p = in;
    p.kept_s = plat().now_s();
    for (const kept_part &k : parts()) {
        if (!same_message(k, p) || k.seq != p.seq) {
            continue;
        }
        if (k.payload == p.payload && k.text == p.text) {
            LOG(3, "Part %d of %d of message %d from %s came again; taken once", p.seq, p.count,
                p.ref, p.address.c_str());
            return part_outcome::DUPLICATE;
        }
        // The sender used the reference again for a new message: the old one will not be
        // completed any more.
        LOG(3,
            "Part %d of %d of message %d from %s differs from the part kept; the kept message is handed on as it stands",
            p.seq, p.count, p.ref, p.address.c_str());
        bool sent = hand_on_as_they_stand(p);
        save();
        if (!sent) {
            return part_outcome::NOT_KEPT;
        }
        break;
    }
    if (!make_room(p, bytes_of(p))) {
        LOG(2,
            "No room for more message parts: the %d kept parts of message %d from %s handed on early as they stand",
            static_cast<int>(parts_of(p).size()), p.ref, p.address.c_str());
        (void)hand_on_as_they_stand(p);
        save();
        return part_outcome::NOT_KEPT;
    }
    parts().push_back(p);
    if (part_file_write(parts()) != 0) {
        parts().pop_back();
        LOG(2, "Part %d of %d of message %d from %s could not be kept; handed on alone", p.seq,
            p.count, p.ref, p.address.c_str());
        return part_outcome::NOT_KEPT;
    }
    LOG(3, "Kept part %d of %d of message %d from %s", p.seq, p.count, p.ref, p.address.c_str());
    if (!is_whole(p)) {
        return part_outcome::KEPT;
    }
    if (hand_on_whole(p)) {
        return part_outcome::HANDED_ON;
    }
    modem_state.kept_parts.next_retry_s = plat().now_s() + concat_retry_pause_s;
    return part_outcome::KEPT;
}

} // namespace

void concat_duty()
{
    kept_parts_state &k = modem_state.kept_parts;
    ensure_loaded();
    if (k.parts.empty()) {
        return;
    }
    time_t now = plat().now_s();
    // A clock set back would hold every message (and the next try) until it caught up.
    bool moved = false;
    for (kept_part &p : k.parts) {
        if (p.kept_s > now) {
            p.kept_s = now;
            moved = true;
        }
    }
    if (moved) {
        save();
    }
    if (k.next_retry_s > now + concat_retry_pause_s) {
        k.next_retry_s = now;
    }
    if (now < k.next_retry_s) {
        return; // the server took nothing a moment ago
    }
    bool off = modem_state.pdu_combine_receive != 1;
    for (const kept_part &key : messages()) {
        bool sent = true;
        if (is_whole(key) && !off) {
            sent = hand_on_whole(key);
        } else if (off || now - started_s(key) >= modem_state.combine_receive_timeout_s) {
            if (!off) {
                LOG(3, "Message %d from %s still misses parts; handed on as it stands", key.ref,
                    key.address.c_str());
            }
            sent = hand_on_as_they_stand(key);
            save();
        }
        if (!sent) {
            k.next_retry_s = now + concat_retry_pause_s;
            return; // the rest waits with it
        }
    }
}
