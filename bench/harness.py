"""Running a contestant: the builds, the frame counter, and who runs how.

Every contestant runs the same way: a library preloaded into the process counts
buffer swaps, closes the window after a fixed number of frames and appends the
first-frame time, the frame loop's time and the peak RSS to a report file.
"""

import hashlib
import os
import re
import subprocess
import sys
import sysconfig
import time
from dataclasses import dataclass, field
from pathlib import Path

from support import facts
from support.c_loop import COMPILE_C, build_reference
from support.glfw import vendored_glfw
from support.interpreters import python_for
from support.xvfb import RECONNECT_PAUSE

ROOT = Path(__file__).resolve().parents[1]
# Every routine of demos/routines.h, each held against the C loop's and the
# Python peer's run its line names (its MODE): a mode neither knows stops the
# benchmark with the loop's "unknown mode".
ROUTINES = facts.ROUTINES
MODES = facts.MODES
SCREEN = "2048x1200x24"  # room for the largest window of the sweep


@dataclass(frozen=True)
class Contestant:
    """A program that runs a routine's window: its name, its short name in column heads,
    the command before the routine's arguments, what it adds to the environment and,
    for a build of vorla, the name of the C loop it is held against."""

    name: str
    short: str
    argv: tuple
    takes_mode: bool = False  # named by MODES, not by the routine's name
    env: dict = field(default_factory=dict)
    against: str | None = None

    def command(self, routine, width, height, title):
        what = MODES[routine] if self.takes_mode else routine
        return [*self.argv, what, str(width), str(height), title]


def build(workdir):
    """The C reference and two frame counters: a plain one, and one linked to the
    system's GLFW, which the Python peer loads through ctypes in GLFW's place and
    through which it still finds every other GLFW function."""
    counter, counter_with_glfw = workdir / "counter.so", workdir / "counter-glfw.so"
    shared = ["-shared", "-fPIC", "-ldl", ROOT / "support/shims/close_after_frames.c"]
    for argv in (
        [*COMPILE_C, counter, *shared],
        [*COMPILE_C, counter_with_glfw, *shared, "-Wl,--no-as-needed", "-lglfw"],
    ):
        subprocess.run(argv, check=True, timeout=120)
    return build_reference(workdir / "reference"), counter, counter_with_glfw


def wheel_glfw(python):
    """The GLFW library file that the wheel installed for python carries."""
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout.strip()
    glfw = vendored_glfw(site)
    if glfw is None:
        raise RuntimeError(f"the wheel installed no GLFW in {site}/vorla.libs")
    return glfw


def wheel_abi(wheel):
    """The ABI tag in a wheel's file name: "cp312", or "cp313t" for a free-threaded 3.13."""
    parts = wheel.name.split("-")
    if len(parts) < 5 or not re.fullmatch(r"cp3\d+t?", parts[3]):
        raise ValueError(f"{wheel.name} is not named as a CPython wheel is, vorla-VERSION-cp3X-cp3X[t]-PLATFORM.whl")
    return parts[3]


def wheel_interpreter(abi):
    """The interpreter a wheel of this ABI tag runs on: this one when it is that version,
    otherwise the one the scripts would take (support/common.sh's python_for)."""
    minor, free_threaded = re.fullmatch(r"cp3(\d+)(t?)", abi).groups()
    version = f"3.{minor}{free_threaded}"
    running = f"3.{sys.version_info.minor}" + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    if version == running:
        return sys.executable
    python = python_for(version)
    if python is None:
        raise ValueError(f"no usable Python {version} here to run the {abi} wheel with")
    return python


def install_wheel(wheel, interpreter, workdir):
    """The interpreter of a new virtual environment of interpreter, with the wheel installed."""
    abi = wheel_abi(wheel)
    env_dir = workdir / f"venv-{abi}"
    subprocess.run([interpreter, "-m", "venv", env_dir], check=True, timeout=300)
    python = env_dir / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel], check=True, timeout=300)
    where = subprocess.run(
        [python, "-c", "import vorla; print(vorla.__file__)"],
        cwd=workdir,
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout.strip()
    if not where.startswith(str(env_dir)):
        raise RuntimeError(f"the {abi} wheel's interpreter imports vorla from {where}")
    return python


class Harness:
    """Runs contestants' processes on one X server with the frame counter preloaded."""

    def __init__(self, workdir, display, wheel_pythons=()):
        """wheel_pythons: (ABI tag, interpreter) of each wheel to measure, as install_wheel made them."""
        self.workdir = workdir
        self.reference, counter, counter_with_glfw = build(workdir)
        # PyOpenGL imports NumPy where it is installed, and OpenBLAS would start
        # a spinning worker thread per core in the peer.
        self.plain_env = {**os.environ, "DISPLAY": display, "OPENBLAS_NUM_THREADS": "1"}
        self.plain_env.pop("FRAME_LIMIT", None)
        self.env = {**self.plain_env, "LD_PRELOAD": str(counter_with_glfw), "PYGLFW_LIBRARY": str(counter_with_glfw)}
        routine = ROOT / "support/routine.py"
        self.contestants = [
            Contestant("vorla", "vorla", (sys.executable, routine), against="C loop"),
            Contestant("C loop", "C", (str(self.reference),), takes_mode=True),
            Contestant("Python peer", "peer", (sys.executable, ROOT / "bench/peer.py"), takes_mode=True),
        ]
        # A wheel brings its own GLFW, so its counter must not load the system's beside
        # it, and it is held against the C loop linked to that same GLFW: one such loop
        # for each different GLFW file among the wheels.
        plain = {"LD_PRELOAD": str(counter)}
        self.wheel_glfw = {abi: wheel_glfw(python) for abi, python in wheel_pythons}
        digests = {abi: hashlib.sha256(glfw.read_bytes()).hexdigest() for abi, glfw in self.wheel_glfw.items()}
        shared = len(set(digests.values())) == 1
        loops = {}
        for abi, python in wheel_pythons:
            loop = loops.get(digests[abi])
            if loop is None:
                reference = build_reference(workdir / f"reference-{abi}", self.wheel_glfw[abi])
                name, short = ("C loop, wheel's GLFW", "C-w") if shared else (f"C loop, {abi} wheel's GLFW", f"C-{abi}")
                loop = Contestant(name, short, (str(reference),), takes_mode=True, env=plain)
            self.contestants.append(
                Contestant(f"vorla {abi} wheel", abi, (python, routine), env=plain, against=loop.name)
            )
            if digests[abi] not in loops:
                loops[digests[abi]] = loop
                self.contestants.append(loop)

    def contestant(self, name):
        (found,) = [contestant for contestant in self.contestants if contestant.name == name]
        return found

    def run(self, argv, frames, extra_env=None):
        """Run one process with the frame counter; its frame reports and its stderr."""
        report = self.workdir / "frames.txt"
        report.unlink(missing_ok=True)
        env = {**self.env, "FRAME_REPORT": str(report), **(extra_env or {})}
        if frames:
            env["FRAME_LIMIT"] = str(frames)
        time.sleep(RECONNECT_PAUSE)
        result = subprocess.run(
            list(map(str, argv)),
            cwd=ROOT,
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            timeout=300,
        )
        if result.returncode != 0:
            raise RuntimeError(f"{argv} exited with {result.returncode}: {result.stderr}")
        lines = report.read_text().split("\n") if report.exists() else []
        return [tuple(map(int, line.split())) for line in lines if line], result.stderr

    def run_contestant(self, contestant, routine, size, frames, extra_env=None, wrapper=()):
        title = f"vorla-bench-{routine}"
        argv = [*wrapper, *contestant.command(routine, *size, title)]
        return self.run(argv, frames, {**contestant.env, **(extra_env or {})})
