#!/usr/bin/env bash
# What an operator installs: the manual pages lint clean, the Debian package builds (without
# the test-only packages) and passes lintian, holds exactly the files of deb-contents.txt,
# its dependencies resolve on this Debian, and its unit passes systemd-analyze verify and
# rates 2.5 or less in systemd-analyze security.
set -euo pipefail
cd "$(dirname "$0")/.."

for page in man/*.[0-9]; do
    out=$(mandoc -Tlint -W warning "$page" 2>&1) || true
    if [ -n "$out" ]; then
        echo "$out" >&2
        echo "check-package.sh: $page is not lint clean" >&2
        exit 1
    fi
done

scripts/build-deb.sh build-deb
deb=$(ls build-deb/bolm_*.deb)

if ! diff -u scripts/deb-contents.txt <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort); then
    echo "check-package.sh: the package's files differ from scripts/deb-contents.txt" >&2
    exit 1
fi

apt-get install --simulate -qq "./$deb" >/dev/null

# The unit as installed, an instance of it, with ExecStart pointing at the packaged binary
# (nothing is installed on this machine). systemd-analyze exits 0 on warnings: any output
# fails.
x=$(mktemp -d /tmp/bolm-unit-XXXXXX)
trap 'rm -rf "$x"' EXIT
dpkg-deb -x "$deb" "$x/unpacked"
sed "s|^ExecStart=/usr/sbin/bolm|ExecStart=$x/unpacked/usr/sbin/bolm|" \
    "$x/unpacked/lib/systemd/system/bolm@.service" >"$x/bolm@ttyMU1a.service"
out=$(systemd-analyze verify --man=no "$x/bolm@ttyMU1a.service" 2>&1) || true
if [ -n "$out" ]; then
    echo "$out" >&2
    echo "check-package.sh: systemd-analyze verify complains about bolm@.service" >&2
    exit 1
fi
# The unit's exposure as systemd rates it: the daemon runs with no capability, filtered system
# calls and loopback only, and stays so.
score=$(systemd-analyze security --offline=yes "$x/bolm@ttyMU1a.service" 2>&1 |
    sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+).*/\1/p')
if [ -z "$score" ] || ! awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }'; then
    systemd-analyze security --offline=yes "$x/bolm@ttyMU1a.service" >&2 || true
    echo "check-package.sh: bolm@.service exposure ${score:-unknown}, more than 2.5" >&2
    exit 1
fi
echo "check-package.sh: man pages, package, file list and unit are clean (exposure $score)"
