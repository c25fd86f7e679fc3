"""Check the ASan, LSan and UBSan logs of a sanitized test run.

    python -m support.sanitizer_report REPORT_DIR

Fails on any memory error ASan logged in any process, and on any leaked block
allocated directly by vorla's module (the frame just above the allocator lies
in it). Leaks the interpreter and the GL driver leave at exit are counted, not
failed. Undefined behaviour aborts the process on the spot, which fails the
test that ran it; UBSan reports it on stderr.
"""

import re
import sys
from pathlib import Path

MODULE = "/vorla.cpython-"


def main(report_dir):
    errors, our_leaks, other_leaks = [], [], 0
    for log in sorted(Path(report_dir).iterdir()):
        text = log.read_text(errors="replace")
        for match in re.finditer(r"ERROR: AddressSanitizer: .*", text):
            errors.append(f"{log.name}: {match.group(0)}")
        for record in re.split(r"\n\n", text):
            if not re.match(r"(Direct|Indirect) leak of", record):
                continue
            caller = re.search(r"^\s*#1 .*$", record, re.MULTILINE)
            if caller and MODULE in caller.group(0):
                our_leaks.append(f"{log.name}:\n{record}")
            else:
                other_leaks += 1
    print(
        f"sanitizers: {len(errors)} errors, {len(our_leaks)} leaks from vorla, "
        f"{other_leaks} leak records from elsewhere"
    )
    for line in errors + our_leaks:
        print(line)
    return 1 if errors or our_leaks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
