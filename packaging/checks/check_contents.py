"""Check that each wheel holds GLFW 3.4, its SBOM and only ELF files of the wheel's own architecture.

    python packaging/checks/check_contents.py WHEEL...

The platform tag's architecture (x86_64, aarch64) must be every ELF file's
machine, and the extension's file name must say it too; a GLFW found elsewhere
than in the build's own prefix would be vendored without a word, so the wheel
must carry vorla.libs/libglfw-HASH.so.3.4. The SBOM packaging/third-party/sbom.py writes
must be in .dist-info/sboms and listed in RECORD. Prints one line per wheel;
exit 1 when any wheel fails.
"""

import re
import struct
import sys
import zipfile
from pathlib import Path

# ELF e_machine values.
MACHINES = {"x86_64": 62, "aarch64": 183}
GLFW = re.compile(r"^vorla\.libs/libglfw-[0-9a-f]+\.so\.3\.4$")


def problems(wheel):
    arch = next((arch for arch in MACHINES if Path(wheel).stem.endswith(arch)), None)
    if arch is None:
        return ["its platform tag names no known architecture"]
    found = []
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        if not any(GLFW.match(name) for name in names):
            found.append("no vorla.libs/libglfw-*.so.3.4")
        if not any(re.fullmatch(rf"vorla\.cpython-\d+t?-{arch}-linux-gnu\.so", name) for name in names):
            found.append(f"no vorla.cpython-*-{arch}-linux-gnu.so")
        record = next((name for name in names if re.fullmatch(r"vorla-[^/]+\.dist-info/RECORD", name)), None)
        sbom = record and record.replace("/RECORD", "/sboms/vorla.cdx.json")
        if not record or sbom not in names:
            found.append("no .dist-info/sboms/vorla.cdx.json")
        elif not any(line.startswith(f"{sbom},sha256=") for line in archive.read(record).decode().splitlines()):
            found.append(f"{sbom} is not listed in RECORD")
        for name in names:
            header = archive.read(name)[:20]
            if header[:4] == b"\x7fELF" and struct.unpack_from("<H", header, 18)[0] != MACHINES[arch]:
                found.append(f"{name} is not an {arch} file")
    return found


def main(wheels):
    if not wheels:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    status = 0
    for wheel in wheels:
        found = problems(wheel)
        print(f"{Path(wheel).name}: " + ("; ".join(found) if found else "ok"))
        status = max(status, 1 if found else 0)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
