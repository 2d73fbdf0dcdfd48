#!/usr/bin/env bash
# Configure, build and run every test. Installs what a fresh Debian 12 machine lacks.
#   scripts/check.sh          the normal build (build/)
#   scripts/check.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/check.sh package  man pages, Debian package, its file list and unit (build-deb/)
#   scripts/check.sh all      all three, one after the other (what CI runs)
#   scripts/check.sh tidy     clang-tidy (.clang-tidy) on the C++ files changed since a base:
#                             TIDY_BASE, else `git merge-base HEAD origin/main`, else HEAD~1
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
    base=${TIDY_BASE:-}
    if [ -z "$base" ]; then
        if git rev-parse -q --verify origin/main >/dev/null; then
            base=$(git merge-base HEAD origin/main)
        else
            base=HEAD~1
        fi
    fi
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    # A changed header is checked through the source file of its name, when there is one.
    units=()
    while IFS= read -r f; do
        case "$f" in
        *.h) f=${f%.h}.cc ;;
        esac
        [ -f "$f" ] || continue
        # Only what the build compiles has flags (the fuzz harnesses need their own build).
        grep -q "\"file\": \"$PWD/$f\"" build/compile_commands.json || continue
        units+=("$f")
    done < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cc' '*.h' | sort -u)
    if [ ${#units[@]} -eq 0 ]; then
        echo "check.sh tidy: no changed C++ file since $base"
        exit 0
    fi
    echo "check.sh tidy: ${#units[@]} file(s) changed since $base"
    printf '%s\n' "${units[@]}" | sort -u |
        xargs -P "$jobs" -n 4 clang-tidy -p build --quiet --warnings-as-errors='*'
    ;;
all)
    "$0" default
    "$0" asan
    "$0" package
    ;;
*)
    echo "usage: $0 [default|asan|package|all|tidy]" >&2
    exit 2
    ;;
esac
