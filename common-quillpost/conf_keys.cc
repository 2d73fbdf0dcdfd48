#include "common-quillpost/conf_keys.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
int say(char *meaning, size_t size, int verdict, const char *text)
{
    if (size > 0) {
        (void)snprintf(meaning, size, "%s", text);
    }
    return verdict;
}

int judge_log_level(const char *value, char *meaning, size_t size)
{
    int level = 0;
    if (!conf_log_level_value(value, &level)) {
        return say(meaning, size, 0, "not a number");
    }
    if (level < 1) {
        return say(meaning, size, 1, "no line of the daemon's log is written");
    }
    char text[64];
    (void)snprintf(text, sizeof text, "lines of levels 1-%d are logged", level < 5 ? level : 5);
    return say(meaning, size, 1, text);
}

int judge_pdu_status(const char *value, char *meaning, size_t size)
{
    int v = conf_enable_value(value);
    return v < 0 ? say(meaning, size, 0, "neither enable nor disable")
                 : say(meaning, size, 1, v == 1 ? "PDU mode" : "text mode");
}

int judge_combinesend(const char *value, char *meaning, size_t size)
{
    // Anything but "enable" is off, without a warning.
    int v = conf_enable_value(value);
    return v < 0 ? say(meaning, size, 0, "neither enable nor disable (taken as disable)")
                 : say(meaning, size, 1, v == 1 ? "on" : "off");
}

int judge_combinereceive(const char *value, char *meaning, size_t size)
{
    int v = conf_enable_value(value);
    return v < 0 ? say(meaning, size, 0, "neither enable nor disable")
                 : say(meaning, size, 1, v == 1 ? "parts of long messages joined" : "off");
}

int judge_combine_timeout(const char *value, char *meaning, size_t size)
{
    int s = 0;
    if (!conf_combine_timeout_value(value, &s)) {
        return say(meaning, size, 0, "not a number of seconds from 1 to 86400");
    }
    char text[80];
    (void)snprintf(text, sizeof text, "parts missing after %d s: handed on as they stand", s);
    return say(meaning, size, 1, text);
}

int judge_fast_dialogue(const char *value, char *meaning, size_t size)
{
    int v = conf_enable_value(value);
    return v < 0 ? say(meaning, size, 0, "neither enable nor disable")
                 : say(meaning, size, 1, v == 1 ? "pauses end with the answer" : "full pauses");
}

int judge_charset(const char *value, char *meaning, size_t size)
{
    if (conf_charset_is_3gpp(value)) {
        return say(meaning, size, 1, "GSM 7-bit alphabet with its extension table");
    }
    if (strcmp(value, "pccp437") == 0) {
        return say(meaning, size, 1, "plain ASCII");
    }
    return say(meaning, size, 0, "neither 3gpp nor pccp437");
}

int judge_max_digits(const char *value, char *meaning, size_t size)
{
    char line[64];
    (void)snprintf(line, sizeof line, "max-digits=%s", value);
    int n = 0;
    if (!conf_max_digits_line(line, &n) || n < 0) {
        return say(meaning, size, 0, "not a number 0 or more");
    }
    if (n == 0) {
        return say(meaning, size, 1, "no digit limit");
    }
    char text[64];
    (void)snprintf(text, sizeof text, "at most %d digits", n);
    return say(meaning, size, 1, text);
}

int judge_int_dialing(const char *value, char *meaning, size_t size)
{
    return strncmp(value, "disable", 7) == 0 ? say(meaning, size, 1, "no digit limit")
                                             : say(meaning, size, 0, "only disable is read");
}

int judge_mung(const char *value, char *meaning, size_t size)
{
    char *end = nullptr;
    long n = strtol(value, &end, 0);
    if (*value == '\0' || *end != '\0' || n < 1 || n > 255) {
        char text[96];
        int code = conf_mung_code(value);
        (void)snprintf(text, sizeof text, "not a character code 1-255|taken as code %d%s", code,
                       code == 0 ? ", received texts are cut at \"+\"" : "");
        return say(meaning, size, 0, text);
    }
    if (n == '+') {
        return say(meaning, size, 1, "\"+\" is kept");
    }
    char text[64];
    (void)snprintf(text, sizeof text, "\"+\" becomes code %ld", n);
    return say(meaning, size, 1, text);
}

const conf_key keys[] = {
    {"/var/config/general_conf", "log_level", conf_reader::key_equals, "default 3",
     judge_log_level},
    {"/var/config/api.conf", "pdu-status", conf_reader::key_equals, "text mode", judge_pdu_status},
    {"/var/config/api.conf", "pdu-combinesend", conf_reader::key_equals,
     "spans without concatenation header (read in PDU mode only)", judge_combinesend},
    {"/var/config/api.conf", "pdu-combinereceive", conf_reader::key_equals,
     "each part of a long received message handed on", judge_combinereceive},
    {"/var/config/api.conf", "pdu-combinereceive-timeout", conf_reader::key_equals, "default 600 s",
     judge_combine_timeout},
    {"/var/config/api.conf", "sevenbit-charset", conf_reader::key_equals,
     "default pccp437 (plain ASCII)", judge_charset},
    {"/var/config/api.conf", "fast-dialogue", conf_reader::key_equals, "the full pauses",
     judge_fast_dialogue},
    {"/var/config/international_dialing", "int-dialing=disable", conf_reader::first_line_naming,
     "no digit limit", judge_int_dialing},
    {"/var/config/international_dialing", "max-digits", conf_reader::first_line_naming,
     "no digit limit", judge_max_digits},
    {"/var/config/mung.conf", "mung_incoming_sms_plus", conf_reader::tokenized, "\"+\" is kept",
     judge_mung},
};
} // namespace

const conf_key *conf_keys(size_t *count)
{
    *count = sizeof keys / sizeof keys[0];
    return keys;
}

const conf_key *conf_key_find(const char *file, const char *key)
{
    for (const conf_key &k : keys) {
        if (strcmp(k.file, file) == 0 && strcmp(k.key, key) == 0) {
            return &k;
        }
    }
    return nullptr;
}

bool conf_combine_timeout_value(const char *value, int *seconds)
{
    char *end = nullptr;
    errno = 0;
    long s = strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || s < 1 || s > 86400) {
        return false;
    }
    *seconds = static_cast<int>(s);
    return true;
}

bool conf_log_level_value(const char *value, int *level)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 10);
    if (end == value || errno != 0 || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    end += strspn(end, " \t\r");
    if (*end != '\0') {
        return false;
    }
    *level = static_cast<int>(v);
    return true;
}

int conf_enable_value(const char *value)
{
    if (strcmp(value, "enable") == 0) {
        return 1;
    }
    return strcmp(value, "disable") == 0 ? 0 : -1;
}

bool conf_charset_is_3gpp(const char *value)
{
    return strcmp(value, "3gpp") == 0;
}

bool conf_max_digits_line(const char *line, int *value)
{
    static constexpr char prefix[] = "max-digits=";
    if (strncmp(line, prefix, sizeof prefix - 1) != 0) {
        return false;
    }
    const char *p = line + sizeof prefix - 1;
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p) {
        return false;
    }
    if (v > INT_MAX) {
        v = INT_MAX;
    } else if (v < INT_MIN) {
        v = INT_MIN;
    }
    *value = static_cast<int>(v);
    return true;
}

int conf_mung_code(const char *value)
{
    return static_cast<int>(strtol(value, nullptr, 0) & 0xff);
}
