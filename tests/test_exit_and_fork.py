"""Processes that end, or fork, with a call going on: the interpreter exiting while threads
draw or wait for a window, and children of fork made while a window runs.

Each case is a script run in its own interpreter, on this suite's build and on the
free-threaded build, with the close_after_frames shim raising SIGUSR1 at frame 2 so that
its handler acts inside the frame loop. CPython 3.13 and older end a thread that
attaches to a finalizing interpreter by unwinding it; a crash there loses the program's
exit status, so the exit cases run several times each, as the crash came in 3 of 10.
"""

import json
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from support import xwindow
from tests.checkers import RUNS_FREE_THREADED
from tests.test_built_file import (
    BUILD_LIMIT,
    FREE_THREADED,
    FREE_THREADED_ENV,
    free_threaded_build,
    needs_free_threaded,
)

__all__ = ["free_threaded_build"]  # the fixture, shared with test_built_file

# Seconds a script may take; its windows close themselves after FRAME_LIMIT frames.
SCRIPT_LIMIT = 60
FRAME_LIMIT = "50"
# Runs of each exit case, all at once.
EXIT_RUNS = 5
# Whichever test first asks for the free-threaded build waits for it.
pytestmark = pytest.mark.timeout(BUILD_LIMIT + 3 * SCRIPT_LIMIT)

# What every script starts with: out(...) writes its findings as JSON to the file it is given,
# and the shim's SIGUSR1 is ignored unless the script handles it.
PRELUDE = """
import json, os, signal, sys, threading, time, vorla
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
def out(value):
    with open(sys.argv[1], "w") as file:
        json.dump(value, file)
def outcome(routine, *args):
    try:
        return getattr(vorla.tests, routine)(*args)
    except BaseException as error:
        return [type(error).__name__, str(error)]
"""

# A handler on the main thread, during the main window, starts a daemon thread whose call
# waits for that window, then ends the window with SystemExit.
HANDLER_EXITS_WHILE_A_THREAD_WAITS = """
def handler(number, frame):
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    threading.Thread(target=vorla.tests.glfw_black_window, args=(200, 150, "waits"), daemon=True).start()
    time.sleep(0.2)
    sys.exit(3)
signal.signal(signal.SIGUSR1, handler)
vorla.tests.glfw_black_window(200, 150, "main")
"""

# Two daemon threads call, one draws and one waits, and the main thread returns. In a
# free-threaded build the windows stay open (no frame limit), so both threads are inside
# their calls as the interpreter exits.
MAIN_RETURNS_WHILE_THREADS_CALL = """
for name in ("first", "second"):
    threading.Thread(target=vorla.tests.glfw_basic_triangle, args=(200, 150, name), daemon=True).start()
time.sleep(0.5)
"""

# A thread draws; Ctrl+C twice on the main thread: the first ends its sleep, the second the
# interpreter's wait for the thread at exit.
CTRL_C_TWICE_WHILE_A_THREAD_DRAWS = """
def interrupt(number, frame):
    interrupt.count += 1
    if interrupt.count == 1 and drawing.is_alive():
        signal.setitimer(signal.ITIMER_REAL, 0.3)
    raise KeyboardInterrupt
interrupt.count = 0
signal.signal(signal.SIGALRM, interrupt)
drawing = threading.Thread(target=vorla.tests.glfw_basic_triangle, args=(200, 150, "draws"))
drawing.start()
signal.setitimer(signal.ITIMER_REAL, 0.5)
time.sleep(30)
"""

EXIT_CASES = [
    pytest.param(HANDLER_EXITS_WHILE_A_THREAD_WAITS, 3, id="handler-exits-while-a-thread-waits"),
    pytest.param(MAIN_RETURNS_WHILE_THREADS_CALL, 0, id="main-returns-while-threads-call"),
    pytest.param(CTRL_C_TWICE_WHILE_A_THREAD_DRAWS, -signal.SIGINT, id="ctrl-c-twice-while-a-thread-draws"),
]

# A child forked by another thread while the main window runs: the handler starts the thread
# and waits for it, letting go of the interpreter.
FORK_FROM_A_THREAD = """
found = {}
def fork_and_call():
    pid = os.fork()
    if pid == 0:
        started = time.monotonic()
        result = outcome("glfw_shader", 200, 150, "in the child")
        out({"child": result, "seconds": time.monotonic() - started})
        os._exit(0)
    found["child status"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
def handler(number, frame):
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    thread = threading.Thread(target=fork_and_call)
    thread.start()
    thread.join()
signal.signal(signal.SIGUSR1, handler)
found["parent"] = vorla.tests.glfw_basic_triangle(200, 150, "parent")
with open(sys.argv[1]) as file:
    found.update(json.load(file))
out(found)
"""

# The same from multiprocessing's fork context, whose child is forked by the handler itself.
FORK_BY_MULTIPROCESSING = """
import multiprocessing
found = {}
def call_in_the_child(path):
    started = time.monotonic()
    result = outcome("glfw_shader", 200, 150, "in the child")
    with open(path, "w") as file:
        json.dump({"child": result, "seconds": time.monotonic() - started}, file)
def handler(number, frame):
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    child = multiprocessing.get_context("fork").Process(target=call_in_the_child, args=(sys.argv[1],))
    child.start()
    child.join(30)
    found["child status"] = child.exitcode
signal.signal(signal.SIGUSR1, handler)
found["parent"] = vorla.tests.glfw_basic_triangle(200, 150, "parent")
with open(sys.argv[1]) as file:
    found.update(json.load(file))
out(found)
"""

FORKED_CALL_CASES = [
    pytest.param(FORK_FROM_A_THREAD, id="fork-from-another-thread"),
    pytest.param(FORK_BY_MULTIPROCESSING, id="multiprocessing-fork"),
]

# How a script whose handler forked during its call, with the call's outcome in result and
# in_the_child set in the child, ends: the child tries another call, and ends with os._exit, as
# multiprocessing's children do: the driver's own exit handlers (Mesa 26's) would wait for
# threads only the parent has. The parent waits for it, and writes both outcomes.
CHILD_CALLS_AGAIN = """
if in_the_child:
    out({"run": result, "next call": outcome("glfw_black_window", 200, 150, "again")})
    os._exit(7)
status = os.waitstatus_to_exitcode(os.wait()[1])
with open(sys.argv[1]) as file:
    out({"parent": result, "child status": status, "child": json.load(file)})
"""

# A handler forks during the run, and the run goes on in the child, which either raises out
# of it or returns to it. The parent's window must go on and close as usual.
FORK_INSIDE_THE_RUN = (
    """
class Raised(Exception):
    pass
in_the_child = False
def handler(number, frame):
    global in_the_child
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    if os.fork() == 0:
        in_the_child = True
        if RAISE:
            raise Raised("in the child")
signal.signal(signal.SIGUSR1, handler)
result = outcome("glfw_basic_triangle", 200, 150, "parent")
"""
    + CHILD_CALLS_AGAIN
)

# A routine called by an atexit callback, registered before or after the module's import, whose
# own atexit callback then runs after or before it.
CALL_AT_EXIT = """
import atexit, json, signal, sys
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
def call_at_exit():
    with open(sys.argv[1], "w") as file:
        json.dump(vorla.tests.glfw_black_window(200, 150, "at exit"), file)
{before}
import vorla
{after}
"""

# The handler of a signal pending as the call starts, which runs once the call has its turn but
# before its window opens, forks: the child's run is its own, with GLFW not up yet, and so is
# every later call there. The call is made from C, so that no Python code runs between the
# signal and the call (as support/child.py's call_with_signal_pending does).
FORK_BEFORE_THE_WINDOW = (
    """
import ctypes, functools, operator
in_the_child = False
def handler(number, frame):
    global in_the_child
    signal.signal(signal.SIGUSR2, signal.SIG_IGN)
    in_the_child = os.fork() == 0
signal.signal(signal.SIGUSR2, handler)
send = functools.partial(ctypes.CDLL(None).kill, os.getpid(), int(signal.SIGUSR2))
make = functools.partial(vorla.tests.glfw_basic_triangle, 200, 150, "forked before its window")
result = list(map(operator.methodcaller("__call__"), [send, make]))[1]
"""
    + CHILD_CALLS_AGAIN
)

# Free-threaded: the main thread's call waits for a thread's window, and the handler of the
# SIGUSR2 the test sends meanwhile forks. The child goes back to waiting for a run held by a
# thread it does not have; the parent's handler ends its own wait. The test closes the
# thread's window once the parent has its child's outcome (WAITED).
FORK_IN_A_WAITING_CALLS_HANDLER = """
class Raised(Exception):
    pass
parent = os.getpid()
found = {}
def handler(number, frame):
    signal.signal(signal.SIGUSR2, signal.SIG_IGN)
    pid = os.fork()
    if pid != 0:
        found["child status"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        raise Raised("in the parent")
def draw():
    found["thread"] = outcome("glfw_basic_triangle", 200, 150, TITLE)
drawing = threading.Thread(target=draw)
drawing.start()
deadline = time.monotonic() + 30
while not os.path.exists(GO) and time.monotonic() < deadline:
    time.sleep(0.01)
signal.signal(signal.SIGUSR2, handler)
open(WAITING, "w").close()
result = outcome("glfw_black_window", 200, 150, "waits")
if os.getpid() != parent:
    out({"child": result})
    os._exit(0)
with open(sys.argv[1]) as file:
    found.update(json.load(file))
open(WAITED, "w").close()
drawing.join()
out({"main": result, **found})
"""

FORKED_MESSAGE = (
    "a window was running when this process forked: the window and the display connection are the parent's, "
    "so this process cannot run one"
)


@pytest.fixture(params=["this", "free-threaded"])
def interpreter(request):
    """The interpreter and environment a script runs with: this suite's own, or the
    free-threaded one with vorla built by it (when this suite's is not free-threaded)."""
    if request.param == "this":
        return sys.executable, dict(os.environ)
    if RUNS_FREE_THREADED:
        pytest.skip("this suite runs on a free-threaded interpreter already")
    if not os.access(FREE_THREADED, os.X_OK):
        pytest.skip(needs_free_threaded.kwargs["reason"])
    build = request.getfixturevalue("free_threaded_build")
    path = os.pathsep.join(filter(None, [str(build), FREE_THREADED_ENV.get("PYTHONPATH")]))
    return str(FREE_THREADED), {**FREE_THREADED_ENV, "PYTHONPATH": path}


def is_free_threaded(python, env):
    result = subprocess.run(
        [python, "-c", "import sysconfig; print(bool(sysconfig.get_config_var('Py_GIL_DISABLED')))"],
        capture_output=True, text=True, timeout=SCRIPT_LIMIT, env=env, check=True,
    )  # fmt: skip
    return result.stdout.strip() == "True"


def start_script(interpreter, shim, script, result, frame_limit=FRAME_LIMIT, prelude=PRELUDE, **env):
    """Start script, after prelude, in its own session, with the shim raising SIGUSR1 at frame 2."""
    python, base = interpreter
    env = {
        **base,
        **env,
        "LD_PRELOAD": " ".join(filter(None, [base.get("LD_PRELOAD"), shim("close_after_frames")])),
        "FRAME_LIMIT": frame_limit,
        "SIGNAL_AT_FRAME": f"2 {int(signal.SIGUSR1)}",
    }
    return subprocess.Popen(
        [python, "-c", prelude + script, str(result)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True,
    )  # fmt: skip


def finished(process):
    """(returncode, stdout, stderr) of a script, its whole session killed if it outlives SCRIPT_LIMIT."""
    try:
        stdout, stderr = process.communicate(timeout=SCRIPT_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        return "killed after the time limit", stdout, stderr
    return process.returncode, stdout, stderr


def run_script(interpreter, shim, tmp_path, script, prelude=PRELUDE, **env):
    result = tmp_path / "result.json"
    returncode, stdout, stderr = finished(start_script(interpreter, shim, script, result, prelude=prelude, **env))
    assert returncode == 0, stderr
    return json.loads(result.read_text()), stdout


@pytest.mark.parametrize(("script", "status"), EXIT_CASES)
def test_the_process_exits_with_pythons_own_status_with_threads_inside_calls(
    x_display, interpreter, shim, tmp_path, script, status
):
    """Threads inside a call as the interpreter exits stay parked until the process is gone:
    the process ends with the status Python gives it, never a crash. In a free-threaded
    build the windows have no frame limit, so that the threads are still inside their calls."""
    frame_limit = "0" if is_free_threaded(*interpreter) else FRAME_LIMIT
    runs = [
        start_script(interpreter, shim, script, tmp_path / f"{run}.json", frame_limit=frame_limit)
        for run in range(EXIT_RUNS)
    ]
    outcomes = [finished(run) for run in runs]
    assert [returncode for returncode, _, _ in outcomes] == [status] * EXIT_RUNS, [err for _, _, err in outcomes]


@pytest.mark.parametrize("script", FORKED_CALL_CASES)
def test_a_call_in_a_child_forked_during_a_window_run_raises_at_once(x_display, interpreter, shim, tmp_path, script):
    """The child inherits the run's claim, held by a thread it does not have: its call must
    not wait for it, and GLFW's state there is the parent's. The parent's window goes on."""
    found, stdout = run_script(interpreter, shim, tmp_path, script)
    assert found["parent"] == 0
    assert found["child status"] == 0
    assert found["child"] == ["RuntimeError", FORKED_MESSAGE]
    assert found["seconds"] < SCRIPT_LIMIT / 2
    assert len(stdout.splitlines()) == 1


@pytest.mark.parametrize(
    ("raises", "run_in_the_child"),
    [
        pytest.param(True, ["Raised", "in the child"], id="child-raises-out-of-the-run"),
        pytest.param(False, ["RuntimeError", FORKED_MESSAGE], id="child-returns-to-the-run"),
    ],
)
def test_a_run_that_goes_on_in_a_forked_child_ends_there_without_touching_the_window(
    x_display, interpreter, shim, tmp_path, raises, run_in_the_child
):
    """The child shares the parent's display connection: a GL call or glfwTerminate there
    would break the parent's window. Only the parent's glfwTerminate reaches the report."""
    report = tmp_path / "frames"
    script = f"RAISE = {raises}\n" + FORK_INSIDE_THE_RUN
    found, stdout = run_script(interpreter, shim, tmp_path, script, FRAME_REPORT=str(report))
    assert found["parent"] == 0
    assert found["child status"] == 7
    assert found["child"] == {"run": run_in_the_child, "next call": ["RuntimeError", FORKED_MESSAGE]}
    assert len(report.read_text().splitlines()) == 1
    assert len(stdout.splitlines()) == 1


@pytest.mark.parametrize(
    ("before", "after"),
    [
        pytest.param("atexit.register(call_at_exit)", "", id="registered-before-the-import"),
        pytest.param("", "atexit.register(call_at_exit)", id="registered-after-the-import"),
    ],
)
def test_a_routine_called_at_exit_runs_its_window(x_display, interpreter, shim, tmp_path, before, after):
    """The thread that exits finalizes the interpreter, so it is never parked: an atexit
    callback that runs after the module's own may still call a routine."""
    script = CALL_AT_EXIT.format(before=before, after=after)
    found, stdout = run_script(interpreter, shim, tmp_path, script, prelude="")
    assert found == 0
    assert len(stdout.splitlines()) == 1


def test_a_child_forked_before_the_window_opened_runs_its_own(x_display, interpreter, shim, tmp_path):
    """No window was running when the process forked: the child's run and its next call are
    the child's own, and the parent's run goes on."""
    found, stdout = run_script(interpreter, shim, tmp_path, FORK_BEFORE_THE_WINDOW)
    assert found == {"parent": 0, "child status": 7, "child": {"run": 0, "next call": 0}}
    assert len(stdout.splitlines()) == 3


def test_a_child_forked_in_a_waiting_calls_handler_raises_instead_of_waiting(x_display, interpreter, shim, tmp_path):
    """The child's wait is for a run held by a thread it does not have, which would never end."""
    if not is_free_threaded(*interpreter):
        pytest.skip("with the GIL, the drawing thread holds the interpreter: a waiting call runs no handler")
    name = f"vorla-drawing-{uuid.uuid4().hex[:8]}"
    go, waiting, waited = (tmp_path / part for part in ("go", "waiting", "waited"))
    script = f"TITLE, GO, WAITING, WAITED = {name!r}, {str(go)!r}, {str(waiting)!r}, {str(waited)!r}\n"
    process = start_script(interpreter, shim, script + FORK_IN_A_WAITING_CALLS_HANDLER, tmp_path / "result.json",
                           frame_limit="0")  # fmt: skip
    try:
        window = xwindow.find_window(x_display, name, SCRIPT_LIMIT / 2, process)
        go.touch()
        xwindow.wait_for(waiting.exists, SCRIPT_LIMIT / 2, "the main thread's call")
        time.sleep(0.5)  # well into the wait
        process.send_signal(signal.SIGUSR2)
        xwindow.wait_for(waited.exists, SCRIPT_LIMIT / 2, "the forked child's outcome")
        xwindow.request_close(x_display, window)
    finally:
        returncode, _, stderr = finished(process)
    assert returncode == 0, stderr
    found = json.loads((tmp_path / "result.json").read_text())
    assert found == {
        "main": ["Raised", "in the parent"],
        "child status": 0,
        "child": ["RuntimeError", FORKED_MESSAGE],
        "thread": 0,
    }
