"""The facts the tests, checks and benchmarks share, each read from the one file that states it:

- SUPPORTED: the CPython minor versions pyproject.toml's classifiers list ("3.10", ...);
- FREE_THREADED: the minor versions whose free-threaded builds get wheels, from its
  [tool.vorla] free-threaded list ("3.13", ...);
- ROUTINES: the routines demos/routines.h lists, in its order, and beside them from
  the same lines CENTRES, the (r, g, b) each draws at its window's centre, and
  MODES, the frame loop of support/reference.c and bench/peer.py each is held against.

The machines and the wheels' GLFW are packaging's facts, which
packaging/checks/inside.py reads.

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
ROUTINE_LINE = re.compile(r"^VORLA_ROUTINE\((glfw_\w+), 0x([0-9a-f]{6}), ([a-z]+)\)$")


def by_minor(versions):
    return tuple(sorted(set(versions), key=lambda version: int(version.split(".")[1])))


def supported_minors(pyproject=PROJECT / "pyproject.toml"):
    """("3.10", "3.11", ...) in ascending order."""
    return by_minor(CLASSIFIER.findall(Path(pyproject).read_text()))


def free_threaded_minors(pyproject=PROJECT / "pyproject.toml"):
    """("3.13", ...): the minor versions whose free-threaded builds have wheels, in ascending order."""
    found = FREE_THREADED_LIST.search(Path(pyproject).read_text())
    return by_minor(re.findall(r'"(3\.\d+)"', found[1])) if found else ()


def routine_rows(table=PROJECT / "demos" / "routines.h"):
    """(name, (r, g, b), mode) for each line; a line that names a routine some other way is an error."""
    rows = []
    for line in Path(table).read_text().splitlines():
        if line.startswith("VORLA_ROUTINE"):
            found = ROUTINE_LINE.match(line)
            if found is None:
                raise ValueError(f"{table}: {line!r} is not VORLA_ROUTINE(glfw_NAME, 0xRRGGBB, MODE)")
            name, centre, mode = found.groups()
            rows.append((name, tuple(bytes.fromhex(centre)), mode))
    return tuple(rows)


SUPPORTED = supported_minors()
FREE_THREADED = free_threaded_minors()
ROUTINE_ROWS = routine_rows()
ROUTINES = tuple(name for name, _, _ in ROUTINE_ROWS)
CENTRES = {name: centre for name, centre, _ in ROUTINE_ROWS}
MODES = {name: mode for name, _, mode in ROUTINE_ROWS}

if __name__ == "__main__":
    if sys.argv[1:] == ["versions"]:
        print(*SUPPORTED, *(f"{version}t" for version in FREE_THREADED), sep="\n")
    elif sys.argv[1:] == ["routines"]:
        print(*ROUTINES, sep="\n")
    else:
        sys.exit(__doc__)
