// Parts of concatenated received messages, kept until their message is whole or its time is
// up. The receive side owns them (concat_store) and keeps them on disk as well (part_file).
#pragma once
#include <ctime>
#include <string>
#include <vector>

struct kept_part {
    std::string address; // originating address as the datagram carries it
    int ref = 0;
    int ref_bits = 8; // 8 or 16
    int count = 0;
    int seq = 0;
    time_t kept_s = 0; // when it was kept, on the daemon's clock
    int form = 0;      // pdu_text_form
    int enctype = 0;
    std::string date;
    std::string time;
    std::string text;    // the part's own text, as its datagram alone carries it
    std::string payload; // what the joining takes: septet codes, bytes or hex digits
};

struct kept_parts_state {
    std::vector<kept_part> parts; // in the order they were kept
    bool loaded = false;          // the file was read back (or found absent)
    time_t next_retry_s = 0;      // a whole message the server did not take is tried again then
};
