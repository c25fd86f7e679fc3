#!/usr/bin/env bash
# Build CPython 3.13 inside the bullseye build root (bullseye-build in
# packaging/roots/roots) and print its interpreter's path. check-wheels runs
# the cp313 wheel with it in the Debian 11 roots: bullseye has glibc 2.31 and
# no Python 3.10 or later, and pyenv's interpreters need glibc 2.32 to 2.35.
#
#   packaging/cpython/bullseye.sh
#
# Installs into ${VORLA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla}/python3.13-bullseye,
# which is bound into the roots at that same path: a CPython runs from its
# prefix only. Builds again only when the source's pinned hash, this script
# or the build root's packages change; otherwise builds nothing and makes no
# network request. The source is the one source.sh pins, and the build root
# is made first when it is missing (packaging/roots/build-root, VORLA_ROOT).
# Cold, download included: about 70 s on 15 cores, 5 min on 2.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROJECT_ROOT=$(cd "$HERE/../.." && pwd)
source "$HERE/../debian_source.sh"
source "$PROJECT_ROOT/support/common.sh"
source "$HERE/source.sh"

CACHE=$(cache_dir)
mkdir -p "$CACHE"
CACHE=$(realpath "$CACHE")
PREFIX=$CACHE/python3.13-bullseye
PYTHON=$PREFIX/bin/python3.13
STAMP=$PREFIX/.vorla-built
LOG=$CACHE/python3.13-bullseye.log
BUILD_ROOT=$(root_dir bullseye-build)

install_system_packages dpkg-dev patch >&2
bash "$PROJECT_ROOT/packaging/roots/build-root" bullseye-build >&2
# shellcheck disable=SC2016 # sed's own $
wanted="source and script $(cat "$HERE/bullseye.sh" "$HERE/source.sh" "$HERE/debian-patches-left-out" | sha256sum | cut -d' ' -f1)
root $(sed -n 's/^packages-sha256 //p' "$BUILD_ROOT/.vorla-root")"

# Two builds at once would share the prefix.
exec 9>"$PREFIX.lock"
flock 9
if [ -x "$PYTHON" ] && [ "$(cat "$STAMP" 2>/dev/null)" = "$wanted" ]; then
    echo "$PYTHON"
    exit
fi

package_dir=$(cpython_source)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cpython_unpack "$package_dir" "$tree"
rm -rf "$PREFIX"
mkdir -p "$PREFIX"
echo "building Python 3.13 in $BUILD_ROOT into $PREFIX; its output is in $LOG" >&2
# Unpacked and patched here (source.sh's cpython_unpack), copied into the
# root's own /tmp and built there, which goes with it however the
# build ends; a prefix left without its stamp is built again. No optimisation
# passes (PGO, LTO), no test modules and no pip: the roots only install a
# wheel with pip run from its own wheel, and run the checks.
# shellcheck disable=SC2016 # expanded by the shell inside the root
if ! bash "$PROJECT_ROOT/packaging/roots/enter" "$BUILD_ROOT" --bind "$tree" --bind-rw "$PREFIX" -- \
    sh -c 'cp -a "$1" /tmp/cpython && cd /tmp/cpython \
        && ./configure --prefix="$2" --disable-test-modules --without-ensurepip \
        && make -j"$(nproc)" && make install' sh "$tree" "$PREFIX" >"$LOG" 2>&1; then
    tail -n 20 "$LOG" >&2
    exit 1
fi
echo "$wanted" >"$STAMP"
echo "$PYTHON"
