#!/usr/bin/env bash
# Seeds of the randomized whole-board simulation, many side by side.
#   scripts/boardsim.sh [COUNT [FIRST [BOARDSIM OPTIONS...]]]
#       seeds FIRST .. FIRST+COUNT-1 (default: 1000 from 1), e.g. scripts/boardsim.sh 10000 1
#       --scale 200; BOARDSIM_JOBS=N sets how many run at once
# Runs as root: each seed gets network, mount and IPC namespaces of its own. A failing seed's
# events go to build/boardsim-logs/boardsim-seed-N.log; the summary lists replay commands and
# the rate (seeds a minute, cores used).
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000}
first=${2:-1}
shift $(($# > 2 ? 2 : $#))
cores=$(nproc 2>/dev/null || echo 2)
# A seed waits in real time nearly all of its run (about 1.5 % of a core at scale 100), so
# seeds, not cores, are the unit: two a core, at least four, leave the cores mostly idle and
# no modem starved into answering late.
jobs=${BOARDSIM_JOBS:-$((cores * 2 > 4 ? cores * 2 : 4))}
if [ ! -d build ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target boardsim >/dev/null
mkdir -p build/boardsim-logs
exec build/boardsim --seeds "$first..$((first + count - 1))" --jobs "$jobs" \
    --log-dir build/boardsim-logs "$@"
