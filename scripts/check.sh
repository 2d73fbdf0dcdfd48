#!/usr/bin/env bash
# Configure, build and run every test. Installs what a fresh Debian 12 machine lacks.
#   scripts/check.sh          the normal build (build/)
#   scripts/check.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/check.sh package  man pages, Debian package, its file list and unit (build-deb/)
#   scripts/check.sh all      default, tidy, asan and package, one after the other (what CI runs)
#   scripts/check.sh tidy     clang-tidy (.clang-tidy) on the C++ lines changed since a base:
#                             TIDY_BASE, else `git merge-base HEAD origin/main` (under CI, and
#                             without origin/main: HEAD~1)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-default}
scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# Unbounded string calls never appear: every copy into a field goes through copy_text.
if grep -rnE '(^|[^a-z_])(strcpy|strcat|sprintf|vsprintf|gets)[[:space:]]*\(' \
        daemon common-quillpost tools; then
    echo "check.sh: unbounded string call (use copy_text / snprintf)" >&2
    exit 1
fi

# Every C++ file keeps the house format (.clang-format).
if [ "$mode" != package ] && git rev-parse -q --git-dir >/dev/null 2>&1; then
    unformatted=$(git ls-files '*.cc' '*.h' | while IFS= read -r f; do
        clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
    done)
    if [ -n "$unformatted" ]; then
        printf '%s\n' "$unformatted" >&2
        echo "check.sh: not in the house format (clang-format -i the files above)" >&2
        exit 1
    fi
fi

run_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

case "$mode" in
default) run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
asan) ASAN_OPTIONS=detect_leaks=1 run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DBOLM_SANITIZE=ON \
          -DBOLM_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ ;;
package) scripts/check-package.sh ;;
tidy)
    # The lines a change wrote are held to the profile; older code is not flagged until touched.
    base=${TIDY_BASE:-}
    if [ -z "$base" ]; then
        if [ -z "${CI:-}" ] && git rev-parse -q --verify origin/main >/dev/null; then
            base=$(git merge-base HEAD origin/main)
        else
            base=HEAD~1
        fi
    fi
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    # Generated headers the compile commands point at must exist.
    cmake --build build -j "$jobs" >/dev/null
    echo "check.sh tidy: the lines changed since $(git rev-parse --short "$base")"
    report=$(git diff -U0 --no-color "$base" -- '*.cc' '*.h' ':!fuzz/*' |
        clang-tidy-diff-14.py -p1 -path build -quiet -j "$jobs" 2>&1 || true)
    if printf '%s\n' "$report" | grep -qE '(warning|error): '; then
        printf '%s\n' "$report" >&2
        echo "check.sh tidy: findings on changed lines" >&2
        exit 1
    fi
    ;;
all)
    "$0" default
    "$0" tidy
    "$0" asan
    "$0" package
    ;;
*)
    echo "usage: $0 [default|asan|package|all|tidy]" >&2
    exit 2
    ;;
esac
