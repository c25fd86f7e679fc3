"""Checks packaging/pythons against pyproject.toml's classifiers and the locks.

    python check_pythons.py --supported 3.10 ... --free-threaded 3.13 ... --arch x86_64 ... [--project DIR]

Fails, naming each fault, when a supported version has no line in
packaging/pythons (or a line names no supported version), when a line is not
VERSION pyenv|sid PIN SHA256 ROLE as the table's head says, when the roles
preferred and newest-debian are not each on one line, or when a locked
requirement that a version's interpreter installs has no wheel in uv.lock for
it: the demo group (locks/requirements.demo.txt), which check-wheels
installs into every interpreter on every machine, and the test and checkers
groups (locks/requirements.test-checkers.txt), which scripts/test --wheel
installs into an x86_64 interpreter with the GIL. DIR is the project whose
packaging/pythons, uv.lock and locks/ are read, this one unless given. Run by scripts/lint with the
lint venv's Python, whose pip lends its packaging.
"""

import argparse
import re
import sys
from pathlib import Path

import tomllib
from pip._vendor.packaging.tags import compatible_tags, cpython_tags
from pip._vendor.packaging.utils import canonicalize_name, parse_wheel_filename
from requirements_for import download_tags, lines_for

PROJECT = Path(__file__).resolve().parents[2]
ROLES = ("preferred", "newest-debian")
SHA256 = re.compile(r"^[0-9a-f]{64}$")
NATIVE = "x86_64"


def table_faults(table, supported):
    """What is wrong with the table, one fault a string."""
    faults, roles = [], {}
    rows = [line.split("#", 1)[0].split() for line in table.read_text().splitlines()]
    rows = [row for row in rows if row]
    for row in rows:
        if len(row) != 5:
            faults.append(f"{' '.join(row)}: not VERSION SOURCE PIN SHA256 ROLE")
            continue
        version, source, pin, sha256, role = row
        if source == "pyenv" and (pin, sha256) != ("-", "-"):
            faults.append(f"{version}: pyenv's interpreter takes no pin and no sha256")
        elif source == "sid" and (pin == "-" or not SHA256.match(sha256)):
            faults.append(f"{version}: sid's interpreter needs its pin and its arm64 libpython{version}-dev's sha256")
        elif source not in ("pyenv", "sid"):
            faults.append(f"{version}: source {source} is neither pyenv nor sid")
        if role != "-":
            roles.setdefault(role, []).append(version)
    listed = [row[0] for row in rows]
    faults += [
        f"{version}: a classifier with no line in {table.name}" for version in supported if version not in listed
    ]
    faults += [
        f"{version}: a line of {table.name} with no classifier" for version in listed if version not in supported
    ]
    faults += [f"{version}: listed twice" for version in sorted({v for v in listed if listed.count(v) > 1})]
    for role in ROLES:
        if len(roles.get(role, [])) != 1:
            faults.append(f"role {role}: on {len(roles.get(role, []))} lines, not one")
    faults += [f"role {role}: not one of {', '.join(ROLES)}" for role in roles if role not in ROLES]
    return faults


def locked_wheels(lock):
    """{(name, version): [wheel file name, ...]} of uv.lock."""
    packages = tomllib.loads(lock.read_text())["package"]
    return {
        (canonicalize_name(package["name"]), package["version"]): [
            wheel["url"].rsplit("/", 1)[1] for wheel in package.get("wheels", [])
        ]
        for package in packages
    }


def accepted_tags(version, arch):
    """The tags pip download takes for CPython version ("3.12", "3.13t") on arch, as check-wheels asks for them."""
    arguments = download_tags(version, arch)
    platforms = [arguments[index + 1] for index, word in enumerate(arguments) if word == "--platform"]
    abis = [arguments[index + 1] for index, word in enumerate(arguments) if word == "--abi"]
    minor = tuple(int(part) for part in version.removesuffix("t").split("."))
    interpreter = f"cp{version.removesuffix('t').replace('.', '')}"
    return {*cpython_tags(minor, abis, platforms), *compatible_tags(minor, interpreter, platforms)}


def lock_faults(requirements, wheels, version, arch):
    """Each requirement of requirements that applies to version and has no wheel for it on arch."""
    wanted = accepted_tags(version, arch)
    faults = []
    for line in lines_for(requirements, version.removesuffix("t")):
        name, pinned = line.split(" --hash=")[0].split("==")
        files = wheels.get((canonicalize_name(name), pinned.strip()), [])
        if not any(parse_wheel_filename(file)[3] & wanted for file in files):
            faults.append(
                f"{version}/{arch}: {requirements.name} locks {name}=={pinned.strip()}, which has no wheel for it"
            )
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--supported", nargs="+", required=True)
    parser.add_argument("--free-threaded", nargs="*", default=[])
    parser.add_argument("--arch", nargs="+", required=True)
    parser.add_argument("--project", type=Path, default=PROJECT)
    args = parser.parse_args()
    faults = table_faults(args.project / "packaging" / "pythons", args.supported)
    wheels = locked_wheels(args.project / "uv.lock")
    locks = args.project / "locks"
    for version in [*args.supported, *(f"{minor}t" for minor in args.free_threaded)]:
        for arch in args.arch:
            faults += lock_faults(locks / "requirements.demo.txt", wheels, version, arch)
        if not version.endswith("t"):
            faults += lock_faults(locks / "requirements.test-checkers.txt", wheels, version, NATIVE)
    for fault in faults:
        print(f"packaging/pythons: {fault}", file=sys.stderr)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
