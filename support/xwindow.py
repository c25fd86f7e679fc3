"""Find, read and close a vorla window on an X server, and save it as a PNG.

Used by the tests, the demo's screenshot and the README's pictures, so a
picture in the docs and a pixel a test checks come from the same capture.

    python -m support.xwindow ROUTINE WIDTH HEIGHT PNG

runs one routine in a child interpreter on the X server that DISPLAY names,
waits until the window has drawn, saves its picture to PNG, closes the window
and checks the call returned 0.
"""

import os
import subprocess
import sys
import time
import uuid
from pathlib import Path

from PIL import Image
from Xlib import X, display, error
from Xlib.protocol import event

ROUTINE = Path(__file__).with_name("routine.py")


def wait_for(predicate, timeout, what, progress=None):
    """Poll predicate until it returns something truthy; fail after timeout seconds.

    With progress, a function whose result only grows and is bounded (such as the count of
    windows a process has opened), the timeout runs from the last change of progress()
    instead: a wait spanning many steps gets as long as they take, timeout for each."""
    deadline = time.monotonic() + timeout
    seen = progress() if progress else None
    while True:
        result = predicate()
        if result:
            return result
        if progress:
            now = progress()
            if now != seen:
                seen, deadline = now, time.monotonic() + timeout
        if time.monotonic() > deadline:
            since = " since the last step" if progress else ""
            raise TimeoutError(f"timed out after {timeout} s{since} waiting for {what}")
        time.sleep(0.02)


def window_name(disp, window):
    """The window's _NET_WM_NAME as text, or None when it has none."""
    prop = window.get_full_property(disp.intern_atom("_NET_WM_NAME"), disp.intern_atom("UTF8_STRING"))
    return prop.value.decode("utf-8") if prop else None


def top_level_windows(disp):
    """(window, _NET_WM_NAME) of each top-level window that still exists."""
    found = []
    for window in disp.screen().root.query_tree().children:
        try:
            found.append((window, window_name(disp, window)))
        except error.BadWindow:
            pass  # destroyed while we looked
    return found


def windows_named(disp, title):
    return [window for window, name in top_level_windows(disp) if name == title]


def mapped_window(disp, title):
    """The mapped top-level window titled title, or None."""
    for window in windows_named(disp, title):
        try:
            if window.get_attributes().map_state == X.IsViewable:
                return window
        except error.BadWindow:
            pass
    return None


def shown_title(title):
    """The title as a message shows it: whole when short, else its start and its length (a
    test's title may run to megabytes)."""
    return repr(title) if len(title) <= 80 else f"{title[:60]!r}... ({len(title)} characters)"


def find_window(disp, title, timeout=10, process=None, progress=None):
    """The mapped top-level window titled title, waiting up to timeout seconds
    (from the last change of progress(), when given: see wait_for).

    When process is given, stop waiting as soon as it has exited."""

    def mapped():
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"the process exited with {process.returncode} before showing {shown_title(title)}")
        return mapped_window(disp, title)

    return wait_for(mapped, timeout, f"a window titled {shown_title(title)}", progress)


class Picture:
    """Pixels of a window, addressed from the lower left corner like GL."""

    def __init__(self, width, height, bgrx):
        self.width, self.height, self.bgrx = width, height, bgrx

    def rgb(self, x, y):
        offset = ((self.height - 1 - y) * self.width + x) * 4
        b, g, r = self.bgrx[offset : offset + 3]
        return r, g, b

    def is_white(self, x, y):
        return self.rgb(x, y) == (255, 255, 255)

    def is_black(self, x, y):
        return self.rgb(x, y) == (0, 0, 0)

    def save_png(self, path):
        Image.frombytes("RGB", (self.width, self.height), self.bgrx, "raw", "BGRX").save(path, "PNG")


def read_picture(window):
    geometry = window.get_geometry()
    image = window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
    return Picture(geometry.width, geometry.height, bytes(image.data))


def request_close(disp, window):
    """Send WM_DELETE_WINDOW, as a window manager's close button does."""
    protocols = disp.intern_atom("WM_PROTOCOLS")
    delete = disp.intern_atom("WM_DELETE_WINDOW")
    message = event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=0)
    disp.flush()


def wait_until_drawn(window, timeout=10):
    """The window's picture once two reads a moment apart agree."""

    def steady():
        first = read_picture(window)
        time.sleep(0.1)
        second = read_picture(window)
        return second if first.bgrx == second.bgrx else None

    return wait_for(steady, timeout, "the window's picture to settle")


def screenshot(routine, width, height, png_path, timeout=30):
    """Run routine in a child interpreter, save its window to png_path, close it."""
    title = f"vorla {routine} {uuid.uuid4().hex[:8]}"
    child = subprocess.Popen([sys.executable, ROUTINE, routine, str(width), str(height), title])
    disp = display.Display()
    try:
        window = find_window(disp, title, timeout, child)
        time.sleep(0.3)  # let a few frames through before judging the picture steady
        wait_until_drawn(window, timeout).save_png(png_path)
        request_close(disp, window)
        if child.wait(timeout) != 0:
            raise RuntimeError(f"{routine} returned {child.returncode}")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        disp.close()


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    routine, width, height, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    screenshot(routine, width, height, path)
    print(f"saved {os.path.abspath(path)}")
