#!/usr/bin/env bash
# Build a free-threaded CPython ("3.13t", configure --disable-gil) and print
# its interpreter's path. scripts/wheel builds the cp3Xt wheels with it, the
# tests build vorla with it and load vorla into it, and scripts/check-wheels
# runs the wheels in it; Debian ships no free-threaded Python to use instead.
#
#   packaging/cpython/free-threaded.sh [VERSION] [--arch ARCH]
#
# VERSION is one of source.sh's CPYTHON_SOURCES (default: the first). --arch
# ARCH, another machine of packaging/architectures than the build machine
# (aarch64), cross-builds its interpreter with zig against its sysroot
# (../toolchain/sysroot), with the build machine's one (built first) as the
# build Python; it runs only emulated (../roots/emulate), where check-wheels
# runs it. It has
# zlib and ctypes but no ssl: the checks install into it without an index.
#
# Installs into ${VORLA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla}/python3.13t
# (python3.13t-aarch64 for aarch64) at that path, since CPython runs from where
# it was installed. The build machine's one gets scikit-build-core, pybind11, CMake and
# Ninja (pyproject.toml's build group, from its lock), so the tests can build vorla with it
# without build isolation. When that install is there and current, builds
# nothing and makes no network request. About a minute and a half on 15
# cores, and three minutes more for arm64.
#
# The source is the one source.sh pins for VERSION, with Debian's patches
# (source.sh's cpython_unpack). It installs what the build needs (Debian): gcc,
# make, patch, libssl-dev and zlib1g-dev (pip reaches PyPI through ssl and
# unpacks wheels through zlib).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROJECT_ROOT=$(cd "$HERE/../.." && pwd)
source "$HERE/../debian_source.sh"
source "$PROJECT_ROOT/support/common.sh"
source "$HERE/../architecture.sh"
source "$HERE/source.sh"

usage() {
    echo "usage: packaging/cpython/free-threaded.sh [VERSION] [--arch ARCH]," \
        "ARCH one of packaging/architectures but $BUILD_MACHINE" >&2
    exit 2
}
VERSION=
ARCH=$BUILD_MACHINE
while [ $# -gt 0 ]; do
    case "$1" in
    --arch)
        if [ "${2:-$BUILD_MACHINE}" = "$BUILD_MACHINE" ] || ! architecture debian "$2" >/dev/null 2>&1; then usage; fi
        ARCH=$2
        shift 2 ;;
    3.*) [ -z "$VERSION" ] || usage; VERSION=$1; shift ;;
    *) usage ;;
    esac
done
cpython_pin ${VERSION:+"$VERSION"} || exit 1
VERSION=$CPYTHON_VERSION

NATIVE=$(free_threaded_python "$VERSION")
if [ "$ARCH" = "$BUILD_MACHINE" ]; then
    PYTHON=$NATIVE
else
    PYTHON=$(dirname "$(dirname "$NATIVE")")-$ARCH/bin/python${VERSION}t
fi
HOME_DIR=$(dirname "$(dirname "$PYTHON")")
STAMP=$HOME_DIR/.vorla-built
LOG=$HOME_DIR.log

# The interpreter is built again only when this script or the source changes,
# another machine's also when its sysroot does; the build group is installed again
# only when its lock changes.
LOCK=$PROJECT_ROOT/locks/pylock.build.toml
built="$(cat "$HERE/free-threaded.sh" "$HERE/source.sh" "$HERE/debian-patches-left-out" | sha256sum | cut -d' ' -f1)"
if [ "$ARCH" != "$BUILD_MACHINE" ]; then
    # The build Python runs the build's own scripts; it must be this
    # version's. It is current once this script is unchanged.
    bash "$HERE/free-threaded.sh" "$VERSION" >/dev/null
    SYSROOT=$(bash "$HERE/../toolchain/sysroot/build.sh" "$ARCH")
    built+=" $(cat "$SYSROOT/.vorla-sysroot")"
fi
grouped=$(sha256sum <"$LOCK" | cut -d' ' -f1)
if [ "$ARCH" != "$BUILD_MACHINE" ]; then
    grouped=-
fi
# install_build_group: the locked pip (the interpreter's own may be too old to
# read a lock), then the build group.
install_build_group() {
    install_locked_pip "$PYTHON" \
        && PIP_ROOT_USER_ACTION=ignore "$PYTHON" -m pip install --quiet --disable-pip-version-check -r "$LOCK"
}
if [ -x "$PYTHON" ] && [ "$(sed -n 1p "$STAMP" 2>/dev/null)" = "$built" ]; then
    if [ "$(sed -n 2p "$STAMP")" != "$grouped" ]; then
        install_build_group >&2
        printf '%s\n' "$built" "$grouped" >"$STAMP"
    fi
    echo "$PYTHON"
    exit
fi

configure=(--disable-gil --prefix="$HOME_DIR")
if [ "$ARCH" != "$BUILD_MACHINE" ]; then
    # The checks configure cannot run on the build machine, as Debian's own
    # cross-builds answer them.
    site=$(mktemp)
    printf '%s\n' ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no ac_cv_buggy_getaddrinfo=no >"$site"
    zig=$PROJECT_ROOT/packaging/toolchain/zig
    triplet=$(architecture zig_target "$ARCH")
    foreign_lib=$SYSROOT/usr/lib/$triplet
    # What the compiler wrappers build for, and, for configure's own runs of
    # them, with.
    while read -r variable; do export "${variable?}"; done < <(toolchain_env "$ARCH")
    # zig makes -Wdate-time an error, which getbuildinfo.c's __DATE__ trips.
    configure+=(--host="$triplet" --build="$(architecture zig_target "$BUILD_MACHINE")" --with-build-python="$NATIVE"
        --without-ensurepip CONFIG_SITE="$site" CC="$zig/cc" CXX="$zig/c++"
        AR="$zig/ar" RANLIB="$zig/ranlib" CFLAGS="-O2 -Wno-date-time"
        CPPFLAGS="-I$SYSROOT/usr/include/$triplet" LDFLAGS="-L$foreign_lib"
        PKG_CONFIG_LIBDIR="$foreign_lib/pkgconfig:$SYSROOT/usr/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$SYSROOT")
    quietly zig env PYTHON="$NATIVE" bash "$zig/install.sh"
else
    install_system_packages dpkg-dev xz-utils gcc make patch libssl-dev zlib1g-dev >&2
fi

package_dir=$(cpython_source)

work=$(mktemp -d)
trap 'rm -rf "$work" ${site:+"$site"}' EXIT
cpython_unpack "$package_dir" "$work"
rm -rf "$HOME_DIR"
echo "building a free-threaded Python $VERSION for $ARCH into $HOME_DIR; its output is in $LOG" >&2
install_group=(true)
if [ "$ARCH" = "$BUILD_MACHINE" ]; then
    install_group=(install_build_group)
fi
# No optimisation passes (PGO, LTO): the tests only import into it.
if ! (cd "$work" && ./configure "${configure[@]}" && make -j"$(nproc)" && make install && "${install_group[@]}") \
    >"$LOG" 2>&1; then
    tail -n 20 "$LOG" >&2
    exit 1
fi
printf '%s\n' "$built" "$grouped" >"$STAMP"
echo "$PYTHON"
