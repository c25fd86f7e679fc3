"""What the two triangle routines draw."""

import math

import pytest

from support.child import call, new_title


def centre_is_white(picture):
    return picture.is_white(picture.width // 2, picture.height * 5 // 12)


# The triangle's corners as docs/usage.md gives them, in fractions of the window's width and height
# from its lower left corner: what users rely on, so not read from the code that draws it.
CORNERS = [(0.25, 0.25), (0.5, 0.75), (0.75, 0.25)]

# Pixels of an 800x600 picture, counted from the lower left corner, inside the
# triangle, whose corners lie at (200, 150), (400, 450) and (600, 150).
INSIDE = [(400, 250), (206, 153), (400, 440), (594, 153), (305, 300), (495, 300)]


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


# How far from the triangle's exact edge, in pixels, a pixel's centre may be drawn either way:
# rasterisation rounds at the edge itself, and a corner moved by 2 pixels shows.
EDGE_TOLERANCE = 1.5


def misdrawn_pixels(picture):
    """The pixels, from the lower left, drawn otherwise than the exact triangle of CORNERS over the
    whole picture would be: white inside, black outside, any colour within EDGE_TOLERANCE of an edge."""
    corners = [(x * picture.width, y * picture.height) for x, y in CORNERS]
    (ax, ay), (bx, by), (cx, cy) = corners
    orientation = 1 if (bx - ax) * (cy - ay) - (by - ay) * (cx - ax) > 0 else -1
    # Each edge as (x0, y0, dx, dy, length), its inside to the left once oriented.
    edges = []
    for (x0, y0), (x1, y1) in zip(corners, corners[1:] + corners[:1], strict=True):
        dx, dy = (x1 - x0) * orientation, (y1 - y0) * orientation
        edges.append((x0, y0, dx, dy, math.hypot(dx, dy)))
    white, black = b"\xff\xff\xff", b"\x00\x00\x00"
    wrong = []
    for y in range(picture.height):
        row = (picture.height - 1 - y) * picture.width * 4
        for x in range(picture.width):
            distances = [(dx * (y + 0.5 - y0) - dy * (x + 0.5 - x0)) / length for x0, y0, dx, dy, length in edges]
            if min(abs(distance) for distance in distances) <= EDGE_TOLERANCE:
                continue
            inside = all(distance > 0 for distance in distances)
            offset = row + x * 4
            if picture.bgrx[offset : offset + 3] != (white if inside else black):
                wrong.append((x, y))
    return wrong


@pytest.mark.parametrize("size", [(800, 600), (333, 211)])
@pytest.mark.parametrize("routine", ["glfw_basic_triangle", "glfw_shader"])
def test_white_triangle_on_black(draw, routine, size):
    picture = draw(routine, *size)
    assert (picture.width, picture.height) == size
    wrong = misdrawn_pixels(picture)
    assert wrong == [], f"{len(wrong)} pixels misdrawn, among them {wrong[:10]}"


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


def test_the_shader_routine_draws_no_vertex_past_what_it_uploaded(run_calls, shim, tmp_path):
    """The vertex_guard shim puts a triangle that covers the window past the end of each vertex
    buffer: a draw that read past what the routine uploaded would paint the window white.
    The immediate-mode routine reads no buffer."""
    title, report = new_title(), tmp_path / "guarded"
    child = run_calls([call("glfw_shader", 320, 240, title)], preload=[shim("vertex_guard")], GUARD_REPORT=str(report))
    picture, window = child.show(title, drawn=centre_is_white)
    child.close(window)
    assert child.finish() == [0]
    assert report.read_text().split() == [str(4 * 2 * len(CORNERS))], "the routine's upload was not guarded"
    wrong = misdrawn_pixels(picture)
    assert wrong == [], f"{len(wrong)} pixels misdrawn, among them {wrong[:10]}"
