# shellcheck shell=bash
# Sourced by the build scripts beside it.

# debian_mirror: print $DEBIAN_MIRROR, or else the Debian mirror that this
# machine's apt uses for its own release.
debian_mirror() {
    local codename mirror
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    # shellcheck disable=SC2016 # apt expands these, not the shell
    mirror=${DEBIAN_MIRROR:-$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' \
        | awk -v suite="$codename" '$2 == suite { print $1; exit }')}
    if [ -z "$mirror" ]; then
        echo "found no Debian mirror in apt's sources; set DEBIAN_MIRROR to one" >&2
        return 1
    fi
    echo "$mirror"
}

# with_private_apt SOURCE_LINE DIR COMMAND [APT_CONF_LINE...]: run COMMAND
# (apt-get's arguments after "download" or "source --download-only") in DIR
# with apt reading only SOURCE_LINE, with lists, cache and status of its own,
# so the machine's own apt state is left as it was. The configuration is read
# after the machine's own, so its proxies still apply; the hooks it runs after
# updating its own lists are not for these. apt checks the suite's signed
# Release file against Debian's archive keyring and each file against the
# hashes of the signed index.
with_private_apt() {
    local source_line=$1 dir=$2 command=$3 apt status
    shift 3
    apt=$(mktemp -d)
    mkdir -p "$apt/lists/partial" "$apt/sources.list.d" "$apt/cache/archives/partial" "$dir"
    touch "$apt/status"
    echo "$source_line" >"$apt/sources.list"
    {
        printf '%s\n' '#clear APT::Update::Pre-Invoke;' '#clear APT::Update::Post-Invoke;' \
            '#clear APT::Update::Post-Invoke-Success;'
        printf '%s\n' "$@"
        cat <<CONF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::State::Lists "$apt/lists";
Dir::State::status "$apt/status";
Dir::Cache "$apt/cache";
APT::Sandbox::User "root";
CONF
    } >"$apt/apt.conf"
    # shellcheck disable=SC2086 # COMMAND is apt-get's words, split on purpose
    apt-get -c "$apt/apt.conf" -qq update && (cd "$dir" && apt-get -c "$apt/apt.conf" -qq $command)
    status=$?
    rm -rf "$apt"
    return "$status"
}

# fetch_debian_source SUITE PACKAGE=VERSION DIR: download a Debian source
# package into DIR, from the mirror this machine's apt uses (or
# $DEBIAN_MIRROR), as with_private_apt does.
fetch_debian_source() {
    local suite=$1 package=$2 dir=$3 mirror
    mirror=$(debian_mirror) || return 1
    with_private_apt "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
        "$dir" "source --download-only $package"
}

# fetch_debian_packages SUITE ARCH DIR PACKAGE=VERSION...: download the named
# binary packages of architecture ARCH (and nothing they depend on) into DIR,
# the same way. sid's Release file on some mirrors is past its Valid-Until
# date, so for sid alone that date is not checked; its signature still is.
fetch_debian_packages() {
    local suite=$1 arch=$2 dir=$3 mirror valid_until=()
    shift 3
    mirror=$(debian_mirror) || return 1
    [ "$suite" = sid ] && valid_until=('Acquire::Check-Valid-Until "false";')
    with_private_apt "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
        "$dir" "download $*" "APT::Architecture \"$arch\";" "APT::Architectures { \"$arch\"; };" \
        "${valid_until[@]}"
}
