// Readers of the appliance's configuration files. Paths are appliance paths; they are
// opened under the fixed-path root when one is set. No log lines: errors are results.
#pragma once
#include <cstddef>

// File of key=value lines. A line matches when it begins with key followed by '='; the value
// is the rest of the line up to its first line feed (carriage returns and blanks kept), cut
// to fit value_size. Returns 1 when found, -1 when the file cannot be opened or has no such
// line (value_out untouched then).
[[nodiscard]] int conf_get_value(const char *path, const char *key, char *value_out,
                                 size_t value_size);

enum {
    CONF_READ_KEY_BAD_ARGUMENT = -1,
    CONF_READ_KEY_NO_FILE = -2,
    CONF_READ_KEY_NOT_FOUND = -3,
};

// File whose lines are tokenised on runs of spaces and equals signs: the first token is the
// key, the value is the rest of the line after the character that ended it. At most size
// bytes are stored, the last of them a terminating zero. Returns 0 when found, or
// CONF_READ_KEY_BAD_ARGUMENT (null argument, size not positive), CONF_READ_KEY_NO_FILE or
// CONF_READ_KEY_NOT_FOUND.
[[nodiscard]] int conf_read_key(const char *path, const char *key, char *value_out, int size);
