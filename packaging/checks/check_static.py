"""Checks of an aarch64 wheel that need no arm64 interpreter, run on the build machine.

    python check_static.py WHEEL...

Debian has no arm64 Python 3.10 or 3.12 to run those wheels with, so every
aarch64 wheel is also read as a file: its ELF files are all aarch64, its tags
name its own interpreter and manylinux_2_28 or older, no ELF file needs a
GLIBC above 2.28 or libstdc++, the extension exports only PyInit_vorla, the
licences are the project's and its sources', and GLFW 3.4 is vendored with
both of its X11 and Wayland backends. One line per check, as inside.py
prints them; exits 1 when any check failed.
"""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

from check_glibc import LIMIT, number, versions
from inside import failures, report

PROJECT = Path(__file__).resolve().parents[2]

# The ABI tag is the interpreter tag, with a "t" for a free-threaded build (cp313-cp313t).
WHEEL_NAME = re.compile(r"^vorla-[^-]+-(?P<tag>cp3\d+)-(?P<abi>cp3\d+t?)-(?P<platforms>[\w.]+)\.whl$")
MANYLINUX = re.compile(r"^manylinux_2_(\d+)_aarch64$")
EM_AARCH64 = 183
LICENCES = {
    "licenses/LICENSE": PROJECT / "LICENSE",
    **{
        f"licenses/packaging/third-party/licenses/{path.name}": path
        for path in sorted((PROJECT / "packaging/third-party/licenses").iterdir())
    },
}
# What GLFW 3.4 opens at run time for each backend.
BACKENDS = {"X11": b"libX11.so.6", "Wayland": b"libwayland-client.so.0"}


def elf_machine(header):
    """e_machine of a 64-bit little-endian ELF header, None for anything else."""
    if header[:4] != b"\x7fELF" or header[4:6] != b"\x02\x01":
        return None
    return int.from_bytes(header[18:20], "little")


def exported(path):
    """The dynamic symbols the file defines and exports."""
    dump = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True, check=True).stdout
    return sorted(
        line.split()[-1]
        for line in dump.splitlines()
        if re.match(r"^[0-9a-f]+ g ", line) and "*UND*" not in line and not line.split()[-1].startswith("(")
    )


def check_wheel(wheel):
    name = Path(wheel).name
    match = WHEEL_NAME.match(name)
    if not match:
        return report("wheel", False, "name", f"{name} is not vorla-<ver>-cp3X-cp3X[t]-manylinux_2_NN_aarch64.whl")
    tag, abi = match["tag"], match["abi"]
    subject = f"{abi}-aarch64"
    with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as scratch:
        names = archive.namelist()
        info = next((n for n in names if re.fullmatch(r"vorla-[^/]+\.dist-info/WHEEL", n)), None)
        dist_info = info.rsplit("/", 1)[0] if info else ""

        elves, machines = {}, {}
        for member in names:
            with archive.open(member) as stream:
                header = stream.read(64)
            if header[:4] == b"\x7fELF":
                elves[member] = Path(archive.extract(member, scratch))
                machines[member] = elf_machine(header)
        wrong = [f"{member} ({machine})" for member, machine in machines.items() if machine != EM_AARCH64]
        if not elves:
            report(subject, False, "static ELF machine", "no ELF file in the wheel")
        elif wrong:
            report(subject, False, "static ELF machine", f"not aarch64: {', '.join(wrong)}")
        else:
            report(subject, True, "static ELF machine", f"{len(elves)} ELF files, all 64-bit little-endian aarch64")

        platforms = match["platforms"].split(".")
        wanted = {f"{tag}-{abi}-{platform}" for platform in platforms}
        tags = set(re.findall(r"^Tag: (\S+)$", archive.read(info).decode(), re.MULTILINE)) if info else set()
        too_new = [p for p in platforms if not MANYLINUX.match(p) or int(MANYLINUX.match(p)[1]) > LIMIT[1]]
        if abi not in (tag, f"{tag}t") or tags != wanted or too_new:
            detail = f"name says {match['abi']}/{platforms}, WHEEL says {sorted(tags)}"
            report(subject, False, "static tags", detail)
        else:
            report(subject, True, "static tags", f"{', '.join(sorted(tags))} in the name and in WHEEL")

        found = set().union(*(versions(path) for path in elves.values())) if elves else set()
        glibc = sorted(number(v) for lib, v in found if lib == "GLIBC" and v != "PRIVATE")
        highest = ".".join(map(str, glibc[-1])) if glibc else "none"
        problems = sorted(f"{lib}_{v}" for lib, v in found if lib != "GLIBC" or v == "PRIVATE" or number(v) > LIMIT)
        if problems:
            report(subject, False, "static glibc", f"needs {' '.join(problems)}")
        else:
            report(subject, True, "static glibc", f"at most GLIBC_{highest}, no GLIBCXX or CXXABI")

        modules = [m for m in elves if re.fullmatch(rf"vorla\.cpython-{abi[2:]}-aarch64-linux-gnu\.so", m)]
        if len(modules) != 1:
            report(subject, False, "static exports", f"no vorla.cpython-{abi[2:]}-aarch64-linux-gnu.so in the wheel")
        else:
            symbols = exported(elves[modules[0]])
            ok = symbols == ["PyInit_vorla"]
            report(subject, ok, "static exports", f"{modules[0]} exports {', '.join(symbols) or 'nothing'}")

        differ = [
            member
            for member, source in LICENCES.items()
            if f"{dist_info}/{member}" not in names or archive.read(f"{dist_info}/{member}") != source.read_bytes()
        ]
        if differ:
            report(subject, False, "static licences", f"missing or not the project's: {', '.join(differ)}")
        else:
            report(subject, True, "static licences", f"{', '.join(Path(m).name for m in LICENCES)} as in the project")

        glfw = [m for m in elves if re.fullmatch(r"vorla\.libs/libglfw-[0-9a-f]+\.so\.3\.4", m)]
        if len(glfw) != 1:
            report(subject, False, "static GLFW", f"{len(glfw)} vendored GLFW 3.4 libraries")
        else:
            data = elves[glfw[0]].read_bytes()
            missing = [backend for backend, library in BACKENDS.items() if library not in data]
            ok = not missing
            detail = f"{glfw[0]}, " + (f"without {', '.join(missing)}" if missing else "with X11 and Wayland")
            report(subject, ok, "static GLFW", detail)
    return True


def main(wheels):
    for wheel in wheels:
        check_wheel(wheel)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
