"""Every public definition of the package is documented, and its stub says so.

The definitions checked: those a native module's stub declares, and those of the package's own
Python modules (settings, logger, the simulator client and servers, the platform layer: every
module `stub_docs.python_modules` lists, which leaves out the examples, the generated protobuf
modules and `__main__` scripts): every public function and class the module defines itself
(not one it imports), and every public method and property a public class defines itself.
Public means no name on the way starts with an underscore.

- The runtime object has a docstring of its own: a class's is in its own `__dict__` (never a
  base's text shown through inheritance), a method's is the member the class itself defines.
  A "@public"/"@private" marker line heads the text only as a line of its own, followed by the
  text; the marker alone is no documentation. A Python definition's text is the docstring in
  its source (not one generated for it, as a dataclass's signature).
- The stub carries the same text (scripts/stub_docs.py --check finds no difference); so does
  the stub of a Python module that has one.
- The examples in the docstrings (">>>" lines) run and print what they show.
- Definitions that have no documentation by design are listed, one fully qualified name a line,
  in undocumented/<area>.txt (with a comment saying why); a listed one must indeed have none and
  must be a public definition some stub declares or a Python module defines.

The test runs per module: `-k tarvo_core.spaces` checks one area.
"""
import ast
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
PY_MODULES = stub_docs.python_modules()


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


def _defined_here(obj, module_name, qualname):
    """Whether `obj` is the definition `qualname` of the module (not an import or an alias)."""
    return getattr(obj, "__module__", None) == module_name and \
        getattr(obj, "__qualname__", None) == qualname


def _member_function(member):
    """The function behind a class member (a method, static or class method, or property), or
    None for anything else (values, nested records' fields)."""
    if isinstance(member, (staticmethod, classmethod)):
        member = member.__func__
    if isinstance(member, property):
        member = member.fget
    return member if inspect.isroutine(member) else None


def python_definitions(module):
    """Qualified names (within the module) of the public functions and classes a Python module
    defines, and of the public methods, properties and nested classes of its public classes."""
    out = []

    def members(cls):
        for name, member in vars(cls).items():
            if name.startswith("_"):
                continue
            qualname = f"{cls.__qualname__}.{name}"
            if inspect.isclass(member):
                if _defined_here(member, module.__name__, qualname):
                    out.append(qualname)
                    members(member)
                continue
            func = _member_function(member)
            if func is not None and _defined_here(func, module.__name__, qualname):
                out.append(qualname)

    for name, obj in vars(module).items():
        if name.startswith("_") or not (inspect.isclass(obj) or inspect.isroutine(obj)):
            continue
        if _defined_here(obj, module.__name__, name):
            out.append(name)
            if inspect.isclass(obj):
                members(obj)
    return out


def source_docstrings(module):
    """{qualified name: docstring or None} of the classes and functions a Python module's
    source defines (at module level and in class bodies, through `if` and `try` blocks)."""
    out = {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.If, ast.Try)):
                for branch in (node.body, node.orelse, *[h.body for h in
                                                         getattr(node, "handlers", [])]):
                    walk(branch, prefix)
            elif isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                # a property's setter repeats the getter's name: the getter holds the text
                out.setdefault(prefix + node.name, ast.get_docstring(node))
                if isinstance(node, ast.ClassDef):
                    walk(node.body, prefix + node.name + ".")

    walk(ast.parse(Path(module.__file__).read_text(encoding="utf-8")).body, "")
    return out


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
    declared |= {f"{m}.{q}" for m in PY_MODULES
                 for q in python_definitions(importlib.import_module(m))}
    stray = sorted(f"{name} ({where})" for name, where in EXEMPT.items() if name not in declared)
    assert not stray, "listed as undocumented but not a public definition of a stub or of a " \
        "Python module:\n" + "\n".join(stray)


def check_documented(module, qualnames, source=None):
    """The documentation problems of the definitions `qualnames` of `module`, one line each;
    `source` ({qualified name: docstring}) is the source's text for a Python module."""
    problems = []
    for qualname in qualnames:
        full = f"{module.__name__}.{qualname}"
        found, doc = stub_docs.runtime_doc(module, qualname)
        if full in EXEMPT:
            if doc is not None:
                problems.append(f"{full}: listed in {EXEMPT[full]} as undocumented, "
                                "but has a docstring")
            continue
        problem = doc_problem(module, qualname)
        if problem is None and source is not None:
            written = source.get(qualname)
            if written is None:
                problem = "has no docstring in its source"
            elif inspect.cleandoc(written) != inspect.cleandoc(doc):
                problem = "shows a text other than the docstring of its source"
        if problem:
            problems.append(f"{full}: {problem}")
    return problems


def run_examples(module, qualnames):
    """Runs the ">>>" examples of the docstrings of `qualnames` in the module's namespace; the
    number of examples that failed."""
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for qualname in qualnames:
        _, doc = stub_docs.runtime_doc(module, qualname)
        if not doc or ">>>" not in doc:
            continue
        test = parser.get_doctest(inspect.cleandoc(doc), dict(vars(module)),
                                  f"{module.__name__}.{qualname}", None, 0)
        runner.run(test)
    return runner.summarize(verbose=False).failed


SAMPLE = '''\
"""A module as the check sees it."""
import dataclasses
from os.path import join


def documented():
    """Text."""


def bare():
    pass


def _private():
    pass


alias = documented


@dataclasses.dataclass
class Record:
    x: int = 0


class Base:
    """Base text."""

    def method(self):
        """Text."""

    @property
    def size(self):
        return 1

    @size.setter
    def size(self, value):
        """A setter's text is not the property's."""


class Child(Base):
    def method(self):
        pass

    def _hidden(self):
        pass
'''


def test_python_check_finds_the_definitions_and_what_they_lack(tmp_path, monkeypatch):
    path = tmp_path / "docsample.py"
    path.write_text(SAMPLE)
    spec = importlib.util.spec_from_file_location("docsample", path)
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, "docsample", module)
    spec.loader.exec_module(module)
    # imports, aliases and private names are not definitions of the module
    names = python_definitions(module)
    assert names == ["documented", "bare", "Record", "Base", "Base.method", "Base.size", "Child",
                     "Child.method"]
    problems = check_documented(module, names, source_docstrings(module))
    assert problems == [
        "docsample.bare: has no docstring of its own",
        # the signature a dataclass is given is no docstring
        "docsample.Record: has no docstring in its source",
        "docsample.Base.size: has no docstring of its own",
        "docsample.Child: has no docstring of its own",
        "docsample.Child.method: has no docstring of its own",
    ]


@pytest.mark.parametrize("module_name", MODULES)
def test_public_definitions_are_documented(module_name):
    module = importlib.import_module(module_name)
    problems = check_documented(module, public_declarations(module_name))
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("module_name", PY_MODULES)
def test_python_definitions_are_documented(module_name):
    module = importlib.import_module(module_name)
    problems = check_documented(module, python_definitions(module), source_docstrings(module))
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("module_name", stub_docs.stubbed_modules())
def test_stub_carries_the_runtime_docstrings(module_name):
    problems = list(stub_docs.differences(module_name))
    assert not problems, "\n".join(problems) + "\n(run scripts/stub_docs.py " + module_name + ")"


@pytest.mark.parametrize("module_name", MODULES)
def test_docstring_examples_run(module_name):
    failed = run_examples(importlib.import_module(module_name), public_declarations(module_name))
    assert failed == 0, f"{failed} docstring example(s) of {module_name} failed"


@pytest.mark.parametrize("module_name", PY_MODULES)
def test_python_docstring_examples_run(module_name):
    module = importlib.import_module(module_name)
    failed = run_examples(module, python_definitions(module))
    assert failed == 0, f"{failed} docstring example(s) of {module_name} failed"
