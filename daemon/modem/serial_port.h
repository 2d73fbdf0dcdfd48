// Opens the modem's serial line once at start-up and puts it into raw mode: 115200 baud, 8N1,
// RTS/CTS, reads that return at once with whatever has arrived. Owns nothing after the call;
// the caller keeps the descriptor for the life of the process.
#pragma once

// Opens modem_state.global_ttySX (copied into modem_state.serial_settings.device), taking the
// path under the fixed-path root when one is set. Returns the descriptor (0 or greater), or -1
// when the path is empty, missing, not a character device, cannot be opened or configured.
// Blocks only while the open keeps failing with EAGAIN (retried every second).
[[nodiscard]] int getserialfd();
