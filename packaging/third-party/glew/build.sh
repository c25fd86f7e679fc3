#!/usr/bin/env bash
# Build GLEW 2.2 from Debian bookworm's source package into PREFIX, as a static,
# position-independent library that the module links in.
#   packaging/third-party/glew/build.sh PREFIX [WORKDIR]
# The compiler is CMake's default, or whatever the toolchain file named by
# CMAKE_TOOLCHAIN_FILE in the environment sets (packaging/toolchain/zig/toolchain.cmake for
# manylinux wheels). WORKDIR holds the unpacked source and the build tree; without
# it a temporary folder is used and removed.
#
# Static, so that GLEW's symbols end up local to the module (its export list keeps
# only the init function): no second libGLEW for the wheel to carry, and no other
# GLEW already loaded into the process can stand in for it.
#
# The source package is kept in glew/ of the cache folder (support/cache_dir.sh)
# and, once there, is used without any network access. It is fetched as
# ../../debian_source.sh describes, and the .dsc is checked against the hash below on
# every run.
#
# GLEW calls only libGL (its GLX functions included). With GLU and X11 left
# unfound, its CMake package asks its users to link libGL alone, and the legacy
# GL preference makes that libGL.so.1, which manylinux wheels may rely on
# (GLVND's libOpenGL.so.0 is not on that list).
#
# Installs PREFIX/include/GL/*.h, PREFIX/lib/libGLEW.a, PREFIX/lib/cmake/glew/
# (found by find_package(GLEW) through CMAKE_PREFIX_PATH),
# PREFIX/lib/pkgconfig/glew.pc and PREFIX/share/licenses/glew/LICENSE.txt.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 PREFIX [WORKDIR]" >&2
    exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
if [ $# -eq 2 ]; then
    mkdir -p "$2"
    work=$(cd "$2" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

source "$(dirname "${BASH_SOURCE[0]}")/../../debian_source.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../../support/cache_dir.sh"

suite=bookworm
version=2.2.0-4
dsc=glew_$version.dsc
dsc_sha256=6f8e13a19dd417b2b97394b27cdebec860b97266be5e4d4a2237b1325287bbc8
cache=$(cache_dir)/glew

for tool in apt-get dpkg-source cmake; do
    command -v "$tool" >/dev/null || { echo "$0 needs $tool (Debian: apt-get install apt dpkg-dev cmake)" >&2; exit 1; }
done

dsc_ok() {
    [ -f "$cache/$dsc" ] && echo "$dsc_sha256  $cache/$dsc" | sha256sum --check --status
}

mkdir -p "$cache"
if ! dsc_ok; then
    fetch_debian_source "$suite" "glew=$version" "$cache"
    dsc_ok || { echo "$0: $cache/$dsc does not match its pinned hash" >&2; exit 1; }
fi

rm -rf "$work/src" "$work/build"
# dpkg-source may warn that it cannot check the uploader's signature on the .dsc:
# apt checked the archive's signature over it when it was fetched, and the pinned
# hash covers it since.
dpkg-source --no-copy -x "$cache/$dsc" "$work/src" >/dev/null

cmake -S "$work/src/build/cmake" -B "$work/build" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_UTILS=OFF \
    -DOpenGL_GL_PREFERENCE=LEGACY \
    -DOPENGL_glu_LIBRARY= \
    -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON
cmake --build "$work/build" --target glew_s --parallel "$(nproc)"
cmake --install "$work/build"
install -D -m 644 "$work/src/LICENSE.txt" "$prefix/share/licenses/glew/LICENSE.txt"
