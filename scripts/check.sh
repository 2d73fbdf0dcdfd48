#!/usr/bin/env bash
# Configure, build and run every test. Installs what a fresh Debian 12 machine lacks.
#   scripts/check.sh          the normal build and its tests (build/, preset "normal")
#   scripts/check.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/,
#                             preset "sanitize")
#   scripts/check.sh package  man pages, Debian package, its file list and unit (build-deb/)
#   scripts/check.sh tidy     clang-tidy (.clang-tidy) on the C++ lines changed since a base:
#                             TIDY_BASE, else `git merge-base HEAD origin/main`; when that is
#                             HEAD itself (a fresh clone) or there is no origin/main, the lines
#                             of the last commit
#   scripts/check.sh restricted  the demo and the end-to-end tests with every capability
#                             dropped and no new privileges, as the systemd unit runs the daemon
#   scripts/check.sh all      every stage above, one after the other (what CI runs)
# JOBS=N sets the parallel jobs of builds and tests (default: the number of cores).
# Each stage prints one line with its time; its output goes to build-logs/STAGE.log and is
# printed whole when the stage fails. A summary ends the run. The build flags live in
# CMakePresets.json alone.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-default}
case "$mode" in
default | asan | package | tidy | restricted | all) ;;
*)
    echo "usage: $0 [default|asan|package|tidy|restricted|all]" >&2
    exit 2
    ;;
esac

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "check.sh: JOBS must be a whole number 1 or more, not '$jobs'" >&2
    exit 2
fi
logs=build-logs
mkdir -p "$logs"
summary=()
notes=()

# stage NAME COMMAND...: runs the command with its output in the stage's log; one line with
# the outcome and the time. A failure prints the whole log, the summary, and ends the run.
stage() {
    local name=$1
    shift
    local log="$logs/$name.log" start end status=0
    start=$(date +%s)
    printf '%-26s ' "$name" >&2
    "$@" >"$log" 2>&1 || status=$?
    end=$(date +%s)
    local took=$((end - start))
    if [ "$status" -eq 0 ]; then
        printf 'ok      %4ds\n' "$took" >&2
        summary+=("passed   $name (${took}s)")
        return 0
    fi
    printf 'FAILED  %4ds  (status %d; the log follows)\n' "$took" "$status" >&2
    cat "$log" >&2
    summary+=("FAILED   $name (${took}s): $log")
    print_summary
    exit 1
}

skip() {
    printf '%-26s skipped: %s\n' "$1" "$2" >&2
    summary+=("skipped  $1: $2")
}

print_summary() {
    echo "---- summary (JOBS=$jobs)" >&2
    printf '  %s\n' "${summary[@]}" >&2
    if [ ${#notes[@]} -gt 0 ]; then
        printf '  %s\n' "${notes[@]}" >&2
    fi
}

# Tests that ctest did not run (a skip status, such as the board simulation without root)
# go into the summary with their reason.
note_ctest_skips() {
    local log=$1 what=$2
    while IFS= read -r line; do
        notes+=("skipped  $what: $line")
    done < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.*\(Skipped\))$/\1/p' "$log" | sort -u)
    if grep -q 'boardsim_seeds.*(Skipped)' "$log"; then
        notes+=("         (the board simulation needs root for its namespaces)")
    fi
}

deps() { scripts/install-deps.sh; }

string_calls() {
    # Unbounded string calls never appear: every copy into a field goes through copy_text.
    if grep -rnE '(^|[^a-z_])(strcpy|strcat|sprintf|vsprintf|gets)[[:space:]]*\(' \
            daemon common-quillpost tools; then
        echo "unbounded string call (use copy_text / snprintf)"
        return 1
    fi
}

format_check() {
    # Every C++ file keeps the house format (.clang-format).
    local unformatted
    unformatted=$(git ls-files '*.cc' '*.h' | while IFS= read -r f; do
        clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
    done)
    if [ -n "$unformatted" ]; then
        printf '%s\n' "$unformatted"
        echo "not in the house format (clang-format -i the files above)"
        return 1
    fi
}

# Stage commands run where a failure does not end the script: each step says so itself.
build_preset() {
    cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs"
}

test_preset() {
    ctest --preset "$1" -j "$jobs"
}

tidy_base() {
    local base=${TIDY_BASE:-}
    if [ -n "$base" ]; then
        echo "$base"
        return
    fi
    if [ -z "${CI:-}" ] && git rev-parse -q --verify origin/main >/dev/null; then
        base=$(git merge-base HEAD origin/main)
    fi
    # Nothing new since the base (a fresh clone): the last commit's lines.
    if [ -z "$base" ] || [ "$(git rev-parse "$base")" = "$(git rev-parse HEAD)" ]; then
        base=$(git rev-parse -q --verify HEAD~1 || true)
    fi
    echo "$base"
}

tidy() {
    local base=$1
    echo "the lines changed since $(git rev-parse --short "$base")"
    local report
    report=$(git diff -U0 --no-color "$base" -- '*.cc' '*.h' ':!fuzz/*' |
        clang-tidy-diff-14.py -p1 -path build -quiet -j "$jobs" 2>&1 || true)
    printf '%s\n' "$report"
    if printf '%s\n' "$report" | grep -qE '(warning|error): '; then
        echo "findings on changed lines"
        return 1
    fi
}

# Runs a command with every capability gone for good, as the unit's CapabilityBoundingSet=
# and NoNewPrivileges= do.
restricted_run() {
    setpriv --bounding-set=-all --inh-caps=-all --ambient-caps=-all --no-new-privs -- "$@"
}

# Tests whose own set-up needs a privilege the daemon does not (they play another user).
restricted_excluded=job_board.hostile_job_paths_reach_nothing_but_job_files
restricted_excluded+=:resume_daemons.a_job_path_named_twice_or_to_two_modems_is_sent_once
restricted_excluded+=:resume_daemons.files_that_are_no_job_or_not_the_owners_are_reported_and_left_alone
restricted_excluded+=:security_daemons.*:command_port_filter.*

restricted_e2e() {
    # The end-to-end tests start the real daemons (and bolmctl) as child processes.
    (cd build && restricted_run ./test_e2e --gtest_brief=1 --gtest_filter="-$restricted_excluded")
}

run_default() {
    stage build build_preset normal
    stage tests test_preset normal
    note_ctest_skips "$logs/tests.log" tests
}

run_asan() {
    # The board simulation runs in the normal stage only: its seeds' timing bounds are drawn for
    # an optimised daemon, and a sanitized one answers several times slower.
    stage asan-build build_preset sanitize
    stage asan-tests test_preset sanitize
    note_ctest_skips "$logs/asan-tests.log" asan-tests
}

run_tidy() {
    local base
    base=$(tidy_base)
    if [ -z "$base" ]; then
        skip tidy "no earlier commit to compare the changed lines with"
        return
    fi
    [ -f build/build.ninja ] || stage build build_preset normal
    stage tidy tidy "$base"
}

run_restricted() {
    [ -x build/test_e2e ] || stage build build_preset normal
    if [ "$(id -u)" -ne 0 ]; then
        skip restricted "not root: there are no capabilities to drop"
        return
    fi
    stage restricted-demo restricted_run scripts/demo.sh --built
    stage restricted-e2e restricted_e2e
    notes+=("skipped  restricted-e2e: $restricted_excluded (their set-up switches to the user nobody or loads a packet filter)")
    while IFS= read -r line; do
        notes+=("skipped  restricted-e2e: $line")
    done < <(sed -n '/: Skipped$/{s/: Skipped$//;N;s/\n/: /;s|^.*/tests/|tests/|;p;}' \
        "$logs/restricted-e2e.log" | sort -u)
}

stage dependencies deps
stage string-calls string_calls
if [ "$mode" != package ] && git rev-parse -q --git-dir >/dev/null 2>&1; then
    stage format format_check
fi

case "$mode" in
default) run_default ;;
asan) run_asan ;;
package) stage package scripts/check-package.sh ;;
tidy) run_tidy ;;
restricted) run_restricted ;;
all)
    run_default
    run_tidy
    run_asan
    run_restricted
    stage package scripts/check-package.sh
    ;;
esac
print_summary
