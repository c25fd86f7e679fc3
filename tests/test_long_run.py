"""Many calls in one process: nothing may build up from one call to the next."""

import importlib.util
import os
import platform
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from support import xwindow
from support.c_loop import build_reference
from support.child import STEP_LIMIT, call, new_title
from support.facts import ROUTINES
from support.glfw import vendored_glfw
from support.memory import HEAP_GROWTH_LIMIT, TRIMMED, WARM_UP_CALLS, heap_growth_per_call
from support.xvfb import RECONNECT_PAUSE
from tests.checkers import RUNS_FREE_THREADED

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
HAS_MALLINFO2 = tuple(map(int, platform.libc_ver()[1].split("."))) >= (2, 33)
CALLS = 200
# Loss records shown when memcheck finds lost blocks; its whole log runs to tens of thousands of lines.
SHOWN_RECORDS = 10


@pytest.fixture(scope="module")
def c_loop(tmp_path_factory):
    """The window run in plain C (support/reference.c), linked to the GLFW the module
    loads: a repaired wheel's own copy, or else the system's."""
    module = Path(importlib.util.find_spec("vorla").origin)
    return build_reference(tmp_path_factory.mktemp("c_loop") / "reference", vendored_glfw(module.parent))


def c_loop_heap_in_use(program, shim, runs):
    """malloc's heap in use after each of runs window runs of the C loop in one process,
    each closed after 3 frames and trimmed as the module's calls are."""
    # Its glfw_shader run, the routine that asks most of the driver.
    report, heap = Path(f"{program}.stderr"), Path(f"{program}.heap")
    heap.unlink(missing_ok=True)
    with open(report, "w") as stderr:
        process = subprocess.Popen(
            [program, "buffer", "160", "120", new_title(), str(runs), str(round(RECONNECT_PAUSE * 1e6))],
            env={**os.environ, "LD_PRELOAD": shim, "FRAME_LIMIT": "3", **TRIMMED, "HEAP_REPORT": str(heap)},
            stdout=subprocess.DEVNULL,
            stderr=stderr,
        )

    def samples():
        return heap_samples(heap)

    try:
        xwindow.wait_for(lambda: process.poll() is not None, STEP_LIMIT, "the C loop to end", lambda: len(samples()))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, report.read_text()
    assert len(samples()) == runs, report.read_text()
    return samples()


def heap_samples(path):
    """The figures the close_after_frames shim appended to its HEAP_REPORT file."""
    return [int(line) for line in path.read_text().split()] if path.exists() else []


# Each of the module's calls and of the C loop's runs takes about a fifth of a second, and under
# a second on two busy cores; 2 s each bounds the whole test, while a single step may take
# up to STEP_LIMIT.
@pytest.mark.timeout(2 * CALLS * 2)
@pytest.mark.skipif(not HAS_MALLINFO2, reason="glibc before 2.33 has no mallinfo2 to count the heap in use with")
def test_two_hundred_calls_leave_nothing_behind(run_calls, shim, x_display, c_loop, tmp_path):
    prefix = new_title()
    calls = [call(ROUTINES[index % len(ROUTINES)], 160, 120, f"{prefix}-{index}") for index in range(CALLS)]
    last = f"{prefix}-last"
    heap = tmp_path / "heap"
    child = run_calls(
        [*calls, call("glfw_black_window", 160, 120, last, env={"FRAME_LIMIT": None})],
        preload=[shim("close_after_frames")],
        FRAME_LIMIT="3",
        **TRIMMED,
        HEAP_REPORT=str(heap),
    )
    _, window = child.show(last)
    names = [name for _, name in xwindow.top_level_windows(x_display) if name]
    assert [name for name in names if name.startswith(prefix)] == [last]
    child.close(window)

    assert child.finish() == [0] * (CALLS + 1)
    assert len(child.native_stdout().splitlines()) == CALLS + 1
    fds = child.outcome["open_fds"]
    assert fds[CALLS - 1] == fds[9], "descriptors were left open"
    # ASan's allocator is not glibc's: there mallinfo2 says nothing, and ASan's own leak check counts.
    if not UNDER_ASAN:
        in_use, c_in_use = heap_samples(heap)[:CALLS], c_loop_heap_in_use(c_loop, shim("close_after_frames"), CALLS)
        growth, c_growth = heap_growth_per_call(in_use), heap_growth_per_call(c_in_use)
        assert growth - c_growth < HEAP_GROWTH_LIMIT, (
            f"from call {WARM_UP_CALLS + 1} to call {CALLS}, the heap in use grew by a median {growth:.0f} bytes "
            f"a call ({in_use[WARM_UP_CALLS]} to {in_use[-1]} bytes), the C loop's by {c_growth:.0f} "
            f"({c_in_use[WARM_UP_CALLS]} to {c_in_use[-1]})"
        )


def leak_records(log):
    """The leak summary and the SHOWN_RECORDS largest loss records of a memcheck log (it lists them smallest first)."""
    text = re.sub(r"^==\d+== ?", "", log, flags=re.M)
    records = re.findall(r"^[^\n]* are definitely lost in loss record .*?(?=\n\n|\Z)", text, re.M | re.S)
    summary = re.search(r"^LEAK SUMMARY:.*?(?=\n\n|\Z)", text, re.M | re.S)
    shown = [summary.group(0) if summary else "no leak summary in the log"]
    shown.append(f"{len(records)} loss records of definitely lost blocks; the largest {SHOWN_RECORDS}:")
    return "\n\n".join(shown + records[-SHOWN_RECORDS:])


# Memcheck slows every step (the start and first call, each further call, the leak check
# at the exit): on two busy cores the four took 60 s.
MEMCHECK_STEP_LIMIT = 4 * STEP_LIMIT


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(UNDER_ASAN, reason="valgrind cannot run beside ASan")
@pytest.mark.timeout((len(ROUTINES) + 1) * MEMCHECK_STEP_LIMIT)
@pytest.mark.skipif(
    RUNS_FREE_THREADED,
    reason="a free-threaded Python allocates with mimalloc alone and refuses PYTHONMALLOC=malloc, which memcheck needs",
)
def test_valgrind_finds_no_lost_blocks(run_calls, shim, tmp_path):
    log = tmp_path / "memcheck.log"
    memcheck = [
        "valgrind",
        "--leak-check=full",
        "--show-leak-kinds=definite",
        "--keep-debuginfo=yes",
        "--num-callers=40",
        f"--suppressions={Path(__file__).with_name('valgrind.supp')}",
        f"--log-file={log}",
    ]
    calls = [call(routine, 160, 120, new_title()) for routine in ROUTINES]
    child = run_calls(
        calls, preload=[shim("close_after_frames")], wrapper=memcheck, FRAME_LIMIT="3", PYTHONMALLOC="malloc"
    )
    assert child.finish(timeout=MEMCHECK_STEP_LIMIT) == [0] * len(ROUTINES)
    report = log.read_text()
    assert re.search(r"definitely lost: 0 bytes in 0 blocks", report), leak_records(report)
