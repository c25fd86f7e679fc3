"""The scripts' shared set-up, scripts/env.sh: what a failing step shows, what a pip run leaves behind, and
what a user whom sudo refuses is told."""

import hashlib
import os
import shutil
import subprocess
import sysconfig
import tempfile
import venv
import zipfile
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


def path_without(tmp_path, *left_out):
    """A PATH of the system's programs, but none named python* and none of left_out."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for program in Path("/usr/bin").iterdir():
        if not program.name.startswith("python") and program.name not in left_out:
            (bin_dir / program.name).symlink_to(program)
    return str(bin_dir)


@pytest.mark.parametrize(
    ("left_out", "expected"),
    [
        pytest.param((), "found /usr/bin/python3, needs python3-venv python3-dev", id="apt-installs-python3"),
        pytest.param(("apt-get",), "found none", id="no-apt"),
    ],
)
def test_a_system_without_python3_gets_its_own_from_apt(tmp_path, left_out, expected):
    lines = 'if find_python; then echo "found $FOUND_PYTHON, needs ${PYTHON_PACKAGES[*]}"; else echo "found none"; fi'
    result = run_env_sh(lines, tmp_path, PATH=path_without(tmp_path, *left_out), PYENV_ROOT=str(tmp_path / "none"))
    assert result.stdout.strip() == expected
    if expected == "found none":
        assert "vorla needs CPython" in result.stderr


@pytest.fixture
def borrowing_venv(tmp_path):
    """A new environment whose pip and packages are this one's, so install_groups runs pip there offline."""
    assert tuple(map(int, version("pip").split(".")[:2])) >= (26, 1), "pip reads pylock.toml files from 26.1 on"
    env_dir = tmp_path / "env"
    venv.create(env_dir, with_pip=False)
    site = next(env_dir.glob("lib/python*/site-packages"))
    (site / "borrowed.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    return env_dir


def local_wheel(folder, name, version="1.0"):
    """A minimal pure-Python wheel file in folder, and its sha256."""
    wheel = folder / f"{name}-{version}-py3-none-any.whl"
    info = f"{name}-{version}.dist-info"
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr(f"{name}.py", "")
        archive.writestr(f"{info}/METADATA", f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
        archive.writestr(
            f"{info}/WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
        )
        archive.writestr(f"{info}/RECORD", f"{name}.py,,\n{info}/METADATA,,\n{info}/WHEEL,,\n{info}/RECORD,,\n")
    return wheel, hashlib.sha256(wheel.read_bytes()).hexdigest()


def lock_project(project, wheel, sha256):
    """A project whose group "extra" is locked to the one wheel, and whose pip lock pins the pip running here."""
    locks = project / "locks"
    locks.mkdir(parents=True)
    (project / "pyproject.toml").write_text('[dependency-groups]\nextra = ["vorla-probe"]\n')
    (locks / "pylock.pip.toml").write_text(
        f'lock-version = "1.0"\n\n[[packages]]\nname = "pip"\nversion = "{version("pip")}"\n'
        f'wheels = [{{ url = "https://example.invalid/pip-{version("pip")}-py3-none-any.whl", '
        f'hashes = {{ sha256 = "{"0" * 64}" }} }}]\n'
    )
    (locks / "pylock.extra.toml").write_text(
        f'lock-version = "1.0"\ncreated-by = "test"\n\n[[packages]]\nname = "vorla-probe"\nversion = "1.0"\n'
        f'wheels = [{{ url = "{wheel.as_uri()}", hashes = {{ sha256 = "{sha256}" }} }}]\n'
    )
    return locks / "pylock.extra.toml"


@pytest.mark.parametrize(
    "tamper, stamped",
    [
        (None, True),
        ("hash", False),  # the lock no longer matches the file: pip must refuse it
        ("file", False),  # the file is gone: the next run must try again
    ],
)
def test_group_is_installed_from_its_lock_and_stamped_only_if_pip_succeeded(tmp_path, borrowing_venv, tamper, stamped):
    project = tmp_path / "project"
    wheel, sha256 = local_wheel(tmp_path, "vorla_probe")
    lock = lock_project(project, wheel, "f" * 64 if tamper == "hash" else sha256)
    if tamper == "file":
        wheel.unlink()
    result = run_env_sh(
        f'PROJECT_ROOT="{project}"\ninstall_groups "{borrowing_venv}" extra || exit $?', tmp_path, PIP_NO_INDEX="1"
    )
    assert result.returncode == (0 if stamped else 1), result.stderr
    stamp = borrowing_venv / ".vorla-groups"
    assert (stamp.exists() and stamp.read_text().startswith("pylock.extra.toml ")) == stamped
    installed = list(borrowing_venv.glob("lib/python*/site-packages/vorla_probe-1.0.dist-info"))
    assert bool(installed) == stamped
    if not stamped:
        assert result.stderr.startswith(f"installing the extra dependencies from {lock} failed")
    if tamper == "hash":
        assert "THESE PACKAGES DO NOT MATCH THE HASHES" in result.stderr


def test_groups_without_a_lock_name_the_missing_file(tmp_path, borrowing_venv):
    project = tmp_path / "project"
    lock_project(project, *local_wheel(tmp_path, "vorla_probe"))
    result = run_env_sh(f'PROJECT_ROOT="{project}"\ninstall_groups "{borrowing_venv}" extra test', tmp_path)
    assert result.returncode == 1
    assert result.stderr == (
        f"no lock for the dependency groups extra test: {project}/locks/pylock.extra-test.toml is missing;"
        " bash scripts/lock extra-test makes it\n"
    )


# env.sh and what it reads on being sourced.
SOURCED_WITH_ENV_SH = (
    "scripts/env.sh",
    "support/common.sh",
    "pyproject.toml",
    "demos/routines.h",
    "packaging/architectures",
    "packaging/roots/packages-source",
    "packaging/roots/packages-test-x",
    "packaging/roots/packages-test-wayland",
)


@pytest.fixture
def unprivileged_copy():
    """A user without sudo rights (the one sway runs as, made when missing), and a copy of env.sh and
    what it reads on being sourced that user can read, since the repository may sit in root's home."""
    if os.getuid() != 0:
        pytest.skip("runs env.sh as another user, which takes root")
    if not shutil.which("sudo"):
        pytest.skip("sudo is not installed")
    uid, gid, made = compositor.sway_user()
    work = Path(tempfile.mkdtemp(prefix="vorla-setup-"))
    try:
        for name in SOURCED_WITH_ENV_SH:
            (work / name).parent.mkdir(exist_ok=True)
            shutil.copy(ROOT / name, work / name)
        for path in {work} | {(work / name).parent for name in SOURCED_WITH_ENV_SH}:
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
