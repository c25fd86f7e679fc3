# shellcheck shell=bash
# What every shell script of the project shares: the supported Pythons as
# pyproject.toml lists them, reading a list of Debian packages, where the
# caches and roots live, apt with its advice, and finding an interpreter.
# Sourced, not run; it reads no file of packaging/, whose scripts source it
# too. The scripts' own set-up (venvs, builds, the machines and the package
# lists they install) is scripts/env.sh, which sources this.

set -euo pipefail

PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The supported CPython minor versions, oldest first, from pyproject.toml's
# classifiers (support/facts.py is the Python reader).
mapfile -t SUPPORTED_VERSIONS < <(sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",\{0,1\} *$/\1/p' \
    "$PROJECT_ROOT/pyproject.toml" | sort -t. -k2,2n -u)
# The minor versions whose free-threaded builds ("3.13t") get wheels, from
# pyproject.toml's [tool.vorla] free-threaded list (support/facts.py too).
# shellcheck disable=SC2034 # used by the scripts that source this file
mapfile -t FREE_THREADED_VERSIONS < <(sed -n 's/^free-threaded *= *\[\(.*\)\]/\1/p' "$PROJECT_ROOT/pyproject.toml" \
    | grep -o '3\.[0-9]*' | sort -t. -k2,2n -u)
# The routines, in demos/routines.h's order.
# shellcheck disable=SC2034
mapfile -t ROUTINES < <(sed -n 's/^VORLA_ROUTINE(\([a-z0-9_]*\),.*/\1/p' "$PROJECT_ROOT/demos/routines.h")
# The oldest glibc the wheels run on ("2.28"), from pyproject.toml's [tool.vorla]
# glibc (packaging/roots/requirements_for.py is the Python reader).
# shellcheck disable=SC2034 # used by the scripts that source this file
GLIBC_FLOOR=$(sed -n 's/^glibc *= *"\([0-9]*\.[0-9]*\)"$/\1/p' "$PROJECT_ROOT/pyproject.toml")

# Ctrl+C stops a run at whatever step it reaches, with status 130 and a line
# saying so, also when that step's own tool catches the interrupt and exits 0
# (apt does): bash runs this trap once the step has ended. Background jobs get
# no Ctrl+C of their own (in_own_group), so they are stopped here. The trap
# may run inside a step whose output goes to the log: its line goes to the
# script's own stderr, kept as SCRIPT_STDERR.
exec {SCRIPT_STDERR}>&2
on_interrupt() {
    local pid
    trap '' INT
    for pid in $(jobs -p); do
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    done
    wait || true
    echo "$0: interrupted; running it again goes on from where it stopped" >&"$SCRIPT_STDERR"
    exit 130
}
trap on_interrupt INT

# in_own_group COMMAND...: start COMMAND in the background, in a process group
# of its own that on_interrupt stops as a whole; its pid is in $!.
in_own_group() {
    set -m
    "$@" &
    set +m
}

# made_by_scripts NAME: whether .gitignore names NAME, an entry at the clone's
# top: what the scripts make, and make again when it is gone.
made_by_scripts() {
    local pattern
    while read -r pattern; do
        pattern=${pattern%/}
        # shellcheck disable=SC2053 # the pattern is a glob
        [ -n "$pattern" ] && [[ $pattern != "#"* ]] && [[ $1 == $pattern ]] && return 0
    done <"$PROJECT_ROOT/.gitignore"
    return 1
}

# refuse_foreign_files: stop, naming them, when the clone holds files of
# another user that this one cannot write (a run as root in a user's clone
# leaves .venv, build/ and the demo's picture to root), since every step would
# then fail on one of them. Root writes anywhere and skips this.
refuse_foreign_files() {
    local found name owner paths=() removable=() me
    [ "$(id -u)" -ne 0 ] || return 0
    found=$(find "$PROJECT_ROOT" -mindepth 1 -path "$PROJECT_ROOT/.git" -prune \
        -o ! -user "$(id -u)" ! -writable -printf '%P\t%u\n' 2>/dev/null \
        | awk -F '\t' '{ split($1, part, "/") } !(part[1] in seen) { seen[part[1]] = 1; print part[1] "\t" $2 }' \
        | LC_ALL=C sort)
    [ -n "$found" ] || return 0
    me="$(id -un):$(id -gn)"
    {
        echo "$0: these files in $PROJECT_ROOT belong to another user, and $(id -un) cannot write them:"
        while IFS=$'\t' read -r name owner; do
            if [ -d "$PROJECT_ROOT/$name" ]; then echo "  $name/ (files of $owner)"; else echo "  $name ($owner's)"; fi
            paths+=("$PROJECT_ROOT/$name")
            if made_by_scripts "$name"; then removable+=("$PROJECT_ROOT/$name"); fi
        done <<<"$found"
        echo "A run of the scripts as root (with sudo) leaves such files behind. Make them yours with"
        echo "  sudo chown -R $me$(printf ' %q' "${paths[@]}")"
        if [ ${#removable[@]} -eq ${#paths[@]} ]; then
            echo "or remove them, as the scripts make them again:"
            echo "  sudo rm -rf$(printf ' %q' "${removable[@]}")"
        fi
        echo "and run $0 again."
    } >&2
    exit 1
}
refuse_foreign_files

# Output of apt and pip goes here; a failing step shows its last lines and names it.
SETUP_LOG="$PROJECT_ROOT/build/setup.log"
mkdir -p "$(dirname "$SETUP_LOG")"

# package_list FILE: the packages a list names (packaging/roots' files named
# packages*: one package a line, "#" starting a comment), one a line.
package_list() {
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$1" | grep -v '^$'
}
# What packaging/roots/build-root makes and enters the Debian roots with;
# arch-test and qemu-user-static for the emulated arm64 ones.
# shellcheck disable=SC2034
ROOT_PACKAGES=(mmdebstrap bubblewrap arch-test qemu-user-static)

# cache_dir: where the scripts keep what they build and fetch once for every clone.
source "$PROJECT_ROOT/support/cache_dir.sh"

# free_threaded_python VERSION: where packaging/cpython/free-threaded.sh puts
# the free-threaded interpreter of VERSION ("3.13").
free_threaded_python() {
    echo "$(cache_dir)/python$1t/bin/python$1t"
}

# The machine the scripts run on, a name of packaging/architectures; the
# others are built for with zig against a sysroot (packaging/architecture.sh's
# sysroot_dir and toolchain_env).
# shellcheck disable=SC2034
BUILD_MACHINE=$(uname -m)

# root_dir NAME: where build-root keeps root NAME of packaging/roots/roots, the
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

# has_terminal: whether this process has a terminal that sudo can ask a
# password on, whatever its standard input is.
has_terminal() {
    { : </dev/tty; } 2>/dev/null
}

# apt_install PACKAGE...: install the packages, saying first what they are and
# that sudo may ask for a password. When sudo is missing or refuses (the user
# is not in the sudoers file), say to ask an administrator for exactly these
# packages; when it failed for want of a terminal to ask the password on
# (cron, CI, setsid), say how to give it one.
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
        # tells sudo's refusal apart from apt's failures. In the C locale its
        # own words tell a refusal from a password it had nowhere to ask for.
        if ! quietly "sudo" env LC_ALL=C sudo -v; then
            # sudo keeps a password it was given for the terminal it was
            # given on, unless sudoers sets timestamp_type=global: a sudo -v
            # elsewhere beforehand seldom helps a run without one.
            if [ -z "${SUDO_ASKPASS:-}" ] && ! has_terminal \
                && ! [[ $(tail -n 5 "$SETUP_LOG") =~ (may not run sudo|not in the sudoers file) ]]; then
                echo "sudo needs your password, and this run has no terminal to ask for it on (cron, CI, setsid)." \
                    "Run $0 from a terminal, or install the packages from one first" \
                    "('sudo apt-get update && sudo apt-get install $*') and run $0 again; a 'sudo -v' first" \
                    "serves only where sudo keeps one password for all your sessions (timestamp_type=global)." \
                    "If sudo refuses you there, $ask_admin" >&2
            else
                echo "sudo refused: $ask_admin" >&2
            fi
            return 1
        fi
    fi
    echo "Installing them with ${sudo}apt-get."
    # An installation stopped halfway (Ctrl+C while dpkg ran) is finished
    # first: apt refuses to start until it is.
    if [ -n "$(dpkg --audit 2>/dev/null)" ]; then
        quietly "finishing the packages' interrupted installation" as_root dpkg --configure -a || return 1
    fi
    # Another apt (a run in another clone, the system's own upgrades) may hold
    # dpkg's lock for a while: wait for it rather than fail.
    local wait_for_lock=(-o DPkg::Lock::Timeout=600)
    if { [ -n "$APT_UPDATED" ] || quietly "apt-get update" as_root apt-get "${wait_for_lock[@]}" update; } \
        && quietly "apt-get install" as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get "${wait_for_lock[@]}" install -y --no-install-recommends "$@"; then
        APT_UPDATED=1
        return
    fi
    echo "Install them yourself with '${sudo}apt-get update && ${sudo}apt-get install $*' and run $0 again." >&2
    return 1
}

installed() {
    [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == *"install ok installed"* ]]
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

usable_python() {
    [ -n "$1" ] && "$1" -c "$USABLE_PYTHON" "${SUPPORTED_VERSIONS[@]}" >/dev/null 2>&1
}

# pyenv_python VERSION: print the newest usable python3.N of pyenv's versions.
pyenv_python() {
    local version=$1 candidate
    for candidate in $(find "${PYENV_ROOT:-$HOME/.pyenv}/versions" -maxdepth 3 -path "*/$version.*/bin/python$version" \
        2>/dev/null | sort -rV); do
        if usable_python "$candidate"; then
            echo "$candidate"
            return
        fi
    done
    return 1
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
    candidate=$(command -v "python$version" || true)
    if usable_python "$candidate"; then
        echo "$candidate"
        return
    fi
    pyenv_python "$version"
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

# fingerprint PATH...: one hash of the names and contents of the files under the paths.
fingerprint() {
    find "$@" -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

