// Modem resets and the user's own init strings: every recovery of the daemon ends here.
// A reset holds the port (tty_busy) and keeps +WIND: 4 from re-running the init commands
// (reinit_on_ready) until the modem has initialised; it repeats for as long as that takes.
#pragma once
#include <cstdint>

// Reset lines of the four-modem model by modem index.
constexpr int reset_line_of_modem[4] = {0, 2, 4, 6};

// resetmodem2(fd, "AT+CFUN=0").
void resetmodem(int fd);

// Sends command (null or empty: "AT+CFUN=0"), pulses the modem's reset line through the serial
// driver on fd, pauses 3 seconds and runs init_modem; repeats all of it until init_modem
// succeeds. Then writes the status byte as modem_enabled says ("1" enabled, "0" not, as with
// the SIM out), re-selects the storage and issues the user init strings. A serial port that
// went away is opened again at the start of each round; when that fails the call returns at
// once with the modem disabled. Otherwise it returns only after a successful initialisation;
// every pause and wait goes through plat(), so a signal hook that ends the process still ends
// it here.
void resetmodem2(int fd, const char *command);

// Writes command and a carriage return to modem_state.ttyfd and waits for "OK", at most three
// attempts one second apart. Takes tty_busy for the call unless a caller already holds it.
void issue_command_to_modem(const char *command);

// Sends every init string of /var/config/mdm<modem_index>_initstrings (lines holding
// "initstring" and '='; the text after the first '='), 2 seconds apart, and records the
// character set they select in user_enctype and modem_enctype. No file: nothing changes.
void issue_modem_init_strings();

// Puts character set number (0 PCCP437, 1 GSM, 2..4 HEX) into the modem with AT+CSMP and
// AT+CSCS and stores it in modem_enctype. Returns 0, or -1 for a number above 4 (nothing
// sent). The modem's answers do not change the result.
int set_modem_encoding(int number);

// The serial driver's reset request (an ioctl on the tty descriptor by default). Returns 0
// when the driver took it. Tests install their own to see the request and its argument;
// null restores the default.
using reset_request_fn = int (*)(int fd, unsigned long request, const int32_t *argument);
void set_reset_request(reset_request_fn request);
