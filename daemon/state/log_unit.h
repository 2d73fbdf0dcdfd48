// The daemon's log calls. A file declares
//   static constexpr char log_unit[] = "utilities";
// and writes LOG(3, "Writing command to modem: [%s]", command);
// the macro puts the usual "%s: %d: %s: tty[%s]: " in front and fills it with the unit, the line,
// the function and the tty path, so the unit a line carries never depends on how the files are
// split. The literal is joined at compile time: the compiler still checks the whole format.
#pragma once
#include "common-quillpost/log.h"
#include "daemon/state/modem_state.h"

#define BOLM_LOG_PREFIX "%s: %d: %s: tty[%s]: "

// A format that states its own four leading conversions (the few lines whose prefix differs).
#define LOG_RAW_AS(func, level, format, ...)                                                       \
    log_printf((level), format, log_unit, __LINE__, (func),                                        \
               modem_state.global_ttySX __VA_OPT__(, ) __VA_ARGS__)
#define LOG_RAW(level, format, ...) LOG_RAW_AS(__func__, level, format __VA_OPT__(, ) __VA_ARGS__)

#define LOG(level, format, ...) LOG_RAW(level, BOLM_LOG_PREFIX format __VA_OPT__(, ) __VA_ARGS__)
// Most lines carry "debug: " before the prefix.
#define DEBUG_LOG(level, format, ...)                                                              \
    LOG_RAW(level, "debug: " BOLM_LOG_PREFIX format __VA_OPT__(, ) __VA_ARGS__)

// The same, naming func instead of the enclosing function: for helpers that log on behalf of
// the documented function whose name operators grep for.
#define LOG_AS(func, level, format, ...)                                                           \
    LOG_RAW_AS(func, level, BOLM_LOG_PREFIX format __VA_OPT__(, ) __VA_ARGS__)
#define DEBUG_LOG_AS(func, level, format, ...)                                                     \
    LOG_RAW_AS(func, level, "debug: " BOLM_LOG_PREFIX format __VA_OPT__(, ) __VA_ARGS__)
