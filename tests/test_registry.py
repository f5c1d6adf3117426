"""Every native module of the package imports as an extension module, and every coroutine
function it defines is recognised as one."""
import importlib
import inspect
from pathlib import Path

import pytest

from tarvo_core.utils import compiledtools

SRC = Path(__file__).resolve().parent.parent / "src"
PY = Path(__file__).resolve().parent.parent / "python"
MODULES = sorted(
    ".".join(p.relative_to(SRC).with_suffix("").parts) for p in (SRC / "tarvo_core").rglob("*.cpp"))


def members(module):
    """Module-level callables and the members of classes defined in the module."""
    for name, obj in vars(module).items():
        if inspect.isclass(obj) and obj.__module__ == module.__name__:
            for mname, member in vars(obj).items():
                yield f"{name}.{mname}", getattr(member, "__func__", member)
        elif callable(obj):
            yield name, obj


@pytest.mark.parametrize("name", MODULES)
def test_native_module(name):
    mod = importlib.import_module(name)
    assert mod.__file__.endswith(".so"), f"{name} is not an extension module"
    assert not (PY / Path(*name.split("."))).with_suffix(".py").exists()
    for label, fn in members(mod):
        if getattr(fn, "__module__", None) != name:
            continue
        marked = getattr(fn, "_is_coroutine", None)
        if marked is not None and marked is not False:
            assert compiledtools.is_coroutine(fn), f"{name}.{label}"
        code = getattr(fn, "__code__", None)
        if code is not None and code.co_flags & inspect.CO_COROUTINE:
            assert inspect.iscoroutinefunction(fn), f"{name}.{label}"
