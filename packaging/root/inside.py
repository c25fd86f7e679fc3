"""Runs the wheel checks from inside the clean root; standard library only.

    python inside.py --stage DIR --work DIR --python 3.X=PATH ... --checks x[,stale-wm] | wayland [--compositor weston|sway]

STAGE holds wheels/ (the wheels under test), deps/ (python-xlib and what it
needs, downloaded outside) and, for wayland, centre_probe.so. Each wheel gets a
venv of its own interpreter version under WORK, installed without an index,
and check_wheel.py runs in it. Lines are those of check_wheel.py; exits 1 when
any check failed.
"""

import argparse
import importlib.util
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
WHEEL_NAME = re.compile(
    r"^vorla-(?P<version>[^-]+)-(?P<tag>cp3(?P<minor>\d+))-(?P<abi>cp3\d+)-"
    r"(?P<platform>manylinux_\d+_\d+_x86_64(\.manylinux\w+)*)\.whl$"
)
FORBIDDEN_PACKAGE = re.compile(r"^(gcc|g\+\+|cpp|clang|tcc|cc|c\+\+)(-[0-9.]+)?$|^libglfw|^libglew")
COMPILERS = ("cc", "c++", "gcc", "g++", "cpp", "clang", "clang++", "tcc")
SETUP_TIMEOUT = 180
CHECK_TIMEOUT = 300


def load_check_wheel():
    spec = importlib.util.spec_from_file_location("check_wheel", HERE / "check_wheel.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


checks = load_check_wheel()
report = checks.report


def check_root():
    """Nothing in the root could build or stand in for the wheels' GLFW and GLEW."""
    listed = subprocess.run(["dpkg-query", "-W", "-f", "${binary:Package}\n"], capture_output=True, text=True).stdout
    packages = [line.split(":")[0] for line in listed.splitlines()]
    forbidden = [name for name in packages if FORBIDDEN_PACKAGE.search(name)]
    compilers = [name for name in COMPILERS if shutil.which(name, path="/usr/local/bin:/usr/bin:/bin")]
    libraries = sorted(
        str(path)
        for directory in ("/usr/lib", "/lib", "/usr/local/lib")
        for pattern in ("**/libglfw*", "**/libGLEW*")
        for path in Path(directory).glob(pattern)
    )
    problems = forbidden + compilers + libraries
    if problems:
        return report("root", False, "clean", f"holds {', '.join(problems)}")
    return report("root", True, "clean", f"{len(packages)} packages; no compiler, no GLFW or GLEW package or library")


def setup(tag, interpreter, wheel, deps, work):
    """The venv for one wheel with the wheel and python-xlib installed; None when that failed."""
    venv = Path(work) / f"venv-{tag}"
    started = time.monotonic()
    made = subprocess.run([interpreter, "-m", "venv", "--clear", str(venv)], capture_output=True, text=True,
                          timeout=SETUP_TIMEOUT)
    if made.returncode != 0:
        report(tag, False, "install", f"no venv: {checks.tail(made.stderr)}")
        return None
    python = str(venv / "bin" / "python")
    installed = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--find-links", str(deps), "--only-binary", ":all:",
         "--no-cache-dir", "--disable-pip-version-check", "-q", str(wheel), "python-xlib"],
        capture_output=True, text=True, timeout=SETUP_TIMEOUT,
    )
    if installed.returncode != 0:
        report(tag, False, "install", f"pip refused: {checks.tail(installed.stderr + installed.stdout)}")
        return None
    versions = subprocess.run(
        [python, "-c", "import importlib.metadata as m, platform; "
                       "print(m.version('vorla'), m.version('python-xlib'), platform.python_version())"],
        capture_output=True, text=True, timeout=SETUP_TIMEOUT,
    ).stdout.split()
    vorla, xlib, python_version = versions if len(versions) == 3 else ("?", "?", "?")
    report(tag, True, "install", f"vorla {vorla} + python-xlib {xlib} into a Python {python_version} venv, "
                                 f"no index, {time.monotonic() - started:.1f} s")
    return python


def run_checks(tag, python, mode, arguments):
    """check_wheel.py in the wheel's venv, its lines passed through as they come."""
    argv = [python, str(HERE / "check_wheel.py"), mode, tag, *arguments]
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    watchdog = threading.Timer(CHECK_TIMEOUT, child.kill)
    watchdog.start()
    failed = False
    try:
        for line in child.stdout:
            print(line, end="", flush=True)
            failed |= line.split()[1:2] == ["FAIL"]
        child.wait()
    finally:
        watchdog.cancel()
    if child.returncode == -signal.SIGKILL:
        return report(tag, False, f"{mode} checks", f"still running after {CHECK_TIMEOUT} s, killed")
    if child.returncode != 0 and not failed:
        return report(tag, False, f"{mode} checks", f"check_wheel.py exited with {child.returncode}")
    return child.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stage", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--python", action="append", default=[], metavar="3.X=PATH")
    parser.add_argument("--checks", default="x")
    parser.add_argument("--compositor", default="weston", help="for the wayland checks: weston or sway")
    args = parser.parse_args()
    wanted = set(args.checks.split(","))
    interpreters = dict(item.split("=", 1) for item in args.python)
    args.work.mkdir(parents=True, exist_ok=True)
    all_ok = True
    if "x" in wanted:
        all_ok &= check_root()

    wheels = sorted((args.stage / "wheels").glob("*.whl"))
    for wheel in wheels:
        match = WHEEL_NAME.match(wheel.name)
        if not match:
            all_ok &= report("wheel", False, "name", f"{wheel.name} is not vorla-<ver>-cp3X-cp3X-manylinux_2_NN_x86_64.whl")
            continue
        tag, minor = match["tag"], f"3.{match['minor']}"
        if "x" not in wanted and tag != "cp312":
            continue
        print(f"== {wheel.name}", flush=True)
        started = time.monotonic()
        if match["abi"] != tag:
            all_ok &= report(tag, False, "name", f"ABI tag {match['abi']} does not match {tag}")
        if minor not in interpreters:
            all_ok &= report(tag, False, "install", f"no Python {minor} interpreter to install it into")
            continue
        python = setup(tag, interpreters[minor], wheel, args.stage / "deps", args.work)
        if python is None:
            all_ok = False
            continue
        if "x" in wanted:
            all_ok &= run_checks(tag, python, "x", [f"--python={item}" for item in args.python] + [f"--work={args.work}"])
        if "stale-wm" in wanted and tag == "cp312":
            all_ok &= run_checks(tag, python, "stale-wm", [f"--work={args.work}"])
        if "wayland" in wanted and tag == "cp312":
            all_ok &= run_checks(tag, python, "wayland", [f"--probe={args.stage / 'centre_probe.so'}",
                                                          f"--work={args.work}", f"--compositor={args.compositor}"])
        print(f"{tag:<6} took {time.monotonic() - started:.1f} s", flush=True)
    if not wheels:
        all_ok &= report("wheel", False, "found", f"no wheels in {args.stage / 'wheels'}")
    if ("wayland" in wanted or "stale-wm" in wanted) and not any("-cp312-" in w.name for w in wheels):
        all_ok &= report("cp312", False, "desktop", "no cp312 wheel to run the desktop checks with")
    sys.exit(0 if all_ok else 1)


if __name__ == "__main__":
    main()
