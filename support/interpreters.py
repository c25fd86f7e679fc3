"""The interpreters beside the running one, found as the shell scripts find them:
support/common.sh's python_for, pyenv_python and free_threaded_python are
asked, so that the tests, the checks and the scripts agree on which python3.X
they take (from PATH, then pyenv's versions), on where the free-threaded one
is built and on where the Debian roots are."""

import subprocess
from pathlib import Path

COMMON_SH = Path(__file__).with_name("common.sh")
# Seconds for bash to answer: python_for starts each candidate interpreter.
ANSWER_LIMIT = 60


def ask_common_sh(function, argument):
    """What FUNCTION ARGUMENT of support/common.sh prints, or None when it fails."""
    result = subprocess.run(
        ["bash", "-c", 'source "$1" && "$2" "$3"', "bash", COMMON_SH, function, argument],
        capture_output=True,
        text=True,
        timeout=ANSWER_LIMIT,
    )
    return result.stdout.strip() if result.returncode == 0 else None


def python_for(version):
    """A usable interpreter of VERSION ("3.11"; "3.13t" for a free-threaded one), or None."""
    return ask_common_sh("python_for", version)


def pyenv_python(version):
    """The newest usable build of VERSION ("3.11") among pyenv's versions, or None."""
    return ask_common_sh("pyenv_python", version)


def root_dir(name):
    """Where packaging/roots/build-root keeps root NAME: the clean one at $VORLA_ROOT, the others beside it."""
    return Path(ask_common_sh("root_dir", name))


def free_threaded_python(version):
    """Where packaging/cpython/free-threaded.sh puts the free-threaded interpreter of VERSION ("3.13")."""
    return Path(ask_common_sh("free_threaded_python", version))
