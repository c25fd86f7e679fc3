"""The scripts' shared set-up, scripts/env.sh: what a failing step shows, what a pip run leaves behind, and
what a user whom sudo refuses is told."""

import os
import shutil
import subprocess
import sysconfig
import tempfile
import venv
from importlib.metadata import version
from pathlib import Path

import pytest

from support import compositor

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


@pytest.fixture
def unprivileged_copy():
    """A user without sudo rights (the one sway runs as, made when missing), and a copy of env.sh and
    pyproject.toml that user can read, since the repository may sit in root's home."""
    if os.getuid() != 0:
        pytest.skip("runs env.sh as another user, which takes root")
    if not shutil.which("sudo"):
        pytest.skip("sudo is not installed")
    uid, gid, made = compositor.sway_user()
    work = Path(tempfile.mkdtemp(prefix="vorla-setup-"))
    try:
        (work / "scripts").mkdir()
        shutil.copy(ROOT / "scripts/env.sh", work / "scripts")
        shutil.copy(ROOT / "pyproject.toml", work)
        for path in (work, work / "scripts"):
            os.chown(path, uid, gid)
            os.chmod(path, 0o755)
        yield uid, gid, work
    finally:
        shutil.rmtree(work)
        if made:
            subprocess.run(["userdel", compositor.SWAY_USER], check=True, timeout=60)


def test_a_user_whom_sudo_refuses_is_told_to_ask_an_administrator_for_exactly_the_missing_packages(
    unprivileged_copy,
):
    uid, gid, work = unprivileged_copy
    # No terminal, as for a user without one: sudo cannot ask for a password, and refuses.
    result = subprocess.run(
        [
            "bash",
            "-c",
            f'source "{work}/scripts/env.sh"\ninstall_system_packages bash vorla-no-such-package',
            "scripts/test",
        ],
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
        start_new_session=True,
        user=uid,
        group=gid,
        extra_groups=[],
        env={"PATH": os.environ["PATH"], "HOME": str(work), "LANG": "C.UTF-8"},
    )
    assert result.returncode == 1, result.stderr
    assert "  the compiler, tools and development files vorla is built with: vorla-no-such-package\n" in result.stdout
    assert result.stderr.splitlines()[-1] == (
        "sudo refused: ask an administrator to install exactly these packages"
        " ('apt-get update && apt-get install vorla-no-such-package' as root), then run scripts/test again."
    )
    log = (work / "build/setup.log").read_text()
    assert "== sudo: sudo -v\n" in log and "== apt-get" not in log
