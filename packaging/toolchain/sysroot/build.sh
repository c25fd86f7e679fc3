#!/usr/bin/env bash
# Make sure the cached sysroot of another machine than the build machine holds
# the files of the packages listed beside this script, and print its path. The
# compiler wrappers in ../zig add its usr/include after the build machine's
# headers, and that machine's builds find its libraries through
# CMAKE_PREFIX_PATH=SYSROOT/usr.
#
#   packaging/toolchain/sysroot/build.sh ARCH
#
# ARCH is a name of packaging/architectures (aarch64), whose Debian name
# (arm64) names the list, packages-arm64. The sysroot is sysroot_dir's
# (../../architecture.sh), unpacked again only when the list changes, from .debs
# kept beside it, which are fetched (as ../../debian_source.sh describes) only
# when missing. Every .deb is checked against its sha256 in the list on every
# run, the sysroot built or not: one that does not match stops the build,
# naming it, and is left there to be looked at, not fetched again. Needs apt
# and dpkg; no root, no foreign apt architecture on the machine.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/../../debian_source.sh"
source "$HERE/../../../support/common.sh"
source "$HERE/../../architecture.sh"
if [ $# -ne 1 ] || [ "$1" = "$BUILD_MACHINE" ] || ! DEBIAN=$(architecture debian "$1" 2>/dev/null); then
    echo "usage: packaging/toolchain/sysroot/build.sh ARCH, one of packaging/architectures but $BUILD_MACHINE" >&2
    exit 2
fi
LIST=$HERE/packages-$DEBIAN
SYSROOT=$(sysroot_dir "$1")
DEBS=$SYSROOT.debs
STAMP=$SYSROOT/.vorla-sysroot

# The list, with the arm64 libpython3.X-dev of each of sid's Pythons (../../pythons),
# laid out as the list's own lines are, so that the same packages keep a sysroot's stamp.
sid_libpythons() {
    [ "$DEBIAN" != arm64 ] || sed 's/#.*//' "$HERE/../../pythons" \
        | awk '$2 == "sid" { printf "sid %-37s%s\n", "libpython" $1 "-dev=" $3, $4 }'
}
list=$( (sed -e 's/#.*//' "$LIST" && sid_libpythons) | awk 'NF == 3' | sort -u)
wanted=$(echo "$list" | sha256sum | cut -d' ' -f1)

# deb_file NAME=VERSION: where apt download puts it (an epoch's colon as %3a).
deb_file() {
    local version=${1#*=}
    echo "$DEBS/${1%%=*}_${version//:/%3a}_$DEBIAN.deb"
}

# check_debs: every .deb of the list that is there has its pinned hash.
check_debs() {
    local package sha256 file
    while read -r _ package sha256; do
        file=$(deb_file "$package")
        if [ -f "$file" ] && ! echo "$sha256  $file" | sha256sum --check --status; then
            echo "packaging/toolchain/sysroot: $file is not the $package whose sha256 ${LIST#"$PROJECT_ROOT/"} pins" \
                "($sha256); it is left as it is, not fetched again: remove it to fetch it again" >&2
            exit 1
        fi
    done <<<"$list"
}

mkdir -p "$DEBS"
check_debs
for suite in $(echo "$list" | cut -d' ' -f1 | sort -u); do
    missing=()
    while read -r _ package _; do
        [ -f "$(deb_file "$package")" ] || missing+=("$package")
    done < <(echo "$list" | awk -v suite="$suite" '$1 == suite')
    if [ ${#missing[@]} -gt 0 ]; then
        fetch_debian_packages "$suite" "$DEBIAN" "$DEBS" "${missing[@]}"
    fi
done
check_debs
if [ "$(cat "$STAMP" 2>/dev/null)" = "$wanted" ]; then
    echo "$SYSROOT"
    exit
fi

rm -rf "$SYSROOT"
mkdir -p "$SYSROOT"
while read -r _ package _; do
    dpkg-deb -x "$(deb_file "$package")" "$SYSROOT"
done <<<"$list"
echo "$wanted" >"$STAMP"
echo "$SYSROOT"
