"""Argument conversion across the whole input space, against rules written out here."""

import pytest

import vorla
from support.facts import ROUTINES
from tests.arguments import BytearraySub, BytesSub, FloatOnly, FloatSub, Index, IntOnly, IntSub, StrSub
from tests.checkers import skip_module_without

skip_module_without("hypothesis")

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

REFUSED = object()


def expected_size(value):
    """The unsigned 32-bit value a size argument arrives as, or REFUSED."""
    if isinstance(value, float):
        return REFUSED
    if isinstance(value, int):
        return value if 0 <= value <= 0xFFFFFFFF else REFUSED
    kind = type(value)
    is_number = any(hasattr(kind, slot) for slot in ("__int__", "__index__", "__float__")) or isinstance(value, complex)
    if not is_number:
        return REFUSED
    try:
        truncated = int(value)
    except (TypeError, ValueError, OverflowError):
        return REFUSED
    return truncated if 0 <= truncated <= 0xFFFFFFFF else REFUSED


def expected_title(value):
    if isinstance(value, str):
        try:
            return value.encode("utf-8")
        except UnicodeEncodeError:
            return REFUSED
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return REFUSED


def near(point):
    return st.integers(point - 3, point + 3)


integers = st.one_of(near(0), near(2**31), near(2**32), st.integers(-(2**80), 2**80))
sizes = st.one_of(
    integers,
    integers.map(IntSub),
    st.booleans(),
    st.floats(),
    st.floats().map(FloatSub),
    st.decimals(),
    st.fractions(),
    integers.map(Index),
    integers.map(IntOnly),
    st.floats().map(FloatOnly),
    st.complex_numbers(),
    st.text(max_size=4),
    st.none(),
    st.builds(object),
)
code_points = st.one_of(st.characters(exclude_categories=()), st.characters(categories=["Cs"]))
texts = st.text(alphabet=code_points, max_size=40)
titles = st.one_of(
    texts,
    texts.map(StrSub),
    st.binary(max_size=40),
    st.binary(max_size=40).map(bytearray),
    st.binary(max_size=40).map(BytesSub),
    st.binary(max_size=40).map(BytearraySub),
    st.builds(lambda count, unit: unit * count, st.integers(0, 2**20), st.sampled_from(["x", "é", "\0", b"y"])),
    st.none(),
    st.integers(),
    st.builds(memoryview, st.binary(max_size=4)),
)
FORMS = ["positional", "keywords", "reversed-keywords", "mixed", "duplicate", "extra-positional", "unknown-keyword"]


def invoke(routine, form, width, height, title):
    if form == "positional":
        return routine(width, height, title)
    if form == "keywords":
        return routine(width=width, height=height, title=title)
    if form == "reversed-keywords":
        return routine(title=title, height=height, width=width)
    if form == "mixed":
        return routine(width, title=title, height=height)
    if form == "duplicate":
        return routine(width, height, title, width=width)
    if form == "extra-positional":
        return routine(width, height, title, 0)
    return routine(width, height, caption=title)


# Each example is one call that fails at once, without a display: 2.5 ms, and 24 ms under
# the sanitizer on two busy cores. 100 ms each bounds the test.
EXAMPLES = 3000


@pytest.mark.timeout(EXAMPLES // 10)
@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    routine=st.sampled_from(ROUTINES),
    form=st.sampled_from(FORMS),
    width=sizes,
    height=sizes,
    title=titles,
)
def test_a_call_either_runs_or_raises_type_error(no_display, routine, form, width, height, title):
    accepted = (
        form in ("positional", "keywords", "reversed-keywords", "mixed")
        and expected_size(width) is not REFUSED
        and expected_size(height) is not REFUSED
        and expected_title(title) is not REFUSED
    )
    if accepted:
        assert invoke(getattr(vorla.tests, routine), form, width, height, title) == -1
    else:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            invoke(getattr(vorla.tests, routine), form, width, height, title)
