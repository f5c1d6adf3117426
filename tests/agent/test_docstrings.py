"""Every public definition of the agent modules shows its own documentation in help().

Classes, functions and the public methods and properties of classes, as the compiled modules
define them. The definitions left without documentation on purpose are listed, with the reason,
in tests/typing/undocumented/agent.txt; the list is checked both ways.
"""
import importlib
import inspect
import os
import pydoc
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PY_ROOT = Path(os.environ.get("TARVO_PY_ROOT") or ROOT / "python")
UNDOCUMENTED = ROOT / "tests" / "typing" / "undocumented" / "agent.txt"
MARKERS = ("@public", "@private")


def compiled_modules():
    base = PY_ROOT / "tarvo_core" / "agent"
    names = []
    for stub in sorted(base.rglob("*.pyi")):
        if stub.name == "__init__.pyi" or not list(stub.parent.glob(stub.stem + ".*.so")):
            continue
        names.append(".".join(stub.relative_to(PY_ROOT).with_suffix("").parts))
    return names


def own_doc(owner, name, member):
    """The documentation a definition carries itself (a class's never comes from a base)."""
    if inspect.isclass(member) and owner is None:
        return member.__dict__.get("__doc__")
    if isinstance(member, (staticmethod, classmethod)):
        member = member.__func__
    elif isinstance(member, property):
        return member.__doc__
    return getattr(member, "__doc__", None)


def definitions(module_name):
    """(qualified name, documentation) of every public definition of the module."""
    module = importlib.import_module(module_name)
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module_name:
            continue
        if not (inspect.isclass(obj) or callable(obj)):
            continue
        yield f"{module_name}.{name}", own_doc(None, name, obj)
        if not inspect.isclass(obj):
            continue
        for attr, member in vars(obj).items():
            if attr.startswith("_"):
                continue
            if not (isinstance(member, (staticmethod, classmethod, property)) or callable(member)):
                continue
            yield f"{module_name}.{name}.{attr}", own_doc(obj, attr, member)


def listed():
    lines = UNDOCUMENTED.read_text().splitlines()
    return {line.strip() for line in lines if line.strip() and not line.startswith("#")}


MODULES = compiled_modules()


def test_the_modules_are_found():
    assert "tarvo_core.agent.skill.skill" in MODULES
    assert "tarvo_core.agent.skill.goals.goal" in MODULES


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_definition_is_documented(module_name):
    exempt = listed()
    problems = []
    for qualname, doc in definitions(module_name):
        if qualname in exempt:
            if doc:
                problems.append(f"{qualname}: listed as undocumented but has a docstring")
            continue
        text = (doc or "").strip()
        if not text:
            problems.append(f"{qualname}: no docstring")
            continue
        first, _, rest = text.partition("\n")
        if first.strip() in MARKERS and not rest.strip():
            problems.append(f"{qualname}: the docstring is the marker alone")
    assert not problems, "\n".join(problems)


def test_every_listed_name_exists():
    known = {q for m in MODULES for q, _ in definitions(m)}
    assert listed() <= known, sorted(listed() - known)


def test_help_shows_the_texts():
    from tarvo_core.agent.skill.skill import Skill
    from tarvo_core.agent.skill.goals.raiseaim import MaximizeGoal
    from tarvo_core.agent.sensors.scalerprobe import RunningMeanStd

    page = pydoc.render_doc(Skill, renderer=pydoc.plaintext)
    assert "Append one or more scenarios to the skill's curriculum." in page
    page = pydoc.render_doc(MaximizeGoal, renderer=pydoc.plaintext)
    assert "The step's reward for a high sensor value." in page
    # a read-only property shows its getter's text
    assert RunningMeanStd.np_mean.__doc__.startswith("The running mean as a new single-precision")
