"""addonkit: project files, entry-point import, validation, loading, deep copies, packaging,
archives from disk and from a loopback HTTP server, and plugin environments."""
import asyncio
import copy
import hashlib
import io
import logging
import os
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

import pytest
from pydantic import SecretStr

from localserve import build_wheel, serving
from tarvo_core.networking import wiretools
from tarvo_core.settings import settings
from tarvo_core.utils import addonkit as ak
from testkit import type_msg

LOGGER = "tarvo_core.utils.addonkit"
TYPES = ("perceptor, skill-teacher, skill-controller, skill-coach, selector-controller, "
         "selector-teacher, sim, skill-coordinated-set, skill-coordinated-population")
PROJECT = '[project]\nname = "demo"\nversion = "1.0"\n'
TARVO = '[tarvo]\ntype = "skill-teacher"\nentrypoint = "main:Teacher"\n'
MAIN = "class Teacher:\n    pass\n"
INIT_ERRORS = "Invalid plugin structure, could not initialize, errors: "


def make_plugin(root, toml=PROJECT + TARVO, files=None):
    """A plugin folder: pyproject.toml (None: none) and source files {relative path: text}."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    if toml is not None:
        (root / "pyproject.toml").write_text(toml)
    for rel, content in ({"main.py": MAIN} if files is None else files).items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(content)
    return str(root)


@pytest.fixture(autouse=True)
def import_state(monkeypatch, tmp_path):
    """Each test sees its own search path; modules it registers are dropped afterwards. The
    folders a loaded plugin keeps (its extracted files) are made in the test's own folder."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(settings, "TARVO_DISABLE_INSTALL_PACKAGES", False)
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        del sys.modules[name]


@pytest.fixture
def wheels(tmp_path, monkeypatch):
    """Local wheels tarvo_probe_a/b 0.1, installable offline into tmp_path/target."""
    d = tmp_path / "wheels"
    d.mkdir()
    for name in ("tarvo_probe_a", "tarvo_probe_b"):
        build_wheel(d, name, "0.1")
    for k, v in {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(d), "PIP_NO_CACHE_DIR": "1",
                 "PIP_DISABLE_PIP_VERSION_CHECK": "1"}.items():
        monkeypatch.setenv(k, v)
    return d


# ---- project file ------------------------------------------------------------------------------

NO_TARVO = "pyproject.toml is missing [tarvo] section (also checked [quorvanel])"


@pytest.mark.parametrize("toml, expected", [
    (PROJECT + TARVO, (True, [], "main:Teacher", [])),
    (PROJECT + 'dependencies = ["numpy", "requests>=2"]\n' + TARVO,
     (True, [], "main:Teacher", ["numpy", "requests>=2"])),
    (PROJECT + TARVO.replace("tarvo", "quorvanel", 1), (True, [], "main:Teacher", [])),
    (PROJECT + '[tarvo]\ntype = "sim"\n' + TARVO.replace("tarvo", "quorvanel", 1),
     (False, ["pyproject.toml is missing required key 'entrypoint' under the [tarvo] section"],
      None, None)),
    (PROJECT + '[quorvanel]\nentrypoint = "main:Teacher"\n',
     (False, ["pyproject.toml is missing required key 'type' under the [quorvanel] section"],
      None, None)),
    ('x = 1\n', (False, ["pyproject.toml is missing [project] section", NO_TARVO], None, None)),
    ('[project]\n[tarvo]\nentrypoint = "main:Teacher"\n',
     (False, [f"pyproject.toml is missing required key '{k}' under the [{s}] section"
              for k, s in (("name", "project"), ("version", "project"), ("type", "tarvo"))],
      None, None)),
    (PROJECT + TARVO.replace("skill-teacher", "trainer"),
     (False, [f"Invalid type 'trainer', must be one of: {TYPES}"], None, None)),
    (PROJECT + TARVO.replace("skill-teacher", "Skill-Teacher"),
     (False, [f"Invalid type 'Skill-Teacher', must be one of: {TYPES}"], None, None)),
    (PROJECT.replace('"1.0"', "1.0") + TARVO, (False, ["Expected str, got float"], None, None)),
    (PROJECT.replace('"demo"', "3") + TARVO, (False, ["Expected str, got int"], None, None)),
])
def test_parse_plugin_toml(tmp_path, toml, expected):
    assert ak.parse_plugin_toml(make_plugin(tmp_path / "p", toml)) == expected


def test_parse_plugin_toml_layout(tmp_path):
    file = tmp_path / "file"
    file.write_text("")
    (tmp_path / "d" / "pyproject.toml").mkdir(parents=True)
    nope = tmp_path / "nope"
    for path, error in [(str(file), f"Root folder '{file}' does not exist"),
                        (str(nope), f"Root folder '{nope}' does not exist"),
                        (str(tmp_path / "d"), "pyproject.toml file is missing")]:
        assert ak.parse_plugin_toml(path) == (False, [error], None, None)


def test_unexpected_values_and_invalid_toml_raise(tmp_path):
    with pytest.raises(AttributeError):
        ak.parse_plugin_toml(make_plugin(tmp_path / "a", 'project = 1\n' + TARVO))
    with pytest.raises(TypeError):
        ak.parse_plugin_toml(make_plugin(tmp_path / "b", "tarvo = 3\n" + PROJECT))
    bad = make_plugin(tmp_path / "c", "[project\nname=")
    for call in (ak.parse_plugin_toml, ak.validate_structure):
        with pytest.raises(Exception, match="(?i)key|expected|invalid|unbalanced"):
            call(bad)
    for reader in (ak.get_toml, ak.get_name, ak.get_description, ak.get_version, ak.get_type):
        with pytest.raises(ValueError):
            reader(os.path.join(bad, "pyproject.toml"))
        with pytest.raises(FileNotFoundError):
            reader(str(tmp_path / "missing.toml"))


@pytest.mark.parametrize("toml, reader, expected", [
    (PROJECT + TARVO, ak.get_toml, {"project": {"name": "demo", "version": "1.0"},
                                    "tarvo": {"type": "skill-teacher",
                                              "entrypoint": "main:Teacher"}}),
    (PROJECT + TARVO, ak.get_name, "demo"),
    (PROJECT + 'description = "d"\n', ak.get_description, "d"),
    (PROJECT, ak.get_description, ""),
    (PROJECT + TARVO, ak.get_version, "1.0"),
    (PROJECT + TARVO.replace("tarvo", "quorvanel", 1), ak.get_type, "skill-teacher"),
    (TARVO, ak.get_name, Exception("pyproject.toml is missing [project] section")),
    (TARVO, ak.get_description, Exception("pyproject.toml is missing [project] section")),
    ('[project]\nversion = "1"\n', ak.get_name, Exception(
        "pyproject.toml is missing required key 'name' under the [project] section")),
    (TARVO, ak.get_version, Exception(
        "pyproject.toml is missing required key 'version' under the [project] section")),
    (PROJECT + '[quorvanel]\nentrypoint = "m:C"\n', ak.get_type, Exception(
        "pyproject.toml is missing required key 'type' under the [tarvo] section "
        "(also checked [quorvanel])")),
    ('[tarvo]\ntype = 3\n', ak.get_type, Exception(f"Invalid type '3', must be one of: {TYPES}")),
    (PROJECT + 'description = 5\n', ak.get_description, TypeError("Expected str, got int")),
])
def test_readers(tmp_path, toml, reader, expected):
    path = os.path.join(make_plugin(tmp_path, toml, {}), "pyproject.toml")
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            reader(path)
        assert str(info.value) == str(expected) and type(info.value) is type(expected)
    else:
        assert reader(path) == expected


def test_key_errors_stay_attached_and_allowed_types(tmp_path):
    path = os.path.join(make_plugin(tmp_path, '[tarvo]\ntype = "sim"\n', {}), "pyproject.toml")
    with pytest.raises(Exception) as info:
        ak.get_version(path)
    assert isinstance(info.value.__context__, KeyError)
    assert ak.get_type(path, ["sim"]) == "sim"
    assert ak.get_type(path_to_toml=path, allowed_types=("sim",)) == "sim"
    with pytest.raises(Exception, match="^Invalid type 'sim', must be one of: a, b$"):
        ak.get_type(path, ["a", "b"])
    default = ak.get_type.__defaults__[0]
    assert default == TYPES.split(", ") and ak.get_type.__defaults__[0] is default


@pytest.mark.parametrize("data, expected", [
    ({"tarvo": 3, "quorvanel": {"type": "sim", "entrypoint": "m:C"}}, "tarvo"),
    ({}, "tarvo"),
    ({"quorvanel": {}}, "quorvanel"),
    ({"tarvo": {}, "quorvanel": {}}, "tarvo"),
])
def test_resolve_plugin_section(data, expected):
    assert ak._resolve_plugin_section(data) == expected


class StrSub(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda: ak._resolve_plugin_section([]), type_msg("data", "dict", "list")),
    (lambda: ak.get_toml(Path("x")), type_msg("path_to_toml", "str", "PosixPath")),
    (lambda: ak.get_type(None), type_msg("path_to_toml", "str", "NoneType")),
    (lambda: ak.parse_plugin_toml(b"x"), type_msg("path", "str", "bytes")),
    (lambda: ak.load_from_path(StrSub("x")), type_msg("path", "str", "StrSub") +
     ". Note that this module is deliberately stricter than PEP-484 and rejects subclasses of "
     "builtin types."),
    (lambda: ak.load_cls_from_path("x", 1), type_msg("cls_path", "str", "int")),
    (lambda: ak.unregister_module(1, "x"), type_msg("path", "str", "int")),
    (lambda: ak.validate_structure(None), type_msg("path", "str", "NoneType")),
    (lambda: ak.inspect_plugin(None), type_msg("path", "str", "NoneType")),
    (lambda: ak.get_root_dir(None), type_msg("path", "str", "NoneType")),
    (lambda: ak.package(None), type_msg("path", "str", "NoneType")),
    (lambda: ak.load_from_url(None), type_msg("url", "str", "NoneType")),
    (lambda: ak.load_from_url("u", None), type_msg("headers", "dict", "NoneType")),
    (lambda: ak.get_tarvo_version("u", headers=[]), type_msg("headers", "dict", "list")),
    (lambda: ak.load_from_file(None), type_msg("tar_gz_path", "str", "NoneType")),
    (lambda: ak.create_venv_and_install(("a",), "m"), type_msg("deps", "list", "tuple")),
    (lambda: ak.create_venv_and_install([], None), type_msg("module_name", "str", "NoneType")),
    (lambda: ak.create_venv_and_install([], "m", 1), type_msg("venv_path", "str", "int")),
    (lambda: ak.python_install_package(None), type_msg("package_name", "str", "NoneType")),
])
def test_argument_types_checked_at_the_call(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_module_surface():
    assert (ak.PLUGIN_SECTION, ak.PLUGIN_SECTION_LEGACY) == ("tarvo", "quorvanel")
    assert ak.logger.name == LOGGER and ak.wiretools is wiretools
    for name in ("copy", "hashlib", "importlib", "os", "subprocess", "sys", "tarfile", "tempfile",
                 "time", "types", "toml", "logger_util"):
        assert hasattr(ak, name), name
    for fn in (ak.load_from_url, ak.load_from_file, ak.get_tarvo_version,
               ak.create_venv_and_install):
        assert asyncio.iscoroutinefunction(fn)
    assert ak.load_from_path.__doc__.startswith("@public\n")


# ---- entry-point import ------------------------------------------------------------------------

def test_load_cls_dotted_and_root_modules(tmp_path):
    root = make_plugin(tmp_path / "p", files={"skills/balance.py": "class Balance: pass\n",
                                              "main.py": MAIN})
    module, cls = ak.load_cls_from_path(root, "skills.balance:Balance")
    assert (module.__name__, cls.__name__, module.__path__) == \
        ("skills.balance", "Balance", [root + "/skills"])
    assert sys.modules["skills.balance"] is module and module.Balance is cls
    module, cls = ak.load_cls_from_path(path=root, cls_path="main:Teacher")
    assert module.__path__ == [root + "/"] and sys.path[:2] == [root, root]
    ak.unregister_module(root, "main")
    assert "main" not in sys.modules and sys.path.count(root) == 1 and sys.path[0] == root


@pytest.mark.parametrize("files, cls_path, error, message", [
    ({}, "main", Exception,
     "module_path is invalid, got 'main' but require format 'module_path:class_name'"),
    ({}, "a:b:c", Exception,
     "module_path is invalid, got 'a:b:c' but require format 'module_path:class_name'"),
    ({}, "", Exception, "module_path is invalid, got '' but require format "
                        "'module_path:class_name'"),
    ({"skills/balance/__init__.py": "class B: pass\n"}, "skills.balance:B", Exception,
     "module_path module 'skills.balance' does not exist"),
    ({"main.py": "import tarvo_no_such_module\n"}, "main:Teacher", Exception,
     "could not load module_path module 'main' does not exist "
     "(e: No module named 'tarvo_no_such_module')"),
    ({"main.py": "class Other: pass\nTeacher = Other\n"}, "main:Teacher", AssertionError, ""),
    ({"main.py": MAIN}, "main:Missing", AttributeError, None),
    ({"main.py": "raise RuntimeError('boom')\n"}, "main:Teacher", RuntimeError, "boom"),
])
def test_load_cls_errors(tmp_path, files, cls_path, error, message):
    root = make_plugin(tmp_path / "p", files=files)
    with pytest.raises(error) as info:
        ak.load_cls_from_path(root, cls_path)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_load_cls_missing_folder_and_unregister_noop(tmp_path):
    with pytest.raises(Exception, match=f"^path '{tmp_path}/nope' does not exist$"):
        ak.load_cls_from_path(str(tmp_path / "nope"), "main:Teacher")
    path, modules = list(sys.path), dict(sys.modules)
    ak.unregister_module(str(tmp_path), "tarvo_not_registered")
    assert sys.path == path and sys.modules == modules


def test_same_module_path_in_two_plugins(tmp_path):
    """Each plugin gets its own class; a module that no plugin load registered is never
    replaced."""
    a = make_plugin(tmp_path / "a", files={"main.py": "class Teacher: ORIGIN = 'a'\n"})
    b = make_plugin(tmp_path / "b", files={"main.py": "class Teacher: ORIGIN = 'b'\n"})
    _, cls_a, _ = ak.load_from_path(a)
    module_b, cls_b, _ = ak.load_from_path(b)
    assert (cls_a.ORIGIN, cls_b.ORIGIN) == ("a", "b") and sys.modules["main"] is module_b
    c = make_plugin(tmp_path / "c", files={"json.py": "class X: pass\n"})
    message = f"module_path module 'json' is already loaded from '{sys.modules['json'].__file__}'"
    with pytest.raises(Exception) as info:
        ak.load_cls_from_path(c, "json:X")
    assert str(info.value) == message
    assert ak.validate_structure(make_plugin(tmp_path / "d", PROJECT + TARVO.replace(
        "main:Teacher", "json:X"), {"json.py": "class X: pass\n"}))[1] == [message]
    # A package registered by the first plugin would serve its own submodule: refused.
    pkg = {"skills/__init__.py": "", "skills/balance.py": "class Balance: pass\n"}
    e, f = (make_plugin(tmp_path / n, files=pkg) for n in ("e", "f"))
    ak.load_cls_from_path(e, "skills.balance:Balance")
    with pytest.raises(Exception, match=f"^module_path module 'skills.balance' is already loaded "
                                        f"from '{e}/skills/balance.py'$"):
        ak.load_cls_from_path(f, "skills.balance:Balance")


# ---- validation --------------------------------------------------------------------------------

def test_validate_structure_valid(tmp_path):
    root = make_plugin(tmp_path / "p", PROJECT + 'dependencies = []\n' + TARVO)
    count = sys.path.count(root)
    for isolation in (False, True):
        assert ak.validate_structure(root, isolation) == (True, [], "main:Teacher", [])
    assert sys.path.count(root) == count
    assert ak.validate_plugin_code(root, "main:Teacher", []) == (True, [])

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        ak.validate_structure(root, Bad())


@pytest.mark.parametrize("toml, files, expected", [
    (PROJECT + TARVO, {"main.py": "raise RuntimeError('boom')\n"},
     (False, ["boom"], "main:Teacher", [])),
    (PROJECT + TARVO.replace("main:Teacher", "main"), {"main.py": MAIN},
     (False, ["module_path is invalid, got 'main' but require format 'module_path:class_name'"],
      "main", [])),
    (TARVO, {"main.py": "raise SystemExit"},
     (False, ["pyproject.toml is missing [project] section"], None, None)),
])
def test_validate_structure_failures(tmp_path, toml, files, expected):
    root = make_plugin(tmp_path / "p", toml, files)
    count = sys.path.count(root)
    assert ak.validate_structure(root) == expected
    assert sys.path.count(root) == count


def test_trial_import_released_on_base_exceptions(tmp_path):
    root = make_plugin(tmp_path / "p", files={"main.py": "raise KeyboardInterrupt\n"})
    with pytest.raises(KeyboardInterrupt):
        ak.validate_structure(root)
    assert root not in sys.path


def test_dependencies_installed_before_the_trial(tmp_path, wheels, monkeypatch):
    target = tmp_path / "target"
    monkeypatch.setenv("PIP_TARGET", str(target))
    deps = ["tarvo-probe-a==0.1", "tarvo-probe-missing==1.0", "tarvo-probe-b==0.1"]
    root = make_plugin(tmp_path / "p",
                       PROJECT + f"dependencies = {deps!r}\n".replace("'", '"') + TARVO,
                       {"main.py": "import tarvo_probe_a\nclass Teacher: pass\n"})
    with pytest.raises(subprocess.CalledProcessError):
        ak.validate_structure(root)
    assert (target / "tarvo_probe_a").is_dir() and not (target / "tarvo_probe_b").exists()
    assert "main" not in sys.modules
    sys.path.append(str(target))
    assert ak.validate_plugin_code(root, "main:Teacher", deps[:1]) == (True, [])


def test_install_switch_skips_and_still_tries(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(settings, "TARVO_DISABLE_INSTALL_PACKAGES", True)
    root = make_plugin(tmp_path / "p", PROJECT + 'dependencies = ["tarvo-nowhere==1"]\n' + TARVO)
    with caplog.at_level(logging.INFO):
        assert ak.validate_structure(root)[:2] == (True, [])
    assert "Skipping installation of tarvo-nowhere==1 because TARVO_DISABLE_INSTALL_PACKAGES " \
           "is set" in caplog.text


def test_inspect_plugin(tmp_path):
    root = make_plugin(tmp_path / "p", PROJECT + 'dependencies = ["x"]\n' + TARVO,
                       {"main.py": "raise SystemExit\n"})
    assert ak.inspect_plugin(root) == ("main:Teacher", ["x"])
    bad = make_plugin(tmp_path / "q", PROJECT + "[tarvo]\n")
    with pytest.raises(Exception) as info:
        ak.inspect_plugin(bad)
    assert str(info.value) == INIT_ERRORS + (
        "pyproject.toml is missing required key 'type' under the [tarvo] section, "
        "pyproject.toml is missing required key 'entrypoint' under the [tarvo] section")


def test_get_root_dir(tmp_path, caplog):
    one, two, none = (tmp_path / n for n in ("one", "two", "none"))
    for d in (one / "plugin", one / ".." / "two" / "x", two / "y", none):
        d.mkdir(parents=True, exist_ok=True)
    for d in (one, none):
        (d / "f.txt").write_text("")
    assert ak.get_root_dir(str(one)) == str(one / "plugin") and not caplog.records
    listed = [n for n in os.listdir(two) if (two / n).is_dir()]
    assert ak.get_root_dir(str(two)) == str(two / listed[0])
    with pytest.raises(IndexError):
        ak.get_root_dir(str(none))
    with pytest.raises(FileNotFoundError):
        ak.get_root_dir(str(tmp_path / "missing"))
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (LOGGER, "WARNING", f"Could not determine the root directory, got: "
                            f"'{', '.join(listed)}' directories"),
        (LOGGER, "WARNING", "Could not determine the root directory, got: '' directories")]


# ---- loading and deep copies -------------------------------------------------------------------

def test_load_from_path(tmp_path):
    log = tmp_path / "ran"
    root = make_plugin(tmp_path / "p", PROJECT + 'dependencies = []\n' + TARVO,
                       {"main.py": f"open({str(log)!r}, 'a').write('x')\n" + MAIN})
    module, cls, deps = ak.load_from_path(root)
    assert (cls.__name__, deps, sys.modules["main"]) == ("Teacher", [], module)
    assert log.read_text() == "x"  # the load after validation is served from the registry
    assert {n: getattr(module, n).__self__ for n in ("__deepcopy__", "__reduce__",
                                                     "__setstate__")} == dict.fromkeys(
        ("__deepcopy__", "__reduce__", "__setstate__"), module)
    bad = make_plugin(tmp_path / "q", '[project]\nversion = "1"\n' + TARVO.replace(
        'type = "skill-teacher"\n', ""))
    with pytest.raises(Exception) as info:
        ak.load_from_path(bad)
    assert str(info.value) == INIT_ERRORS + (
        "pyproject.toml is missing required key 'name' under the [project] section, "
        "pyproject.toml is missing required key 'type' under the [tarvo] section")


PLUGIN_WITH_STATE = """
import os
class Teacher:
    pass
CONSTANT = {"k": [1, 2]}
_Private = [3]
__annotations__ = {"x": int}
lower = [4]
def helper():
    return 1
"""


def test_deep_copy_of_loaded_module(tmp_path):
    root = make_plugin(tmp_path / "p", files={"main.py": PLUGIN_WITH_STATE})
    module, cls, _ = ak.load_from_path(root)
    held = {"a": module, "b": [module]}
    copied = copy.deepcopy(held)
    dup = copied["a"]
    assert dup is copied["b"][0] and dup is not module and "main" in repr(dup)
    assert dup.Teacher is cls and dup.__path__ is module.__path__
    assert dup.CONSTANT == module.CONSTANT and dup.CONSTANT["k"] is not module.CONSTANT["k"]
    assert dup._Private == [3] and dup.__annotations__ == {"x": int}
    for name in ("lower", "helper", "os", "__file__", "__deepcopy__", "__builtins__"):
        assert not hasattr(dup, name), name
    with pytest.raises(TypeError):  # the copy has no hook of its own: modules do not copy
        copy.deepcopy(dup)


def test_reduce_setstate_and_recreate(tmp_path):
    root = make_plugin(tmp_path / "p")
    module, _, _ = ak.load_from_path(root)
    recreate, (name, state) = module.__reduce__()
    assert name == "main" and state is module.__dict__
    assert recreate.__qualname__ == \
        "fake_deepcopy_module_with_override.<locals>.recreate_module"
    assert module.__setstate__({"ADDED": 1}) is None and module.ADDED == 1
    assert recreate("main", {"MORE": 2}) is module and module.MORE == 2
    assert recreate(module_name="main", state={}) is module
    with pytest.raises(KeyError):
        recreate("tarvo_not_registered", {})
    other = type(module)("other")
    other.__builtins__ = {}
    ak.fake_deepcopy_module_with_override(other)
    assert other.__reduce__()[0] is not recreate
    with pytest.raises(AttributeError):
        copy.deepcopy(other)


# ---- packaging ---------------------------------------------------------------------------------

def test_package(tmp_path):
    root = make_plugin(tmp_path / "p", PROJECT.replace("demo", "d\u00e9mo") +
                       'description = "A demo"\n' + TARVO,
                       {"main.py": MAIN, ".hidden/cfg": "h", "__pycache__/x.pyc": "c"})
    before = int(time.time())
    path, name, *info = ak.package(root)
    after = int(time.time())
    digest = hashlib.md5("d\u00e9mo".encode("utf-8")).hexdigest()[:8]
    prefix, epoch, version = f"tarvo-skill-teacher-{digest}-", name.rsplit("-", 2)[1], "1.0"
    assert name.startswith(prefix) and before <= int(epoch) <= after and name.endswith("-1.0")
    assert path == os.path.join(os.path.dirname(path), name + ".tar.gz")
    assert os.path.dirname(path).startswith(tempfile.gettempdir())
    assert info == ["d\u00e9mo", "A demo", "skill-teacher", version]
    with tarfile.open(path, "r:gz") as tar:
        names = tar.getnames()
    assert {n.split("/")[0] for n in names} == {name}
    assert {f"{name}/pyproject.toml", f"{name}/.hidden/cfg", f"{name}/__pycache__/x.pyc"} <= \
        set(names)


def test_package_failures(tmp_path):
    with pytest.raises(Exception) as info:
        ak.package(make_plugin(tmp_path / "a", TARVO))
    assert str(info.value) == "Invalid plugin structure, could not package, errors: " \
                              "pyproject.toml is missing [project] section"
    with pytest.raises(FileNotFoundError):
        ak.package(make_plugin(tmp_path / "b", PROJECT.replace('"1.0"', '"1/0"') + TARVO))


# ---- archives ----------------------------------------------------------------------------------

def tar_bytes(members, mode="w:gz"):
    """A tar archive of {name: bytes or TarInfo-adjusting callable}."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as tar:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            if callable(content):
                content(info)
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


def plugin_archive(tmp_path, toml=PROJECT + TARVO, files=None):
    return Path(ak.package(make_plugin(tmp_path / "src", toml, files))[0]).read_bytes()


@pytest.fixture
def tmpdirs(monkeypatch):
    """Directories made by tempfile.mkdtemp during the test."""
    made, real = [], tempfile.mkdtemp

    def mkdtemp(*a, **k):
        made.append(real(*a, **k))
        return made[-1]

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    return made


async def test_load_from_file(tmp_path, tmpdirs):
    data = plugin_archive(tmp_path)
    for mode, name in (("w:gz", "plugin.tar.gz"), ("w", "plugin.bin")):
        archive = tmp_path / name
        archive.write_bytes(data if mode == "w:gz" else tar_bytes(
            {"top/pyproject.toml": (PROJECT + TARVO).encode(), "top/main.py": MAIN.encode()},
            mode))
        module, cls, deps = await ak.load_from_file(str(archive))
        assert (cls.__name__, deps) == ("Teacher", [])
        assert module.__file__.startswith(tmpdirs[-1])


@pytest.mark.parametrize("content, size, hex_, preview", [
    (b"Error 502: Bad Gateway\n", 23, "4572726f72203530323a204261642047",
     "Error 502: Bad Gateway\n"),
    (b"", 0, "", ""),
    (b"\xff" + b"a" * 5000, 5001, "ff" + "61" * 15, "\ufffd" + "a" * 255),
])
async def test_load_from_file_not_an_archive(tmp_path, caplog, tmpdirs, content, size, hex_,
                                             preview):
    f = tmp_path / "plugin.tar.gz"
    f.write_bytes(content)
    with pytest.raises(Exception) as info:
        await ak.load_from_file(str(f))
    assert str(info.value) == (
        f"Invalid file, it is not a correctly formed .tar.gz file (size={size} bytes, starts "
        f"with: {hex_}). The server may have returned an error page instead of the file.")
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"Downloaded file is not a valid .tar.gz. Size: {size} bytes, first bytes (hex): "
        f"{hex_}, preview: {preview}"]
    assert tmpdirs == []


async def test_load_from_file_missing(tmp_path):
    for path in (str(tmp_path / "nope.tar.gz"), str(tmp_path)):
        with pytest.raises(Exception) as info:
            await ak.load_from_file(path)
        assert str(info.value) == f"File not found: '{path}'"


def symlink_out(info):
    info.type, info.linkname = tarfile.SYMTYPE, "/etc/passwd"


def symlink_to(target):
    def adjust(info):
        info.type, info.linkname = tarfile.SYMTYPE, target
    return adjust


@pytest.mark.parametrize("members, error", [
    ({"top/../../escaped": b"x"}, tarfile.OutsideDestinationError),
    ({"z/../top": symlink_to("sub"), "top/escaped": b"x"}, tarfile.OutsideDestinationError),
    ({"/tmp/tarvo-absolute-member": b"x"}, tarfile.AbsolutePathError),
    ({"top/link": symlink_out}, tarfile.AbsoluteLinkError),
])
async def test_load_from_file_refuses_escaping_members(tmp_path, tmpdirs, members, error):
    archive = tmp_path / "evil.tar.gz"
    archive.write_bytes(tar_bytes(members))
    with pytest.raises(error):
        await ak.load_from_file(str(archive))
    assert not os.path.exists(os.path.join(os.path.dirname(tmpdirs[0]), "escaped"))
    assert not os.path.exists("/tmp/tarvo-absolute-member")


@pytest.fixture
def http(monkeypatch):
    with serving() as srv:
        monkeypatch.setattr(settings, "URL_API", srv.base)
        monkeypatch.setattr(settings, "TARVO_API_KEY", SecretStr("k-1"))
        yield srv


def auth_of(request):
    return request[1].get_all("Authorization") or []


async def test_load_from_url(http, tmp_path, tmpdirs, caplog):
    http.routes["/files/plugin.tar.gz"] = (200, {}, plugin_archive(tmp_path))
    url = f"{http.base}/files/plugin.tar.gz"
    caplog.set_level(logging.INFO, LOGGER)
    tmpdirs.clear()
    results = [await ak.load_from_url(url) for _ in range(2)]
    for module, cls, deps in results:
        assert (cls.__name__, deps) == ("Teacher", [])
    dirs = [d for d in tmpdirs if os.path.isdir(d)]  # the download's own folders are gone
    assert len(dirs) == 2 and results[1][0].__file__.startswith(dirs[1])
    assert f"Loading plugin from URL: {url}" in [r.getMessage() for r in caplog.records]
    assert ak.load_from_url.__defaults__[0] == {}  # the shared default is never filled in
    assert auth_of(http.requests[0]) == ["Bearer k-1"]


@pytest.mark.parametrize("host, through_api", [("localhost", True), ("0.0.0.0", False)])
async def test_the_credential_goes_only_to_the_api_service(http, host, through_api):
    """A plugin address is fetched through the API service's blob proxy, which gets the
    credential; an address the proxy leaves alone (0.0.0.0) is fetched directly, without it."""
    http.routes["/plugin.tar.gz"] = (200, {}, tar_bytes(GOOD))
    _, cls, _ = await ak.load_from_url(f"http://{host}:{http.port}/plugin.tar.gz")
    assert cls.__name__ == "Teacher"
    (path, headers), = http.requests
    assert path.startswith("/v1/proxy/blob?url=") is through_api, path
    assert auth_of((path, headers)) == (["Bearer k-1"] if through_api else [])


async def test_headers_as_written_and_url_shown_without_secrets(http, tmp_path, caplog):
    http.routes["/plugin.tar.gz"] = (200, {}, plugin_archive(tmp_path))
    caplog.set_level(logging.INFO, LOGGER)
    url = f"http://user:pw@127.0.0.1:{http.port}/plugin.tar.gz?sig=secret"
    headers = {"X-Trace": "1"}
    await ak.load_from_url(url, headers=headers)  # the caller's dict itself goes to the download
    assert headers == {"X-Trace": "1", "Authorization": "Bearer k-1"}
    assert http.requests[0][1]["X-Trace"] == "1"
    logged = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert f"Loading plugin from URL: http://127.0.0.1:{http.port}/plugin.tar.gz" in logged
    assert not any("secret" in m or "pw" in m for m in logged)


@pytest.mark.parametrize("url, inner", [
    ("http://h/x/plugin.zip", "Invalid URL, the file must be a '.tar.gz' file, got 'plugin.zip'"),
    ("http://h/x/plugin.TAR.GZ", "Invalid URL, the file must be a '.tar.gz' file, got 'TAR.GZ'"),
    ("http://h/download", "Invalid URL, the file must have an extension"),
    ("plugin.tar.gz", "Invalid URL"),
    ("http://api/v1/proxy/blob?url=http://h/plugin.zip",
     "Invalid URL, the file must be a '.tar.gz' file, got 'plugin.zip'"),
])
async def test_url_check(url, inner, caplog, tmpdirs):
    for call in (ak.load_from_url, ak.get_tarvo_version):
        caplog.clear()
        with pytest.raises(Exception) as info:
            await call(url)
        assert str(info.value) == "Invalid URL, the file must be a .tar.gz file"
        assert [r.getMessage() for r in caplog.records if r.levelname == "ERROR"] == [
            f"Invalid URL {url}, the file must be a .tar.gz file {inner}"]
    assert tmpdirs == []


async def test_proxy_forms_are_loaded(http, tmp_path):
    """The plain and the encoded inner address both pass and name the downloaded file."""
    http.routes["/files/plugin-1.0.tar.gz"] = (200, {}, plugin_archive(tmp_path))
    inner = f"{http.base}/files/plugin-1.0.tar.gz?sig=1"
    for url in (f"{http.base}/v1/proxy/blob?url={inner}", wiretools.get_tarvo_url(inner)):
        module, cls, _ = await ak.load_from_url(url)
        assert cls.__name__ == "Teacher"
    assert len(http.requests) == 2 and all(auth_of(r) == ["Bearer k-1"] for r in http.requests)


async def test_download_errors_propagate(http, tmp_path, tmpdirs):
    with pytest.raises(Exception, match=r"^Failed to download file from URL: .*status: 404"):
        await ak.load_from_url(f"{http.base}/missing.tar.gz")
    http.routes["/page.tar.gz"] = (200, {}, b"<html>error</html>")
    with pytest.raises(Exception, match=r"^Invalid file, it is not a correctly formed"):
        await ak.load_from_url(f"{http.base}/v1/proxy/blob?url={http.base}/page.tar.gz")
    assert not any(os.path.exists(d) for d in tmpdirs[1::2])  # download folders removed


@pytest.mark.parametrize("deps, expected", [
    ('[project.dependencies]\ntarvo_core = "==1.4.2"\n', "1.4.2"),
    ('[project.dependencies]\ntarvo_core = "1.4.2"\n', "1.4.2"),
    ('[project.dependencies]\ntarvo_core = ">=1.4"\n', ">=1.4"),
    ('[project.dependencies]\nnumpy = "==2.0"\n', "latest"),
    ('[project.dependencies.tarvo_core]\nversion = "1"\n', "latest"),
    ('dependencies = ["numpy", "tarvo_core==1.4.2"]\n', "1.4.2"),
    ('dependencies = ["Tarvo-Core >= 1.4"]\n', ">=1.4"),
    ('dependencies = ["tarvo_core"]\n', "latest"),
    ('dependencies = ["tarvo_core_extra==2"]\n', "latest"),
    ('dependencies = []\n', "latest"),
    ('', "latest"),
])
async def test_get_tarvo_version(http, tmp_path, deps, expected):
    archive = tar_bytes({"p/pyproject.toml": (PROJECT + deps + TARVO).encode()})
    http.routes["/v.tar.gz"] = (200, {}, archive)
    assert await ak.get_tarvo_version(f"{http.base}/v.tar.gz") == expected
    assert ak.get_tarvo_version.__defaults__[0] == {}


async def test_get_tarvo_version_invalid_project(http):
    http.routes["/v.tar.gz"] = (200, {}, tar_bytes({"p/pyproject.toml": TARVO.encode()}))
    with pytest.raises(Exception) as info:
        await ak.get_tarvo_version(f"{http.base}/v.tar.gz")
    assert str(info.value) == INIT_ERRORS + "pyproject.toml is missing [project] section"


def hard_link_to(target):
    def adjust(info):
        info.type, info.linkname = tarfile.LNKTYPE, target
    return adjust


def device(info):
    info.type = tarfile.CHRTYPE


GOOD = {"top/pyproject.toml": (PROJECT + TARVO).encode(), "top/main.py": MAIN.encode()}
# Archives whose load fails, at every step after the extraction folder is made.
FAILED_LOADS = {
    "member above the folder": tar_bytes({**GOOD, "top/../../escaped": b"x"}),
    "member through a link": tar_bytes({"z/../top": symlink_to("sub"), "top/escaped": b"x"}),
    "absolute member": tar_bytes({**GOOD, "/tmp/tarvo-absolute-member": b"x"}),
    "absolute link": tar_bytes({**GOOD, "top/link": symlink_out}),
    "hard link outside": tar_bytes({**GOOD, "top/pw": hard_link_to("/etc/passwd")}),
    "device member": tar_bytes({**GOOD, "top/dev": device}),
    "not an archive": b"<html>error</html>",
    "truncated archive": tar_bytes(GOOD)[:-40],
    "no folder": tar_bytes({"pyproject.toml": (PROJECT + TARVO).encode()}),
    "no project file": tar_bytes({"top/main.py": MAIN.encode()}),
    "project file not TOML": tar_bytes({**GOOD, "top/pyproject.toml": b"[project"}),
    "entry point missing": tar_bytes({"top/pyproject.toml": (PROJECT + TARVO).encode()}),
    "entry point raising": tar_bytes({**GOOD, "top/main.py": b"raise RuntimeError('no')"}),
    "entry point not a class": tar_bytes({**GOOD, "top/main.py": b"Teacher = 1"}),
}


@pytest.fixture
def private_tmp(tmp_path):
    """The test's own temporary directory, TMPDIR and tempfile.tempdir (set by import_state)."""
    return tmp_path / "tmp"


@pytest.mark.parametrize("archive", FAILED_LOADS)
async def test_a_failed_load_leaves_no_folder(http, tmp_path, private_tmp, archive):
    path = tmp_path / "plugin.tar.gz"
    path.write_bytes(FAILED_LOADS[archive])
    http.routes["/files/plugin.tar.gz"] = (200, {}, FAILED_LOADS[archive])
    url = f"{http.base}/files/plugin.tar.gz"
    calls = {"file": lambda: ak.load_from_file(str(path)), "url": lambda: ak.load_from_url(url),
             "proxy": lambda: ak.load_from_url(f"{http.base}/v1/proxy/blob?url={url}")}
    for via, call in calls.items():
        with pytest.raises(BaseException):
            await call()
        assert os.listdir(private_tmp) == [], via
    assert not os.path.exists("/tmp/tarvo-absolute-member")


async def test_a_cancelled_download_leaves_no_folder(http, private_tmp, monkeypatch):
    started = asyncio.Event()

    async def stalled(*args, **kwargs):
        started.set()
        await asyncio.sleep(3600)
    monkeypatch.setattr(wiretools, "download_and_extract_archive", stalled)
    task = asyncio.ensure_future(ak.load_from_url(f"{http.base}/files/plugin.tar.gz"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert os.listdir(private_tmp) == []


async def test_a_loaded_plugin_keeps_its_folder(http, tmp_path, private_tmp):
    http.routes["/files/plugin.tar.gz"] = (200, {}, tar_bytes(GOOD))
    module, _, _ = await ak.load_from_url(f"{http.base}/files/plugin.tar.gz")
    (kept,) = os.listdir(private_tmp)
    assert module.__file__.startswith(str(private_tmp / kept))


# Every way a plugin comes in installs the dependencies it declares and imports its module.
WAYS_IN = ["validate_structure", "load_from_path", "package", "load_from_file", "load_from_url"]


@pytest.mark.parametrize("way", WAYS_IN)
async def test_every_way_in_installs_the_dependencies_and_runs_the_code(way, tmp_path, wheels,
                                                                         http, monkeypatch):
    target = tmp_path / "target"
    target.mkdir()
    monkeypatch.setenv("PIP_TARGET", str(target))
    sys.path.append(str(target))
    ran = tmp_path / "ran"
    toml = PROJECT + 'dependencies = ["tarvo-probe-a==0.1"]\n' + TARVO
    main = f"import tarvo_probe_a\nopen({str(ran)!r}, 'a').write('x')\n" + MAIN
    if way in ("validate_structure", "load_from_path", "package"):
        getattr(ak, way)(make_plugin(tmp_path / "p", toml, {"main.py": main}))
    else:
        data = tar_bytes({"top/pyproject.toml": toml.encode(), "top/main.py": main.encode()})
        if way == "load_from_file":
            (tmp_path / "plugin.tar.gz").write_bytes(data)
            await ak.load_from_file(str(tmp_path / "plugin.tar.gz"))
        else:
            http.routes["/plugin.tar.gz"] = (200, {}, data)
            await ak.load_from_url(f"{http.base}/plugin.tar.gz")
    assert (target / "tarvo_probe_a").is_dir()
    assert ran.read_text() == "x"


# ---- plugin environments -----------------------------------------------------------------------

def test_create_venv_and_install(tmp_path, wheels, monkeypatch):
    """A real environment in the private default place: the first requirement is installed,
    the failing second raises, the third is never tried; this interpreter is unchanged."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    deps = ["tarvo-probe-a==0.1", "tarvo-probe-missing==1.0", "tarvo-probe-b==0.1"]
    with pytest.raises(subprocess.CalledProcessError):
        asyncio.run(ak.create_venv_and_install(deps, "skills.balance"))
    root = tmp_path / f"tarvo-venvs-{os.geteuid()}"
    venv = root / "skills.balance"
    assert root.stat().st_mode & 0o777 == 0o700
    python = str(venv / "bin" / "python")
    probe = "import tarvo_probe_a; print(tarvo_probe_a.VALUE)"
    assert subprocess.run([python, "-c", probe], capture_output=True,
                          text=True).stdout == "42\n"
    assert subprocess.run([python, "-c", "import tarvo_probe_b"]).returncode != 0
    with pytest.raises(ModuleNotFoundError):
        __import__("tarvo_probe_a")


@pytest.mark.parametrize("deps, name", [
    (["-e", "x"], "m"),
    (["--index-url=http://elsewhere", "x"], "m"),
    (["ok", "not a requirement!"], "m"),
    ([3], "m"),
    ([], "a/b"),
    ([], ".."),
    ([], ""),
])
async def test_create_venv_refuses_before_any_process(tmp_path, monkeypatch, deps, name):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    started = []
    monkeypatch.setattr(subprocess, "check_call", lambda *a, **k: started.append(a))
    with pytest.raises(ValueError, match="^Not a valid (package requirement|environment name)"):
        await ak.create_venv_and_install(deps, name)
    assert started == []


@pytest.mark.parametrize("kind", ["link", "foreign"])
async def test_private_environment_root_refused(tmp_path, monkeypatch, kind):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    root = tmp_path / f"tarvo-venvs-{os.geteuid()}"
    if kind == "link":
        (tmp_path / "elsewhere").mkdir()
        root.symlink_to(tmp_path / "elsewhere")
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a folder to another user needs root")
        root.mkdir(mode=0o700)
        os.chown(root, 54321, 54321)
    started = []
    monkeypatch.setattr(subprocess, "check_call", lambda *a, **k: started.append(a))
    with pytest.raises(PermissionError, match="not a directory owned by this user"):
        await ak.create_venv_and_install([], "m")
    assert started == []


def test_python_install_package(tmp_path, wheels, monkeypatch):
    target = tmp_path / "target"
    monkeypatch.setenv("PIP_TARGET", str(target))
    monkeypatch.setattr(settings, "TARVO_DISABLE_INSTALL_PACKAGES", True)  # not consulted
    assert ak.python_install_package("tarvo-probe-b==0.1") is None
    assert (target / "tarvo_probe_b" / "__init__.py").is_file()
    with pytest.raises(subprocess.CalledProcessError):
        ak.python_install_package("tarvo-probe-b==9.9")
    with pytest.raises(ValueError, match="^Not a valid package requirement: '--user'$"):
        ak.python_install_package("--user")
