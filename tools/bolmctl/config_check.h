// check-config: every configuration file the daemons read, each key's value, whether the
// daemon takes it as meant, and what it falls back to.
#pragma once
#include <ostream>

namespace bolmctl
{

// Writes the report; returns the number of values that are not valid for their key.
int check_config(std::ostream &out, int modems);

} // namespace bolmctl
