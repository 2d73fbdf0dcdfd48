// Opens the modem's serial line at start-up and puts it into raw mode: 115200 baud, 8N1,
// RTS/CTS, reads that return at once with whatever has arrived. A port that hangs up or fails
// (a USB modem pulled) is closed, and opened again by the next modem reset; its descriptor
// number stays the same throughout, so callers may keep it.
#pragma once
#include <termios.h>

#include "daemon/state/modem_state.h"

// Opens modem_state.global_ttySX (copied into modem_state.serial_settings.device), taking the
// path under the fixed-path root when one is set, without making it a controlling terminal.
// Returns the descriptor (0 or greater), or -1 when the path is empty, missing, not a
// character device, cannot be opened or configured (logged with the path and the reason).
// Blocks only while the open keeps failing with EAGAIN (retried every second).
[[nodiscard]] int getserialfd();

// The platform's port fault hook: when fd is the open serial port, closes the port (a
// placeholder that is never readable keeps its number), marks it closed and disables the
// modem (status byte "0"). Anything else is left alone.
void serial_port_fault(int fd);

// Opens a closed port again onto its descriptor number. Returns 0 when the port is open
// (also when it never closed), -1 when the path cannot be opened yet (logged). Records the
// try in port_reopen_tried.
[[nodiscard]] int serial_port_reopen();

// Writes ESC, which ends a text entry the modem may have open, and drops what the line brings
// until it is quiet (its answer, and what the modem was sending); the pending bytes go too.
// Returns the bytes dropped. getserialfd does this first on every port it opens.
long serial_port_end_text_entry(int fd);

// Rebuilds t for the settings record as getserialfd applies it: control flags from nothing,
// input flags cleared, output and local processing off, reads that return at once. Separate
// so the line settings can be checked where a pseudo-terminal would not keep them.
void serial_port_build_attributes(struct termios *t, const serial_settings_record &settings);
