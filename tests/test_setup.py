"""The scripts' shared set-up, scripts/env.sh: what a failing step shows, and what a pip run leaves behind."""

import os
import subprocess
import sysconfig
import venv
from importlib.metadata import version
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def run_env_sh(lines, tmp_path, **env):
    """Run shell lines with scripts/env.sh sourced and its log in tmp_path."""
    script = f'source "{ROOT}/scripts/env.sh"\nSETUP_LOG="{tmp_path}/setup.log"\n{lines}'
    return subprocess.run(
        ["bash", "-c", script], capture_output=True, text=True, timeout=120, env={**os.environ, **env}
    )


def test_failing_step_shows_the_end_of_its_own_output(tmp_path):
    result = run_env_sh('quietly "first step" echo earlier\nquietly "counting" sh -c "seq 1 40; exit 3"', tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"counting failed; the end of its output (all of it is in {tmp_path}/setup.log):",
        *(f"    {n}" for n in range(26, 41)),
    ]
    log = (tmp_path / "setup.log").read_text()
    assert "earlier\n" in log and "\n1\n" in log and log.endswith("40\n")


@pytest.fixture
def borrowing_venv(tmp_path):
    """A new environment whose pip and packages are this one's, so install_groups runs pip there offline."""
    assert tuple(map(int, version("pip").split(".")[:2])) >= (25, 1), "install_groups leaves pip 25.1 or newer"
    env_dir = tmp_path / "env"
    venv.create(env_dir, with_pip=False)
    site = next(env_dir.glob("lib/python*/site-packages"))
    (site / "borrowed.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    return env_dir


@pytest.mark.parametrize(
    "requirement, status, stamped",
    [
        ("vorla-no-such-package", 1, False),  # pip fails: the next run must try again
        ("pytest", 0, True),  # already there through the borrowed path, so pip succeeds offline
    ],
)
def test_group_is_stamped_only_when_pip_succeeded(tmp_path, borrowing_venv, requirement, status, stamped):
    project = tmp_path / "project"
    project.mkdir()
    (project / "pyproject.toml").write_text(f'[dependency-groups]\nextra = ["{requirement}"]\n')
    result = run_env_sh(
        f'PROJECT_ROOT="{project}"\ninstall_groups "{borrowing_venv}" extra || exit $?', tmp_path, PIP_NO_INDEX="1"
    )
    assert result.returncode == status, result.stderr
    assert ("extra" in (borrowing_venv / ".vorla-groups").read_text().splitlines()) == stamped
    if not stamped:
        assert result.stderr.startswith("installing extra dependencies failed; the end of its output")
        assert f"No matching distribution found for {requirement}" in result.stderr
