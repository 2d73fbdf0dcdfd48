// Fixed paths of the appliance, optionally moved under a test root.
// The appliance's programs open /var/run, /var/config and /dev paths; with a root set
// (BOLM_ROOT in the daemon), those paths are taken under it so a whole appliance can run
// unprivileged in a temporary folder. Other paths (job files in /tmp) are never moved.
#pragma once
#include <cstddef>

// Sets the root prefix; null or "" restores the appliance's own paths.
void set_fixed_path_root(const char *root);
const char *fixed_path_root();

// Writes the path to open for the appliance path abs into out. Returns 0, or -1 when the
// result does not fit (out then holds the empty text).
[[nodiscard]] int fixed_path(const char *abs, char *out, size_t out_size);
