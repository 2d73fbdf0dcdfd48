/*
 * Prefixes paths beneath /var/ and /dev/ with one process-wide root, kept here and empty by
 * default.
 */
#include "common-quillpost/paths.h"

#include <cstdio>
#include <cstring>

#include "common-quillpost/text.h"

namespace
{
// Set once by the program (BOLM_ROOT, or a test); read by every path.
char root_prefix[256] = "";

bool is_fixed_tree(const char *abs)
{
    return strncmp(abs, "/var/", 5) == 0 || strncmp(abs, "/dev/", 5) == 0;
}
} // namespace

void set_fixed_path_root(const char *root)
{
    // A root over 255 characters is dropped whole, because a cut prefix would name another folder.
    if (root == nullptr || !copy_text(root_prefix, root)) {
        root_prefix[0] = '\0';
    }
}

const char *fixed_path_root()
{
    return root_prefix;
}

int fixed_path(const char *abs, char *out, size_t out_size)
{
    const char *prefix = is_fixed_tree(abs) ? root_prefix : "";
    int n = snprintf(out, out_size, "%s%s", prefix, abs);
    // snprintf returns the full length wanted, so equality already means a cut.
    if (n < 0 || static_cast<size_t>(n) >= out_size) {
        if (out_size > 0) {
            out[0] = '\0';
        }
        return -1;
    }
    return 0;
}
