"""The report: benchmarks.md and the plot benchmarks.png."""

import itertools
import operator
import statistics

from bench.harness import ROUTINES
from bench.measure import CALLGRIND_FRAMES, CALLGRIND_SIZE, MAIN_SIZE
from support.memory import RSS_GROWTH_LIMIT, WARM_UP_CALLS, growth_after_warm_up, growth_beyond_c_loop

# The plot's colour for each routine, in turn, round again past the last.
ROUTINE_COLOURS = ["#555555", "#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#8c564b"]
# Each contestant's line and marker, in the order of the contestants.
LINE_STYLES = ["-", "--", ":", "-.", "--", "-."]
MARKERS = ["o", "s", "^", "D", "v", "P"]

HOW = """\
How it is measured: a preloaded library wraps `glfwInit`, `glfwSwapBuffers` and `glfwTerminate`. It counts
swaps, sets the window's close flag after N frames (N chosen so the C loop runs about a second) and records
the time from `glfwInit` to the end of the first swap and the frame rate over the remaining swaps.
The module and the C loop reach GLFW through the dynamic linker, so preloading wraps their calls. The Python
peer reaches GLFW through ctypes, which looks symbols up in the library it opened, so the peer is pointed at
the same wrapping library with `PYGLFW_LIBRARY` (it is linked to the system GLFW and passes every other
call through). All three therefore use the same system GLFW, the same counter and the same close.
PyOpenGL imports NumPy where it is installed, and NumPy's OpenBLAS would start a spinning worker thread per
core in the peer, so every contestant runs with `OPENBLAS_NUM_THREADS=1`."""

HOW_WHEEL = """\
A wheel brings its own GLFW and GLEW (`vorla.libs/`), so it is preloaded with a build of the same counter
that is not linked to the system GLFW, and held against the C loop linked to the wheel's GLFW; it runs in a
virtual environment of the Python its tag names (cp312: 3.12, cp313t: the free-threaded 3.13)."""

INSTRUCTIONS = """\
Measured on {date}; `bash scripts/bench --instructions`, with `--wheel FILE` for each wheel, prints this section.
Frame rates move by several per cent from run to run on a shared machine, and by more from one machine to
another; instruction counts do not, so they are the figures to compare by. The frame counter has callgrind
dump its counts at the end of the first swap and again at the end of swap {last}, so the second dump holds
exactly the {frames} frames between them (the test of the close flag, the drawing, the swap and the event poll),
all threads and the driver included, with llvmpipe rasterising on the calling thread (`LP_NUM_THREADS=0`) so
that no worker thread's spin-waits, which depend on scheduling, are counted. Each figure is the median of
{runs} runs, each in a fresh process, the contestants interleaved run by run, with half the range of the runs
after the ±; a difference or a ratio is taken run by run."""

FPS_NOTE = """\
Median of {runs} interleaved runs; a ratio is the median of the run-by-run ratios, with the middle half of them\
 in brackets. Frame rates, and with them vorla's lead over the Python peer, depend on the machine and on what\
 else it runs, and move by several per cent from run to run on a shared one; the instructions per frame above\
 are the comparison that holds from one machine to another."""


def median(runs, key):
    return statistics.median(getattr(run, key) for run in runs)


def pair_ratios(results, a, b, routine, size, key):
    """Ratios of run i of a to run i of b."""
    pairs = zip(results.runs[(a, routine, size)], results.runs[(b, routine, size)], strict=True)
    return [getattr(x, key) / getattr(y, key) for x, y in pairs]


def pair_ratio(results, a, b, routine, size, key):
    return statistics.median(pair_ratios(results, a, b, routine, size, key))


def ratio_cell(results, a, b, routine, size, key):
    """Median ratio with the middle half of the pair ratios beside it."""
    ratios = pair_ratios(results, a, b, routine, size, key)
    if len(ratios) < 4:
        return f"{statistics.median(ratios):.3f}"
    low, _, high = statistics.quantiles(ratios, n=4)
    return f"{statistics.median(ratios):.3f} ({low:.2f}-{high:.2f})"


def fps_ratios(results):
    """The fps ratios shown, as (contestant, against): each build of vorla against its C loop, and vorla
    against the Python peer."""
    return [*results.against.items(), ("vorla", "Python peer")]


def spread(values, form):
    """The median of values, then half their range after a ±, both written in form ("{:,.0f}")."""
    half_range = (max(values) - min(values)) / 2
    return f"{form.format(statistics.median(values))} ±{form.format(half_range).lstrip('+')}"


def verdict(ok):
    return "met" if ok else "**missed**"


def mib(kib):
    return kib / 1024


def header(results):
    about = results.about
    lines = ["# Benchmarks", ""]
    if results.smoke:
        lines += ["Smoke run: one short run per contestant; the figures say nothing.", ""]
    lines += [
        f"Written by `python -m bench` on {about['date']}; each figure in the sweep is the median of "
        f"{results.repeats} runs, the contestants interleaved run by run (A B C A B C ...), each run in a fresh "
        "process.",
        "",
        "| | |",
        "|---|---|",
        f"| machine | {about['machine']} |",
        f"| GL renderer | {about['renderer']} |",
        f"| GL version | {about['gl_version']} |",
        f"| GLFW | {about['glfw']} (Debian libglfw3 {about['libglfw3']}) |",
        f"| GLEW | Debian libglew2.2 {about['libglew2.2']} |",
        f"| Xvfb | Debian xvfb {about['xvfb']} |",
        f"| Python | {about['python']} |",
        f"| vorla | {about['vorla']} |",
    ]
    lines += [f"| vorla {abi} wheel | {wheel} |" for abi, wheel in about["wheels"].items()]
    lines += [f"| Python peer | {about['peer']} (defaults, error checking on) |", "", HOW]
    if about["wheels"]:
        lines.append(HOW_WHEEL)
    return lines


def comparison(results, title, key, unit, digits, ratios, note=None):
    """A table of one figure at the main size: each contestant's median, then the ratios."""
    shorts = results.shorts
    heads = [f"{name} {unit}" for name in results.contestants] + [f"{shorts[a]} / {shorts[b]}" for a, b in ratios]
    lines = ["", f"## {title}", "", *([note, ""] if note else [])]
    lines += [f"| routine | {' | '.join(heads)} |", "|---|" + "---:|" * len(heads)]
    for routine in ROUTINES:
        cells = [f"{median(results.runs[(c, routine, MAIN_SIZE)], key):.{digits}f}" for c in results.contestants]
        cells += [ratio_cell(results, a, b, routine, MAIN_SIZE, key) for a, b in ratios]
        lines.append(f"| `{routine}` | {' | '.join(cells)} |")
    return lines


def frame_rate_and_first_frame(results):
    size = f"{MAIN_SIZE[0]}x{MAIN_SIZE[1]}"
    first_title = f"First-frame time at {size} (glfwInit to the end of the first swap)"
    note = FPS_NOTE.format(runs=results.main_repeats)
    return [
        *comparison(results, f"Frame rate at {size}", "fps", "fps", 0, fps_ratios(results), note),
        *comparison(results, first_title, "first_ms", "ms", 1, list(results.against.items())),
    ]


def run_by_run(counted, a, b, routine, combine):
    """combine(run i of a, run i of b) for each run of one routine."""
    pairs = zip(counted.counts[(a, routine)], counted.counts[(b, routine)], strict=True)
    return [combine(x, y) for x, y in pairs]


def instructions(counted):
    """The section on instructions per frame, from measure.instructions, or None when not measured."""
    lines = ["", f"## Instructions per frame at {CALLGRIND_SIZE[0]}x{CALLGRIND_SIZE[1]} (callgrind)", ""]
    if counted is None:
        return [*lines, "Not measured: a smoke run, or no valgrind."]
    runs = len(next(iter(counted.counts.values())))
    about = INSTRUCTIONS.format(date=counted.date, last=CALLGRIND_FRAMES, frames=CALLGRIND_FRAMES - 1, runs=runs)
    heads = " | ".join(f"`{routine}`" for routine in ROUTINES)
    rule = "|---|" + "---:|" * len(ROUTINES)
    lines += [about, "", f"| instructions per frame | {heads} |", rule]
    for name in counted.contestants:
        cells = [spread(counted.counts[(name, routine)], "{:,.0f}") for routine in ROUTINES]
        lines.append(f"| {name} | {' | '.join(cells)} |")
    lines += ["", f"| compared | {heads} |", rule]
    for build, loop in counted.against.items():
        cells = [spread(run_by_run(counted, build, loop, r, operator.sub), "{:+,.0f}") for r in ROUTINES]
        lines.append(f"| {build} - {loop} | {' | '.join(cells)} |")
    cells = [spread(run_by_run(counted, "Python peer", "vorla", r, operator.truediv), "{:.3f}") for r in ROUTINES]
    lines.append(f"| Python peer / vorla | {' | '.join(cells)} |")
    return lines


def instructions_measured(results):
    return instructions(results.instructions)


def size_sweep(results):
    who = " / ".join(results.shorts.values())
    lines = ["", "## Frame rate against window size", "", "![fps against window pixels](benchmarks.png)", ""]
    lines += ["| size | " + " | ".join(f"`{r}` {who}" for r in ROUTINES) + " |", "|---|" + "---:|" * len(ROUTINES)]
    for size in results.sizes:
        cells = [
            " / ".join(f"{median(results.runs[(c, routine, size)], 'fps'):.0f}" for c in results.contestants)
            for routine in ROUTINES
        ]
        lines.append(f"| {size[0]}x{size[1]} | " + " | ".join(cells) + " |")
    return lines


def growth(samples):
    """RSS growth in MiB from the first call, and from the first after warm-up, to the last."""
    resident = [kib for kib, _ in samples]
    warm_call = min(WARM_UP_CALLS, len(samples) - 1) + 1
    return mib(resident[-1] - resident[0]), mib(growth_after_warm_up(resident)), warm_call


def memory(results):
    many, calls = results.many, len(results.many.vorla)
    first, warm, warm_call = growth(many.vorla)
    c_first, c_warm, _ = growth(many.c_loop)
    call_rss = {c: mib(median(results.runs[(c, "glfw_shader", MAIN_SIZE)], "peak_rss_kib")) for c in results.shorts}
    return [
        "",
        "## Import, memory and descriptors",
        "",
        f"- `import vorla` (cumulative, `-X importtime`, {len(results.import_us)} fresh processes): median "
        f"{statistics.median(results.import_us) / 1000:.2f} ms.",
        f"- Peak RSS: bare interpreter {mib(results.peak_rss_kib['bare']):.1f} MiB; after `import vorla` "
        f"{mib(results.peak_rss_kib['import']):.1f} MiB; one `glfw_shader` call at 800x600 {call_rss['vorla']:.1f} "
        f"MiB; the C loop {call_rss['C loop']:.1f} MiB; the Python peer {call_rss['Python peer']:.1f} MiB.",
        f"- {calls} back-to-back `glfw_shader` calls at 320x240 in one process (3 frames each): RSS grew "
        f"{first:.2f} MiB from call 1 to call {calls} and {warm:.2f} MiB from call {warm_call} to call {calls}; "
        f"open descriptors {many.vorla[0][1]} after call 1, {many.vorla[-1][1]} after call {calls}.",
        f"- The same {calls} runs of the C loop in one process: RSS grew {c_first:.2f} MiB from run 1 "
        f"and {c_warm:.2f} MiB from run {warm_call}; descriptors {many.c_loop[0][1]} and {many.c_loop[-1][1]}.",
        f"- After the module's {calls} calls, `malloc_trim(0)` brings RSS to "
        f"{mib(many.vorla_trimmed_kib - many.vorla[0][0]):+.2f} MiB against call 1: the growth is freed memory "
        "that glibc's allocator keeps, not live data.",
    ]


def targets(results):
    many, calls = results.many, len(results.many.vorla)
    first, warm, warm_call = growth(many.vorla)
    c_first, c_warm, _ = growth(many.c_loop)
    beyond = mib(growth_beyond_c_loop([kib for kib, _ in many.vorla], [kib for kib, _ in many.c_loop]))
    limit = mib(RSS_GROWTH_LIMIT / 1024)
    trimmed = mib(many.vorla_trimmed_kib - many.vorla[0][0])

    def ratios(build, against, key):
        return [pair_ratio(results, build, against, routine, MAIN_SIZE, key) for routine in ROUTINES]

    def listed(values):
        return ", ".join(f"{value:.3f}" for value in values)

    fps_peer, first_frame = ratios("vorla", "Python peer", "fps"), ratios("vorla", "C loop", "first_ms")
    fds_first, fds_last = many.vorla[0][1], many.vorla[-1][1]
    lines = ["", "## Targets", "", "| target | measured | |", "|---|---|---|"]
    for build, loop in results.against.items():
        fps = ratios(build, loop, "fps")
        lines.append(f"| {build} / {loop} fps >= 0.97, every routine | {listed(fps)} | {verdict(min(fps) >= 0.97)} |")
    if results.instructions:
        counted = results.instructions
        peer = [statistics.median(run_by_run(counted, "Python peer", "vorla", r, operator.truediv)) for r in ROUTINES]
        lines.append(
            f"| Python peer / vorla instructions per frame > 1.0, every routine | {listed(peer)} "
            f"| {verdict(min(peer) > 1.0)} |"
        )
    return [
        *lines,
        f"| vorla / Python peer fps >= 1.0, every routine, on this machine (machine-dependent) | {listed(fps_peer)} "
        f"| {verdict(min(fps_peer) >= 1.0)} |",
        f"| vorla / C loop first frame <= 1.10, every routine | {listed(first_frame)} "
        f"| {verdict(max(first_frame) <= 1.10)} |",
        f"| {calls} calls: RSS growth from call {warm_call} beyond the C loop's over as many runs < {limit:g} MiB "
        f"| {beyond:+.2f} MiB ({warm:.2f} against {c_warm:.2f}; from call 1: {first:.2f} against {c_first:.2f}); "
        f"{trimmed:+.2f} MiB after `malloc_trim` | {verdict(beyond < limit)} |",
        f"| {calls} calls: no descriptor growth | {fds_first} to {fds_last} | {verdict(fds_last <= fds_first)} |",
        "",
    ]


def markdown(results):
    sections = [header, instructions_measured, frame_rate_and_first_frame, size_sweep, memory, targets]
    return "\n".join(line for section in sections for line in section(results))


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(figsize=(9, 5.5), dpi=100)
    colours = dict(zip(ROUTINES, itertools.cycle(ROUTINE_COLOURS)))
    styles = dict(zip(results.contestants, itertools.cycle(LINE_STYLES)))
    markers = dict(zip(results.contestants, itertools.cycle(MARKERS)))
    pixels = [w * h for w, h in results.sizes]
    for routine in ROUTINES:
        for contestant in results.contestants:
            fps = [median(results.runs[(contestant, routine, size)], "fps") for size in results.sizes]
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
