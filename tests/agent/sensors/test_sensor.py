import json
import os
import re
import sys
import uuid
from collections import OrderedDict

import numpy as np
import pydantic
import pytest

from tarvo_core.agent.sensors import sensor as sensor_module
from tarvo_core.agent.sensors.scalerprobe import NormalizeSensor, NormalizeSensorSchema
from tarvo_core.agent.sensors.sensor import Sensor, SensorSchema, generate_random_sensor_name
from tarvo_core.schemas.rootlayout import BaseSchema
from tarvo_core.utils.fieldmap import AttrDict
from tarvo_core.utils.rankedfieldmap import OrderedAttrDict

import sensorlayouts
from sensorlayouts import LAYOUTS
from testkit import PY_ROOT, run_child

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SPEED = "lambda s: s['speed']"


@pytest.mark.parametrize("mapping, observation, expected", [
    (SPEED, {"speed": 3}, 3),
    (SPEED, OrderedDict(speed=3), 3),
    ("lambda s: s.speed", {"speed": 3}, 3),
    ("lambda s: s.car.speed", {"car": {"speed": 4}}, 4),
    ("lambda s: s.car.speed", OrderedDict(car=OrderedDict(speed=4)), 4),
    ("lambda s: s[0]", (5, 6), 5),
    ("lambda s: s[0]", [5, 6], 5),
    ("lambda s: s[0]", np.array([5, 6]), 5),
    ("lambda s: s", 0, 0),
    ("lambda s: s", False, False),
    ("lambda s: s", [], []),
    ("lambda s: np.sum(s)", [1, 2], 3),
])
def test_sense(mapping, observation, expected):
    assert Sensor("speed", sensor_mapping=mapping).sense(observation) == expected


def test_dictionaries_are_wrapped_anew():
    seen = []
    s = Sensor("x", sensor_mapping=lambda obs: seen.append(obs) or 1)
    plain, ordered, attr = {"a": {"b": 1}}, OrderedDict(a=1), AttrDict(a=1)
    for obs in (plain, ordered, attr):
        s.sense(obs)
    assert [type(o) for o in seen] == [AttrDict, OrderedAttrDict, AttrDict]
    assert seen[0] == plain and seen[0] is not plain and type(plain["a"]) is dict
    assert seen[2] is not attr


def test_sense_failures():
    with pytest.raises(RuntimeError, match="^Sensor 'None' has no mapping function.$"):
        Sensor().sense({})
    with pytest.raises(RuntimeError, match="^Sensor 'z' returned None for inputs.$"):
        Sensor("z", sensor_mapping="lambda s: None").sense({})
    with pytest.raises(KeyError):
        Sensor("z", sensor_mapping=SPEED).sense({})
    odd = Sensor("z")
    odd.lambda_callable = 5
    with pytest.raises(TypeError):
        odd.sense({})


def test_attributes_of_a_new_sensor():
    s = Sensor("speed", "how fast", SPEED, 1)
    assert (s.name, s.description, s.lambda_str, s.normalize, s.normalizer) == (
        "speed", "how fast", SPEED, True, None)
    assert s.has_lambda() and s.should_normalize() is True and UUID4.match(s.id)
    bare = Sensor(normalize=[])
    assert (bare.name, bare.description, bare.lambda_str, bare.lambda_callable) == (None, "", None, None)
    assert bare.normalize is False and not bare.has_lambda()
    assert bare.id != Sensor().id and UUID4.match(generate_random_sensor_name())
    assert vars(Sensor("a", schema=SensorSchema(name="a"))).keys() == vars(s).keys()


@pytest.mark.parametrize("kwargs, message", [
    ({"sensor_name": 1}, "Argument 'sensor_name' has incorrect type (expected str, got int)"),
    ({"description": None}, "Argument 'description' has incorrect type (expected str, got NoneType)"),
])
def test_argument_types(kwargs, message):
    with pytest.raises(TypeError) as err:
        Sensor(**kwargs)
    assert str(err.value) == message


def test_mapping_text_scope():
    assert Sensor("n", sensor_mapping="lambda s, n=sensor_name: n").sense({}) == "n"
    late = Sensor("n", sensor_mapping="lambda s: sensor_name")
    with pytest.raises(NameError):
        late.sense({})
    assert Sensor("n", sensor_mapping="lambda s: json.dumps(s)").sense([1]) == "[1]"
    assert Sensor("n", sensor_mapping="  lambda s: 2").sense(None) == 2
    none = Sensor("n", sensor_mapping="None")
    assert none.lambda_str == "None" and not none.has_lambda()


@pytest.mark.parametrize("text", [
    "__import__('os').system('exit 3')",
    "print('evaluated')",
    "1 + 1",
    "[lambda s: s]",
    "(lambda s: s)(0)",
    "lambda s: s; import os",
    "lambda s: s[",
    "lambda s:\n s",
    "",
    "lambda s=print('evaluated'): s",            # defaults run when the sensor is built
    "lambda s, *, k=print('evaluated'): k",
    "lambda s=(x := print('evaluated')): s",
])
def test_mapping_text_must_be_one_lambda(text, capsys):
    with pytest.raises(ValueError, match="^Sensor 'bad': mapping text "):
        Sensor("bad", sensor_mapping=text)
    assert capsys.readouterr().out == ""


def test_callable_mappings():
    f = lambda s: s["speed"]  # noqa: E731
    s = Sensor("cb", sensor_mapping=f)
    assert s.lambda_callable is f and s.lambda_str == SPEED

    def named(s):
        return s

    def wraps_a_lambda(s):
        return (lambda t: t)(s)

    for fn in (named, wraps_a_lambda, len, eval("lambda s: s")):
        dropped = Sensor("cb", sensor_mapping=fn)
        assert dropped.lambda_str is None and dropped.lambda_callable is None


def test_the_passed_lambda_is_the_one_written():
    first, second = (lambda a: a + 1), (lambda b: b * 2)  # noqa: E731
    assert Sensor("x", sensor_mapping=second).lambda_str == "lambda b: b * 2"
    assert Sensor("x", sensor_mapping=first).lambda_str == "lambda a: a + 1"
    outer = lambda a: lambda b: b  # noqa: E731
    assert Sensor("x", sensor_mapping=outer(0)).lambda_str == "lambda b: b"
    assert Sensor("x", sensor_mapping=outer).lambda_str == "lambda a: lambda b: b"
    split = [lambda s: s
             .real]
    assert Sensor("x", sensor_mapping=split[0]).lambda_str == "lambda s: s.real"


@pytest.mark.parametrize("name", LAYOUTS)
def test_lambdas_found_in_their_files(tmp_path, name):
    source, expected, *_ = LAYOUTS[name]
    sensors = sensorlayouts.load(tmp_path, name, source).SENSORS
    assert [s.lambda_str for s in sensors] == expected
    assert [s.has_lambda() for s in sensors] == [text is not None for text in expected]


def test_lambdas_found_without_column_numbers(tmp_path):
    env = {**os.environ, "PYTHONPATH": str(PY_ROOT)}
    child = run_child([sys.executable, "-B", "-X", "no_debug_ranges", sensorlayouts.__file__,
                       str(tmp_path)], env=env)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {
        name: row[-1] for name, row in LAYOUTS.items()}


@pytest.mark.parametrize("edited", [
    "",                                          # the file emptied: the line is gone
    "PAIR = (0,\n        lambda p, q: p)\n",      # another lambda on the line
    "PAIR = (0,\n        1)\n",                   # no lambda left on the line
    None,                                        # the file removed
])
def test_a_file_changed_after_import(tmp_path, edited):
    module = sensorlayouts.load(tmp_path, "changed", "PAIR = (0,\n        lambda o: o[0])\n")
    path = tmp_path / "changed.py"
    path.unlink() if edited is None else path.write_text(edited)
    s = Sensor("c", sensor_mapping=module.PAIR[1])
    assert s.lambda_str is None and not s.has_lambda()


def test_module_namespace_for_mapping_text():
    for name in ("ast", "inspect", "json", "uuid", "np", "Any", "Callable", "Dict", "Optional",
                 "OrderedDict", "Tuple", "Union", "Field", "BaseSchema", "NormalizeSensor",
                 "NormalizeSensorSchema", "AttrDict", "OrderedAttrDict", "SensorSchema",
                 "generate_random_sensor_name", "Sensor"):
        assert hasattr(sensor_module, name), name
    assert sensor_module.uuid is uuid and sensor_module.BaseSchema is BaseSchema


def test_normalize_sample():
    data = [1.0, -2.0]
    off = Sensor("x")
    assert off.normalize_sample(data) is data and off.normalizer is None
    on = Sensor("x", normalize=True)
    out = on.normalize_sample(data)
    assert isinstance(on.normalizer, NormalizeSensor) and on.normalizer.obs_rms.epsilon == 1.0001
    assert out.tolist() == [[0.007072594948112965, -0.008946471847593784]]
    given = NormalizeSensor(sample=np.zeros(2))
    keep = Sensor("x", normalize=True, normalizer=given)
    keep.normalize_sample(data)
    assert keep.normalizer is given and given.obs_rms.epsilon == 1.0001
    scalar = Sensor("x", normalize=True)
    assert scalar.normalize_sample(3.0).shape == (1, 1)


# -- the record ---------------------------------------------------------------------------------

def test_record_shape():
    assert issubclass(SensorSchema, BaseSchema)
    assert SensorSchema.__doc__.startswith("Data schema for sensor configuration/state.")
    assert list(SensorSchema.model_fields) == ["name", "description", "lambda_str", "normalize",
                                               "normalizer"]
    assert SensorSchema.model_fields["name"].description == "Unique sensor name."
    s = Sensor("speed", "how fast", SPEED)
    assert s.to_json() == {"name": "speed", "description": "how fast", "lambda_str": SPEED,
                           "normalize": False, "normalizer": None}
    text = SensorSchema.from_sensor(s).to_json()
    assert text.splitlines()[1] == '  "name": "speed",' and json.loads(text) == s.to_json()


def test_round_trip():
    s = Sensor("speed", "how fast", SPEED)
    for data in (s.to_json(), SensorSchema.from_sensor(s).to_json()):
        back = Sensor.from_json(data)
        assert type(back) is Sensor and back.id != s.id
        assert (back.name, back.description, back.lambda_str, back.normalize) == (
            "speed", "how fast", SPEED, False)
        assert back.sense({"speed": 2}) == 2
    dropped = Sensor("cb", sensor_mapping=len)
    assert Sensor.from_json(dropped.to_json()).has_lambda() is False

    class Derived(Sensor):
        pass

    assert type(Derived.from_json(s.to_json())) is Sensor
    assert type(SensorSchema.from_json(s.to_json())) is Sensor


def test_from_json_refuses_code_in_defaults(capsys):
    with pytest.raises(ValueError, match="defaults must be names or constants"):
        Sensor.from_json({"name": "a", "lambda_str": "lambda s=print('evaluated'): s"})
    assert capsys.readouterr().out == ""
    assert Sensor.from_json({"name": "a", "lambda_str": "lambda s, k=1, n=None: k"}).sense(0) == 1


def test_earlier_lambda_key():
    data = {"name": "a", "lambda": "lambda s: 1"}
    assert Sensor.from_json(data).lambda_str == "lambda s: 1"
    assert data == {"name": "a", "lambda_str": "lambda s: 1"}
    both = {"name": "a", "lambda": "lambda s: 1", "lambda_str": "lambda s: 2"}
    assert SensorSchema.from_json(both).sense(0) == 1
    text = json.dumps({"name": "a", "lambda": "lambda s: 1", "id": "x"})
    assert Sensor.from_json(text).lambda_str == "lambda s: 1"


@pytest.mark.parametrize("data, error", [
    ('{"name": ', json.JSONDecodeError),
    ({"description": "no name"}, pydantic.ValidationError),
    ({"name": "a", "description": None}, pydantic.ValidationError),
    ({"name": "a", "lambda_str": 5}, pydantic.ValidationError),
    ({"name": "a", "normalize": "maybe"}, pydantic.ValidationError),
    ({"name": "a", "normalizer": {"epsilon": 1}}, pydantic.ValidationError),
    ("[1]", pydantic.ValidationError),
    ({"name": "a", "lambda_str": "lambda s: s["}, ValueError),
])
def test_reading_failures(data, error):
    with pytest.raises(error):
        Sensor.from_json(data)


def test_description_defaults_to_empty_and_unnamed_sensors_cannot_be_written():
    assert Sensor.from_json({"name": "a"}).description == ""
    with pytest.raises(pydantic.ValidationError):
        SensorSchema.from_sensor(Sensor())


def test_normaliser_state_travels_when_enabled():
    s = Sensor("x", sensor_mapping="lambda s: s", normalize=True)
    s.normalize_sample([1.0, -2.0])
    written = s.to_json()
    assert written["normalizer"] == s.normalizer.to_json()
    back = Sensor.from_json(json.dumps(written))
    assert isinstance(back.normalizer, NormalizeSensor) and back.normalizer is not s.normalizer
    expected = s.normalize_sample([3.0, 0.5])
    assert np.array_equal(back.normalize_sample([3.0, 0.5]), expected)
    assert back.normalizer.obs_rms.epsilon == 2.0000999999999998

    fresh = Sensor.from_json({"name": "x", "normalize": True, "normalizer": None})
    assert fresh.normalizer is None
    fresh.normalize_sample([1.0])
    assert fresh.normalizer is not None
    ignored = dict(written, normalize=False)
    assert Sensor.from_json(ignored).normalizer is None
    off = Sensor("x", normalize=False, normalizer=NormalizeSensor(sample=np.zeros(1)))
    assert off.to_json()["normalizer"] == NormalizeSensorSchema.from_scalerprobe(
        off.normalizer).model_dump()
