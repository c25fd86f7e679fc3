# shellcheck shell=bash
# Sourced by the CPython builds beside it: the CPython sources they build, one
# a line, each the upstream release as a Debian source package carries it,
# with the patches of the package's series that are not in
# debian-patches-left-out (the security fixes and Debian's other fixes from
# upstream; those left out fit it to Debian's layout), fetched as
# ../debian_source.sh describes and checked against their hashes. Needs
# support/common.sh and ../debian_source.sh sourced.

# version, Debian suite, source package, its upstream tarball and that
# tarball's sha256, the sha256 of the package's debian.tar.xz
CPYTHON_SOURCES="
3.13 trixie python3.13=3.13.5-2+deb13u5 python3.13_3.13.5.orig.tar.xz 93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640 a51f456e654ce2c9b40cc1db8005e5041cdb0b2c3aa96ab0871c49fe95280366
"

# cpython_pin [VERSION]: set CPYTHON_VERSION, CPYTHON_SUITE, CPYTHON_PACKAGE,
# CPYTHON_ORIG, CPYTHON_ORIG_SHA256 and CPYTHON_DEBIAN_SHA256 to VERSION's line
# (default: the first), and CPYTHON_DEBIAN to the debian.tar.xz's name.
cpython_pin() {
    local version=${1:-$(awk 'NF {print $1; exit}' <<<"$CPYTHON_SOURCES")}
    read -r CPYTHON_VERSION CPYTHON_SUITE CPYTHON_PACKAGE CPYTHON_ORIG CPYTHON_ORIG_SHA256 CPYTHON_DEBIAN_SHA256 \
        < <(awk -v version="$version" '$1 == version' <<<"$CPYTHON_SOURCES") || {
        echo "no pinned CPython $version source" >&2
        return 1
    }
    CPYTHON_DEBIAN=${CPYTHON_PACKAGE%%=*}_${CPYTHON_PACKAGE#*=}.debian.tar.xz
    CPYTHON_DEBIAN=${CPYTHON_DEBIAN/_[0-9]*:/_}
}
cpython_pin

# cpython_source: print the folder of the pinned source package, downloaded
# into the cache first when its upstream tarball or debian.tar.xz is not there
# or does not match its hash. Builds running at the same time share one download.
cpython_source() {
    local download
    download=$(cache_dir)/python$CPYTHON_VERSION-source
    mkdir -p "$(dirname "$download")"
    (
        flock 8
        pinned() {
            printf '%s  %s\n' "$CPYTHON_ORIG_SHA256" "$download/$CPYTHON_ORIG" \
                "$CPYTHON_DEBIAN_SHA256" "$download/$CPYTHON_DEBIAN" | sha256sum --check --status 2>/dev/null
        }
        if ! pinned; then
            rm -rf "$download"
            fetch_debian_source "$CPYTHON_SUITE" "$CPYTHON_PACKAGE" "$download" >&2
            pinned || {
                echo "$download/$CPYTHON_ORIG or $CPYTHON_DEBIAN does not match its pinned hash" >&2
                exit 1
            }
        fi
    ) 8>"$download.lock" || return 1
    echo "$download"
}

# cpython_unpack SOURCE DIR: the upstream tree of the source package in SOURCE
# (cpython_source's folder) unpacked into DIR, with every patch of Debian's
# series but those debian-patches-left-out names applied in order; fails on
# one that does not apply. The patches applied are listed in
# DIR/.vorla-debian-patches.
cpython_unpack() {
    local source=$1 dir=$2 debian patch left_out
    tar -xJf "$source/$CPYTHON_ORIG" -C "$dir" --strip-components=1
    debian=$(mktemp -d)
    tar -xJf "$source/$CPYTHON_DEBIAN" -C "$debian" debian/patches
    left_out=$(sed 's/#.*//' "$(dirname "${BASH_SOURCE[0]}")/debian-patches-left-out" | awk 'NF { print $1 }')
    : >"$dir/.vorla-debian-patches"
    while read -r patch; do
        grep -qxF "$patch" <<<"$left_out" && continue
        if ! patch -d "$dir" -p1 --forward --quiet <"$debian/debian/patches/$patch" >&2; then
            echo "Debian's $patch does not apply to $CPYTHON_ORIG" >&2
            rm -rf "$debian"
            return 1
        fi
        echo "$patch" >>"$dir/.vorla-debian-patches"
    done < <(sed 's/#.*//' "$debian/debian/patches/series" | awk 'NF { print $1 }')
    rm -rf "$debian"
}
