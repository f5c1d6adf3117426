"""Every public definition a native module's stub declares is documented, and the stub says so.

- The runtime object has a docstring of its own: a class's is in its own `__dict__` (never a
  base's text shown through inheritance), a method's is the member the class itself defines.
  A "@public"/"@private" marker line heads the text only as a line of its own, followed by the
  text; the marker alone is no documentation.
- The stub carries the same text (scripts/stub_docs.py --check finds no difference).
- The examples in the docstrings (">>>" lines) run and print what they show.
- Definitions that have no documentation by design are listed, one fully qualified name a line,
  in undocumented/<area>.txt (with a comment saying why); a listed one must indeed have none and
  must be a public definition some stub declares.

The test runs per module: `-k tarvo_core.spaces` checks one area.
"""
import doctest
import importlib
import importlib.util
import inspect
import sys
from pathlib import Path

import pytest
from testkit import ROOT

UNDOCUMENTED = Path(__file__).resolve().parent / "undocumented"
MARKERS = ("@public", "@private")


def _load_script():
    spec = importlib.util.spec_from_file_location("stub_docs", ROOT / "scripts" / "stub_docs.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("stub_docs", module)
    spec.loader.exec_module(module)
    return module


stub_docs = _load_script()
MODULES = stub_docs.native_modules()


def read_exemptions():
    """{qualified name: file it is listed in}"""
    out = {}
    for path in sorted(UNDOCUMENTED.glob("*.txt")):
        for raw in path.read_text(encoding="utf-8").splitlines():
            name = raw.split("#", 1)[0].strip()
            if name:
                assert name not in out, f"{name} is listed twice ({out[name]}, {path.name})"
                out[name] = path.name
    return out


EXEMPT = read_exemptions()


def public_declarations(module_name):
    """Qualified names (within the module) of the public definitions the stub declares."""
    source = stub_docs.stub_path(module_name).read_text(encoding="utf-8")
    return [d.qualname for d in stub_docs.declarations(source)
            if not d.skip and not any(p.startswith("_") for p in d.qualname.split("."))]


def doc_problem(module, qualname):
    """What is wrong with the runtime documentation of `qualname`, or None."""
    found, doc = stub_docs.runtime_doc(module, qualname)
    if not found:
        return "declared in the stub but absent at runtime"
    if doc is None:
        return "has no docstring of its own"
    obj = module
    for part in qualname.split("."):
        obj = getattr(obj, part)
    if inspect.isclass(obj):
        for base in obj.__mro__[1:]:
            if stub_docs.own_class_doc(base) == doc:
                return f"shows the text of its base {base.__qualname__}"
    lines = inspect.cleandoc(doc).split("\n")
    if lines[0].strip() in MARKERS:
        if not "".join(lines[1:]).strip():
            return f"is only the marker {lines[0].strip()!r}"
    return None


def test_listed_exemptions_are_public_declarations():
    declared = {f"{m}.{q}" for m in MODULES if stub_docs.stub_path(m).is_file()
                for q in public_declarations(m)}
    stray = sorted(f"{name} ({where})" for name, where in EXEMPT.items() if name not in declared)
    assert not stray, "listed as undocumented but not a public definition of a stub:\n" + \
        "\n".join(stray)


@pytest.mark.parametrize("module_name", MODULES)
def test_public_definitions_are_documented(module_name):
    module = importlib.import_module(module_name)
    problems = []
    for qualname in public_declarations(module_name):
        full = f"{module_name}.{qualname}"
        found, doc = stub_docs.runtime_doc(module, qualname)
        if full in EXEMPT:
            if doc is not None:
                problems.append(f"{full}: listed in {EXEMPT[full]} as undocumented, "
                                "but has a docstring")
            continue
        problem = doc_problem(module, qualname)
        if problem:
            problems.append(f"{full}: {problem}")
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_carries_the_runtime_docstrings(module_name):
    problems = list(stub_docs.differences(module_name))
    assert not problems, "\n".join(problems) + "\n(run scripts/stub_docs.py " + module_name + ")"


@pytest.mark.parametrize("module_name", MODULES)
def test_docstring_examples_run(module_name):
    module = importlib.import_module(module_name)
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for qualname in public_declarations(module_name):
        _, doc = stub_docs.runtime_doc(module, qualname)
        if not doc or ">>>" not in doc:
            continue
        test = parser.get_doctest(inspect.cleandoc(doc), dict(vars(module)),
                                  f"{module_name}.{qualname}", None, 0)
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0, f"{result.failed} docstring example(s) of {module_name} failed"
