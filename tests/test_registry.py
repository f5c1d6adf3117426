"""Every native module of the package imports as an extension module, every coroutine
function it defines is recognised as one and every native callable refuses a wrong call as a
Python function of its signature would; a walk of the package imports every module it lists."""
import importlib
import inspect
import pkgutil
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import tarvo_core
from tarvo_core import _kit
from tarvo_core.utils import compiledtools
from testkit import call_outcome, python_twin, wrong_calls

SRC = Path(__file__).resolve().parent.parent / "src"
PY = Path(__file__).resolve().parent.parent / "python"


def module_name(source):
    """The dotted module a source builds: <path>/<name>.cpp is the module <path>.<name>, and
    <path>/<pkg>/__init__.cpp the package <path>.<pkg> whose `__init__` is the extension."""
    parts = source.relative_to(SRC).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


PACKAGES = {module_name(p) for p in (SRC / "tarvo_core").rglob("__init__.cpp")}
MODULES = sorted(module_name(p) for p in (SRC / "tarvo_core").rglob("*.cpp"))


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
    path = PY / Path(*name.split("."))
    assert not path.with_suffix(".py").exists()
    if name in PACKAGES:
        assert Path(mod.__file__).name.startswith("__init__."), mod.__file__
        assert Path(mod.__file__).parent.name == path.name
        assert not (path / "__init__.py").exists()
    for label, fn in members(mod):
        if getattr(fn, "__module__", None) != name:
            continue
        marked = getattr(fn, "_is_coroutine", None)
        if marked is not None and marked is not False:
            assert compiledtools.is_coroutine(fn), f"{name}.{label}"
        code = getattr(fn, "__code__", None)
        if code is not None and code.co_flags & inspect.CO_COROUTINE:
            assert inspect.iscoroutinefunction(fn), f"{name}.{label}"


def test_a_walk_of_the_package_imports_every_module_it_lists():
    # What documentation tools, doctest collection and indexers do with a package.
    failed = {}

    def record(name):
        failed[name] = repr(sys.exc_info()[1])

    listed = [m.name for m in pkgutil.walk_packages(tarvo_core.__path__, "tarvo_core.", record)]
    for name in listed:
        if name.rpartition(".")[2] == "__main__":  # a program, run rather than imported
            continue
        try:
            importlib.import_module(name)
        except Exception as e:  # noqa: BLE001 - every failure is listed
            failed[name] = repr(e)
    assert failed == {}
    assert {"tarvo_core._kit", *MODULES} <= set(listed)


KIT_FUNCTION = _kit.function


def native_callables(module):
    """The kit functions a module defines: at module level and as members of its classes
    (static and class methods and property accessors unwrapped)."""
    found = {}
    for name, obj in vars(module).items():
        if inspect.isclass(obj) and obj.__module__ == module.__name__:
            for mname, member in vars(obj).items():
                if isinstance(member, property):
                    parts = [member.fget, member.fset, member.fdel]
                else:
                    parts = [getattr(member, "__func__", member)]
                for part in parts:
                    if type(part) is KIT_FUNCTION:
                        found.setdefault(part.__qualname__, part)
        elif type(obj) is KIT_FUNCTION and obj.__module__ == module.__name__:
            found.setdefault(obj.__qualname__, obj)
    return found


@pytest.mark.parametrize("name", MODULES)
def test_wrong_calls_raise_what_a_python_function_of_the_signature_raises(name):
    # Each wrong call that a Python twin of the signature refuses: the same error, word for word.
    # A function that shows a signature other than its own (__wrapped__ or __signature__: the
    # init-guarded stream workers, the spaces' constructors) passes every call on as a Python
    # `(*args, **kwargs)` wrapper does, and what it calls answers: the wrapped function, checked
    # in its place.
    differ = []
    for qualname, fn in native_callables(importlib.import_module(name)).items():
        if hasattr(fn, "__wrapped__"):
            fn = inspect.unwrap(fn)
        if type(fn) is not KIT_FUNCTION or hasattr(fn, "__signature__"):
            continue
        twin = python_twin(fn)
        for args, kwargs in wrong_calls(inspect.signature(fn, follow_wrapped=False)):
            want = call_outcome(twin, args, kwargs)
            if want[0] is not TypeError:
                continue
            got = call_outcome(fn, args, kwargs)
            if got != want:
                differ.append(f"{qualname}(*{args}, **{kwargs}): {got[1]!r}, not {want[1]!r}")
    assert differ == []


def test_private_interpreter_calls_only_behind_the_kit_header():
    # The interpreter's underscored calls change between versions: one header holds them all.
    calls = {}
    for source in sorted(SRC.rglob("*.[ch]pp")):
        found = sorted(set(re.findall(r"\b_Py\w+", source.read_text())))
        if found:
            calls[str(source.relative_to(SRC))] = found
    assert calls == {"kit/include/kit/private_api.hpp": [
        "_PyDict_NewPresized", "_PyObject_GetMethod", "_PyObject_LookupAttr"]}


def test_declared_python_range_is_the_one_built_and_tested():
    project = tomllib.loads((SRC.parent / "pyproject.toml").read_text())["project"]
    major, minor = sys.version_info[:2]
    assert project["requires-python"] == f">={major}.{minor},<{major}.{minor + 1}"


def test_every_module_finds_the_kit_and_the_binding_library_through_its_run_path():
    """Every module links the kit's library and the binding library and finds both through its
    run path, relative to its own place: the binding library sits in tarvo_core.libs/ beside
    the package, where no module finder looks, and is loaded from there."""
    kit = Path(_kit.__file__).resolve()
    binding = kit.parent.parent / "tarvo_core.libs" / "libtarvo_nanobind.so"
    assert binding.is_file() and not (binding.parent / "__init__.py").exists()
    wanted = {kit.name: kit, binding.name: binding}
    wrong = {}
    for name in ["tarvo_core._kit", *MODULES]:
        so = Path(importlib.import_module(name).__file__).resolve()
        dynamic = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)
        runpath = re.findall(r"\(RUNPATH\).*\[(.+)\]", dynamic)
        dirs = [Path(d.replace("$ORIGIN", str(so.parent))) for d in
                (runpath[0].split(":") if runpath else [])]
        for lib, where in wanted.items():
            if where == so:
                continue
            found = next((d / lib for d in dirs if (d / lib).exists()), None)
            if lib not in needed or found is None or found.resolve() != where:
                wrong[name] = (needed, runpath)
    assert wrong == {}
    loaded = {line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines()
              if line.endswith(binding.name)}
    assert loaded == {str(binding)}
