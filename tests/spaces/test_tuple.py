import gymnasium as gym
import numpy as np
import pytest

import tarvo_core.spaces as S
from spacehelpers import named


def pair():
    return S.Tuple([S.Discrete(3), S.Box(0.0, 1.0, shape=(2,))])


def test_empty_tuple():
    t = S.Tuple([])
    for result in (t.sample(), t.reshape([]), t.unflatten_sample(np.array([])),
                   t.get_no_action_mask(), t.fit_mask([]), t.apply_fn_to_sample((), "coerce_sample")):
        assert result == ()
    assert t.flat_action_size() == 0
    flat = t.flatten()
    assert type(flat) is S.Box and flat.shape == (0,) and flat.dtype == np.float32
    assert t.flatten_sample(()).size == 0
    assert t.generate_sensors() == [] and t.has_only_discrete_subspaces() is True
    d = t.convert_to_tarvo_space([])
    assert type(d) is S.Dict and len(d) == 0


def test_flat_layout_follows_subspace_order():
    t = pair()
    flat = t.flatten_sample((1, np.array([0.25, 0.75], np.float32)))
    assert flat.dtype == np.float32 and flat.tolist() == [0, 1, 0, 0.25, 0.75]
    back = t.unflatten_sample(np.append(flat, [9.0]))
    assert back[0] == 1 and back[1].tolist() == [0.25, 0.75]
    space = t.flatten()
    assert space.shape == (5,) and space.dtype == np.float32
    assert space.low.tolist() == [0] * 5 and space.high.tolist() == [1] * 5


def test_flatten_of_integer_subspaces_is_float32():
    t = S.Tuple([S.Discrete(2), S.MultiBinary(3)])
    assert t.flatten().dtype == np.float32 and t.flatten().shape == (5,)


def test_sample_ignores_the_mask():
    sample = pair().sample(mask=(None, None))
    assert type(sample) is tuple and len(sample) == 2 and sample[1].shape == (2,)


def test_masks():
    t = S.Tuple([S.Discrete(2), S.MultiDiscrete([2, 3])])
    space = t.get_action_mask_space()
    assert type(space) is S.Tuple and type(space.spaces[1]) is S.Tuple
    masks = t.get_no_action_mask()
    assert type(masks) is tuple and masks[0].tolist() == [1, 1]
    assert t.flat_action_size() == 3 and type(t.flat_action_size()) is int


@pytest.mark.parametrize("mask, lengths", [(([1, 0], [1, 1]), [2, 2]), ([[1, 0]], [2])])
def test_fit_mask_pairs_entries_with_subspaces(mask, lengths):
    t = S.Tuple([S.Discrete(2), S.Discrete(2), S.Discrete(2)])
    out = t.fit_mask(mask)
    assert type(out) is tuple and [len(m) for m in out] == lengths


@pytest.mark.parametrize("mask", [np.ones((2, 2)), {"a": [1, 0]}, None])
def test_fit_mask_refuses_other_containers(mask):
    with pytest.raises(ValueError) as e:
        S.Tuple([S.Discrete(2)]).fit_mask(mask)
    assert str(e.value) == "Tuple space mask must be tuple or list"


def test_convert_to_tarvo_space():
    t = pair()
    d = t.convert_to_tarvo_space(named("y", "x"))
    assert list(d.spaces) == ["y", "x"] and d["y"] is t[0] and d["x"] is t[1]
    same = t.convert_to_tarvo_space(named("x", "x"))
    assert list(same.spaces) == ["x"] and same["x"] is t[1]
    with pytest.raises(Exception) as e:
        t.convert_to_tarvo_space(named("a", "b", "c"))
    assert type(e.value) is Exception
    assert str(e.value) == f"The sensor count (3) must be the same as the sensor_space_spec tuple ({t})!"
    with pytest.raises(TypeError, match="Argument 'sensors'"):
        t.convert_to_tarvo_space(tuple(named("a", "b")))


def test_sample_as_sensors():
    out = pair().get_sample_as_tarvo_sensors((1, "b", "extra"), named("x", "y"))
    assert out == {"x": 1, "y": "b"}
    with pytest.raises(TypeError, match=r"^Argument 'sample' has incorrect type \(expected tuple, got list\)"):
        pair().get_sample_as_tarvo_sensors([1, 2], named("x", "y"))


@pytest.mark.parametrize(
    "spaces, expected",
    [
        ([S.Discrete(2), S.Dict({"b": S.Box(0, 1, shape=(1,))})], False),
        ([S.Discrete(2), S.MultiBinary(2)], True),
        ([S.Tuple([S.Box(0, 1, shape=(1,))]), S.Discrete(2)], False),
        ([S.Tuple([S.Discrete(2)]), S.MultiDiscrete([2])], True),
    ],
)
def test_has_only_discrete_subspaces(spaces, expected):
    assert S.Tuple(spaces).has_only_discrete_subspaces() is expected


def test_generate_sensors_prefixes_the_position():
    class Named(S.Discrete):
        def generate_sensors(self):
            self.made = named("n")
            return list(self.made)

    inner = Named(2)
    out = S.Tuple([S.Tuple([]), S.Tuple([]), inner]).generate_sensors()
    assert [s.name for s in out] == ["tuple-2-n"] and out[0] is inner.made[0]


def test_reshape_pairs_up_to_the_shorter():
    t = S.Tuple([S.Discrete(4), S.Discrete(4)])
    assert t.reshape([[1], [2], [3]]) == (1, 2)
    assert t.reshape([[3]]) == (3,)


def test_delegating_operations_go_entry_by_entry():
    t = S.Tuple([S.Discrete(4), S.MultiBinary(2)])
    coerced = t.coerce_sample([2.5, [1, 0]])
    assert type(coerced) is tuple and coerced[0] == 2 and coerced[1].dtype == np.int8
    batched = t.expand_dims_of_batch(coerced)
    assert batched[0].shape == (1,) and batched[1].shape == (1, 2)
    back = t.unbatch_sample(batched)
    assert back[0].shape == () and back[1].shape == (2,)


def test_from_gym_converts_each_subspace():
    t = S.Tuple.from_gym(gym.spaces.Tuple([gym.spaces.Discrete(2), gym.spaces.Box(0, 1, shape=(3,))]))
    assert type(t) is S.Tuple and [type(s) for s in t] == [S.Discrete, S.Box]


@pytest.mark.parametrize("with_order", [True, False])
def test_json_form_round_trip(with_order):
    t = S.Tuple([S.Discrete(2), S.Dict({"k": S.Tuple([S.MultiBinary(2)])}), S.Box(0, 1, shape=(1,))])
    form = t.to_json()
    assert list(form) == ["type", "spaces", "order"] and form["order"] == [0, 1, 2]
    if not with_order:
        del form["order"]
    back = S.Tuple.from_json(form)
    assert type(back) is S.Tuple and back.to_json() == t.to_json()
    assert type(back[1]["k"]) is S.Tuple


def test_from_json_refusals():
    with pytest.raises(TypeError, match="Argument 'json_data'"):
        S.Tuple.from_json(None)
    with pytest.raises(KeyError, match="spaces"):
        S.Tuple.from_json({"type": "Tuple"})
