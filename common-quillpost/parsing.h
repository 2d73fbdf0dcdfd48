// Small string utilities shared by the appliance's programs.
#pragma once

// Cuts str at its last line feed. Returns str (null and texts without line feed unchanged).
char *chomp_newline(char *str);

// Splits at a separator of any length. str starts a new text, null continues from *position.
// Returns the next piece (empty pieces included) or null; when no separator follows, returns
// null and leaves *position alone, so the text after the last separator stays there.
char *strtok_str_r(char *str, const char *separator, char **position);

// strtok_str_r with the shared position (not re-entrant).
char *strtok_str(char *str, const char *separator);

// Replaces every oldc in str by newc, in place; traces entry and exit on standard error.
// Returns str (null for null).
char *lame_imitation_tr(char *str, char oldc, char newc);
