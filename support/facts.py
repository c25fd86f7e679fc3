"""The facts the tests, checks and benchmarks share, each read from the one file that states it:

- SUPPORTED: the CPython minor versions pyproject.toml's classifiers list ("3.10", ...);
- FREE_THREADED: the minor versions whose free-threaded builds get wheels, from its
  [tool.vorla] free-threaded list ("3.13", ...);
- ROUTINES: the routines demos/routines.h lists, in its order;
- TRIANGLE: the (x, y) corners, in normalised device coordinates, of the triangle
  demos/triangle.h gives the routines that draw one;
- ARCHITECTURES: the machines packaging/architectures lists, each a dict of its
  fields by the table's names: name, debian, zig_target, elf, emulator,
  qemu_cpu and free_threaded_root, each "-" of them None;
- GLFW_VERSION: the GLFW release the wheels carry ("3.4"), from
  packaging/third-party/glfw/build.sh, and GLFW_LIBRARY_SUFFIX, the end of its
  library file's name, which GLFW gives the major.minor (".so.3.4").

    python -m support.facts versions        one a line ("3.10", ..., "3.13t")
    python -m support.facts routines        one a line

Standard library only, and no tomllib (3.11 and newer): the wheel checks run
this under every supported interpreter. support/common.sh reads the same
files for the shell scripts."""

import re
import sys
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[1]
CLASSIFIER = re.compile(r'^\s*"Programming Language :: Python :: (3\.\d+)",?\s*$', re.MULTILINE)
FREE_THREADED_LIST = re.compile(r"^free-threaded\s*=\s*\[([^\]]*)\]", re.MULTILINE)
ROUTINE_LINE = re.compile(r"^VORLA_ROUTINE\((\w+)\)$", re.MULTILINE)
ARCHITECTURE_FIELDS = ("name", "debian", "zig_target", "elf", "emulator", "qemu_cpu", "free_threaded_root")


def by_minor(versions):
    return tuple(sorted(set(versions), key=lambda version: int(version.split(".")[1])))


def supported_minors(pyproject=PROJECT / "pyproject.toml"):
    """("3.10", "3.11", ...) in ascending order."""
    return by_minor(CLASSIFIER.findall(Path(pyproject).read_text()))


def free_threaded_minors(pyproject=PROJECT / "pyproject.toml"):
    """("3.13", ...): the minor versions whose free-threaded builds have wheels, in ascending order."""
    found = FREE_THREADED_LIST.search(Path(pyproject).read_text())
    return by_minor(re.findall(r'"(3\.\d+)"', found[1])) if found else ()


def routines(table=PROJECT / "demos" / "routines.h"):
    return tuple(ROUTINE_LINE.findall(Path(table).read_text()))


def triangle(header=PROJECT / "demos" / "triangle.h"):
    body = re.search(r"triangle_vertices\[\] = \{(.*?)\};", Path(header).read_text(), re.DOTALL)[1]
    numbers = [float(number.rstrip("f")) for number in re.findall(r"-?\d+(?:\.\d*)?f?", body)]
    return tuple(zip(numbers[::2], numbers[1::2], strict=True))


def architectures(table=PROJECT / "packaging" / "architectures"):
    rows = []
    for line in Path(table).read_text().splitlines():
        fields = line.split("#", 1)[0].split()
        if fields:
            row = dict(zip(ARCHITECTURE_FIELDS, fields, strict=True))
            row = {field: None if value == "-" else value for field, value in row.items()}
            rows.append(row)
    return tuple(rows)


def glfw_version(script=PROJECT / "packaging" / "third-party" / "glfw" / "build.sh"):
    return re.search(r"^GLFW_VERSION=(\S+)$", Path(script).read_text(), re.MULTILINE)[1]


SUPPORTED = supported_minors()
FREE_THREADED = free_threaded_minors()
ROUTINES = routines()
TRIANGLE = triangle()
ARCHITECTURES = architectures()
GLFW_VERSION = glfw_version()
GLFW_LIBRARY_SUFFIX = ".so." + ".".join(GLFW_VERSION.split(".")[:2])

if __name__ == "__main__":
    if sys.argv[1:] == ["versions"]:
        print(*SUPPORTED, *(f"{version}t" for version in FREE_THREADED), sep="\n")
    elif sys.argv[1:] == ["routines"]:
        print(*ROUTINES, sep="\n")
    else:
        sys.exit(__doc__)
