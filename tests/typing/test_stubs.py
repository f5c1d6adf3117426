"""The package's typing, checked as a user meets it.

- mypy's stubtest compares every stub (.pyi beside a compiled module, and the packages that bind
  names on first access) with the imported runtime: signatures, defaults, async, static and class
  methods, abstract methods, missing or extra names. Pure-Python modules are their own stubs and
  are left out of the comparison; what differs on purpose is in stubtest_allowlist.txt.
- mypy over the package with the source tree on MYPYPATH reports nothing, and no stub marks a
  method abstract that the runtime does not (stubtest checks the other direction).
- The space kinds' constructors hand their arguments to gymnasium's space of the same kind: their
  signatures at runtime and in the stubs are gymnasium's parameters.
- user_project.py, a fully annotated project on the documented API, passes mypy --strict with the
  package found as an installed one (py.typed), copies of it with a deliberate mistake fail, and
  the project runs.
- Every Python block of the README, as written there (annotated), passes mypy --strict, in one run
  over all of them; tests/test_readme.py runs the same blocks.
- On a table of goal constructions, mypy --strict accepts exactly those the runtime accepts.
"""
import ast
import importlib
import inspect
import os
import re
import sys
from pathlib import Path

import pytest
from testkit import CHILD_WAIT, PY_ROOT, ROOT, run_child, taken_first_draw_argv



HERE = Path(__file__).resolve().parent
MYPY_INI = HERE / "mypy.ini"
ALLOWLIST = HERE / "stubtest_allowlist.txt"
USER_PROJECT = HERE / "user_project.py"
PACKAGE = PY_ROOT / "tarvo_core"
# Written by protoc at build time, not maintained here.
GENERATED = {"tarvo_core.proto.quorvanel.v1.main_pb2"}


def module_name(path: Path) -> str:
    parts = path.relative_to(PY_ROOT).parts
    name = ".".join(parts[:-1] + (parts[-1].split(".")[0],))
    return name.removesuffix(".__init__")


STUBBED = {module_name(p) for p in PACKAGE.rglob("*.pyi")} - GENERATED
ALL_MODULES = STUBBED | {module_name(p) for p in PACKAGE.rglob("*.py")} | {
    module_name(p) for p in PACKAGE.rglob("*.so")}


def run_module(*args, env=None, cwd=None, timeout=540):
    """`python -m args`; the wait ends before the 600 s time-out of the tests that call it."""
    environ = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    environ.update(env or {})
    return run_child([sys.executable, "-m", *args], timeout=timeout, env=environ, cwd=cwd)


@pytest.fixture(scope="module", autouse=True)
def typed_tree():
    generated = PACKAGE / "proto" / "quorvanel" / "v1"
    assert (generated / "main_pb2.pyi").is_file(), (
        "main_pb2.pyi is not beside main_pb2.py: the build generates it with the message "
        "modules and copies it into the tree")


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("mypy-cache"))


def owning_module(obj: str):
    parts = obj.split(".")
    return next((".".join(parts[:i]) for i in range(len(parts), 0, -1)
                 if ".".join(parts[:i]) in ALL_MODULES), None)


@pytest.mark.timeout(600)
def test_stubtest_finds_no_difference_but_the_allowlisted(mypy_cache):
    done = run_module("mypy.stubtest", "tarvo_core", "--concise", "--mypy-config-file",
                      str(MYPY_INI), "--allowlist", str(ALLOWLIST),
                      env={"MYPYPATH": str(PY_ROOT), "PYTHONPATH": str(PY_ROOT)},
                      cwd=mypy_cache)  # stubtest writes its cache in the working directory
    out = done.stdout + done.stderr
    assert "not checking stubs" not in out, out[-5000:]
    unused = [l for l in out.splitlines() if "unused allowlist entry" in l]
    assert not unused, unused
    differences = [l for l in out.splitlines() if l and owning_module(l.split()[0]) in STUBBED]
    assert not differences, "\n".join(differences)


@pytest.mark.timeout(600)
def test_mypy_is_clean_over_the_package(mypy_cache):
    done = run_module("mypy", "--config-file", str(MYPY_INI), "--cache-dir", mypy_cache,
                      "-p", "tarvo_core", env={"MYPYPATH": str(PY_ROOT)}, cwd=PY_ROOT)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-2000:]
    assert "note:" not in done.stdout, done.stdout[-5000:]


@pytest.mark.timeout(600)
def test_the_job_controller_client_is_fully_annotated(mypy_cache):
    # tarvo_api ships py.typed: a user's mypy --strict sees its annotations as they stand.
    done = run_module("mypy", "--strict", "--cache-dir", mypy_cache, "-p", "tarvo_api",
                      env={"MYPYPATH": str(PY_ROOT)}, cwd=PY_ROOT)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-2000:]


def test_each_compiled_module_has_a_stub_and_the_package_is_marked_typed():
    # Extension modules (the shared libraries beside them are no modules).
    compiled = {module_name(p) for p in PACKAGE.rglob("*.so") if not p.name.startswith("lib")}
    assert compiled, "no compiled modules under the tree"
    assert sorted(compiled - STUBBED) == []
    assert (PACKAGE / "py.typed").is_file()


def stub_abstract_methods():
    for pyi in sorted(PACKAGE.rglob("*.pyi")):
        name = module_name(pyi)
        if name in GENERATED:
            continue
        for node in ast.parse(pyi.read_text()).body:
            if isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and any(
                            ast.unparse(d).endswith("abstractmethod")
                            for d in item.decorator_list):
                        yield name, node.name, item.name


def test_stub_abstract_methods_are_abstract_at_runtime():
    marked = list(stub_abstract_methods())
    assert len(marked) > 50
    wrong = [f"{m}.{c}.{f}" for m, c, f in marked
             if f not in getattr(getattr(importlib.import_module(m), c), "__abstractmethods__",
                                 ())]
    assert wrong == []


def stub_signature(pyi: Path, cls: str, method: str):
    """(name, kind, has a default) of each parameter of a method in a stub."""
    node = next(n for n in ast.parse(pyi.read_text()).body
                if isinstance(n, ast.ClassDef) and n.name == cls)
    args = next(n for n in node.body
                if isinstance(n, ast.FunctionDef) and n.name == method).args
    positional = args.posonlyargs + args.args
    first_default = len(positional) - len(args.defaults)
    params = [(a.arg, "POSITIONAL_ONLY" if a in args.posonlyargs else "POSITIONAL_OR_KEYWORD",
               i >= first_default) for i, a in enumerate(positional)]
    if args.vararg:
        params.append((args.vararg.arg, "VAR_POSITIONAL", False))
    params += [(a.arg, "KEYWORD_ONLY", d is not None)
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append((args.kwarg.arg, "VAR_KEYWORD", False))
    return params


# Space kinds whose constructor hands every argument to gymnasium's space of the same kind.
PASS_THROUGH_KINDS = {"Box": "box", "Discrete": "discrete", "MultiDiscrete": "choicevector",
                      "MultiBinary": "flagvector", "Tuple": "tuple", "Sequence": "sequence"}


@pytest.mark.parametrize("name, module", PASS_THROUGH_KINDS.items())
def test_pass_through_space_kinds_show_and_stub_the_gymnasium_parameters(name, module):
    from gymnasium import spaces as gym
    cls = getattr(importlib.import_module(f"tarvo_core.spaces.{module}"), name)
    base = getattr(gym, name)
    assert issubclass(cls, base)
    assert inspect.signature(cls) == inspect.signature(base)
    assert inspect.signature(cls.__init__) == inspect.signature(base.__init__)
    expected = [(p.name, p.kind.name, p.default is not p.empty)
                for p in inspect.signature(base.__init__).parameters.values()]
    assert stub_signature(PACKAGE / "spaces" / f"{module}.pyi", name, "__init__") == expected


def mypy_user(path: Path, cache: str):
    return run_module("mypy", "--strict", "--cache-dir", cache, "--no-error-summary", path.name,
                      env={"PYTHONPATH": str(PY_ROOT)}, cwd=path.parent, timeout=CHILD_WAIT)


def test_user_project_type_checks(tmp_path, mypy_cache):
    copy = tmp_path / "user_project.py"
    copy.write_text(USER_PROJECT.read_text())
    done = mypy_user(copy, mypy_cache)
    assert done.returncode == 0, done.stdout + done.stderr


# (what a mistake changes in the project, the error mypy must report)
MISTAKES = [
    ('GrpcServer(CounterSim, "127.0.0.1", 0)', 'GrpcServer(CounterSim, "127.0.0.1", "0")',
     r'Argument 3 to "GrpcServer" has incompatible type "str"; expected "int"  \[arg-type\]'),
    ("Box(0.0, 10.0, (1,), np.float32)", 'Box(0.0, 10.0, "1", np.float32)',
     r'Argument 3 to "Box" has incompatible type "str".*\[arg-type\]'),
    ("    def can_terminate(self) -> bool:\n        return True\n", "",
     r'Cannot instantiate abstract class "BelowGoal" with abstract attribute "can_terminate"'),
    ("    def postprocess(self, agent: Agent, postprocess_config: Any) -> None:\n"
     "        return None\n", "",
     r'Cannot instantiate abstract class "LocalTrainer" with abstract attribute "postprocess"'),
    ("    async def close(self) -> None:\n        return None\n\n", "",
     r'Only concrete class can be given where "type\[ServerTarvo\]" is expected'),
    ("ok, _calls = await validate(", "ok, _calls = validate(",
     r'"Coroutine\[Any, Any, tuple\[bool, dict\[str, Any\]\]\]" object is not iterable'),
    ('from_json(ApproachGoal("distance", target=0.0, tolerance=0.1).to_json())',
     'from_json("ApproachGoal")',
     r'Argument 1 to "from_json" has incompatible type "str"; expected "dict\[str, Any\]"'),
    ("self.scenario = scenario.sample()", "self.scenario = scenario.samples()",
     r'"Scenario" has no attribute "samples"'),
]


@pytest.mark.parametrize("good, bad, error", MISTAKES, ids=lambda v: v[:30] if isinstance(
    v, str) else None)
def test_user_project_with_a_mistake_fails(tmp_path, mypy_cache, good, bad, error):
    text = USER_PROJECT.read_text()
    assert text.count(good) == 1
    copy = tmp_path / "user_project.py"
    copy.write_text(text.replace(good, bad))
    done = mypy_user(copy, mypy_cache)
    assert done.returncode == 1, done.stdout + done.stderr
    assert re.search(error, done.stdout), done.stdout


def test_user_project_runs(tmp_path):
    env = {"PYTHONPATH": str(PY_ROOT), "TARVO_TELEMETRY_OPT_OUT": "1"}
    env.pop("RUN_ID", None)
    # As on a busy machine: a port that the package draws free is taken before it is bound.
    done = run_child(taken_first_draw_argv("tarvo_core.networking.wiretools", "get_free_port",
                                           USER_PROJECT), cwd=tmp_path,
                     env={**{k: v for k, v in os.environ.items() if k != "RUN_ID"}, **env})
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == (
        "steps=2 success=True reward=0.151 episodes=2")


README = ROOT / "README.md"


def readme_blocks():
    """(README line of the block's first line, code) of every Python block of the README."""
    text = README.read_text()
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M)]


def test_readme_examples_type_check(tmp_path, mypy_cache):
    blocks = readme_blocks()
    assert blocks
    files = {}
    for i, (line, code) in enumerate(blocks):
        name = f"readme_example_{i}.py"
        (tmp_path / name).write_text(code)
        files[name] = line
    done = run_module("mypy", "--strict", "--cache-dir", mypy_cache, "--no-error-summary",
                      *files, env={"PYTHONPATH": str(PY_ROOT)}, cwd=tmp_path)
    # Each report as a line of the README.
    report = re.sub(r"^(readme_example_\d+\.py):(\d+):",
                    lambda m: f"README.md:{files[m[1]] + int(m[2]) - 1}:", done.stdout, flags=re.M)
    assert done.returncode == 0, report + done.stderr
    assert report == "", report


GOAL_IMPORTS = """import numpy as np
from tarvo_core.agent.perceptor.perceptor import Perceptor
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.goals.holdaim import MaintainGoal
from tarvo_core.agent.skill.goals.loweraim import MinimizeGoal
from tarvo_core.agent.skill.goals.nearaim import ApproachGoal
from tarvo_core.agent.skill.goals.raiseaim import MaximizeGoal
from tarvo_core.agent.skill.goals.shunaim import AvoidGoal
"""
# (a goal construction, whether the runtime takes it): mypy --strict must agree on each.
GOAL_CONSTRUCTIONS = [
    ('ApproachGoal("d", target=0.0, tolerance=0.1)', True),
    ('ApproachGoal("d", target=0.0, tolerance=1)', True),
    ('ApproachGoal("d", target=0.0, tolerance=np.float64(0.1))', True),
    ('ApproachGoal("d", target=0.0, tolerance=None)', False),
    ('ApproachGoal("d", target=0.0, tolerance=np.int64(1))', False),
    ('ApproachGoal("d", target=0.0, tolerance=np.array(0.1))', False),
    ('AvoidGoal("d", target=0.0, tolerance=None)', False),
    ('MaintainGoal("d", target=0.0, tolerance=None)', False),
    ('MaximizeGoal("d", tolerance=None)', False),
    ('MinimizeGoal("d", tolerance=None)', False),
    ('ApproachGoal(Sensor("d"), target=0.0)', True),
    ('ApproachGoal(Perceptor("p"), target=0.0)', False),
    ('AvoidGoal(Perceptor("p"), target=0.0)', False),
    ('MaintainGoal(Perceptor("p"), target=0.0)', False),
    ('MaximizeGoal(Perceptor("p"))', False),
    ('MinimizeGoal(Perceptor("p"))', False),
    ('ApproachGoal("d", target="e")', True),
    ('ApproachGoal("d", target=Sensor("e"))', True),
    ('ApproachGoal("d", target=np.array(1.0))', False),
    ('ApproachGoal("d", target=0.0, stop_value=np.float64(1.0))', True),
    ('ApproachGoal("d", target=0.0, stop_value=np.array(1.0))', False),
    ('AvoidGoal("d", stop_value=1, target=0.0)', True),
]


def test_mypy_accepts_the_goal_constructions_the_runtime_accepts(tmp_path, mypy_cache):
    runtime = {}
    namespace: dict = {}
    exec(GOAL_IMPORTS, namespace)
    for call, _ in GOAL_CONSTRUCTIONS:
        try:
            eval(call, namespace)
            runtime[call] = True
        except TypeError:
            runtime[call] = False
    assert runtime == dict(GOAL_CONSTRUCTIONS)
    files = {}
    for i, (call, _) in enumerate(GOAL_CONSTRUCTIONS):
        name = f"goal_case_{i}.py"
        (tmp_path / name).write_text(f"{GOAL_IMPORTS}\ngoal = {call}\n")
        files[name] = call
    done = run_module("mypy", "--strict", "--cache-dir", mypy_cache, "--no-error-summary",
                      *files, env={"PYTHONPATH": str(PY_ROOT)}, cwd=tmp_path)
    refused = {files[m] for m in re.findall(r"^(goal_case_\d+\.py):\d+: error:", done.stdout,
                                            re.M)}
    assert {call: call not in refused for call in files.values()} == runtime, done.stdout
