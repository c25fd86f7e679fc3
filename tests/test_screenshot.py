"""The screenshot that the demo and the README's pictures are saved with."""

from PIL import Image

from support import xwindow


def test_a_saved_picture_keeps_every_pixel_and_its_place(tmp_path):
    # Rows of four-byte BGRX pixels from the top, as the X server sends them.
    colours = [[(255, 0, 0), (0, 255, 0), (0, 0, 255)], [(1, 2, 3), (255, 255, 255), (0, 0, 0)]]
    bgrx = b"".join(bytes([b, g, r, 0]) for row in colours for r, g, b in row)
    picture = xwindow.Picture(3, 2, bgrx)
    picture.save_png(tmp_path / "picture.png")
    with Image.open(tmp_path / "picture.png") as image:
        assert (image.format, image.mode, image.size) == ("PNG", "RGB", (3, 2))
        saved = [[image.getpixel((x, y)) for x in range(3)] for y in range(2)]
    assert saved == colours
    # The picture counts rows from the bottom, like GL.
    assert [picture.rgb(x, 1) for x in range(3)] == colours[0]


def test_a_screenshot_saves_the_drawn_window_and_closes_it(x_display, tmp_path):
    xwindow.screenshot("glfw_shader", 240, 180, tmp_path / "shader.png")
    with Image.open(tmp_path / "shader.png") as image:
        assert image.size == (240, 180)
        # The triangle's centre, counted from the top, and two corners outside it.
        assert image.getpixel((120, 180 - 1 - 75)) == (255, 255, 255)
        assert image.getpixel((0, 0)) == image.getpixel((239, 179)) == (0, 0, 0)
    names = [name for _, name in xwindow.top_level_windows(x_display) if name]
    assert [name for name in names if name.startswith("vorla glfw_shader ")] == []
