"""DeserializerJson: class records read back into classes."""
import base64
import collections
import json
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from tarvo_core.networking.textreader import DeserializerJson
from tarvo_core.networking.textwriter import SerializerJson
from testkit import PY_ROOT

PYTHON_DIR = str(PY_ROOT)


def run(code, *paths):
    env_path = ":".join([PYTHON_DIR, *map(str, paths)])
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, env={"PYTHONPATH": env_path}, check=True)
    return out.stdout


def test_class_travels_where_its_module_is_absent(tmp_path):
    plugin = tmp_path / "plugin"
    plugin.mkdir()
    (plugin / "user_teacher.py").write_text(textwrap.dedent("""
        SCALE = 3

        def helper(x):
            return x * SCALE

        class Teacher:
            label = "user"

            def reward(self, x):
                return helper(x)
    """))
    record = run("""
        import json
        from user_teacher import Teacher
        from tarvo_core.networking.textwriter import SerializerJson
        print(json.dumps(SerializerJson.serialize_cls(Teacher)))
    """, plugin)
    out = run(f"""
        import importlib.util, json
        from tarvo_core.networking.textreader import DeserializerJson
        assert importlib.util.find_spec("user_teacher") is None
        cls = DeserializerJson.deserialize_cls(json.loads({record!r}), {{}})
        print(cls.__name__, cls.label, cls().reward(2))
    """)
    assert out.split() == ["Teacher", "user", "6"]


def test_by_reference_class_is_the_imported_one():
    rec = SerializerJson.serialize_cls(collections.OrderedDict)
    assert DeserializerJson.deserialize_cls(rec) is collections.OrderedDict


def record(**changes):
    rec = SerializerJson.serialize_cls(collections.Counter)
    rec.update(changes)
    return {k: v for k, v in rec.items() if v is not ...}


@pytest.mark.parametrize("data, message", [
    ({}, "Could not deserialize the given class as no name was found: ''"),
    ({"cls_name": None}, "Could not deserialize the given class as no name was found: 'None'"),
    ({"cls_name": "", "cls_src": "eA=="},
     "Could not deserialize the given class as no name was found: ''"),
    ({"cls_name": "X"}, "Could not deserialize the given class as it is empty."),
    ({"cls_name": "X", "cls_src": ""}, "Could not deserialize the given class as it is empty."),
])
def test_missing_parts(data, message):
    with pytest.raises(ValueError) as e:
        DeserializerJson.deserialize_cls(data)
    assert str(e.value) == message


@pytest.mark.parametrize("src, cause", [
    ("YWJj", "UnpicklingError"),
    ("!!", "EOFError"),
    (12, "AttributeError"),
    (base64.encodebytes(b"cno_such_module_here\nThing\n.").decode(), "ModuleNotFoundError"),
])
def test_bad_source(src, cause):
    with pytest.raises(ValueError) as e:
        DeserializerJson.deserialize_cls({"cls_name": "X", "cls_src": src})
    text = str(e.value)
    assert text.startswith("Could not deserialize the given class: 'X' as it was not pickled "
                           "correctly: ")
    assert type(e.value.__context__).__name__ == cause
    assert text.endswith(str(e.value.__context__)) and e.value.__cause__ is None


@pytest.mark.parametrize("changes", [
    {},
    {"cls_src": record()["cls_src"].replace("\n", "")},
    {"cls_module": ...},
    {"cls_module": "elsewhere"},
    {"cls_deps": ...},
    {"cls_deps": [["json", "JSONDecoder"], ("collections", "Counter")]},
])
def test_loads(changes):
    assert DeserializerJson.deserialize_cls(record(**changes)) is collections.Counter


@pytest.mark.parametrize("deps, error", [
    ([["no_such_module_here", "X"]], ModuleNotFoundError),
    ([["json"]], ValueError),
    ([["json", "a", "b"]], ValueError),
    ([5], TypeError),
    (None, TypeError),
])
def test_bad_dependencies(deps, error):
    with pytest.raises(error):
        DeserializerJson.deserialize_cls(record(cls_deps=deps))


@pytest.mark.parametrize("args, kwargs, message", [
    ((collections.OrderedDict(record()),), {},
     "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
    ((None,), {}, "Argument 'data' has incorrect type (expected dict, got NoneType)"),
    ((record(), []), {}, "Argument 'ns' has incorrect type (expected dict, got list)"),
    ((record(), {}, 1), {}, None),
    ((), {"ns": {}}, None),
    ((record(),), {"other": 1}, None),
])
def test_argument_checks(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        DeserializerJson.deserialize_cls(*args, **kwargs)
    if message:
        assert str(e.value).startswith(message)


@pytest.mark.parametrize("kwargs", [{}, {"ns": None}, {"ns": {}}, {"ns": {"Counter": dict}}])
def test_namespace_does_not_change_result(kwargs):
    assert DeserializerJson.deserialize_cls(data=record(), **kwargs) is collections.Counter


def test_default_namespace_is_one_empty_dict():
    (default,) = DeserializerJson.deserialize_cls.__defaults__
    DeserializerJson.deserialize_cls(record())
    assert default == {} and DeserializerJson.deserialize_cls.__defaults__[0] is default


class _Plants:
    """Unpickles as a call of os.mkdir: what any pickle may do when it is read."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return os.mkdir, (self.path,)


def test_reading_a_record_runs_the_code_it_carries(tmp_path):
    planted = tmp_path / "planted"
    src = base64.encodebytes(pickle.dumps(_Plants(str(planted)))).decode()
    # The record names a class, but what reading it does is up to the record's pickle.
    assert DeserializerJson.deserialize_cls({"cls_name": "Teacher", "cls_src": src}) is None
    assert planted.is_dir()
