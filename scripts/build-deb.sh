#!/usr/bin/env bash
# Builds the Debian package from the committed and new files of this checkout, in a scratch
# copy, so the checkout's parent folder stays clean. The .deb and its .changes land in
# build-deb/ (or the folder given), and lintian checks them.
#   scripts/build-deb.sh [OUTDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
version=$(dpkg-parsechangelog -S Version)
work=$(mktemp -d /tmp/bolm-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
src="$work/bolm-$version"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$src"
(cd "$src" && dpkg-buildpackage -b -uc -us -j"${JOBS:-$(nproc 2>/dev/null || echo 2)}" >"$work/build.log" 2>&1) || {
    tail -40 "$work/build.log" >&2
    echo "build-deb.sh: dpkg-buildpackage failed" >&2
    exit 1
}
mkdir -p "$out"
rm -f "$out"/bolm_* "$out"/bolm-dbgsym_*
cp "$work"/*.deb "$work"/bolm_*.changes "$work"/bolm_*.buildinfo "$out"/
# Warnings fail too; the overrides in debian/bolm.lintian-overrides say why each is meant.
lintian --fail-on error,warning "$out"/bolm_*.changes
echo "build-deb.sh: $(ls "$out"/bolm_*.deb)"
