#!/usr/bin/env bash
# Install the pinned zig that the compiler wrappers beside this script run.
#   packaging/toolchain/zig/install.sh
# Installs into $VORLA_ZIG_HOME (default zig/ in the cache folder, cache_dir)
# from the ziglang wheel on PyPI, checked against its hash, and prints the zig
# binary's path. When that version is already there it installs nothing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../support/cache_dir.sh"

version=0.17.1
wheel_sha256=ea6cc5d87b033cf0aedfbc8f9549a908cae6c50ac31f1698188fa48a74524b54
home=${VORLA_ZIG_HOME:-$(cache_dir)/zig}
zig=$home/ziglang/zig

if [ "$(uname -m)" != x86_64 ]; then
    echo "packaging/toolchain/zig pins zig's x86_64 Linux build; this machine is $(uname -m)" >&2
    exit 1
fi
if [ ! -x "$zig" ] || [ "$("$zig" version)" != "$version" ]; then
    python=${PYTHON:-python3}
    requirements=$(mktemp)
    trap 'rm -f "$requirements"' EXIT
    echo "ziglang==$version --hash=sha256:$wheel_sha256" >"$requirements"
    rm -rf "$home"
    PIP_ROOT_USER_ACTION=ignore "$python" -m pip install -q --disable-pip-version-check --no-deps --only-binary :all: \
        --require-hashes --target "$home" -r "$requirements"
    [ "$("$zig" version)" = "$version" ]
fi
echo "$zig"
