#!/usr/bin/env bash
# Whole-process figures of the real daemon on the simulated appliance, as one table (see
# README.md, "Benchmarks"): both dialogue settings, one daemon and eight. Takes about an hour
# with the defaults; options go to build/bolm_process_figures (--modems 1,8 --idle-s 20
# --wall-n 20 --wall-other-n 20 --cpu-n 200 --cpu-scale 60 --dialogue default|fast|both
# --joined-n 20 --only-joined 0|1).
# Never part of the tests.
#   scripts/bench-process.sh [OPTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."

command -v strace >/dev/null || { echo "bench-process.sh: strace is needed (apt-get install strace)" >&2; exit 1; }
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target bolm modemsim_pty bolm_process_figures >/dev/null

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), Linux $(uname -r)"
# A private network namespace: the daemons' command ports are fixed.
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
    build/bolm_process_figures --bolm build/bolm --modemsim build/modemsim_pty "$@"
