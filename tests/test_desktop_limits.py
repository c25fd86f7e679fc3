"""Calls the desktop cannot serve as asked: sizes no window can have, sizes at X11's and the software
driver's limits, titles longer than the X server takes in one request.

Windows of these sizes close themselves after a few frames (the close_after_frames shim): they cannot
be read back from the screen, and a call that hangs fails when finish() times out.
"""

import contextlib
import ctypes

import pytest
from Xlib import X

from support.child import build_repeated, call, new_title, repeated
from support.facts import ROUTINES
from support.xvfb import xvfb
from tests.version_line import VERSION_LINE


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


def display_env(request, display):
    """Environment entries for a call on the display a fixture starts (None: the test display)."""
    return {"DISPLAY": request.getfixturevalue(display)} if display else {}


WITHOUT_SHM = "display_without_shared_memory"
SMALL_REQUESTS = "display_with_small_requests"


def refused_for_each_routine(kind, sizes):
    return [
        pytest.param(routine, width, height, None, id=f"{kind}-{routine}-{width}x{height}")
        for routine in ROUTINES
        for width, height in sizes
    ]


REFUSED_SIZES = [
    # GLFW refuses an empty window.
    *refused_for_each_routine("zero", [(0, 600), (800, 0), (0, 0)]),
    # GLFW asserts on sizes it sees as negative, from 2**31 up, so they must never reach it.
    *refused_for_each_routine(
        "negative-to-glfw",
        [(2147483648, 600), (800, 2147483648), (4294967295, 600), (800, 4294967295), (4294967295, 4294967295)],
    ),
    # X11 has no window sizes from 32768 up; 65536 wraps to 0, 100000 to 34464.
    *refused_for_each_routine("beyond-x11", [(32768, 1), (1, 32768), (32768, 32768), (65536, 1), (100000, 1)]),
    # The software driver pads to 64-pixel tiles of 4 bytes: a 4 GiB image wraps to an empty
    # shared-memory segment, and past 2 GiB XPutImage's row offsets overflow.
    *refused_for_each_routine("driver", [(32705, 32705), (32767, 32767)]),
    pytest.param("glfw_basic_triangle", 23169, 23169, WITHOUT_SHM, id="no-shm-square"),
    pytest.param("glfw_basic_triangle", 32767, 16385, WITHOUT_SHM, id="no-shm-wide"),
    pytest.param("glfw_basic_triangle", 16385, 32767, WITHOUT_SHM, id="no-shm-high"),
]


@pytest.mark.parametrize(("routine", "width", "height", "display"), REFUSED_SIZES)
def test_a_size_no_window_can_have_fails_without_a_window_or_a_line(
    request, run_calls, shim, routine, width, height, display
):
    """The refused call returns -1 and leaves nothing behind, and the next call, on the test
    display, opens a window as usual. Only the refused call's window, were it made, closes itself."""
    refused = call(routine, width, height, new_title(), env={**display_env(request, display), "FRAME_LIMIT": "3"})
    opened = new_title()
    child = run_calls([refused, call(routine, 320, 240, opened)], preload=[shim("close_after_frames")])
    _, window = child.show(opened)
    child.close(window)
    assert child.finish() == [-1, 0]
    # A refused call that left a window, and with it GLFW and its display connection, open would
    # end with more descriptors open than the next call, whose glfwTerminate closes them. Counted
    # rather than looked up by title, this holds on any display the refused call used.
    assert child.outcome["open_fds"][0] == child.outcome["open_fds"][1], "the refused call left descriptors open"
    lines = child.native_stdout().splitlines(keepends=True)
    assert len(lines) == 1 and VERSION_LINE.fullmatch(lines[0]), lines


def accepted_size(request, routine, width, height, display=None):
    """A size at the edge of what the window system and the driver take opens a window."""
    return [call(routine, width, height, new_title(), env=display_env(request, display))], [0]


def title_parts(xlib, text, over, display_name=None):
    """The (text, count) parts of a title whose largest property is the most one request carries,
    or `over` bytes more: a unique name, `text` as often as fits, then ASCII padding."""
    limit = largest_property_text(xlib, display_name)
    name = new_title()
    # Two at a time, so that compound text's switch back to the first set is counted; two
    # fewer leave room for the switch from the name's ASCII.
    count = (limit - len(name)) // wm_name_bytes(xlib, text * 2) * 2 - 2
    padding = limit - wm_name_bytes(xlib, name + text * count) + over
    parts = [(name, 1), (text, count), ("b", padding)]
    assert wm_name_bytes(xlib, build_repeated(parts)) == limit + over
    return parts


def long_title(request, text, over, display=None):
    """A title at the most one request carries, or `over` bytes more (title_parts). One over
    fails the call, and the next opens a window as usual."""
    env = display_env(request, display)
    parts = title_parts(request.getfixturevalue("xlib"), text, over, env.get("DISPLAY"))
    calls = [call("glfw_black_window", 200, 150, repeated(*parts), env=env)]
    if over:
        return [*calls, call("glfw_black_window", 320, 240, new_title())], [-1, 0]
    return calls, [0]


def long_title_after_nul(request):
    """GLFW takes the title up to its first NUL; what follows is in no request."""
    limit = largest_property_text(request.getfixturevalue("xlib"))
    return [call("glfw_black_window", 200, 150, repeated((new_title(), 1), ("\0", 1), ("b", limit + 1)))], [0]


# A case gives the calls a child makes and what they return; one window opens in all.
CASES = [
    pytest.param(accepted_size, ["glfw_shader", 32767, 1], id="x11-widest"),
    pytest.param(accepted_size, ["glfw_shader", 1, 32767], id="x11-highest"),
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


@pytest.mark.parametrize(("case", "args"), CASES)
def test_calls_past_the_desktop_limits_return_and_leave_the_process_usable(request, run_calls, shim, case, args):
    calls, results = case(request, *args)
    child = run_calls(calls, preload=[shim("close_after_frames")], FRAME_LIMIT="3")
    assert child.finish(timeout=60) == results
    lines = child.native_stdout().splitlines(keepends=True)
    assert len(lines) == 1 and VERSION_LINE.fullmatch(lines[0]), lines


@pytest.mark.parametrize(
    ("parts", "shown"),
    [
        pytest.param(lambda xlib: title_parts(xlib, "a", 0), None, id="ascii-at-the-limit"),
        pytest.param(lambda xlib: title_parts(xlib, "αб", 0), None, id="compound-text-at-the-limit"),
        pytest.param(lambda xlib: [(new_title(), 1), ("\0", 1), ("b", 5000)], 1, id="up-to-its-nul"),
    ],
)
def test_a_long_title_reaches_the_window_whole(run_calls, x_display, xlib, parts, shown):
    """Read back from the X server: _NET_WM_NAME is the title as given (up to its first NUL, which
    ends a C string), and WM_NAME the size Xlib's conversion of it has."""
    parts = parts(xlib)
    title = build_repeated(parts[:shown])
    child = run_calls([call("glfw_black_window", 200, 150, repeated(*parts))])
    _, window = child.show(title)
    wm_name = window.get_full_property(x_display.intern_atom("WM_NAME"), X.AnyPropertyType)
    child.close(window)
    assert child.finish(timeout=60) == [0]
    assert len(wm_name.value) == wm_name_bytes(xlib, title)
