"""Copies the runtime docstrings of the compiled modules into their stubs.

For a compiled module the stub (.pyi beside it) is all an editor or a type checker reads, so
each class, function, method and property the stub declares carries the docstring the runtime
object has (so does the stub of a Python module that has one: the packages that bind the names
of native modules): its own `__doc__` (for a class the one in its own `__dict__`, never a base's).
Docstrings already in the stub are replaced; a declaration whose runtime object has none loses
the one it had. Everything else in the stub is left byte for byte, and a second run changes
nothing.

    python scripts/stub_docs.py                      # every native module
    python scripts/stub_docs.py tarvo_core.spaces    # the modules under these names
    python scripts/stub_docs.py --check [names...]   # list what differs, exit 1 if anything does

Modules are the native ones, one per source under src/tarvo_core (<path>/<pkg>/__init__.cpp
builds the package <pkg>), and the Python modules with a stub; the stub of a package is its
__init__.pyi.
"""
from __future__ import annotations

import argparse
import ast
import importlib
import inspect
import io
import sys
import tokenize
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, List, Optional, Sequence, Tuple

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
PY_ROOT = ROOT / "python"
INDENT = "    "


def native_modules() -> List[str]:
    """The dotted names of the native modules, from their sources."""
    names = []
    for path in sorted((SRC / "tarvo_core").rglob("*.cpp")):
        parts = path.relative_to(SRC).with_suffix("").parts
        names.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return sorted(names)


def python_modules(root: Path = PY_ROOT) -> List[str]:
    """The dotted names of the package's own Python modules: every `.py` under the package but
    the examples (`tarvo_core.examples`, demo scripts and their simulators), the protobuf modules
    the build generates (`*_pb2.py`, `*_pb2_grpc.py`) and `__main__` scripts (importing one runs
    it); a package's `__init__.py` is the package."""
    names = []
    for path in sorted((root / "tarvo_core").rglob("*.py")):
        parts = path.relative_to(root).with_suffix("").parts
        if parts[1:2] == ("examples",) or parts[-1] == "__main__" \
                or parts[-1].endswith(("_pb2", "_pb2_grpc")):
            continue
        names.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return sorted(names)


def stubbed_modules(root: Path = PY_ROOT) -> List[str]:
    """The modules whose stubs carry docstrings: the native ones and the Python modules that
    have a stub beside them (packages binding the names of native modules)."""
    python = [m for m in python_modules(root) if stub_path(m, root).is_file()]
    return sorted(set(native_modules()) | set(python))


def stub_path(module: str, root: Path = PY_ROOT) -> Path:
    base = root.joinpath(*module.split("."))
    package = base / "__init__.pyi"
    return package if package.is_file() else base.with_suffix(".pyi")


def select(modules: Sequence[str], wanted: Sequence[str]) -> List[str]:
    """The modules named in `wanted` or lying under one of them; all when `wanted` is empty."""
    if not wanted:
        return list(modules)
    chosen = [m for m in modules if any(m == w or m.startswith(w + ".") for w in wanted)]
    unknown = [w for w in wanted if not any(m == w or m.startswith(w + ".") for m in modules)]
    if unknown:
        raise SystemExit(f"not a module with a stub or package of one: {', '.join(unknown)}")
    return chosen


# --- the runtime side -----------------------------------------------------------------------

def _is_dunder(name: str) -> bool:
    return name.startswith("__") and name.endswith("__")


def own_class_doc(cls: type) -> Optional[str]:
    doc = cls.__dict__.get("__doc__")
    return doc if isinstance(doc, str) and doc.strip() else None


def own_member_doc(cls: type, name: str) -> Optional[str]:
    """The docstring of the member `name` defined by `cls` itself (None when it inherits it).

    A special method that only stands in for a built-in one (an enum's __new__, a slot wrapper)
    carries the interpreter's text, not the class's: it counts as undocumented."""
    if name not in cls.__dict__:
        return None
    member = cls.__dict__[name]
    if isinstance(member, (staticmethod, classmethod)):
        member = member.__func__
    if isinstance(member, property):
        doc = member.__doc__
        if doc is None and member.fget is not None:
            doc = member.fget.__doc__
    else:
        if _is_dunder(name) and not str(getattr(member, "__module__", None) or "").startswith(
                "tarvo_core"):
            return None
        doc = getattr(member, "__doc__", None)
        if inspect.isclass(member):
            doc = own_class_doc(member)
    return doc if isinstance(doc, str) and doc.strip() else None


def runtime_doc(module: object, qualname: str) -> Tuple[bool, Optional[str]]:
    """(found, docstring) of the object `qualname` names in `module`."""
    parts = qualname.split(".")
    holder: object = module
    for i, part in enumerate(parts):
        last = i == len(parts) - 1
        if inspect.ismodule(holder):
            if part not in vars(holder):
                return False, None
            obj = vars(holder)[part]
            if last:
                if inspect.isclass(obj):
                    return True, own_class_doc(obj)
                doc = getattr(obj, "__doc__", None)
                return True, doc if isinstance(doc, str) and doc.strip() else None
            holder = obj
        elif inspect.isclass(holder):
            if last:
                found = any(part in vars(k) for k in holder.__mro__)
                return found, own_member_doc(holder, part)
            obj = holder.__dict__.get(part)
            if not inspect.isclass(obj):
                return False, None
            holder = obj
        else:
            return False, None
    return False, None


# --- the stub side --------------------------------------------------------------------------

@dataclass
class Decl:
    """A class or function statement of a stub, with what the docstring edit needs."""
    qualname: str
    node: ast.AST
    depth: int
    colon: Tuple[int, int]       # (line, col) of the ':' ending the header, 1-based line
    doc_node: Optional[ast.Expr]
    skip: bool                   # setters, deleters and the later overloads take no docstring


def _decorator_names(node: ast.AST) -> List[str]:
    names = []
    for dec in getattr(node, "decorator_list", []):
        if isinstance(dec, ast.Call):
            dec = dec.func
        names.append(ast.unparse(dec))
    return names


def _docstring_node(node: ast.AST) -> Optional[ast.Expr]:
    body = node.body
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
            and isinstance(body[0].value.value, str):
        return body[0]
    return None


def declarations(source: str) -> List[Decl]:
    tree = ast.parse(source)
    colons = sorted((tok.start for tok in tokenize.generate_tokens(io.StringIO(source).readline)
                     if tok.type == tokenize.OP and tok.string == ":"))
    out: List[Decl] = []

    def header_colon(node: ast.AST) -> Tuple[int, int]:
        first = node.body[0]
        start = (first.lineno, first.col_offset)
        before = [c for c in colons if c < start]
        return before[-1]

    def walk(body: list, prefix: str, depth: int, in_class: bool) -> None:
        seen_overload = set()
        for node in body:
            if isinstance(node, (ast.If, ast.Try)):
                # version guards: their declarations belong to the enclosing scope
                for branch in [node.body, getattr(node, "orelse", []),
                               *[h.body for h in getattr(node, "handlers", [])]]:
                    walk(branch, prefix, depth, in_class)
                continue
            if not isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            qual = prefix + node.name
            skip = False
            if not isinstance(node, ast.ClassDef):
                decs = _decorator_names(node)
                if any(d.endswith((".setter", ".deleter")) for d in decs):
                    skip = True
                if any(d.split(".")[-1] == "overload" for d in decs):
                    skip = qual in seen_overload
                    seen_overload.add(qual)
            out.append(Decl(qual, node, depth, header_colon(node), _docstring_node(node), skip))
            if isinstance(node, ast.ClassDef):
                walk(node.body, qual + ".", depth + 1, True)

    walk(tree.body, "", 0, False)
    return out


def literal(doc: str, indent: str) -> str:
    """`doc` (already cleaned) as a triple-quoted literal for a body at `indent`."""
    lines = doc.split("\n")
    text = lines[0] + "".join("\n" + (indent + line if line.strip() else "") for line in lines[1:])
    if len(lines) > 1:
        text += "\n" + indent
    printable = all(c in "\n\t" or c.isprintable() for c in text)
    raw = "\\" in text
    if raw and printable and '"""' not in text and not text.endswith(("\\", '"')):
        out = 'r"""' + text + '"""'
    else:
        escaped = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
        if escaped.endswith('"'):
            escaped = escaped[:-1] + '\\"'
        escaped = "".join(c if c in "\n\t" or c.isprintable() else c.encode(
            "unicode_escape").decode("ascii") for c in escaped)
        out = '"""' + escaped + '"""'
    if inspect.cleandoc(ast.literal_eval(out)) != inspect.cleandoc(doc):
        raise ValueError(f"cannot write this docstring as a literal: {doc!r}")
    return out


class Edits:
    """Text replacements over a source, given by (line, col) spans, applied from the end."""

    def __init__(self, source: str):
        self.lines = source.splitlines(keepends=True)
        self.starts = [0]
        for line in self.lines:
            self.starts.append(self.starts[-1] + len(line))
        self.source = source
        self.items: List[Tuple[int, int, str]] = []

    def offset(self, line: int, col: int) -> int:
        # ast columns are UTF-8 byte offsets
        text = self.lines[line - 1].encode("utf-8")[:col].decode("utf-8")
        return self.starts[line - 1] + len(text)

    def line_end(self, line: int) -> int:
        """Offset just after the line's text (before its newline)."""
        return self.starts[line - 1] + len(self.lines[line - 1].rstrip("\r\n"))

    def newline(self) -> str:
        return "\r\n" if self.lines and self.lines[0].endswith("\r\n") else "\n"

    def replace(self, start: int, end: int, text: str) -> None:
        self.items.append((start, end, text))

    def apply(self) -> str:
        out = self.source
        for start, end, text in sorted(self.items, key=lambda i: (i[0], i[1]), reverse=True):
            out = out[:start] + text + out[end:]
        return out


def _first_line(stmt: ast.stmt) -> int:
    """The line a statement starts on, its decorators included."""
    return min([stmt.lineno] + [d.lineno for d in getattr(stmt, "decorator_list", [])])


def _is_ellipsis(stmt: ast.stmt) -> bool:
    return isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Constant) \
        and stmt.value.value is Ellipsis


def rewrite(source: str, docs: dict) -> str:
    """The stub `source` with the docstring of each declaration set to docs[qualname]
    (cleaned text, or None for none)."""
    edits = Edits(source)
    nl = edits.newline()
    for decl in declarations(source):
        node = decl.node
        want = None if decl.skip else docs.get(decl.qualname)
        have = decl.doc_node
        cline, ccol = decl.colon
        colon_end = edits.offset(cline, ccol + 1)
        body_indent = " " * node.col_offset + INDENT
        first = node.body[0]
        if have is not None and have.lineno > cline:
            body_indent = edits.lines[have.lineno - 1][:have.col_offset]
        elif have is None and first.lineno > cline:
            body_indent = edits.lines[first.lineno - 1][:first.col_offset]
        if want is not None:
            lit = literal(want, body_indent)
            if have is not None and have.lineno > cline:
                edits.replace(edits.offset(have.lineno, have.col_offset),
                              edits.offset(have.end_lineno, have.end_col_offset), lit)
            elif have is not None:
                # a docstring on the header line moves to a line of its own
                edits.replace(colon_end, edits.offset(have.end_lineno, have.end_col_offset),
                              nl + body_indent + lit)
            elif first.lineno > cline:
                start = edits.starts[_first_line(first) - 1]
                edits.replace(start, start, body_indent + lit + nl)
            elif _is_ellipsis(first) and len(node.body) == 1:
                # `def f(...) -> T: ...  # comment` becomes the header (comment kept) and the doc
                edits.replace(colon_end, edits.offset(first.end_lineno, first.end_col_offset), "")
                end = edits.line_end(first.end_lineno)
                edits.replace(end, end, nl + body_indent + lit)
            else:
                raise ValueError(f"{decl.qualname}: cannot place a docstring before a statement "
                                 "on the header line")
        elif have is not None:
            rest = node.body[1:]
            if have.lineno == cline:
                end = edits.offset(have.end_lineno, have.end_col_offset)
                edits.replace(colon_end, end, " ..." if not rest else "")
            else:
                start = edits.starts[have.lineno - 1]
                end = edits.starts[have.end_lineno]
                edits.replace(start, end, "")
                if not rest:
                    edits.replace(colon_end, colon_end, " ...")
    return edits.apply()


def stub_docs(source: str) -> dict:
    """{qualname: cleaned docstring or None} of the declarations of a stub."""
    out = {}
    for decl in declarations(source):
        if decl.skip:
            continue
        node = decl.doc_node
        out[decl.qualname] = inspect.cleandoc(node.value.value) if node is not None else None
    return out


def wanted_docs(module: object, source: str) -> dict:
    out = {}
    for decl in declarations(source):
        if decl.skip:
            continue
        _, doc = runtime_doc(module, decl.qualname)
        out[decl.qualname] = inspect.cleandoc(doc) if doc is not None else None
    return out


def differences(module_name: str, root: Path = PY_ROOT) -> Iterator[str]:
    """One line per declaration of the module's stub whose docstring is not the runtime's."""
    path = stub_path(module_name, root)
    if not path.is_file():
        yield f"{module_name}: no stub ({path.name})"
        return
    source = path.read_text(encoding="utf-8")
    module = importlib.import_module(module_name)
    have = stub_docs(source)
    for qual, want in wanted_docs(module, source).items():
        got = have.get(qual)
        if got == want:
            continue
        name = f"{module_name}.{qual}"
        if got is None:
            yield f"{name}: missing from the stub"
        elif want is None:
            yield f"{name}: the stub has a docstring the runtime has not"
        else:
            yield f"{name}: drifted from the runtime's"


def write(module_name: str, root: Path = PY_ROOT) -> bool:
    """Writes the module's stub; True when it changed."""
    path = stub_path(module_name, root)
    source = path.read_text(encoding="utf-8")
    module = importlib.import_module(module_name)
    new = rewrite(source, wanted_docs(module, source))
    if new == source:
        return False
    ast.parse(new)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(new)
    return True


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("names", nargs="*", help="modules or packages (default: every one)")
    parser.add_argument("--check", action="store_true",
                        help="write nothing; list the differences and exit 1 if there are any")
    args = parser.parse_args(argv)
    if str(PY_ROOT) not in sys.path:
        sys.path.insert(0, str(PY_ROOT))
    modules = select(stubbed_modules(), args.names)
    if args.check:
        problems = [line for m in modules for line in differences(m)]
        for line in problems:
            print(line)
        if problems:
            print(f"{len(problems)} stub docstring(s) differ from the runtime's; "
                  "run scripts/stub_docs.py to write them", file=sys.stderr)
        return 1 if problems else 0
    changed = [m for m in modules if write(m)]
    for m in changed:
        print(f"wrote {stub_path(m).relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
