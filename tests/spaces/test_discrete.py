import gymnasium as gym
import numpy as np
import pytest

import tarvo_core.spaces as S
from spacehelpers import assert_generated, named


@pytest.mark.parametrize("n, sample, flat", [(4, 2, [0, 0, 1, 0]), (1, 0, [1]), (3, 2.9, [0, 0, 1]),
                                             (3, np.array([1]), [0, 1, 0])])
def test_one_hot_round_trip(n, sample, flat):
    position = flat.index(1)
    d = S.Discrete(n)
    out = d.flatten_sample(sample)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, flat)
    assert d.unflatten_sample(out) == position


@pytest.mark.parametrize("sample", [4, -1, 10, 2**70])
def test_flatten_sample_refuses_positions_outside_the_choices(sample):
    with pytest.raises(IndexError):
        S.Discrete(4).flatten_sample(sample)


@pytest.mark.parametrize("flat, position", [([0, 1, 1, 0], 1), (np.array([0.0, 0, 1]), 2),
                                            ([[0, 1]], 1)])
def test_unflatten_sample_takes_the_first_exact_one(flat, position):
    out = S.Discrete(4).unflatten_sample(flat)
    assert out == position and type(out) is int


@pytest.mark.parametrize("flat", [[0.1, 0.7, 0.2], np.zeros(3), []])
def test_unflatten_sample_without_a_one_fails(flat):
    with pytest.raises(IndexError):
        S.Discrete(3).unflatten_sample(flat)


@pytest.mark.parametrize("n", [1, 2, 7])
def test_flat_space_and_action_size(n):
    d = S.Discrete(n)
    flat = d.flatten()
    assert type(flat) is S.Box and flat.shape == (n,) and flat.dtype == np.int8
    assert (flat.low == 0).all() and (flat.high == 1).all()
    assert d.flat_action_size() == 1 and type(d.flat_action_size()) is int


def test_masks_and_boundaries():
    d = S.Discrete(3)
    space = d.get_action_mask_space()
    assert type(space) is S.Box and space.shape == (3,) and space.dtype == np.int8
    assert (space.low == 0).all() and (space.high == 1).all()
    mask = d.get_no_action_mask()
    assert mask.dtype == np.int8 and mask.tolist() == [1, 1, 1]
    low, high = S.Discrete(2).get_boundaries()
    assert low.dtype == high.dtype == np.int8 and low.tolist() == [0, 0] and high.tolist() == [1, 1]


@pytest.mark.parametrize("mask", [[[1, 0, 1]], [1, 0, 1], np.array([[1], [0], [1]])])
def test_fit_mask_reads_any_shape_of_n_elements(mask):
    out = S.Discrete(3).fit_mask(mask)
    assert out.dtype == np.int8 and out.shape == (3,) and out.tolist() == [1, 0, 1]


def test_fit_mask_refuses_another_count():
    with pytest.raises(ValueError):
        S.Discrete(3).fit_mask([1, 0])


@pytest.mark.parametrize("count", [0, 2])
def test_convert_to_tarvo_space_needs_one_sensor(count):
    with pytest.raises(Exception) as e:
        S.Discrete(3).convert_to_tarvo_space(named(*"ab"[:count]))
    assert type(e.value) is Exception
    assert str(e.value) == f"The sensor count ({count}) must be of size 1 for a discrete space!"


def test_convert_to_tarvo_space_maps_the_sensor_to_the_space_itself():
    d = S.Discrete(3)
    out = d.convert_to_tarvo_space(named("gear"))
    assert type(out) is S.Dict and list(out.spaces) == ["gear"] and out["gear"] is d


def test_sample_as_sensors_uses_the_first_sensor_only():
    out = S.Discrete(3).get_sample_as_tarvo_sensors(np.array([2]), named("s1", "s2"))
    assert out == {"s1": 2} and type(out["s1"]) is int
    with pytest.raises(IndexError):
        S.Discrete(3).get_sample_as_tarvo_sensors(1, [])


@pytest.mark.parametrize("raw", [[3], [[3]], 3, np.array(3)])
def test_reshape_gives_an_int(raw):
    out = S.Discrete(5).reshape(raw)
    assert out == 3 and type(out) is int


@pytest.mark.parametrize("raw, value", [(2.7, 2), ([3], 3), (np.array([[1]]), 1)])
def test_coerce_sample_gives_a_scalar_of_the_space_dtype(raw, value):
    out = S.Discrete(5).coerce_sample(raw)
    assert out.shape == () and out.dtype == np.int64 and out == value


@pytest.mark.parametrize("op", ["reshape", "coerce_sample"])
def test_reshape_and_coerce_need_one_element(op):
    with pytest.raises(ValueError):
        getattr(S.Discrete(5), op)([1, 2])


def test_from_gym_keeps_only_n():
    d = S.Discrete.from_gym(gym.spaces.Discrete(5, start=1, seed=2))
    assert type(d) is S.Discrete and d.n == 5 and d.start == 0 and d._np_random is None
    with pytest.raises(AttributeError):
        S.Discrete.from_gym(gym.spaces.MultiDiscrete([2]))


def test_generate_sensors(sensor_cls):
    sensors = S.Discrete(2).generate_sensors() + S.Discrete(2).generate_sensors()
    assert_generated(sensors, "discrete-", 2)
    assert isinstance(sensors[0], sensor_cls)


def test_batch_helpers_on_numpy_values():
    d = S.Discrete(4)
    batched = d.expand_dims_of_batch(np.int64(3))
    assert batched.shape == (1,) and batched.dtype == np.int64 and batched[0] == 3
    out = d.unbatch_sample(np.array([2.0]))
    assert out.shape == () and out.dtype == np.int64 and out == 2
    with pytest.raises(ValueError):
        d.unbatch_sample(np.array([1, 2]))


def test_json_form_round_trip_drops_the_start():
    form = S.Discrete(5, start=3).to_json()
    assert form == {"type": "Discrete", "n": 5} and type(form["n"]) is int
    back = S.Discrete.from_json(form)
    assert type(back) is S.Discrete and back.n == 5 and back.start == 0


@pytest.mark.parametrize("data", [None, __import__("collections").OrderedDict(n=2)])
def test_from_json_takes_only_a_plain_dict(data):
    with pytest.raises(TypeError, match=r"^Argument 'json_data' has incorrect type \(expected dict"):
        S.Discrete.from_json(data)
    with pytest.raises(KeyError, match="n"):
        S.Discrete.from_json({})
