"""Calls the desktop cannot serve as asked: fd 1 closed, put back or unwritable, sizes past X11's and the
software driver's limits, titles longer than the X server takes in one request.

Every window here closes itself after a few frames (the close_after_frames shim): windows this
large cannot be read back from the screen, and a call that hangs fails when finish() times out.
"""

import contextlib
import ctypes
import os
import re
import signal

import pytest

from support.child import ROUTINES, build_repeated, call, new_title, repeated
from support.xvfb import xvfb

VERSION_LINE = re.compile(r"-- OPEN_GL_VERSION: \d+\.\d+\S* .*\n")


class TextProperty(ctypes.Structure):
    _fields_ = [
        ("value", ctypes.c_void_p),
        ("encoding", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("nitems", ctypes.c_ulong),
    ]


X_STD_ICC_TEXT_STYLE = 3
# A ChangeProperty request carrying more than 256 KiB: 24 bytes of header and the 4-byte
# length word of a BIG-REQUESTS request.
BIG_CHANGE_PROPERTY_HEADER = 28


@pytest.fixture(scope="module")
def xlib():
    """libX11, for what a server and Xlib itself say about titles."""
    library = ctypes.CDLL("libX11.so.6")
    library.XOpenDisplay.restype = ctypes.c_void_p
    library.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for name in ("XExtendedMaxRequestSize", "XMaxRequestSize"):
        getattr(library, name).restype = ctypes.c_long
        getattr(library, name).argtypes = [ctypes.c_void_p]
    library.Xutf8TextListToTextProperty.argtypes = [
        ctypes.c_void_p,
        ctypes.POINTER(ctypes.c_char_p),
        ctypes.c_int,
        ctypes.c_int,
        ctypes.POINTER(TextProperty),
    ]
    library.XFree.argtypes = [ctypes.c_void_p]
    library.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return library


@contextlib.contextmanager
def connection(xlib, name=None):
    display = xlib.XOpenDisplay(name.encode() if name else None)
    assert display, f"libX11 could not open display {name}"
    try:
        yield display
    finally:
        xlib.XCloseDisplay(display)


def largest_property_text(xlib, name=None):
    """The most bytes of text one ChangeProperty request can carry to the server."""
    with connection(xlib, name) as display:
        units = xlib.XExtendedMaxRequestSize(display) or xlib.XMaxRequestSize(display)
    return units * 4 - BIG_CHANGE_PROPERTY_HEADER


def wm_name_bytes(xlib, text):
    """The size of WM_NAME for text: Xlib stores it as Latin-1 or compound text."""
    converted = TextProperty()
    words = (ctypes.c_char_p * 1)(text.encode())
    with connection(xlib) as display:
        assert xlib.Xutf8TextListToTextProperty(display, words, 1, X_STD_ICC_TEXT_STYLE, converted) >= 0
    xlib.XFree(converted.value)
    return converted.nitems


@pytest.fixture(scope="module")
def display_without_shared_memory():
    """No MIT-SHM, as on a remote display: Mesa's software driver sends frames with XPutImage."""
    with xvfb(screen="640x480x24", options=("-extension", "MIT-SHM")) as name:
        yield name


@pytest.fixture(scope="module")
def display_with_small_requests():
    """Requests of at most 4 MiB rather than Xvfb's usual 16 MiB."""
    with xvfb(screen="640x480x24", options=("-maxbigreqsize", "1")) as name:
        yield name


# A case gives the calls a child makes, what they return, and how many version lines each
# file then holds: "stdout" is the file the child started with on fd 1, "line file" one it
# may put there itself.


def stdout_closed(request, routine):
    """With fd 1 closed the X connection takes its number; the version line must not go into
    the X stream. A file the caller then puts on fd 1 gets the next call's line."""
    calls = [
        call("os.close", 1),
        call(routine, 200, 150, new_title()),
        call("os.open", str(request.getfixturevalue("line_file")), os.O_WRONLY | os.O_CREAT),
        call(routine, 200, 150, new_title()),
    ]
    return calls, [None, 0, 1, 0], {"stdout": 0, "line file": 1}


def stdout_put_back_during_the_call(request, routine):
    """fd 1 holds /dev/null only while vorla put it there: a file the program puts on fd 1
    during the call (a signal handler, at the first frame) stays open and gets the next line."""
    calls = [
        call("os.close", 1),
        call("redirect_stdout_on_signal", signal.SIGUSR2, str(request.getfixturevalue("line_file"))),
        call(routine, 200, 150, new_title(), env={"SIGNAL_AT_FRAME": f"1 {int(signal.SIGUSR2)}"}),
        call(routine, 200, 150, new_title()),
    ]
    return calls, [None, None, 0, 0], {"stdout": 0, "line file": 1}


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
    return calls, [None, 1, 0, None, 1, 0], {"stdout": 0, "line file": 1}


def display_env(request, display):
    """Environment entries for a call on the display a fixture starts (None: the test display)."""
    return {"DISPLAY": request.getfixturevalue(display)} if display else None


def refused_size(request, routine, width, height, display=None):
    """A size no window can have fails the call, and the next call opens a window as usual."""
    calls = [
        call(routine, width, height, new_title(), env=display_env(request, display)),
        call(routine, 320, 240, new_title()),
    ]
    return calls, [-1, 0], {"stdout": 1}


def accepted_size(request, routine, width, height, display=None):
    """A size at the edge of what the window system and the driver take opens a window."""
    calls = [call(routine, width, height, new_title(), env=display_env(request, display))]
    return calls, [0], {"stdout": 1}


def long_title(request, text, over, display=None):
    """A title whose largest property is the most one request carries, or `over` bytes more:
    a unique name, `text` as often as fits, then ASCII padding."""
    xlib = request.getfixturevalue("xlib")
    env = display_env(request, display)
    limit = largest_property_text(xlib, env["DISPLAY"] if env else None)
    name = new_title()
    # Two at a time, so that compound text's switch back to the first set is counted; two
    # fewer leave room for the switch from the name's ASCII.
    count = (limit - len(name)) // wm_name_bytes(xlib, text * 2) * 2 - 2
    padding = limit - wm_name_bytes(xlib, name + text * count) + over
    parts = [(name, 1), (text, count), ("b", padding)]
    assert wm_name_bytes(xlib, build_repeated(parts)) == limit + over
    calls = [call("glfw_black_window", 200, 150, repeated(*parts), env=env)]
    if over:
        return [*calls, call("glfw_black_window", 320, 240, new_title())], [-1, 0], {"stdout": 1}
    return calls, [0], {"stdout": 1}


def long_title_after_nul(request):
    """GLFW takes the title up to its first NUL; what follows is in no request."""
    limit = largest_property_text(request.getfixturevalue("xlib"))
    calls = [call("glfw_black_window", 200, 150, repeated((new_title(), 1), ("\0", 1), ("b", limit + 1)))]
    return calls, [0], {"stdout": 1}


WITHOUT_SHM = "display_without_shared_memory"
SMALL_REQUESTS = "display_with_small_requests"

CASES = [
    *[pytest.param(stdout_closed, [routine], id=f"stdout-closed-{routine}") for routine in ROUTINES],
    pytest.param(stdout_put_back_during_the_call, ["glfw_shader"], id="stdout-put-back-during-the-call"),
    pytest.param(stdout_unwritable, ["glfw_basic_triangle"], id="stdout-unwritable"),
    # X11 has no window sizes from 32768 up; 65536 wraps to 0, 100000 to 34464.
    *[
        pytest.param(refused_size, [routine, *size], id=f"beyond-x11-{routine}-{size[0]}x{size[1]}")
        for routine in ROUTINES
        for size in [(32768, 1), (1, 32768), (32768, 32768), (65536, 1), (100000, 1)]
    ],
    pytest.param(accepted_size, ["glfw_shader", 32767, 1], id="x11-widest"),
    pytest.param(accepted_size, ["glfw_shader", 1, 32767], id="x11-highest"),
    # The software driver pads to 64-pixel tiles of 4 bytes: a 4 GiB image wraps to an empty
    # shared-memory segment, and past 2 GiB XPutImage's row offsets overflow.
    *[
        pytest.param(refused_size, [routine, *size], id=f"driver-{routine}-{size[0]}x{size[1]}")
        for routine in ROUTINES
        for size in [(32705, 32705), (32767, 32767)]
    ],
    pytest.param(refused_size, ["glfw_basic_triangle", 23169, 23169, WITHOUT_SHM], id="no-shm-square"),
    pytest.param(refused_size, ["glfw_basic_triangle", 32767, 16385, WITHOUT_SHM], id="no-shm-wide"),
    pytest.param(refused_size, ["glfw_basic_triangle", 16385, 32767, WITHOUT_SHM], id="no-shm-high"),
    pytest.param(accepted_size, ["glfw_basic_triangle", 32767, 16384, WITHOUT_SHM], id="no-shm-2GiB"),
    # ASCII is stored as it is in every property. Greek and Cyrillic side by side switch
    # character sets at every letter in compound text, making WM_NAME twice the UTF-8 size.
    pytest.param(long_title, ["a", 0], id="ascii-title-fits"),
    pytest.param(long_title, ["a", 1], id="ascii-title-one-byte-over"),
    pytest.param(long_title, ["αб", 0], id="compound-text-title-fits"),
    pytest.param(long_title, ["αб", 1], id="compound-text-title-one-byte-over"),
    pytest.param(long_title, ["a", 0, SMALL_REQUESTS], id="ascii-title-fits-small-requests"),
    pytest.param(long_title, ["a", 1, SMALL_REQUESTS], id="ascii-title-over-small-requests"),
    pytest.param(long_title_after_nul, [], id="long-title-after-nul"),
]


@pytest.fixture
def line_file(tmp_path):
    return tmp_path / "line"


@pytest.mark.parametrize(("case", "args"), CASES)
def test_calls_past_the_desktop_limits_return_and_leave_the_process_usable(
    request, run_calls, shim, line_file, case, args
):
    calls, results, lines = case(request, *args)
    child = run_calls(calls, preload=[shim("close_after_frames")], FRAME_LIMIT="3")
    assert child.finish(timeout=60) == results
    written = {"stdout": child.native_stdout(), "line file": line_file.read_text() if line_file.exists() else ""}
    for name, text in written.items():
        assert len(text.splitlines()) == lines.get(name, 0), f"{name}: {text!r}"
        assert all(VERSION_LINE.fullmatch(line) for line in text.splitlines(keepends=True)), text
