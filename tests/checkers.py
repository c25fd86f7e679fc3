"""The checkers dependency group (hypothesis, mypy) has no wheels for a free-threaded 3.13,
so the suite run by one goes without it (pyproject.toml); the tests that use them skip there,
and only there."""

import sysconfig

import pytest

RUNS_FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
WHY = "has no wheels for a free-threaded 3.13; these tests run in the suites with the GIL"


def skip_module_without(checker):
    """Skip the calling test module on a free-threaded interpreter, before it imports checker."""
    if RUNS_FREE_THREADED:
        pytest.skip(f"{checker} {WHY}", allow_module_level=True)


needs_mypy = pytest.mark.skipif(RUNS_FREE_THREADED, reason=f"mypy {WHY}")
