/*
 * Defines the process-wide record and keeps the shared code's state bound to it.
 */
#include "daemon/state/modem_state.h"

process_state modem_state;

namespace
{
const bool shared_state_bound = (quillpost_bind(&modem_state.shared), true);
}

void reset_modem_state()
{
    (void)shared_state_bound;
    modem_state = process_state{};
    quillpost_bind(&modem_state.shared);
}
