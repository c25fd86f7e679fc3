"""What pip downloads outside a root, for an interpreter inside it.

    python requirements_for.py FILE 3.X      the lines of a hash-pinned requirements file for CPython 3.X
    python requirements_for.py --tags 3.X[t] ARCH
                                             pip download's arguments for that interpreter's wheels, one a line

pip reads a requirement's environment markers for the Python it runs on, also
when it downloads for another one (--python-version), so a lock that picks a
package's release by Python version would give the wrong release. This keeps
the requirements whose markers hold for CPython 3.X on Linux, each with its
hashes and without its markers. Runs with pip's own copy of packaging.
"""

import re
import sys
from pathlib import Path

from pip._vendor.packaging.markers import Marker

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"
# The oldest glibc the wheels run on, (2, 28) for manylinux_2_28, from
# pyproject.toml's [tool.vorla] glibc, and the older manylinux tags a locked
# release may have its wheels under: manylinux2014, manylinux2010 and manylinux1.
GLIBC_LINE = re.compile(r'^glibc\s*=\s*"(\d+)\.(\d+)"$', re.MULTILINE)
GLIBC_FLOOR = tuple(int(part) for part in GLIBC_LINE.search(PYPROJECT.read_text()).groups())
OLDER_MANYLINUX = (17, 12, 5)


def requirements(text):
    """Each requirement of a requirements file, its continuation lines joined."""
    joined = re.sub(r"\\\n\s*", " ", text)
    return [line.strip() for line in joined.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def applies(marker, version):
    environment = {"python_version": version, "python_full_version": f"{version}.0", "sys_platform": "linux"}
    return Marker(marker).evaluate(environment)


def lines_for(path, version):
    for line in requirements(open(path).read()):
        requirement, *hashes = line.split(" --hash=")
        name, _, marker = requirement.partition(";")
        if not marker.strip() or applies(marker.strip(), version):
            yield " ".join([name.strip(), *(f"--hash={value}" for value in hashes)])


def download_tags(version, arch):
    """pip download's arguments for the wheels a CPython version ("3.12", "3.13t") on a
    machine of arch with GLIBC_FLOOR or newer takes: its own ABI and, unless free-threaded,
    the stable one, on every manylinux up to the floor. pip takes exactly the tags it is given,
    and a locked release may have only stable-ABI or older manylinux wheels for a version."""
    minor = version.removesuffix("t")
    arguments = ["--only-binary", ":all:", "--implementation", "cp", "--python-version", minor]
    arguments += ["--abi", f"cp{version.replace('.', '')}"]
    if not version.endswith("t"):
        arguments += ["--abi", "abi3"]
    glibcs = [*range(GLIBC_FLOOR[1], OLDER_MANYLINUX[0] - 1, -1), *OLDER_MANYLINUX[1:]]
    for glibc in glibcs:
        arguments += ["--platform", f"manylinux_{GLIBC_FLOOR[0]}_{glibc}_{arch}"]
    return arguments


if __name__ == "__main__":
    if sys.argv[1:2] == ["--tags"] and len(sys.argv) == 4:
        print(*download_tags(*sys.argv[2:]), sep="\n")
    elif len(sys.argv) == 3:
        print(*lines_for(*sys.argv[1:]), sep="\n")
    else:
        sys.exit(__doc__)
