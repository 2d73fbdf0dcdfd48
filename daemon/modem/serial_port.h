// Opens the modem's serial line once at start-up and puts it into raw mode: 115200 baud, 8N1,
// RTS/CTS, reads that return at once with whatever has arrived. Owns nothing after the call;
// the caller keeps the descriptor for the life of the process.
#pragma once
#include <termios.h>

#include "daemon/core/modem_state.h"

// Opens modem_state.global_ttySX (copied into modem_state.serial_settings.device), taking the
// path under the fixed-path root when one is set. Returns the descriptor (0 or greater), or -1
// when the path is empty, missing, not a character device, cannot be opened or configured.
// Blocks only while the open keeps failing with EAGAIN (retried every second).
[[nodiscard]] int getserialfd();

// Rebuilds t for the settings record as getserialfd applies it: control flags from nothing,
// input flags cleared, output and local processing off, reads that return at once. Separate
// so the line settings can be checked where a pseudo-terminal would not keep them.
void serial_port_build_attributes(struct termios *t, const serial_settings_record &settings);
