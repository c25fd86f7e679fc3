"""Checks of built wheels as files, on the build machine: no interpreter of theirs is needed.

    python -m checks.check_static WHEEL...      (PYTHONPATH: the project's folder and packaging/)

Run by an environment with auditwheel (the wheel group), as scripts/wheel and
check-wheels do. `auditwheel show` gives the architecture of the wheel's ELF
files, the glibc symbol versions they need and any library they need beyond
the manylinux policy's; on top of it, each wheel must have: every ELF file of its architecture
(auditwheel reads only those the extension loads); its name's tags in
its WHEEL file, on manylinux_2_28 or older; no ELF file needing a GLIBC above
2.28, GLIBC_PRIVATE or libstdc++ (GLIBCXX, CXXABI), which target systems may
lack or have older; one extension, for its own ABI and architecture,
exporting only PyInit_vorla; the project's licences and its sources' as the
project has them; one vendored GLFW with both of its X11 and Wayland
backends; and the SBOM packaging/third-party/sbom.py writes, listed in
RECORD, naming the wheel's own architecture and the sha256 of its extension
and GLFW. One line per check, as inside.py prints them; exits 1 when any check
failed, 2 without wheels.
"""

import hashlib
import io
import json
import re
import subprocess
import sys
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from elftools.elf.elffile import ELFFile

from checks.inside import ARCHITECTURES, GLFW_LIBRARY_SUFFIX, WHEEL_NAME, failures, report, subject_of
from roots.requirements_for import GLIBC_FLOOR as LIMIT

PROJECT = Path(__file__).resolve().parents[2]
MANYLINUX = re.compile(r"^manylinux_(\d+)_(\d+)_(\w+)$")
LICENCES = {
    "licenses/LICENSE": PROJECT / "LICENSE",
    **{
        f"licenses/packaging/third-party/licenses/{path.name}": path
        for path in sorted((PROJECT / "packaging/third-party/licenses").iterdir())
    },
}
# auditwheel names the vendored GLFW libglfw-HASH and keeps the end GLFW gives
# it; GLFW loads each backend's library at run time.
GLFW = re.compile(rf"^vorla\.libs/libglfw-[0-9a-f]+{re.escape(GLFW_LIBRARY_SUFFIX)}$")
BACKENDS = {"X11": b"libX11.so.6", "Wayland": b"libwayland-client.so.0"}
AUDIT_TIMEOUT = 120


def glibc_of(tag):
    """(2, 28) for manylinux_2_28_aarch64; None for a tag that is no manylinux one."""
    found = MANYLINUX.match(tag)
    return (int(found[1]), int(found[2])) if found else None


def number(version):
    return tuple(int(part) for part in version.split("."))


def audit(wheel):
    """`auditwheel show --json` of the wheel, or a string saying why there is none."""
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", "--json", str(wheel)],
        capture_output=True,
        text=True,
        timeout=AUDIT_TIMEOUT,
    )
    if shown.returncode != 0:
        lines = [line for line in (shown.stderr + shown.stdout).splitlines() if line.strip()]
        return f"auditwheel show failed: {' | '.join(lines[-2:]) or f'exit {shown.returncode}'}"
    return json.loads(shown.stdout)


def check_tags(subject, match, archive, dist_info):
    """The name's tags are the WHEEL file's, on manylinux_2_28 or older, of the name's architecture."""
    tag, abi = match["tag"], match["abi"]
    platforms = match["platform"].split(".")
    wanted = {f"{tag}-{abi}-{platform}" for platform in platforms}
    info = f"{dist_info}/WHEEL"
    text = archive.read(info).decode() if info in archive.namelist() else ""
    tags = set(re.findall(r"^Tag: (\S+)$", text, re.MULTILINE))
    wrong = [p for p in platforms if not glibc_of(p) or glibc_of(p) > LIMIT or not p.endswith(f"_{match['arch']}")]
    if tags != wanted or wrong:
        return report(subject, False, "static tags", f"name says {sorted(wanted)}, WHEEL says {sorted(tags)}")
    return report(subject, True, "static tags", f"{', '.join(sorted(tags))} in the name and in WHEEL")


def check_audit(subject, match, shown):
    """auditwheel's view: every ELF file of the name's architecture, glibc 2.28, nothing outside the policy."""
    if isinstance(shown, str):
        return report(subject, False, "static auditwheel", shown)
    needed = glibc_of(shown["overall_tag"])
    named = min(glibc_of(platform) or (0, 0) for platform in match["platform"].split("."))
    versions = {version for found in shown["versioned_symbols"].values() for version in found}
    glibc = sorted(number(v[6:]) for v in versions if re.fullmatch(r"GLIBC_[0-9.]+", v))
    refused = sorted(v for v in versions if not re.fullmatch(r"GLIBC_[0-9.]+", v) or number(v[6:]) > LIMIT)
    problems = []
    if not shown["overall_tag"].endswith(f"_{match['arch']}"):
        problems.append(f"auditwheel reads its ELF files as {shown['overall_tag']}")
    elif needed is None or needed > named:
        problems.append(f"it needs {shown['overall_tag']}, its name says {match['platform']}")
    if refused:
        problems.append(f"needs {' '.join(refused)}")
    if shown["external_libs"]:
        problems.append(f"needs libraries outside the policy: {', '.join(sorted(shown['external_libs']))}")
    if problems:
        return report(subject, False, "static auditwheel", "; ".join(problems))
    highest = ".".join(map(str, glibc[-1])) if glibc else "none"
    detail = f"{shown['overall_tag']}, at most GLIBC_{highest}, no GLIBCXX or CXXABI, no library outside the policy"
    return report(subject, True, "static auditwheel", detail)


def exported(data):
    """The dynamic symbols an ELF file defines with global binding."""
    with io.BytesIO(data) as stream:
        symbols = ELFFile(stream).get_section_by_name(".dynsym")
        return sorted(
            symbol.name
            for symbol in (symbols.iter_symbols() if symbols else ())
            if symbol.name and symbol["st_info"]["bind"] == "STB_GLOBAL" and symbol["st_shndx"] != "SHN_UNDEF"
        )


def check_machines(subject, match, archive):
    """Every ELF file is of the wheel's architecture: auditwheel looks only at those the extension loads.
    packaging/architectures gives each machine's e_machine as pyelftools names it (EM_X86_64, EM_AARCH64)."""
    wanted = next((row["elf"] for row in ARCHITECTURES if row["name"] == match["arch"]), None)
    machines = {}
    for member in archive.namelist():
        with archive.open(member) as stream:
            if stream.read(4) != b"\x7fELF":
                continue
        with io.BytesIO(archive.read(member)) as stream:
            machines[member] = ELFFile(stream)["e_machine"]
    wrong = [f"{member} ({machine})" for member, machine in machines.items() if machine != wanted]
    if not machines or wrong:
        return report(subject, False, "static ELF machine", f"not {match['arch']}: {', '.join(wrong) or 'no ELF file'}")
    return report(subject, True, "static ELF machine", f"{len(machines)} ELF files, all {match['arch']}")


def check_extension(subject, match, archive):
    """One extension module, named for the wheel's ABI and architecture, exporting only PyInit_vorla."""
    name = f"vorla.cpython-{match['abi'][2:]}-{match['arch']}-linux-gnu.so"
    modules = [member for member in archive.namelist() if re.fullmatch(r"vorla\.cpython-[^/]*\.so", member)]
    if modules != [name]:
        return report(subject, False, "static exports", f"extension modules {modules or 'none'}, not {name}")
    symbols = exported(archive.read(name))
    return report(
        subject, symbols == ["PyInit_vorla"], "static exports", f"{name} exports {', '.join(symbols) or 'nothing'}"
    )


def check_licences(subject, archive, dist_info):
    names = set(archive.namelist())
    differ = [
        member
        for member, source in LICENCES.items()
        if f"{dist_info}/{member}" not in names or archive.read(f"{dist_info}/{member}") != source.read_bytes()
    ]
    if differ:
        return report(subject, False, "static licences", f"missing or not the project's: {', '.join(differ)}")
    return report(subject, True, "static licences", f"{', '.join(Path(m).name for m in LICENCES)} as in the project")


def check_glfw(subject, archive):
    """A GLFW found elsewhere than in the build's own prefix would be vendored without a word."""
    glfw = [member for member in archive.namelist() if GLFW.match(member)]
    if len(glfw) != 1:
        return report(subject, False, "static GLFW", f"{len(glfw)} vendored GLFW libraries in vorla.libs")
    data = archive.read(glfw[0])
    missing = [backend for backend, library in BACKENDS.items() if library not in data]
    detail = f"{glfw[0]}, " + (f"without {', '.join(missing)}" if missing else "with X11 and Wayland")
    return report(subject, not missing, "static GLFW", detail)


def check_sbom(subject, match, archive, dist_info):
    sbom = f"{dist_info}/sboms/vorla.cdx.json"
    record = f"{dist_info}/RECORD"
    names = archive.namelist()
    if sbom not in names or record not in names:
        return report(subject, False, "static SBOM", f"no {sbom}")
    if not any(line.startswith(f"{sbom},sha256=") for line in archive.read(record).decode().splitlines()):
        return report(subject, False, "static SBOM", f"{sbom} is not listed in RECORD")
    document = json.loads(archive.read(sbom))
    properties = {p["name"]: p["value"] for p in document["metadata"]["component"].get("properties", [])}
    if properties.get("vorla:architecture") != match["arch"]:
        return report(
            subject, False, "static SBOM", f"{sbom} names the architecture {properties.get('vorla:architecture')}"
        )
    named = {c["name"]: c["hashes"][0]["content"] for c in document.get("components", []) if c["type"] == "file"}
    built = [name for name in names if name.endswith(".so") and "/" not in name or GLFW.match(name)]
    wrong = [name for name in built if named.get(name) != hashlib.sha256(archive.read(name)).hexdigest()]
    if wrong:
        return report(subject, False, "static SBOM", f"{sbom} names no sha256 or another for {', '.join(wrong)}")
    return report(subject, True, "static SBOM", f"{sbom}, listed in RECORD, with the sha256 of {', '.join(built)}")


def check_wheel(wheel, shown):
    """Every check of one wheel, given its `auditwheel show`."""
    match = WHEEL_NAME.match(Path(wheel).name)
    if not match:
        expected = "vorla-<ver>-cp3X-cp3X[t]-manylinux_2_NN_<arch>.whl"
        return report("wheel", False, "name", f"{Path(wheel).name} is not {expected}")
    subject = subject_of(match["abi"], match["arch"])
    try:
        archive = zipfile.ZipFile(wheel)
    except (OSError, zipfile.BadZipFile) as problem:
        return report(subject, False, "static unpack", f"cannot read {wheel} as a wheel: {problem}")
    with archive:
        dist_info = f"vorla-{match['version']}.dist-info"
        check_tags(subject, match, archive, dist_info)
        check_audit(subject, match, shown)
        check_machines(subject, match, archive)
        check_extension(subject, match, archive)
        check_licences(subject, archive, dist_info)
        check_glfw(subject, archive)
        check_sbom(subject, match, archive, dist_info)
    return True


def main(wheels):
    if not wheels:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    # auditwheel takes most of the time: every wheel's at once.
    with ThreadPoolExecutor() as pool:
        for wheel, shown in zip(wheels, pool.map(audit, wheels), strict=True):
            check_wheel(wheel, shown)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
