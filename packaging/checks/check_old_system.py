"""Checks one installed vorla wheel against an old system's driver and libwayland (Debian 11).

Run by the Python of the venv the wheel was installed into, as check_wheel.py is:

    python -m checks.check_old_system old-mesa    TAG   sizes at the edge of llvmpipe's fixed tile bins, on Xvfb
    python -m checks.check_old_system old-wayland TAG   a routine with weston's WAYLAND_DISPLAY set beside DISPLAY

Mesa's llvmpipe before 22.2 bins each frame into a fixed array of 256x256
tiles of 64 pixels; a window wider than 16384 pixels writes past it, and on
Mesa 20.3.5 ends the process from 17153 pixels wide. vorla refuses such sizes
before making the window. GLFW 3.4 calls libwayland functions that came with
1.20; the wheels' GLFW passes over an older libwayland and goes to X11.
One line per check, through inside.py's report; exits 1 when any failed.
"""

import argparse
import contextlib
import re
import subprocess
import sys
import tempfile
import time
import uuid

from Xlib import X, error
from Xlib.display import Display

from checks.check_wheel import (
    BLACK,
    EXIT_TIMEOUT,
    HEIGHT,
    SCREEN,
    START_TIMEOUT,
    WHITE,
    WIDTH,
    WINDOW_TIMEOUT,
    one_line,
    paint_root,
    run_on_x,
    run_outcome,
    start_weston,
    watched_child,
)
from checks.inside import base_env, failures, report
from support import xwindow
from support.xvfb import RECONNECT_PAUSE, stop, xvfb

DRAW_TIMEOUT = 10
# (routine, width, height, whether it opens): one call, then a 320x240 black
# window in the same process, which shows the process went on.
SIZES = (
    # The widest the 256 bin columns hold, and a single column as high as X allows.
    ("glfw_black_window", 16384, 1, True),
    ("glfw_black_window", 1, 32767, True),
    # One column past the bins: out of bounds, though Mesa 20.3.5 survives it.
    ("glfw_shader", 16385, 1, False),
    # The narrowest that ended the process on Mesa 20.3.5, and the suite's
    # widest and largest-without-shared-memory sizes.
    ("glfw_shader", 17153, 1, False),
    ("glfw_basic_triangle", 32767, 1, False),
    ("glfw_basic_triangle", 32767, 16384, False),
)
# The call under test, then a window of the usual size; exits with what the second returned.
SIZE_CODE = f"""
import sys, vorla
routine, width, height, title = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print("returned", getattr(vorla.tests, routine)(width, height, title), file=sys.stderr, flush=True)
sys.exit(vorla.tests.glfw_black_window({WIDTH}, {HEIGHT}, title + " then"))
"""
VERSION_LINE = re.compile(r"^-- OPEN_GL_VERSION: \S.*$", re.MULTILINE)


def package_version(name):
    listed = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name], capture_output=True, text=True)
    return listed.stdout.strip() or "not installed"


def find_either(disp, titles, process):
    """(title, window) of the first of titles mapped, waiting up to WINDOW_TIMEOUT."""

    def mapped():
        if process.poll() is not None:
            raise RuntimeError(f"the process exited with {process.returncode} before showing a window")
        for title in titles:
            for window in xwindow.windows_named(disp, title):
                with contextlib.suppress(error.BadWindow):
                    if window.get_attributes().map_state == X.IsViewable:
                        return title, window
        return None

    return xwindow.wait_for(mapped, WINDOW_TIMEOUT, f"a window titled {' or '.join(map(repr, titles))}")


def visible_centre(disp, window):
    """The colour at the centre of the part of window on the screen: X reads no pixel off it."""
    geometry = window.get_geometry()
    origin = window.translate_coords(disp.screen().root, 0, 0)
    screen = disp.screen()
    left, top = max(0, -origin.x), max(0, -origin.y)
    right = min(geometry.width, screen.width_in_pixels - origin.x)
    bottom = min(geometry.height, screen.height_in_pixels - origin.y)
    x, y = (left + right) // 2, (top + bottom) // 2
    pixel = window.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
    return pixel[2], pixel[1], pixel[0]


def close_when_black(disp, window):
    """Wait for the window to draw black, then send it WM_DELETE_WINDOW."""
    xwindow.wait_for(lambda: visible_centre(disp, window) == BLACK, DRAW_TIMEOUT, "the window to turn black")
    xwindow.request_close(disp, window)


def run_size(disp, python, env, routine, width, height, opens):
    """One size: opened, drawn and closed, or refused with -1; then the next call opens as usual."""
    title = f"vorla-check {routine} {uuid.uuid4().hex[:8]}"
    then = title + " then"
    paint_root(disp, WHITE)
    problems = []
    opened = False
    argv = [python, "-c", SIZE_CODE, routine, str(width), str(height), title]
    with watched_child(argv, env) as (child, ended):
        try:
            shown, window = find_either(disp, (title, then), child)
            if shown == title:
                opened = True
                if opens:
                    close_when_black(disp, window)
                else:
                    xwindow.request_close(disp, window)
                window = xwindow.find_window(disp, then, WINDOW_TIMEOUT, child)
            close_when_black(disp, window)
            child.wait(EXIT_TIMEOUT)
        except RuntimeError as failure:
            problems.append(str(failure))
        except subprocess.TimeoutExpired:
            problems.append(f"still running {EXIT_TIMEOUT} s after WM_DELETE_WINDOW")
        except (TimeoutError, error.XError) as failure:
            problems.append(one_line(failure))
    stdout, stderr = ended["stdout"], ended["stderr"]
    first = re.search(r"^returned (-?\d+)$", stderr, re.MULTILINE)
    expected = "0" if opens else "-1"
    returned = first[1] if first else None
    if returned != expected:
        problems.append(f"the call returned {returned}, not {expected}" if first else "the call never returned")
    if opened != opens:
        problems.append("it opened a window" if opened else "it opened no window")
    lines = len(VERSION_LINE.findall(stdout))
    if lines != (2 if opens else 1):
        problems.append(f"{lines} version lines on fd 1")
    then_ok, ending = run_outcome(child.returncode, stderr, ended["killed"])
    if not then_ok:
        problems.append(f"the process {ending}")
    size = f"{width}x{height} {routine}"
    if problems:
        return size, False, "; ".join(problems)
    what = "opened, drew black, closed by WM_DELETE_WINDOW" if opens else "no window, no version line"
    return size, True, f"returned {returned}: {what}; then a {WIDTH}x{HEIGHT} window in the same process returned 0"


@contextlib.contextmanager
def x_server(tag, check):
    """A fresh Xvfb and a connection to it, or None after a failed check line."""
    with contextlib.ExitStack() as stack:
        try:
            name = stack.enter_context(xvfb(screen=SCREEN, timeout=START_TIMEOUT))
            disp = Display(name)
        except (RuntimeError, error.DisplayError, OSError) as failure:
            report(tag, False, f"{check} Xvfb", one_line(failure))
            yield None, None
            return
        stack.callback(disp.close)
        yield name, disp


def check_old_mesa(tag, python):
    mesa = package_version("libgl1-mesa-dri")
    with x_server(tag, "old-mesa") as (name, disp):
        if disp is None:
            return
        env = dict(base_env(), DISPLAY=name)
        for index, case in enumerate(SIZES):
            if index:
                time.sleep(RECONNECT_PAUSE)
            size, ok, detail = run_size(disp, python, env, *case)
            report(tag, ok, f"old-mesa {size}", f"{detail} (Mesa {mesa})")


def check_old_wayland(tag, python, work):
    wayland = package_version("libwayland-client0")
    with x_server(tag, "old-wayland") as (name, disp):
        if disp is None:
            return
        try:
            weston, runtime, socket = start_weston(work)
        except (RuntimeError, TimeoutError) as failure:
            report(tag, False, "old-wayland compositor", str(failure))
            return
        try:
            env = dict(base_env(), DISPLAY=name, XDG_RUNTIME_DIR=str(runtime), WAYLAND_DISPLAY=socket)
            ok, detail = run_on_x(disp, env, "glfw_basic_triangle", WHITE, python)
            where = f"weston's WAYLAND_DISPLAY={socket} beside DISPLAY={name}, libwayland-client {wayland}"
            report(tag, ok, "old-wayland glfw_basic_triangle", f"{where}: {'an X11 window, ' if ok else ''}{detail}")
        finally:
            stop(weston, EXIT_TIMEOUT)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("old-mesa", "old-wayland"))
    parser.add_argument("tag", help="the wheel's interpreter tag, cp3X")
    parser.add_argument("--work", default=tempfile.gettempdir())
    args = parser.parse_args()
    if args.mode == "old-mesa":
        check_old_mesa(args.tag, sys.executable)
    else:
        check_old_wayland(args.tag, sys.executable, args.work)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
