#!/usr/bin/env bash
# Plants the faults of scripts/mutants/*.mut one at a time in a copy of the tree and runs the
# board simulation's CI seeds and the test suite against each; prints a markdown table.
#
#   scripts/mutants.sh [--rev REV] [--only NAME[,NAME...]] [--seeds FILE|A..B] [--jobs N]
#                      [--no-tests] [--no-sim] [--no-baseline] [--hunt COUNT] [--work DIR]
#                      [--test-budget S] [--keep] [--check]
#   scripts/mutants.sh [--only LIST] --table LOGDIR...   the table again from earlier runs' logs
#
#   --rev REV       the tree to mutate (default HEAD: committed work only)
#   --only LIST     these mutants (file names without .mut)
#   --seeds S       seeds for the simulation (default tools/boardsim/seeds.txt, the CI list)
#   --jobs N        parallel seeds, build and test jobs (default 6)
#   --hunt COUNT    for a mutant the seeds miss, random seeds 1..COUNT until one catches it
#   --no-baseline   skip the run on the unmutated copy (its failures are not held against
#                   the mutants otherwise)
#   --test-budget S the suite's real seconds per mutant (default 900); then it is cut, and
#                   the tests failed until then count
#   --check         only tell whether every mutant still applies, and stop
#   --work DIR      where the copy and the build go (default a new folder under /var/tmp,
#                   removed at the end unless --keep); logs in DIR/logs
#   --table DIR...  prints the table from the logs of runs with --work DIR --keep (folders
#                   DIR/logs, absolute or relative to the repository), e.g. of several runs
#                   side by side on parts of the list
#
# The checkout is never touched: the copy comes from `git archive`. The simulation needs root
# (namespaces); the tests run in private network, IPC and mount namespaces, so two runs of this
# script do not meet on the command ports or /tmp. A mutant whose anchor text is gone or found
# twice is reported "does not apply" with the file and the anchor's first line.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

rev=HEAD
only=""
seeds=""
jobs=6
tests=1
sim=1
baseline=1
hunt=0
work=""
keep=0
check_only=0
test_budget=900
table_dirs=()
while [ $# -gt 0 ]; do
    case "$1" in
    --rev) rev=$2; shift ;;
    --only) only=$2; shift ;;
    --seeds) seeds=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --no-tests) tests=0 ;;
    --no-sim) sim=0 ;;
    --no-baseline) baseline=0 ;;
    --hunt) hunt=$2; shift ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    --check) check_only=1 ;;
    --test-budget) test_budget=$2; shift ;;
    --table) shift; table_dirs=("$@"); break ;;
    *) sed -n '2,30p' "$0" >&2; exit 2 ;;
    esac
    shift
done

# apply FILE.mut: plants the mutant in the copy; prints why it cannot when it cannot.
# A .mut file: "why:" and optional "unseen:" lines, then blocks of
#   file: PATH / find: / lines... / replace: / lines... / end
# Each find text must occur exactly once in its file.
apply() {
    python3 - "$1" <<'EOF'
import sys
rules = open(sys.argv[1]).read().split("\n")
blocks, path, mode, find, repl = [], None, None, [], []
for line in rules:
    if mode is None:
        if line.startswith("file:"):
            path = line[5:].strip()
        elif line == "find:":
            mode, find, repl = "find", [], []
    elif mode == "find" and line == "replace:":
        mode = "replace"
    elif mode == "replace" and line == "end":
        blocks.append((path, "\n".join(find) + "\n", "\n".join(repl) + "\n" if repl else ""))
        mode = None
    else:
        (find if mode == "find" else repl).append(line)
if not blocks or mode is not None:
    sys.exit("malformed mutant (no complete find/replace/end block)")
texts = {}
for path, find, repl in blocks:
    if path not in texts:
        try:
            texts[path] = open(path).read()
        except OSError:
            sys.exit(f"{path}: no such file")
    n = texts[path].count(find)
    if n != 1:
        first = find.strip().split("\n")[0].strip()
        sys.exit(f"{path}: anchor found {n} times: {first}")
    texts[path] = texts[path].replace(find, repl)
for path, text in texts.items():
    open(path, "w").write(text)
print(" ".join(sorted(texts)))
EOF
}

field() { sed -n "s/^$2: *//p" "$1" | head -1; }

# run_sim LOG [ARGS]: runs the seeds; the log keeps boardsim's own lines.
run_sim() {
    local log=$1
    shift
    mkdir -p "$logs/sim"
    "$build/boardsim" "$@" --jobs "$jobs" --log-dir "$logs/sim" >"$log" 2>&1 || true
}
# "seed N: first violation" of each failing seed of a boardsim log, one a line.
sim_failures() {
    [ -f "$1" ] || return 0
    awk '/^seed [0-9]+: FAILED/ { s = $2; sub(":", "", s); want = 1; next }
         want && /^  violation: / { sub(/^  violation: /, ""); print "seed " s ": " $0; want = 0 }' "$1"
}

# run_tests LOG: the suite but the seeds, in namespaces of its own (ports, /tmp). A mutant
# that breaks many whole-daemon tests makes each wait out its time-outs one after the other:
# the suite is cut after the budget, and what failed until then is counted.
run_tests() {
    (cd "$build" && timeout "$test_budget" unshare -n -i -m sh -c 'mount --make-rprivate / &&
        mount -t tmpfs tmpfs /tmp && ip link set lo up &&
        exec ctest -j "$0" -LE boardsim --timeout 300' "$jobs") >"$1" 2>&1 ||
        { [ $? = 124 ] && echo "mutants.sh: suite cut after $test_budget s" >>"$1"; } || true
}
# Names of the failing tests of a ctest log (also of a cut one), one a line.
test_failures() {
    [ -f "$1" ] || return 0
    sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) [ .]*\*\*\*.*/\1/p' "$1" | sort -u
}

shorten() { # at most n characters of a violation, for the table
    local s=$1 n=${2:-110}
    if [ ${#s} -le "$n" ]; then printf '%s' "$s"; else printf '%s…' "${s:0:$n}"; fi
}
# Drops the lines ("seed N: ..." or test names) whose seed or name failed unmutated too.
not_in_base() {
    local base=$1 l
    while IFS= read -r l; do
        [ -z "$l" ] && continue
        if [ -n "$base" ] && printf '%s\n' "$base" | sed 's/: .*//' | grep -qxF -- "${l%%: *}"; then
            continue
        fi
        printf '%s\n' "$l"
    done
}
cell() { sed 's/|/\\|/g; s/`/'"'"'/g'; }

# row MUT LOGDIR: the table row of a mutant from the logs of its run.
row() {
    local f=$1 d=$2 name why unseen simcell testcell survived caught failed n total
    name=$(basename "$f" .mut)
    why=$(field "$f" why)
    unseen=$(field "$f" unseen)
    if [ -f "$d/$name.unapplied" ]; then
        printf '| `%s` | %s | — | — | **does not apply**: %s |\n' "$name" "$(printf '%s' "$why" | cell)" \
            "$(cell <"$d/$name.unapplied")"
        return
    fi
    simcell="—"
    testcell="—"
    survived=""
    if [ -f "$d/$name.unbuilt" ]; then
        simcell="does not build"
        testcell="does not build"
    fi
    local base_sim base_tests
    base_sim=$(sim_failures "$d/sim-base.log")
    base_tests=$(test_failures "$d/tests-base.log")
    if [ -f "$d/sim-$name.log" ]; then
        caught=$(sim_failures "$d/sim-$name.log" | not_in_base "$base_sim")
        total=$(grep -c '^seed [0-9]*: ' "$d/sim-$name.log" || true)
        if [ -n "$caught" ]; then
            n=$(printf '%s\n' "$caught" | wc -l)
            simcell="$n/$total (seeds $(printf '%s\n' "$caught" | sed 's/^seed \([0-9]*\):.*/\1/' |
                head -8 | paste -sd, -)): $(shorten "$(printf '%s\n' "$caught" | head -1 | sed 's/^[^:]*: //')")"
        else
            simcell="0/$total"
            if [ -f "$d/hunt-$name.log" ]; then
                caught=$(sim_failures "$d/hunt-$name.log" | head -1)
                n=$(grep -c '^seed [0-9]*: ' "$d/hunt-$name.log" || true)
                if [ -n "$caught" ]; then
                    simcell="0/$total; among $n random ones $(shorten "$caught")"
                else
                    simcell="0/$total, nor $n random seeds"
                fi
            fi
        fi
    fi
    if [ -f "$d/tests-$name.log" ]; then
        failed=$(test_failures "$d/tests-$name.log" | not_in_base "$base_tests")
        if [ -n "$failed" ]; then
            n=$(printf '%s\n' "$failed" | wc -l)
            testcell="$n: $(printf '%s\n' "$failed" | head -3 | paste -sd' ' -)$([ "$n" -le 3 ] || echo " …")"
        else
            testcell="none"
        fi
        if grep -q "^mutants.sh: suite cut" "$d/tests-$name.log"; then
            testcell="$testcell (suite cut after $(grep -c 'Test *#' "$d/tests-$name.log") tests)"
        fi
    fi
    if [[ "$simcell" == 0/* ]] && [ -n "$unseen" ]; then
        survived=$unseen
    fi
    printf '| `%s` | %s | %s | %s | %s |\n' "$name" "$(printf '%s' "$why" | cell)" \
        "$(printf '%s' "$simcell" | cell)" "$(printf '%s' "$testcell" | cell)" \
        "$(printf '%s' "$survived" | cell)"
}

table() { # table LOGDIR...: one row per selected mutant, from the first folder that ran it
    echo "| mutant | the fault | simulation: CI seeds that caught it, the first one's violation | tests that failed | survived: why no board-level observer sees it |"
    echo "|---|---|---|---|---|"
    local f name d found
    for f in "${mutants[@]}"; do
        name=$(basename "$f" .mut)
        found=""
        for d in "$@"; do
            if [ -f "$d/$name.unapplied" ] || [ -f "$d/build-$name.log" ]; then
                found=$d
                break
            fi
        done
        if [ -n "$found" ]; then
            row "$f" "$found"
        else
            printf '| `%s` | %s | not run | not run | |\n' "$name" "$(field "$f" why | cell)"
        fi
    done
}

mutants=()
for f in "$repo"/scripts/mutants/*.mut; do
    name=$(basename "$f" .mut)
    if [ -n "$only" ] && [[ ",$only," != *",$name,"* ]]; then
        continue
    fi
    mutants+=("$f")
done
if [ ${#mutants[@]} -eq 0 ]; then
    echo "mutants.sh: no mutant selected" >&2
    exit 2
fi

if [ ${#table_dirs[@]} -gt 0 ]; then
    table "${table_dirs[@]}"
    exit 0
fi

if [ -z "$work" ]; then
    work=$(mktemp -d /var/tmp/bolm-mutants.XXXXXX)
    [ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT
fi
src=$work/src
build=$work/build
logs=$work/logs
mkdir -p "$src" "$logs"
# The copy becomes the revision; in a copy kept from an earlier run only the files that differ
# are written, so its build redoes only what changed.
fresh_copy() {
    rm -rf "$work/stage"
    mkdir -p "$work/stage"
    git -C "$repo" archive "$rev" | tar -x -C "$work/stage"
    python3 - "$work/stage" "$src" <<'COPY'
import os, shutil, sys
stage, src = sys.argv[1], sys.argv[2]
seen = set()
for root, dirs, files in os.walk(stage):
    for f in files:
        rel = os.path.relpath(os.path.join(root, f), stage)
        seen.add(rel)
        a, b = os.path.join(stage, rel), os.path.join(src, rel)
        if os.path.isfile(b) and open(a, "rb").read() == open(b, "rb").read():
            continue
        os.makedirs(os.path.dirname(b), exist_ok=True)
        shutil.copyfile(a, b)  # a new time: the build sees the change
        shutil.copymode(a, b)
for root, dirs, files in os.walk(src):
    for f in files:
        rel = os.path.relpath(os.path.join(root, f), src)
        if rel not in seen:
            os.remove(os.path.join(src, rel))
COPY
    rm -rf "$work/stage"
}
fresh_copy
cd "$src"

if [ "$check_only" = 1 ]; then
    bad=0
    for f in "${mutants[@]}"; do
        name=$(basename "$f" .mut)
        fresh_copy # pristine again
        if why=$(apply "$f" 2>&1); then
            echo "$name: applies ($why)"
        else
            echo "$name: DOES NOT APPLY: $why"
            bad=1
        fi
    done
    exit $bad
fi

echo "mutants.sh: ${#mutants[@]} mutant(s) of $(git -C "$repo" rev-parse --short "$rev") in $work" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOLM_BENCH=OFF >/dev/null
build_copy() { cmake --build "$build" -j "$jobs" >"$1" 2>&1; }

seed_args=(--seed-file tools/boardsim/seeds.txt)
if [ -n "$seeds" ]; then
    if [ -f "$seeds" ]; then seed_args=(--seed-file "$seeds"); else seed_args=(--seeds "$seeds"); fi
fi

if ! build_copy "$logs/build-base.log"; then
    echo "mutants.sh: the unmutated copy does not build ($logs/build-base.log)" >&2
    exit 1
fi
if [ "$baseline" = 1 ]; then
    [ "$sim" = 1 ] && run_sim "$logs/sim-base.log" "${seed_args[@]}"
    [ "$tests" = 1 ] && run_tests "$logs/tests-base.log"
    base=$( (sim_failures "$logs/sim-base.log"; test_failures "$logs/tests-base.log") | sed 's/^/  /')
    if [ -n "$base" ]; then
        echo "mutants.sh: the unmutated tree fails already (not held against the mutants):" >&2
        printf '%s\n' "$base" >&2
    fi
fi

for f in "${mutants[@]}"; do
    name=$(basename "$f" .mut)
    rm -f "$logs/$name.unapplied" "$logs/$name.unbuilt" "$logs"/*-"$name".log
    if ! files=$(apply "$f" 2>&1); then
        echo "mutants.sh: $name DOES NOT APPLY: $files" >&2
        printf '%s\n' "$files" >"$logs/$name.unapplied"
        continue
    fi
    echo "mutants.sh: $name ($files)" >&2
    if ! build_copy "$logs/build-$name.log"; then
        touch "$logs/$name.unbuilt"
    else
        if [ "$sim" = 1 ]; then
            run_sim "$logs/sim-$name.log" "${seed_args[@]}"
            if [ "$hunt" -gt 0 ] && [ -z "$(sim_failures "$logs/sim-$name.log" |
                not_in_base "$(sim_failures "$logs/sim-base.log")")" ]; then
                run_sim "$logs/hunt-$name.log" --seeds "1..$hunt" --first-failure
            fi
        fi
        [ "$tests" = 1 ] && run_tests "$logs/tests-$name.log"
    fi
    row "$f" "$logs" >&2
    git -C "$repo" archive "$rev" -- $files | tar -x -m -C "$src" # as they were, with a new time
done
# The copy is the revision again; its build follows it at the next run (--work DIR --keep).
build_copy "$logs/build-restored.log" || true

echo
table "$logs"
