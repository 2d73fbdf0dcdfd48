#!/bin/sh
# Log formats and messages stay whole on one line, so a line seen in a log can be found
# with grep: a string literal may go on in the next line only after a "\n".
# Usage: check-literals.sh FILE...   (lists the splits, exits 1 when there are any)
awk '
FNR == 1 { prev = "" }
{
    line = $0
    cur = line
    sub(/^[ \t]+/, "", cur)
    if (prev != "" && substr(cur, 1, 1) == "\"") {
        printf "%s:%d: a string literal goes on here\n", FILENAME, FNR
        bad = 1
    }
    p = line
    sub(/[ \t]+$/, "", p)
    t = p
    sub(/^[ \t]+/, "", t)
    prev = ""
    if (p ~ /"$/ && p !~ /\\n"$/ && t !~ /^#/ && t !~ /^\/\//)
        prev = p
}
END { exit bad }
' "$@"
