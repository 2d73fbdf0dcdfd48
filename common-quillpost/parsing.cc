/*
 * Edits text in the caller's own buffer and returns pointers into it, allocating nothing.
 * Splitting resumes from a slot, the caller's or the shared record's, so two interleaved splits
 * need separate slots.
 */
#include "common-quillpost/parsing.h"

#include <cstdio>
#include <cstring>

#include "common-quillpost/log.h"
#include "common-quillpost/shared_state.h"

char *chomp_newline(char *str)
{
    if (str == nullptr) {
        return str;
    }
    char *newline = strrchr(str, '\n');
    if (newline != nullptr) {
        *newline = '\0';
    }
    return str;
}

char *strtok_str_r(char *str, const char *separator, char **position)
{
    if (position == nullptr) {
        return nullptr;
    }
    if (str == nullptr) {
        str = *position;
        if (str == nullptr || *str == '\0') {
            return nullptr;
        }
    }
    // With "a::b" and the separator "::", the first call returns "a" and leaves the slot at "b";
    // the next finds no separator and returns null.
    char *found = strstr(str, separator);
    if (found == nullptr) {
        return nullptr;
    }
    *found = '\0';
    *position = found + strlen(separator);
    return str;
}

char *strtok_str(char *str, const char *separator)
{
    return strtok_str_r(str, separator, &quillpost().strtok_str_position);
}

char *lame_imitation_tr(char *str, char oldc, char newc)
{
    if (str == nullptr) {
        return nullptr;
    }
    bool traced = traces_wanted();
    if (traced) {
        fprintf(stderr, "debug: %s: entering %s(str:[%s], oldc:[%c], newc:[%c]\n",
                "common-quillpost/parsing.cc", "lame_imitation_tr", str, oldc, newc);
    }
    // A zero newc ends the text at its first match, yet p steps past that zero and runs on to the
    // old terminator.
    if (oldc != '\0' && oldc != newc) {
        for (char *p = str; *p != '\0'; ++p) {
            if (*p == oldc) {
                *p = newc;
            }
        }
    }
    if (traced) {
        fprintf(stderr, "debug: %s: exiting  %s(str:[%s], oldc:[%c], newc:[%c]\n",
                "common-quillpost/parsing.cc", "lame_imitation_tr", str, oldc, newc);
    }
    return str;
}
