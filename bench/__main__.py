"""Measure vorla against the plain C loop it wraps and against the same loops in Python.

    python -m bench [--smoke] [--out DIR] [--wheel WHEEL]... [--instructions]

Starts its own Xvfb, compiles the C reference (support/reference.c) and the
frame-counting library (support/shims/close_after_frames.c), and runs every
contestant the same way: the library is preloaded, counts buffer swaps, closes
the window after a fixed number of frames and records the first-frame time and
frame rate. Writes benchmarks.md and benchmarks.png to DIR (default docs/).
--smoke makes one short run of everything, for CI. Each --wheel installs a
built wheel into a virtual environment of the Python its tag names (cp312,
cp313t) and measures it too, as "vorla cp312 wheel". --instructions measures
only the instructions per frame and prints their section of benchmarks.md,
writing nothing: the figures the docs quote, and a quick look at what a change
to the frame loop costs.
"""

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

from bench import measure, report
from bench.harness import ROOT, SCREEN, Harness, install_wheel, wheel_abi, wheel_interpreter
from bench.results import Results
from support.xvfb import xvfb


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="one short run of everything, for CI")
    parser.add_argument("--out", type=Path, default=ROOT / "docs", help="where to write benchmarks.md and .png")
    parser.add_argument(
        "--wheel",
        type=Path,
        action="append",
        default=[],
        help="a built vorla wheel to measure beside the installed module",
    )
    parser.add_argument("--instructions", action="store_true", help="only print the instructions per frame")
    return parser.parse_args()


def run_all(harness, smoke, wheels):
    sizes = [(320, 240), measure.MAIN_SIZE] if smoke else measure.SIZES
    repeats = 1 if smoke else 5
    main_repeats = repeats if smoke else measure.MAIN_REPEATS
    about = measure.about(harness, wheels)
    print(f"frame rates ({repeats} runs each):", flush=True)
    runs = measure.sweep(harness, sizes, repeats, main_repeats, smoke)
    import_us = measure.import_times(3 if smoke else 20)
    peak_rss_kib = {"bare": measure.peak_rss(harness, "pass"), "import": measure.peak_rss(harness, "import vorla")}
    many = measure.many_calls(harness, 10 if smoke else 200)
    instructions = None
    if not smoke and shutil.which("valgrind"):
        print(f"instructions per frame ({measure.INSTRUCTION_RUNS} runs each):", flush=True)
        instructions = measure.instructions(harness, measure.INSTRUCTION_RUNS)
    shorts = {contestant.name: contestant.short for contestant in harness.contestants}
    against = {contestant.name: contestant.against for contestant in harness.contestants if contestant.against}
    return Results(
        shorts, against, sizes, repeats, main_repeats, smoke, runs, instructions, import_us, peak_rss_kib, many, about
    )


def main():
    args = parse_arguments()
    for tool in ("cc", "Xvfb", *(["valgrind"] if args.instructions else [])):
        if shutil.which(tool) is None:
            sys.exit(f"bench needs {tool}")
    for wheel in args.wheel:
        if not wheel.is_file():
            sys.exit(f"bench: no wheel at {wheel}")
    try:
        wheels = {wheel_abi(wheel): wheel.resolve() for wheel in args.wheel}
        interpreters = {abi: wheel_interpreter(abi) for abi in wheels}
    except ValueError as error:
        sys.exit(f"bench: {error}")
    if len(wheels) != len(args.wheel):
        sys.exit("bench: give one wheel for each ABI tag")
    args.out.mkdir(parents=True, exist_ok=True)
    with xvfb(screen=SCREEN) as display, tempfile.TemporaryDirectory() as workdir:
        wheel_pythons = [(abi, install_wheel(wheel, interpreters[abi], Path(workdir))) for abi, wheel in wheels.items()]
        harness = Harness(Path(workdir), display, wheel_pythons)
        if args.instructions:
            counted = measure.instructions(harness, measure.INSTRUCTION_RUNS)
            print("\n".join(report.instructions(counted)))
            return
        results = run_all(harness, args.smoke, wheels)
    (args.out / "benchmarks.md").write_text(report.markdown(results))
    report.plot(results, args.out / "benchmarks.png")
    print(f"wrote {args.out / 'benchmarks.md'} and {args.out / 'benchmarks.png'}")


if __name__ == "__main__":
    main()
