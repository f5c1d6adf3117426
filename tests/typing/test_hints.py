"""Python's own tools read the package as they read Python code.

Over every public callable of the compiled modules and of the Python platform layer (classes,
their public methods and properties, module functions):
- inspect.signature reads a signature, and one that takes (*args, **kwargs) is one that takes any
  arguments on purpose (a table below gives each with its reason);
- typing.get_type_hints resolves the annotations (text annotations included);
- every public function of the platform layer is annotated (parameters and result).
"""
import importlib
import inspect
import os
import sys
import typing
from pathlib import Path

import pytest
from testkit import PY_ROOT, ROOT, run_child

PACKAGE = PY_ROOT / "tarvo_core"


def module_name(path: Path) -> str:
    parts = path.relative_to(PY_ROOT).parts
    return ".".join(parts[:-1] + (parts[-1].split(".")[0],)).removesuffix(".__init__")


# Extension modules (the shared libraries beside them are no modules).
COMPILED = sorted({module_name(p) for p in PACKAGE.rglob("*.so") if not p.name.startswith("lib")}
                  - {"tarvo_core._kit"})


def platform_module(path: Path) -> bool:
    parts = path.relative_to(PACKAGE).parts
    return not (parts[0] == "proto"                            # written by protoc
                or (parts[0] == "examples" and len(parts) > 2)  # programs in folders of their own
                or parts[-1] == "__main__.py")


PLATFORM = sorted(module_name(p) for p in PACKAGE.rglob("*.py") if platform_module(p))

# (*args, **kwargs) on purpose: these take any arguments.
ANY_ARGUMENTS = {
    "tarvo_core.agent.skill.abilitytutor.SkillTeacher": "accepts any arguments",
    "tarvo_core.agent.skill.abilitypilot.SkillController": "accepts any arguments",
    "tarvo_core.agent.skill.abilitypilottext.SkillControllerJson": "takes any arguments, ignored",
    "tarvo_core.networking.remote_skill.isolation_server.hostbody.ServerImpl":
        "accepts any arguments and ignores them",
    "tarvo_core.networking.remote_skill.hostbridge.RemoteSkillServerTarvo":
        "a base whose subclasses need not call it",
    "tarvo_core.singletons.metricchronicle.TelemetryHistorian": "no constructor of its own",
    "tarvo_core.utils.fieldmap.AttrDict": "takes what dict takes",
    "tarvo_core.utils.rankedfieldmap.OrderedAttrDict": "takes what OrderedDict takes",
    "tarvo_core.utils.foldedmap.CaseInsensitiveDict": "takes what dict takes",
    "tarvo_core.utils.foldedmap.CaseInsensitiveDict.update": "takes what dict.update takes",
    "tarvo_core.spaces.space.Space": "hands every argument on along the bases",
    "tarvo_core.examples.simserve.CounterSim": "ignores the servers' construction arguments",
}
# Demo components of the isolation servers inherit one of the above.
INHERITS_ANY = ("DemoController", "DemoPerceptor", "DemoSkill")


def public_callables(name):
    """(qualified name, object) of the module's public classes and functions, and of the public
    methods, static and class methods and property getters of its classes (with __init__)."""
    module = importlib.import_module(name)
    for attr, obj in sorted(vars(module).items()):
        if attr.startswith("_") or getattr(obj, "__module__", None) != name:
            continue
        if inspect.isclass(obj):
            yield f"{name}.{attr}", obj
            for member, value in vars(obj).items():
                if member.startswith("_") and member != "__init__":
                    continue
                if isinstance(value, (staticmethod, classmethod)):
                    value = value.__func__
                elif isinstance(value, property):
                    value = value.fget
                if callable(value):
                    yield f"{name}.{attr}.{member}", value
        elif callable(obj):
            yield f"{name}.{attr}", obj


@pytest.fixture(scope="module")
def callables():
    found = {}
    for name in COMPILED + PLATFORM:
        found.update(public_callables(name))
    return found


def test_the_walk_covers_the_package(callables):
    assert len(COMPILED) > 100 and len(PLATFORM) > 40
    assert {"tarvo_core.utils.emuvettools.validate", "tarvo_core.spaces.box.Box",
            "tarvo_core.agent.skill.goals.utils.from_json"} <= set(callables)


def test_type_hints_resolve(callables):
    failed = {}
    for qualname, obj in callables.items():
        try:
            typing.get_type_hints(obj)
        except Exception as e:  # noqa: BLE001 - every failure is listed
            failed[qualname] = f"{type(e).__name__}: {e}"
    assert failed == {}


def takes_any_arguments(sig):
    kinds = [p.kind for p in sig.parameters.values() if p.name not in ("self", "cls")]
    return kinds == [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD]


def test_signatures_are_read_and_real(callables):
    unread, any_arguments = {}, []
    for qualname, obj in callables.items():
        if inspect.isclass(obj) and issubclass(obj, type):
            continue  # a metaclass is called as type is, which inspect gives no signature
        try:
            sig = inspect.signature(obj)
        except (TypeError, ValueError) as e:
            unread[qualname] = str(e)
            continue
        owner = qualname.removesuffix(".__init__")
        if (takes_any_arguments(sig) and owner not in ANY_ARGUMENTS
                and owner.rsplit(".", 1)[-1] not in INHERITS_ANY):
            any_arguments.append(qualname)
    assert unread == {}
    assert any_arguments == []


def test_platform_functions_are_annotated():
    missing = []
    for name in PLATFORM:
        for qualname, obj in public_callables(name):
            if not inspect.isfunction(obj):
                continue
            params = list(inspect.signature(obj).parameters.values())
            if params and params[0].name in ("self", "cls"):
                params = params[1:]
            sig = inspect.signature(obj)
            if (any(p.annotation is p.empty for p in params)
                    or sig.return_annotation is sig.empty):
                missing.append(qualname)
    assert missing == []


def test_annotation_names_are_imported_when_read():
    """A compiled module's annotations may name classes of modules it does not import: they are
    imported when the hints are read, not when the module loads."""
    code = ("import sys, typing\n"
            "from tarvo_core.networking.watchdog import Watchdog\n"
            "mgr = 'tarvo_core.networking.remote_skill.remote_skill_mgr'\n"
            "print(mgr in sys.modules)\n"
            "hint = typing.get_type_hints(Watchdog.__init__)['mgr']\n"
            "print(mgr in sys.modules, [t.__name__ for t in typing.get_args(hint)])\n")
    done = run_child([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=str(PY_ROOT)))
    assert done.stdout.splitlines() == ["False", "True ['SimMgr', 'RemoteSkillMgr']"], done.stderr


def test_a_kit_function_reads_its_annotations_in_its_module():
    from tarvo_core.networking.sim.client import Client
    from tarvo_core.utils import emuvettools
    names = emuvettools.validate.__globals__
    assert names["Client"] is Client and names["Union"] is typing.Union
    assert typing.get_type_hints(emuvettools.validate)["sim"] == typing.Union[str, Client]
