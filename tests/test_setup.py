"""The scripts' shared set-up, scripts/env.sh: what a failing step shows, what a pip run leaves behind, what
a user whom sudo refuses or cannot ask is told, what Ctrl+C and a second run in the same clone do, and what
a run finds in a clone another user's run left behind."""

import contextlib
import grp
import hashlib
import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile
import time
import venv
import zipfile
from importlib.metadata import version
from pathlib import Path

import pytest

from support import compositor, xwindow
from support.interpreters import python_for

ROOT = Path(__file__).resolve().parents[1]


def run_env_sh(lines, tmp_path, **env):
    """Run shell lines with scripts/env.sh sourced and its log in tmp_path."""
    script = f'source "{ROOT}/scripts/env.sh"\nSETUP_LOG="{tmp_path}/setup.log"\n{lines}'
    return subprocess.run(
        ["bash", "-c", script, "scripts/demo"], capture_output=True, text=True, timeout=120, env={**os.environ, **env}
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
    # Python 3.10 and 3.11 read a .pth file in the locale's encoding, ASCII under LC_ALL=C, and the path may
    # not be ASCII: the line that adds it says it in ASCII.
    (site / "borrowed.pth").write_text(f"import sys; sys.path.append({ascii(sysconfig.get_paths()['purelib'])})\n")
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


@pytest.mark.parametrize("configured_for", ["another-interpreter", "this-interpreter", "none"])
def test_a_build_folder_of_another_interpreter_starts_afresh(tmp_path, configured_for):
    """Made again with another Python, by another user perhaps, an environment must not meet the build
    folder's records of the first one's headers, which this user may not be allowed to read."""
    env_dir = tmp_path / "env"
    (env_dir / "bin").mkdir(parents=True)
    # The environment's python, but pip only notes how it was called: the build itself is not the point.
    (env_dir / "bin/python").write_text(
        f'#!/bin/sh\n[ "$1" = -m ] && {{ echo "$@" >"{tmp_path}/pip"; exit 0; }}\nexec "{sys.executable}" "$@"\n'
    )
    (env_dir / "bin/python").chmod(0o755)
    build = tmp_path / "build/release"
    build.mkdir(parents=True)
    (build / "CMakeCache.txt").write_text("what the last build configured\n")
    this = subprocess.run(
        [sys.executable, "-c", 'import sys, sysconfig; print(sys.base_prefix, sysconfig.get_paths()["include"])'],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout
    if configured_for != "none":
        (build / ".vorla-interpreter").write_text(this if configured_for == "this-interpreter" else "/opt/other\n")
    # What build_vorla fingerprints.
    for name in ("CMakeLists.txt", "pyproject.toml", "module/vorla.cpp", "demos/routines.h"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text("")
    result = run_env_sh(f'PROJECT_ROOT="{tmp_path}"\nbuild_vorla "{env_dir}" release', tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"-Cbuild-dir={build} " in (tmp_path / "pip").read_text()
    assert (build / "CMakeCache.txt").exists() == (configured_for == "this-interpreter")
    assert (build / ".vorla-interpreter").read_text() == this


# env.sh and what it reads on being sourced.
SOURCED_WITH_ENV_SH = (
    "scripts/env.sh",
    "support/common.sh",
    "support/cache_dir.sh",
    "pyproject.toml",
    "demos/routines.h",
    "packaging/architectures",
    "packaging/architecture.sh",
    "packaging/roots/packages-source",
    "packaging/roots/packages-test-x",
    "packaging/roots/packages-test-wayland",
)


@pytest.fixture
def unprivileged_copy():
    """A user without sudo rights (the one sway runs as), and a copy of env.sh and what it reads on being
    sourced, and .gitignore, owned by that user, since the repository may sit in root's home."""
    if os.getuid() != 0:
        pytest.skip("runs env.sh as another user, which takes root")
    with compositor.sway_user() as (uid, gid):
        work = Path(tempfile.mkdtemp(prefix="vorla-setup-"))
        try:
            for name in (*SOURCED_WITH_ENV_SH, ".gitignore"):
                (work / name).parent.mkdir(exist_ok=True)
                shutil.copy(ROOT / name, work / name)
            for path in [work, *work.rglob("*")]:
                os.chown(path, uid, gid, follow_symlinks=False)
            work.chmod(0o755)
            for name in SOURCED_WITH_ENV_SH:
                (work / name).parent.chmod(0o755)
            yield uid, gid, work
        finally:
            shutil.rmtree(work)


@pytest.fixture
def readable_tmp():
    """A new folder that every user can read, unlike pytest's tmp_path."""
    folder = Path(tempfile.mkdtemp(prefix="vorla-setup-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


def fake_programs(folder, **scripts):
    """A folder of shell scripts named after the programs they stand in for, for the front of PATH."""
    folder.mkdir(exist_ok=True)
    for name, text in scripts.items():
        (folder / name).write_text(f"#!/bin/sh\n{text}\n")
        (folder / name).chmod(0o755)
    return str(folder)


def as_user(uid, gid, work, argv, path=os.environ["PATH"]):
    """argv run as uid in a session of its own, so without a terminal, and in the copy's home."""
    return subprocess.run(
        argv,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
        start_new_session=True,
        user=uid,
        group=gid,
        extra_groups=[],
        # script(1) runs its command with $SHELL, or else the account's shell, which for a
        # system user may be nologin.
        env={"PATH": path, "HOME": str(work), "LANG": "C.UTF-8", "SHELL": "/bin/sh"},
    )


# What sudo 1.9 prints without a terminal to ask the password on (cron, CI, setsid), and to a user the
# sudoers file leaves out.
SUDO_WITHOUT_TERMINAL = (
    "sudo: a terminal is required to read the password; either use the -S option to read from standard input"
    " or configure an askpass helper\nsudo: a password is required"
)
SUDO_NOT_IN_SUDOERS = "vorla-sway is not in the sudoers file."
SUDO_WITHOUT_RULES = "Sorry, user vorla-sway may not run sudo on vm."
ASK_AN_ADMINISTRATOR = (
    "ask an administrator to install exactly these packages"
    " ('apt-get update && apt-get install vorla-no-such-package' as root), then run scripts/test again."
)


@pytest.mark.parametrize(
    ("sudo_says", "terminal", "told"),
    [
        pytest.param(
            SUDO_WITHOUT_TERMINAL,
            False,
            "sudo needs your password, and this run has no terminal to ask for it on (cron, CI, setsid). Run"
            " scripts/test from a terminal, or install the packages from one first ('sudo apt-get update && sudo"
            " apt-get install vorla-no-such-package') and run scripts/test again; a 'sudo -v' first serves only"
            " where sudo keeps one password for all your sessions (timestamp_type=global). If sudo refuses you"
            f" there, {ASK_AN_ADMINISTRATOR}",
            id="no-terminal",
        ),
        pytest.param(SUDO_NOT_IN_SUDOERS, True, f"sudo refused: {ASK_AN_ADMINISTRATOR}", id="refused"),
        # A refusal needs no password, so a run without a terminal is refused all the same.
        pytest.param(SUDO_WITHOUT_RULES, False, f"sudo refused: {ASK_AN_ADMINISTRATOR}", id="refused-without-terminal"),
    ],
)
def test_a_user_whom_sudo_refuses_or_cannot_ask_is_told_what_to_do_for_exactly_the_missing_packages(
    unprivileged_copy, readable_tmp, sudo_says, terminal, told
):
    uid, gid, work = unprivileged_copy
    # sudo's words are translated but in the C locale, which the scripts ask it for.
    fake_sudo = f"if [ \"$LC_ALL\" = C ]; then echo '{sudo_says}'; else echo 'sudo: Entschuldigung'; fi >&2\nexit 1"
    bin_dir = fake_programs(readable_tmp / "bin", sudo=fake_sudo)
    command = f'source "{work}/scripts/env.sh"\ninstall_system_packages bash vorla-no-such-package'
    argv = ["bash", "-c", command, "scripts/test"]
    if terminal:
        # script gives the run a terminal of its own, on which its stdout and stderr meet.
        argv = ["script", "--quiet", "--return", "--command", shlex.join(argv), "/dev/null"]
    result = as_user(uid, gid, work, argv, path=f"{bin_dir}:{os.environ['PATH']}")
    output = (result.stdout + result.stderr).replace("\r\n", "\n")
    assert result.returncode == 1, output
    assert "  the compiler, tools and development files vorla is built with: vorla-no-such-package\n" in output
    assert output.splitlines()[-1] == told
    # sudo's own lines come first, the step that failed named.
    assert f"sudo failed; the end of its output (all of it is in {work}/build/setup.log):" in output
    assert sudo_says.splitlines()[-1] in output
    log = (work / "build/setup.log").read_text()
    assert "== sudo: env LC_ALL=C sudo -v\n" in log and "== apt-get" not in log


@pytest.mark.parametrize(
    ("left_by_root", "told"),
    [
        pytest.param(
            {"build/setup.log": "file", ".venv/bin": "folder", "vorla-triangle.png": "file"},
            [
                "  .venv/ (files of root)",
                "  build/ (files of root)",
                "  vorla-triangle.png (root's)",
                "A run of the scripts as root (with sudo) leaves such files behind. Make them yours with",
                "  sudo chown -R {user}:{group} {work}/.venv {work}/build {work}/vorla-triangle.png",
                "or remove them, as the scripts make them again:",
                "  sudo rm -rf {work}/.venv {work}/build {work}/vorla-triangle.png",
                "and run scripts/demo again.",
            ],
            id="what-a-run-makes",
        ),
        pytest.param(
            {"pyproject.toml": "file"},
            [
                "  pyproject.toml (root's)",
                "A run of the scripts as root (with sudo) leaves such files behind. Make them yours with",
                "  sudo chown -R {user}:{group} {work}/pyproject.toml",
                "and run scripts/demo again.",
            ],
            id="a-tracked-file",
        ),
        pytest.param({"build/shared.log": "writable"}, None, id="root-s-but-writable"),
    ],
)
def test_files_another_user_left_in_the_clone_are_named_with_how_to_take_them_back(
    unprivileged_copy, left_by_root, told
):
    uid, gid, work = unprivileged_copy
    for name, kind in left_by_root.items():
        path = work / name
        # The folders above are root's too, as a run as root makes them.
        for parent in reversed(path.relative_to(work).parents[:-1]):
            (work / parent).mkdir(exist_ok=True)
            os.chown(work / parent, 0, 0)
        if kind == "folder":
            path.mkdir()
        else:
            path.write_text("root's\n")
            path.chmod(0o666 if kind == "writable" else 0o644)
        os.chown(path, 0, 0)
    if told is None:
        (work / "build").chmod(0o777)
    result = as_user(uid, gid, work, ["bash", "-c", f'source "{work}/scripts/env.sh" && echo sourced', "scripts/demo"])
    if told is None:
        assert (result.returncode, result.stdout, result.stderr) == (0, "sourced\n", "")
        return
    user, group = pwd.getpwuid(uid).pw_name, grp.getgrgid(gid).gr_name
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines() == [
        f"scripts/demo: these files in {work} belong to another user, and {user} cannot write them:",
        *(line.format(user=user, group=group, work=work) for line in told),
    ]


def start_env_sh(lines, tmp_path, name, argv0="scripts/demo", **env):
    """Start shell lines with scripts/env.sh sourced, its project folder tmp_path, as a process group of
    its own with Ctrl+C's default action (a process started in the background inherits it ignored);
    stdout and stderr go to files tmp_path/NAME.out and NAME.err."""
    (tmp_path / "build").mkdir(exist_ok=True)
    script = f'source "{ROOT}/scripts/env.sh"\nPROJECT_ROOT="{tmp_path}"\nSETUP_LOG="{tmp_path}/setup.log"\n{lines}'
    with open(tmp_path / f"{name}.out", "w") as out, open(tmp_path / f"{name}.err", "w") as err:
        return subprocess.Popen(
            ["bash", "-c", script, argv0],
            stdout=out,
            stderr=err,
            start_new_session=True,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
            env={**os.environ, **env},
        )


def output(tmp_path, name):
    return (tmp_path / f"{name}.out").read_text(), (tmp_path / f"{name}.err").read_text()


def wait_for_file(path, process, what):
    def there():
        assert process.poll() is None, f"ended with {process.returncode} before {what}"
        return path.exists()

    xwindow.wait_for(there, 60, what)


HOLD_UNTIL_RELEASED = 'touch "$HELD"\nfor _ in $(seq 1200); do [ -e "$RELEASE" ] && exit; sleep 0.05; done\nexit 9'


@pytest.mark.parametrize(
    ("first", "second", "waits"),
    [
        pytest.param(".venv", ".venv", True, id="same-environment"),
        pytest.param(".venv-wheel-test-cp312", ".venv", False, id="another-environment"),
        pytest.param("killed", ".venv", False, id="first-killed"),
    ],
)
def test_a_second_run_in_the_clone_waits_for_the_first_using_its_environment_and_names_it(
    tmp_path, first, second, waits
):
    env = {"HELD": str(tmp_path / "held"), "RELEASE": str(tmp_path / "release")}
    holder = start_env_sh(
        f"one_run_at_a_time {'.venv' if first == 'killed' else first}\n{HOLD_UNTIL_RELEASED}",
        tmp_path,
        "first",
        **env,
    )
    try:
        wait_for_file(tmp_path / "held", holder, "the first run holds its environment")
        if first == "killed":
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait(10)
        started = start_env_sh(f"one_run_at_a_time {second}\necho ran", tmp_path, "second", argv0="scripts/test")
        try:
            if waits:
                xwindow.wait_for(lambda: output(tmp_path, "second")[1], 60, "the second run to say it waits")
                # Still waiting, a while later.
                time.sleep(0.5)
                assert started.poll() is None
                (tmp_path / "release").touch()
                assert holder.wait(60) == 0
            assert started.wait(60) == 0
        finally:
            started.kill()
        stdout, stderr = output(tmp_path, "second")
        assert stdout == "ran\n"
        if waits:
            assert stderr.startswith(
                f"scripts/test: waiting for the other run in this clone that uses .venv to end: scripts/demo"
                f" (pid {holder.pid}, since "
            )
        else:
            assert stderr == ""
    finally:
        (tmp_path / "release").touch()
        holder.kill()
        holder.wait(10)


# A tool that catches Ctrl+C and ends with 0, as apt does; it writes its pid to READY once it is waiting.
# It forks nothing after that: a child forked as the Ctrl+C came would miss it and outlive the tool.
CATCHES_CTRL_C = (
    "sleep 60 >/dev/null 2>&1 &\nsleeping=$!\n"
    "trap 'kill $sleeping; echo \"W: Operation was interrupted before it could finish\"; exit 0' INT\n"
    'echo $$ >"$READY.new" && mv "$READY.new" "$READY"\nwait $sleeping\nexit 9'
)


@pytest.mark.parametrize(
    ("step", "apt_get"),
    [
        pytest.param("install_system_packages vorla-no-such-package", CATCHES_CTRL_C, id="apt-get-update"),
        pytest.param(
            "install_system_packages vorla-no-such-package",
            f'[ "$1" = update ] && exit 0\n{CATCHES_CTRL_C}',
            id="apt-get-install",
        ),
        pytest.param('quietly "installing the build dependencies" tool', None, id="a-logged-step"),
        pytest.param('found=$(tool)\necho "found $found"', None, id="a-command-substitution"),
        pytest.param("in_own_group tool\nwait $!", None, id="a-background-job"),
        pytest.param(f'(cd "{ROOT}" && "{sys.executable}" -m support.xvfb -- tool)', None, id="on-xvfb"),
    ],
)
def test_ctrl_c_stops_the_run_at_any_step_also_when_the_step_s_tool_ends_with_0(tmp_path, step, apt_get):
    programs = {"tool": CATCHES_CTRL_C, "sudo": '[ "$1" = -v ] || exec "$@"'}
    if apt_get:
        programs["apt-get"] = apt_get
    bin_dir = fake_programs(tmp_path / "bin", **programs)
    ready = tmp_path / "ready"
    run = start_env_sh(
        f"{step}\necho went on", tmp_path, "run", PATH=f"{bin_dir}:{os.environ['PATH']}", READY=str(ready)
    )
    try:
        wait_for_file(ready, run, "the step to start")
        tool = int(ready.read_text())
        os.killpg(run.pid, signal.SIGINT)
        assert run.wait(60) == 130
    finally:
        run.kill()
    stdout, stderr = output(tmp_path, "run")
    assert "went on" not in stdout
    assert stderr.splitlines()[-1] == "scripts/demo: interrupted; running it again goes on from where it stopped"
    assert "Traceback" not in stderr
    # The tool is gone too, the background job's, which Ctrl+C does not reach, included.
    xwindow.wait_for(lambda: not Path(f"/proc/{tool}").exists(), 10, f"the tool (pid {tool}) to end")


def test_an_environment_whose_making_ctrl_c_stopped_is_made_again_by_the_next_run(tmp_path):
    version = subprocess.run(
        [sys.executable, "-c", VERSION_WITH_ABI], capture_output=True, text=True, check=True, timeout=60
    ).stdout.strip()
    if python_for(version) is None:
        pytest.skip(f"no Python {version} the scripts can make an environment of (with its C headers) here")
    env_dir = tmp_path / "env"
    making = start_env_sh(f'ensure_venv "{env_dir}" {version}', tmp_path, "first")
    try:
        # venv makes the interpreter's link first, then runs ensurepip, which takes seconds.
        wait_for_file(env_dir / "bin/python", making, "the environment's interpreter")
        os.killpg(making.pid, signal.SIGINT)
        assert making.wait(60) == 130
    finally:
        making.kill()
    assert not (env_dir / "bin/pip").exists(), "ensurepip was done before the interrupt: no half-made environment"
    again = start_env_sh(
        f'ensure_venv "{env_dir}" {version}\n"{env_dir}/bin/python" -m pip --version', tmp_path, "again"
    )
    try:
        assert again.wait(120) == 0, output(tmp_path, "again")
    finally:
        again.kill()
    assert output(tmp_path, "again")[0].startswith("pip ")


# scripts/env.sh's way of naming the running interpreter's version.
VERSION_WITH_ABI = """import sys, sysconfig
print("%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))"""


@pytest.mark.parametrize(
    ("display", "opens"),
    [
        pytest.param(None, True, id="the-suite-s-xvfb"),
        pytest.param(":4711", False, id="no-server"),
        pytest.param("localhost:4711.0", False, id="an-ended-ssh-session"),
    ],
)
def test_a_display_that_does_not_open_is_named_with_how_to_use_the_virtual_server(tmp_path, display, opens):
    display = display or os.environ["DISPLAY"]
    result = run_env_sh(f'display_opens "{sys.executable}"', tmp_path, DISPLAY=display)
    if opens:
        assert (result.returncode, result.stderr) == (0, "")
        return
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f'scripts/demo: cannot open the X display "{display}" that DISPLAY names'
        " (a display of an ssh -X session that has ended, or one this user may not use).",
        "To draw on a virtual X server of its own instead, and save the picture, run it without DISPLAY:",
        "  env -u DISPLAY bash scripts/demo",
    ]


# A sway that runs until told: touches READY once it runs, ends once RELEASE exists.
SWAY_UNTIL_RELEASED = """import sys, time
from pathlib import Path
from support import compositor
with compositor.sway():
    Path(sys.argv[1]).touch()
    deadline = time.monotonic() + 60
    while not Path(sys.argv[2]).exists() and time.monotonic() < deadline:
        time.sleep(0.05)
"""


@pytest.mark.parametrize("ends_first", ["the-one-that-made-the-user", "the-other", "after-a-killed-run-s-user"])
def test_the_sway_user_two_runs_share_is_removed_by_whichever_ends_last(tmp_path, ends_first):
    if os.getuid() != 0:
        pytest.skip("the sway user is made only by root")
    if not shutil.which("sway"):
        pytest.skip("sway is not installed")
    # A name of this run's own, as suites that run side by side (VORLA_SWAY_USER) each make theirs,
    # within useradd's 32 characters.
    user = f"{compositor.SWAY_USER[:26]}-turns"
    assert subprocess.run(["id", user], capture_output=True, timeout=60).returncode != 0, f"{user} exists already"
    env = {**os.environ, "VORLA_SWAY_USER": user}
    runs = {}
    try:
        if ends_first == "after-a-killed-run-s-user":
            # What a run killed before its end leaves behind, which the next removes.
            subprocess.run(["useradd", "--system", "--comment", compositor.MADE_BY, user], check=True, timeout=60)
        for name in ("made", "other"):
            runs[name] = subprocess.Popen(
                [
                    sys.executable,
                    "-c",
                    SWAY_UNTIL_RELEASED,
                    str(tmp_path / f"{name}.ready"),
                    str(tmp_path / f"{name}.end"),
                ],
                cwd=ROOT,
                env=env,
                # With its sway, which it starts as the user, in one group to kill.
                start_new_session=True,
            )
            wait_for_file(tmp_path / f"{name}.ready", runs[name], f"the {name} run's sway")
        order = ["other", "made"] if ends_first == "the-other" else ["made", "other"]
        for turn, name in enumerate(order):
            (tmp_path / f"{name}.end").touch()
            assert runs[name].wait(60) == 0
            still_there = subprocess.run(["id", user], capture_output=True, timeout=60).returncode == 0
            assert still_there == (turn == 0)
        # Nor is anything else left of them: the locks the two shared.
        assert not compositor.LOCKS.joinpath(f"{user}.lock").exists()
        assert not compositor.LOCKS.joinpath(f"{user}.users").exists()
    finally:
        for process in runs.values():
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)
        if subprocess.run(["id", user], capture_output=True, timeout=60).returncode == 0:
            subprocess.run(["userdel", user], timeout=60)
