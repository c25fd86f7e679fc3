"""The CPython builds vorla supports: the minor versions pyproject.toml's classifiers list,
and the free-threaded builds its [tool.vorla] free-threaded list names.

    python -m support.versions        prints them, one a line ("3.10", ..., "3.13t")

Standard library only, and no tomllib (3.11 and newer): the wheel checks run
this under every supported interpreter."""

import re
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"
CLASSIFIER = re.compile(r'^\s*"Programming Language :: Python :: (3\.\d+)",?\s*$', re.MULTILINE)
FREE_THREADED_LIST = re.compile(r"^free-threaded\s*=\s*\[([^\]]*)\]", re.MULTILINE)


def by_minor(versions):
    return tuple(sorted(set(versions), key=lambda version: int(version.split(".")[1])))


def supported_minors(pyproject=PYPROJECT):
    """("3.10", "3.11", ...) in ascending order."""
    return by_minor(CLASSIFIER.findall(Path(pyproject).read_text()))


def free_threaded_minors(pyproject=PYPROJECT):
    """("3.13", ...): the minor versions whose free-threaded builds have wheels, in ascending order."""
    found = FREE_THREADED_LIST.search(Path(pyproject).read_text())
    return by_minor(re.findall(r'"(3\.\d+)"', found[1])) if found else ()


SUPPORTED = supported_minors()
FREE_THREADED = free_threaded_minors()

if __name__ == "__main__":
    print(*SUPPORTED, *(f"{version}t" for version in FREE_THREADED), sep="\n")
