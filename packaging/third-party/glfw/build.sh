#!/usr/bin/env bash
# Build GLFW (GLFW_VERSION below) as a shared library with both the X11 and the Wayland backend,
# from Debian's source package, with the patches in patches/, and install it
# into PREFIX, where CMAKE_PREFIX_PATH=PREFIX finds it for find_package(glfw3).
#
#   packaging/third-party/glfw/build.sh PREFIX [WORKDIR]
#
# WORKDIR (default glfw/ of the cache folder, support/cache_dir.sh) keeps the verified source download, so
# a later run makes no network request, and holds the unpacked tree and the
# build. The download is trixie's source package, fetched as
# ../../debian_source.sh describes; the upstream tarball is also checked against
# the hash below, on every run. Debian's
# packaging of 3.4 changes no source (its debian/ carries no patches, only build
# flags), so the upstream tarball is built as released, plus patches/*.patch in
# order. packaging/third-party/sbom.py and support/facts.py read the pins below.
#
# Environment:
#   CMAKE_TOOLCHAIN_FILE  passed on to cmake when set
#   GLFW_CMAKE_ARGS       extra cmake arguments, split on spaces
#                         (e.g. -DRT_LIBRARY=rt with a cross toolchain)
#   CMAKE                 the cmake to run (default: cmake on PATH)
#
# Build needs (Debian): apt, cmake, a C compiler, pkg-config, patch,
# libwayland-dev (wayland-scanner comes with libwayland-bin), libxkbcommon-dev,
# libx11-dev, libxrandr-dev, libxinerama-dev, libxcursor-dev, libxi-dev,
# libxext-dev. Ninja is used when present.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 PREFIX [WORKDIR]" >&2
    exit 2
fi

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/../../debian_source.sh"
source "$HERE/../../../support/cache_dir.sh"
PREFIX=$(realpath -m "$1")
WORKDIR=$(realpath -m "${2:-$(cache_dir)/glfw}")
CMAKE=${CMAKE:-cmake}

# The release, and the Debian suite and revision of its source package. The
# library file is named by the release's major.minor (libglfw.so.3.4).
GLFW_VERSION=3.4
GLFW_SUITE=trixie
GLFW_DEBIAN_REVISION=3
ORIG_SHA256=c038d34200234d071fae9345bc455e4a8f2f544ab60150765d7704e08f3dac01
ORIG=glfw3_$GLFW_VERSION.orig.tar.gz
DOWNLOAD="$WORKDIR/download"

orig_is_good() {
    [ -f "$DOWNLOAD/$ORIG" ] && echo "$ORIG_SHA256  $DOWNLOAD/$ORIG" | sha256sum --check --status
}

fetch_source() {
    rm -rf "$DOWNLOAD"
    fetch_debian_source "$GLFW_SUITE" "glfw3=$GLFW_VERSION-$GLFW_DEBIAN_REVISION" "$DOWNLOAD"
    if ! orig_is_good; then
        echo "$DOWNLOAD/$ORIG is missing or is not the GLFW $GLFW_VERSION release this script expects" >&2
        exit 1
    fi
}

# wayland_notices DIR: the notices of the protocol files in DIR (GLFW's
# deps/wayland), in the order of their names. The Wayland backend compiles the
# code wayland-scanner generates from them, which is under each file's notice
# (MIT), so the wheels ship these with GLFW's own licence. XML's escapes are
# undone.
wayland_notices() {
    local name
    echo "GLFW's Wayland backend compiles the code that wayland-scanner generates from"
    echo "these protocol files of its deps/wayland, each under the notice it carries."
    find "$1" -name '*.xml' -printf '%f\n' | LC_ALL=C sort | while read -r name; do
        printf '\n== deps/wayland/%s\n\n' "$name"
        sed -n '/<copyright>/,/<\/copyright>/{/copyright>/d;s/^    //;s/[[:space:]]*$//;s/&lt;/</g;s/&gt;/>/g;s/&amp;/\&/g;p}' "$1/$name"
    done
}

orig_is_good || fetch_source

SRC="$WORKDIR/src"
BUILD="$WORKDIR/build"
rm -rf "$SRC" "$BUILD"
mkdir -p "$SRC"
tar -xzf "$DOWNLOAD/$ORIG" -C "$SRC" --strip-components=1
shopt -s nullglob
for patch in "$HERE"/patches/*.patch; do
    patch -d "$SRC" -p1 --forward --quiet <"$patch"
done

cmake_args=(
    -S "$SRC" -B "$BUILD"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$PREFIX"
    -DCMAKE_INSTALL_LIBDIR=lib
    -DBUILD_SHARED_LIBS=ON
    -DGLFW_BUILD_X11=ON
    -DGLFW_BUILD_WAYLAND=ON
    -DGLFW_BUILD_EXAMPLES=OFF
    -DGLFW_BUILD_TESTS=OFF
    -DGLFW_BUILD_DOCS=OFF
    # No debug info, and no build folder in what is left: the wheels name the
    # library by a hash of its bytes, which must not depend on where it was built.
    -DCMAKE_C_FLAGS="${CFLAGS:-} -g0 -ffile-prefix-map=$WORKDIR=/glfw"
)
if command -v ninja >/dev/null; then
    cmake_args+=(-G Ninja)
fi
if [ -n "${CMAKE_TOOLCHAIN_FILE:-}" ]; then
    cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN_FILE")
fi
# shellcheck disable=SC2206 # split on purpose
cmake_args+=(${GLFW_CMAKE_ARGS:-})

"$CMAKE" "${cmake_args[@]}"
"$CMAKE" --build "$BUILD" --parallel
"$CMAKE" --install "$BUILD"
install -D -m 644 "$SRC/LICENSE.md" "$PREFIX/share/licenses/glfw/LICENSE.md"
wayland_notices "$SRC/deps/wayland" >"$PREFIX/share/licenses/glfw/wayland-protocols.txt"
