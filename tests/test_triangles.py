"""What the two triangle routines draw."""

import pytest

from support.child import call, new_title


def centre_is_white(picture):
    return picture.is_white(picture.width // 2, picture.height * 5 // 12)


# Pixels of an 800x600 picture, counted from the lower left corner; the
# triangle's corners lie at (200, 150), (400, 450) and (600, 150).
INSIDE = [(400, 250), (206, 153), (400, 440), (594, 153), (305, 300), (495, 300)]
OUTSIDE = [(400, 460), (195, 150), (400, 145), (605, 150), (295, 300), (505, 300), (10, 10), (790, 590)]


@pytest.fixture
def draw(run_calls):
    """The picture a routine draws at the given size, after which its window is closed."""

    def picture_of(routine, width=800, height=600):
        title = new_title()
        child = run_calls([call(routine, width, height, title)])
        picture, window = child.show(title, drawn=centre_is_white)
        child.close(window)
        assert child.finish() == [0]
        return picture

    return picture_of


@pytest.mark.parametrize("routine", ["glfw_basic_triangle", "glfw_shader"])
def test_white_triangle_on_black(draw, routine):
    picture = draw(routine)
    assert (picture.width, picture.height) == (800, 600)
    assert [point for point in INSIDE if not picture.is_white(*point)] == []
    assert [point for point in OUTSIDE if not picture.is_black(*point)] == []


@pytest.mark.parametrize("size", [(800, 600), (333, 211)])
def test_both_routines_draw_the_same_picture(draw, size):
    assert draw("glfw_basic_triangle", *size).bgrx == draw("glfw_shader", *size).bgrx


@pytest.mark.parametrize("routine", ["glfw_basic_triangle", "glfw_shader"])
def test_after_a_resize_the_drawing_keeps_the_first_viewport(run_calls, routine):
    title = new_title()
    child = run_calls([call(routine, 800, 600, title)])
    _, window = child.show(title, drawn=centre_is_white)
    window.configure(width=1000, height=800)

    def resized_and_redrawn(picture):
        return (picture.width, picture.height) == (1000, 800) and picture.is_white(400, 250)

    picture, _ = child.show(title, drawn=resized_and_redrawn)
    # The first viewport stays anchored at the lower left corner.
    assert [point for point in INSIDE if not picture.is_white(*point)] == []
    # Where the triangle would be, had the viewport followed the window.
    assert picture.is_black(500, 333)
    assert picture.is_black(500, 580)
    assert picture.is_black(900, 700)
    child.close(window)
    assert child.finish() == [0]
