"""The window run in plain C (support/reference.c), which the long-run tests and the
benchmarks hold the module against."""

import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
COMPILE_C = ["cc", "-O2", "-o"]


def build_reference(program, glfw=None):
    """The C reference, built as program and linked to the given GLFW library file,
    or else to the system's."""
    linked = [glfw, f"-Wl,-rpath,{glfw.parent}"] if glfw else ["-lglfw"]
    argv = [*COMPILE_C, program, ROOT / "support/reference.c", *linked, "-lGLEW", "-lGL"]
    subprocess.run(argv, check=True, timeout=120)
    return program
