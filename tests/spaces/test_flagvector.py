import gymnasium as gym
import numpy as np
import pytest

import tarvo_core.spaces as S
from spacehelpers import assert_generated, named

NO_MASK_SPACE = ("MultiBinary is not a supported action space, therefore it does not have an "
                 "action mask space.")


@pytest.mark.parametrize("n, shape, count", [(5, (5,), 5), ((2, 3), (2, 3), 6)])
def test_flat_space_sizes_masks_and_boundaries(n, shape, count):
    mb = S.MultiBinary(n)
    flat = mb.flatten()
    assert type(flat) is S.Box and flat.shape == (count,) and flat.dtype == np.int8
    assert (flat.low == 0).all() and (flat.high == 1).all()
    assert mb.flat_action_size() == count and type(mb.flat_action_size()) is int
    mask = mb.get_no_action_mask()
    assert mask.shape == shape and mask.dtype == np.int8 and (mask == 1).all()
    low, high = mb.get_boundaries()
    assert low.shape == high.shape == shape and low.dtype == high.dtype == np.int8
    assert (low == 0).all() and (high == 1).all()
    with pytest.raises(NotImplementedError) as e:
        mb.get_action_mask_space()
    assert str(e.value) == NO_MASK_SPACE


def test_flat_samples_keep_row_major_order_and_dtype():
    mb = S.MultiBinary((2, 3))
    sample = np.array([[1, 0, 1], [0, 0, 1]], dtype=np.int8)
    flat = mb.flatten_sample(sample)
    assert flat.dtype == np.int8 and flat.tolist() == [1, 0, 1, 0, 0, 1]
    back = mb.unflatten_sample(flat)
    assert back.shape == (2, 3) and (back == sample).all()
    with pytest.raises(ValueError):
        mb.unflatten_sample(np.zeros(5))


def test_reshape_returns_the_value_itself():
    raw = (1, 2, 3)
    assert S.MultiBinary(2).reshape(raw) is raw


@pytest.mark.parametrize("n, count", [(3, 3), ((2, 3), 6)])
def test_generate_sensors_one_per_flag(n, count, sensor_cls):
    mb = S.MultiBinary(n)
    first, second = mb.generate_sensors(), mb.generate_sensors()
    assert_generated(first + second, "multi-binary-", 2 * count)
    assert all(isinstance(s, sensor_cls) for s in first)


@pytest.mark.parametrize("n, names", [(3, "cab"), ((2, 2), "dcab")])
def test_convert_to_tarvo_space_gives_one_flag_spaces_in_sensor_order(n, names):
    d = S.MultiBinary(n).convert_to_tarvo_space(named(*names))
    assert type(d) is S.Dict and list(d.spaces) == list(names)
    assert all(type(s) is S.MultiBinary and s.n == 1 for s in d.spaces.values())


@pytest.mark.parametrize(
    "n, names, message",
    [
        (3, "ab", "The sensor count (2) must be the same as the sensor_space_spec size 3)!"),
        ((2, 2), "ab", "The sensor count (2) must be the same as the sensor_space_spec size (2, 2))!"),
    ],
)
def test_convert_to_tarvo_space_refuses_another_count(n, names, message):
    with pytest.raises(Exception) as e:
        S.MultiBinary(n).convert_to_tarvo_space(named(*names))
    assert type(e.value) is Exception and str(e.value) == message


def test_repeated_sensor_names_give_one_entry():
    mb = S.MultiBinary(2)
    assert list(mb.convert_to_tarvo_space(named("a", "a")).spaces) == ["a"]
    assert mb.get_sample_as_tarvo_sensors(np.array([1, 0]), named("a", "a")) == {"a": 0}


@pytest.mark.parametrize(
    "n, sample, names, expected",
    [
        (3, np.array([1, 0, 1]), "xyz", {"x": 1, "y": 0, "z": 1}),
        (4, np.array([1, 0, 1, 1]), "xyz", {"x": 1, "y": 0, "z": 1}),
        (3, [1, 0, 1], "", {}),
        ((2, 2), np.array([[1, 0], [0, 1]]), "wxyz", {"w": 1, "x": 0, "y": 0, "z": 1}),
    ],
)
def test_sample_as_sensors_reads_flag_by_flag(n, sample, names, expected):
    out = S.MultiBinary(n).get_sample_as_tarvo_sensors(sample, named(*names))
    assert out == expected and all(type(v) is int for v in out.values())


def test_sample_as_sensors_with_too_few_flags_fails():
    with pytest.raises(IndexError):
        S.MultiBinary(3).get_sample_as_tarvo_sensors(np.array([1, 0]), named(*"xyz"))


@pytest.mark.parametrize(
    "raw, expected",
    [(np.array([1, 0], np.int8), [1, 0]), (np.array([0.0, 1.9]), [0, 1]), ([1, 0], [1, 0])],
)
def test_coerce_sample_makes_a_new_int8_array(raw, expected):
    out = S.MultiBinary(2).coerce_sample(raw)
    assert out is not raw and out.dtype == np.int8 and out.tolist() == expected


@pytest.mark.parametrize("raw", [(1, 0), 1, None])
def test_coerce_sample_refuses_other_types(raw):
    with pytest.raises(ValueError) as e:
        S.MultiBinary(2).coerce_sample(raw)
    assert str(e.value) == f"Sample must be a numpy array, got {type(raw)} instead."


def test_batch_helpers_on_numpy_arrays():
    mb = S.MultiBinary(3)
    batched = mb.expand_dims_of_batch(np.array([1, 0, 1], np.int8))
    assert batched.shape == (1, 3)
    assert mb.unbatch_sample(batched).tolist() == [1, 0, 1]


def test_from_gym_keeps_n():
    mb = S.MultiBinary.from_gym(gym.spaces.MultiBinary(4, seed=1))
    assert type(mb) is S.MultiBinary and mb.n == 4 and mb._np_random is None


@pytest.mark.parametrize("n, form_n, parsed_n", [(4, 4, 4), ((2, 3), (2, 3), [2, 3])])
def test_json_form_round_trip(n, form_n, parsed_n):
    assert S.MultiBinary(n).to_json() == {"type": "MultiBinary", "n": form_n}
    back = S.MultiBinary.from_json({"type": "MultiBinary", "n": parsed_n})  # as JSON text parses
    assert type(back) is S.MultiBinary and back == S.MultiBinary(n)
