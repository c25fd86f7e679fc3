# shellcheck shell=bash
# The shell's reader of packaging/architectures (packaging/checks/inside.py is
# the Python one). Sourced, by scripts/env.sh for the scripts and by each
# script of packaging/ that reads the table.
#
# ARCHITECTURES lists the machines' names; architecture FIELD NAME prints one
# field of machine NAME (a name of the table's header), and
# architecture_of_debian DEBIAN the name of the machine Debian calls DEBIAN.
# sysroot_dir and toolchain_env, which say where and how a machine is built
# for, take support/common.sh's cache_dir, GLIBC_FLOOR and BUILD_MACHINE.

ARCHITECTURE_TABLE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/architectures"
ARCHITECTURE_FIELDS=(name debian zig_target elf emulator qemu_cpu free_threaded_root)
# shellcheck disable=SC2034 # used by the scripts that source this file
mapfile -t ARCHITECTURES < <(sed 's/#.*//' "$ARCHITECTURE_TABLE" | awk 'NF { print $1 }')

# architecture_rows: the table's rows without comments or blank lines.
architecture_rows() {
    sed 's/#.*//' "$ARCHITECTURE_TABLE" | awk 'NF'
}

architecture() {
    local column
    for column in "${!ARCHITECTURE_FIELDS[@]}"; do
        if [ "${ARCHITECTURE_FIELDS[$column]}" = "$1" ]; then
            architecture_rows | awk -v name="$2" -v column="$((column + 1))" \
                '$1 == name { print $column; found = 1 } END { exit !found }'
            return
        fi
    done
    echo "architecture: no field $1" >&2
    return 2
}

architecture_of_debian() {
    architecture_rows | awk -v debian="$1" '$2 == debian { print $1; found = 1 } END { exit !found }'
}

# sysroot_dir ARCH: where packaging/toolchain/sysroot/build.sh unpacks the
# Debian packages another machine's builds link against.
sysroot_dir() {
    local debian
    debian=$(architecture debian "$1") || return
    echo "$(cache_dir)/sysroot-$debian"
}

# toolchain_env ARCH: the variables, one a line, that packaging/toolchain/zig's
# compilers and toolchain.cmake build for ARCH with: its triplet, the glibc
# floor, and its sysroot. VORLA_SYSROOT is empty for the build machine,
# whatever the caller's environment holds.
toolchain_env() {
    local target sysroot=
    target=$(architecture zig_target "$1") || return
    [ "$1" = "$BUILD_MACHINE" ] || sysroot=$(sysroot_dir "$1")
    echo "VORLA_ZIG_TARGET=$target"
    echo "VORLA_GLIBC=$GLIBC_FLOOR"
    echo "VORLA_SYSROOT=$sysroot"
}
