"""Space utilities: coercion, observation space assembly, sensor mapping, masks, flattening."""
import asyncio
import collections
import os
import subprocess
import sys
from pathlib import Path

import gymnasium.spaces as gym
import numpy as np
import pytest

import tarvo_core.spaces as S
from cyclechecks import assert_cycles_collected
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.utils import domaintools as dt


def arr(value, dtype, shape=None):
    """Checker: an ndarray of that dtype, shape and values."""
    a = np.asarray(value, dtype=dtype)
    return ("array", np.dtype(dtype), a.shape if shape is None else shape, a)


def check(got, want):
    if isinstance(want, tuple) and want and want[0] == "array":
        _, dtype, shape, values = want
        assert isinstance(got, np.ndarray) and got.dtype == dtype and got.shape == shape
        np.testing.assert_array_equal(got.reshape(values.shape), values)
    elif isinstance(want, dict):
        assert type(got) is dict and list(got) == list(want)
        for k in want:
            check(got[k], want[k])
    elif isinstance(want, tuple):
        assert type(got) is tuple and len(got) == len(want)
        for g, w in zip(got, want):
            check(g, w)
    else:
        assert type(got) is type(want) and got == want


def box(n):
    return ("Box", (n,))


def describe(space):
    if isinstance(space, S.Dict):
        return {k: describe(v) for k, v in space.spaces.items()}
    if isinstance(space, S.Box):
        assert np.all(space.low == -np.inf) and np.all(space.high == np.inf)
        assert space.dtype == np.float32
        return ("Box", space.shape)
    if isinstance(space, gym.Text):
        return ("Text", space.max_length)
    return space


# -- module ----------------------------------------------------------------------------------

def test_module_surface():
    assert dt.primitive_types == (int, float)
    assert dt.TypeTarvoSpace == dt.Dict[str, S.Space]
    assert dt.tarvo_spaces is S and dt.np is np
    assert dt.make_np_array.__defaults__ == (np.float32,)
    for fn in (dt.get_tarvo_space_info, dt._get_perceptor_space,
               dt.convert_sim_sensors_to_tarvo_sensors):
        assert asyncio.iscoroutinefunction(fn)
    assert dt.get_tarvo_space_info.__annotations__ == {
        "sensor_space_spec": "tarvo_spaces.Space", "sensors": "List['Sensor']",
        "perceptors": "List['Perceptor']", "skill_processors": "List",
        "return": "TypeTarvoSpace"}


def test_import_silences_deprecation_warnings():
    code = ("import warnings, tarvo_core.utils.domaintools\n"
            "warnings.simplefilter('error', UserWarning)\n"
            "warnings.warn('old', DeprecationWarning)\n"
            "print(('ignore', None, DeprecationWarning, None, 0) in warnings.filters)")
    out = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", "-c", code],
                         capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": str(Path(dt.__file__).parents[2])})
    assert out.stdout.strip() == "True"


@pytest.mark.parametrize("call, message", [
    (lambda: dt.get_tarvo_space_info(S.Dict({}), (), [], []),
     "Argument 'sensors' has incorrect type (expected list, got tuple)"),
    (lambda: dt.get_tarvo_space_info(S.Dict({}), [], None, []),
     "Argument 'perceptors' has incorrect type (expected list, got NoneType)"),
    (lambda: dt.get_tarvo_space_info(S.Dict({}), [], [], ()),
     "Argument 'skill_processors' has incorrect type (expected list, got tuple)"),
    (lambda: dt._get_perceptor_space((), S.Dict({})),
     "Argument 'perceptors' has incorrect type (expected list, got tuple)"),
    (lambda: dt.filter_space(S.Dict({}), ("a",)),
     "Argument 'keys' has incorrect type (expected list, got tuple)"),
    (lambda: dt.filter_sample(collections.OrderedDict(), []),
     "Argument 'sample' has incorrect type (expected dict, got collections.OrderedDict)"),
    (lambda: dt.map_sim_sensors_to_tarvo_sensors({}, ()),
     "Argument 'agent_sensors' has incorrect type (expected list, got tuple)"),
    (lambda: dt.convert_sim_sensors_to_tarvo_sensors({}, None, (), [], []),
     "Argument 'agent_sensors' has incorrect type (expected list, got tuple)"),
    (lambda: dt.convert_sim_sensors_to_tarvo_sensors({}, None, [], None, []),
     "Argument 'perceptors' has incorrect type (expected list, got NoneType)"),
])
def test_argument_checks_at_call_time(call, message):
    with pytest.raises(TypeError) as e:
        call()  # coroutine functions raise here, before any coroutine exists
    assert str(e.value).startswith(message)


# -- numeric array coercion ------------------------------------------------------------------

@pytest.mark.parametrize("value, want", [
    (3, arr([3.0], np.float32)),
    (True, arr([1.0], np.float32)),
    (np.float64(2.5), arr([2.5], np.float32)),
    (np.array(7, dtype=np.int64), arr([7], np.int64)),
    ([1, 2], arr([[1, 2]], np.float32)),
    ((1, 2, 3), arr([[1, 2, 3]], np.float32)),
    ("text", "text"),
    (collections.OrderedDict([("b", 1), ("a", {"c": np.array(2.0)})]),
     {"b": arr([1], np.float32), "a": {"c": arr([2.0], np.float64)}}),
])
def test_convert_sensor_to_numpy_array(value, want):
    check(dt._convert_sensor_to_numpy_array(value), want)


def test_convert_sensor_keeps_arrays_with_axes():
    a = np.zeros((2, 2))
    assert dt._convert_sensor_to_numpy_array(sensor=a) is a


@pytest.mark.parametrize("value, kwargs, want", [
    (np.arange(3), {}, arr([0, 1, 2], np.float32)),
    ([1, 2, 3], {}, arr([1, 2, 3], np.float32)),
    (5, {}, arr(5, np.float32)),
    ((1, [2, 3]), {}, (arr(1, np.float32), arr([2, 3], np.float32))),
    ({"a": 1}, {"dtype": np.int8}, {"a": arr(1, np.int8)}),
    ("s", {}, "s"),
    (collections.namedtuple("P", "x y")(1, 2), {}, (arr(1, np.float32), arr(2, np.float32))),
    (collections.OrderedDict(z=np.array(1.5)), {"dtype": np.float64}, {"z": arr(1.5, np.float64)}),
])
def test_make_np_array(value, kwargs, want):
    check(dt.make_np_array(value, **kwargs), want)


def test_make_np_array_copies_arrays_and_propagates_numpy_errors():
    a = np.ones(2, dtype=np.float32)
    assert dt.make_np_array(a) is not a
    for bad in (["a"], [[1], [1, 2]]):
        with pytest.raises(ValueError):
            dt.make_np_array(bad)


def test_give_np_arrays_dimensions():
    inner = {"n": np.array(3)}
    d = {"a": np.array(1.0), "b": 2.0, "c": inner, "d": np.zeros((2, 2)), "t": (np.array(1),)}
    out = dt.give_np_arrays_dimensions(d)
    assert out is d and out["c"] is inner
    check(out, {"a": arr([1.0], np.float64), "b": 2.0, "c": {"n": arr([3], np.int64)},
                "d": arr(np.zeros((2, 2)), np.float64), "t": (arr(1, np.int64),)})


def test_give_np_arrays_dimensions_refuses_other_mappings_after_changing_them():
    od = collections.OrderedDict(a=np.array(1))
    with pytest.raises(TypeError, match=r"^Expected dict, got collections.OrderedDict$"):
        dt.give_np_arrays_dimensions(od)
    assert od["a"].shape == (1,)
    with pytest.raises(TypeError, match="Expected dict"):
        dt.give_np_arrays_dimensions({"x": collections.OrderedDict()})
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        dt.give_np_arrays_dimensions(None)


@pytest.mark.parametrize("value, want", [
    (2.0, box(1)), (True, box(1)), (np.int64(3), box(1)), (np.array(1.0), box(1)),
    (np.zeros((4, 5)), box(4)),  # only the first dimension counts
    (np.str_("x"), box(1)),
    ("any text", ("Text", 100000)),
    ([1.0, 2.0, 3.0], box(3)),
    ([np.zeros(5), np.zeros(5)], box(5)),
    ([1, "a"], box(2)),
    ({"f": 1.0, "t": "x"}, {"f": box(1), "t": ("Text", 100000)}),
])
def test_convert_value_to_gym_space(value, want):
    assert describe(dt._convert_value_to_gym_space(value)) == want


@pytest.mark.parametrize("value, error, message", [
    ([], ValueError, "Cannot convert empty list to gym space!"),
    (["a"], NotImplementedError,
     "Unable to convert value (['a']) to gym space!, got type <class 'list'>"),
    ((1, 2), NotImplementedError,
     "Unable to convert value ((1, 2)) to gym space!, got type <class 'tuple'>"),
    (None, NotImplementedError,
     "Unable to convert value (None) to gym space!, got type <class 'NoneType'>"),
    ({"ok": 1.0, "bad": None}, NotImplementedError,
     "Unable to convert value (None) to gym space!, got type <class 'NoneType'>"),
])
def test_convert_value_to_gym_space_refusals(value, error, message):
    with pytest.raises(error) as e:
        dt._convert_value_to_gym_space(value)
    assert str(e.value) == message


# -- observation space assembly ---------------------------------------------------------------

class Spec:
    """A sensor space that records how it is used."""

    def __init__(self, space):
        self.space, self.samples, self.converted = space, 0, []

    def sample(self):
        self.samples += 1
        return self.space.sample()

    def convert_to_tarvo_space(self, sensors):
        self.converted.append([s.name for s in sensors])
        return self.space.convert_to_tarvo_space(sensors)


class Perceptor:
    def __init__(self, name, output, fail=None, compute=None):
        self.name, self.output, self.fail, self.seen = name, output, fail, []
        if fail != "missing":
            self.perceive = self._perceive
        if compute is not None:
            self.compute = self._compute(compute)

    def get_name(self):
        return self.name

    def _perceive(self, space, sample):
        self.seen.append(("perceive", space, dict(sample)))
        if self.fail == "raise":
            raise ValueError("perceive failed")
        if self.fail == "sync":
            return self.output

        async def run():
            return self.output
        return run()

    def _compute(self, output):
        async def compute(space, sample):
            self.seen.append(("compute", space, dict(sample)))
            return output
        return compute


class Processor:
    def __init__(self, name, space=None, result=None):
        self.name, self.calls = name, []
        if space is not None:
            self.get_action_space = lambda: space
        if result is not None:
            async def _execute(sample):
                self.calls.append(sample)
                return result
            self._execute = _execute

    def get_skill_name(self):
        return self.name


SIM = S.Dict({"pos": S.Box(-1, 1, shape=(2,)), "speed": S.Box(0, 5, shape=(1,))})
SIM1 = S.Dict({"pos": S.Box(-1, 1, shape=(2,))})


def mapped(name, text="lambda o: o.pos"):
    return Sensor(name, sensor_mapping=text)


async def test_space_info_empty():
    spec = Spec(SIM)
    out = await dt.get_tarvo_space_info(spec, [], [], [])
    assert isinstance(out, S.Dict) and list(out.spaces) == [] and spec.converted == []


async def test_space_info_orders_entries():
    spec = Spec(SIM)
    sensors = [mapped("m1"), Sensor("speed"), mapped("m2", "lambda o: 1.5"), Sensor("pos")]
    perceptor = Perceptor("p", {"p_out": [1.0, 2.0, 3.0]})
    gear = S.Discrete(4)
    processors = [Processor("gear", space=gear, result=1.0), Processor("arm", result=np.zeros(6)),
                  Processor("m1", space=S.Discrete(2))]
    out = await dt.get_tarvo_space_info(spec, sensors, [perceptor], processors)
    assert spec.converted == [["speed", "pos"]]
    assert list(out.spaces) == ["speed", "pos", "m1", "m2", "p_out", "gear", "arm"]
    assert out["gear"] is gear and processors[0].calls == []  # get_action_space preferred
    assert isinstance(out["m1"], S.Discrete)                   # a processor replaces an entry
    assert describe(out["m2"]) == box(1) and describe(out["p_out"]) == box(3)
    assert describe(out["arm"]) == box(6)
    assert set(processors[1].calls[0]) == {"pos", "speed"}     # a sample of the sim space
    (_, seen_space, seen_sample), = perceptor.seen
    assert seen_space is out and list(seen_sample) == ["speed", "pos", "m1", "m2"]


@pytest.mark.parametrize("sensors, perceptors, message", [
    ([mapped("a"), mapped("a")], [], "Sensor a already exists in the tarvo_space dictionary!"),
    ([mapped("pos"), Sensor("pos")], [],
     "Sensor pos already exists in the tarvo_space dictionary!"),
    ([Sensor("pos")], [Perceptor("p", {"pos": 1.0})],
     "Perceptor pos already exists in the tarvo_space dictionary!"),
    ([], [Perceptor("p1", {"k": 1.0}), Perceptor("p2", {"k": 2.0})],
     "Perceptor p2 has a key k that already exists in the sensor space dictionary! "
     "{'k': Box(-inf, inf, (1,), float32)}"),
])
async def test_space_info_duplicates(sensors, perceptors, message):
    with pytest.raises(Exception) as e:
        await dt.get_tarvo_space_info(Spec(SIM1), sensors, perceptors, [])
    assert type(e.value) is Exception and str(e.value) == message


async def test_duplicates_found_by_entry_name(monkeypatch):
    # The check reads the Dict's entries; the space's own membership test answers for samples.
    monkeypatch.setattr(S.Space, "__contains__", lambda self, item: False, raising=False)
    with pytest.raises(Exception, match="^Sensor a already exists"):
        await dt.get_tarvo_space_info(Spec(SIM), [mapped("a"), mapped("a")], [], [])


@pytest.mark.parametrize("fail, calls", [
    ("raise", ["perceive", "compute"]),
    ("sync", ["perceive", "compute"]),
    ("missing", ["compute"]),  # the failed lookup comes before any sample is taken
])
async def test_perceptor_falls_back_to_compute(fail, calls):
    p = Perceptor("p", {"x": 1.0}, fail=fail, compute=collections.OrderedDict(y="t"))
    spec = Spec(SIM)
    out = await dt._get_perceptor_space([p], spec)
    assert list(out) == ["y"] and describe(out["y"]) == ("Text", 100000)
    assert [s[0] for s in p.seen] == calls
    assert spec.samples == len(calls)  # compute gets a fresh sample


async def test_perceptor_error_without_compute_propagates():
    with pytest.raises(ValueError, match="perceive failed"):
        await dt._get_perceptor_space([Perceptor("p", {}, fail="raise")], SIM)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        await dt._get_perceptor_space([Perceptor("p", None)], SIM)


async def test_processor_without_operations_fails():
    with pytest.raises((AttributeError, TypeError)):
        await dt.get_tarvo_space_info(Spec(SIM), [], [], [Processor("x")])


def test_filter_space_and_sample():
    a, b, c = S.Discrete(2), S.Discrete(3), S.Discrete(4)
    space = S.Dict({"a": a, "b": b, "c": c})
    out = dt.filter_space(space, ["c", "zz", "a", "a"])
    assert isinstance(out, S.Dict) and list(out.spaces) == ["a", "c"] and out["a"] is a
    assert list(space.spaces) == ["a", "b", "c"]
    sample = {"x": 1, "y": [2], "z": 3}
    got = dt.filter_sample(sample, ["z", "y", "q"])
    assert got == {"y": [2], "z": 3} and list(got) == ["y", "z"] and got["y"] is sample["y"]


# -- sim sensor mapping -----------------------------------------------------------------------

OBS = {"pos": [1, 2, 3], "speed": 2, "pair": (1, 2), "label": "go"}


@pytest.mark.parametrize("sensors, spec, obs, want", [
    ([], SIM, OBS, {}),
    ([Sensor("pos"), Sensor("gone")], None, OBS, {"pos": arr([1, 2, 3], np.float32)}),
    ([Sensor("pos")], None, [1, 2], {}),
    ([Sensor("pair")], None, OBS, {"pair": (arr(1, np.float32), arr(2, np.float32))}),
    ([Sensor("label")], None, OBS, {"label": "go"}),
    ([mapped("m", "lambda o: 1.5")], None, OBS, {"m": arr([1.5], np.float32)}),
    ([mapped("m", "lambda o: o.pos")], None, OBS, {"m": arr([[1, 2, 3]], np.float32)}),
    ([mapped("m", "lambda o: o.pair")], None, OBS, {"m": arr([[1, 2]], np.float32)}),
    ([mapped("m", "lambda o: o.label")], None, OBS, {"m": "go"}),
    ([mapped("m", "lambda o: np.ones((2, 3))")], None, OBS,
     {"m": arr(np.ones((2, 3)), np.float32)}),
    ([mapped("m", "lambda o: np.array(4)")], None, OBS, {"m": arr([4], np.float32)}),
    ([mapped("m", "lambda o: o.speed"), Sensor("pos"), Sensor("speed")], SIM,
     {"pos": np.array([0.5, 0.5]), "speed": np.array([1.0])},
     {"pos": arr([0.5, 0.5], np.float32), "speed": arr([1.0], np.float32),
      "m": arr([1.0], np.float32)}),
])
def test_map_sim_sensors(sensors, spec, obs, want):
    check(dt.map_sim_sensors_to_tarvo_sensors(obs, sensors, sim_sensors_spec=spec), want)


def test_map_sim_sensors_ordered_observation():
    sensors = [mapped("k", "lambda o: float(type(o).__name__ == 'AttrDict')"), Sensor("b")]
    od = collections.OrderedDict([("b", 1.0), ("a", 2.0)])
    od.move_to_end("b")
    check(dt.map_sim_sensors_to_tarvo_sensors(od, sensors),
          {"b": arr([1.0], np.float32), "k": arr([1.0], np.float32)})


def test_map_sim_sensors_checks_space_result():
    class BadSpec:
        def get_sample_as_tarvo_sensors(self, sample, sensors):
            return collections.OrderedDict(sample)

    with pytest.raises(TypeError, match=r"^Expected dict, got collections.OrderedDict$"):
        dt.map_sim_sensors_to_tarvo_sensors({"a": 1}, [Sensor("a")], BadSpec())


async def test_convert_sim_sensors_full_pass():
    obs = collections.OrderedDict(pos=[1.0, 2.0], speed=3)
    p1 = Perceptor("p1", {"double": 6})
    p2 = Perceptor("p2", {"x": [1, 2]}, fail="raise", compute={"via_compute": 1.0})
    sp_float, sp_0d = Processor("f", result=1.5), Processor("z", result=np.array(2, np.int16))
    out = await dt.convert_sim_sensors_to_tarvo_sensors(
        obs, None, [Sensor("pos")], [p1, p2], iter([sp_float, sp_0d]))
    check(out, {"pos": arr([1.0, 2.0], np.float32), "double": arr([6], np.float32),
                "via_compute": arr([1.0], np.float32), "f": 1.5, "z": arr([2], np.int16)})
    assert type(sp_float.calls[0]) is dict and sp_float.calls[0] == dict(obs)
    assert list(p2.seen[1][2]) == ["pos", "double"]  # later perceptors see earlier outputs


async def test_convert_sim_sensors_already_in_form():
    inner = np.array([1, 2])
    obs = {"a": inner}
    out = await dt.convert_sim_sensors_to_tarvo_sensors(
        obs, None, [], [], [Processor("a", result=7.0)], already_tarvo_format=1)
    assert out == {"a": 7.0} and obs["a"] is inner
    out = await dt.convert_sim_sensors_to_tarvo_sensors(obs, None, [], [], [], True)
    check(out, {"a": arr([1, 2], np.float32)})


@pytest.mark.parametrize("perceptors, error, message", [
    ([Perceptor("P", {"a": 1})], Exception,
     "Perceptor P has a key a that already exists in the sensor space dictionary!"),
    ([Perceptor("P", {"k": 1}), Perceptor("Q", {"k": 1})], Exception,
     "Perceptor Q has a key k that already exists in the sensor space dictionary!"),
    ([Perceptor("P", {}, fail="raise")], ValueError, "perceive failed"),
    ([Perceptor("P", None)], AttributeError, "'NoneType' object has no attribute 'items'"),
])
async def test_convert_sim_sensors_perceptor_errors(perceptors, error, message):
    with pytest.raises(error) as e:
        await dt.convert_sim_sensors_to_tarvo_sensors({"a": 1}, None, [], perceptors, [], True)
    assert type(e.value) is error and str(e.value) == message


# -- action masks -----------------------------------------------------------------------------

class Selector:
    def __init__(self, n, fixed=True, repeat=False):
        self.children, self.fixed, self.repeat = [f"c{i}" for i in range(n)], fixed, repeat

    def get_children(self):
        return self.children

    def is_fixed_order(self):
        return self.fixed

    def is_repeat(self):
        return self.repeat


@pytest.mark.parametrize("previous, selector, want", [
    (None, Selector(3), [1, 0, 0]),
    (0, Selector(3), [1, 1, 0]),
    (1, Selector(3), [0, 1, 1]),
    (2, Selector(3), [0, 0, 1]),
    (2, Selector(3, repeat=True), [1, 0, 1]),
    (np.int64(1), Selector(3), [0, 1, 1]),
    (1.0, Selector(3), [0, 1, 1]),
    (np.array([1]), Selector(3), [0, 1, 1]),
    (-1, Selector(3), [0, 0, 1]),
    (-1, Selector(3, repeat=True), [1, 0, 1]),
    (0, Selector(1), [1]),
    (0, Selector(1, repeat=True), [1]),
])
def test_selector_mask_fixed_order(previous, selector, want):
    out = dt.compute_selector_action_mask(previous, selector)
    assert out.dtype == np.int8 and out.tolist() == want


@pytest.mark.parametrize("previous", [None, 0, 7])
def test_selector_mask_free_order(previous):
    out = dt.compute_selector_action_mask(previous, Selector(3, fixed=False))
    assert type(out) is list and out == [1, 1, 1]
    assert dt.compute_selector_action_mask(previous, Selector(0, fixed=False)) == []


@pytest.mark.parametrize("previous, selector", [(3, Selector(3)), (-4, Selector(3)),
                                                (None, Selector(0))])
def test_selector_mask_out_of_range(previous, selector):
    with pytest.raises(IndexError):
        dt.compute_selector_action_mask(previous, selector)


TUPLE = S.Tuple((S.Discrete(2), S.Box(0, 1, (2,))))


@pytest.mark.parametrize("action, mask, space, want", [
    (None, None, S.Box(0, 1, (2,)), True),
    (None, None, S.MultiBinary(3), True),
    (1, np.array([1, 0, 1]), S.Discrete(3), np.False_),
    (2, np.array([1, 0, 1]), S.Discrete(3), np.True_),
    (2.9, np.array([1, 0, 1]), S.Discrete(3), np.True_),
    (1, [1, 0, 1], S.Discrete(3), False),
    (2, [1, 0, 1], S.Discrete(3), True),
    ([1, 1], [[1, 1, 0], [0, 1]], S.MultiDiscrete([3, 2]), True),
    ([2, 1], [[1, 1, 0], [0, 1]], S.MultiDiscrete([3, 2]), False),
    ([0, 0], [[1, 1, 0], [0, 1]], S.MultiDiscrete([3, 2]), False),
    ([], [], S.MultiDiscrete([3, 2]), True),
    ((1, np.zeros(2)), ([0, 1], None), TUPLE, True),
    ((0, np.zeros(2)), ([0, 1], None), TUPLE, False),
    ({"a": 1, "b": 7}, {"a": [1, 1]}, S.Dict({"a": S.Discrete(2)}), True),
    ({"a": 0}, {"a": [0, 1]}, S.Dict({"a": S.Discrete(2)}), False),
])
def test_action_fits_mask(action, mask, space, want):
    got = dt.action_fits_mask(action, mask, space)
    assert type(got) is type(want) and got == want


@pytest.mark.parametrize("space", [gym.Box(0, 1, (2,)), gym.Discrete(2), None])
def test_action_fits_mask_refuses_other_spaces(space):
    with pytest.raises(NotImplementedError) as e:
        dt.action_fits_mask(0, [1], space)
    assert str(e.value) == f"Space of type '{type(space)}' is not supported"


def test_combine_masks():
    check(dt.combine_masks(np.array([1, 0, 1]), np.array([1, 1, 0])), arr([1, 0, 0], np.int8))
    out = dt.combine_masks({"a": np.array([1, 1]), "b": np.array([0, 1])},
                           {"b": np.array([1, 1]), "a": np.array([1, 0])})
    check(out, {"a": arr([1, 0], np.int8), "b": arr([0, 1], np.int8)})
    check(dt.combine_masks([np.array([1]), (np.array([1, 1]),)],
                           [np.array([0]), (np.array([1, 0]),)]),
          (arr([0], np.int8), (arr([1, 0], np.int8),)))


@pytest.mark.parametrize("m1, m2, message", [
    ([1, 0], [1, 1], "Unsupported mask type: <class 'int'>"),
    (None, np.array([1]), "Unsupported mask type: <class 'NoneType'>"),
    ({"a": np.array([1])}, {"b": np.array([1])},
     "Cannot combine masks with different keys: dict_keys(['a']) and dict_keys(['b'])"),
    ([np.array([1])], [np.array([1]), np.array([1])],
     "Cannot combine masks with different lengths: 1 and 2"),
])
def test_combine_masks_refusals(m1, m2, message):
    with pytest.raises(ValueError) as e:
        dt.combine_masks(m1, m2)
    assert str(e.value) == message


# -- unsquashing and flattening ---------------------------------------------------------------

FBOX = S.Box(np.array([0, -2], np.float32), np.array([10, 2], np.float32))


@pytest.mark.parametrize("action, want", [
    (np.array([-1, 1], np.float32), arr([0, 2], np.float32)),
    (np.array([0, 0], np.float32), arr([5, 0], np.float32)),
    (np.array([3, -5], np.float32), arr([10, -2], np.float32)),
    (np.array([0, 0], np.float64), arr([5, 0], np.float64)),
])
def test_unsquash_float_box(action, want):
    check(dt.unsquash_action(action, FBOX), want)


def test_unsquash_other_spaces():
    ibox = S.Box(5, 10, (1,), dtype=np.int64)
    check(dt.unsquash_action(2, ibox), arr([7], np.int64))
    check(dt.unsquash_action(100, ibox), arr([105], np.int64))
    action = np.array([1, 2])
    assert dt.unsquash_action(action, S.MultiDiscrete([3, 3])) is action
    assert dt.unsquash_action(action, S.Discrete(3)) is action
    gbox = gym.Box(-1, 1, (2,))
    assert dt.unsquash_action(action, gbox) is action
    check(dt.unsquash_action((np.zeros(2, np.float32), 1), S.Tuple((FBOX, S.Discrete(2)))),
          (arr([5, 0], np.float32), 1))
    check(dt.unsquash_action({"a": np.zeros(2, np.float32), "b": 2},
                             {"a": FBOX, "b": S.Discrete(3)}),
          {"a": arr([5, 0], np.float32), "b": 2})
    with np.errstate(invalid="ignore"):
        inf = dt.unsquash_action(np.zeros(1, np.float32), S.Box(-np.inf, np.inf, (1,)))
    assert not np.isfinite(inf).any()


@pytest.mark.parametrize("value, want", [
    ({"a": 1, "b": [2, np.array([[3, 4]])]}, arr([1, 2, 3, 4], np.float64)),
    ({}, arr([], np.float64)),
    ([], arr([], np.float64)),
    (3, arr([3.0], np.float64)),
    (True, arr([1.0], np.float64)),
    ((np.float32(1), np.array([2], np.float32)), arr([1, 2], np.float64)),
    ([np.array([1], np.int8), np.array([2], np.int8)], arr([1, 2], np.int8)),
])
def test_flatten_object_numpy(value, want):
    check(dt.flatten_object_numpy(value), want)


def test_flatten_object_numpy_edges():
    a = np.zeros((2, 1))
    assert dt.flatten_object_numpy(object=a) is a
    for bad, message in [("s", "Unsupported object type: <class 'str'>"),
                         ({1}, "Unsupported object type: <class 'set'>"),
                         (1j, "Unsupported object type: <class 'complex'>"),
                         (None, "flatten_object_numpy: None is not a valid leaf value"),
                         ([1, None], "flatten_object_numpy: None is not a valid leaf value")]:
        with pytest.raises(ValueError) as e:
            dt.flatten_object_numpy(bad)
        assert str(e.value) == message


def test_flatten_unknown():
    check(dt._flatten_unknown(None, np.array([[1, 2], [3, 4]])), arr([1, 2, 3, 4], np.int64))
    assert dt._flatten_unknown(None, [1, 2]) is None
    space = S.Tuple((S.Box(0, 1, (2,)), S.Dict({"b": S.Box(0, 1, (1,)), "a": S.Box(0, 1, (2,))})))
    sample = (np.array([1.0, 2.0]), {"b": np.array([3.0]), "a": np.array([[4.0], [5.0]])})
    check(dt._flatten_unknown(space, sample), arr([1, 2, 3, 4, 5], np.float64))
    with pytest.raises(ValueError):
        dt._flatten_unknown(space, ())


# ---- cycles through a suspended conversion are collected -------------------------------------

class _Held:
    """A perceptor or skill processor whose call suspends on `fut`; `back` may point at the
    coroutine awaiting it."""

    def __init__(self, fut, fail_with=None):
        self.fut, self.fail_with = fut, fail_with

    def perceive(self, spec, sensors):
        if self.fail_with is not None:
            partner, self.fail_with = self.fail_with, None  # reachable through the error only
            raise ValueError(partner)
        return self.fut

    def compute(self, spec, sensors):
        return self.fut

    def _execute(self, sim_sensors):
        return self.fut


def _through_the_perceptor_list(loop):
    # Suspended in the perceptor loop; the perceptor refers back to the coroutine.
    p = _Held(loop.create_future())
    p.back = dt.convert_sim_sensors_to_tarvo_sensors({}, None, [], [p], [], True)
    p.back.send(None)
    return p.back


def _through_a_kept_error(loop):
    # perceive failed and compute is awaited: the kept error (its args, its traceback's frames)
    # is the only way back to the coroutine.
    partner = _Held(None)
    p = _Held(loop.create_future(), fail_with=partner)
    partner.back = dt.convert_sim_sensors_to_tarvo_sensors({}, None, [], [p], [], True)
    partner.back.send(None)
    return partner.back


def _through_the_processor_iterator(loop):
    # Suspended on a skill processor taken from an iterator over any iterable.
    sp = _Held(loop.create_future())
    sp.back = dt.convert_sim_sensors_to_tarvo_sensors({}, None, [], [], iter([sp]), True)
    sp.back.send(None)
    return sp.back


@pytest.mark.parametrize("make", [_through_the_perceptor_list, _through_a_kept_error,
                                  _through_the_processor_iterator])
def test_cycles_through_a_suspended_conversion_are_collected(make):
    assert_cycles_collected(make)
