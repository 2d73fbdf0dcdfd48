#!/usr/bin/env bash
# Seeds of the randomized whole-board simulation on most cores.
#   scripts/boardsim.sh [COUNT [FIRST]]    seeds FIRST .. FIRST+COUNT-1 (default: 1000 from 1)
# Runs as root: each seed gets network, mount and IPC namespaces of its own. A failing seed's
# events go to build/boardsim-logs/boardsim-seed-N.log; the summary lists replay commands.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000}
first=${2:-1}
cores=$(nproc 2>/dev/null || echo 2)
# A third of the cores stay free: a starved modem answering late is a fault of the host.
jobs=$(( cores > 2 ? cores * 2 / 3 : 1 ))
if [ ! -d build ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target boardsim >/dev/null
mkdir -p build/boardsim-logs
exec build/boardsim --seeds "$first..$((first + count - 1))" --jobs "$jobs" \
    --log-dir build/boardsim-logs
