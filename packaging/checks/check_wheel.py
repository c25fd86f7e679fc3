"""Checks one installed vorla wheel from inside the clean root.

Run by the Python of the venv the wheel was installed into (with python-xlib and Pillow):

    python -m checks.check_wheel x        TAG --python 3.10=PATH ...   import, ldd, refusals, routines on Xvfb
                                          [--gl-version TEXT]          ... printing exactly that GL version
                                                                       (and a cp3Xt wheel's free-threaded checks)
    python -m checks.check_wheel stale-wm TAG                          routines on Xvfb with a stale WM check window
    python -m checks.check_wheel wayland  TAG --probe SO --work DIR    routines on headless weston, Wayland only

Prints one line per check, "TAG ok|FAIL  CHECK: DETAIL", and exits 1 when any
check failed. Every wait is bounded: a window that hangs fails its check.
The checks package and the project's support package come from the
repository this file is in, whose folder and packaging/ inside.py's
PYTHONPATH puts before the venv's own packages; neither holds a vorla, so the
installed wheel is the vorla found.
"""

import argparse
import contextlib
import importlib.util
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from Xlib import X, Xatom, display, error

from checks.inside import IMPORT_TIMEOUT, base_env, check_refusals, failures, minor_of, report, run_child, tail
from support import free_threaded, xwindow
from support.facts import CENTRES, ROUTINES
from support.xvfb import RECONNECT_PAUSE, stop, xvfb

VERSION_PREFIX = "-- OPEN_GL_VERSION: "
WIDTH, HEIGHT = 320, 240
WHITE, BLACK = (255, 255, 255), (0, 0, 0)
COLOUR_NAMES = {WHITE: "white", BLACK: "black"}
START_TIMEOUT = 20
WINDOW_TIMEOUT = 20
DRAW_TIMEOUT = 10
EXIT_TIMEOUT = 10
RUN_TIMEOUT = 40
WAYLAND_SOCKET = "vorla-check"
SCREEN = "1024x768x24"
# A routine exits with what it returned, as sys.exit(-1) does: 255 is -1.
RETURNED = {0: "0", 255: "-1"}


def colour_name(rgb):
    return COLOUR_NAMES.get(rgb, f"rgb{rgb}")


def routine_argv(python, routine, title):
    """One routine in an interpreter of its own, which exits with what the routine returned."""
    return [python, str(xwindow.ROUTINE), routine, str(WIDTH), str(HEIGHT), title]


def run_outcome(returncode, stderr, killed=False):
    """(returned 0?, how the routine ended, in words); killed: the check had to end it."""
    if killed or returncode is None:
        return False, "never returned: killed by the check"
    if returncode in RETURNED:
        return returncode == 0, f"returned {RETURNED[returncode]}"
    if returncode < 0:
        return False, f"killed by {signal.Signals(-returncode).name} before returning ({tail(stderr)})"
    return False, f"exited with status {returncode} before returning ({tail(stderr)})"


def version_line(stdout, gl_version=None):
    """(exactly one line on fd 1 and it is the version line, of gl_version when given?, what was printed)."""
    lines = stdout.splitlines()
    versions = [line for line in lines if line.startswith(VERSION_PREFIX) and line[len(VERSION_PREFIX) :].strip()]
    if len(lines) == 1 and len(versions) == 1:
        if gl_version is not None and versions[0] != VERSION_PREFIX + gl_version:
            return False, f'version line "{versions[0]}", not "{VERSION_PREFIX}{gl_version}"'
        return True, f'1 version line "{versions[0]}"'
    if not lines:
        return False, "no version line on fd 1"
    return False, f"{len(versions)} version lines in {len(lines)} lines on fd 1: {lines[:4]!r}"


# ---- X: a fresh Xvfb of our own


def paint_root(disp, rgb):
    """Fill the root window, so a window that shows through instead of drawing is seen."""
    screen = disp.screen()
    screen.root.change_attributes(background_pixel=screen.white_pixel if rgb == WHITE else screen.black_pixel)
    screen.root.clear_area()
    disp.sync()


@contextlib.contextmanager
def watched_child(argv, env):
    """(child, ended): argv started with its output in files. On leaving, a child still running
    is killed, and ended holds killed (whether it had to be), stdout and stderr."""
    ended = {}
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen(argv, stdout=out, stderr=err, env=env)
        try:
            yield child, ended
        finally:
            ended["killed"] = child.poll() is None
            if ended["killed"]:
                child.kill()
                child.wait()
            out.seek(0)
            err.seek(0)
            ended["stdout"], ended["stderr"] = out.read(), err.read()


def run_on_x(disp, env, routine, expect, python, gl_version=None):
    """One routine on X: it opens its window, draws, is closed by WM_DELETE_WINDOW."""
    title = f"vorla-check {routine} {uuid.uuid4().hex[:8]}"
    paint_root(disp, WHITE if expect == BLACK else BLACK)
    problems = []
    seen = []
    with watched_child(routine_argv(python, routine, title), env) as (child, ended):
        try:
            window = xwindow.find_window(disp, title, WINDOW_TIMEOUT, child)

            def drawn():
                picture = xwindow.read_picture(window)
                seen.append(picture.rgb(picture.width // 2, picture.height // 2))
                return seen[-1] == expect

            xwindow.wait_for(drawn, DRAW_TIMEOUT, f"the centre to turn {colour_name(expect)}")
            xwindow.request_close(disp, window)
            child.wait(EXIT_TIMEOUT)
        except RuntimeError:
            problems.append("no window")
        except subprocess.TimeoutExpired:
            problems.append(f"still open {EXIT_TIMEOUT} s after WM_DELETE_WINDOW")
        except (TimeoutError, error.XError) as failure:
            problems.append(str(failure) + (f" (centre was {colour_name(seen[-1])})" if seen else ""))
    returned, ending = run_outcome(child.returncode, ended["stderr"], ended["killed"])
    printed, version = version_line(ended["stdout"], gl_version)
    if not printed:
        problems.append(version)
    if not returned:
        problems.append(ending)
    if problems:
        return False, "; ".join(problems)
    return True, f"{version}, centre {colour_name(seen[-1])}, closed by WM_DELETE_WINDOW, {ending}"


def one_line(failure):
    """A failure's first line and the last lines of the output it quotes."""
    first, _, rest = str(failure).partition("\n")
    return f"{first} {tail(rest, 2)}" if rest.strip() else first


def routines_on_x(tag, python, prefix="", prepare=None, gl_version=None):
    """Each routine under a fresh Xvfb; prepare(disp) may set the server up first."""
    with contextlib.ExitStack() as stack:
        try:
            name = stack.enter_context(xvfb(screen=SCREEN, timeout=START_TIMEOUT))
            disp = display.Display(name)
        except (RuntimeError, error.DisplayError, OSError) as failure:
            report(tag, False, f"{prefix}Xvfb", one_line(failure))
            return
        stack.callback(disp.close)
        if prepare is not None and not prepare(tag, disp):
            return
        env = dict(base_env(), DISPLAY=name)
        for index, routine in enumerate(ROUTINES):
            if index:
                time.sleep(RECONNECT_PAUSE)
            ok, detail = run_on_x(disp, env, routine, CENTRES[routine], python, gl_version)
            report(tag, ok, f"{prefix}{routine}", detail)


# ---- the installed extension


def extension_path():
    found = importlib.util.find_spec("vorla")
    return Path(found.origin) if found and found.origin else None


def check_import(tag, python):
    code = (
        "import importlib.metadata, sys, vorla\n"
        "print(importlib.metadata.version('vorla'))\n"
        "print(' '.join(name for name in sys.argv[1:] if callable(getattr(vorla.tests, name, None))))\n"
    )
    returncode, stdout, stderr = run_child([python, "-c", code, *ROUTINES], base_env(), IMPORT_TIMEOUT)
    lines = stdout.splitlines()
    if returncode != 0 or len(lines) != 2:
        return report(tag, False, "import", f"import vorla failed ({tail(stderr)})")
    found = lines[1].split()
    missing = [name for name in ROUTINES if name not in found]
    if missing:
        return report(tag, False, "import", f"vorla {lines[0]} lacks {', '.join(missing)}")
    return report(tag, True, "import", f"vorla {lines[0]} imports, vorla.tests has {', '.join(found)}")


def bound_in():
    """Every mount point here but the root's own "/": what enter bound in (the
    project, the stage, interpreters from outside), its /tmp, /proc and /dev."""
    points = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        point = re.sub(r"\\([0-7]{3})", lambda octal: chr(int(octal[1], 8)), line.split()[4])
        if point != "/":
            points.append(point.rstrip("/") + "/")
    return points


def check_ldd(tag, extension):
    """Every library the extension needs resolves inside the root or in its own vorla.libs."""
    outside_root = tuple(bound_in())
    result = subprocess.run(["ldd", str(extension)], capture_output=True, text=True, timeout=IMPORT_TIMEOUT)
    text = result.stdout + result.stderr
    missing = sorted({line.strip() for line in text.splitlines() if "not found" in line})
    bundled, system, outside = [], [], []
    for line in result.stdout.splitlines():
        match = re.match(r"\s*(\S+) => (/\S+)", line)
        if not match:
            continue
        name, path = match.groups()
        if path.startswith(f"{extension.parent / 'vorla.libs'}/"):
            bundled.append(name)
        elif os.path.realpath(path).startswith(outside_root):
            outside.append(f"{name} => {path}")
        else:
            system.append(name)
    if result.returncode != 0 or missing:
        return report(tag, False, "ldd", f"unresolved: {'; '.join(missing) or tail(text)}")
    if outside:
        return report(tag, False, "ldd", f"resolved outside the root's system libraries: {'; '.join(outside)}")
    return report(
        tag,
        True,
        "ldd",
        f"{len(bundled) + len(system)} libraries resolve; from vorla.libs: {', '.join(bundled) or 'none'}; "
        f"from the root: {', '.join(sorted(system))}",
    )


def free_threaded_on_x(tag, python, work):
    """support/free_threaded.py's checks under a fresh Xvfb: the GIL stays off, two threads, gc, Ctrl+C."""
    with contextlib.ExitStack() as stack:
        try:
            name = stack.enter_context(xvfb(screen=SCREEN, timeout=START_TIMEOUT))
            disp = display.Display(name)
        except (RuntimeError, error.DisplayError, OSError) as failure:
            report(tag, False, "free-threaded Xvfb", one_line(failure))
            return
        stack.callback(disp.close)
        env = dict(base_env(), DISPLAY=name)
        for check, ok, detail in free_threaded.check_all(disp, python, env, work):
            report(tag, ok, f"free-threaded {check}", detail)


def check_x(tag, python, interpreters, work, gl_version=None):
    check_import(tag, python)
    extension = extension_path()
    if extension is None:
        report(tag, False, "ldd", "no installed vorla extension found")
    else:
        check_ldd(tag, extension)
        check_refusals(tag, minor_of(tag), extension, interpreters, work)
    routines_on_x(tag, python, gl_version=gl_version)
    if minor_of(tag).endswith("t"):
        free_threaded_on_x(tag, python, work)


# ---- desktop


def stale_wm_check(tag, disp):
    """Point the root's _NET_SUPPORTING_WM_CHECK at a window that no longer exists."""
    screen = disp.screen()
    window = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth, X.InputOutput)
    window_id = window.id
    screen.root.change_property(disp.intern_atom("_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW, 32, [window_id])
    window.destroy()
    disp.sync()
    try:
        window.get_attributes()
    except error.BadWindow:
        detail = f"root's _NET_SUPPORTING_WM_CHECK names 0x{window_id:x}, which is gone"
        return report(tag, True, "stale-wm set-up", detail)
    return report(tag, False, "stale-wm set-up", f"window 0x{window_id:x} still exists after being destroyed")


def start_weston(work):
    """(weston process, XDG_RUNTIME_DIR, WAYLAND_DISPLAY) of a headless weston."""
    runtime = Path(work) / "xdg-runtime-weston"
    runtime.mkdir(mode=0o700, exist_ok=True)
    log = Path(work) / "weston.log"
    env = dict(base_env(), XDG_RUNTIME_DIR=str(runtime))
    argv = ["weston", "--backend=headless-backend.so", f"--socket={WAYLAND_SOCKET}", "--idle-time=0", f"--log={log}"]
    with open(log, "a") as output:
        weston = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output, stderr=output, env=env)

    def socket():
        if weston.poll() is not None:
            raise RuntimeError(f"weston exited with {weston.returncode} ({tail(log.read_text(errors='replace'))})")
        return (runtime / WAYLAND_SOCKET).is_socket()

    try:
        xwindow.wait_for(socket, START_TIMEOUT, "weston's Wayland socket")
    except (RuntimeError, TimeoutError):
        stop(weston, EXIT_TIMEOUT)
        raise
    return weston, runtime, WAYLAND_SOCKET


def run_on_wayland(env, routine, expect, python, probe, work):
    report_path = Path(work) / f"probe-{routine}.txt"
    report_path.unlink(missing_ok=True)
    env = dict(env, LD_PRELOAD=probe, VORLA_PROBE_FRAMES="5", VORLA_PROBE_REPORT=str(report_path))
    argv = routine_argv(python, routine, f"vorla-check {routine}")
    returncode, stdout, stderr = run_child(argv, env, RUN_TIMEOUT)
    problems = []
    returned, ending = run_outcome(returncode, stderr)
    printed, version = version_line(stdout)
    probe_line = report_path.read_text().strip() if report_path.exists() else ""
    fields = dict(item.split("=", 1) for item in probe_line.split())
    centre = tuple(int(c) for c in fields["centre"].split(",")) if "centre" in fields else None
    if returncode is None:
        problems.append(f"still running after {RUN_TIMEOUT} s")
    if not printed:
        problems.append(version)
    if not probe_line:
        problems.append("no frame was drawn")
    else:
        if fields.get("platform") != "wayland":
            problems.append(f"GLFW platform {fields.get('platform')}, not wayland")
        if centre != expect:
            problems.append(f"centre {colour_name(centre)}, not {colour_name(expect)}")
    if not returned:
        problems.append(ending)
    if problems:
        return False, "; ".join(problems)
    return True, (
        f"native Wayland window, {version}, centre {colour_name(centre)} after {fields['frames']} frames "
        f"at {fields['size']}, closed by the probe, {ending}"
    )


# The longest title one Wayland message carries: 4096 bytes less the request's
# 8-byte header, its 4-byte length and the title's NUL.
WAYLAND_TITLE_LIMIT = 4083


def run_title_on_wayland(env, python, probe, length):
    """A title of `length` bytes opens a window up to the limit; past it the call returns -1 at once."""
    env = dict(env, LD_PRELOAD=probe, VORLA_PROBE_FRAMES="5")
    title = "vorla-check-title-".ljust(length, "t")
    returncode, stdout, stderr = run_child(routine_argv(python, "glfw_black_window", title), env, RUN_TIMEOUT)
    returned = run_outcome(returncode, stderr)[1]
    printed = version_line(stdout)[1] if stdout else "no version line"
    expected = ("returned 0", True) if length <= WAYLAND_TITLE_LIMIT else ("returned -1", False)
    ok = (returned, bool(stdout)) == expected
    return ok, f"{length}-byte title: {returned}, {printed}"


def check_wayland(tag, python, probe, work):
    try:
        weston, runtime, socket = start_weston(work)
    except (RuntimeError, TimeoutError) as failure:
        report(tag, False, "wayland (weston) compositor", str(failure))
        return
    try:
        env = dict(base_env(), XDG_RUNTIME_DIR=str(runtime), WAYLAND_DISPLAY=socket)
        for routine in ROUTINES:
            ok, detail = run_on_wayland(env, routine, CENTRES[routine], python, probe, work)
            report(tag, ok, f"wayland (weston) {routine}", detail)
        for length in (WAYLAND_TITLE_LIMIT, WAYLAND_TITLE_LIMIT + 1):
            ok, detail = run_title_on_wayland(env, python, probe, length)
            report(tag, ok, "wayland (weston) title", detail)
    finally:
        stop(weston, EXIT_TIMEOUT)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("x", "stale-wm", "wayland"))
    parser.add_argument("tag", help="the wheel's ABI tag, cp3X or cp3Xt")
    parser.add_argument("--python", action="append", default=[], metavar="3.X=PATH")
    parser.add_argument("--probe", help="centre_probe.so, for wayland")
    parser.add_argument("--gl-version", help="the GL version the routines must print, for x")
    parser.add_argument("--work", default=tempfile.gettempdir())
    args = parser.parse_args()
    interpreters = dict(item.split("=", 1) for item in args.python)
    python = sys.executable
    if args.mode == "x":
        check_x(args.tag, python, interpreters, args.work, args.gl_version)
    elif args.mode == "stale-wm":
        routines_on_x(args.tag, python, "stale-wm ", stale_wm_check)
    else:
        check_wayland(args.tag, python, args.probe, args.work)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
