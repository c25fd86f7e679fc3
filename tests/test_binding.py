"""The Python surface: module objects, docstrings and argument conversion."""

import signal
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

import vorla
from support.facts import ROUTINES
from tests.arguments import (
    BytearraySub,
    BytesSub,
    FloatSub,
    Index,
    IndexRaises,
    InterruptedIndex,
    IntOnly,
    IntRaises,
    StrSub,
)

SIGNATURE = "(width: int, height: int, title: str) -> int"


def test_module_docstrings_and_submodule():
    assert vorla.__doc__ == "vorla a python opengl project"
    assert vorla.tests.__doc__ == "the tests module"
    assert vorla.tests.__name__ == "vorla.tests"
    assert sys.modules["vorla.tests"] is vorla.tests
    assert not hasattr(vorla, "__path__")  # a single file, not a package
    from vorla.tests import glfw_shader

    assert glfw_shader is vorla.tests.glfw_shader


def test_routines_are_bound_in_order_and_only_in_the_submodule():
    bound = [name for name in vars(vorla.tests) if name.startswith("glfw_")]
    assert bound == list(ROUTINES)
    for name in ROUTINES:
        routine = getattr(vorla.tests, name)
        assert type(routine).__name__ == "builtin_function_or_method"
        assert routine.__module__ == "vorla.tests"
        assert routine.__doc__ == f"{name}{SIGNATURE}\n"
        assert not hasattr(vorla, name)


ACCEPTED = [
    pytest.param((800, 600, "title"), {}, id="ints-and-str"),
    pytest.param((0, 0, ""), {}, id="zeros-and-empty"),
    pytest.param((4294967295, 4294967295, "t"), {}, id="largest-unsigned"),
    pytest.param((True, False, "t"), {}, id="bools"),
    pytest.param((Decimal("640.9"), 600, "t"), {}, id="decimal-truncated"),
    pytest.param((Decimal("-0.5"), 600, "t"), {}, id="decimal-truncated-to-zero"),
    pytest.param((Fraction(801, 2), 600, "t"), {}, id="fraction"),
    pytest.param((Index(640), IntOnly(480), "t"), {}, id="index-and-int-objects"),
    pytest.param((800, 600, b"bytes"), {}, id="bytes-title"),
    pytest.param((800, 600, bytearray(b"bytearray")), {}, id="bytearray-title"),
    pytest.param((800, 600, StrSub("sub")), {}, id="str-subclass-title"),
    pytest.param((800, 600, BytesSub(b"sub")), {}, id="bytes-subclass-title"),
    pytest.param((800, 600, BytearraySub(b"sub")), {}, id="bytearray-subclass-title"),
    pytest.param((800, 600, "Grüße ✓ \0 after nul"), {}, id="non-ascii-and-nul-title"),
    pytest.param((), {"width": 800, "height": 600, "title": "t"}, id="all-keywords"),
    pytest.param((), {"title": "t", "height": 600, "width": 800}, id="keywords-reordered"),
    pytest.param((800,), {"title": "t", "height": 600}, id="positional-then-keywords"),
]

REFUSED = [
    pytest.param((-1, 600, "t"), {}, id="negative-width"),
    pytest.param((800, -1, "t"), {}, id="negative-height"),
    pytest.param((4294967296, 600, "t"), {}, id="width-above-32-bits"),
    pytest.param((800, 2**64, "t"), {}, id="height-above-64-bits"),
    pytest.param((640.0, 600, "t"), {}, id="integral-float"),
    pytest.param((FloatSub(640), 600, "t"), {}, id="float-subclass"),
    pytest.param((float("inf"), 600, "t"), {}, id="infinite-float"),
    pytest.param((complex(640, 0), 600, "t"), {}, id="complex"),
    pytest.param((Decimal("-1.5"), 600, "t"), {}, id="decimal-truncated-negative"),
    pytest.param((Decimal("4294967296"), 600, "t"), {}, id="decimal-too-large"),
    pytest.param((Decimal("NaN"), 600, "t"), {}, id="decimal-nan"),
    pytest.param((Index(-1), 600, "t"), {}, id="index-negative"),
    # What a failed conversion raises, raised by the argument's own method, is a failed conversion.
    pytest.param((IndexRaises(TypeError("no")), 600, "t"), {}, id="index-raises-type-error"),
    pytest.param((IndexRaises(ValueError("no")), 600, "t"), {}, id="index-raises-value-error"),
    pytest.param((800, IntRaises(OverflowError("no")), "t"), {}, id="int-raises-overflow-error"),
    pytest.param(("800", 600, "t"), {}, id="str-width"),
    pytest.param((None, 600, "t"), {}, id="none-width"),
    pytest.param((800, 600, 5), {}, id="int-title"),
    pytest.param((800, 600, None), {}, id="none-title"),
    pytest.param((800, 600, "lone \ud800 surrogate"), {}, id="unencodable-title"),
    pytest.param((800, 600, memoryview(b"t")), {}, id="memoryview-title"),
    pytest.param((800, 600), {}, id="missing-title"),
    pytest.param((), {}, id="no-arguments"),
    pytest.param((800, 600, "t", 1), {}, id="four-positional"),
    pytest.param((800, 600, "t"), {"width": 800}, id="width-twice"),
    pytest.param((800, 600), {"name": "t"}, id="unknown-keyword"),
]


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize(("args", "kwargs"), ACCEPTED)
def test_accepted_arguments_reach_the_routine(no_display, routine, args, kwargs):
    assert getattr(vorla.tests, routine)(*args, **kwargs) == -1


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize(("args", "kwargs"), REFUSED)
def test_refused_arguments_raise_type_error(no_display, routine, args, kwargs):
    with pytest.raises(TypeError) as raised:
        getattr(vorla.tests, routine)(*args, **kwargs)
    message = str(raised.value)
    assert message.startswith(f"{routine}(): incompatible function arguments.")
    assert f"1. {SIGNATURE}" in message
    assert "Invoked with:" in message


@pytest.fixture
def ctrl_c_raises():
    """Python's own SIGINT handler, which a process started in the background goes without."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize(
    ("args", "error"),
    [
        pytest.param((InterruptedIndex(), 600, "t"), KeyboardInterrupt, id="ctrl-c-during-index"),
        pytest.param((IndexRaises(RuntimeError("mine")), 600, "t"), RuntimeError, id="index-raises-runtime-error"),
        pytest.param((800, IntRaises(ZeroDivisionError()), "t"), ZeroDivisionError, id="int-raises-zero-division"),
    ],
)
def test_other_errors_of_an_argument_reach_the_caller(no_display, ctrl_c_raises, routine, args, error):
    """Only a failed conversion is a mismatch: Ctrl+C, or any other error the argument's own
    methods raise, reaches the caller as it was raised, not as a TypeError."""
    with pytest.raises(error) as raised:
        getattr(vorla.tests, routine)(*args)
    assert raised.type is error
    assert raised.value.__context__ is None


def test_refusal_stops_at_the_first_bad_argument(no_display):
    """Later arguments are not converted once one has been refused."""
    converted = []

    class Recorder:
        def __index__(self):
            converted.append("height")
            return 600

    with pytest.raises(TypeError):
        vorla.tests.glfw_black_window(-1, Recorder(), "t")
    assert converted == []
    assert vorla.tests.glfw_black_window(800, Recorder(), "t") == -1
    assert converted == ["height"]
