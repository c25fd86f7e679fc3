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

# fetch_debian_source SUITE PACKAGE=VERSION DIR: download a Debian source
# package into DIR with apt, from the mirror this machine's apt uses (or
# $DEBIAN_MIRROR), through a private sources list, lists and cache, so the
# machine's own apt state is left as it was. apt checks the suite's signed
# Release file against Debian's archive keyring and each file against the
# hashes of the signed Sources index.
fetch_debian_source() {
    local suite=$1 package=$2 dir=$3 mirror apt
    mirror=$(debian_mirror) || return 1
    apt=$(mktemp -d)
    mkdir -p "$apt/lists/partial" "$apt/sources.list.d" "$apt/cache/archives/partial" "$dir"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
        >"$apt/sources.list"
    # Read after the machine's own configuration, so its proxies still apply; the
    # hooks it runs after updating its own lists are not for these.
    cat >"$apt/apt.conf" <<CONF
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
APT::Sandbox::User "root";
CONF
    apt-get -c "$apt/apt.conf" -qq update \
        && (cd "$dir" && apt-get -c "$apt/apt.conf" -qq source --download-only "$package")
    local status=$?
    rm -rf "$apt"
    return "$status"
}

# fetch_debian_packages SUITE ARCH DIR PACKAGE=VERSION...: download the named
# binary packages of architecture ARCH (and nothing they depend on) into DIR,
# the same way and with the same checks as fetch_debian_source. sid's Release
# file on some mirrors is past its Valid-Until date; its signature is still
# checked.
fetch_debian_packages() {
    local suite=$1 arch=$2 dir=$3 mirror apt
    shift 3
    mirror=$(debian_mirror) || return 1
    apt=$(mktemp -d)
    mkdir -p "$apt/lists/partial" "$apt/sources.list.d" "$apt/cache/archives/partial" "$dir"
    touch "$apt/status"
    echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
        >"$apt/sources.list"
    cat >"$apt/apt.conf" <<CONF
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
Acquire::Check-Valid-Until "false";
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::State::Lists "$apt/lists";
Dir::State::status "$apt/status";
Dir::Cache "$apt/cache";
APT::Sandbox::User "root";
CONF
    apt-get -c "$apt/apt.conf" -qq update \
        && (cd "$dir" && apt-get -c "$apt/apt.conf" -qq download "$@")
    local status=$?
    rm -rf "$apt"
    return "$status"
}
