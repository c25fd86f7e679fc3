"""Proves each repaired manylinux wheel in DIST_DIR installs and draws on clean Debian roots.

    bash scripts/check-wheels [--desktop] [DIST_DIR]      (DIST_DIR: dist/ by default)

The roots have no compiler and no GLFW or GLEW. Per wheel whose interpreter a
root has: a venv of that interpreter without a package index, ldd of the
installed extension, and every routine opening, drawing and closing on a
fresh Xvfb (inside.py and check_wheel.py, in the root). The x86_64 wheels up
to cp313 run with pyenv's interpreters in a Debian 12 root, cp314 and up with
Debian's own in a sid root; the aarch64 wheels run emulated in arm64 roots of
bookworm, trixie and sid with their own interpreters. Every wheel is read as
a file too (check_static.py), which is all the aarch64 ones without a Debian
arm64 interpreter get. The free-threaded wheels (cp313t) run with the
interpreters packaging/cpython/free-threaded.sh builds, the x86_64 one in the
Debian 12 root and the arm64 one in the trixie root, and also pass
support/free_threaded.py's checks: the GIL stays off, two threads, gc.collect
during a run, Ctrl+C. The version gate: every wheel's extension refuses, with
the version-mismatch ImportError, every other interpreter of its architecture
in every root, the free-threaded ones included.

Debian 11 runs the x86_64 cp313 wheel with a CPython 3.13 built there
(packaging/cpython/bullseye.sh): the routines print its llvmpipe's GL
version, and sizes past that llvmpipe's fixed tile bins are refused with -1
while the process goes on (check_old_system.py).

--desktop adds, for the x86_64 desktop wheel (inside.DESKTOP_TAG): the
routines as native Wayland clients of a headless weston (in a root with
weston added), and on Xvfb with a stale _NET_SUPPORTING_WM_CHECK on the root
window; for cp313 on Debian 11, a routine with weston's WAYLAND_DISPLAY set
beside DISPLAY goes to X11, past libwayland 1.18.

One line per check. Each check in a root is also written as JSON to a results
file of its run, which the gate and the summary count. Nothing stays mounted,
registered or running: each run is checked for that at the end. Exits 0 when
every check passed, 1 when one failed or no wheel was found, 2 on bad
arguments or without root, 130 on Ctrl+C and 143 on SIGTERM.

Run by scripts/check-wheels, which installs the Debian packages it needs and
runs it in the wheel group's environment (auditwheel, pip) as the module
checks.check_wheels, with the project's folder and packaging/ on PYTHONPATH;
VORLA_LOCKED_PIP is the locked pip's requirement line. Needs root (mmdebstrap, bwrap, user
namespaces), the pyenv interpreters for the x86_64 wheels Debian's sid lacks,
and network to Debian's archive and PyPI the first time. The roots are cached
beside $VORLA_ROOT (default /var/tmp/vorla-root), see packaging/roots/build-root.
"""

import argparse
import fcntl
import functools
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from checks.inside import ARCHITECTURES, NATIVE, WHEEL_NAME, failures, minor_of, report, subject_of
from roots.requirements_for import download_tags, lines_for
from support import interpreters
from support.facts import FREE_THREADED, SUPPORTED

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parents[1]
ROOTS = PROJECT / "packaging" / "roots"

# The root each architecture's free-threaded interpreters run in; roots of the
# build machine's own architecture whose interpreters run wheels: the others
# bring pyenv's (clean, desktop) or one built there (bullseye).
# The root each machine's free-threaded wheels run in (packaging/architectures).
FREE_THREADED_ROOT = {row["name"]: row["free_threaded_root"] for row in ARCHITECTURES}
OWN_INTERPRETER_ROOTS = ("sid",)
# What Debian 11's llvmpipe (Mesa 20.3.5) reports, in the bullseye roots.
BULLSEYE_GL_VERSION = "3.1 Mesa 20.3.5"
# What check_wheel.py needs besides the wheel: python-xlib and Pillow
# (support.xwindow), the demo group, as its lock pins it.
DEPS = PROJECT / "locks" / "requirements.demo.txt"
PIP_LOCK = PROJECT / "locks" / "pylock.pip.toml"
SETUP_LOG = PROJECT / "build" / "setup.log"
PYENV_VERSIONS = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
WORK_INSIDE = "/tmp/vorla-check"
# What inside.py, and the checks it runs in the venvs, run with in a root, on
# top of enter's clean environment (env -i): the import path this process was
# started with (scripts/env.sh's CHECKS_ENV: the repository's folder and its
# packaging/, bound in at the same paths), and not the folder it starts in
# (PYTHONSAFEPATH). -I would ignore PYTHONPATH; inside.py runs with -s
# instead, so the user's site-packages stays out too.
INSIDE_ENV = ["PYTHONDONTWRITEBYTECODE=1", f"PYTHONPATH={os.environ['PYTHONPATH']}", "PYTHONSAFEPATH=1"]
# Each child is ended with SIGTERM, and this long after with SIGKILL.
STOP_TIMEOUT = 10

children = []


# Where build-root keeps each root, as support/common.sh says.
root_dir = functools.cache(interpreters.root_dir)


def roots_table():
    """{name: Debian architecture} of packaging/roots/roots, in its order."""
    rows = (line.split("#", 1)[0].split() for line in (ROOTS / "roots").read_text().splitlines())
    return {fields[0]: fields[1] for fields in rows if fields}


def emulated_roots(arch):
    """The roots of an emulated architecture: each runs its wheels with its own interpreters."""
    debian = next(row["debian"] for row in ARCHITECTURES if row["name"] == arch)
    return [name for name, of in roots_table().items() if of == debian]


def start(argv, **options):
    """A child in a session of its own, so that the cleanup can end it with all it started."""
    child = subprocess.Popen([str(part) for part in argv], start_new_session=True, **options)
    children.append(child)
    return child


def finish(child):
    returncode = child.wait()
    children.remove(child)
    return returncode


def signal_group(child, number):
    """The signal to every process of the child's session, which may outlive the child itself."""
    try:
        os.killpg(child.pid, number)
    except ProcessLookupError:
        pass


def stop_children():
    """Every child not waited for yet, ended with all it started: SIGTERM, then SIGKILL."""
    for child in children:
        signal_group(child, signal.SIGTERM)
    deadline = time.monotonic() + STOP_TIMEOUT
    for child in children:
        try:
            child.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            signal_group(child, signal.SIGKILL)
            child.wait()
    children.clear()


def output_of(argv):
    """A child's stdout, its stderr passed through; None when it failed."""
    child = start(argv, stdout=subprocess.PIPE, text=True)
    stdout, _ = child.communicate()
    return stdout.strip() if finish(child) == 0 else None


def quietly(what, argv):
    """argv with its output in build/setup.log; when it fails, its last lines on stderr."""
    SETUP_LOG.parent.mkdir(parents=True, exist_ok=True)
    with open(SETUP_LOG, "a") as log:
        log.write(f"== {what}: {' '.join(map(str, argv))}\n")
        log.flush()
        begin = log.tell()
        returncode = finish(start(argv, stdout=log, stderr=subprocess.STDOUT))
    if returncode != 0:
        with open(SETUP_LOG) as log:
            log.seek(begin)
            last = log.read().splitlines()[-15:]
        print(f"{what} failed; the end of its output (all of it is in {SETUP_LOG}):", file=sys.stderr)
        print("\n".join(f"    {line}" for line in last), file=sys.stderr)
        raise SystemExit(1)


def own_pythons(root):
    """{"3.X": "/usr/bin/python3.X"} for each supported Python the root has."""
    return {
        version: f"/usr/bin/python{version}"
        for version in SUPPORTED
        if os.access(root_dir(root) / f"usr/bin/python{version}", os.X_OK)
    }


def parse_args():
    parser = argparse.ArgumentParser(
        prog="scripts/check-wheels", usage="bash scripts/check-wheels [--desktop] [DIST_DIR]"
    )
    parser.add_argument("--desktop", action="store_true")
    parser.add_argument("dist", nargs="?", type=Path, default=PROJECT / "dist")
    args = parser.parse_args()
    args.dist = args.dist.resolve()
    return args


def find_wheels(dist):
    """{architecture: [wheel, ...]} for each architecture with wheels in dist."""
    found = {row["name"]: sorted(dist.glob(f"vorla-*_{row['name']}.whl")) for row in ARCHITECTURES}
    return {arch: wheels for arch, wheels in found.items() if wheels}


def free_threaded_pythons(wheels):
    """{architecture: {"3.13t": path}}: the free-threaded interpreters, built or found current,
    for each architecture with a root to run them in."""
    found = {}
    for arch in [arch for arch in wheels if FREE_THREADED_ROOT[arch]]:
        found[arch] = {}
        for version in FREE_THREADED:
            arch_args = [] if arch == NATIVE else ["--arch", arch]
            python = output_of(["bash", PROJECT / "packaging/cpython/free-threaded.sh", version, *arch_args])
            if python:
                found[arch][f"{version}t"] = python
            else:
                report(
                    f"cp{version.replace('.', '')}t", False, "install", f"no free-threaded Python {version} for {arch}"
                )
    return found


def pyenv_pythons():
    """{"3.X": path} of pyenv's interpreters, for the supported versions no root of OWN_INTERPRETER_ROOTS has."""
    debian_has = {version for root in OWN_INTERPRETER_ROOTS for version in own_pythons(root)}
    found = {}
    for version in SUPPORTED:
        if version in debian_has:
            continue
        python = interpreters.pyenv_python(version)
        if python:
            # Bound in at its own path, which a pyenv build runs only from.
            found[version] = str(Path(python).parent.resolve() / Path(python).name)
        else:
            report(
                f"cp{version.replace('.', '')}", False, "install", f"no pyenv Python {version} under {PYENV_VERSIONS}"
            )
    return found


def download(wheels, stage):
    """The demo group for every interpreter and machine, and the locked pip, in the roots' wheel cache.

    pip inside the roots cannot check certificates: fetch outside, checked
    against the locks, and install offline inside. Debian's interpreters have
    no pip: they run pip from its wheel. pip reads the lock's markers for the
    Python it runs on, so each version's downloads take the lines that apply
    to that version (requirements_for.py)."""
    deps = Path(f"{root_dir('clean')}-wheels")
    targets = [(version, arch) for version in [*SUPPORTED, *(f"{v}t" for v in FREE_THREADED)] for arch in wheels]
    digest = hashlib.sha256(DEPS.read_bytes() + PIP_LOCK.read_bytes()).hexdigest()
    wanted = f"{digest} for {' '.join(f'{version}/{arch}' for version, arch in targets)}"
    stamp = deps / ".requirement"
    if stamp.is_file() and stamp.read_text().strip() == wanted:
        return deps
    shutil.rmtree(deps, ignore_errors=True)
    pip = [sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check", "--require-hashes"]
    for version, arch in targets:
        requirements = stage / f"demo-{version}-{arch}.txt"
        requirements.write_text("".join(f"{line}\n" for line in lines_for(DEPS, version.removesuffix("t"))))
        argv = [*pip, *download_tags(version, arch), "-d", deps, "-r", requirements]
        quietly(f"downloading the demo group for {version}/{arch}", argv)
    (stage / "pip.txt").write_text(os.environ["VORLA_LOCKED_PIP"] + "\n")
    argv = [*pip, "--only-binary", ":all:", "--no-deps", "-d", deps, "-r", stage / "pip.txt"]
    quietly("downloading the locked pip", argv)
    stamp.write_text(wanted + "\n")
    return deps


def one_run(name, checks, pythons, driver=None, binds=(), extra=()):
    """A run of inside.py in root name: its interpreters ({"3.X": path}), the newest the driver unless given."""
    newest = max(pythons, key=lambda version: (int(version.split(".")[1].rstrip("t")), version), default=None)
    return {
        "name": name,
        "checks": checks,
        "pythons": pythons,
        "driver": driver or (pythons[newest] if newest else None),
        "binds": list(binds),
        "extra": list(extra),
    }


def free_threaded_in(name, arch, free_threaded):
    """arch's free-threaded interpreters, if root name is where they run."""
    return free_threaded.get(arch, {}) if FREE_THREADED_ROOT.get(arch) == name else {}


def native_runs(desktop, pyenv, free_threaded, bullseye):
    """The runs on the build machine's own architecture, one after another."""
    clean = {**pyenv, **free_threaded_in("clean", NATIVE, free_threaded)}
    # pyenv's newest runs inside.py in the Debian 12 roots, whose own Python is none of ours.
    driver = pyenv[max(pyenv, key=lambda version: int(version.split(".")[1]))] if pyenv else None
    runs = [one_run("clean", "x,stale-wm" if desktop else "x", clean, driver)]
    if desktop:
        runs.append(one_run("desktop", "wayland", clean, driver))
    for name in OWN_INTERPRETER_ROOTS:
        runs.append(one_run(name, "x", {**own_pythons(name), **free_threaded_in(name, NATIVE, free_threaded)}))
    if bullseye:
        version = bullseye.rsplit("/python", 1)[1]
        prefix = [bullseye.rsplit("/bin/", 1)[0]]
        gl_version = ["--gl-version", BULLSEYE_GL_VERSION]
        runs.append(one_run("bullseye", "x,old-mesa", {version: bullseye}, binds=prefix, extra=gl_version))
        if desktop:
            runs.append(one_run("bullseye-desktop", "old-wayland", {version: bullseye}, binds=prefix))
    return runs


def emulated_runs(arch, free_threaded):
    """The runs of an emulated architecture, one per root, side by side."""
    runs = []
    for name in emulated_roots(arch):
        runs.append(one_run(name, "x", {**own_pythons(name), **free_threaded_in(name, arch, free_threaded)}))
    return runs


def command(run, stage, binds):
    """enter's command line for a run: inside.py with enter's namespaces, nothing outlives it, no mount stays."""
    argv = ["bash", ROOTS / "enter", root_dir(run["name"]), "--bind", PROJECT, "--bind", stage]
    argv += ["--bind-rw", stage / "results"]
    for directory in [*binds, *run["binds"]]:
        argv += ["--bind", directory]
    argv += ["--", "env", *INSIDE_ENV, run["driver"], "-s", "-m", "checks.inside"]
    argv += ["--stage", stage, "--work", WORK_INSIDE]
    for version, python in run["pythons"].items():
        argv += ["--python", f"{version}={python}"]
    return [*argv, *run["extra"], "--checks", run["checks"], "--results", stage / "results" / f"{run['name']}.jsonl"]


def read_results(path):
    if not path.is_file():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def check_run(name, returncode, results):
    """A run that ended badly without a failed check of its own to say so (enter or the interpreter failed)."""
    if returncode != 0 and all(result["ok"] for result in results):
        report("run", False, name, f"ended with {returncode}, and no check failed")


def run_all(runs, stage, binds):
    """Every run, the emulated ones side by side into logs of their own, each shown when it ends,
    while the static checks and the native runs go by on the screen; every result."""
    results_of = {run["name"]: stage / "results" / f"{run['name']}.jsonl" for run in runs}
    logs = {}
    for run in (run for run in runs if run.get("emulated")):
        logs[run["name"]] = open(stage / f"log-{run['name']}", "w+")
        run["child"] = start(command(run, stage, binds), stdout=logs[run["name"]], stderr=subprocess.STDOUT)
    static_results = stage / "results" / "static.jsonl"
    env = dict(os.environ, VORLA_CHECK_RESULTS=str(static_results))
    staged = sorted((stage / "wheels").glob("*.whl"))
    returncode = finish(start([sys.executable, "-m", "checks.check_static", *staged], env=env))
    check_run("static", returncode, read_results(static_results))
    for run in (run for run in runs if not run.get("emulated")):
        check_run(run["name"], finish(start(command(run, stage, binds))), read_results(results_of[run["name"]]))
    for run in (run for run in runs if run.get("emulated")):
        returncode = finish(run["child"])
        logs[run["name"]].seek(0)
        sys.stdout.write(logs[run["name"]].read())
        sys.stdout.flush()
        logs.pop(run["name"]).close()
        check_run(run["name"], returncode, read_results(results_of[run["name"]]))
    return [result for path in [static_results, *results_of.values()] for result in read_results(path)]


def check_gate(arch, wheels, interpreters, results):
    """Each wheel's extension against each interpreter of its machine but its own, over all roots."""
    own = [minor_of(WHEEL_NAME.match(wheel.name)["abi"]) for wheel in wheels]
    expected = {(arch, mine, other) for mine in own for other in interpreters if other != mine}
    # Each pair once: Debian 11's 3.13 refuses the wheels the clean root's 3.13 refuses too.
    refused = {tuple(result["refusal"]) for result in results if result["ok"] and "refusal" in result} & expected
    detail = (
        f"{len(refused)} of {len(expected)} ordered pairs refused ({len(own)} wheels, Pythons {' '.join(interpreters)})"
    )
    missing = sorted(expected - refused)
    if missing:
        detail += "; not refused: " + ", ".join(f"{mine} by {other}" for _, mine, other in missing[:6])
    report("gate", not missing, arch, detail)


def roots_pattern():
    return re.compile(rf"^{re.escape(str(root_dir('clean')))}(-[a-z0-9-]+)?(/|$)")


def check_left_behind():
    """bwrap's and emulate's mounts and processes go with their namespaces, and the
    emulation is registered only in emulate's: nothing of them may be left here."""
    pattern = roots_pattern()
    mounts = [line.split()[4] for line in Path("/proc/self/mountinfo").read_text().splitlines()]
    left = [point for point in mounts if pattern.match(point)]
    report("mounts", not left, "left behind", " ".join(left) or f"none under {root_dir('clean')}*")
    running = set()
    for link in Path("/proc").glob("[0-9]*/root"):
        try:
            target = os.readlink(link)
        except OSError:
            continue
        if pattern.match(target):
            running.add(target)
    report("running", not running, "processes left in roots", " ".join(sorted(running)) or "none in any root")
    registered = [f"vorla-{row['name']}" for row in ARCHITECTURES if row["emulator"]]
    left = [name for name in registered if Path("/proc/sys/fs/binfmt_misc", name).exists()]
    report("binfmt", not left, "the host's binfmt_misc", f"{' '.join(left)} registered" if left else "nothing of ours")


def prepare(args, wheels, stage):
    """The roots, interpreters and downloads the runs need, staged: (runs, binds, free-threaded interpreters)."""
    wanted = []
    if NATIVE in wheels:
        wanted += ["clean", *OWN_INTERPRETER_ROOTS, "bullseye", "bullseye-build"]
        wanted += ["desktop", "bullseye-desktop"] if args.desktop else []
    for arch in [arch for arch in wheels if arch != NATIVE]:
        wanted += emulated_roots(arch)
    if finish(start(["bash", ROOTS / "build-root", *wanted])) != 0:
        raise SystemExit(1)
    # Debian 11 has no supported Python and cannot run pyenv's (glibc 2.31): one
    # built there, cached; before the roots' lock is taken, as it may make bullseye-build.
    bullseye = None
    if NATIVE in wheels:
        bullseye = output_of(["bash", PROJECT / "packaging/cpython/bullseye.sh"])
        if not bullseye:
            report("bullseye", False, "Python", "packaging/cpython/bullseye.sh failed")
    free_threaded = free_threaded_pythons(wheels)
    pyenv = pyenv_pythons() if NATIVE in wheels else {}
    # Interpreters from outside, bound read-only at their own paths: pyenv's builds only run from there.
    binds = [Path(python).parents[1] for found in [pyenv, *free_threaded.values()] for python in found.values()]
    deps = download(wheels, stage)
    for folder in ("wheels", "deps", "results"):
        (stage / folder).mkdir()
    for wheel in (wheel for found in wheels.values() for wheel in found):
        shutil.copy2(wheel, stage / "wheels")
    for wheel in deps.glob("*.whl"):
        shutil.copy2(wheel, stage / "deps")
    if args.desktop:
        probe = ["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-o", stage / "centre_probe.so"]
        quietly("building centre_probe.so", [*probe, HERE / "centre_probe.c", "-ldl"])
    runs = native_runs(args.desktop, pyenv, free_threaded, bullseye) if NATIVE in wheels else []
    for arch in [arch for arch in wheels if arch != NATIVE]:
        runs += [dict(run, emulated=arch) for run in emulated_runs(arch, free_threaded)]
    for run in [run for run in runs if not run["driver"]]:
        report("run", False, run["name"], "no interpreter to run the checks with")
        runs.remove(run)
    return runs, binds, free_threaded


def check_all(args, wheels, stage):
    runs, binds, free_threaded = prepare(args, wheels, stage)
    # Checks hold the roots' lock shared while they use the roots; only a rebuild waits for them.
    with open(f"{root_dir('clean')}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        results = run_all(runs, stage, binds)
    for arch, found in wheels.items():
        # The native roots together have every supported Python; the emulated ones what Debian has.
        has = {version for run in runs if run.get("emulated") == arch for version in run["pythons"]}
        own = SUPPORTED if arch == NATIVE else [version for version in SUPPORTED if version in has]
        interpreters = [*own, *free_threaded.get(arch, {})]
        check_gate(arch, found, interpreters, results)
        for wheel in found:
            version = minor_of(WHEEL_NAME.match(wheel.name)["abi"])
            if version.endswith("t") and not FREE_THREADED_ROOT[arch]:
                print(
                    f"{subject_of(wheel.name.split('-')[3], arch)} --    run: packaging/architectures names no root "
                    f"for {arch}'s free-threaded wheels; static checks and refusals only",
                    flush=True,
                )
            elif arch != NATIVE and version not in interpreters:
                debian = next(row["debian"] for row in ARCHITECTURES if row["name"] == arch)
                print(
                    f"{subject_of(wheel.name.split('-')[3], arch)} --    run: no Debian {debian} Python {version}; "
                    "static checks and refusals only",
                    flush=True,
                )
    check_left_behind()
    return results


def main():
    args = parse_args()
    started = time.monotonic()
    if os.geteuid() != 0:
        print("check-wheels: needs root for mmdebstrap, bwrap and user namespaces", file=sys.stderr)
        return 2
    wheels = find_wheels(args.dist)
    if not wheels:
        names = " or ".join(f"vorla-*_{row['name']}.whl" for row in ARCHITECTURES)
        print(f"check-wheels: no {names} in {args.dist}", file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    stage = Path(tempfile.mkdtemp(prefix="vorla-check-stage.", dir="/tmp"))
    try:
        results = check_all(args, wheels, stage)
    except KeyboardInterrupt:
        print("check-wheels: interrupted", file=sys.stderr)
        return 130
    finally:
        stop_children()
        shutil.rmtree(stage, ignore_errors=True)
    failed = [f"{result['subject']} {result['check']}" for result in results if not result["ok"]] + failures
    took = time.monotonic() - started
    if failed:
        print(f"check-wheels: FAILED after {took:.0f} s: {', '.join(dict.fromkeys(failed))}")
        return 1
    count = sum(len(found) for found in wheels.values())
    print(f"check-wheels: all checks passed for {count} wheels in {took:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
