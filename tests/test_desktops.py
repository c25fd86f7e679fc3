"""Calls on desktops and in process states past a plain X server: fd 1 or fd 2 closed, fd 1 put
back or unwritable, Ctrl+C and other signals, a context without the fixed-function pipeline,
native Wayland at an output scale of 2, a Wayland window the compositor hides.

The Wayland cases run on headless compositors the fixtures start (weston; sway under a user
of its own) and are skipped where vorla's GLFW has no Wayland backend. Their windows cannot be
read from an X server: a call shows its window is open by its version line, and the pictures
are read from the framebuffer by the frame_picture shim.
"""

import importlib.util
import os
import signal
import sysconfig
import time
from pathlib import Path

import pytest

from support import compositor, xwindow
from support.child import STEP_LIMIT, call, new_title
from support.facts import ROUTINES
from tests.checkers import RUNS_FREE_THREADED
from tests.version_line import VERSION_LINE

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


# A case gives the calls a child makes, what they return, how many more descriptors than after
# the first call are open after each, and how many version lines each file then holds: "stdout" is
# the file the child started with on fd 1, "line file" one it may put there itself. vorla puts
# /dev/null on a closed standard descriptor for the call only.


def stderr_closed(request, desktop, trigger):
    """With fd 2 closed the connection would take that number, and a message a library writes on
    stderr would go into the protocol stream, and the call would wait for a reply for ever. A
    first call on the same desktop, with fd 2 open, lets the libraries set up what they keep for
    the rest of the process (libdecor's GTK plugin keeps a dozen of GTK's descriptors), so the
    counts show what the calls with fd 2 closed leave: fd 2 closed again, nothing else."""
    env = desktop_env(request, desktop)
    trigger = {name: value(request) if callable(value) else value for name, value in trigger.items()}
    calls = [
        call("glfw_black_window", 300, 200, new_title(), env={**env, **trigger}),
        call("os.close", 2),
        call("glfw_basic_triangle", 300, 200, new_title(), env={**env, **trigger}),
        call("glfw_shader", 300, 200, new_title(), env={**env, **trigger}),
    ]
    return calls, [0, None, 0, 0], [0, -1, -1, -1], {"stdout": 3}


LIBDECOR_PLUGIN_FOLDER = Path("/usr/lib", sysconfig.get_config_var("MULTIARCH") or "", "libdecor/plugins-1")


def no_libdecor_plugin(request):
    """A folder without plugins for libdecor to look in: it then warns on stderr on every window."""
    return str(request.getfixturevalue("tmp_path"))


def installed_libdecor_plugins(request):
    """libdecor's own plugin folder, as it looks in without LIBDECOR_PLUGIN_DIR; skips when it holds none."""
    if not list(LIBDECOR_PLUGIN_FOLDER.glob("libdecor-*.so")):
        pytest.skip(f"needs a libdecor plugin in {LIBDECOR_PLUGIN_FOLDER} (Debian: libdecor-0-plugin-1-gtk)")
    return str(LIBDECOR_PLUGIN_FOLDER)


def stdout_closed(request, routine):
    """With fd 1 closed the X connection takes its number; the version line must not go into
    the X stream. A file the caller then puts on fd 1 gets the next call's line."""
    calls = [
        call("os.close", 1),
        call(routine, 200, 150, new_title()),
        call("os.open", str(request.getfixturevalue("line_file")), os.O_WRONLY | os.O_CREAT),
        call(routine, 200, 150, new_title()),
    ]
    return calls, [None, 0, 1, 0], [0, 0, 1, 1], {"stdout": 0, "line file": 1}


def stdout_put_back_during_the_call(request, routine, put_back):
    """A file the program puts on fd 1 during the call, over vorla's /dev/null (a signal
    handler, at the first frame), stays open and gets the next line: a file of its own, or a
    /dev/null of its own, the same file as vorla's though another open of it."""
    path = str(request.getfixturevalue("line_file")) if put_back == "line file" else os.devnull
    calls = [
        call("os.close", 1),
        call("redirect_stdout_on_signal", signal.SIGUSR2, path),
        call(routine, 200, 150, new_title(), env={"SIGNAL_AT_FRAME": f"1 {int(signal.SIGUSR2)}"}),
        call(routine, 200, 150, new_title()),
    ]
    return calls, [None, None, 0, 0], [0, 0, 1, 1], {"stdout": 0, "line file": int(put_back == "line file")}


def stdout_unwritable(request, routine):
    """A line that could not be written leaves std::cout failed; later lines must still come."""
    calls = [
        call("os.close", 1),
        call("os.open", "/dev/full", os.O_WRONLY),
        call(routine, 200, 150, new_title()),
        call("os.close", 1),
        call("os.open", str(request.getfixturevalue("line_file")), os.O_WRONLY | os.O_CREAT),
        call(routine, 200, 150, new_title()),
    ]
    return calls, [None, 1, 0, None, 1, 0], [0, 1, 1, 0, 1, 1], {"stdout": 0, "line file": 1}


CLOSED_DESCRIPTOR_CASES = [
    # Mesa warns on stderr about a version override it cannot parse, and tells all with LIBGL_DEBUG.
    pytest.param(stderr_closed, ["x11", {"MESA_GL_VERSION_OVERRIDE": "bogus"}], id="stderr-closed-x11-mesa-warning"),
    pytest.param(stderr_closed, ["x11", {"LIBGL_DEBUG": "verbose"}], id="stderr-closed-x11-libgl-debug"),
    # libdecor without a plugin says so on stderr on every window; with one, it loads the plugin (GTK and all).
    pytest.param(
        stderr_closed,
        ["weston", {"LIBDECOR_PLUGIN_DIR": no_libdecor_plugin}],
        id="stderr-closed-weston-libdecor-warning",
    ),
    pytest.param(
        stderr_closed,
        ["weston", {"LIBDECOR_PLUGIN_DIR": installed_libdecor_plugins}],
        id="stderr-closed-weston-libdecor-plugin",
    ),
    pytest.param(
        stderr_closed, ["weston", {"MESA_GL_VERSION_OVERRIDE": "bogus"}], id="stderr-closed-weston-mesa-warning"
    ),
    *[pytest.param(stdout_closed, [routine], id=f"stdout-closed-{routine}") for routine in ROUTINES],
    pytest.param(stdout_put_back_during_the_call, ["glfw_shader", "line file"], id="stdout-put-back-during-the-call"),
    pytest.param(stdout_put_back_during_the_call, ["glfw_shader", "/dev/null"], id="dev-null-put-back-during-the-call"),
    pytest.param(stdout_unwritable, ["glfw_basic_triangle"], id="stdout-unwritable"),
]


@pytest.fixture
def line_file(tmp_path):
    return tmp_path / "line"


@pytest.mark.parametrize(("case", "args"), CLOSED_DESCRIPTOR_CASES)
def test_calls_with_a_standard_descriptor_closed_return_and_leave_the_process_usable(
    request, run_calls, shim, line_file, case, args
):
    calls, results, descriptors, lines = case(request, *args)
    child = run_calls(calls, preload=[shim("close_after_frames")], FRAME_LIMIT="3")
    assert child.finish() == results
    open_fds = child.outcome["open_fds"]
    assert [count - open_fds[0] for count in open_fds] == descriptors
    written = {"stdout": child.native_stdout(), "line file": line_file.read_text() if line_file.exists() else ""}
    for name, text in written.items():
        assert len(text.splitlines()) == lines.get(name, 0), f"{name}: {text!r}"
        assert all(VERSION_LINE.fullmatch(line) for line in text.splitlines(keepends=True)), text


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
    window run on. SIGUSR1, set to raise, then ends it. With the GIL the interpreter lock stays
    held while the window draws: the ticker thread, which counts about once a millisecond when
    it may, runs at most while a handler runs; free-threaded, it runs on meanwhile. A later
    call works as usual."""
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
    if RUNS_FREE_THREADED:
        assert child.outcome["ticks"][3] > TICKS_WHILE_HANDLERS_RUN, "the window held up another thread"
    else:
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
    env = {**wayland_glfw, "WAYLAND_DISPLAY": "wayland-0", "XDG_RUNTIME_DIR": None}
    calls = [call("glfw_black_window", 300, 200, new_title(), env=env)]
    child = run_calls(calls, preload=[shim("close_after_frames")], FRAME_LIMIT="3")
    assert child.finish() == [0]
    assert child.stderr_path.read_text() == ""


# A Wayland message is at most 4096 bytes; set_title's has an 8-byte header and the title's 4-byte
# length, then the title with its NUL, padded to 4 bytes.
WAYLAND_TITLE_LIMIT = 4096 - 8 - 4 - 1


def wayland_title(text, over=0):
    """A unique name, then text as often as fits, then ASCII padding: WAYLAND_TITLE_LIMIT + over bytes."""
    name = new_title()
    count = (WAYLAND_TITLE_LIMIT - len(name)) // len(text.encode())
    title = name + text * count
    return title + "b" * (WAYLAND_TITLE_LIMIT + over - len(title.encode()))


@pytest.fixture(scope="module")
def module_knows_wayland():
    """Skips where the module was built against a GLFW header without glfwGetPlatform (3.3's): it
    cannot tell that it runs on Wayland, so it cannot hold a title to Wayland's limit."""
    module = Path(importlib.util.find_spec("vorla").origin)
    if b"glfwGetPlatform" not in module.read_bytes():
        pytest.skip("the module was built against GLFW 3.3's header, which cannot tell Wayland from X11")


@pytest.mark.parametrize(
    "title",
    [
        pytest.param(lambda: wayland_title("a"), id="ascii-at-the-limit"),
        pytest.param(lambda: wayland_title("α"), id="utf-8-at-the-limit"),
        pytest.param(lambda: new_title() + "\0" + "b" * 5000, id="up-to-its-nul"),
    ],
)
def test_a_title_wayland_carries_reaches_the_compositor_whole(run_calls, sway_scale_2, module_knows_wayland, title):
    """Read back from sway: the window's title is the whole title given, or the part before its first NUL,
    which ends a C string, however much follows it."""
    title = title()
    shown = title.split("\0")[0]
    env = {**sway_scale_2, "DISPLAY": None}
    child = run_calls([call("glfw_basic_triangle", 300, 200, title, env=env)])
    child.wait_for_lines(1)
    (window,) = xwindow.wait_for(lambda: compositor.sway_windows(env, shown), STEP_LIMIT, "sway to map the window")
    compositor.swaymsg(env, f"[con_id={window['id']}] kill")
    assert child.finish() == [0]


def test_a_title_past_what_wayland_carries_fails_and_the_next_call_works(run_calls, shim, weston, module_knows_wayland):
    """One byte more would break the compositor connection: the call fails without a window or a line."""
    env = {**weston, "DISPLAY": None}
    calls = [
        call("glfw_basic_triangle", 300, 200, wayland_title("a", over=1), env=env),
        call("glfw_basic_triangle", 300, 200, wayland_title("a"), env=env),
    ]
    child = run_calls(calls, preload=[shim("close_after_frames")], FRAME_LIMIT="3")
    assert child.finish() == [-1, 0]
    assert len(child.native_stdout().splitlines()) == 1
