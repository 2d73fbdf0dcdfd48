// What the modem link hands on to the units above it. The link frames and queues what the
// modem says unasked; which unit acts on an unsolicited result, and which runs the duties
// the link owes inside its long waits and after every initialisation, is registered here at
// start-up (receive_register_with_modem_link). The link itself knows nothing of receiving.
#pragma once
#include <cstdint>

#include "daemon/state/reader_buffer.h"

using unsolicited_handler = void (*)(const modem_unit &u);

// Most handlers of unsolicited results.
constexpr int link_handler_slots = 8;

// When a handler runs. after_exchange: from the queue, once the exchange that met the unit
// is over (the handler may run exchanges of its own). at_once: as soon as the unit is framed,
// inside any exchange, so that no burst of such units can fill the queue; the handler only
// records what the unit says (no exchange, no wait).
enum class handler_timing : uint8_t { after_exchange, at_once };

// Registers handler for the unsolicited units of kind whose line or header begins with
// prefix (a literal: it is kept, not copied). A prefix and kind registered before get the new
// handler and timing. Returns false when the table is full or an argument is null.
[[nodiscard]] bool
link_register_unsolicited(unit_kind kind, const char *prefix, unsolicited_handler handler,
                          handler_timing timing = handler_timing::after_exchange);

struct link_duties {
    // Reads the port and handles what the modem pushed: run inside the link's long waits.
    void (*take_pushed)() = nullptr;
    // Puts the message storage where it is read from, after every initialisation: 1 moved,
    // 0 already there, -1 failed (logged by it).
    int (*check_storage)() = nullptr;
};

// Registers the duties; a null member leaves what was registered before.
void link_register_duties(const link_duties &duties);

// Runs the handler registered for u. Returns false when none is registered.
bool link_dispatch_unsolicited(const modem_unit &u);
// Runs the handler registered for u when it runs at once; false when u has none such.
bool link_record_at_once(const modem_unit &u);

// The registered duties; nothing (0 for the storage check) when none is registered.
void link_take_pushed();
int link_check_storage();

// Forgets every registration: for tests of the link alone.
void link_clear_registrations();
