// The record of one send job, as the send queue in the state record holds it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>

// The text of a record, owned by it and released with it. Reads as the char * it holds
// (null while there is none), so the codec and the logs take it as text.
class job_text
{
  public:
    // Replaces the text with size zero bytes. Returns false (and holds none) when out of
    // memory.
    bool allocate(size_t size)
    {
        bytes_.reset(new (std::nothrow) char[size]());
        return bytes_ != nullptr;
    }
    // Replaces the text with len bytes of src and a terminator; false when out of memory.
    bool assign(const char *src, size_t len)
    {
        if (!allocate(len + 1)) {
            return false;
        }
        for (size_t i = 0; i < len; ++i) {
            bytes_[i] = src[i];
        }
        return true;
    }
    // The same for a zero-terminated src.
    bool assign(const char *src)
    {
        size_t len = 0;
        while (src[len] != '\0') {
            ++len;
        }
        return assign(src, len);
    }
    void reset()
    {
        bytes_.reset();
    }
    char *get() const
    {
        return bytes_.get();
    }
    operator char *() const
    {
        return bytes_.get();
    }

  private:
    std::unique_ptr<char[]> bytes_;
};

struct sendqueue_node {
    char filename[50];        // job file path; empty for a message command
    int32_t f_offset;         // shown in the dump only
    int16_t curr_loc;         // shown in the dump only
    sendqueue_node *next;     // next job of the send queue
    int32_t priority;         // larger is sent earlier
    int32_t enctype;          // 0 7-bit text, 1 GSM 8-bit data, 2..4 HEX
    int32_t api_job_stat;     // JOB_STATUS_*
    uint32_t msg_id;          // SMS server identifier; 0: no datagram outcome
    int32_t no_of_recp;       // recipients
    int32_t total_spans;      // spans of the text
    int32_t max_span_len;     // span length before the marker/header reserve
    int32_t span_pdu_ref;     // concatenation reference (PDU mode, 0..255)
    int32_t span;             // span to send next, from 1
    int32_t span_pos;         // offset in sms_text where that span begins
    int32_t last_span_len;    // units taken by the span just submitted
    int32_t pdu_mode_status;  // 1: send in PDU mode (fixed when spans are computed)
    int32_t pdu_combine_send; // 1: join PDU spans with a user data header
    int32_t filepos;          // job-file offset of the next recipient record; 0: none
    int32_t try_count;        // submission passes of the current span (dump only)
    char send_number[51];     // recipient now being sent to
    int32_t sms_len;          // units in sms_text
    job_text sms_text;        // owned; released by sendqueue_node_clear and with the record
    // The job file as first read: only that file is read again or deleted. Both 0 until a
    // file passed the checks of job_file_open.
    dev_t file_dev;
    ino_t file_ino;
    int64_t file_size;
    int32_t first_filepos; // filepos after the first recipient record
    bool listed;           // its line is in the unfinished-jobs file
    bool claimed;          // its claim under /var/run is this daemon's (job_claim.h)
    // Recipients finished (sent or failed); follows the job if another displaces it.
    int32_t recipients_done;
    // A span's text went to the modem and its answer is not read yet: it may have gone out.
    bool span_in_flight;
    // Some text of the current span went to the modem: it may have gone out, whatever the
    // attempts said after it. Cleared when the next span or recipient begins.
    bool span_maybe_sent;
    // The job ended and its outcome is being reported: a shutdown inside that report ends the
    // job without a second one.
    bool outcome_reported;
};

// The send queue: the one owner of the records linked through next, front to rear, and the
// last record of each priority, so that insertion finds its place without walking the queue.
// Releasing the queue releases the records (their job files and list lines are left alone:
// that is the intake's job when a job ends).
struct sendqueue_list {
    sendqueue_node *front = nullptr;
    sendqueue_node *rear = nullptr;
    std::map<int32_t, sendqueue_node *> tails;

    sendqueue_list() = default;
    sendqueue_list(const sendqueue_list &) = delete;
    sendqueue_list &operator=(const sendqueue_list &) = delete;
    sendqueue_list &operator=(sendqueue_list &&other) noexcept
    {
        if (this != &other) {
            release();
            front = other.front;
            rear = other.rear;
            tails = std::move(other.tails);
            other.front = nullptr;
            other.rear = nullptr;
            other.tails.clear();
        }
        return *this;
    }
    ~sendqueue_list()
    {
        release();
    }

  private:
    void release()
    {
        while (front != nullptr) {
            sendqueue_node *next = front->next;
            delete front;
            front = next;
        }
        rear = nullptr;
        tails.clear();
    }
};
