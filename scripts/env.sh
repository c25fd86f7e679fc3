# shellcheck shell=bash
# Shared set-up for the scripts: a supported Python, the system packages a
# script needs, and a virtual environment with vorla built from this folder.
# A second run with the environment in place makes no network request and
# rebuilds nothing unless a source changed. Sourced, not run.

set -euo pipefail

PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The supported CPython minor versions, oldest first, from pyproject.toml's
# classifiers (support/versions.py reads the same lines).
mapfile -t SUPPORTED_VERSIONS < <(sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",\{0,1\} *$/\1/p' \
    "$PROJECT_ROOT/pyproject.toml" | sort -t. -k2,2n -u)
SUPPORTED_PYTHONS="${SUPPORTED_VERSIONS[0]} to ${SUPPORTED_VERSIONS[-1]}"
# The minor versions whose free-threaded builds ("3.13t") get wheels, from
# pyproject.toml's [tool.vorla] free-threaded list (support/versions.py too).
# shellcheck disable=SC2034 # used by the scripts that source this file
mapfile -t FREE_THREADED_VERSIONS < <(sed -n 's/^free-threaded *= *\[\(.*\)\]/\1/p' "$PROJECT_ROOT/pyproject.toml" \
    | grep -o '3\.[0-9]*' | sort -t. -k2,2n -u)
# The version the scripts build with when it is there.
PREFERRED_PYTHON=3.12
# Output of apt and pip goes here; a failing step shows its last lines and names it.
SETUP_LOG="$PROJECT_ROOT/build/setup.log"
mkdir -p "$(dirname "$SETUP_LOG")"

# What building vorla from source needs, and what the scripts add to it.
# shellcheck disable=SC2034 # used by the scripts that source this file
BUILD_PACKAGES=(g++ pkg-config libglfw3-dev libglew-dev libgl-dev libx11-dev libxrandr-dev libgl1-mesa-dri libglx-mesa0)
# What the test suite adds: on Xvfb, and for its Wayland cases, which run only
# where vorla's GLFW can serve them (support/glfw.py); all of it for the
# whole suite.
# shellcheck disable=SC2034
X_TEST_PACKAGES=(gcc binutils valgrind xvfb)
# shellcheck disable=SC2034
WAYLAND_TEST_PACKAGES=(weston sway)
# shellcheck disable=SC2034
TEST_PACKAGES=("${X_TEST_PACKAGES[@]}" "${WAYLAND_TEST_PACKAGES[@]}")
# What packaging/root/build-root makes and enters the Debian roots with;
# arch-test and qemu-user-static for the emulated arm64 ones.
# shellcheck disable=SC2034
ROOT_PACKAGES=(mmdebstrap bubblewrap arch-test qemu-user-static)

# free_threaded_python VERSION: where packaging/cpython/free-threaded.sh puts
# the free-threaded interpreter of VERSION ("3.13").
free_threaded_python() {
    echo "${VORLA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla}/python$1t/bin/python$1t"
}

# root_dir NAME: where build-root keeps root NAME of packaging/root/roots, the
# clean one at $VORLA_ROOT and the others beside it.
root_dir() {
    local clean=${VORLA_ROOT:-/var/tmp/vorla-root}
    if [ "$1" = clean ]; then echo "$clean"; else echo "$clean-$1"; fi
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# quietly WHAT COMMAND...: run COMMAND with its output in the log. When it
# fails, the last lines of its own output go to stderr, since the cause (sudo
# without a terminal, a package apt cannot find) is usually among them.
quietly() {
    local what=$1 start
    shift
    echo "== $what: $*" >>"$SETUP_LOG"
    start=$(($(stat -c %s "$SETUP_LOG") + 1))
    if ! "$@" >>"$SETUP_LOG" 2>&1; then
        {
            echo "$what failed; the end of its output (all of it is in $SETUP_LOG):"
            tail -c "+$start" "$SETUP_LOG" | tail -n 15 | sed 's/^/    /'
        } >&2
        return 1
    fi
}

# package_purpose PACKAGE: why the scripts install PACKAGE, in a few words.
package_purpose() {
    local version=${1#python}
    case $1 in
    python3*-venv | python3*-dev) echo "the venv module and C headers of Python ${version%-*}, for vorla's virtual environment" ;;
    libgl1-mesa-dri | libglx-mesa0) echo "Mesa's OpenGL driver, which draws without a GPU" ;;
    xvfb) echo "a virtual X server to open the windows on" ;;
    weston | sway) echo "Wayland compositors the tests open windows on, since vorla's GLFW has Wayland" ;;
    gcc | binutils | valgrind) echo "tools the tests build and run programs with" ;;
    *) echo "the compiler, tools and development files vorla is built with" ;;
    esac
}

# tell_packages PACKAGE...: list the packages by what they are for.
tell_packages() {
    local package other purpose listed=
    for package in "$@"; do
        purpose=$(package_purpose "$package")
        [[ $listed == *"|$purpose|"* ]] && continue
        listed+="|$purpose|"
        printf '  %s:' "$purpose"
        for other in "$@"; do
            if [ "$(package_purpose "$other")" = "$purpose" ]; then printf ' %s' "$other"; fi
        done
        echo
    done
}

# apt_install PACKAGE...: install the packages, saying first what they are and
# that sudo may ask for a password. When sudo is missing or refuses (the user
# is not in the sudoers file, or there is no terminal to ask the password
# on), say to ask an administrator for exactly these packages.
APT_UPDATED=
apt_install() {
    local sudo="" ask_admin
    [ "$(id -u)" -eq 0 ] || sudo="sudo "
    ask_admin="ask an administrator to install exactly these packages"
    ask_admin+=" ('apt-get update && apt-get install $*' as root), then run $0 again."
    echo "$0 needs these Debian packages, which are not installed:"
    tell_packages "$@"
    if [ -n "$sudo" ] && ! command -v sudo >/dev/null; then
        echo "Installing them takes root, and sudo is not installed: $ask_admin" >&2
        return 1
    fi
    if [ -n "$sudo" ]; then
        echo "Installing them takes root: sudo may ask for your password."
        # sudo -v asks for the password, if at all, before any apt output, and
        # tells sudo's refusal apart from apt's failures.
        if ! quietly "sudo" sudo -v; then
            echo "sudo refused: $ask_admin" >&2
            return 1
        fi
    fi
    echo "Installing them with ${sudo}apt-get."
    if { [ -n "$APT_UPDATED" ] || quietly "apt-get update" as_root apt-get update; } \
        && quietly "apt-get install" as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y --no-install-recommends "$@"; then
        APT_UPDATED=1
        return
    fi
    echo "Install them yourself with '${sudo}apt-get update && ${sudo}apt-get install $*' and run $0 again." >&2
    return 1
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

install_system_packages() {
    local package missing=()
    for package in "$@"; do
        installed "$package" || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        apt_install "${missing[@]}"
    fi
}

# A usable interpreter is a supported CPython that can make a venv with pip in
# it and has its C headers.
USABLE_PYTHON='import ensurepip, os, sys, sysconfig, venv
assert sys.implementation.name == "cpython" and "%d.%d" % sys.version_info[:2] in sys.argv[1:]
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))'

# Prints "3.12", or "3.13t" in a free-threaded interpreter.
VERSION_WITH_ABI='import sys, sysconfig
print("%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))'

usable_python() {
    [ -n "$1" ] && "$1" -c "$USABLE_PYTHON" "${SUPPORTED_VERSIONS[@]}" >/dev/null 2>&1
}

# python_for VERSION: print a usable python3.N from PATH or pyenv's versions;
# for "3.Nt", the free-threaded one packaging/cpython/free-threaded.sh built.
python_for() {
    local version=$1 candidate
    if [[ $version == *t ]]; then
        candidate=$(free_threaded_python "${version%t}")
        usable_python "$candidate" && echo "$candidate"
        return
    fi
    # pyenv's shims answer on PATH even for versions pyenv is not told to use.
    for candidate in "$(command -v "python$version" || true)" \
        $(find "${PYENV_ROOT:-$HOME/.pyenv}/versions" -maxdepth 3 -path "*/$version.*/bin/python$version" \
            2>/dev/null | sort -rV); do
        if usable_python "$candidate"; then
            echo "$candidate"
            return
        fi
    done
    return 1
}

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
# is made.
ensure_venv() {
    local venv=$1 version="" python=""
    shift
    if [ $# -gt 0 ] && [ "$1" != -- ]; then
        version=$1
        shift
    fi
    [ "${1:-}" != -- ] || shift
    PYTHON_PACKAGES=()
    if ! usable_python "$venv/bin/python" \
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
        echo "$python still lacks its venv module or C headers after installing ${PYTHON_PACKAGES[*]}" >&2
        return 1
    fi
    rm -rf "$venv"
    quietly "making $venv" "$python" -m venv "$venv"
}

# fingerprint PATH...: one hash of the names and contents of the files under the paths.
fingerprint() {
    find "$@" -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

# locked_pip: pip's line for a requirements file, pinned to the version and
# the wheel's hash that locks/pylock.pip.toml gives: the pip an environment
# comes with may be too old to read a pylock.toml file.
locked_pip() {
    local lock=$PROJECT_ROOT/locks/pylock.pip.toml version hash
    version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$lock" 2>/dev/null)
    hash=$(sed -n 's/^wheels = .*-py3-none-any\.whl".* sha256 = "\([0-9a-f]\{64\}\)".*/\1/p' "$lock" 2>/dev/null)
    if [ -z "$version" ] || [ -z "$hash" ]; then
        echo "$lock names no pip wheel and its hash" >&2
        return 1
    fi
    echo "pip==$version --hash=sha256:$hash"
}

# install_locked_pip PYTHON: the locked pip in PYTHON's environment, unless it has it.
install_locked_pip() {
    local python=$1 requirement requirements status=0
    requirement=$(locked_pip) || return 1
    [ "pip==$("$python" -m pip --version 2>/dev/null | cut -d' ' -f2)" = "${requirement%% *}" ] && return
    requirements=$(mktemp)
    echo "$requirement" >"$requirements"
    quietly "installing ${requirement%% *}" "$python" -m pip install --disable-pip-version-check --require-hashes \
        --no-deps --only-binary :all: -r "$requirements" || status=1
    rm -f "$requirements"
    return "$status"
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

# download_tags VERSION ARCH: pip download's arguments for the wheels a
# CPython VERSION on a glibc 2.28 or newer ARCH machine takes: its own ABI and
# the stable one, on every manylinux up to 2.28. pip takes exactly the tags it
# is given, and a locked release may have only stable-ABI or older manylinux
# wheels for a version.
download_tags() {
    local version=$1 arch=$2 glibc
    echo "--only-binary :all: --implementation cp --python-version ${version%t} --abi cp${version/./}"
    # A free-threaded interpreter (3.13t) takes no stable-ABI wheel.
    [[ $version == *t ]] || echo "--abi abi3"
    for glibc in 28 27 26 25 24 23 22 21 20 19 18 17 12 5; do
        echo "--platform manylinux_2_${glibc}_$arch"
    done
}

# build_vorla DIR NAME [PIP_ARGS...]: vorla built from this folder into DIR's
# environment, in build/NAME so a changed source recompiles only what it
# affects; skipped when no source or argument changed since the last build.
build_vorla() {
    local venv=$1 name=$2 stamp wanted
    shift 2
    stamp="$venv/.vorla-build"
    wanted="$* $(cd "$PROJECT_ROOT" && fingerprint CMakeLists.txt pyproject.toml module demos)"
    if [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ]; then
        return
    fi
    echo "building vorla"
    quietly "building vorla" "$venv/bin/python" -m pip install --no-build-isolation --no-deps --force-reinstall \
        -Cbuild-dir="$PROJECT_ROOT/build/$name" "$@" "$PROJECT_ROOT" || return 1
    echo "$wanted" >"$stamp"
}

# on_xvfb PYTHON COMMAND...: run COMMAND from the project's folder on a
# virtual X server of its own, stopped when the command ends.
on_xvfb() {
    local python=$1
    shift
    (cd "$PROJECT_ROOT" && "$python" -m support.xvfb -- "$@")
}
