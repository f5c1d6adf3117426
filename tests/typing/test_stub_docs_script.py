"""scripts/stub_docs.py: docstrings written into stubs, the rest of the stub left byte for byte."""
import ast
import importlib.util
import inspect
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from testkit import ROOT

SCRIPT = ROOT / "scripts" / "stub_docs.py"


def _load():
    spec = importlib.util.spec_from_file_location("stub_docs", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("stub_docs", module)
    spec.loader.exec_module(module)
    return module


stub_docs = _load()

STUB = '''\
from typing import Any, overload

CONST: int

class Space(Base):
    @staticmethod
    def from_json(data: dict) -> Space: ...
    def sample(self, mask: Any = None) -> Any: ...  # type: ignore[override]
    def reshape(self,
                sensors: Any) -> Any: ...
    @property
    def size(self) -> int: ...
    @size.setter
    def size(self, value: int) -> None: ...
    @overload
    def get(self, key: str) -> Any: ...
    @overload
    def get(self, key: int) -> Any: ...

class Old:
    """Stale text."""
    x: int

class Gone:
    """Nothing at runtime."""

def run(fn: Any) -> None: ...
'''

DOCS = {
    "Space": "A space.\n\nExample:\n    >>> Space()",
    "Space.from_json": "Read it back.",
    "Space.sample": "Draw one.",
    "Space.reshape": "Reshape it.",
    "Space.size": "The size.",
    "Space.get": "Look up.",
    "Old": "Fresh text.",
    "Gone": None,
    "run": "Run it.",
}


def docs_of(source):
    return stub_docs.stub_docs(source)


def test_every_declaration_gets_its_text_and_nothing_else_changes():
    out = stub_docs.rewrite(STUB, DOCS)
    ast.parse(out)
    got = docs_of(out)
    assert got == {k: (inspect.cleandoc(v) if v else None) for k, v in DOCS.items()}
    # the setter and the second overload take no docstring
    tree = ast.parse(out)
    space = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Space")
    bodies = {(f.name, i): f for i, f in enumerate(space.body) if isinstance(f, ast.FunctionDef)}
    setter = [f for f in space.body if isinstance(f, ast.FunctionDef) and f.name == "size"][1]
    overloads = [f for f in space.body if isinstance(f, ast.FunctionDef) and f.name == "get"]
    assert ast.get_docstring(setter) is None and ast.get_docstring(overloads[1]) is None
    assert ast.get_docstring(overloads[0]) == "Look up."
    assert bodies
    # removing every docstring again gives the original stub back, byte for byte, apart from
    # the two classes that had one
    stripped = stub_docs.rewrite(out, {k: None for k in DOCS})
    assert stripped == STUB.replace('    """Stale text."""\n', "").replace(
        'class Gone:\n    """Nothing at runtime."""\n', "class Gone: ...\n")


def test_one_line_definitions_keep_their_comment_and_decorators_stay_first():
    out = stub_docs.rewrite(STUB, DOCS)
    assert "    def sample(self, mask: Any = None) -> Any:  # type: ignore[override]\n" \
           '        """Draw one."""\n' in out
    assert 'class Space(Base):\n    """A space.\n\n    Example:\n        >>> Space()\n    """\n' \
           "    @staticmethod\n" in out
    assert "    def reshape(self,\n                sensors: Any) -> Any:\n" \
           '        """Reshape it."""\n' in out
    assert 'class Gone: ...\n' in out


def test_rewriting_is_idempotent():
    once = stub_docs.rewrite(STUB, DOCS)
    assert stub_docs.rewrite(once, DOCS) == once


@pytest.mark.parametrize("doc", [
    r"A path like C:\temp or a regex \d+.",
    'Quotes: """ inside.',
    'Ends with a quote: "x"',
    "Ends with a backslash \\",
    "Tab\tand a bell \a char.",
    "Line one.\n\n    Indented block.\n\nLast.",
])
def test_awkward_texts_round_trip(doc):
    source = "def f() -> None: ...\n"
    out = stub_docs.rewrite(source, {"f": doc})
    assert docs_of(out) == {"f": inspect.cleandoc(doc)}
    assert stub_docs.rewrite(out, {"f": doc}) == out
    if "\\" in doc and '"""' not in doc and not doc.endswith(("\\", '"')):
        assert 'r"""' in out


def test_a_class_docstring_comes_from_its_own_dict_never_a_base():
    import abc
    import types

    class Base(abc.ABC):
        """Base text."""

    class Child(Base):
        def method(self):
            """Own text."""

    module = types.ModuleType("m")
    module.Child = Child
    assert stub_docs.runtime_doc(module, "Child") == (True, None)
    assert stub_docs.runtime_doc(module, "Child.method") == (True, "Own text.")
    assert stub_docs.runtime_doc(module, "Child.missing") == (False, None)


def test_check_lists_drift_and_writing_fixes_it(tmp_path):
    module = "tarvo_core.utils.routetools"
    rel = Path(*module.split(".")).with_suffix(".pyi")
    target = tmp_path / rel
    target.parent.mkdir(parents=True)
    shutil.copy(stub_docs.stub_path(module), target)
    source = target.read_text()
    target.write_text(stub_docs.rewrite(source, {k: None for k in docs_of(source)}))
    missing = list(stub_docs.differences(module, root=tmp_path))
    assert missing and all("missing from the stub" in line for line in missing)
    target.write_text(target.read_text().replace(
        "def full_path(path: str) -> str: ...",
        'def full_path(path: str) -> str:\n    """Some other text."""'))
    assert any("full_path: drifted" in line for line in stub_docs.differences(module, tmp_path))
    assert stub_docs.write(module, tmp_path)
    assert list(stub_docs.differences(module, tmp_path)) == []
    assert not stub_docs.write(module, tmp_path)


def test_check_mode_exit_status():
    done = subprocess.run([sys.executable, str(SCRIPT), "--check", "tarvo_core.utils.routetools"],
                          capture_output=True, text=True, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run([sys.executable, str(SCRIPT), "--check", "tarvo_core.nothing"],
                          capture_output=True, text=True, cwd=ROOT)
    assert done.returncode != 0 and "not a module with a stub" in done.stderr


def test_python_modules_leave_out_examples_generated_modules_and_main_scripts(tmp_path):
    for rel in ("__init__.py", "settings.py", "net/__init__.py", "net/client.py",
                "net/__init__.pyi", "net/node/__main__.py", "examples/__init__.py",
                "examples/demo/train.py", "proto/v1/__init__.py", "proto/v1/main_pb2.py",
                "proto/v1/main_pb2_grpc.py"):
        path = tmp_path / "tarvo_core" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    assert stub_docs.python_modules(tmp_path) == [
        "tarvo_core", "tarvo_core.net", "tarvo_core.net.client", "tarvo_core.proto.v1",
        "tarvo_core.settings"]
    stubbed = stub_docs.stubbed_modules(tmp_path)
    assert "tarvo_core.net" in stubbed and "tarvo_core.net.client" not in stubbed
    assert set(stub_docs.native_modules()) <= set(stubbed)
