"""Headless Wayland compositors of one's own: weston, and sway under a user of its own.

Each context manager yields the environment entries that make a client connect to the
compositor (and, for sway, lets swaymsg reach it) and stops the compositor on exit. Every
wait is bounded.
"""

import contextlib
import fcntl
import json
import os
import pwd
import subprocess
import tempfile
import time
from pathlib import Path

from support import xwindow

START_TIMEOUT = 20
STOP_TIMEOUT = 10
# sway refuses to run as root; when the tests are root, it runs as this user (sway_user).
SWAY_USER = os.environ.get("VORLA_SWAY_USER", "vorla-sway")
# The locks sway_user shares with every other run on this machine as root.
LOCKS = Path("/run") if os.access("/run", os.W_OK) else Path(tempfile.gettempdir())
SWAY_LOCK = LOCKS / f"{SWAY_USER}.lock"
SWAY_USERS = LOCKS / f"{SWAY_USER}.users"
MADE_BY = "vorla's test compositor, removed once no test uses it"


def glfw_library():
    """The path of the GLFW library that vorla, imported in this process, loaded."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "/libglfw" in line}
    (path,) = paths
    return path


def stop(process):
    process.terminate()
    try:
        process.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_for_socket(runtime, process, log, pattern):
    """The name of the first socket in runtime matching pattern, once the compositor made it."""

    def socket():
        if process.poll() is not None:
            raise RuntimeError(f"the compositor exited with {process.returncode}: {tail(log)}")
        return next((path.name for path in sorted(runtime.glob(pattern)) if path.is_socket()), None)

    try:
        return xwindow.wait_for(socket, START_TIMEOUT, f"a socket {pattern} in {runtime}")
    except TimeoutError as error:
        raise TimeoutError(f"{error}: {tail(log)}") from None


def tail(log):
    return log.read_text(errors="replace")[-2000:] if log.exists() else "no log"


@contextlib.contextmanager
def weston(scale=1):
    """A headless weston whose one output has the given scale."""
    with tempfile.TemporaryDirectory(prefix="vorla-weston-") as work:
        runtime = Path(work, "runtime")
        runtime.mkdir(mode=0o700)
        log = Path(work, "weston.log")
        argv = [
            "weston",
            "--backend=headless-backend.so",
            "--socket=vorla-weston",
            "--width=1280",
            "--height=720",
            f"--scale={scale}",
            "--idle-time=0",
            f"--log={log}",
        ]
        # Whatever the tests preload (a sanitizer runtime) is for the clients alone.
        env = {**os.environ, "XDG_RUNTIME_DIR": str(runtime), "LD_PRELOAD": ""}
        process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env
        )
        try:
            socket = wait_for_socket(runtime, process, log, "vorla-weston")
            yield {"XDG_RUNTIME_DIR": str(runtime), "WAYLAND_DISPLAY": socket}
        finally:
            stop(process)


@contextlib.contextmanager
def sway_user():
    """(uid, gid) to run sway as, for the time of the with block. Not root: the current user's.

    As root: SWAY_USER's, made with useradd when missing. Every run on this machine that uses it
    (the suites of two clones at once, a suite beside its own set-up test) holds SWAY_USERS shared
    meanwhile, and makes or removes it only under SWAY_LOCK: whichever run ends last removes it,
    and the two files, and the user only when a run made it, which its comment MADE_BY says, so a
    user made for something else stays and one a killed run left behind goes with the next."""
    if os.getuid() != 0:
        yield os.getuid(), os.getgid()
        return
    with held(SWAY_LOCK):
        try:
            entry = pwd.getpwnam(SWAY_USER)
        except KeyError:
            subprocess.run(
                ["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent"]
                + ["--shell", "/usr/sbin/nologin", "--comment", MADE_BY, SWAY_USER],
                check=True,
                timeout=60,
            )
            entry = pwd.getpwnam(SWAY_USER)
        # Opened and removed only under SWAY_LOCK, so every run holds the same file. Never waits:
        # an exclusive lock on it too is taken only under SWAY_LOCK, and not kept.
        users = open(SWAY_USERS, "a")
        fcntl.flock(users, fcntl.LOCK_SH)
    try:
        yield entry.pw_uid, entry.pw_gid
    finally:
        with held(SWAY_LOCK):
            last = last_to_hold(users)
            users.close()
            if last:
                if made_here(SWAY_USER):
                    subprocess.run(["userdel", SWAY_USER], check=True, timeout=60)
                SWAY_USERS.unlink(missing_ok=True)
                # A run waiting for this lock finds its file gone once it has it, and starts again.
                SWAY_LOCK.unlink(missing_ok=True)


@contextlib.contextmanager
def held(path, timeout=60):
    """An exclusive flock on the file at path for the with block; waits at most timeout seconds.
    The file may be removed under its lock (sway_user does): a lock won on a file no longer at
    path is let go, and the one at path is locked instead."""
    deadline = time.monotonic() + timeout
    while True:
        with open(path, "a") as lock:
            left = max(deadline - time.monotonic(), 0)
            xwindow.wait_for(lambda: try_flock(lock, fcntl.LOCK_EX), left, f"the lock on {path}")
            if still_at(lock, path):
                yield
                return


def still_at(file, path):
    """Whether the open file is the one at path."""
    try:
        there = os.stat(path)
    except FileNotFoundError:
        return False
    here = os.fstat(file.fileno())
    return (there.st_dev, there.st_ino) == (here.st_dev, here.st_ino)


def try_flock(file, operation):
    try:
        fcntl.flock(file, operation | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def last_to_hold(users):
    """Whether no other holder of users is left: its shared lock turns exclusive only then."""
    return try_flock(users, fcntl.LOCK_EX)


def made_here(name):
    try:
        return pwd.getpwnam(name).pw_gecos == MADE_BY
    except KeyError:
        return False


@contextlib.contextmanager
def sway(scale=1):
    """A headless sway with one output at the given scale, software-rendered. Yields the client
    environment, SWAYSOCK included."""
    with sway_user() as (uid, gid), tempfile.TemporaryDirectory(prefix="vorla-sway-") as work:
        os.chmod(work, 0o755)
        runtime = Path(work, "runtime")
        runtime.mkdir(mode=0o700)
        os.chown(runtime, uid, gid)
        config = Path(work, "config")
        config.write_text(f"output * scale {scale}\n")
        log = Path(work, "sway.log")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(runtime),
            "XDG_RUNTIME_DIR": str(runtime),
            "WLR_BACKENDS": "headless",
            "WLR_HEADLESS_OUTPUTS": "1",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
        }
        as_user = {"user": uid, "group": gid, "extra_groups": []} if os.getuid() == 0 else {}
        with open(log, "wb") as output:
            process = subprocess.Popen(
                ["sway", "--config", str(config)],
                stdin=subprocess.DEVNULL,
                stdout=output,
                stderr=output,
                env=env,
                **as_user,
            )
        try:
            socket = wait_for_socket(runtime, process, log, "wayland-[0-9]")
            ipc = wait_for_socket(runtime, process, log, "sway-ipc.*.sock")
            yield {"XDG_RUNTIME_DIR": str(runtime), "WAYLAND_DISPLAY": socket, "SWAYSOCK": str(runtime / ipc)}
        finally:
            stop(process)


def swaymsg(env, *args):
    """swaymsg's JSON answer to a command or a query (-t TYPE) on the sway of env."""
    done = subprocess.run(
        ["swaymsg", "--raw", *args],
        env={**os.environ, "SWAYSOCK": env["SWAYSOCK"]},
        capture_output=True,
        text=True,
        timeout=10,
    )
    return json.loads(done.stdout or "null")


def sway_windows(env, title):
    """The nodes of sway's tree titled title, with the name of the workspace each is on."""
    found = []

    def walk(node, workspace):
        if node.get("type") == "workspace":
            workspace = node["name"]
        if node.get("name") == title and node.get("pid"):
            found.append({**node, "workspace": workspace})
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child, workspace)

    walk(swaymsg(env, "-t", "get_tree"), None)
    return found
