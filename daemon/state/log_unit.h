// The daemon's log call with the usual four leading arguments. A file declares
//   static constexpr char log_unit[] = "utilities";
// and writes LOG(3, "%s: %d: %s: tty[%s]: Writing command to modem: [%s]", command);
// the unit, the line, the function and the tty path fill the first four conversions, so the
// unit a line carries never depends on how the files are split.
#pragma once
#include "common-quillpost/log.h"
#include "daemon/state/modem_state.h"

#define LOG(level, format, ...)                                                                    \
    log_printf((level), format, log_unit, __LINE__, __func__,                                      \
               modem_state.global_ttySX __VA_OPT__(, ) __VA_ARGS__)

// The same, naming func instead of the enclosing function: for helpers that log on behalf of
// the documented function whose name operators grep for.
#define LOG_AS(func, level, format, ...)                                                           \
    log_printf((level), format, log_unit, __LINE__, (func),                                        \
               modem_state.global_ttySX __VA_OPT__(, ) __VA_ARGS__)
