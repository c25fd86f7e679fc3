"""The tables each fact is read from: a routine's line in demos/routines.h and a
Python's line in packaging/pythons, checked as scripts/lint checks them."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import facts

ROOT = Path(__file__).resolve().parents[1]
CHECK_PYTHONS = ROOT / "packaging" / "roots" / "check_pythons.py"
SHA = "0" * 64


@pytest.mark.parametrize(
    "line",
    [
        "VORLA_ROUTINE(glfw_grey_window)",
        "VORLA_ROUTINE(glfw_grey_window, 0x808080)",
        "VORLA_ROUTINE(glfw_grey_window, 808080, black)",
        "VORLA_ROUTINE(glfw_grey_window, 0x80808, black)",
    ],
)
def test_a_routine_line_without_its_centre_and_mode_stops_whoever_reads_the_table(tmp_path, line):
    table = tmp_path / "routines.h"
    table.write_text(f"// a comment\nVORLA_ROUTINE(glfw_black_window, 0x000000, black)\n{line}\n")
    with pytest.raises(ValueError, match="glfw_grey_window"):
        facts.routine_rows(table)


def test_a_routine_line_gives_its_centre_and_mode(tmp_path):
    table = tmp_path / "routines.h"
    table.write_text("VORLA_ROUTINE(glfw_grey_window, 0x8040ff, black)\n")
    assert facts.routine_rows(table) == (("glfw_grey_window", (0x80, 0x40, 0xFF), "black"),)


TABLE = {
    "3.12": "pyenv - - preferred",
    "3.14": f"sid 3.14.10-1 {SHA} newest-debian",
    "3.15": f"sid 3.15.2-1 {SHA} -",
}


def with_lines(changes):
    """TABLE with some versions' lines replaced (a string) or left out (None)."""
    return {version: line for version, line in {**TABLE, **changes}.items() if line is not None}


@pytest.mark.parametrize(
    ("lines", "supported", "fault"),
    [
        (TABLE, ["3.12", "3.14", "3.15"], None),
        (with_lines({"3.15": None}), ["3.12", "3.14", "3.15"], "3.15: a classifier with no line in pythons"),
        (TABLE, ["3.12", "3.14"], "3.15: a line of pythons with no classifier"),
        (
            with_lines({"3.15": "pyenv 3.15.2-1 - -"}),
            ["3.12", "3.14", "3.15"],
            "3.15: pyenv's interpreter takes no pin",
        ),
        (with_lines({"3.15": "sid 3.15.2-1 - -"}), ["3.12", "3.14", "3.15"], "3.15: sid's interpreter needs its pin"),
        (with_lines({"3.15": "apt - - -"}), ["3.12", "3.14", "3.15"], "3.15: source apt is neither pyenv nor sid"),
        (with_lines({"3.15": f"sid 3.15.2-1 {SHA} preferred"}), ["3.12", "3.14", "3.15"], "preferred: on 2 lines"),
        (with_lines({"3.14": f"sid 3.14.10-1 {SHA} -"}), ["3.12", "3.14", "3.15"], "newest-debian: on 0 lines"),
        # No release of the locked Pillow has wheels for 3.16.
        (
            with_lines({"3.16": f"sid 3.16.0-1 {SHA} -"}),
            ["3.12", "3.14", "3.15", "3.16"],
            "3.16/x86_64: requirements.demo.txt locks pillow==",
        ),
    ],
)
def test_lint_fails_on_a_python_without_a_source_or_without_its_wheels_in_the_lock(tmp_path, lines, supported, fault):
    pytest.importorskip("tomllib")
    pytest.importorskip("pip._vendor.packaging.tags")
    (tmp_path / "packaging").mkdir()
    table = "".join(f"{version} {line}\n" for version, line in lines.items())
    (tmp_path / "packaging" / "pythons").write_text("# VERSION SOURCE PIN SHA256 ROLE\n" + table)
    shutil.copy(ROOT / "uv.lock", tmp_path / "uv.lock")
    shutil.copytree(ROOT / "locks", tmp_path / "locks")
    argv = [sys.executable, CHECK_PYTHONS, "--supported", *supported, "--arch", "x86_64", "--project", tmp_path]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if fault is None:
        assert (result.returncode, result.stderr) == (0, "")
    else:
        assert result.returncode == 1
        assert fault in result.stderr
