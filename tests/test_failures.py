"""What a call does when the machine cannot give it a window, a version or a loader."""

import pytest
from conftest import call, new_title

import xwindow

ROUTINES = ["glfw_black_window", "glfw_basic_triangle", "glfw_shader"]


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize(
    ("width", "height"),
    [(2147483648, 600), (800, 2147483648), (4294967295, 600), (800, 4294967295), (4294967295, 4294967295)],
)
def test_sizes_the_window_library_sees_as_negative_fail_cleanly(run_calls, routine, width, height):
    """GLFW asserts on negative sizes, so they must never reach it."""
    title = new_title()
    child = run_calls([call(routine, width, height, new_title()), call(routine, 320, 240, title)])
    _, window = child.show(title)
    child.close(window)
    assert child.finish() == [-1, 0]
    assert len(child.native_stdout().splitlines()) == 1


@pytest.mark.parametrize("routine", ["glfw_black_window", "glfw_basic_triangle"])
def test_missing_version_string_leaves_stdout_usable(run_calls, shim, routine):
    first, second = new_title(), new_title()
    child = run_calls(
        [call(routine, 320, 240, first), call(routine, 320, 240, second)],
        LD_PRELOAD=shim("no_gl_version"),
    )
    for title in (first, second):
        _, window = child.show(title)
        child.close(window)
    assert child.finish() == [0, 0]
    assert child.native_stdout() == "-- OPEN_GL_VERSION: \n" * 2


def test_unresolved_buffer_entry_points_fail_only_the_buffer_routine(run_calls, x_display, shim):
    refused, drawn = new_title(), new_title()
    child = run_calls(
        [call("glfw_shader", 320, 240, refused), call("glfw_basic_triangle", 320, 240, drawn)],
        LD_PRELOAD=shim("no_buffer_entry_points"),
    )
    picture, window = child.show(drawn, drawn=lambda picture: picture.is_white(160, 100))
    assert xwindow.windows_named(x_display, refused) == []
    child.close(window)
    assert child.finish() == [-1, 0]
    # The version line comes before the entry points are looked up.
    assert len(child.native_stdout().splitlines()) == 2
