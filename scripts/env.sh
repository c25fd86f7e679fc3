# shellcheck shell=bash
# Shared set-up for the scripts: a supported Python, the system packages a
# script needs, and a virtual environment with vorla built from this folder.
# A second run with the environment in place makes no network request and
# rebuilds nothing unless a source changed. Sourced, not run.

source "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
# The machines with wheels, from packaging/architectures: ARCHITECTURES lists
# their names, architecture FIELD NAME prints one field of one, sysroot_dir
# and toolchain_env say where and how one is built for.
source "$PROJECT_ROOT/packaging/architecture.sh"

# What building vorla from source needs, and what the test suite adds: on
# Xvfb, and for its Wayland cases; all of it for the whole suite. The lists
# are files of packaging/roots, as the roots that hold them name them
# (packaging/roots/roots).
# shellcheck disable=SC2034 # used by the scripts that source this file
mapfile -t BUILD_PACKAGES < <(package_list "$PROJECT_ROOT/packaging/roots/packages-source")
# shellcheck disable=SC2034
mapfile -t X_TEST_PACKAGES < <(package_list "$PROJECT_ROOT/packaging/roots/packages-test-x")
# shellcheck disable=SC2034
mapfile -t WAYLAND_TEST_PACKAGES < <(package_list "$PROJECT_ROOT/packaging/roots/packages-test-wayland")
# shellcheck disable=SC2034
TEST_PACKAGES=("${X_TEST_PACKAGES[@]}" "${WAYLAND_TEST_PACKAGES[@]}")

# The wheel checks of packaging/checks run as modules of the package checks
# (python -m checks.NAME) with this environment: the project's folder
# (support) and packaging/ (checks, roots) as the import path, packaging
# itself being PyPI's packaging, which pip and auditwheel import; and, as
# for a script, not the caller's folder (PYTHONSAFEPATH).
# shellcheck disable=SC2034
CHECKS_ENV=("PYTHONPATH=$PROJECT_ROOT:$PROJECT_ROOT/packaging" PYTHONSAFEPATH=1)

# The command line of this run, as one_run_at_a_time names it to another.
RUN_COMMAND="$0${*:+ $*}"

# one_run_at_a_time ENVIRONMENT: wait, saying so, while another run in this
# clone uses ENVIRONMENT (.venv, and what is built into it: build/release for
# scripts/demo and scripts/test), then hold it until this run ends. Two runs
# making one venv or configuring one build folder at once break both. The lock
# is flock's on build/ENVIRONMENT.lock, which the kernel drops with the last
# process of the run, however it ends; the file names the run holding it.
one_run_at_a_time() {
    local lock=$PROJECT_ROOT/build/$1.lock
    exec {RUN_LOCK}>>"$lock"
    if ! flock --nonblock "$RUN_LOCK"; then
        echo "$0: waiting for the other run in this clone that uses $1 to end:" \
            "$(cat "$lock" 2>/dev/null || echo "its command line is not known yet")" >&2
        flock "$RUN_LOCK"
    fi
    echo "$RUN_COMMAND (pid $$, since $(date '+%F %T'))" >"$lock"
}

# The version the scripts build with when it is there.
PREFERRED_PYTHON=3.12
SUPPORTED_PYTHONS="${SUPPORTED_VERSIONS[0]} to ${SUPPORTED_VERSIONS[-1]}"

# Prints "3.12", or "3.13t" in a free-threaded interpreter.
VERSION_WITH_ABI='import sys, sysconfig
print("%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))'

# find_python: set FOUND_PYTHON to the interpreter to build with, and
# PYTHON_PACKAGES to the Debian packages it still needs. The preferred version
# first, then the newest supported version on PATH or under pyenv, then the
# system's python3, which may need its venv and headers packages.
find_python() {
    local version candidate system_version i
    PYTHON_PACKAGES=()
    if FOUND_PYTHON=$(python_for "$PREFERRED_PYTHON"); then
        return
    fi
    for ((i = ${#SUPPORTED_VERSIONS[@]} - 1; i >= 0; i--)); do
        version=${SUPPORTED_VERSIONS[i]}
        if [ "$version" != "$PREFERRED_PYTHON" ] && FOUND_PYTHON=$(python_for "$version"); then
            return
        fi
    done
    candidate=$(command -v python3 || true)
    if [ -z "$candidate" ] && command -v apt-get >/dev/null; then
        # A minimal Debian or Ubuntu (a container image, mmdebstrap's minbase)
        # has no python3 at all: its own comes with these, and ensure_venv
        # checks that it is a supported one once they are installed.
        FOUND_PYTHON=/usr/bin/python3
        PYTHON_PACKAGES=(python3-venv python3-dev)
        return
    fi
    system_version=$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)
    if [ -n "$system_version" ] && [[ " ${SUPPORTED_VERSIONS[*]} " == *" $system_version "* ]]; then
        FOUND_PYTHON=$candidate
        usable_python "$candidate" || PYTHON_PACKAGES=("python$system_version-venv" "python$system_version-dev")
        return
    fi
    {
        echo "vorla needs CPython $SUPPORTED_PYTHONS with its venv module and C headers; found none on PATH," \
            "under pyenv's versions or as the system's python3${system_version:+ (which is $system_version)}."
        python_advice
    } >&2
    return 1
}

# python_advice: how to get a supported Python here, naming the newest one
# apt knows of, if any.
python_advice() {
    local i version sudo=
    [ "$(id -u)" -eq 0 ] || sudo="sudo "
    for ((i = ${#SUPPORTED_VERSIONS[@]} - 1; i >= 0; i--)); do
        version=${SUPPORTED_VERSIONS[i]}
        if apt-cache show --no-all-versions "python$version-venv" "python$version-dev" >/dev/null 2>&1; then
            echo "Install Python $version with '${sudo}apt-get install python$version-venv python$version-dev'" \
                "and run $0 again."
            return
        fi
    done
    echo "Install the packages python3.X-venv and python3.X-dev for one of these versions, if your distribution" \
        "has one (Debian 11 and Ubuntu 20.04 do not), or build one with pyenv (https://github.com/pyenv/pyenv)," \
        "for instance 'pyenv install $PREFERRED_PYTHON', and run $0 again: it looks under pyenv's versions."
}

# ensure_venv DIR [VERSION] [-- PACKAGE...]: a virtual environment in DIR, of
# Python VERSION ("3.12", or "3.13t" for a free-threaded one) when given,
# otherwise of a supported Python found as
# find_python finds it, and the Debian packages named after --. Those and the
# ones the interpreter still needs are asked for in one list, before anything
# is made. An environment whose making was stopped (Ctrl+C while ensurepip
# ran) lacks the mark made_venv leaves, and is made again.
ensure_venv() {
    local venv=$1 version="" python=""
    shift
    if [ $# -gt 0 ] && [ "$1" != -- ]; then
        version=$1
        shift
    fi
    [ "${1:-}" != -- ] || shift
    PYTHON_PACKAGES=()
    if ! made_venv "$venv" || ! usable_python "$venv/bin/python" \
        || { [ -n "$version" ] && [ "$("$venv/bin/python" -c "$VERSION_WITH_ABI")" != "$version" ]; }; then
        if [ -n "$version" ]; then
            python=$(python_for "$version") || { echo "no usable Python $version found" >&2; return 1; }
        else
            find_python || return 1
            python=$FOUND_PYTHON
        fi
    fi
    install_system_packages "${PYTHON_PACKAGES[@]}" "$@" || return 1
    [ -n "$python" ] || return 0
    if ! usable_python "$python"; then
        local found
        found=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)
        if [ -n "$found" ] && [[ " ${SUPPORTED_VERSIONS[*]} " != *" $found "* ]]; then
            {
                echo "$python is Python $found; vorla needs CPython $SUPPORTED_PYTHONS."
                python_advice
            } >&2
        else
            echo "$python still lacks its venv module or C headers after installing ${PYTHON_PACKAGES[*]}" >&2
        fi
        return 1
    fi
    make_venv "$python" "$venv"
}

# make_venv PYTHON DIR: a new virtual environment of PYTHON in DIR, marked as
# whole once venv and ensurepip are done; made_venv DIR: whether DIR is one.
make_venv() {
    rm -rf "$2"
    quietly "making $2" "$1" -m venv "$2" || return 1
    touch "$2/.vorla-venv"
}
made_venv() {
    [ -f "$1/.vorla-venv" ]
}

# display_opens PYTHON: whether the X display DISPLAY names opens, asked of
# libX11 as GLFW asks it; if not, say which display failed and how to draw on
# a virtual X server instead. A display that no longer answers (an ssh -X
# session that has ended leaves one in DISPLAY) would otherwise make the
# routine return -1 without a word.
display_opens() {
    timeout 20 "$1" -c 'import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
display = x11.XOpenDisplay(None)
sys.exit(0 if display and x11.XCloseDisplay(display) == 0 else 1)' && return
    {
        echo "$0: cannot open the X display \"$DISPLAY\" that DISPLAY names (a display of an ssh -X session" \
            "that has ended, or one this user may not use)."
        echo "To draw on a virtual X server of its own instead, and save the picture, run it without DISPLAY:"
        echo "  env -u DISPLAY bash $0"
    } >&2
    return 1
}

# install_groups DIR GROUP...: the dependency groups of pyproject.toml in DIR's
# environment, from their lock locks/pylock.GROUP-GROUP....toml (the groups in
# the order given; scripts/lock exports it from uv.lock), whose every file pip
# checks against its sha256. The stamp in DIR lists each lock installed there
# with its hash; pip runs only for a lock not installed yet or changed since.
install_groups() {
    local venv=$1 name lock line
    shift
    name=$(IFS=-; echo "$*")
    lock=$PROJECT_ROOT/locks/pylock.$name.toml
    if [ ! -f "$lock" ]; then
        echo "no lock for the dependency groups $*: $lock is missing; bash scripts/lock $name makes it" >&2
        return 1
    fi
    line="pylock.$name.toml $(fingerprint "$lock")"
    grep -qxF "$line" "$venv/.vorla-groups" 2>/dev/null && return
    install_locked_pip "$venv/bin/python" || return 1
    quietly "installing the $* dependencies from $lock" "$venv/bin/python" -m pip install --disable-pip-version-check \
        -r "$lock" || return 1
    { grep -vF "pylock.$name.toml " "$venv/.vorla-groups" 2>/dev/null || true; echo "$line"; } >"$venv/.vorla-groups.new"
    mv "$venv/.vorla-groups.new" "$venv/.vorla-groups"
}

# build_vorla DIR NAME [PIP_ARGS...]: vorla built from this folder into DIR's
# environment, in build/NAME so a changed source recompiles only what it
# affects; skipped when no source or argument changed since the last build.
build_vorla() {
    local venv=$1 name=$2 stamp wanted build=$PROJECT_ROOT/build/$2 interpreter
    shift 2
    stamp="$venv/.vorla-build"
    wanted="$* $(cd "$PROJECT_ROOT" && fingerprint CMakeLists.txt pyproject.toml module demos)"
    if [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ]; then
        return
    fi
    # The build folder of another interpreter (the environment was made again
    # with another Python, perhaps by another user) starts afresh: its
    # compiler's records name that one's headers, which this user may not
    # even be allowed to read.
    interpreter=$("$venv/bin/python" -c 'import sys, sysconfig; print(sys.base_prefix, sysconfig.get_paths()["include"])')
    if [ "$(cat "$build/.vorla-interpreter" 2>/dev/null)" != "$interpreter" ]; then
        rm -rf "$build"
        mkdir -p "$build"
        echo "$interpreter" >"$build/.vorla-interpreter"
    fi
    echo "building vorla"
    quietly "building vorla" "$venv/bin/python" -m pip install --no-build-isolation --no-deps --force-reinstall \
        -Cbuild-dir="$build" "$@" "$PROJECT_ROOT" || return 1
    echo "$wanted" >"$stamp"
}

# on_xvfb PYTHON COMMAND...: run COMMAND from the project's folder on a
# virtual X server of its own, stopped when the command ends.
on_xvfb() {
    local python=$1
    shift
    (cd "$PROJECT_ROOT" && "$python" -m support.xvfb -- "$@")
}
