#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the demo on the simulated appliance:
# one modem; a short message sent in text mode and a three-span message in PDU mode; a pushed
# and a stored message received. Each step is a wait with a timeout, so the demo exits 0 only
# when every step was seen. BOLM_TIME_SCALE (default 60) sets how fast the daemon's clock runs;
# JOBS=N the parallel jobs of the build.
#   scripts/demo.sh           install, build (preset "normal"), run
#   scripts/demo.sh --built   run what build/ holds (scripts/check.sh restricted runs it so,
#                             with every capability dropped)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --built ]; then
    scripts/install-deps.sh
    cmake --preset normal >/dev/null
    cmake --build --preset normal -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
fi
scale=${BOLM_TIME_SCALE:-60}
echo "demo: one-modem appliance, time scale $scale"
set +e
build/appliance --modems 1 --scale "$scale" tools/appliance/demo.script
status=$?
set -e
if [ "$status" -eq 0 ]; then
    echo "demo: every step was seen"
else
    echo "demo: FAILED (a step was not seen; see the line above)" >&2
fi
exit "$status"
