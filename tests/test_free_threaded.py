"""vorla built by and run in a free-threaded interpreter: the GIL stays off, window runs still
take turns, and neither the garbage collector nor Ctrl+C waits for a window to close. The checks
are support/free_threaded.py's, which scripts/check-wheels runs on the cp3Xt wheels too."""

import json
import os
import signal
import subprocess

import pytest

from support import free_threaded
from tests.test_built_file import FREE_THREADED, FREE_THREADED_ENV, free_threaded_build, needs_free_threaded
from tests.test_one_run_at_a_time import NESTED_MESSAGE

pytestmark = [needs_free_threaded, pytest.mark.timeout(900)]
__all__ = ["free_threaded_build"]  # the fixture, shared with test_built_file


@pytest.fixture
def env(free_threaded_build):
    """The free-threaded interpreter's environment, finding the free-threaded build first."""
    path = os.pathsep.join(filter(None, [str(free_threaded_build), FREE_THREADED_ENV.get("PYTHONPATH")]))
    return {**FREE_THREADED_ENV, "PYTHONPATH": path}


def test_the_gil_stays_off_after_import_under_warnings_as_errors(env, tmp_path):
    ok, detail = free_threaded.gil_stays_off(FREE_THREADED, env, tmp_path)
    assert ok, detail


def test_with_the_gil_forced_on_the_check_fails(env, tmp_path):
    """The check above can fail: with PYTHON_GIL=1 the interpreter keeps the GIL whatever vorla says."""
    ok, detail = free_threaded.gil_stays_off(FREE_THREADED, {**env, "PYTHON_GIL": "1"}, tmp_path)
    assert not ok
    assert "sys._is_gil_enabled() is True" in detail


@pytest.mark.parametrize("check", free_threaded.WINDOW_CHECKS.values(), ids=free_threaded.WINDOW_CHECKS)
def test_window_runs_without_the_gil(x_display, env, tmp_path, check):
    ok, detail = check(x_display, FREE_THREADED, env, tmp_path)
    assert ok, detail


NESTED = """
import json, signal, sys, vorla
nested = []
def handler(number, frame):
    try:
        nested.append(vorla.tests.glfw_shader(100, 100, "nested"))
    except RuntimeError as error:
        nested.append(str(error))
signal.signal(signal.SIGUSR1, handler)
outer = vorla.tests.glfw_basic_triangle(100, 100, "outer")
sys.stderr.write(json.dumps([outer, nested]))
"""


def test_a_call_from_a_handler_inside_a_run_raises_and_the_window_goes_on(x_display, env, shim):
    """The handler runs attached, between two detached frames: the rule of one run at a time
    holds there as in the GIL build. The shim raises the signal at frame 2 and closes at 30."""
    env = {
        **env,
        "LD_PRELOAD": shim("close_after_frames"),
        "FRAME_LIMIT": "30",
        "SIGNAL_AT_FRAME": f"2 {int(signal.SIGUSR1)}",
    }
    result = subprocess.run([FREE_THREADED, "-c", NESTED], capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    outer, nested = json.loads(result.stderr)
    assert outer == 0
    assert nested == [NESTED_MESSAGE]
    assert len(result.stdout.splitlines()) == 1


def test_the_interpreter_carries_debians_security_fixes():
    """It is built with the patches of Debian's series (packaging/cpython/source.sh): the tests
    that CVE-2025-8194's patch adds to tarfile's suite are there and pass. The upstream 3.13.5
    tarball alone has no such tests."""
    run = subprocess.run(
        [FREE_THREADED, "-m", "unittest", "test.test_tarfile.OffsetValidationTests"],
        capture_output=True,
        text=True,
        env=FREE_THREADED_ENV,
        timeout=120,
    )
    assert run.returncode == 0, (
        f"{FREE_THREADED} lacks Debian's fixes; an older build? bash packaging/cpython/free-threaded.sh"
        f" builds it again when its source or patches changed:\n{run.stderr}"
    )
