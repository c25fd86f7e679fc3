# shellcheck shell=sh
# cache_dir: where the scripts keep what they build and fetch once for every
# clone: $VORLA_CACHE, else vorla's folder of the user's cache. Sourced by
# support/common.sh and by the packaging scripts that run on their own (the
# zig wrappers, GLFW's and GLEW's builds), so POSIX sh.
cache_dir() {
    echo "${VORLA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorla}"
}
