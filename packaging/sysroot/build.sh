#!/usr/bin/env bash
# Make sure the cached arm64 sysroot holds the files of the packages listed
# beside this script, and print its path. The aarch64 compiler wrappers in
# ../zig add its usr/include after the build machine's headers, and the
# aarch64 builds find its libraries through CMAKE_PREFIX_PATH=SYSROOT/usr.
#
#   packaging/sysroot/build.sh
#
# The sysroot is ${VORLA_SYSROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla/sysroot-arm64},
# unpacked again only when the list changes, from .debs kept beside it, which
# are fetched (as ../debian_source.sh describes) only when missing. Needs apt
# and dpkg; no root, no arm64 apt architecture on the machine.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/../debian_source.sh"
SYSROOT=${VORLA_SYSROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla/sysroot-arm64}
DEBS=$SYSROOT.debs
STAMP=$SYSROOT/.vorla-sysroot

list=$(sed -e 's/#.*//' "$HERE/packages" | awk 'NF == 2' | sort -u)
wanted=$(echo "$list" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$STAMP" 2>/dev/null)" = "$wanted" ]; then
    echo "$SYSROOT"
    exit
fi

# deb_file NAME=VERSION: where apt download puts it (an epoch's colon as %3a).
deb_file() {
    local version=${1#*=}
    echo "$DEBS/${1%%=*}_${version//:/%3a}_arm64.deb"
}

mkdir -p "$DEBS"
for suite in $(echo "$list" | cut -d' ' -f1 | sort -u); do
    missing=()
    while read -r _ package; do
        [ -f "$(deb_file "$package")" ] || missing+=("$package")
    done < <(echo "$list" | awk -v suite="$suite" '$1 == suite')
    if [ ${#missing[@]} -gt 0 ]; then
        fetch_debian_packages "$suite" arm64 "$DEBS" "${missing[@]}"
    fi
done

rm -rf "$SYSROOT"
mkdir -p "$SYSROOT"
while read -r _ package; do
    dpkg-deb -x "$(deb_file "$package")" "$SYSROOT"
done <<<"$list"
echo "$wanted" >"$STAMP"
echo "$SYSROOT"
