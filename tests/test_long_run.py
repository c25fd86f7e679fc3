"""Many calls in one process: nothing may build up from one call to the next."""

import os
import re
import shutil
from pathlib import Path

import pytest

from support import xwindow
from support.child import ROUTINES, call, new_title
from support.memory import RSS_GROWTH_LIMIT, WARM_UP_CALLS

PAGE = os.sysconf("SC_PAGE_SIZE")
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def test_two_hundred_calls_leave_nothing_behind(run_calls, shim, x_display):
    prefix = new_title()
    calls = [call(ROUTINES[index % 3], 160, 120, f"{prefix}-{index}") for index in range(200)]
    last = f"{prefix}-last"
    child = run_calls(
        [*calls, call("glfw_black_window", 160, 120, last, env={"FRAME_LIMIT": None})],
        preload=[shim("close_after_frames")],
        FRAME_LIMIT="3",
    )
    _, window = child.show(last, timeout=120)
    names = [name for _, name in xwindow.top_level_windows(x_display) if name]
    assert [name for name in names if name.startswith(prefix)] == [last]
    child.close(window)

    assert child.finish() == [0] * 201
    assert len(child.native_stdout().splitlines()) == 201
    fds, rss = child.outcome["open_fds"], child.outcome["rss_pages"]
    assert fds[199] == fds[9], "descriptors were left open"
    # ASan's quarantine keeps freed memory resident, so there the figure says nothing.
    if not UNDER_ASAN:
        growth = (rss[199] - rss[WARM_UP_CALLS]) * PAGE
        assert growth < RSS_GROWTH_LIMIT, f"RSS grew by {growth} bytes from call {WARM_UP_CALLS + 1} to call 200"


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(UNDER_ASAN, reason="valgrind cannot run beside ASan")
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
    assert child.finish(timeout=240) == [0, 0, 0]
    report = log.read_text()
    assert re.search(r"definitely lost: 0 bytes in 0 blocks", report), report
