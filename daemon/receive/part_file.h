// The file that keeps the parts of long received messages across a restart, a kill and a
// power cut: /var/run/sms_parts_modemN, replaced whole (a new file in the same folder,
// synced, then renamed over the old one), so it always holds one complete state.
#pragma once
#include <cstddef>
#include <vector>

#include "daemon/state/kept_parts.h"

// Replaces the file by parts (an empty list removes it). Returns 0 once the new state is on
// the disk, -1 when it could not be written (logged; the old file is left as it was).
[[nodiscard]] int part_file_write(const std::vector<kept_part> &parts);

// Reads the file back into *out (cleared first). Returns the number of parts read, 0 when
// there is no file, -1 when it is not a regular file of this user, or cannot be read
// (logged). Lines that do not parse are skipped with a log line.
[[nodiscard]] int part_file_read(std::vector<kept_part> *out);

// Renames a file that could not be read to its name with ".unread" behind, so the next write
// does not replace parts that may still be in it (logged).
void part_file_set_aside();

// The file's path under the root, for tests and tools.
[[nodiscard]] int part_file_path(char *out, size_t out_size);
