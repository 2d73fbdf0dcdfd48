// The configuration keys the daemon reads, with the reader that finds each and the judge
// that tells what the daemon makes of a value. The daemon's readers and the operator's
// check-config both go through these, so what the check reports is what the daemon does.
#pragma once
#include <cstddef>

// How a key is found in its file.
enum class conf_reader {
    key_equals, // conf_get_value: a line that begins with the key and '='; the first one counts
    tokenized,  // conf_read_key: the first token of a line, ended by blanks or '='
    first_line_naming, // the first line that holds the key anywhere (its first 29 characters)
};

struct conf_key {
    const char *file;
    const char *key;
    conf_reader reader;
    // Without a valid value, or without the key.
    const char *fallback;
    // 1 when the daemon takes the value as meant, with what it does in meaning; 0 when it
    // is not valid: meaning says why, and "|" and what the daemon does instead when that is
    // not the fallback.
    int (*judge)(const char *value, char *meaning, size_t meaning_size);
};

// Every key, in the order check-config shows them. The per-modem init strings file has no
// fixed keys (every line holding "initstring" is sent) and is not in the table.
const conf_key *conf_keys(size_t *count);

// The row of that file and key, or null.
const conf_key *conf_key_find(const char *file, const char *key);

// The values as the daemon reads them.
// "log_level": a decimal number, perhaps followed by blanks or a carriage return.
bool conf_log_level_value(const char *value, int *level);
// "enable" 1, "disable" 0, anything else -1 (a carriage return or blank included).
int conf_enable_value(const char *value);
// "pdu-combinereceive-timeout": whole seconds from 1 to 86400, nothing after them.
bool conf_combine_timeout_value(const char *value, int *seconds);
// "sevenbit-charset": true for "3gpp" alone.
bool conf_charset_is_3gpp(const char *value);
// A "max-digits" line: "max-digits=" then blanks, a sign and at least one digit; false when
// it holds no number.
bool conf_max_digits_line(const char *line, int *value);
// "mung_incoming_sms_plus": the low byte of the number (decimal, 0x hex, 0 octal; none: 0).
int conf_mung_code(const char *value);
