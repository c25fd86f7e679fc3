"""The measurements: frame rate and first frame, instructions per frame, memory
and descriptors over many calls, import time, and what they ran on."""

import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time
from importlib import metadata

from bench.harness import ROUTINES
from bench.results import Instructions, ManyCalls, Run
from support.child import call
from support.glfw import version as glfw_version
from support.xvfb import RECONNECT_PAUSE

SIZES = [(200, 150), (320, 240), (640, 480), (800, 600), (1024, 768), (1280, 720), (1600, 900), (1920, 1080)]
MAIN_SIZE = (800, 600)
MAIN_REPEATS = 15  # the targets are judged here, so it gets more runs than the sweep
SECONDS_PER_RUN = 1.0
CALLGRIND_SIZE = (320, 240)
CALLGRIND_FRAMES = 201
INSTRUCTION_RUNS = 3


def frame_run(harness, contestant, routine, size, frames):
    records, _ = harness.run_contestant(contestant, routine, size, frames)
    ((first_ns, counted, loop_ns, peak_rss),) = records
    return Run(first_ms=first_ns / 1e6, fps=(counted - 1) / (loop_ns / 1e9), peak_rss_kib=peak_rss)


def calibrate(harness, routine, size, smoke):
    """Frames that take the C loop about SECONDS_PER_RUN at this size."""
    if smoke:
        return 30
    fps = frame_run(harness, harness.contestant("C loop"), routine, size, 200).fps
    return max(200, min(20000, int(fps * SECONDS_PER_RUN)))


def sweep(harness, sizes, repeats, main_repeats, smoke):
    """runs[(contestant, routine, size)] = list of runs, contestants interleaved run by run."""
    runs = {}
    for size in sizes:
        for routine in ROUTINES:
            frames = calibrate(harness, routine, size, smoke)
            for _ in range(main_repeats if size == MAIN_SIZE else repeats):
                for contestant in harness.contestants:
                    run = frame_run(harness, contestant, routine, size, frames)
                    runs.setdefault((contestant.name, routine, size), []).append(run)
            rates = ", ".join(
                f"{c.name} {statistics.median(r.fps for r in runs[(c.name, routine, size)]):.0f} fps"
                for c in harness.contestants
            )
            print(f"  {routine} {size[0]}x{size[1]}: {frames} frames, {rates}", flush=True)
    return runs


def instructions_per_frame(harness, contestant, routine):
    """Instructions per frame under callgrind from the end of the first swap to the end
    of the last. The frame counter has callgrind dump its counts at both; each dump
    empties every thread's counts, so the second one holds that window alone."""
    out = harness.workdir / "callgrind.out"
    for dump in harness.workdir.glob("callgrind.out*"):
        dump.unlink()
    # Rasterising on the calling thread keeps the count free of the
    # spin-waits of llvmpipe's worker threads, which depend on scheduling.
    harness.run_contestant(
        contestant,
        routine,
        CALLGRIND_SIZE,
        CALLGRIND_FRAMES,
        {"LP_NUM_THREADS": "0"},
        wrapper=["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"],
    )
    dumps = [dump.read_text() for dump in harness.workdir.glob("callgrind.out.*")]
    frames = [dump for dump in dumps if "Trigger: Client Request: frames" in dump]
    if len(frames) != 1:
        # The counter dumps only where it was compiled with valgrind/callgrind.h.
        raise RuntimeError(f"{contestant.name} under callgrind left {len(frames)} dumps of its frames, not one")
    (frames,) = frames
    # The totals line sums the costs written in this dump, every thread's. The summary line
    # would add whatever other threads ran since the start, as only the dumping thread's
    # own starting point moves at a dump.
    total = int(re.search(r"^totals: (\d+)$", frames, re.M).group(1))
    return total / (CALLGRIND_FRAMES - 1)


def instructions(harness, runs):
    """The instructions per frame of every contestant and routine, in runs fresh processes
    each, the contestants interleaved run by run; the progress goes to stderr."""
    counts = {}
    for run in range(runs):
        for routine in ROUTINES:
            for contestant in harness.contestants:
                count = instructions_per_frame(harness, contestant, routine)
                counts.setdefault((contestant.name, routine), []).append(count)
                print(f"  run {run + 1}/{runs} {routine} {contestant.name}: {count:,.0f}", file=sys.stderr, flush=True)
    return Instructions(
        counts=counts,
        contestants=[contestant.name for contestant in harness.contestants],
        against={contestant.name: contestant.against for contestant in harness.contestants if contestant.against},
        date=time.strftime("%Y-%m-%d"),
    )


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


def peak_rss(harness, code):
    """Peak RSS in KiB of an interpreter that runs code. Read from VmHWM, which,
    unlike the rusage figure, does not count the parent's pages from before exec."""
    probe = f"{code}\nimport re; print(re.search(r'VmHWM:\\s+(\\d+)', open('/proc/self/status').read()).group(1))"
    result = subprocess.run(
        [sys.executable, "-c", probe], env=harness.plain_env, capture_output=True, text=True, check=True, timeout=60
    )
    return int(result.stdout)


def many_calls(harness, calls):
    """Resident memory and open descriptors after each of many glfw_shader calls in one
    process, made by the child the window tests use, and as many runs of the C loop."""
    page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
    title = "vorla-bench-many"
    result = harness.workdir / "many.json"
    child = [sys.executable, "-m", "support.child", json.dumps([call("glfw_shader", 320, 240, title)] * calls), result]
    reference = [harness.reference, "buffer", "320", "240", title, calls, round(RECONNECT_PAUSE * 1e6)]
    records, _ = harness.run(child, frames=3)
    assert len(records) == calls, f"vorla: {len(records)} of {calls} calls ran"
    outcome = json.loads(result.read_text())
    assert outcome["results"] == [0] * calls, outcome["results"]
    records, stderr = harness.run(reference, frames=3)
    assert len(records) == calls, f"C loop: {len(records)} of {calls} runs ran"
    samples = [tuple(map(int, line.split())) for line in stderr.split("\n") if re.fullmatch(r"\d+ \d+", line)]
    return ManyCalls(
        vorla=[(pages * page_kib, fds) for pages, fds in zip(outcome["rss_pages"], outcome["open_fds"], strict=True)],
        c_loop=[(pages * page_kib, fds) for pages, fds in samples],
        vorla_trimmed_kib=outcome["trimmed_rss_pages"] * page_kib,
    )


def renderer(harness):
    """GL renderer, GL version and GLFW version, as the Python peer's packages see them."""
    code = (
        "import glfw; from OpenGL import GL\n"
        "glfw.init(); glfw.window_hint(glfw.VISIBLE, False); w = glfw.create_window(64, 64, 'probe', None, None)\n"
        "glfw.make_context_current(w)\n"
        "print(GL.glGetString(GL.GL_RENDERER).decode()); print(GL.glGetString(GL.GL_VERSION).decode())\n"
        "print(glfw.get_version_string().decode()); glfw.terminate()\n"
    )
    # Pointed at the system GLFW, which the counter linked to it passes through, as in the runs.
    env = {**harness.plain_env, "PYGLFW_LIBRARY": harness.env["PYGLFW_LIBRARY"]}
    output = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True, timeout=60
    )
    return output.stdout.split("\n")[:3]


def package_version(package):
    found = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True, timeout=30)
    return found.stdout or "not installed"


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


def about(harness, wheels):
    """What ran: the machine, the GL driver, the versions; wheels maps each wheel's ABI tag to its file."""
    gl_renderer, gl_version, glfw = renderer(harness)
    found = {
        "date": time.strftime("%Y-%m-%d"),
        "machine": machine(),
        "renderer": gl_renderer,
        "gl_version": gl_version,
        "glfw": glfw,
        "python": platform.python_version(),
        "vorla": metadata.version("vorla"),
        "peer": f"glfw {metadata.version('glfw')}, PyOpenGL {metadata.version('PyOpenGL')}",
    }
    found.update({package: package_version(package) for package in ("libglfw3", "libglew2.2", "xvfb")})
    found["wheels"] = {
        abi: f"{wheel.name}, carrying GLFW {glfw_version(harness.wheel_glfw[abi])}" for abi, wheel in wheels.items()
    }
    return found
