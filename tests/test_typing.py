"""The shipped type stubs: they agree with the module and type checkers use them."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vorla
from support.facts import ROUTINES
from tests.checkers import needs_mypy

STUBS = Path(vorla.__file__).with_name("vorla-stubs")

GOOD = """\
import vorla
from vorla.tests import glfw_basic_triangle, glfw_shader

status: int = glfw_shader(800, 600, "vorla")
status = glfw_basic_triangle(width=800, height=600, title=b"vorla")
status = vorla.tests.glfw_black_window(800, title=bytearray(b"vorla"), height=600)
doc: str | None = vorla.tests.__doc__
"""

# Each line is checked on its own; mypy must report it with this error code.
BAD = [
    ('vorla.tests.glfw_shader(800.0, 600, "vorla")', "arg-type"),
    ("vorla.tests.glfw_shader(800, 600)", "call-arg"),
    ("vorla.tests.glfw_shader(800, 600, None)", "arg-type"),
    ('vorla.tests.glfw_shader(800, 600, "vorla", 1)', "call-arg"),
    ('vorla.tests.glfw_shader(800, 600, caption="vorla")', "call-arg"),
    ('shown: str = vorla.tests.glfw_shader(800, 600, "vorla")', "assignment"),
    ('vorla.tests.glfw_shader(800, 600, "vorla").upper()', "attr-defined"),
    ('vorla.glfw_shader(800, 600, "vorla")', "attr-defined"),
]


def mypy(tmp_path, source):
    sample = tmp_path / "sample.py"
    sample.write_text(source)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(sample)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    return result.returncode, result.stdout


@needs_mypy
def test_correct_calls_check_clean(tmp_path):
    status, output = mypy(tmp_path, GOOD)
    assert status == 0, output


@needs_mypy
def test_wrong_calls_are_reported(tmp_path):
    source = "import vorla\n" + "".join(f"{line}\n" for line, _ in BAD)
    status, output = mypy(tmp_path, source)
    assert status == 1
    reported = {
        (int(line), code) for line, code in re.findall(r"sample\.py:(\d+): error: .*\[([\w-]+)\]$", output, re.M)
    }
    expected = {(number, code) for number, (_, code) in enumerate(BAD, start=2)}
    assert expected <= reported, output


@needs_mypy
def test_stubtest_finds_the_stubs_and_the_module_in_agreement():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vorla"], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stdout


def stub_functions():
    tree = ast.parse((STUBS / "tests.pyi").read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def runtime_parameters(routine):
    """Parameter names from the signature line the binding generates."""
    signature = routine.__doc__.splitlines()[0]
    parameters = re.fullmatch(rf"{routine.__name__}\((.*)\) -> int", signature).group(1)
    return [parameter.split(":")[0] for parameter in parameters.split(", ")]


def test_each_stub_declares_the_routine_as_bound():
    """stubtest cannot see a native function's parameters, so compare them with the signature line."""
    stubs = stub_functions()
    runtime = [name for name, value in vars(vorla.tests).items() if callable(value) and not name.startswith("_")]
    assert list(stubs) == runtime == list(ROUTINES)
    for name, stub in stubs.items():
        arguments = stub.args
        assert arguments.posonlyargs == [] and arguments.kwonlyargs == [] and arguments.defaults == []
        assert arguments.vararg is None and arguments.kwarg is None
        assert [argument.arg for argument in arguments.args] == runtime_parameters(getattr(vorla.tests, name))
        assert ast.unparse(stub.returns) == "int"


@pytest.mark.parametrize(("stub", "module"), [("__init__.pyi", vorla), ("tests.pyi", vorla.tests)])
def test_stub_docstrings_match_the_module(stub, module):
    assert ast.get_docstring(ast.parse((STUBS / stub).read_text())) == module.__doc__
