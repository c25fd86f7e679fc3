"""One window per call: open, report the GL version on fd 1, loop until closed."""

import time
from decimal import Decimal

import pytest
from Xlib import XK, X
from Xlib.ext import xtest

from support import xwindow
from support.child import call, new_title
from support.facts import ROUTINES
from tests.version_line import VERSION_LINE


@pytest.mark.parametrize("routine", ROUTINES)
def test_closing_the_window_returns_zero_after_one_version_line(run_calls, routine):
    title = new_title()
    child = run_calls([call(routine, 800, 600, title)])
    _, window = child.show(title)
    child.close(window)
    assert child.finish() == [0]
    lines = child.native_stdout().splitlines(keepends=True)
    assert len(lines) == 1
    assert VERSION_LINE.fullmatch(lines[0])


@pytest.mark.parametrize(
    ("width", "height", "size"),
    [
        pytest.param(Decimal("640.9"), 480, (640, 480), id="decimal-truncated"),
        pytest.param(321, True, (321, 1), id="bool-as-one"),
    ],
)
def test_converted_sizes_reach_the_window(run_calls, width, height, size):
    title = new_title()
    child = run_calls([call("glfw_black_window", width, height, title)])
    _, window = child.show(title)
    geometry = window.get_geometry()
    assert (geometry.width, geometry.height) == size
    child.close(window)
    assert child.finish() == [0]


def test_a_second_call_opens_a_new_window(run_calls):
    first, second = new_title(), new_title()
    child = run_calls([call("glfw_shader", 800, 600, first), call("glfw_basic_triangle", 640, 480, second)])
    _, window = child.show(first)
    child.close(window)
    _, window = child.show(second)
    assert child.running()
    child.close(window)
    assert child.finish() == [0, 0]
    lines = child.native_stdout().splitlines(keepends=True)
    assert len(lines) == 2
    assert all(VERSION_LINE.fullmatch(line) for line in lines)


@pytest.mark.parametrize(
    ("title", "caption"),
    [
        pytest.param("Grüße, 三角形 ✓ {}", "Grüße, 三角形 ✓ {}", id="non-ascii"),
        pytest.param("{} shown\0hidden", "{} shown", id="cut-at-nul"),
    ],
)
def test_the_caption_shows_the_title(run_calls, title, caption):
    unique = new_title()
    child = run_calls([call("glfw_black_window", 400, 300, title.format(unique))])
    _, window = child.show(caption.format(unique))
    child.close(window)
    assert child.finish() == [0]


def test_escape_does_not_close_the_window(run_calls, x_display):
    title = new_title()
    child = run_calls([call("glfw_basic_triangle", 400, 300, title)])
    _, window = child.show(title)
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
    escape = x_display.keysym_to_keycode(XK.string_to_keysym("Escape"))
    for _ in range(3):
        xtest.fake_input(x_display, X.KeyPress, escape)
        xtest.fake_input(x_display, X.KeyRelease, escape)
    x_display.sync()
    time.sleep(0.5)  # give the frame loop time to act on the keys, were it to
    assert child.running()
    assert xwindow.windows_named(x_display, title) == [window]
    child.close(window)
    assert child.finish() == [0]
