#!/usr/bin/env bash
# Build a free-threaded CPython ("3.13t", configure --disable-gil) and print
# its interpreter's path. scripts/wheel builds the cp3Xt wheels with it, the
# tests build vorla with it and load vorla into it, and scripts/check-wheels
# runs the wheels in it; Debian ships no free-threaded Python to use instead.
#
#   packaging/cpython/free-threaded.sh [VERSION] [--arch aarch64]
#
# VERSION is one of SOURCES below (default: the first). --arch aarch64
# cross-builds the arm64 interpreter with zig against the arm64 sysroot
# (../sysroot), with the x86_64 one (built first) as the build Python; it
# runs only emulated (../root/emulate), where check-wheels runs it. It has
# zlib and ctypes but no ssl: the checks install into it without an index.
#
# Installs into ${VORLA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla}/python3.13t
# (python3.13t-aarch64 for arm64) at that path, since CPython runs from where
# it was installed. The x86_64 one gets scikit-build-core, pybind11, CMake and
# Ninja (pyproject.toml's build group), so the tests can build vorla with it
# without build isolation. When that install is there and current, builds
# nothing and makes no network request. About a minute and a half on 15
# cores, and three minutes more for arm64.
#
# The source is the upstream release as the Debian source package carries it,
# fetched as ../debian_source.sh describes and checked against the hash
# below. Debian's patches adapt it to Debian's layout and are left out. It
# installs what the build needs (Debian): gcc, make, libssl-dev and zlib1g-dev
# (pip reaches PyPI through ssl and unpacks wheels through zlib).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROJECT_ROOT=$(cd "$HERE/../.." && pwd)
source "$HERE/../debian_source.sh"
source "$PROJECT_ROOT/scripts/env.sh"

# One line per free-threaded build that can be had: version, Debian suite,
# source package, its upstream tarball and that tarball's sha256.
SOURCES="
3.13 trixie python3.13=3.13.5-2+deb13u5 python3.13_3.13.5.orig.tar.xz 93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640
"

usage() {
    echo "usage: packaging/cpython/free-threaded.sh [VERSION] [--arch aarch64]" >&2
    exit 2
}
VERSION=
ARCH=x86_64
while [ $# -gt 0 ]; do
    case "$1" in
    --arch) [ "${2:-}" = aarch64 ] || usage; ARCH=$2; shift 2 ;;
    3.*) [ -z "$VERSION" ] || usage; VERSION=$1; shift ;;
    *) usage ;;
    esac
done
VERSION=${VERSION:-$(awk 'NF {print $1; exit}' <<<"$SOURCES")}
read -r _ SUITE PACKAGE ORIG ORIG_SHA256 < <(awk -v version="$VERSION" '$1 == version' <<<"$SOURCES") \
    || { echo "$0: no pinned source for a free-threaded Python $VERSION" >&2; exit 1; }

CACHE=${VORLA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla}
NATIVE=$(free_threaded_python "$VERSION")
if [ "$ARCH" = x86_64 ]; then
    PYTHON=$NATIVE
else
    PYTHON=$(dirname "$(dirname "$NATIVE")")-$ARCH/bin/python${VERSION}t
fi
HOME_DIR=$(dirname "$(dirname "$PYTHON")")
DOWNLOAD=$CACHE/python${VERSION}t-source
STAMP=$HOME_DIR/.vorla-built
LOG=$HOME_DIR.log

# The interpreter is built again only when this script (and with it the
# source's hash) changes, the arm64 one also when the sysroot does; the build
# group is installed again only when pyproject.toml changes.
built=$(sha256sum <"$HERE/free-threaded.sh" | cut -d' ' -f1)
if [ "$ARCH" = aarch64 ]; then
    # The build Python runs the build's own scripts; it must be this
    # version's. It is current once this script is unchanged.
    bash "$HERE/free-threaded.sh" "$VERSION" >/dev/null
    SYSROOT=$(bash "$HERE/../sysroot/build.sh")
    built+=" $(cat "$SYSROOT/.vorla-sysroot")"
fi
grouped=$(sha256sum <"$PROJECT_ROOT/pyproject.toml" | cut -d' ' -f1)
if [ "$ARCH" = aarch64 ]; then
    grouped=-
fi
if [ -x "$PYTHON" ] && [ "$(sed -n 1p "$STAMP" 2>/dev/null)" = "$built" ]; then
    if [ "$(sed -n 2p "$STAMP")" != "$grouped" ]; then
        PIP_ROOT_USER_ACTION=ignore "$PYTHON" -m pip install --quiet --disable-pip-version-check \
            --group "$PROJECT_ROOT/pyproject.toml:build" >&2
        printf '%s\n' "$built" "$grouped" >"$STAMP"
    fi
    echo "$PYTHON"
    exit
fi

configure=(--disable-gil --prefix="$HOME_DIR")
if [ "$ARCH" = aarch64 ]; then
    # The checks configure cannot run on the build machine, as Debian's own
    # cross-builds answer them.
    site=$(mktemp)
    printf '%s\n' ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no ac_cv_buggy_getaddrinfo=no >"$site"
    zig=$PROJECT_ROOT/packaging/zig
    arm64_lib=$SYSROOT/usr/lib/aarch64-linux-gnu
    # zig makes -Wdate-time an error, which getbuildinfo.c's __DATE__ trips.
    configure+=(--host=aarch64-linux-gnu --build=x86_64-linux-gnu --with-build-python="$NATIVE"
        --without-ensurepip CONFIG_SITE="$site" CC="$zig/aarch64-cc" CXX="$zig/aarch64-c++"
        AR="$zig/ar" RANLIB="$zig/ranlib" CFLAGS="-O2 -Wno-date-time"
        CPPFLAGS="-I$SYSROOT/usr/include/aarch64-linux-gnu" LDFLAGS="-L$arm64_lib"
        PKG_CONFIG_LIBDIR="$arm64_lib/pkgconfig:$SYSROOT/usr/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$SYSROOT")
    quietly zig env PYTHON="$NATIVE" bash "$zig/install.sh"
else
    install_system_packages dpkg-dev xz-utils gcc make libssl-dev zlib1g-dev >&2
fi

orig_is_good() {
    [ -f "$DOWNLOAD/$ORIG" ] && echo "$ORIG_SHA256  $DOWNLOAD/$ORIG" | sha256sum --check --status
}
if ! orig_is_good; then
    rm -rf "$DOWNLOAD"
    fetch_debian_source "$SUITE" "$PACKAGE" "$DOWNLOAD" >&2
    orig_is_good || { echo "$0: $DOWNLOAD/$ORIG does not match its pinned hash" >&2; exit 1; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work" ${site:+"$site"}' EXIT
tar -xJf "$DOWNLOAD/$ORIG" -C "$work" --strip-components=1
rm -rf "$HOME_DIR"
echo "building a free-threaded Python $VERSION for $ARCH into $HOME_DIR; its output is in $LOG" >&2
install_group=(true)
if [ "$ARCH" = x86_64 ]; then
    install_group=(env PIP_ROOT_USER_ACTION=ignore "$PYTHON" -m pip install --disable-pip-version-check
        --group "$PROJECT_ROOT/pyproject.toml:build")
fi
# No optimisation passes (PGO, LTO): the tests only import into it.
if ! (cd "$work" && ./configure "${configure[@]}" && make -j"$(nproc)" && make install && "${install_group[@]}") \
    >"$LOG" 2>&1; then
    tail -n 20 "$LOG" >&2
    exit 1
fi
printf '%s\n' "$built" "$grouped" >"$STAMP"
echo "$PYTHON"
