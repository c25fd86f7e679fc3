"""Check that every ELF file in the given wheels runs on glibc 2.28 without libstdc++.

    python packaging/checks/check_glibc.py WHEEL...

For each ELF file, reads its dynamic symbols with `objdump -T` and prints the
highest GLIBC_ version it refers to. Fails (exit 1) on any GLIBC_ version above
2.28, on GLIBC_PRIVATE, and on any GLIBCXX_ or CXXABI_ version at all (those
come from the build machine's libstdc++, which the target systems may lack or
have older). Exit 2 when a wheel cannot be read or holds no ELF file.
"""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

LIMIT = (2, 28)
VERSION = re.compile(r"\b(GLIBC|GLIBCXX|CXXABI)_([0-9.]+|PRIVATE)\b")


def versions(path):
    """The (library, version) pairs that the file's dynamic symbols name."""
    dump = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True, check=True)
    return {match.groups() for match in VERSION.finditer(dump.stdout)}


def number(text):
    return tuple(int(part) for part in text.split("."))


def check(name, found):
    """Print one line for the file; return its problems."""
    glibc = sorted(number(v) for lib, v in found if lib == "GLIBC" and v != "PRIVATE")
    highest = ".".join(map(str, glibc[-1])) if glibc else "none"
    problems = sorted(f"{lib}_{v}" for lib, v in found if lib != "GLIBC" or v == "PRIVATE" or number(v) > LIMIT)
    print(f"{name}: max GLIBC_{highest}" + (f"; refused: {' '.join(problems)}" if problems else ""))
    return problems


def check_wheel(wheel):
    """Check every ELF member; return the count of ELF files and of files refused."""
    elf_files = refused = 0
    with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as scratch:
        for member in archive.infolist():
            if member.is_dir():
                continue
            with archive.open(member) as stream:
                if stream.read(4) != b"\x7fELF":
                    continue
            elf_files += 1
            path = Path(archive.extract(member, scratch))
            if check(f"{Path(wheel).name}:{member.filename}", versions(path)):
                refused += 1
    return elf_files, refused


def main(wheels):
    if not wheels:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    status = 0
    for wheel in wheels:
        try:
            elf_files, refused = check_wheel(wheel)
        except (OSError, zipfile.BadZipFile) as problem:
            print(f"{wheel}: cannot read it as a wheel: {problem}", file=sys.stderr)
            status = max(status, 2)
            continue
        if elf_files == 0:
            print(f"{wheel}: no ELF file in the wheel", file=sys.stderr)
            status = max(status, 2)
        elif refused:
            status = max(status, 1)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
