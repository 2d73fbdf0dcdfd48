#include "daemon/sendqueue/number_check.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common-quillpost/conf_keys.h"
#include "common-quillpost/handles.h"
#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "daemon/state/modem_state.h"

namespace
{
constexpr char dialing_config_path[] = "/var/config/international_dialing";
constexpr char disable_key[] = "int-dialing=disable";
constexpr char digits_key[] = "max-digits";
// The daemon reads this much of each line; the rest of a longer line is skipped.
constexpr size_t dialing_line_size = 30;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The line as "max-digits=%d" reads it: the prefix, then blanks, an optional sign and at
// least one digit. Out-of-range values are clamped rather than left undefined.
bool parse_max_digits(const char *line, int *value)
{
    return conf_max_digits_line(line, value);
}

// Reads one line, keeping at most out_size - 1 characters of it; false at the end of file.
bool read_line(FILE *f, char *out, size_t out_size)
{
    if (fgets(out, static_cast<int>(out_size), f) == nullptr) {
        return false;
    }
    // No newline means a line longer than the buffer or a last line without one. Draining up to
    // the newline keeps the tail from being read as a line of its own.
    if (strchr(out, '\n') == nullptr) {
        int c = 0;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}
} // namespace

void read_international_dialing_config()
{
    char path[512];
    if (fixed_path(dialing_config_path, path, sizeof path) != 0) {
        return;
    }
    unique_file f(fopen(path, "r"));
    if (!f) {
        return;
    }
    char line[dialing_line_size];
    while (read_line(f.get(), line, sizeof line)) {
        if (strstr(line, disable_key) != nullptr) {
            // 0 switches the comparison in validate_send_number off.
            modem_state.max_dial_digits = 0;
            return;
        }
        // The key may stand anywhere in the line, but parse_max_digits wants it at the start: an
        // indented "max-digits=5" lands in the log branch and the limit stays as it was.
        if (strstr(line, digits_key) != nullptr) {
            int value = 0;
            if (parse_max_digits(line, &value)) {
                modem_state.max_dial_digits = value;
            } else {
                line[strcspn(line, "\r\n")] = '\0';
                const char *text = strchr(line, '=');
                log_invalid_setting(dialing_config_path, digits_key,
                                    text != nullptr ? text + 1 : "", "no limit");
            }
            return;
        }
    }
}

void normalize_phone_number(char *number)
{
    if (number == nullptr) {
        return;
    }
    size_t out = 0;
    // out never passes in, so no unread character is overwritten. "+1 (555) 01" becomes "+155501";
    // a "+" after a leading blank is dropped.
    for (size_t in = 0; number[in] != '\0'; ++in) {
        if ((in == 0 && number[in] == '+') || is_digit(number[in])) {
            number[out++] = number[in];
        }
    }
    number[out] = '\0';
}

int validate_send_number(char *number)
{
    if (number == nullptr) {
        return 0;
    }
    normalize_phone_number(number);
    size_t count = strlen(number);
    if (number[0] == '+') {
        --count;
    }
    int limit = modem_state.max_dial_digits;
    if (limit == 0) {
        return 1;
    }
    // A count equal to the limit passes: with a limit of 10, "+1555010019" (10 digits) gives 1 and
    // one more digit gives 0.
    return static_cast<long>(limit) >= static_cast<long>(count) ? 1 : 0;
}

int is_valid_phone_number(const char *number)
{
    if (number == nullptr) {
        return 0;
    }
    for (const char *p = number; *p != '\0'; ++p) {
        if (is_digit(*p)) {
            return 1;
        }
    }
    return 0;
}
