// Destination number checks before a span is submitted: the digit limit that keeps
// international numbers from being dialled (max_dial_digits, from
// /var/config/international_dialing at start-up) and the presence of a digit.
#pragma once

// Reads /var/config/international_dialing (under the fixed-path root): the first line that
// holds "int-dialing=disable" (no limit) or "max-digits" ("max-digits=N" sets the limit; any
// other form leaves it) decides. A missing file or neither key leaves max_dial_digits.
void read_international_dialing_config();

// Keeps a leading "+" and every decimal digit, in order, dropping all else; in place.
void normalize_phone_number(char *number);

// Normalises number in place, then answers 1 when max_dial_digits is 0 or at least its
// character count (a leading "+" not counted), else 0.
[[nodiscard]] int validate_send_number(char *number);

// 1 when number holds at least one decimal digit, 0 when not (the empty text included).
[[nodiscard]] int is_valid_phone_number(const char *number);
