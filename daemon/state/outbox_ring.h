// Job outcomes that a peer (the load distributor's FIFO, the SMS server's socket) has not
// taken yet, oldest first, in fixed storage: a board runs eight daemons in little memory, so
// an absent peer costs a bounded amount and no allocation per report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr int outbox_slots = 64;
// A FIFO line "Msg_Modem:7:1:4294967295\n" or a datagram "SMSGapi 4294967295 4" with room.
constexpr size_t outbox_text_size = 48;

struct outbox_entry {
    uint32_t msg_id = 0;
    uint8_t len = 0;
    char text[outbox_text_size] = {};
};

struct outbox_ring {
    outbox_entry slot[outbox_slots];
    int first = 0;
    int count = 0;

    bool empty() const
    {
        return count == 0;
    }
    const outbox_entry &oldest() const
    {
        return slot[first];
    }
    // The entry age places after the oldest (0 is the oldest); age < count.
    const outbox_entry &at(int age) const
    {
        return slot[(first + age) % outbox_slots];
    }
    void drop_oldest()
    {
        if (count > 0) {
            first = (first + 1) % outbox_slots;
            --count;
        }
    }
    // Appends len bytes of text (len < outbox_text_size). A full ring first gives up its
    // oldest entry, copied to *dropped when given. Returns false when it had to, or when
    // the text does not fit (then nothing is stored and *dropped is untouched).
    bool append(uint32_t msg_id, const char *text, size_t len, outbox_entry *dropped)
    {
        if (len >= outbox_text_size) {
            return false;
        }
        bool room = count < outbox_slots;
        if (!room) {
            if (dropped != nullptr) {
                *dropped = oldest();
            }
            drop_oldest();
        }
        outbox_entry &e = slot[(first + count) % outbox_slots];
        e.msg_id = msg_id;
        e.len = static_cast<uint8_t>(len);
        memcpy(e.text, text, len);
        e.text[len] = '\0';
        ++count;
        return room;
    }
};
