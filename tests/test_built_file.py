"""The extension file itself: its exports, and how it loads under other names and interpreters."""

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import vorla
from support.facts import FREE_THREADED as FREE_THREADED_MINORS
from support.facts import SUPPORTED
from support.interpreters import free_threaded_python, python_for
from tests.checkers import RUNS_FREE_THREADED

MODULE_FILE = Path(vorla.__file__)
# An auditwheel-repaired wheel keeps its own copies of GLFW and GLEW here, found
# through the module's RPATH $ORIGIN/vorla.libs.
LIBRARIES = MODULE_FILE.with_name("vorla.libs")
BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"
# A free-threaded build names its kind, as every interpreter of another version has the GIL.
MISMATCH = (
    f"ImportError: Python version mismatch: module was compiled for Python {BUILT_FOR}"
    f"{' free-threading build' if RUNS_FREE_THREADED else ''}, "
    "but the interpreter version is incompatible: {version}."
)
OTHER_MINORS = [int(version.split(".")[1]) for version in SUPPORTED if version != BUILT_FOR]
# Seconds for one run of a tool or an interpreter, and for the free-threaded build. On two
# busy cores a free-threaded 3.13 took 69 s for the two runs of the mismatch test, and the
# build 590 s beside the sanitizer. No test here makes more than four runs besides the build.
RUN_LIMIT = 120
BUILD_LIMIT = 1200
pytestmark = pytest.mark.timeout(4 * RUN_LIMIT)


def copy_module(folder, name=MODULE_FILE.name):
    """Copy the module file into folder under name, with the libraries it brought, if any."""
    shutil.copy(MODULE_FILE, folder / name)
    if LIBRARIES.is_dir():
        shutil.copytree(LIBRARIES, folder / LIBRARIES.name)


def test_only_the_init_function_is_exported():
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", str(MODULE_FILE)], capture_output=True, text=True, check=True, timeout=RUN_LIMIT
    ).stdout.split()
    assert symbols[2::3] == ["PyInit_vorla"]


def test_as_a_package_member_the_submodule_is_registered_under_the_full_name(tmp_path):
    package = tmp_path / "outer"
    package.mkdir()
    (package / "__init__.py").write_text("")
    copy_module(package)
    check = (
        "import sys, outer.vorla as v\n"
        "assert v.tests is sys.modules['outer.vorla.tests']\n"
        "assert v.tests.__name__ == 'outer.vorla.tests'\n"
        "assert v.tests.glfw_shader.__module__ == 'outer.vorla.tests'\n"
        "assert 'vorla.tests' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", check], cwd=tmp_path, check=True, timeout=RUN_LIMIT)


@pytest.mark.parametrize("minor", OTHER_MINORS)
def test_other_interpreters_get_the_version_mismatch_error(tmp_path, minor):
    python = python_for(f"3.{minor}")
    if python is None:
        pytest.skip(f"no Python 3.{minor} on this machine")
    copy_module(tmp_path, "vorla.so")
    version = subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True, check=True, timeout=RUN_LIMIT
    ).stdout.strip()
    result = subprocess.run(
        [python, "-c", "import vorla"], cwd=tmp_path, capture_output=True, text=True, timeout=RUN_LIMIT
    )
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == MISMATCH.format(version=version)


# The free-threaded build the tests make and load: the first of pyproject.toml's list.
FREE_THREADED_MINOR = FREE_THREADED_MINORS[0]
FREE_THREADED_TAG = f"cp{FREE_THREADED_MINOR.replace('.', '')}"


FREE_THREADED = free_threaded_python(FREE_THREADED_MINOR)
# A free-threaded interpreter allocates with mimalloc alone and refuses to start
# under PYTHONMALLOC=malloc, which the sanitizer run sets.
FREE_THREADED_ENV = {name: value for name, value in os.environ.items() if name != "PYTHONMALLOC"}
needs_free_threaded = pytest.mark.skipif(
    not os.access(FREE_THREADED, os.X_OK),
    reason=f"no free-threaded Python at {FREE_THREADED}; bash packaging/cpython/free-threaded.sh builds it",
)


def version_of(python, env=None):
    command = [python, "-c", "import sys; print(sys.version)"]
    return subprocess.run(
        command, capture_output=True, text=True, check=True, timeout=RUN_LIMIT, env=env
    ).stdout.strip()


def other_build_of_this_version():
    """The interpreter of this version's other kind (with the GIL or free-threaded), its
    environment, and the words the mismatch error names this build with."""
    if RUNS_FREE_THREADED:
        return python_for(BUILT_FOR), dict(os.environ), "free-threading build"
    if not os.access(FREE_THREADED, os.X_OK):
        pytest.skip(needs_free_threaded.kwargs["reason"])
    return FREE_THREADED, FREE_THREADED_ENV, "with the GIL"


def test_the_other_kind_of_interpreter_gets_the_mismatch_error_naming_both_builds(tmp_path):
    python, env, built = other_build_of_this_version()
    if python is None:
        pytest.skip(f"no Python {BUILT_FOR} with the GIL on this machine")
    copy_module(tmp_path, "vorla.so")
    result = subprocess.run(
        [python, "-c", "import vorla"], cwd=tmp_path, capture_output=True, text=True, timeout=RUN_LIMIT, env=env
    )
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        f"ImportError: Python version mismatch: module was compiled for Python {BUILT_FOR} {built}, "
        f"but the interpreter version is incompatible: {version_of(python, env)}."
    )


@pytest.fixture(scope="session")
def free_threaded_build(tmp_path_factory):
    """vorla built from this folder by the free-threaded interpreter, as vorla.so in a folder of its own."""
    work = tmp_path_factory.mktemp("free-threaded")
    subprocess.run(
        [FREE_THREADED, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--quiet", "--wheel-dir", work,
         f"-Cbuild-dir={work / 'build'}", Path(__file__).resolve().parents[1]],
        check=True, timeout=BUILD_LIMIT, env=FREE_THREADED_ENV,
    )  # fmt: skip
    (wheel,) = work.glob(f"vorla-*-{FREE_THREADED_TAG}-{FREE_THREADED_TAG}t-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        (name,) = (name for name in archive.namelist() if name.startswith(f"vorla.cpython-{FREE_THREADED_TAG[2:]}t-"))
        (work / "vorla.so").write_bytes(archive.read(name))
    return work


@needs_free_threaded
# The build, then the import.
@pytest.mark.timeout(BUILD_LIMIT + RUN_LIMIT)
def test_a_free_threaded_build_imports_into_a_free_threaded_interpreter(free_threaded_build):
    own = subprocess.run(
        [FREE_THREADED, "-W", "error", "-c", "import vorla; print(vorla.tests.glfw_shader.__name__)"],
        cwd=free_threaded_build, capture_output=True, text=True, timeout=RUN_LIMIT, env=FREE_THREADED_ENV,
    )  # fmt: skip
    assert (own.returncode, own.stdout, own.stderr) == (0, "glfw_shader\n", "")


@needs_free_threaded
# The build, then up to two interpreter runs: its version and the import.
@pytest.mark.timeout(BUILD_LIMIT + 2 * RUN_LIMIT)
@pytest.mark.parametrize("minor", [int(version.split(".")[1]) for version in SUPPORTED])
def test_a_free_threaded_build_gives_every_interpreter_with_the_gil_the_mismatch_error(free_threaded_build, minor):
    """Not the dynamic loader's "undefined symbol": the free-threaded build refers to symbols that
    only free-threaded interpreters export, weakly, so that its own check can run."""
    python = python_for(f"3.{minor}")
    if python is None:
        pytest.skip(f"no Python 3.{minor} on this machine")
    result = subprocess.run(
        [python, "-c", "import vorla"], cwd=free_threaded_build, capture_output=True, text=True, timeout=RUN_LIMIT
    )
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        "ImportError: Python version mismatch: module was compiled for Python "
        f"{FREE_THREADED_MINOR} free-threading build, "
        f"but the interpreter version is incompatible: {version_of(python)}."
    )
