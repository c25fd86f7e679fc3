"""What a call does when the machine cannot give it a window, a version or a loader."""

import pytest

from support import xwindow
from support.child import call, new_title
from support.facts import ROUTINES
from support.xvfb import xvfb


@pytest.mark.parametrize("routine", ["glfw_black_window", "glfw_basic_triangle"])
def test_missing_version_string_leaves_stdout_usable(run_calls, shim, routine):
    first, second = new_title(), new_title()
    child = run_calls(
        [call(routine, 320, 240, first), call(routine, 320, 240, second)],
        preload=[shim("no_gl_version")],
    )
    for title in (first, second):
        _, window = child.show(title)
        child.close(window)
    assert child.finish() == [0, 0]
    assert child.native_stdout() == "-- OPEN_GL_VERSION: \n" * 2


def test_unresolved_buffer_entry_points_fail_only_the_buffer_routine(run_calls, x_display, shim):
    refused, triangle, empty = new_title(), new_title(), new_title()
    child = run_calls(
        [
            call("glfw_shader", 320, 240, refused),
            call("glfw_basic_triangle", 320, 240, triangle),
            call("glfw_black_window", 320, 240, empty),
        ],
        preload=[shim("no_buffer_entry_points")],
    )
    _, window = child.show(triangle, drawn=lambda picture: picture.is_white(160, 100))
    assert xwindow.windows_named(x_display, refused) == []
    child.close(window)
    _, window = child.show(empty)
    child.close(window)
    assert child.finish() == [-1, 0, 0]
    # The version line comes before the entry points are looked up.
    assert len(child.native_stdout().splitlines()) == 3


@pytest.fixture(scope="module")
def display_without_glx():
    """A second X server that offers no GLX extension."""
    with xvfb(glx=False, screen="640x480x24") as name:
        yield name


@pytest.mark.parametrize(
    "display_name",
    [
        pytest.param(None, id="no-display"),
        pytest.param(":4242", id="display-that-does-not-exist"),
        pytest.param("without-glx", id="display-without-glx"),
    ],
)
def test_no_usable_display_fails_and_leaves_the_process_usable(run_calls, request, display_name):
    if display_name == "without-glx":
        display_name = request.getfixturevalue("display_without_glx")
    title = new_title()
    refused = [call(routine, 320, 240, new_title(), env={"DISPLAY": display_name}) for routine in ROUTINES]
    child = run_calls([*refused, call("glfw_shader", 320, 240, title)])
    _, window = child.show(title, drawn=lambda picture: picture.is_white(160, 100))
    child.close(window)
    assert child.finish() == [-1] * len(ROUTINES) + [0]
    assert len(child.native_stdout().splitlines()) == 1
