/*
 * Looks up one key by scanning a configuration file from the top, reopening it on every call, so
 * an edit shows at the next lookup. Both readers share the opening step but split lines
 * differently, and the first line they accept wins.
 */
#include "common-quillpost/conf.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common-quillpost/handles.h"
#include "common-quillpost/parsing.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"

namespace
{
// A path that cannot be mapped and a file that cannot be opened both come back as null.
unique_file open_config(const char *path)
{
    char real_path[512];
    if (fixed_path(path, real_path, sizeof real_path) != 0) {
        return nullptr;
    }
    return unique_file(fopen(real_path, "r"));
}
} // namespace

int conf_get_value(const char *path, const char *key, char *value_out, size_t value_size)
{
    unique_file f = open_config(path);
    if (!f) {
        return -1;
    }
    size_t key_len = strlen(key);
    char line[255];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        // The prefix must match first, so that line[key_len] lies within the string; key "log"
        // then fails on "log_level=3" because '_' follows.
        if (strncmp(line, key, key_len) != 0 || line[key_len] != '=') {
            continue;
        }
        char *newline = strchr(line, '\n');
        if (newline != nullptr) {
            *newline = '\0';
        }
        copy_text(value_out, value_size, line + key_len + 1);
        return 1;
    }
    return -1;
}

int conf_read_key(const char *path, const char *key, char *value_out, int size)
{
    if (path == nullptr || key == nullptr || value_out == nullptr || size <= 0) {
        return CONF_READ_KEY_BAD_ARGUMENT;
    }
    unique_file f = open_config(path);
    if (!f) {
        return CONF_READ_KEY_NO_FILE;
    }
    static const char separators[] = " =";
    char line[1024];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        chomp_newline(line);
        char *token = line + strspn(line, separators);
        size_t token_len = strcspn(token, separators);
        // Without this check, value below would start beyond the terminating zero.
        if (token_len == 0 || token[token_len] == '\0') {
            continue; // no token, or nothing after it
        }
        if (token_len != strlen(key) || strncmp(token, key, token_len) != 0) {
            continue;
        }
        // Skips exactly one separator: "log_level = 3" gives "= 3".
        const char *value = token + token_len + 1;
        // An empty value does not end the search, unlike in conf_get_value.
        if (*value == '\0') {
            continue;
        }
        (void)copy_text(value_out, static_cast<size_t>(size), value);
        return 0;
    }
    return CONF_READ_KEY_NOT_FOUND;
}
