#include "daemon/sendqueue/scheduler.h"

#include <cstdio>

#include "daemon/modem/modem_init.h"
#include "daemon/modem/msglog.h"
#include "daemon/modem/reset.h"
#include "daemon/platform/platform.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/job_claim.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/sendqueue/outbox.h"
#include "daemon/sendqueue/pdumode_submit.h"
#include "daemon/sendqueue/textmode_submit.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"
#include "daemon/state/published_state.h"

static constexpr char log_unit[] = "send_queue";

namespace
{

void restart_recipient(sendqueue_node *node)
{
    node->span = 1;
    node->try_count = 0;
    node->span_pos = 0;
    node->last_span_len = 0;
    node->span_maybe_sent = false;
}

// How far a listed job file got goes into its claim, so a restart goes on from there.
// attempted: the current span is about to go to the modem (a crash from here on may have
// sent it). A record that cannot be written is logged; the job goes on.
void record_progress(const sendqueue_node *node, bool attempted)
{
    if (node->claimed && node->listed) {
        (void)job_claim_save(node, attempted);
    }
}

void recipient_finished(sendqueue_node *node)
{
    ++node->recipients_done;
    modem_state.front_recipients_done = node->recipients_done;
}

void reset_after_failure(int fd)
{
    LOG(3, "Message failed max retries, reseting modem");
    resetmodem(fd);
}

void mark_done_with_error(sendqueue_node *node)
{
    DEBUG_LOG(5, "Job done. Set job status to Done with Error. Msg ID: %d, prev status: %d",
              node->msg_id, node->api_job_stat);
    node->api_job_stat = JOB_STATUS_DONE_WITH_ERROR;
}

// The last span to a recipient was accepted.
void mark_recipient_sent(sendqueue_node *node)
{
    if (node->api_job_stat == JOB_STATUS_NONE) {
        DEBUG_LOG(5, "Set job status to Done. Msg ID: %d, prev status: %d", node->msg_id,
                  node->api_job_stat);
        node->api_job_stat = JOB_STATUS_DONE;
    } else if (node->api_job_stat == JOB_STATUS_ERROR) {
        DEBUG_LOG(5, "Set job status to Done with Error. Msg ID: %d, prev status: %d", node->msg_id,
                  node->api_job_stat);
        node->api_job_stat = JOB_STATUS_DONE_WITH_ERROR;
    }
}

void log_unreadable_recipient(const sendqueue_node *node)
{
    DEBUG_LOG(
        2,
        "Unable to access file for send numbers, removing job and marking remaining sends of job as errors! Filename: [%s]",
        node->filename);
}

// One submission of the current span, in the job's own message format; the modem goes
// back to the configured format afterwards.
int submit_span(int fd, sendqueue_node *node)
{
    int result;
    // The job's recorded format decides the path, not the modem's present one. The modem is
    // switched only when the two differ.
    if (node->pdu_mode_status == 1) {
        if (modem_state.pdu_mode_status != 1) {
            set_message_format(fd, 1);
        }
        DEBUG_LOG(3, "Send front to pdu_sendsms");
        LOG(5, "Before Send: sendqueue_front address: %p", static_cast<void *>(node));
        LOG(5, "Before Send: sendqueue_front->sms_text: [%s], address: %p", node->sms_text.get(),
            static_cast<void *>(node->sms_text));
        result = PDU_sendsms(fd, node);
        LOG(5, "After Send: sendqueue_front address: %p", static_cast<void *>(node));
        LOG(5, "After Send: sendqueue_front->sms_text: [%s], address: %p", node->sms_text.get(),
            static_cast<void *>(node->sms_text));
    } else {
        if (modem_state.pdu_mode_status != 0) {
            set_message_format(fd, 0);
        }
        DEBUG_LOG(3, "Send front to textmode_sendsms");
        result = textmode_sendsms(fd, node);
    }
    // Compared with the live state because the attempt loop may itself have switched the format
    // after a reset.
    if (modem_state.pdu_mode_status != modem_state.pdu_mode_status_config) {
        set_message_format(fd, modem_state.pdu_mode_status_config);
    }
    return result;
}

} // namespace

void sendqueue_report_outcome(uint32_t msg_id, int success, int job_status)
{
    published_state_outcome(msg_id, success, job_status);
    char line[64] = {};
    int n = snprintf(line, sizeof line, "Msg_Modem:%d:%d:%u%s", modem_state.modem_index, success,
                     static_cast<unsigned>(msg_id), "\n");
    if (n > 0 && static_cast<size_t>(n) < sizeof line) {
        LOG(4, "send message to load-dis: [%s]", line);
        sendqueue_outbox_fifo_line(msg_id, line, n);
    }
    if (msg_id > 0) {
        char datagram[64] = {};
        n = snprintf(datagram, sizeof datagram, "SMSGapi %u %d", static_cast<unsigned>(msg_id),
                     job_status);
        if (n > 0 && static_cast<size_t>(n) < sizeof datagram) {
            LOG(4, "Send message to SMS Server: [%s]", datagram);
            sendqueue_outbox_datagram(msg_id, datagram);
        }
    }
}

void sendqueue_message_failed(sendqueue_node *node)
{
    if (node->api_job_stat == JOB_STATUS_NONE) {
        DEBUG_LOG(5, "Set job status to Error. Msg ID: %d, prev status: %d", node->msg_id,
                  node->api_job_stat);
        node->api_job_stat = JOB_STATUS_ERROR;
    } else if (node->api_job_stat == JOB_STATUS_DONE) {
        DEBUG_LOG(5, "Set job status to Done with Error. Msg ID: %d, prev status: %d", node->msg_id,
                  node->api_job_stat);
        node->api_job_stat = JOB_STATUS_DONE_WITH_ERROR;
    }
    sms_event_log(node->send_number, "FAILED TO", "faillog",
                  node->sms_text != nullptr ? node->sms_text : "");
}

void sendqueue_front_done(int status)
{
    LOG(2, "Front node of queue done. Status: %d", status);
    sendqueue_node *front = modem_state.sendqueue.front;
    if (front == nullptr) {
        return;
    }
    // A report that waits for a stalled peer may be cut short by SIGTERM: the shutdown then
    // ends this job without reporting it again. Its file goes only after the report, so that a
    // crash in between resends the job rather than losing its outcome.
    front->outcome_reported = true;
    // The claim first says how the job ended: a kill inside the report then has the restart
    // report it as it ended, not count its last span as in doubt.
    record_progress(front, false);
    sendqueue_report_outcome(front->msg_id, status == FRONT_DONE_SENT ? 1 : 0, front->api_job_stat);
    (void)sendqueue_queue_remove_front();
    modem_state.front_recipients_done = 0;
}

int sendqueue_send_next(int fd)
{
    sendqueue_node *node = modem_state.sendqueue.front;
    if (node == nullptr) {
        return -1;
    }
    sendqueue_node_display(node);
    if (modem_state.modem_enabled == 0) {
        long waited = static_cast<long>(plat().now_s() - modem_state.disabled_since);
        if (waited <= disabled_patience_s) {
            return -1;
        }
        DEBUG_LOG(3, "Allow Send period timed out. Fail message.");
        sendqueue_message_failed(node);
        sendqueue_front_done(FRONT_DONE_FAILED);
        reset_after_failure(fd);
        return -1;
    }
    modem_state.front_recipients_done = node->recipients_done;
    for (;;) {
        DEBUG_LOG(3, "Start of send loop");
        ++node->try_count;
        record_progress(node, true);
        int result = submit_span(fd, node);
        if (result >= 0) {
            ++node->span;
            if (node->span <= node->total_spans) {
                node->try_count = 0;
                node->span_pos += node->last_span_len;
                node->last_span_len = 0;
                node->span_maybe_sent = false;
                record_progress(node, false);
                continue;
            }
            mark_recipient_sent(node);
            recipient_finished(node);
            ++modem_state.smsCount;
            if (modem_state.front_recipients_done >= node->no_of_recp) {
                DEBUG_LOG(2, "Call sendqueue_front_done");
                sendqueue_front_done(FRONT_DONE_SENT);
                return 1;
            }
            if (sendqueue_node_get_next_number(node) < 0) {
                log_unreadable_recipient(node);
                sendqueue_message_failed(node);
                sendqueue_front_done(FRONT_DONE_FAILED);
                return -1;
            }
            restart_recipient(node);
            record_progress(node, false);
            continue;
        }
        sendqueue_message_failed(node);
        recipient_finished(node);
        if (modem_state.front_recipients_done >= node->no_of_recp) {
            mark_done_with_error(node);
            sendqueue_front_done(FRONT_DONE_FAILED);
            reset_after_failure(fd);
            return -1;
        }
        if (sendqueue_node_get_next_number(node) < 0) {
            mark_done_with_error(node);
            log_unreadable_recipient(node);
            sendqueue_front_done(FRONT_DONE_FAILED);
            reset_after_failure(fd);
            return -1;
        }
        restart_recipient(node);
        record_progress(node, false);
        reset_after_failure(fd);
    }
}
