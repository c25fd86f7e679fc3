#!/usr/bin/env bash
# Make sure the cached Debian sid build root exists and holds exactly minbase
# plus the packages listed beside this script, and print its path. It is made
# again only when that list (or this script) changes.
#
#   packaging/buildroot/build.sh
#
#   VORLA_BUILD_ROOT  where the root lives (default /var/tmp/vorla-build-sid)
#   DEBIAN_MIRROR     Debian mirror (default: the one this machine's apt uses)
#
# Needs root and mmdebstrap. The root is a build environment, not a clean one:
# packaging/root's roots are what the wheels are checked in.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/../debian_source.sh"
ROOT=${VORLA_BUILD_ROOT:-/var/tmp/vorla-build-sid}
MARKER=$ROOT/.vorla-build-root

mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$HERE/packages" | grep -v '^$' | sort -u)
wanted=$(cat "$HERE/packages" "$HERE/build.sh" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$MARKER" 2>/dev/null)" = "$wanted" ]; then
    echo "$ROOT"
    exit
fi

mirror=$(debian_mirror) || exit 1
# A root left half made, or with something still mounted under it, is never
# deleted through: rm would follow into the mount.
if findmnt -rno TARGET | grep -q "^$ROOT\(/\|$\)"; then
    echo "$0: something is mounted under $ROOT; not touching it" >&2
    exit 1
fi
rm -rf --one-file-system "$ROOT"
# This archive's sid Release file is past its Valid-Until date; apt still
# checks its signature. pip inside the root verifies PyPI against the build
# machine's CA bundle, copied in, so the root needs no ca-certificates.
# shellcheck disable=SC2016 # mmdebstrap gives the hooks the root as $1
mmdebstrap --quiet --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    --customize-hook='mkdir -p "$1/etc/ssl/certs" && cp /etc/ssl/certs/ca-certificates.crt "$1/etc/ssl/certs/"' \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin' \
    sid "$ROOT" "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" >&2
echo "$wanted" >"$MARKER"
echo "$ROOT"
