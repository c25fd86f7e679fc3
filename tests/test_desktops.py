"""Calls on desktops and in process states past a plain X server: closed standard descriptors,
Ctrl+C and other signals, a context without the fixed-function pipeline, native Wayland at an
output scale of 2, a Wayland window the compositor hides.

The Wayland cases run on headless compositors the fixtures start (weston; sway under a user
of its own) and are skipped where vorla's GLFW has no Wayland backend. Their windows cannot be
read from an X server: a call shows its window is open by its version line, and the pictures
are read from the framebuffer by the frame_picture shim.
"""

import signal
import time

import pytest

from support import compositor, xwindow
from support.child import STEP_LIMIT, call, new_title
from support.facts import ROUTINES

# A pause that gives the frame loop time to act on a signal, were it to.
ACT_PAUSE = 0.5
# The most a ticker thread counts during a call that runs a handler or two: one let run while
# the window draws would count hundreds of times over ACT_PAUSE.
TICKS_WHILE_HANDLERS_RUN = 10


def desktop_env(request, desktop):
    """Environment entries for a call on the test's Xvfb ("x11") or on a compositor fixture.
    A Wayland call gets no DISPLAY, so a fall-back to X11 cannot pass for Wayland."""
    if desktop == "x11":
        return {}
    return {**request.getfixturevalue(desktop), "DISPLAY": None}


@pytest.mark.parametrize(
    ("desktop", "trigger"),
    [
        # Mesa warns on stderr about a version override it cannot parse, and tells all with LIBGL_DEBUG.
        pytest.param("x11", {"MESA_GL_VERSION_OVERRIDE": "bogus"}, id="x11-mesa-warning"),
        pytest.param("x11", {"LIBGL_DEBUG": "verbose"}, id="x11-libgl-debug"),
        # libdecor without a plugin says so on stderr on every window.
        pytest.param("weston", {}, id="weston-libdecor-warning"),
        pytest.param("weston", {"MESA_GL_VERSION_OVERRIDE": "bogus"}, id="weston-mesa-warning"),
    ],
)
def test_library_messages_with_stderr_closed_do_not_reach_the_display_connection(
    request, run_calls, shim, desktop, trigger
):
    """With fd 2 closed the connection would take that number, and a message on stderr would go
    into the protocol stream and the call would wait for a reply for ever."""
    env = desktop_env(request, desktop)
    calls = [
        call("os.close", 2),
        call("glfw_basic_triangle", 300, 200, new_title(), env={**env, **trigger}),
        call("glfw_shader", 300, 200, new_title(), env=env),
    ]
    child = run_calls(calls, preload=[shim("close_after_frames")], FRAME_LIMIT="3")
    assert child.finish() == [None, 0, 0]
    # fd 2 held /dev/null for each call only: closed again after each.
    assert child.outcome["open_fds"][1:] == [child.outcome["open_fds"][0]] * 2
    assert len(child.native_stdout().splitlines()) == 2


@pytest.mark.parametrize("desktop", ["x11", "weston"])
@pytest.mark.parametrize(
    ("handler", "ends"),
    [
        pytest.param("default_int_handler", True, id="default-handler-raises"),
        pytest.param("note", False, id="handler-that-returns"),
        pytest.param("SIG_IGN", False, id="ignored"),
    ],
)
def test_sigint_ends_the_call_with_keyboard_interrupt_unless_the_program_handles_it(
    request, run_calls, shim, desktop, handler, ends
):
    """Ctrl+C ends the call as it ends time.sleep; a handler that returns, or SIG_IGN, lets the
    window run on. SIGUSR1, set to raise, then ends it. The interpreter lock stays held while
    the window draws: the ticker thread, which counts about once a millisecond when it may, runs
    at most while a handler runs. A later call works as usual."""
    env = desktop_env(request, desktop)
    calls = [
        call("signal.signal", signal.SIGUSR1, "default_int_handler"),
        call("signal.signal", signal.SIGINT, handler),
        call("start_ticker"),
        call("glfw_basic_triangle", 300, 200, new_title(), env=env),
        call("glfw_shader", 300, 200, new_title(), env={**env, "FRAME_LIMIT": "3"}),
    ]
    child = run_calls(calls, preload=[shim("close_after_frames")])
    child.wait_for_lines(1)
    child.process.send_signal(signal.SIGINT)
    if not ends:
        time.sleep(ACT_PAUSE)
        assert child.running() and len(child.native_stdout().splitlines()) == 1
        child.process.send_signal(signal.SIGUSR1)
    assert child.finish(timeout=20) == [None, None, None, {"raised": "KeyboardInterrupt"}, 0]
    assert child.outcome["signals"] == (1 if handler == "note" else 0)
    assert child.outcome["ticks"][3] < TICKS_WHILE_HANDLERS_RUN, "another thread ran while the window drew"
    assert len(child.native_stdout().splitlines()) == 2


@pytest.mark.parametrize("desktop", ["x11", "weston"])
@pytest.mark.parametrize("routine", ROUTINES)
def test_a_context_without_the_fixed_function_pipeline_fails_without_a_line(request, run_calls, shim, desktop, routine):
    """A core-profile context would draw nothing and report success. Mesa 26 (Debian sid) keeps the first
    override for the whole process, so the call has a process of its own."""
    env = {**desktop_env(request, desktop), "MESA_GL_VERSION_OVERRIDE": "3.2FC"}
    child = run_calls(
        [call(routine, 300, 200, new_title(), env=env)], preload=[shim("close_after_frames")], FRAME_LIMIT="3"
    )
    assert child.finish() == [-1]
    assert child.native_stdout() == ""


class Picture:
    """The framebuffer the frame_picture shim wrote: window and framebuffer sizes, RGB rows bottom first."""

    def __init__(self, path):
        header, self.pixels = path.read_bytes().split(b"\n", 1)
        self.width, self.height, self.fb_width, self.fb_height = map(int, header.split())

    def is_white(self, x, y):
        """Whether the framebuffer pixel x, y from the lower left is white."""
        at = (y * self.fb_width + x) * 3
        return self.pixels[at : at + 3] == b"\xff\xff\xff"


@pytest.mark.parametrize("desktop", ["weston_scale_2", "sway_scale_2"])
@pytest.mark.parametrize("routine", ["glfw_basic_triangle", "glfw_shader"])
def test_the_triangle_keeps_its_place_in_window_units_at_scale_2(request, run_calls, shim, tmp_path, desktop, routine):
    """At scale 2 a 400x300 window has 800x600 pixels: the corners must sit at a quarter, half and
    three quarters of the asked-for size times the scale, so the framebuffer's centre is white.
    sway tiles the window larger; the drawing keeps the asked-for size at the lower left."""
    width, height = 400, 300
    picture_path = tmp_path / "picture"
    env = {**desktop_env(request, desktop), "FRAME_LIMIT": "30", "FRAME_PICTURE": str(picture_path)}
    child = run_calls([call(routine, width, height, new_title(), env=env)], preload=[shim("frame_picture")])
    assert child.finish() == [0]
    picture = Picture(picture_path)
    scale = picture.fb_width // picture.width
    # sway 1.12 (Debian sid) leaves a GLFW 3.4 window at buffer scale 1 and scales its frames itself; the
    # drawing must be right in window units at whichever scale reached the window.
    scales = {"weston_scale_2": (2,), "sway_scale_2": (1, 2)}[desktop]
    assert scale in scales and picture.fb_height == scale * picture.height, (
        "the output's scale did not reach the window"
    )

    def white(x, y):
        """Whether the point at fractions x, y of the asked-for size is drawn white."""
        return picture.is_white(round(x * width * scale), round(y * height * scale))

    # Inside, near each corner and at the centre; outside, beyond each edge.
    inside = [(0.5, 0.5), (0.27, 0.27), (0.5, 0.72), (0.73, 0.27)]
    outside = [(0.5, 0.2), (0.3, 0.6), (0.7, 0.6), (0.5, 0.8), (0.9, 0.5)]
    assert [white(*point) for point in inside] == [True] * len(inside)
    assert [white(*point) for point in outside] == [False] * len(outside)


@pytest.mark.parametrize(
    "ending",
    [pytest.param("kill", id="closed-by-sway"), pytest.param("sigint", id="ctrl-c")],
)
def test_a_window_in_the_scratchpad_still_ends_the_call(run_calls, sway_scale_2, ending):
    """sway sends no frame callbacks to a window it hides; a swap that waits for them without end
    would keep the loop from seeing the close, or the signal."""
    title = new_title()
    env = {**sway_scale_2, "DISPLAY": None}
    # Python's own handler, whatever the test runner left: a shell starts background jobs with SIGINT ignored.
    calls = [
        call("signal.signal", signal.SIGINT, "default_int_handler"),
        call("glfw_basic_triangle", 400, 300, title, env=env),
    ]
    child = run_calls(calls)
    child.wait_for_lines(1)
    (window,) = xwindow.wait_for(lambda: compositor.sway_windows(env, title), STEP_LIMIT, "sway to map the window")
    compositor.swaymsg(env, f"[con_id={window['id']}] move scratchpad")
    (window,) = compositor.sway_windows(env, title)
    assert window["workspace"] == "__i3_scratch" and not window["visible"]
    time.sleep(ACT_PAUSE)  # frames drawn hidden
    if ending == "kill":
        compositor.swaymsg(env, f"[con_id={window['id']}] kill")
        assert child.finish() == [None, 0]
    else:
        child.process.send_signal(signal.SIGINT)
        assert child.finish() == [None, {"raised": "KeyboardInterrupt"}]


def test_a_relative_wayland_socket_without_runtime_dir_falls_back_to_x11_silently(run_calls, shim, wayland_glfw):
    """libwayland cannot find a relative socket without XDG_RUNTIME_DIR and would print an error
    before GLFW moves on to X11."""
    env = {"WAYLAND_DISPLAY": "wayland-0", "XDG_RUNTIME_DIR": None}
    calls = [call("glfw_black_window", 300, 200, new_title(), env=env)]
    child = run_calls(calls, preload=[shim("close_after_frames")], FRAME_LIMIT="3")
    assert child.finish() == [0]
    assert child.stderr_path.read_text() == ""
