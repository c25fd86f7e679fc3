"""Measure vorla against the plain C loop it wraps and against the same loops in Python.

    python -m bench [--smoke] [--out DIR]

Starts its own Xvfb, compiles the C reference (bench/reference.c) and the
frame-counting library (tests/shims/close_after_frames.c), and runs every
contestant the same way: the library is preloaded, counts buffer swaps, closes
the window after a fixed number of frames and records the first-frame time and
frame rate. Writes benchmarks.md and benchmarks.png to DIR (default docs/).
--smoke makes one short run of everything, for CI.
"""

import argparse
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ROUTINES = {"glfw_black_window": "black", "glfw_basic_triangle": "immediate", "glfw_shader": "buffer"}
CONTESTANTS = ["vorla", "C loop", "Python peer"]
SIZES = [(200, 150), (320, 240), (640, 480), (800, 600), (1024, 768), (1280, 720), (1600, 900), (1920, 1080)]
MAIN_SIZE = (800, 600)
MAIN_REPEATS = 15  # the targets are judged here, so it gets more runs than the sweep
SECONDS_PER_RUN = 1.0
PAUSE = 0.05  # Xvfb may refuse a connection opened right after one closed


def build(workdir):
    reference = workdir / "reference"
    subprocess.run(
        ["cc", "-O2", "-o", reference, ROOT / "bench/reference.c", "-lglfw", "-lGLEW", "-lGL"], check=True, timeout=120
    )
    # Linked to GLFW, so that the Python peer can load it in place of GLFW
    # through ctypes and still find every other GLFW function behind it.
    counter = workdir / "close_after_frames.so"
    subprocess.run(
        [
            "cc",
            "-shared",
            "-fPIC",
            "-O2",
            "-o",
            counter,
            ROOT / "tests/shims/close_after_frames.c",
            "-ldl",
            "-Wl,--no-as-needed",
            "-lglfw",
        ],
        check=True,
        timeout=120,
    )
    return reference, counter


def start_xvfb():
    number = 120
    while Path(f"/tmp/.X11-unix/X{number}").exists() or Path(f"/tmp/.X{number}-lock").exists():
        number += 1
    server = subprocess.Popen(
        ["Xvfb", f":{number}", "-screen", "0", "2048x1200x24", "-nolisten", "tcp"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 10
    while not Path(f"/tmp/.X11-unix/X{number}").exists():
        if time.monotonic() > deadline or server.poll() is not None:
            server.kill()
            raise RuntimeError(f"Xvfb did not start on :{number}")
        time.sleep(0.05)
    return server, f":{number}"


class Bench:
    def __init__(self, workdir, display):
        self.workdir = workdir
        self.reference, self.counter = build(workdir)
        # PyOpenGL imports NumPy where it is installed, and OpenBLAS would start
        # a spinning worker thread per core in the peer.
        self.plain_env = {**os.environ, "DISPLAY": display, "OPENBLAS_NUM_THREADS": "1"}
        self.plain_env.pop("FRAME_LIMIT", None)
        self.env = {**self.plain_env, "LD_PRELOAD": str(self.counter), "PYGLFW_LIBRARY": str(self.counter)}

    def command(self, contestant, routine, width, height):
        title = f"vorla-bench-{routine}"
        if contestant == "vorla":
            code = f"import sys, vorla; sys.exit(vorla.tests.{routine}({width}, {height}, {title!r}))"
            return [sys.executable, "-c", code]
        if contestant == "C loop":
            return [str(self.reference), ROUTINES[routine], str(width), str(height), title]
        return [sys.executable, str(ROOT / "bench/peer.py"), ROUTINES[routine], str(width), str(height), title]

    def run(self, argv, frames, extra_env=None):
        """Run one process with the frame-counting library; return its frame reports and its stderr."""
        report = self.workdir / "frames.txt"
        report.unlink(missing_ok=True)
        env = {**self.env, "FRAME_REPORT": str(report), **(extra_env or {})}
        if frames:
            env["FRAME_LIMIT"] = str(frames)
        time.sleep(PAUSE)
        result = subprocess.run(
            argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=300
        )
        if result.returncode != 0:
            raise RuntimeError(f"{argv} exited with {result.returncode}: {result.stderr}")
        lines = report.read_text().split("\n") if report.exists() else []
        return [tuple(map(int, line.split())) for line in lines if line], result.stderr

    def measure(self, contestant, routine, size, frames):
        records, _ = self.run(self.command(contestant, routine, *size), frames)
        ((first_ns, counted, loop_ns, peak_rss),) = records
        return {"first_ms": first_ns / 1e6, "fps": (counted - 1) / (loop_ns / 1e9), "peak_rss_kib": peak_rss}

    def calibrate(self, routine, size, smoke):
        """Frames that take the C loop about SECONDS_PER_RUN at this size."""
        if smoke:
            return 30
        fps = self.measure("C loop", routine, size, 200)["fps"]
        return max(200, min(20000, int(fps * SECONDS_PER_RUN)))


def sweep(bench, sizes, repeats, smoke):
    """results[(contestant, routine, size)] = list of runs, contestants interleaved run by run."""
    results = {}
    for size in sizes:
        for routine in ROUTINES:
            frames = bench.calibrate(routine, size, smoke)
            for _ in range(MAIN_REPEATS if size == MAIN_SIZE and not smoke else repeats):
                for contestant in CONTESTANTS:
                    run = bench.measure(contestant, routine, size, frames)
                    results.setdefault((contestant, routine, size), []).append(run)
            print(
                f"  {routine} {size[0]}x{size[1]}: {frames} frames, "
                + ", ".join(
                    f"{c} {statistics.median(r['fps'] for r in results[(c, routine, size)]):.0f} fps"
                    for c in CONTESTANTS
                ),
                flush=True,
            )
    return results


CALLGRIND_SIZE = (320, 240)
CALLGRIND_FRAMES = 201


def instructions_per_frame(bench, contestant, routine):
    """Instructions per frame under callgrind, counted by the frame counter from the
    end of the first swap to the end of the last, so start-up and shut-down stay out."""
    out = bench.workdir / "callgrind.out"
    for dump in bench.workdir.glob("callgrind.out*"):
        dump.unlink()
    argv = [
        "valgrind",
        "--tool=callgrind",
        f"--callgrind-out-file={out}",
        *bench.command(contestant, routine, *CALLGRIND_SIZE),
    ]
    # Rasterising on the calling thread keeps the count free of the
    # spin-waits of llvmpipe's worker threads, which depend on scheduling.
    bench.run(argv, CALLGRIND_FRAMES, {"LP_NUM_THREADS": "0"})
    (frames,) = [
        dump for dump in bench.workdir.glob("callgrind.out.*") if "Trigger: Client Request: frames" in dump.read_text()
    ]
    total = int(re.search(r"^(?:summary|totals): (\d+)", frames.read_text(), re.M).group(1))
    return total / (CALLGRIND_FRAMES - 1)


def import_times(runs):
    """Cumulative `import vorla` time in microseconds, from -X importtime in fresh processes."""
    times = []
    for _ in range(runs):
        stderr = subprocess.run(
            [sys.executable, "-X", "importtime", "-c", "import vorla"],
            capture_output=True,
            text=True,
            check=True,
            timeout=60,
        ).stderr
        times.append(int(re.search(r"^import time:\s+\d+ \|\s+(\d+) \| vorla$", stderr, re.M).group(1)))
    return times


def peak_rss(bench, code):
    """Peak RSS in KiB of an interpreter that runs code. Read from VmHWM, which,
    unlike the rusage figure, does not count the parent's pages from before exec."""
    probe = f"{code}\nimport re; print(re.search(r'VmHWM:\\s+(\\d+)', open('/proc/self/status').read()).group(1))"
    result = subprocess.run(
        [sys.executable, "-c", probe], env=bench.plain_env, capture_output=True, text=True, check=True, timeout=60
    )
    return int(result.stdout)


MANY_CALLS = """
import os, sys, time, vorla
calls = int(sys.argv[1])
for index in range(calls):
    time.sleep({pause})
    if vorla.tests.glfw_shader(320, 240, "vorla-bench-many") != 0:
        sys.exit(f"call {{index}} failed")
    with open("/proc/self/statm") as statm:
        resident = int(statm.read().split()[1])
    print(resident, len(os.listdir("/proc/self/fd")), file=sys.stderr)
import ctypes
ctypes.CDLL(None).malloc_trim(0)
with open("/proc/self/statm") as statm:
    print("trimmed", int(statm.read().split()[1]), file=sys.stderr)
"""


def many_calls(bench, calls):
    """Resident KiB and open descriptors after each of many calls in one process, for the
    module and the C loop, and the module's resident KiB once malloc_trim has run."""
    page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
    module = [sys.executable, "-c", MANY_CALLS.format(pause=PAUSE), str(calls)]
    reference = [str(bench.reference), "buffer", "320", "240", "vorla-bench-many", str(calls)]
    figures = {}
    for name, argv in (("vorla", module), ("C loop", reference)):
        records, stderr = bench.run(argv, frames=3)
        assert len(records) == calls, f"{name}: {len(records)} of {calls} calls ran"
        samples = [tuple(map(int, line.split())) for line in stderr.split("\n") if re.fullmatch(r"\d+ \d+", line)]
        figures[name] = [(resident * page_kib, fds) for resident, fds in samples]
        if name == "vorla":
            figures["vorla trimmed"] = int(re.search(r"^trimmed (\d+)$", stderr, re.M).group(1)) * page_kib
    return figures


def renderer(bench):
    code = (
        "import glfw; from OpenGL import GL\n"
        "glfw.init(); glfw.window_hint(glfw.VISIBLE, False); w = glfw.create_window(64, 64, 'probe', None, None)\n"
        "glfw.make_context_current(w)\n"
        "print(GL.glGetString(GL.GL_RENDERER).decode()); print(GL.glGetString(GL.GL_VERSION).decode())\n"
        "print(glfw.get_version_string().decode()); glfw.terminate()\n"
    )
    output = subprocess.run(
        [sys.executable, "-c", code], env=bench.plain_env, capture_output=True, text=True, check=True, timeout=60
    )
    return output.stdout.split("\n")[:3]


def package_version(package):
    return (
        subprocess.run(
            ["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True, timeout=30
        ).stdout
        or "not installed"
    )


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory_gib = int(info.readline().split()[1]) / 2**20
    return f"{cpu}, {os.cpu_count()} cores, {memory_gib:.0f} GiB, {platform.platform()}"


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def pair_ratios(results, a, b, routine, size, key):
    """Ratios of run i of a to run i of b."""
    return [x[key] / y[key] for x, y in zip(results[(a, routine, size)], results[(b, routine, size)], strict=True)]


def pair_ratio(results, a, b, routine, size, key):
    return statistics.median(pair_ratios(results, a, b, routine, size, key))


def ratio_cell(results, a, b, routine, size, key):
    """Median ratio with the middle half of the pair ratios beside it."""
    ratios = pair_ratios(results, a, b, routine, size, key)
    if len(ratios) < 4:
        return f"{statistics.median(ratios):.3f}"
    low, _, high = statistics.quantiles(ratios, n=4)
    return f"{statistics.median(ratios):.3f} ({low:.2f}-{high:.2f})"


def plot(results, sizes, path):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(figsize=(9, 5.5), dpi=100)
    colours = dict(zip(ROUTINES, ["#555555", "#1f77b4", "#d62728"], strict=True))
    styles = dict(zip(CONTESTANTS, ["-", "--", ":"], strict=True))
    markers = dict(zip(CONTESTANTS, ["o", "s", "^"], strict=True))
    pixels = [w * h for w, h in sizes]
    for routine in ROUTINES:
        for contestant in CONTESTANTS:
            fps = [median(results[(contestant, routine, size)], "fps") for size in sizes]
            axes.plot(
                pixels,
                fps,
                styles[contestant],
                marker=markers[contestant],
                color=colours[routine],
                label=f"{routine} ({contestant})",
                linewidth=1.5,
                markersize=4,
            )
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("window pixels")
    axes.set_ylabel("frames per second (median)")
    axes.set_title("Frame rate against window size, Xvfb + llvmpipe")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=7, ncol=3, loc="lower left")
    figure.tight_layout()
    figure.savefig(path)


def verdict(ok):
    return "met" if ok else "**missed**"


def report(out, results, sizes, repeats, imports, rss, many, instructions, about, smoke):
    lines = ["# Benchmarks", ""]
    if smoke:
        lines += ["Smoke run: one short run per contestant; the figures say nothing.", ""]
    lines += [
        f"Written by `python -m bench` on {time.strftime('%Y-%m-%d')}; each figure in the sweep is the median "
        f"of {repeats} runs, "
        "the contestants interleaved run by run (A B C A B C ...), each run in a fresh process.",
        "",
        "| | |",
        "|---|---|",
        f"| machine | {about['machine']} |",
        f"| GL renderer | {about['renderer']} |",
        f"| GL version | {about['gl_version']} |",
        f"| GLFW | {about['glfw']} (Debian libglfw3 {package_version('libglfw3')}) |",
        f"| GLEW | Debian libglew2.2 {package_version('libglew2.2')} |",
        f"| Xvfb | Debian xvfb {package_version('xvfb')} |",
        f"| Python | {platform.python_version()} |",
        f"| vorla | {metadata.version('vorla')} |",
        f"| Python peer | glfw {metadata.version('glfw')}, PyOpenGL {metadata.version('PyOpenGL')} (defaults, "
        "error checking on) |",
        "",
        "How it is measured: a preloaded library wraps `glfwInit`, `glfwSwapBuffers` and `glfwTerminate`. It counts",
        "swaps, sets the window's close flag after N frames (N chosen so the C loop runs about a second) and records",
        "the time from `glfwInit` to the end of the first swap and the frame rate over the remaining swaps.",
        "The module and the C loop reach GLFW through the dynamic linker, so preloading wraps their calls. The Python",
        "peer reaches GLFW through ctypes, which looks symbols up in the library it opened, so the peer is pointed at",
        "the same wrapping library with `PYGLFW_LIBRARY` (it is linked to the system GLFW and passes every other",
        "call through). All three therefore use the same system GLFW, the same counter and the same close.",
        "PyOpenGL imports NumPy where it is installed, and NumPy's OpenBLAS would start a spinning worker thread per",
        "core in the peer, so every contestant runs with `OPENBLAS_NUM_THREADS=1`.",
        "",
        f"## Frame rate at {MAIN_SIZE[0]}x{MAIN_SIZE[1]}",
        "",
        f"Median of {MAIN_REPEATS if not smoke else repeats} interleaved runs; a ratio is the median of the "
        "run-by-run ratios, "
        "with the middle half of them in brackets.",
        "",
        "| routine | vorla fps | C loop fps | Python peer fps | vorla / C | vorla / peer |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for routine in ROUTINES:
        f = {c: median(results[(c, routine, MAIN_SIZE)], "fps") for c in CONTESTANTS}
        lines.append(
            f"| `{routine}` | {f['vorla']:.0f} | {f['C loop']:.0f} | {f['Python peer']:.0f} "
            f"| {ratio_cell(results, 'vorla', 'C loop', routine, MAIN_SIZE, 'fps')} "
            f"| {ratio_cell(results, 'vorla', 'Python peer', routine, MAIN_SIZE, 'fps')} |"
        )
    lines += [
        "",
        "## First-frame time at 800x600 (glfwInit to the end of the first swap)",
        "",
        "| routine | vorla ms | C loop ms | Python peer ms | vorla / C |",
        "|---|---:|---:|---:|---:|",
    ]
    for routine in ROUTINES:
        t = {c: median(results[(c, routine, MAIN_SIZE)], "first_ms") for c in CONTESTANTS}
        lines.append(
            f"| `{routine}` | {t['vorla']:.1f} | {t['C loop']:.1f} | {t['Python peer']:.1f} "
            f"| {ratio_cell(results, 'vorla', 'C loop', routine, MAIN_SIZE, 'first_ms')} |"
        )
    lines += [
        "",
        f"## Instructions per frame at {CALLGRIND_SIZE[0]}x{CALLGRIND_SIZE[1]} (callgrind)",
        "",
    ]
    if instructions:
        lines += [
            "Frame rates move by several per cent from run to run on a shared machine; instruction counts do not.",
            f"The frame counter has callgrind count only the {CALLGRIND_FRAMES - 1} frames between the end of "
            "the first swap"
            " and the end of the last (the test of the close flag, the drawing, the swap and the event poll), "
            "all threads"
            " and the driver included, with llvmpipe rasterising on the calling thread (`LP_NUM_THREADS=0`) so that no"
            " worker thread's spin-waits, which depend on scheduling, are counted.",
            "",
            "| routine | vorla | C loop | Python peer | vorla - C | vorla / C |",
            "|---|---:|---:|---:|---:|---:|",
        ]
        for routine in ROUTINES:
            i = {c: instructions[(c, routine)] for c in CONTESTANTS}
            lines.append(
                f"| `{routine}` | {i['vorla']:,.0f} | {i['C loop']:,.0f} | {i['Python peer']:,.0f} "
                f"| {i['vorla'] - i['C loop']:+,.0f} | {i['vorla'] / i['C loop']:.4f} |"
            )
    else:
        lines.append("Not measured in a smoke run.")
    lines += [
        "",
        "## Frame rate against window size",
        "",
        "![fps against window pixels](benchmarks.png)",
        "",
        "| size | " + " | ".join(f"`{r}` vorla / C / peer" for r in ROUTINES) + " |",
        "|---|" + "---:|" * len(ROUTINES),
    ]
    for size in sizes:
        cells = []
        for routine in ROUTINES:
            cells.append(" / ".join(f"{median(results[(c, routine, size)], 'fps'):.0f}" for c in CONTESTANTS))
        lines.append(f"| {size[0]}x{size[1]} | " + " | ".join(cells) + " |")

    vorla_many, c_many = many["vorla"], many["C loop"]
    calls = len(vorla_many)
    warm = min(19, calls - 1)
    growth_first = (vorla_many[-1][0] - vorla_many[0][0]) / 1024
    growth_warm = (vorla_many[-1][0] - vorla_many[warm][0]) / 1024
    c_growth_first = (c_many[-1][0] - c_many[0][0]) / 1024
    c_growth_warm = (c_many[-1][0] - c_many[warm][0]) / 1024
    lines += [
        "",
        "## Import, memory and descriptors",
        "",
        f"- `import vorla` (cumulative, `-X importtime`, {len(imports)} fresh processes): median "
        f"{statistics.median(imports) / 1000:.2f} ms.",
        f"- Peak RSS: bare interpreter {rss['bare'] / 1024:.1f} MiB; after `import vorla` "
        f"{rss['import'] / 1024:.1f} MiB; "
        "one `glfw_shader` call at 800x600 "
        f"{median(results[('vorla', 'glfw_shader', MAIN_SIZE)], 'peak_rss_kib') / 1024:.1f} MiB; "
        f"the C loop {median(results[('C loop', 'glfw_shader', MAIN_SIZE)], 'peak_rss_kib') / 1024:.1f} MiB; "
        f"the Python peer {median(results[('Python peer', 'glfw_shader', MAIN_SIZE)], 'peak_rss_kib') / 1024:.1f} MiB.",
        f"- {calls} back-to-back `glfw_shader` calls at 320x240 in one process (3 frames each): RSS grew "
        f"{growth_first:.2f} MiB from call 1 to call {calls} and {growth_warm:.2f} MiB from call {warm + 1} to "
        f"call {calls}; "
        f"open descriptors {vorla_many[0][1]} after call 1, {vorla_many[-1][1]} after call {calls}.",
        f"- The same {calls} runs of the C loop in one process: RSS grew {c_growth_first:.2f} MiB from run 1 "
        f"and {c_growth_warm:.2f} MiB from run {warm + 1}; descriptors {c_many[0][1]} and {c_many[-1][1]}.",
        f"- After the module's {calls} calls, `malloc_trim(0)` brings RSS to "
        f"{(many['vorla trimmed'] - vorla_many[0][0]) / 1024:+.2f} MiB "
        "against call 1: the growth is freed memory that glibc's allocator keeps, not live data.",
    ]

    fps_c = [pair_ratio(results, "vorla", "C loop", r, MAIN_SIZE, "fps") for r in ROUTINES]
    fps_peer = [pair_ratio(results, "vorla", "Python peer", r, MAIN_SIZE, "fps") for r in ROUTINES]
    first = [pair_ratio(results, "vorla", "C loop", r, MAIN_SIZE, "first_ms") for r in ROUTINES]
    lines += [
        "",
        "## Targets",
        "",
        "| target | measured | |",
        "|---|---|---|",
        f"| vorla / C loop fps >= 0.97, every routine | {', '.join(f'{x:.3f}' for x in fps_c)} | "
        f"{verdict(min(fps_c) >= 0.97)} |",
        f"| vorla / Python peer fps >= 1.0, every routine | {', '.join(f'{x:.3f}' for x in fps_peer)} | "
        f"{verdict(min(fps_peer) >= 1.0)} |",
        f"| vorla / C loop first frame <= 1.10, every routine | {', '.join(f'{x:.3f}' for x in first)} | "
        f"{verdict(max(first) <= 1.10)} |",
        f"| {calls} calls: RSS growth < 2 MiB | {growth_first:.2f} MiB from call 1, {growth_warm:.2f} MiB "
        "after warm-up "
        f"(C loop: {c_growth_first:.2f}, {c_growth_warm:.2f}); "
        f"{(many['vorla trimmed'] - vorla_many[0][0]) / 1024:+.2f} MiB after `malloc_trim` "
        f"| {verdict(growth_first < 2)} from call 1, {verdict(growth_warm < 2)} after warm-up |",
        f"| {calls} calls: no descriptor growth | {vorla_many[0][1]} to {vorla_many[-1][1]} | "
        f"{verdict(vorla_many[-1][1] <= vorla_many[0][1])} |",
        "",
    ]
    (out / "benchmarks.md").write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="one short run of everything, for CI")
    parser.add_argument("--out", type=Path, default=ROOT / "docs", help="where to write benchmarks.md and .png")
    args = parser.parse_args()
    sizes = [(320, 240), MAIN_SIZE] if args.smoke else SIZES
    repeats = 1 if args.smoke else 5
    args.out.mkdir(parents=True, exist_ok=True)
    for tool in ("cc", "Xvfb"):
        if shutil.which(tool) is None:
            sys.exit(f"bench needs {tool}")

    server, display = start_xvfb()
    try:
        with tempfile.TemporaryDirectory() as workdir:
            bench = Bench(Path(workdir), display)
            about = {"machine": machine()}
            about["renderer"], about["gl_version"], about["glfw"] = renderer(bench)
            print(f"frame rates ({repeats} runs each):", flush=True)
            results = sweep(bench, sizes, repeats, args.smoke)
            imports = import_times(3 if args.smoke else 20)
            rss = {"bare": peak_rss(bench, "pass"), "import": peak_rss(bench, "import vorla")}
            many = many_calls(bench, 10 if args.smoke else 200)
            instructions = (
                {}
                if args.smoke or shutil.which("valgrind") is None
                else {
                    (contestant, routine): instructions_per_frame(bench, contestant, routine)
                    for routine in ROUTINES
                    for contestant in CONTESTANTS
                }
            )
            report(args.out, results, sizes, repeats, imports, rss, many, instructions, about, args.smoke)
            plot(results, sizes, args.out / "benchmarks.png")
    finally:
        server.terminate()
        server.wait(10)
    print(f"wrote {args.out / 'benchmarks.md'} and {args.out / 'benchmarks.png'}")


if __name__ == "__main__":
    main()
