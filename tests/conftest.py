import json
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))

import xwindow  # noqa: E402
from Xlib import display  # noqa: E402

SHIMS = Path(__file__).parent / "shims"
ROUTINES = ["glfw_black_window", "glfw_basic_triangle", "glfw_shader"]

# The child runs its calls one after another and records what each returned,
# with its resident memory and open descriptors after each. Python's sys.stdout
# is swapped for a buffer, so whatever reaches file descriptor 1 was written by
# the native code.
CHILD = """
import io, json, os, sys, time
from decimal import Decimal
from fractions import Fraction
import vorla
from vorla.tests import *

def set_environ(values):
    for name, value in values.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value

calls, result_path = json.loads(sys.argv[1]), sys.argv[2]
python_stdout = sys.stdout = io.StringIO()
outcome = {"results": [], "rss_pages": [], "open_fds": []}
for index, (code, env) in enumerate(calls):
    if index:
        time.sleep(0.1)  # Xvfb may refuse a connection opened right after one closed
    saved = {name: os.environ.get(name) for name in env}
    set_environ(env)
    outcome["results"].append(eval(code))
    set_environ(saved)
    with open("/proc/self/statm") as statm:
        outcome["rss_pages"].append(int(statm.read().split()[1]))
    outcome["open_fds"].append(len(os.listdir("/proc/self/fd")))
outcome["python_stdout"] = python_stdout.getvalue()
with open(result_path, "w") as out:
    json.dump(outcome, out)
"""


def call(routine, *args, env=None):
    """One routine call for a child to make, with environment entries set
    around it (None removes an entry)."""
    return [f"{routine}({', '.join(map(repr, args))})", env or {}]


def new_title():
    return f"vorla-test-{uuid.uuid4().hex[:12]}"


class Child:
    """A child interpreter running routine calls, with its fd 1 in a file."""

    def __init__(self, workdir, calls, env, x_display, wrapper):
        self.x_display = x_display
        self.stdout_path = workdir / "stdout"
        self.stderr_path = workdir / "stderr"
        self.result_path = workdir / "result.json"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [*wrapper, sys.executable, "-c", CHILD, json.dumps(calls), str(self.result_path)],
                stdout=out,
                stderr=err,
                env=env,
            )

    def native_stdout(self):
        return self.stdout_path.read_text()

    def running(self):
        return self.process.poll() is None

    def show(self, title, drawn=None, timeout=10):
        """The window titled title and its picture, once drawn(picture) holds."""
        window = xwindow.find_window(self.x_display, title, timeout, self.process)

        def picture_once_drawn():
            picture = xwindow.read_picture(window)
            return picture if drawn is None or drawn(picture) else None

        return xwindow.wait_for(picture_once_drawn, 10, f"{title!r} to draw"), window

    def close(self, window):
        xwindow.request_close(self.x_display, window)

    def finish(self, timeout=20):
        """The list of results, once the child has exited cleanly."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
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


@pytest.fixture
def run_calls(tmp_path, x_display):
    """Start a child interpreter that makes the given calls, with the given libraries preloaded,
    extra environment entries, and the interpreter run under wrapper (a command prefix)."""
    children = []

    def start(calls, preload=(), wrapper=(), **extra_env):
        workdir = tmp_path / f"child{len(children)}"
        workdir.mkdir()
        env = {**os.environ, **extra_env}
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
    """Compile tests/shims/NAME.c into a library for LD_PRELOAD and return its path."""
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
