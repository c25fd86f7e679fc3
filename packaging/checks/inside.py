"""Runs the wheel checks from inside a root; standard library only.

    python -m checks.inside --stage DIR --work DIR --python 3.X=PATH ... --checks x[,stale-wm] | wayland
        [--gl-version TEXT] [--checks x,old-mesa | old-wayland] [--results FILE]

STAGE holds wheels/ (the wheels under test), deps/ (python-xlib, Pillow and
what they need, downloaded outside) and, for wayland, centre_probe.so. Each
wheel gets a venv of its own interpreter version under WORK, installed without
an index, and check_wheel.py runs in it, as the module checks.check_wheel on
this process's PYTHONPATH (the repository's folder and its packaging/, which
check_wheels.py sets); only the wheels of this root's
machine are taken. A wheel whose interpreter this root lacks is only refused
by the interpreters it has. With --gl-version, the x checks' routines must
print exactly that GL version. old-mesa and old-wayland (check_old_system.py)
run for each wheel installed here, stale-wm and wayland for the desktop
wheel only (DESKTOP_TAG). One line per check, here and in check_wheel.py
alike (report), and with --results one JSON object a line in FILE, which
check_wheels.py counts; exits 1 when any check failed.
"""

import argparse
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ARCHITECTURE_FIELDS = ("name", "debian", "zig_target", "elf", "emulator", "qemu_cpu", "free_threaded_root")


def architectures(table=HERE.parent / "architectures"):
    """The machines packaging/architectures lists, each a dict of its fields by the table's names, "-" as None."""
    rows = []
    for line in Path(table).read_text().splitlines():
        fields = line.split("#", 1)[0].split()
        if fields:
            rows.append(
                {name: None if value == "-" else value for name, value in zip(ARCHITECTURE_FIELDS, fields, strict=True)}
            )
    return tuple(rows)


def glfw_version(script=HERE.parent / "third-party" / "glfw" / "build.sh"):
    """The GLFW release the wheels carry ("3.4"), as GLFW's build pins it."""
    return re.search(r"^GLFW_VERSION=(\S+)$", Path(script).read_text(), re.MULTILINE)[1]


ARCHITECTURES = architectures()
# The end of the wheels' GLFW library's name, which GLFW gives the major.minor (".so.3.4").
GLFW_LIBRARY_SUFFIX = ".so." + ".".join(glfw_version().split(".")[:2])
MACHINES = "|".join(row["name"] for row in ARCHITECTURES)
# The build machine's own architecture, the one no emulator runs.
NATIVE = next(row["name"] for row in ARCHITECTURES if row["emulator"] is None)
WHEEL_NAME = re.compile(
    r"^vorla-(?P<version>[^-]+)-(?P<tag>cp3(?P<minor>\d+))-(?P<abi>cp3\d+(?P<free_threaded>t?))-"
    rf"(?P<platform>manylinux_\d+_\d+_(?P<arch>{MACHINES})(\.manylinux\w+)*)\.whl$"
)
# What no clean root may hold: a compiler, or a GLFW or GLEW package (build-root reads it too).
FORBIDDEN_PACKAGE = re.compile(
    next(line for line in (HERE.parent / "roots" / "forbidden").read_text().splitlines() if line and line[0] != "#")
)
COMPILERS = ("cc", "c++", "gcc", "g++", "cpp", "clang", "clang++", "tcc")
SETUP_TIMEOUT = 180
# An interpreter's start and one import: on two cores shared with the suites
# and the emulated roots, the free-threaded 3.13 took over 30 s.
IMPORT_TIMEOUT = 120
CHECK_TIMEOUT = 300
PIP_OFFLINE = "--no-index --only-binary :all: --no-cache-dir --disable-pip-version-check -q"
# For every wheel installed here.
OLD_SYSTEM_CHECKS = {"old-mesa", "old-wayland"}


def python_tag(role, table=HERE.parent / "pythons"):
    """ "cp312" for the version whose line in packaging/pythons has ROLE role."""
    rows = [line.split("#", 1)[0].split() for line in table.read_text().splitlines()]
    return next("cp" + row[0].replace(".", "") for row in rows if row and row[4] == role)


# The wheel the desktop checks (stale-wm, wayland) run with, x86_64 only: the preferred Python's.
DESKTOP_TAG = python_tag("preferred")
DESKTOP_CHECKS = {"stale-wm", "wayland"}
# What check_wheel.py needs besides the wheel (support.xwindow's imports).
DEPS = ("python-xlib", "Pillow")
VERSIONS_CODE = (
    "import importlib.metadata as m, platform; "
    "print(*(m.version(name) for name in ('vorla', 'python-xlib', 'Pillow')), platform.python_version())"
)
VERSION_CODE = "import sys; sys.stdout.write(sys.version)"
# Where report writes each result as JSON, for this process and the checks it starts.
RESULTS_VARIABLE = "VORLA_CHECK_RESULTS"


# check_wheel.py's lines too: it reports through here.
failures = []


def report(subject, ok, check, detail, **facts):
    """Print one check's line, and write it to the results file when there is one; remember it when it failed."""
    status = "ok" if ok else "FAIL"
    if not ok:
        failures.append(f"{subject} {check}")
    print(f"{subject:<6} {status:<4}  {check}: {detail}", flush=True)
    results = os.environ.get(RESULTS_VARIABLE)
    if results:
        line = json.dumps({"subject": subject, "ok": bool(ok), "check": check, "detail": detail, **facts})
        # One write of one line, appended: the processes writing here never interleave within a line.
        with open(results, "a") as out:
            out.write(line + "\n")
    return ok


def tail(text, lines=3):
    kept = [line.strip() for line in text.strip().splitlines() if line.strip()][-lines:]
    return " | ".join(kept) if kept else "(nothing on stderr)"


def base_env():
    return {"PATH": "/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"}


def run_child(argv, env, timeout, cwd=None):
    """(returncode or None when it had to be killed, stdout, stderr)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen(argv, stdout=out, stderr=err, env=env, cwd=cwd)
        try:
            returncode = child.wait(timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            returncode = None
        out.seek(0)
        err.seek(0)
        return returncode, out.read(), err.read()


def subject_of(abi, machine):
    """How the lines name a wheel: its ABI tag, with its machine unless that is the build machine's."""
    return abi if machine == NATIVE else f"{abi}-{machine}"


def minor_of(subject):
    """ "3.12" for cp312 and cp312-aarch64, "3.13t" for the free-threaded cp313t."""
    minor, free_threaded = re.match(r"cp3(\d+)(t?)", subject).groups()
    return f"3.{minor}{free_threaded}"


def by_version(interpreter):
    """Sort key of a ("3.X" or "3.Xt", path) pair: by minor, each free-threaded build after its GIL one."""
    minor = interpreter[0].split(".")[1]
    return int(minor.rstrip("t")), minor.endswith("t")


def compiled_for(own, other):
    """How the version-mismatch message names the build of a module built for own ("3.12",
    "3.13t") when the interpreter other loads it: PyInit_vorla names the kind of build when
    one of the two is free-threaded."""
    if own.endswith("t"):
        return f"{own[:-1]} free-threading build"
    if other.endswith("t"):
        return f"{own} with the GIL"
    return own


def check_refusals(subject, own, extension, interpreters, work):
    """A copy of the extension and its libraries, imported by each other interpreter here.

    Each root has only some of the supported interpreters; check-wheels counts
    the pairs all roots together refused, from each result's refusal: (machine,
    the module's version, the interpreter's)."""
    with tempfile.TemporaryDirectory(dir=work) as copy:
        # Plain "vorla.so": each interpreter only looks for its own cpython-3X tag besides that.
        shutil.copy2(extension, Path(copy) / "vorla.so")
        libs = extension.parent / "vorla.libs"
        if libs.is_dir():
            shutil.copytree(libs, Path(copy) / "vorla.libs")
        for minor, python in sorted(interpreters.items(), key=by_version):
            if minor == own:
                continue
            check = f"refuses {minor}"
            _, version, _ = run_child([python, "-c", VERSION_CODE], base_env(), IMPORT_TIMEOUT)
            expected = (
                f"ImportError: Python version mismatch: module was compiled for Python {compiled_for(own, minor)}, "
                f"but the interpreter version is incompatible: {version}."
            )
            returncode, _, stderr = run_child([python, "-s", "-c", "import vorla"], base_env(), IMPORT_TIMEOUT, copy)
            got = stderr.rstrip("\n")
            pair = {"refusal": [platform.machine(), own, minor]}
            if returncode == 1 and (got == expected or got.endswith("\n" + expected)):
                report(subject, True, check, expected, **pair)
            elif returncode == 0:
                report(subject, False, check, f"Python {version.split()[0]} imported it", **pair)
            else:
                report(subject, False, check, f"exit {returncode}, last lines: {tail(stderr, 2)}", **pair)


def refusals_of_wheel(subject, own, wheel, interpreters, work):
    """check_refusals for a wheel no interpreter here can install: its extension, unpacked."""
    with tempfile.TemporaryDirectory(dir=work) as unpacked, zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        modules = [name for name in names if re.fullmatch(r"vorla\.cpython-[^/]*\.so", name)]
        if len(modules) != 1:
            return report(subject, False, "unpack", f"{len(modules)} extension modules in {wheel.name}")
        archive.extractall(unpacked, [modules[0], *(name for name in names if name.startswith("vorla.libs/"))])
        check_refusals(subject, own, Path(unpacked) / modules[0], interpreters, work)
        return True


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
    # Debian's interpreters have no pip of their own: pip runs from its wheel.
    has_pip = subprocess.run([interpreter, "-c", "import pip"], capture_output=True, timeout=SETUP_TIMEOUT)
    own_pip = has_pip.returncode == 0
    pip = [interpreter, "-m", "pip"] if own_pip else [interpreter, f"{next(deps.glob('pip-*.whl'))}/pip"]
    pip += ["--python", python, "install", *PIP_OFFLINE.split(), "--find-links", str(deps)]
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


def run_checks(tag, python, mode, arguments, module="check_wheel"):
    """checks.module in the wheel's venv, on this process's import path (PYTHONPATH), its lines passed
    through as they come."""
    argv = [python, "-m", f"checks.{module}", mode, tag, *arguments]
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
        return report(tag, False, f"{mode} checks", f"{module}.py exited with {child.returncode}")
    return child.returncode == 0


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stage", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--python", action="append", default=[], metavar="3.X=PATH")
    parser.add_argument("--checks", default="x")
    parser.add_argument("--gl-version")
    parser.add_argument("--results", help="the file each result is appended to, as a line of JSON")
    args = parser.parse_args()
    args.wanted = set(args.checks.split(","))
    args.interpreters = dict(item.split("=", 1) for item in args.python)
    return args


def modes_for(tag, wanted):
    """The checks of wanted that run for the wheel with interpreter tag `tag`, in their order."""
    modes = [mode for mode in ("x", "stale-wm", "wayland") if mode in wanted and (mode == "x" or tag == DESKTOP_TAG)]
    return modes + sorted(wanted & OLD_SYSTEM_CHECKS)


def check_installed(subject, python, mode, args):
    """One mode's checks for the wheel installed in the venv of python."""
    work = f"--work={args.work}"
    if mode == "x":
        gl_version = [f"--gl-version={args.gl_version}"] if args.gl_version else []
        return run_checks(subject, python, mode, [*(f"--python={item}" for item in args.python), *gl_version, work])
    if mode == "wayland":
        return run_checks(subject, python, mode, [f"--probe={args.stage / 'centre_probe.so'}", work])
    if mode in OLD_SYSTEM_CHECKS:
        return run_checks(subject, python, mode, [work], "check_old_system")
    return run_checks(subject, python, mode, [work])


def check_wheel_here(wheel, match, args):
    """Every wanted check of one wheel of this machine: (all passed?, the modes that ran)."""
    tag, minor = match["tag"], f"3.{match['minor']}{match['free_threaded']}"
    machine = match["arch"]
    subject = subject_of(match["abi"], machine)
    modes = modes_for(tag, args.wanted)
    if not modes:
        return True, []
    print(f"== {wheel.name}", flush=True)
    started = time.monotonic()
    ok = True
    if match["abi"] not in (tag, f"{tag}t"):
        ok = report(subject, False, "name", f"ABI tag {match['abi']} does not match {tag}")
    if minor not in args.interpreters:
        # Installed and run where its interpreter is; here only refused.
        if "x" in args.wanted:
            ok &= refusals_of_wheel(subject, minor, wheel, args.interpreters, args.work)
        return ok, []
    python = setup(subject, args.interpreters[minor], wheel, args.stage / "deps", args.work)
    if python is None:
        return False, []
    for mode in modes:
        ok &= check_installed(subject, python, mode, args)
    print(f"{subject:<6} took {time.monotonic() - started:.1f} s", flush=True)
    return ok, modes


def main():
    args = parse_args()
    if args.results:
        os.environ[RESULTS_VARIABLE] = str(args.results)
    args.work.mkdir(parents=True, exist_ok=True)
    all_ok = check_root() if "x" in args.wanted else True
    wheels = sorted((args.stage / "wheels").glob("*.whl"))
    machine = platform.machine()
    ran = set()
    for wheel in wheels:
        match = WHEEL_NAME.match(wheel.name)
        if not match:
            expected = "vorla-<ver>-cp3X-cp3X[t]-manylinux_2_NN_<arch>.whl"
            all_ok &= report("wheel", False, "name", f"{wheel.name} is not {expected}")
        elif match["arch"] == machine:
            ok, modes = check_wheel_here(wheel, match, args)
            all_ok &= ok
            ran |= set(modes)
    all_ok &= not failures
    if not wheels:
        all_ok &= report("wheel", False, "found", f"no wheels in {args.stage / 'wheels'}")
    if args.wanted & OLD_SYSTEM_CHECKS and not ran & OLD_SYSTEM_CHECKS:
        checks = ", ".join(sorted(args.wanted & OLD_SYSTEM_CHECKS))
        detail = f"no {machine} wheel for Python {', '.join(args.interpreters)} to run them with"
        all_ok &= report("wheel", False, checks, detail)
    if args.wanted & DESKTOP_CHECKS and not any(f"-{DESKTOP_TAG}-" in w.name and machine in w.name for w in wheels):
        all_ok &= report(DESKTOP_TAG, False, "desktop", f"no {DESKTOP_TAG} wheel to run the desktop checks with")
    sys.exit(0 if all_ok else 1)


if __name__ == "__main__":
    main()
