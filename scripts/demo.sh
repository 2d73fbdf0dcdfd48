#!/usr/bin/env bash
# Builds everything and runs the demo of the simulated appliance.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
root=$(mktemp -d /tmp/bolm-demo-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/run" "$root/var/config" "$root/dev"
echo "demo root: $root"
BOLM_ROOT=$root BOLM_TIME_SCALE=60 build/bolm /dev/ttyMU1a &
pid=$!
sleep 1
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || true
echo "bolm started and stopped"
