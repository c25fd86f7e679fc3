"""Many calls in one process: nothing may build up from one call to the next."""

import importlib.util
import os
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
from support.memory import RSS_GROWTH_LIMIT, TRIMMED, WARM_UP_CALLS, growth_after_warm_up, growth_beyond_c_loop
from support.xvfb import RECONNECT_PAUSE
from tests.checkers import RUNS_FREE_THREADED

PAGE = os.sysconf("SC_PAGE_SIZE")
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
CALLS = 200
# Loss records shown when memcheck finds lost blocks; its whole log runs to tens of thousands of lines.
SHOWN_RECORDS = 10


@pytest.fixture(scope="module")
def c_loop(tmp_path_factory):
    """The window run in plain C (support/reference.c), linked to the GLFW the module
    loads: a repaired wheel's own copy, or else the system's."""
    module = Path(importlib.util.find_spec("vorla").origin)
    return build_reference(tmp_path_factory.mktemp("c_loop") / "reference", vendored_glfw(module.parent))


def c_loop_resident_pages(program, shim, runs):
    """Resident pages after each of runs window runs of the C loop in one process,
    each closed after 3 frames as the module's calls are, and trimmed as they are."""
    # Its glfw_shader run, the routine that asks most of the driver.
    report = Path(f"{program}.stderr")
    with open(report, "w") as stderr:
        process = subprocess.Popen(
            [program, "buffer", "160", "120", new_title(), str(runs), str(round(RECONNECT_PAUSE * 1e6))],
            env={**os.environ, "LD_PRELOAD": shim, "FRAME_LIMIT": "3", **TRIMMED},
            stdout=subprocess.DEVNULL,
            stderr=stderr,
        )

    def samples():
        return re.findall(r"^(\d+) \d+$", report.read_text(), re.M)

    try:
        xwindow.wait_for(lambda: process.poll() is not None, STEP_LIMIT, "the C loop to end", lambda: len(samples()))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, report.read_text()
    assert len(samples()) == runs, report.read_text()
    return [int(pages) for pages in samples()]


# Each of the module's calls and of the C loop's runs takes about a fifth of a second, and under
# a second on two busy cores; 2 s each bounds the whole test, while a single step may take
# up to STEP_LIMIT.
@pytest.mark.timeout(2 * CALLS * 2)
def test_two_hundred_calls_leave_nothing_behind(run_calls, shim, x_display, c_loop):
    prefix = new_title()
    calls = [call(ROUTINES[index % len(ROUTINES)], 160, 120, f"{prefix}-{index}") for index in range(CALLS)]
    last = f"{prefix}-last"
    child = run_calls(
        [*calls, call("glfw_black_window", 160, 120, last, env={"FRAME_LIMIT": None})],
        preload=[shim("close_after_frames")],
        FRAME_LIMIT="3",
        **TRIMMED,
    )
    _, window = child.show(last)
    names = [name for _, name in xwindow.top_level_windows(x_display) if name]
    assert [name for name in names if name.startswith(prefix)] == [last]
    child.close(window)

    assert child.finish() == [0] * (CALLS + 1)
    assert len(child.native_stdout().splitlines()) == CALLS + 1
    fds, rss = child.outcome["open_fds"], child.outcome["rss_pages"][:CALLS]
    assert fds[CALLS - 1] == fds[9], "descriptors were left open"
    # ASan's quarantine keeps freed memory resident, so there the figure says nothing.
    if not UNDER_ASAN:
        c_rss = c_loop_resident_pages(c_loop, shim("close_after_frames"), CALLS)
        beyond = growth_beyond_c_loop(rss, c_rss) * PAGE
        assert beyond < RSS_GROWTH_LIMIT, (
            f"from call {WARM_UP_CALLS + 1} to call {CALLS}, RSS grew by {growth_after_warm_up(rss) * PAGE} bytes, "
            f"{beyond} more than over as many runs of the C loop ({growth_after_warm_up(c_rss) * PAGE} bytes)"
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
