import gymnasium as gym
import numpy as np
import pytest

import tarvo_core.spaces as S
from spacehelpers import assert_generated, named


def test_one_hot_layout_and_its_inverse():
    md = S.MultiDiscrete([3, 2])
    flat = md.flatten()
    assert type(flat) is S.Box and flat.shape == (5,) and flat.dtype == np.int8
    assert (flat.low == 0).all() and (flat.high == 1).all()
    out = md.flatten_sample([2, 0])
    assert out.dtype == np.float64 and out.tolist() == [0, 0, 1, 1, 0]
    back = md.unflatten_sample(out)
    assert back.dtype == np.int64 and back.tolist() == [2, 0]


@pytest.mark.parametrize(
    "flat, expected",
    [
        (np.array([0.2, 0.7, 0.7, 0.1, 0.9]), [1, 1]),  # tie: lowest position
        ([0.2, 0.7, 0.7, 0.1, 0.9], [1, 1]),
        (np.array([1, 0, 0, 0, 1, 9, 9]), [0, 1]),  # extra entries ignored
        (np.array([2**53, 2**53 + 1, 0, 1, 0]), [1, 0]),  # int64 compared exactly
    ],
)
def test_unflatten_sample_takes_the_argmax_of_each_piece(flat, expected):
    assert S.MultiDiscrete([3, 2]).unflatten_sample(flat).tolist() == expected


@pytest.mark.parametrize("flat, error", [(np.zeros(3), ValueError), (7, TypeError)])
def test_unflatten_sample_failures(flat, error):
    with pytest.raises(error):
        S.MultiDiscrete([3, 2]).unflatten_sample(flat)


@pytest.mark.parametrize("sample, expected", [([-1, 0], [0, 0, 1, 1, 0]), ([2.9, 1], [0, 0, 1, 0, 1])])
def test_flatten_sample_reads_negative_and_fractional_values(sample, expected):
    assert S.MultiDiscrete([3, 2]).flatten_sample(sample).tolist() == expected


@pytest.mark.parametrize(
    "sample", [[3, 0], [-4, 0], [0, 2], [2**70, 0], np.array([2**64 - 1, 0], dtype=np.uint64)]
)
def test_flatten_sample_refuses_values_outside_a_component(sample):
    with pytest.raises(IndexError):
        S.MultiDiscrete([3, 2]).flatten_sample(sample)


def test_masks_follow_the_components():
    md = S.MultiDiscrete([3, 2])
    assert md.flat_action_size() == 2 and type(md.flat_action_size()) is int
    masks = md.get_no_action_mask()
    assert type(masks) is tuple and [m.tolist() for m in masks] == [[1, 1, 1], [1, 1]]
    assert all(m.dtype == np.int8 for m in masks)
    space = md.get_action_mask_space()
    assert type(space) is S.Tuple and [s.shape for s in space.spaces] == [(3,), (2,)]
    assert all(type(s) is S.Box and s.dtype == np.int8 for s in space.spaces)


@pytest.mark.parametrize(
    "mask, expected",
    [
        ([1, 0, 1, 0, 1], [[1, 0, 1], [0, 1]]),
        ([1, 0], [[1, 0], []]),
        (([1, 1, 1, 1], [0]), [[1, 1, 1, 1], [0]]),  # a tuple is converted entry by entry
    ],
)
def test_fit_mask(mask, expected):
    out = S.MultiDiscrete([3, 2]).fit_mask(mask)
    assert type(out) is tuple and all(m.dtype == np.int8 for m in out)
    assert [m.tolist() for m in out] == expected


def test_scalar_space_is_one_discrete_choice(sensor_cls):
    md = S.MultiDiscrete(4)
    assert md.flat_action_size() == 1
    mask = md.get_no_action_mask()
    assert isinstance(mask, np.ndarray) and mask.dtype == np.int8 and mask.tolist() == [1] * 4
    space = md.get_action_mask_space()
    assert type(space) is S.Box and space.shape == (4,)
    assert md.flatten_sample(2).tolist() == [0, 0, 1, 0]
    assert md.to_json() == {"type": "MultiDiscrete", "nvec": 4}
    assert len(md.generate_sensors()) == 1


def test_two_dimensional_nvec():
    md = S.MultiDiscrete([[2, 3], [4, 1]])
    assert md.flatten().shape == (10,)
    assert md.flat_action_size() == 4
    assert [len(p) for p in md.fit_mask(np.ones(10))] == [2, 3, 4, 1]
    masks = md.get_no_action_mask()
    assert type(masks) is tuple and all(type(row) is tuple and len(row) == 2 for row in masks)
    assert len(md.generate_sensors()) == 2
    assert md.unflatten_sample(md.flatten_sample([[1, 2], [3, 0]])).tolist() == [[1, 2], [3, 0]]


def test_generate_sensors(sensor_cls):
    md = S.MultiDiscrete([3, 2, 5])
    first, second = md.generate_sensors(), md.generate_sensors()
    assert_generated(first + second, "multi-discrete-", 6)
    assert all(isinstance(s, sensor_cls) for s in first)


def test_convert_to_tarvo_space_gives_a_discrete_per_component():
    d = S.MultiDiscrete([3, 2]).convert_to_tarvo_space(named("a", "b"))
    assert type(d) is S.Dict and list(d.spaces) == ["a", "b"]
    assert [(type(s), s.n) for s in d.spaces.values()] == [(S.Discrete, 3), (S.Discrete, 2)]


def test_convert_to_tarvo_space_refusals():
    md = S.MultiDiscrete([3, 2])
    with pytest.raises(Exception) as e:
        md.convert_to_tarvo_space(named("a", "b", "c"))
    assert type(e.value) is Exception
    assert str(e.value) == "The sensor count (3) must be the same as the sensor_space_spec tuple ([3 2])!"
    with pytest.raises(TypeError, match="Argument 'sensors' has incorrect type"):
        md.convert_to_tarvo_space(tuple(named("a", "b")))


@pytest.mark.parametrize("names, expected", [("ab", {"a": 2, "b": 0}), ("a", {"a": 2})])
def test_sample_as_sensors(names, expected):
    out = S.MultiDiscrete([3, 2]).get_sample_as_tarvo_sensors(np.array([2, 0]), named(*names))
    assert out == expected and all(type(v) is int for v in out.values())


@pytest.mark.parametrize(
    "raw, expected",
    [([1, 2], [1, 2]), (np.array([127.9, -128.5]), [127, -128]), (np.array([True, False]), [1, 0]),
     ([[1], [2]], [[1], [2]])],
)
def test_coerce_sample_gives_int8(raw, expected):
    out = S.MultiDiscrete([3, 3]).coerce_sample(raw)
    assert out is not raw and out.dtype == np.int8 and out.tolist() == expected


@pytest.mark.parametrize("raw", [[1, 200], np.array([-129, 0]), np.array([300.0]), [np.nan],
                                 np.array([1, 2**40])])
def test_coerce_sample_refuses_values_int8_cannot_hold(raw):
    with pytest.raises(ValueError, match="does not fit in int8"):
        S.MultiDiscrete([3, 3]).coerce_sample(raw)


def test_coerce_sample_refuses_other_types():
    with pytest.raises(ValueError) as e:
        S.MultiDiscrete([3, 3]).coerce_sample((1, 2))
    assert str(e.value) == "Sample must be a numpy array or a list."


def test_reshape_draws_one_sample():
    md, twin = S.MultiDiscrete([3, 2], seed=5), S.MultiDiscrete([3, 2], seed=5)
    assert md.reshape([[1], [2]]).tolist() == [1, 2]
    assert md.np_random.bit_generator.state != twin.np_random.bit_generator.state
    with pytest.raises(ValueError):
        md.reshape([1, 2, 3])


@pytest.mark.parametrize("index", [1, 1.9, np.int64(1)])
def test_item_access_gives_a_discrete(index):
    d = S.MultiDiscrete([3, 2])[index]
    assert type(d) is S.Discrete and d.n == 2


def test_base_class_is_fixed_when_the_gymnasium_name_is_rebound(monkeypatch):
    monkeypatch.setattr(gym.spaces, "MultiDiscrete", S.MultiDiscrete)
    md = S.MultiDiscrete([3, 2])
    assert md[1].n == 2 and md.reshape([1, 0]).tolist() == [1, 0]


@pytest.mark.parametrize("index, error", [("1", TypeError), (2, IndexError)])
def test_item_access_refusals(index, error):
    with pytest.raises(error):
        S.MultiDiscrete([3, 2])[index]


def test_batch_helpers():
    md = S.MultiDiscrete([3, 2])
    batched = md.expand_dims_of_batch(np.array([2, 1]))
    assert batched.shape == (1, 2)
    assert md.unbatch_sample(batched).tolist() == [2, 1]
    # A sequence of tensors is handled entry by entry.
    out = md.expand_dims_of_batch([np.array([2]), np.array([1])])
    assert type(out) is list and [o.shape for o in out] == [(1, 1), (1, 1)]
    assert [o.shape for o in md.unbatch_sample(out)] == [(1,), (1,)]


def test_boundaries_cover_the_flat_form():
    low, high = S.MultiDiscrete([3, 2]).get_boundaries()
    assert low.dtype == high.dtype == np.int8 and low.tolist() == [0] * 5 and high.tolist() == [1] * 5


def test_json_form_and_from_gym():
    md = S.MultiDiscrete([3, 2])
    form = md.to_json()
    assert form == {"type": "MultiDiscrete", "nvec": [3, 2]} and list(form) == ["type", "nvec"]
    assert S.MultiDiscrete.from_json(form).nvec.tolist() == [3, 2]
    assert S.MultiDiscrete.from_json({"type": "Box", "nvec": [3, 2]}).nvec.tolist() == [3, 2]
    with pytest.raises(KeyError, match="nvec"):
        S.MultiDiscrete.from_json({"type": "MultiDiscrete"})
    src = gym.spaces.MultiDiscrete([5, 5], seed=4)
    back = S.MultiDiscrete.from_gym(src)
    assert type(back) is S.MultiDiscrete and back.nvec.tolist() == [5, 5] and back._np_random is None
    with pytest.raises(AttributeError):
        S.MultiDiscrete.from_gym(gym.spaces.Discrete(3))
