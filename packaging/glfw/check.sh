#!/usr/bin/env bash
# Check a GLFW that build.sh installed into PREFIX, on a fresh Xvfb and a fresh
# headless weston:
#   - the library needs nothing but libc and libm at load time;
#   - on X11 with no Wayland in the environment it chooses X11, draws, and
#     prints nothing on stderr;
#   - a stale _NET_SUPPORTING_WM_CHECK neither aborts nor costs the program
#     its X error handler;
#   - with WAYLAND_DISPLAY set it chooses Wayland, also on a compositor with
#     no seat, and draws; with DISPLAY set as well it still chooses Wayland.
#
#   packaging/glfw/check.sh PREFIX
#
# Needs cc, libgl-dev, libx11-dev, xvfb, weston. In a chroot, run it under
# `unshare --net`: X's abstract sockets are shared with the host otherwise.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 PREFIX" >&2
    exit 2
fi
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PREFIX=$(realpath "$1")
SCRATCH=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

failures=0
pass() { echo "ok   $1"; }
fail() {
    echo "FAIL $1" >&2
    failures=$((failures + 1))
}

needed=$(readelf -d "$PREFIX/lib/libglfw.so.3" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if [ "$needed" = "libc.so.6 libm.so.6 " ]; then
    pass "libglfw.so.3 needs only libc and libm"
else
    fail "libglfw.so.3 needs: $needed"
fi

cc -std=c99 -O1 -o "$SCRATCH/check" "$HERE/check.c" -I"$PREFIX/include" -L"$PREFIX/lib" \
    -Wl,-rpath,"$PREFIX/lib" -lglfw -lGL -lX11

# run NAME EXPECTED_STDOUT EXPECT_QUIET [ENV...] -- ARGS: one bounded run of the check program.
run() {
    local name=$1 expected=$2 quiet=$3
    shift 3
    local env=()
    while [ "$1" != -- ]; do
        env+=("$1")
        shift
    done
    shift
    local status=0
    env "${env[@]}" timeout 60 "$SCRATCH/check" "$@" >"$SCRATCH/out" 2>"$SCRATCH/err" || status=$?
    local out
    out=$(tr '\n' ';' <"$SCRATCH/out")
    if [ "$status" -ne 0 ] || [ "$out" != "$expected" ]; then
        fail "$name: exit $status, stdout [$out], stderr [$(tr '\n' ';' <"$SCRATCH/err")]"
    elif [ "$quiet" = quiet ] && [ -s "$SCRATCH/err" ]; then
        fail "$name: stderr [$(tr '\n' ';' <"$SCRATCH/err")]"
    elif [ "$quiet" = quiet ]; then
        pass "$name, stderr empty"
    else
        pass "$name"
    fi
}

wait_for_file() {
    for _ in $(seq 100); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$SCRATCH/display" >/dev/null 2>&1 &
PIDS+=($!)
wait_for_file "$SCRATCH/display" || { fail "Xvfb did not start"; exit 1; }
x_display=":$(head -n 1 "$SCRATCH/display")"

no_wayland=(-u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u XDG_RUNTIME_DIR -u XDG_SESSION_TYPE)
run "X11 chosen and drawn without Wayland in the environment" "platform x11;drawn yes;" quiet \
    "${no_wayland[@]}" DISPLAY="$x_display" -- draw
run "X11 with a stale _NET_SUPPORTING_WM_CHECK" "window opened, error handler kept;" quiet \
    "${no_wayland[@]}" DISPLAY="$x_display" -- stale-wm

runtime="$SCRATCH/runtime"
mkdir -m 700 "$runtime"
XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --socket=check \
    >"$SCRATCH/weston.log" 2>&1 &
PIDS+=($!)
wait_for_socket() {
    for _ in $(seq 100); do
        [ -S "$runtime/check" ] && return 0
        sleep 0.1
    done
    return 1
}
wait_for_socket || { fail "weston did not start: $(tail -n 3 "$SCRATCH/weston.log")"; exit 1; }

# libdecor without its plugins says so on stderr; that is the machine's, not GLFW's.
run "Wayland chosen and drawn on a compositor without a seat" "platform wayland;drawn yes;" noisy \
    -u DISPLAY -u XDG_SESSION_TYPE XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=check -- draw
run "Wayland chosen over X11 when both are named" "platform wayland;drawn yes;" noisy \
    -u XDG_SESSION_TYPE DISPLAY="$x_display" XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=check -- draw

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
