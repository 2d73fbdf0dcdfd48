// What the PDU and encoding harnesses add to the shared set-up: the modem (answering "OK" to
// everything, its script left empty) in PDU mode, the 7-bit alphabet switch, and input copies
// of exactly their size, so a read one past the end is a sanitizer report. Run with
// -close_fd_mask=2: the encoding code traces to standard error on every call, and libFuzzer
// then keeps its own output and the sanitizer reports on a copy of the descriptor.
#pragma once
#include <stdlib.h>

#include <cstring>
#include <string>

#include "daemon/state/modem_state.h"
#include "fuzz/fuzz_support.h"

namespace pdu_fuzz
{

// A heap copy of exactly n bytes, plus the terminator when terminated.
class exact_buffer
{
  public:
    exact_buffer(const void *data, size_t n, bool terminated)
        : p_(static_cast<char *>(malloc(n + (terminated ? 1 : 0) + (n == 0 ? 1 : 0))))
    {
        if (n > 0) {
            memcpy(p_, data, n);
        }
        if (terminated) {
            p_[n] = '\0';
        }
    }
    ~exact_buffer()
    {
        free(p_);
    }
    exact_buffer(const exact_buffer &) = delete;
    exact_buffer &operator=(const exact_buffer &) = delete;
    char *get() const
    {
        return p_;
    }

  private:
    char *p_;
};

struct environment : fuzz_support::environment {
    int alphabet = -1; // what api.conf now says: 1 3GPP, 0 plain

    // The 7-bit alphabet is read from api.conf on every conversion; written only on change.
    void use_3gpp(bool on)
    {
        if (alphabet == (on ? 1 : 0)) {
            return;
        }
        write_file("/var/config/api.conf",
                   on ? "sevenbit-charset=3gpp\n" : "sevenbit-charset=pccp437\n");
        alphabet = on ? 1 : 0;
    }

    void begin_input()
    {
        fuzz_support::environment::begin_input();
        modem_state.pdu_mode_status = 1;
    }
};

} // namespace pdu_fuzz
