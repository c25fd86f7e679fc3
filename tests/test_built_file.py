"""The extension file itself: its exports, and how it loads under other names and interpreters."""

import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vorla
from support.versions import SUPPORTED

MODULE_FILE = Path(vorla.__file__)
# An auditwheel-repaired wheel keeps its own copies of GLFW and GLEW here, found
# through the module's RPATH $ORIGIN/vorla.libs.
LIBRARIES = MODULE_FILE.with_name("vorla.libs")
BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"
MISMATCH = (
    f"ImportError: Python version mismatch: module was compiled for Python {BUILT_FOR}, "
    "but the interpreter version is incompatible: {version}."
)
OTHER_MINORS = [int(version.split(".")[1]) for version in SUPPORTED if version != BUILT_FOR]


def copy_module(folder, name=MODULE_FILE.name):
    """Copy the module file into folder under name, with the libraries it brought, if any."""
    shutil.copy(MODULE_FILE, folder / name)
    if LIBRARIES.is_dir():
        shutil.copytree(LIBRARIES, folder / LIBRARIES.name)


def test_only_the_init_function_is_exported():
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", str(MODULE_FILE)], capture_output=True, text=True, check=True, timeout=30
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
    subprocess.run([sys.executable, "-c", check], cwd=tmp_path, check=True, timeout=30)


def interpreter(minor):
    """A working python3.<minor> from PATH or pyenv's versions, or None.

    pyenv's shims are on PATH even for versions it is not told to use, so
    each candidate is tried before it is taken."""
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = [shutil.which(f"python3.{minor}")]
    candidates += sorted(glob.glob(f"{pyenv_root}/versions/3.{minor}.*/bin/python3.{minor}"), reverse=True)
    for candidate in filter(None, candidates):
        if subprocess.run([candidate, "-c", ""], capture_output=True, timeout=30).returncode == 0:
            return candidate
    return None


@pytest.mark.parametrize("minor", OTHER_MINORS)
def test_other_interpreters_get_the_version_mismatch_error(tmp_path, minor):
    python = interpreter(minor)
    if python is None:
        pytest.skip(f"no Python 3.{minor} on this machine")
    copy_module(tmp_path, "vorla.so")
    version = subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True, check=True, timeout=30
    ).stdout.strip()
    result = subprocess.run([python, "-c", "import vorla"], cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == MISMATCH.format(version=version)
