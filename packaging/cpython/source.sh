# shellcheck shell=bash
# Sourced by the CPython builds beside it: the one CPython 3.13 source they
# build, the upstream release as trixie's python3.13 source package carries
# it (Debian's patches adapt it to Debian's layout and are left out), fetched
# as ../debian_source.sh describes and checked against the hash below.
# Needs CACHE set and ../debian_source.sh sourced.

CPYTHON_SUITE=trixie
CPYTHON_PACKAGE=python3.13=3.13.5-2+deb13u5
CPYTHON_ORIG=python3.13_3.13.5.orig.tar.xz
CPYTHON_ORIG_SHA256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640

# cpython_source: print the path of the pinned source tarball, downloaded into
# the cache first when it is not there or does not match its hash. Builds
# running at the same time share one download.
cpython_source() {
    local download=$CACHE/python3.13-source
    mkdir -p "$CACHE"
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
