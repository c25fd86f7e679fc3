"""Runs the wheel checks from inside the clean root; standard library only.

    python inside.py --stage DIR --work DIR --python 3.X=PATH ... --checks x[,stale-wm] | wayland

STAGE holds wheels/ (the wheels under test), deps/ (python-xlib, Pillow and
what they need, downloaded outside) and, for wayland, centre_probe.so. Each
wheel gets a venv of its own interpreter version under WORK, installed without
an index, and check_wheel.py runs in it. One line per check, here and in
check_wheel.py alike (report); exits 1 when any check failed.
"""

import argparse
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
PIP_OFFLINE = "--no-index --only-binary :all: --no-cache-dir --disable-pip-version-check -q"
# What check_wheel.py needs besides the wheel (support.xwindow's imports).
DEPS = ("python-xlib", "Pillow")
VERSIONS_CODE = (
    "import importlib.metadata as m, platform; "
    "print(*(m.version(name) for name in ('vorla', 'python-xlib', 'Pillow')), platform.python_version())"
)


# check_wheel.py's lines too: it reports through here.
failures = []


def report(subject, ok, check, detail):
    """Print one check's line; remember it when it failed."""
    status = "ok" if ok else "FAIL"
    if not ok:
        failures.append(f"{subject} {check}")
    print(f"{subject:<6} {status:<4}  {check}: {detail}", flush=True)
    return ok


def tail(text, lines=3):
    kept = [line.strip() for line in text.strip().splitlines() if line.strip()][-lines:]
    return " | ".join(kept) if kept else "(nothing on stderr)"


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
    """The venv for one wheel with the wheel, python-xlib and Pillow installed; None when that failed."""
    venv = Path(work) / f"venv-{tag}"
    started = time.monotonic()
    # The interpreter's own pip installs into the venv: seeding the venv with a
    # pip of its own would take most of the time this step takes.
    made = subprocess.run(
        [interpreter, "-m", "venv", "--clear", "--without-pip", str(venv)],
        capture_output=True,
        text=True,
        timeout=SETUP_TIMEOUT,
    )
    if made.returncode != 0:
        report(tag, False, "install", f"no venv: {tail(made.stderr)}")
        return None
    python = str(venv / "bin" / "python")
    pip = [interpreter, "-m", "pip", "--python", python, "install", *PIP_OFFLINE.split(), "--find-links", str(deps)]
    installed = subprocess.run([*pip, str(wheel), *DEPS], capture_output=True, text=True, timeout=SETUP_TIMEOUT)
    if installed.returncode != 0:
        report(tag, False, "install", f"pip refused: {tail(installed.stderr + installed.stdout)}")
        return None
    versions = subprocess.run(
        [python, "-c", VERSIONS_CODE], capture_output=True, text=True, timeout=SETUP_TIMEOUT
    ).stdout.split()
    vorla, xlib, pillow, python_version = versions if len(versions) == 4 else ("?",) * 4
    took = time.monotonic() - started
    detail = f"vorla {vorla} + python-xlib {xlib} + Pillow {pillow} into a Python {python_version} venv"
    report(tag, True, "install", f"{detail}, no index, {took:.1f} s")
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
            expected = "vorla-<ver>-cp3X-cp3X-manylinux_2_NN_x86_64.whl"
            all_ok &= report("wheel", False, "name", f"{wheel.name} is not {expected}")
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
            interpreter_args = [f"--python={item}" for item in args.python]
            all_ok &= run_checks(tag, python, "x", [*interpreter_args, f"--work={args.work}"])
        if "stale-wm" in wanted and tag == "cp312":
            all_ok &= run_checks(tag, python, "stale-wm", [f"--work={args.work}"])
        if "wayland" in wanted and tag == "cp312":
            probe = args.stage / "centre_probe.so"
            all_ok &= run_checks(tag, python, "wayland", [f"--probe={probe}", f"--work={args.work}"])
        print(f"{tag:<6} took {time.monotonic() - started:.1f} s", flush=True)
    if not wheels:
        all_ok &= report("wheel", False, "found", f"no wheels in {args.stage / 'wheels'}")
    if ("wayland" in wanted or "stale-wm" in wanted) and not any("-cp312-" in w.name for w in wheels):
        all_ok &= report("cp312", False, "desktop", "no cp312 wheel to run the desktop checks with")
    sys.exit(0 if all_ok else 1)


if __name__ == "__main__":
    main()
