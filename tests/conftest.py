"""Fixtures for the tests: the X display, child interpreters that make calls on
it, headless Wayland compositors, and libraries to preload into them."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from Xlib import display

from support import compositor, glfw, xwindow
from support.child import STEP_LIMIT

ROOT = Path(__file__).resolve().parents[1]
SHIMS = Path(__file__).resolve().parents[1] / "support" / "shims"
# Environment entries of a call that its child gets from the start: the wheel build's GLFW, which
# stands in on Wayland for one without (wayland_glfw), is loaded in place of the system's.
LOADER_ENTRIES = ("LD_LIBRARY_PATH",)


class Child:
    """A child interpreter running routine calls (support/child.py), with its fd 1 in a file."""

    def __init__(self, workdir, calls, env, x_display, wrapper):
        self.x_display = x_display
        self.stdout_path = workdir / "stdout"
        self.stderr_path = workdir / "stderr"
        self.result_path = workdir / "result.json"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [*wrapper, sys.executable, "-m", "support.child", json.dumps(calls), str(self.result_path)],
                cwd=ROOT,
                stdout=out,
                stderr=err,
                env=env,
            )

    def native_stdout(self):
        return self.stdout_path.read_text()

    def lines_written(self):
        """How many version lines the child has written: how many of its windows have opened."""
        return len(self.native_stdout().splitlines())

    def wait_for_lines(self, count, timeout=STEP_LIMIT):
        """Wait until the child has written count version lines: its count-th window is open.
        Each line may take timeout seconds (see xwindow.wait_for)."""
        xwindow.wait_for(
            lambda: self.lines_written() >= count or not self.running(),
            timeout,
            f"version line {count}",
            self.lines_written,
        )
        assert self.lines_written() >= count, self.stderr_path.read_text()

    def running(self):
        return self.process.poll() is None

    def show(self, title, drawn=None, timeout=STEP_LIMIT):
        """The window titled title and its picture, once drawn(picture) holds.

        Each window the child opens on the way may take timeout seconds; then the picture may take as long."""
        window = xwindow.find_window(self.x_display, title, timeout, self.process, self.lines_written)

        def picture_once_drawn():
            picture = xwindow.read_picture(window)
            return picture if drawn is None or drawn(picture) else None

        return xwindow.wait_for(picture_once_drawn, timeout, f"{xwindow.shown_title(title)} to draw"), window

    def close(self, window):
        xwindow.request_close(self.x_display, window)

    def finish(self, timeout=STEP_LIMIT):
        """The list of results, once the child has exited cleanly. Each window it opens
        on the way, and what follows the last, may take timeout seconds."""
        try:
            xwindow.wait_for(lambda: not self.running(), timeout, "the child to exit", self.lines_written)
        except TimeoutError:
            self.process.kill()
            self.process.wait()
            raise
        assert self.process.returncode == 0, self.stderr_path.read_text()
        self.outcome = json.loads(self.result_path.read_text())
        assert self.outcome["python_stdout"] == ""
        return self.outcome["results"]


@pytest.fixture(scope="session")
def x_display():
    if not os.environ.get("DISPLAY"):
        pytest.fail("DISPLAY is not set: run the tests on an X server, as scripts/test does")
    disp = display.Display()
    yield disp
    disp.close()


@pytest.fixture(scope="session")
def wayland_glfw(tmp_path_factory):
    """Environment entries for a child whose calls run on Wayland: none where vorla's own GLFW serves
    the Wayland cases, LD_LIBRARY_PATH to the wheel build's where that one stands in; skips where
    neither can (support/glfw.py says why)."""
    import vorla  # noqa: F401 (loads the GLFW asked about)

    own = compositor.glfw_library()
    library, reason = glfw.wayland_glfw(own)
    if reason:
        pytest.skip(reason)
    if library == own:
        return {}
    # A folder of the one library, so that nothing else of the wheel build's prefix (its GLEW) comes along.
    folder = tmp_path_factory.mktemp("wayland-glfw")
    (folder / library.name).symlink_to(library.resolve())
    return {"LD_LIBRARY_PATH": os.pathsep.join(filter(None, [str(folder), os.environ.get("LD_LIBRARY_PATH")]))}


@pytest.fixture(scope="session")
def weston(wayland_glfw):
    """Environment entries for a client of a headless weston."""
    with compositor.weston() as env:
        yield {**env, **wayland_glfw}


@pytest.fixture(scope="session")
def weston_scale_2(wayland_glfw):
    """Environment entries for a client of a headless weston whose output has scale 2."""
    with compositor.weston(scale=2) as env:
        yield {**env, **wayland_glfw}


@pytest.fixture(scope="session")
def sway_scale_2(wayland_glfw):
    """Environment entries for a client of a headless sway whose output has scale 2, and for swaymsg."""
    with compositor.sway(scale=2) as env:
        yield {**env, **wayland_glfw}


@pytest.fixture
def no_display(monkeypatch):
    """With no X server to reach, an accepted call returns -1 at once."""
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)


@pytest.fixture
def run_calls(tmp_path, x_display):
    """Start a child interpreter that makes the given calls (support.child.call), with the given libraries preloaded,
    extra environment entries (None removes one), and the interpreter run under wrapper (a command prefix)."""
    children = []

    def start(calls, preload=(), wrapper=(), **extra_env):
        workdir = tmp_path / f"child{len(children)}"
        workdir.mkdir()
        # What the dynamic linker reads as the child starts cannot wait for a call's own entries.
        at_start = {name: value for *_, entries in calls for name, value in entries.items() if name in LOADER_ENTRIES}
        env = {name: value for name, value in {**os.environ, **at_start, **extra_env}.items() if value is not None}
        # Added after what is preloaded already, which may be a sanitizer runtime that must come first.
        env["LD_PRELOAD"] = " ".join([os.environ.get("LD_PRELOAD", ""), *preload]).strip()
        child = Child(workdir, calls, env, x_display, wrapper)
        children.append(child)
        return child

    yield start
    for child in children:
        if child.running():
            child.process.kill()
            child.process.wait()


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    """Compile support/shims/NAME.c into a library for LD_PRELOAD and return its path."""
    built = {}

    def build(name):
        if name not in built:
            library = tmp_path_factory.mktemp("shims") / f"{name}.so"
            subprocess.run(
                ["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(SHIMS / f"{name}.c"), "-ldl"],
                check=True,
                timeout=60,
            )
            built[name] = str(library)
        return built[name]

    return build
