"""Plugins: deep copy of a loaded plugin module held twice, and the project-file check, against
straightforward Python implementations of the same algorithms.

Reference: the module override as Python methods bound once to the module (the copy walks the
module's sorted names up to "__builtins__" and deep-copies each value with the shared memo), and
the project-file check reading the file as many times as ours is specified to (once for the
sections, once per field getter). The copies (each name's value, the module held twice copied
once) and the check's result are checked equal before timing."""
import atexit
import copy
import os
import shutil
import sys
import tempfile
import types

import toml

from benchutil import same
from tarvo_core.utils import addonkit as ak

PLUGIN = tempfile.mkdtemp(prefix="tarvo-bench-plugin-")
atexit.register(shutil.rmtree, PLUGIN, ignore_errors=True)
with open(os.path.join(PLUGIN, "pyproject.toml"), "w") as f:
    f.write('[project]\nname = "bench"\nversion = "1.0"\ndescription = "d"\n'
            'dependencies = []\n[tarvo]\ntype = "skill-teacher"\n'
            'entrypoint = "bench_plugin_main:Teacher"\n')
# 40 attributes: classes, constants, private names, functions and imports.
SOURCE = ["import os, json", "class Teacher:\n    pass"]
SOURCE += [f"class Kind{i}:\n    pass" for i in range(8)]
SOURCE += [f"CONST_{i} = {{'k': [{i}, {i + 1}], 'name': 'c{i}'}}" for i in range(12)]
SOURCE += [f"_Private{i} = ({i}, '{i}')" for i in range(4)]
SOURCE += [f"def helper{i}(x):\n    return x + {i}" for i in range(8)]
SOURCE += [f"value{i} = [{i}]" for i in range(5)]
with open(os.path.join(PLUGIN, "bench_plugin_main.py"), "w") as f:
    f.write("\n".join(SOURCE) + "\n")

MODULE, _, _ = ak.load_from_path(PLUGIN)


# Python reference of the module deep-copy override.
def py_fake_deepcopy_module_with_override(module):
    def __deepcopy__(self, memo):
        module_copy = types.ModuleType(self.__name__)
        for name in dir(self):
            if name == "__builtins__":
                break
            setattr(module_copy, name, copy.deepcopy(getattr(self, name), memo))
        module_copy.__path__ = self.__path__
        return module_copy

    def __reduce__(self):
        return recreate_module, (self.__name__, self.__dict__)

    def __setstate__(self, state):
        self.__dict__.update(state)

    module.__deepcopy__ = __deepcopy__.__get__(module)
    module.__reduce__ = __reduce__.__get__(module)
    module.__setstate__ = __setstate__.__get__(module)

    def recreate_module(module_name, state):
        m = sys.modules[module_name]
        m.__dict__.update(state)
        return m


REF_MODULE = types.ModuleType(MODULE.__name__)
REF_MODULE.__dict__.update({k: v for k, v in vars(MODULE).items()
                            if k not in ("__deepcopy__", "__reduce__", "__setstate__")})
py_fake_deepcopy_module_with_override(REF_MODULE)
assert sum(1 for n in vars(MODULE) if not n.startswith("__")) == 40

HELD = {"a": MODULE, "b": [MODULE]}
REF_HELD = {"a": REF_MODULE, "b": [REF_MODULE]}


# Python reference of the project-file check.
PLUGIN_SECTION, PLUGIN_SECTION_LEGACY = "tarvo", "quorvanel"
ALLOWED = ["perceptor", "skill-teacher", "skill-controller", "skill-coach",
           "selector-controller", "selector-teacher", "sim", "skill-coordinated-set",
           "skill-coordinated-population"]


def _section(data):
    if PLUGIN_SECTION in data:
        return PLUGIN_SECTION
    if PLUGIN_SECTION_LEGACY in data:
        return PLUGIN_SECTION_LEGACY
    return PLUGIN_SECTION


def _toml(path):
    with open(path, "r") as f:
        return toml.load(f)


def _str(v):
    if v is not None and type(v) is not str:
        raise TypeError(f"Expected str, got {type(v).__name__}")
    return v


def py_get_name(path):
    data = _toml(path)
    if "project" not in data:
        raise Exception("pyproject.toml is missing [project] section")
    if "name" not in data["project"]:
        raise Exception("pyproject.toml is missing required key 'name' under the [project] "
                        "section")
    return _str(data["project"]["name"])


def py_get_version(path):
    data = _toml(path)
    try:
        return _str(data["project"]["version"])
    except KeyError:
        raise Exception("pyproject.toml is missing required key 'version' under the [project] "
                        "section")


def py_get_type(path, allowed_types=ALLOWED):
    data = _toml(path)
    try:
        t = data[_section(data)]["type"]
    except KeyError:
        raise Exception(f"pyproject.toml is missing required key 'type' under the "
                        f"[{PLUGIN_SECTION}] section (also checked [{PLUGIN_SECTION_LEGACY}])")
    if t not in allowed_types:
        raise Exception(f"Invalid type '{t}', must be one of: {', '.join(allowed_types)}")
    return _str(t)


def py_parse_plugin_toml(path):
    errors = []
    if not os.path.isdir(path):
        errors.append(f"Root folder '{path}' does not exist")
        return False, errors, None, None
    pyproject_path = os.path.join(path, "pyproject.toml")
    if not os.path.isfile(pyproject_path):
        errors.append("pyproject.toml file is missing")
        return False, errors, None, None
    with open(pyproject_path, "r") as toml_file:
        data = toml.load(toml_file)
    deps = data.get("project", {}).get("dependencies", [])
    section = _section(data)
    for name, keys in {"project": ["name", "version"], section: ["type", "entrypoint"]}.items():
        if name not in data:
            errors.append("pyproject.toml is missing [project] section" if name == "project" else
                          f"pyproject.toml is missing [{PLUGIN_SECTION}] section (also checked "
                          f"[{PLUGIN_SECTION_LEGACY}])")
            continue
        for key in keys:
            if key not in data[name]:
                errors.append(f"pyproject.toml is missing required key '{key}' under the "
                              f"[{name}] section")
    if errors:
        return False, errors, None, None
    try:
        py_get_name(pyproject_path)
        py_get_version(pyproject_path)
        py_get_type(pyproject_path)
    except Exception as e:
        errors.append(str(e))
        return False, errors, None, None
    return True, errors, data[section]["entrypoint"], deps


assert same(ak.parse_plugin_toml(PLUGIN), py_parse_plugin_toml(PLUGIN))
_ours, _ref = copy.deepcopy(HELD), copy.deepcopy(REF_HELD)
assert _ours["a"] is _ours["b"][0] and _ref["a"] is _ref["b"][0]
assert same(vars(_ours["a"]), vars(_ref["a"]))

CASES = [
    ("addonkit deepcopy: plugin module (40 attrs) held twice",
     lambda: copy.deepcopy(HELD), lambda: copy.deepcopy(REF_HELD)),
    ("addonkit parse_plugin_toml (4 reads of the project file)",
     lambda: ak.parse_plugin_toml(PLUGIN), lambda: py_parse_plugin_toml(PLUGIN)),
]
