# shellcheck shell=bash
# The shell's reader of packaging/architectures (support/facts.py is the
# Python one). Sourced.
#
# ARCHITECTURES lists the machines' names; architecture FIELD NAME prints one
# field of machine NAME (a name of the table's header), and
# architecture_of_debian DEBIAN the name of the machine Debian calls DEBIAN.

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
