"""Run one of vorla's routines in this process and exit with its status.

    python support/routine.py ROUTINE WIDTH HEIGHT TITLE

Run by path, so that nothing but the interpreter and vorla is loaded.
"""

import sys

import vorla


def main(routine, width, height, title):
    return getattr(vorla.tests, routine)(int(width), int(height), title)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
