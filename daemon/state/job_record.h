// The record of one send job, as the send queue in the state record holds it.
#pragma once
#include <sys/types.h>

#include <cstdint>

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
    char *sms_text;           // owned; calloc'd, released by sendqueue_node_clear/free
    // The job file as first read: only that file is read again or deleted. Both 0 until a
    // file passed the checks of job_file_open.
    dev_t file_dev;
    ino_t file_ino;
    bool listed; // its line is in the unfinished-jobs file
};
