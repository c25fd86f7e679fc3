"""The CPython minor versions vorla supports, as pyproject.toml's classifiers list them.

    python -m support.versions        prints them, one a line ("3.10", ...)

Standard library only, and no tomllib (3.11 and newer): the wheel checks run
this under every supported interpreter."""

import re
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"
CLASSIFIER = re.compile(r'^\s*"Programming Language :: Python :: (3\.\d+)",?\s*$', re.MULTILINE)


def supported_minors(pyproject=PYPROJECT):
    """("3.10", "3.11", ...) in ascending order."""
    found = CLASSIFIER.findall(Path(pyproject).read_text())
    return tuple(sorted(set(found), key=lambda version: int(version.split(".")[1])))


SUPPORTED = supported_minors()

if __name__ == "__main__":
    print(*SUPPORTED, sep="\n")
