"""Print the lines of a hash-pinned requirements file that apply to another Python.

    python requirements_for.py FILE 3.X

pip reads a requirement's environment markers for the Python it runs on, also
when it downloads for another one (--python-version), so a lock that picks a
package's release by Python version would give the wrong release. This keeps
the requirements whose markers hold for CPython 3.X on Linux, each with its
hashes and without its markers. Runs with pip's own copy of packaging.
"""

import re
import sys

from pip._vendor.packaging.markers import Marker


def requirements(text):
    """Each requirement of a requirements file, its continuation lines joined."""
    joined = re.sub(r"\\\n\s*", " ", text)
    return [line.strip() for line in joined.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def applies(marker, version):
    environment = {"python_version": version, "python_full_version": f"{version}.0", "sys_platform": "linux"}
    return Marker(marker).evaluate(environment)


def main(path, version):
    for line in requirements(open(path).read()):
        requirement, *hashes = line.split(" --hash=")
        name, _, marker = requirement.partition(";")
        if not marker.strip() or applies(marker.strip(), version):
            print(" ".join([name.strip(), *(f"--hash={value}" for value in hashes)]))


if __name__ == "__main__":
    main(*sys.argv[1:])
