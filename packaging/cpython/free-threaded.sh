#!/usr/bin/env bash
# Build a free-threaded CPython 3.13 ("3.13t", configure --disable-gil) and
# print its interpreter's path. The tests load vorla into it to check that the
# module refuses a free-threaded interpreter, and build vorla with it to check
# the reverse; Debian ships no free-threaded Python to use instead.
#
#   packaging/cpython/free-threaded.sh
#
# Installs into ${VORLA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla}/python3.13t
# with scikit-build-core, pybind11, CMake and Ninja (pyproject.toml's build
# group, from its lock), so the tests can build vorla with it without build isolation. When
# that install is there and current, builds nothing and makes no network
# request. About a minute and a half on 15 cores.
#
# The source is the one source.sh pins. It installs what the build needs
# (Debian): gcc, make, libssl-dev and zlib1g-dev (pip reaches PyPI through
# ssl and unpacks wheels through zlib).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROJECT_ROOT=$(cd "$HERE/../.." && pwd)
source "$HERE/../debian_source.sh"
source "$PROJECT_ROOT/scripts/env.sh"
source "$HERE/source.sh"

CACHE=${VORLA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla}
HOME_DIR=$CACHE/python3.13t
PYTHON=$HOME_DIR/bin/python3.13t
STAMP=$HOME_DIR/.vorla-built
LOG=$CACHE/python3.13t.log

# The interpreter is built again only when this script or the source changes,
# the build group installed again only when its lock does.
LOCK=$PROJECT_ROOT/locks/pylock.build.toml
built=$(cat "$HERE/free-threaded.sh" "$HERE/source.sh" | sha256sum | cut -d' ' -f1)
grouped=$(sha256sum <"$LOCK" | cut -d' ' -f1)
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

install_system_packages dpkg-dev xz-utils gcc make libssl-dev zlib1g-dev >&2

orig=$(cpython_source)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xJf "$orig" -C "$work" --strip-components=1
rm -rf "$HOME_DIR"
echo "building a free-threaded Python 3.13 into $HOME_DIR; its output is in $LOG" >&2
# No optimisation passes (PGO, LTO): the tests only import into it.
if ! (cd "$work" && ./configure --disable-gil --prefix="$HOME_DIR" && make -j"$(nproc)" && make install \
    && install_build_group) >"$LOG" 2>&1; then
    tail -n 20 "$LOG" >&2
    exit 1
fi
printf '%s\n' "$built" "$grouped" >"$STAMP"
echo "$PYTHON"
