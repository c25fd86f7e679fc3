# Shared set-up for scripts/demo and scripts/test: system packages, a Python
# 3.12 virtual environment with vorla installed, and a virtual X server.
# Sourced, not run.

set -euo pipefail

PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SYSTEM_PACKAGES=(
    g++ pkg-config binutils
    libglfw3-dev libglew-dev libgl-dev
    libgl1-mesa-dri libglx-mesa0 xvfb valgrind
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_system_packages() {
    local missing=()
    for package in "${SYSTEM_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing ${missing[*]}"
        as_root apt-get update -q
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# A usable interpreter can make a venv with pip in it and has its C headers.
USABLE_PYTHON='import ensurepip, os, sysconfig, venv
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))'

find_python312() {
    local candidate
    for candidate in "$(command -v python3.12 || true)" \
        $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -rV); do
        # pyenv's shim answers on PATH even where pyenv is not told to use 3.12.
        if [ -n "$candidate" ] && "$candidate" -c "$USABLE_PYTHON" >/dev/null 2>&1; then
            echo "$candidate"
            return
        fi
    done
    if apt-cache show python3.12-venv >/dev/null 2>&1; then
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3.12-venv python3.12-dev >&2
        command -v python3.12
        return
    fi
    echo "vorla needs Python 3.12 with its venv module and C headers: found none on PATH or under" \
        "pyenv's versions, and this system's packages have none. Install it and try again." >&2
    return 1
}

# make_venv DIR EXTRA [PIP_ARGS...]: a Python 3.12 venv in DIR with vorla[EXTRA]
# installed from this folder, built with any extra pip arguments.
make_venv() {
    local venv=$1 extra=$2
    shift 2
    if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
        local python
        python=$(find_python312)
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q "$@" "$PROJECT_ROOT[$extra]"
}

# start_xvfb: a virtual X server on a free display, stopped when the script exits.
start_xvfb() {
    local number=99
    while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
        number=$((number + 1))
    done
    Xvfb ":$number" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
    for _ in $(seq 100); do
        [ -e "/tmp/.X11-unix/X$number" ] && break
        kill -0 "$XVFB_PID" 2>/dev/null || { echo "Xvfb failed to start on :$number" >&2; return 1; }
        sleep 0.1
    done
    [ -e "/tmp/.X11-unix/X$number" ] || { echo "Xvfb did not come up on :$number" >&2; return 1; }
    export DISPLAY=":$number"
}
