#include "daemon/sendqueue/outbox.h"

#include <cstring>

#include "daemon/modem/sim_status.h"
#include "daemon/peers/smsserver_out.h"
#include "daemon/platform/platform.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "send_queue";

namespace
{
constexpr time_t outbox_retry_pause_s = 1;

constexpr char fifo_peer[] = "load distributor";
constexpr char server_peer[] = "SMS server";

// The text as the log shows it: a FIFO line without its line end.
int shown_len(const char *text, size_t len)
{
    return static_cast<int>(len > 0 && text[len - 1] == '\n' ? len - 1 : len);
}

void hold(outbox_ring &ring, const char *peer, uint32_t msg_id, const char *text, size_t len)
{
    outbox_entry dropped;
    if (len >= outbox_text_size) {
        LOG(2, "Outcome of job %u too long to keep, lost: [%.*s]", msg_id, shown_len(text, len),
            text);
        return;
    }
    if (!ring.append(msg_id, text, len, &dropped)) {
        LOG(2, "Outbox for the %s full: dropped the outcome of job %u: [%.*s]", peer,
            dropped.msg_id, shown_len(dropped.text, dropped.len), dropped.text);
    }
    LOG(2, "Outcome of job %u kept until the %s is back: [%.*s]", msg_id, peer,
        shown_len(text, len), text);
}

// Oldest first, up to the first that the FIFO does not take; a lost FIFO is opened first.
void flush_fifo()
{
    outbox_ring &ring = modem_state.fifo_outbox;
    while (!ring.empty()) {
        const outbox_entry &e = ring.oldest();
        if (ld_fifo_reopen() != 1 || send_to_ld_fifo(e.text, e.len) != 1) {
            return;
        }
        LOG(3, "Outcome of job %u written to the %s after all: [%.*s]", e.msg_id, fifo_peer,
            shown_len(e.text, e.len), e.text);
        ring.drop_oldest();
    }
}

void flush_server()
{
    outbox_ring &ring = modem_state.server_outbox;
    while (!ring.empty()) {
        const outbox_entry &e = ring.oldest();
        if (smsserver_try_send(e.text) != 0) {
            return;
        }
        LOG(3, "Outcome of job %u sent to the %s after all: [%s]", e.msg_id, server_peer, e.text);
        ring.drop_oldest();
    }
}

void log_lost(outbox_ring &ring, const char *peer)
{
    for (int age = 0; age < ring.count; ++age) {
        const outbox_entry &e = ring.at(age);
        LOG(2, "Outcome of job %u lost at the shutdown, the %s is away: [%.*s]", e.msg_id, peer,
            shown_len(e.text, e.len), e.text);
    }
    ring = outbox_ring{};
}
} // namespace

void sendqueue_outbox_fifo_line(uint32_t msg_id, const char *line, int n)
{
    if (line == nullptr || n <= 0) {
        return;
    }
    flush_fifo();
    if (modem_state.fifo_outbox.empty() && send_to_ld_fifo(line, n) == 1) {
        return;
    }
    hold(modem_state.fifo_outbox, fifo_peer, msg_id, line, static_cast<size_t>(n));
}

void sendqueue_outbox_datagram(uint32_t msg_id, const char *datagram)
{
    flush_server();
    outbox_ring &ring = modem_state.server_outbox;
    size_t len = strlen(datagram);
    if (ring.empty() && len < outbox_text_size) {
        // Held while the send waits for room: a SIGTERM inside that wait ends the daemon there,
        // and its shutdown still finds this report to try once more or to name as lost.
        (void)ring.append(msg_id, datagram, len, nullptr);
        if (smsserver_send_message(datagram) == 0) {
            ring.drop_oldest();
            return;
        }
        ring.drop_oldest();
    }
    hold(ring, server_peer, msg_id, datagram, len);
}

void sendqueue_outbox_retry()
{
    time_t now = plat().now_s();
    time_t since = now - modem_state.outbox_tried_s;
    if (since < outbox_retry_pause_s && since >= 0) {
        return;
    }
    modem_state.outbox_tried_s = now;
    // With nothing held too: the status lines find the FIFO open again.
    (void)ld_fifo_reopen();
    flush_fifo();
    if (modem_state.fifo_outbox.empty()) {
        ld_fifo_tell_state(); // behind the held outcomes, never before them
    }
    flush_server();
}

void sendqueue_outbox_flush_at_exit()
{
    flush_fifo();
    flush_server();
    log_lost(modem_state.fifo_outbox, fifo_peer);
    log_lost(modem_state.server_outbox, server_peer);
}
