"""GLFW has one state per process, so a process has one window run at a time: a call made
inside a run (from a signal handler) raises RuntimeError, and a call from another thread waits
for the running one without holding the interpreter lock. Python code runs inside a run in
the signal handlers; the close_after_frames shim raises a signal at a given frame, so that a
handler runs in the frame loop at a known point. A signal that arrived before a call is
handled before GLFW starts.
"""

import signal
import time

import pytest

import vorla
from support import xwindow
from support.child import call, call_with_signal_pending, new_title
from support.facts import ROUTINES
from tests.test_desktops import ACT_PAUSE, desktop_env
from tests.test_triangles import centre_is_white

NESTED_MESSAGE = (
    "a call of a routine is already in progress on this thread: a routine called inside it "
    "(from a signal handler, for one) cannot open another window"
)
# Frames a Wayland window draws before the shim closes it: by then the nested call is over.
WAYLAND_FRAMES = "30"


def signal_at_frame(frame, number):
    return {"SIGNAL_AT_FRAME": f"{frame} {int(number)}"}


@pytest.mark.parametrize("desktop", ["x11", "weston"])
@pytest.mark.parametrize(
    ("routine", "size"),
    [
        pytest.param("glfw_basic_triangle", (300, 200), id="window"),
        # Would return -1 at once, yet a GLFW call there would end the outer run all the same.
        pytest.param("glfw_shader", (0, 0), id="size-0"),
    ],
)
def test_a_call_from_a_handler_inside_a_run_raises_and_the_window_goes_on(
    request, run_calls, shim, x_display, desktop, routine, size
):
    """The nested call's glfwTerminate used to destroy the outer window, whose loop then spun
    windowless. The outer window must still draw, close as the user closes it and return 0."""
    env = desktop_env(request, desktop)
    outer = new_title()
    if desktop != "x11":
        env["FRAME_LIMIT"] = WAYLAND_FRAMES
    calls = [
        call("call_on_signal", signal.SIGUSR2, routine, *size, new_title()),
        call("glfw_basic_triangle", 300, 200, outer, env={**env, **signal_at_frame(2, signal.SIGUSR2)}),
    ]
    child = run_calls(calls, preload=[shim("close_after_frames")])
    if desktop == "x11":
        child.wait_for_lines(1)
        time.sleep(ACT_PAUSE)  # past frame 2
        _, window = child.show(outer, drawn=centre_is_white)
        child.close(window)
    assert child.finish(timeout=30) == [None, 0]
    assert child.outcome["nested"] == [{"raised": "RuntimeError"}]
    assert len(child.native_stdout().splitlines()) == 1


@pytest.mark.parametrize("routine", ROUTINES)
def test_a_call_from_another_thread_waits_for_the_running_window(run_calls, shim, x_display, routine):
    """A thread that a handler starts, with Python handlers running every 50 ms as a profiler's
    do, used to open its window beside the main thread's and destroy it with its glfwTerminate.
    Its call must wait until the running one has ended, and wait without the interpreter lock:
    otherwise the main thread's next handler could never run and its window never close."""
    first, second = new_title(), new_title()
    calls = [
        call("busy_signals", 0.05),
        call("call_in_thread_on_signal", signal.SIGUSR2, routine, 160, 120, second),
        call(routine, 160, 120, first, env=signal_at_frame(2, signal.SIGUSR2)),
    ]
    child = run_calls(calls, preload=[shim("close_after_frames")])
    child.wait_for_lines(1)
    time.sleep(ACT_PAUSE)  # the thread has made its call
    _, window = child.show(first)
    assert xwindow.windows_named(x_display, second) == []
    assert len(child.native_stdout().splitlines()) == 1
    child.close(window)

    _, window = child.show(second, timeout=20)
    assert xwindow.windows_named(x_display, first) == []
    child.close(window)
    assert child.finish(timeout=30) == [None, None, 0]
    assert child.outcome["thread_results"] == [0]
    assert len(child.native_stdout().splitlines()) == 2


def test_threads_beside_busy_handlers_on_wayland_all_return(run_calls, shim, weston):
    """The same race on a compositor, where both windows close themselves: neither crashes."""
    calls = [
        call("busy_signals", 0.05),
        call("call_in_thread_on_signal", signal.SIGUSR2, "glfw_basic_triangle", 160, 120, new_title()),
        call("glfw_basic_triangle", 160, 120, new_title(), env=signal_at_frame(2, signal.SIGUSR2)),
    ]
    # The whole child's environment, as the thread's call may start before the main thread's
    # entries are put back.
    env = {**weston, "DISPLAY": None, "FRAME_LIMIT": WAYLAND_FRAMES}
    child = run_calls(calls, preload=[shim("close_after_frames")], **env)
    assert child.finish(timeout=60) == [None, None, 0]
    assert child.outcome["thread_results"] == [0]
    assert len(child.native_stdout().splitlines()) == 2


@pytest.mark.parametrize(
    ("handler", "result", "lines"),
    [
        pytest.param("default_int_handler", {"raised": "KeyboardInterrupt"}, 0, id="handler-raises"),
        pytest.param("note", 0, 1, id="handler-returns"),
    ],
)
def test_a_signal_pending_as_the_call_starts_is_handled_before_any_window(run_calls, shim, handler, result, lines):
    """A handler that raises ends the call before GLFW starts: no window, no line. One that
    returns lets the call run as usual."""
    calls = [
        call("signal.signal", signal.SIGUSR1, handler),
        call("call_with_signal_pending", signal.SIGUSR1, "glfw_basic_triangle", 300, 200, new_title()),
    ]
    child = run_calls(calls, preload=[shim("close_after_frames")], FRAME_LIMIT="3")
    assert child.finish(timeout=30) == [None, result]
    assert child.outcome["signals"] == (1 if handler == "note" else 0)
    assert len(child.native_stdout().splitlines()) == lines


def test_a_call_from_a_handler_before_the_window_opens_is_refused_as_nested(no_display):
    """The handler of a signal pending as the call starts runs once the call has its turn but
    before any window opens: a call there is refused, in words that hold with no window yet."""
    nested = []

    def handler(number, frame):
        try:
            vorla.tests.glfw_shader(100, 100, new_title())
        except RuntimeError as error:
            nested.append(str(error))

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        result = call_with_signal_pending(signal.SIGUSR1, "glfw_black_window", 100, 100, new_title())
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert result == -1
    assert nested == [NESTED_MESSAGE]
