# shellcheck shell=bash
# Sourced by the CPython builds beside it: the CPython sources they build, one
# a line, each the upstream release as a Debian source package carries it
# (Debian's patches adapt it to Debian's layout and are left out), fetched as
# ../debian_source.sh describes and checked against its hash. Needs
# support/common.sh and ../debian_source.sh sourced.

# version, Debian suite, source package, its upstream tarball, that tarball's sha256
CPYTHON_SOURCES="
3.13 trixie python3.13=3.13.5-2+deb13u5 python3.13_3.13.5.orig.tar.xz 93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640
"

# cpython_pin [VERSION]: set CPYTHON_VERSION, CPYTHON_SUITE, CPYTHON_PACKAGE,
# CPYTHON_ORIG and CPYTHON_ORIG_SHA256 to VERSION's line (default: the first).
cpython_pin() {
    local version=${1:-$(awk 'NF {print $1; exit}' <<<"$CPYTHON_SOURCES")}
    read -r CPYTHON_VERSION CPYTHON_SUITE CPYTHON_PACKAGE CPYTHON_ORIG CPYTHON_ORIG_SHA256 \
        < <(awk -v version="$version" '$1 == version' <<<"$CPYTHON_SOURCES") || {
        echo "no pinned CPython $version source" >&2
        return 1
    }
}
cpython_pin

# cpython_source: print the path of the pinned source tarball, downloaded into
# the cache first when it is not there or does not match its hash. Builds
# running at the same time share one download.
cpython_source() {
    local download
    download=$(cache_dir)/python$CPYTHON_VERSION-source
    mkdir -p "$(dirname "$download")"
    (
        flock 8
        if ! echo "$CPYTHON_ORIG_SHA256  $download/$CPYTHON_ORIG" | sha256sum --check --status 2>/dev/null; then
            rm -rf "$download"
            fetch_debian_source "$CPYTHON_SUITE" "$CPYTHON_PACKAGE" "$download" >&2
            echo "$CPYTHON_ORIG_SHA256  $download/$CPYTHON_ORIG" | sha256sum --check --status || {
                echo "$download/$CPYTHON_ORIG does not match its pinned hash" >&2
                exit 1
            }
        fi
    ) 8>"$download.lock" || return 1
    echo "$download/$CPYTHON_ORIG"
}
