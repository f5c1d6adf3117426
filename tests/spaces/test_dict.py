import re
from collections import OrderedDict

import gymnasium as gym
import numpy as np
import pytest

import tarvo_core.spaces as S
from spacehelpers import named


def b_then_a():
    return S.Dict({"b": S.Discrete(2), "a": S.Box(-1.0, 1.0, shape=(3,))})


def test_empty_dict():
    d = S.Dict({})
    assert d.flat_action_size() == 0 and d.has_only_discrete_subspaces() is True
    for result in (d.sample(), d.get_no_action_mask(), d.unflatten_sample(np.array([])),
                   d.coerce_sample({"x": 1}), d.unbatch_sample({}), d.expand_dims_of_batch({})):
        assert result == {} and type(result) is dict
    assert d.generate_sensors() == []
    assert d.to_json() == {"type": "Dict", "spaces": {}, "order": []}
    assert len(S.Dict.from_json(d.to_json())) == 0
    with pytest.raises(ValueError):
        d.flatten_sample({})


@pytest.mark.parametrize("mapping", [dict, OrderedDict])
def test_construction_keeps_the_callers_order(mapping):
    disc = S.Discrete(2)
    d = S.Dict(mapping([("b", disc), ("a", S.Box(-1.0, 1.0, shape=(3,)))]), seed=3)
    assert list(d.spaces) == ["b", "a"] and list(d) == ["b", "a"] and d["b"] is disc


@pytest.mark.parametrize("spaces", [None, [("a", S.Discrete(2))]])
def test_construction_needs_a_mapping(spaces):
    with pytest.raises(AttributeError, match="items"):
        S.Dict(spaces)


def test_subspace_order_is_kept_everywhere():
    d = b_then_a()
    assert list(d.sample(mask={"a": None})) == ["b", "a"]
    form = d.to_json()
    assert list(form) == ["type", "spaces", "order"]
    assert list(form["spaces"]) == ["b", "a"] and form["order"] == ["b", "a"]
    flat = d.flatten()
    assert flat.shape == (5,) and flat.dtype == np.float32
    assert flat.low.tolist() == [0, 0, -1, -1, -1] and flat.high.tolist() == [1] * 5
    back = d.unflatten_sample(np.array([0.0, 1, 0.5, 0, -0.5, 7, 7]))
    assert list(back) == ["b", "a"] and back["b"] == 1 and back["a"].tolist() == [0.5, 0, -0.5]


def test_flatten_sample_and_round_trip():
    d = S.Dict({"pos": S.Box(-1.0, 1.0, shape=(3,)), "flag": S.Discrete(2)})
    sample = {"flag": 1, "pos": np.array([0.5, 0, -0.5], np.float32), "extra": 0}
    flat = d.flatten_sample(sample)
    assert flat.dtype == np.float32 and flat.tolist() == [0.5, 0, -0.5, 0, 1]
    back = d.unflatten_sample(flat)
    assert list(back) == ["pos", "flag"] and back["flag"] == 1
    assert back["pos"].tolist() == [0.5, 0, -0.5]
    with pytest.raises(KeyError, match="flag"):
        d.flatten_sample({"pos": sample["pos"]})


def test_unflatten_asks_a_subspace_that_overrides_flatten():
    class Wide(S.Discrete):
        def flatten(self):
            return S.Box(0, 1, shape=(4,))

        def unflatten_sample(self, sample):
            return list(sample)

    d = S.Dict({"w": Wide(2), "x": S.Discrete(2)})
    assert d.unflatten_sample(np.array([1, 2, 3, 4, 0, 1.0])) == {"w": [1, 2, 3, 4], "x": 1}


def moved_members():
    # Iterates b, a, though a was stored first.
    spaces = OrderedDict(a={"type": "Discrete", "n": 3}, b={"type": "Discrete", "n": 2})
    spaces.move_to_end("a")
    return spaces


@pytest.mark.parametrize(
    "spaces", [{"b": {"type": "Discrete", "n": 2}, "a": {"type": "Discrete", "n": 3}}, moved_members()]
)
@pytest.mark.parametrize("order", [["a", "b"], None])
def test_from_json_follows_the_spaces_member_order(spaces, order):
    form = {"type": "Dict", "spaces": spaces}
    if order is not None:
        form["order"] = order
    d = S.Dict.from_json(form)
    assert type(d) is S.Dict and list(d.spaces) == ["b", "a"]


@pytest.mark.parametrize(
    "data, error, match",
    [
        (OrderedDict(spaces={}), TypeError, "Argument 'json_data'"),
        ({"type": "Dict"}, KeyError, "spaces"),
        ({"spaces": None}, AttributeError, "items"),
        ({"spaces": []}, AttributeError, "items"),
    ],
)
def test_from_json_refusals(data, error, match):
    with pytest.raises(error, match=match):
        S.Dict.from_json(data)


def test_nested_json_round_trip():
    d = S.Dict({"t": S.Tuple([S.Dict({"z": S.Discrete(2), "y": S.MultiDiscrete([2, 2])})])})
    back = S.Dict.from_json(d.to_json())
    assert back.to_json() == d.to_json()
    assert type(back["t"][0]) is S.Dict and list(back["t"][0].spaces) == ["z", "y"]


@pytest.mark.parametrize(
    "spaces, expected",
    [
        ({"d": S.Discrete(2), "m": S.MultiDiscrete([2])}, True),
        ({"d": S.Discrete(2), "b": S.Box(0, 1, shape=(1,))}, False),
        ({"n": S.Dict({"b": S.Box(0, 1, shape=(1,))})}, False),
        ({"t": S.Tuple([S.Discrete(2), S.Discrete(3)])}, True),
        ({"f": S.MultiBinary(2)}, True),
    ],
)
def test_has_only_discrete_subspaces(spaces, expected):
    assert S.Dict(spaces).has_only_discrete_subspaces() is expected


def test_generate_sensors_prefixes_the_key():
    calls = []

    class Counted(S.Discrete):
        def generate_sensors(self):
            calls.append(self)
            return named("s1", "s2")

    pos, mode = Counted(2), Counted(3)
    out = S.Dict({"pos": pos, "mode": mode}).generate_sensors()
    assert [s.name for s in out] == ["dict-pos-s1", "dict-pos-s2", "dict-mode-s1", "dict-mode-s2"]
    assert calls == [pos, mode]
    nested = S.Dict({"outer": S.Dict({"inner": Counted(2)})}).generate_sensors()
    assert [s.name for s in nested] == ["dict-outer-dict-inner-s1", "dict-outer-dict-inner-s2"]


def test_sample_as_sensors():
    d = S.Dict({"a": S.Discrete(2), "b": S.Discrete(2)})
    value = np.ones(2)
    out = d.get_sample_as_tarvo_sensors({"a": 0, "b": value, "c": 3}, named("b", "a"))
    assert list(out) == ["b", "a"] and out["b"] is value
    with pytest.raises(TypeError, match=r"^Argument 'sample' has incorrect type \(expected dict"):
        d.get_sample_as_tarvo_sensors(OrderedDict(a=0, b=1), named("a"))
    with pytest.raises(TypeError, match="Argument 'sensors'"):
        d.get_sample_as_tarvo_sensors({"a": 0}, tuple(named("a")))
    with pytest.raises(KeyError, match="z"):
        d.get_sample_as_tarvo_sensors({"a": 0}, named("z"))


def test_masks():
    d = S.Dict({"m": S.MultiDiscrete([2, 3]), "d": S.Discrete(2)})
    space = d.get_action_mask_space()
    assert type(space) is S.Dict and list(space.spaces) == ["m", "d"]
    mask = d.get_no_action_mask()
    assert type(mask) is dict and list(mask) == ["m", "d"] and mask["d"].tolist() == [1, 1]
    with pytest.raises(NotImplementedError, match="MultiBinary is not a supported action space"):
        S.Dict({"f": S.MultiBinary(2)}).get_action_mask_space()


def test_flat_action_size_sums_nested_subspaces():
    d = S.Dict({"outer": S.Dict({"m": S.MultiDiscrete([3, 3, 3])})})
    assert d.flat_action_size() == 3 and type(d.flat_action_size()) is int


@pytest.mark.parametrize("op", ["coerce_sample", "reshape"])
def test_per_key_operations_drop_extra_keys_and_need_every_key(op):
    d = S.Dict({"x": S.Discrete(4), "y": S.MultiBinary(2)})
    out = getattr(d, op)({"y": [1, 0], "x": [3], "extra": 1})
    assert type(out) is dict and list(out) == ["x", "y"]
    with pytest.raises(KeyError, match="y"):
        getattr(d, op)({"x": [3]})


def test_apply_fn_matches_the_named_operation():
    d = S.Dict({"x": S.Discrete(4), "y": S.MultiBinary(2)})
    sample = {"x": 2.2, "y": [1, 0]}
    a, b = d.apply_fn_to_sample(sample, "coerce_sample"), d.coerce_sample(sample)
    assert list(a) == list(b) and a["x"] == b["x"] and (a["y"] == b["y"]).all()
    with pytest.raises(AttributeError, match="no_such_op"):
        d.apply_fn_to_sample(sample, "no_such_op")


def test_batch_helpers_on_numpy_samples():
    d = S.Dict({"m": S.MultiDiscrete([3, 2]), "b": S.Box(0, 1, shape=(2,)), "d": S.Discrete(3)})
    batched = d.expand_dims_of_batch({"m": np.array([2, 1]), "b": np.zeros(2), "d": 1})
    assert [v.shape for v in batched.values()] == [(1, 2), (1, 2), (1,)]
    back = d.unbatch_sample(batched)
    assert [v.shape for v in back.values()] == [(2,), (2,), ()]


def test_convert_to_tarvo_space():
    d = S.Dict({"p": S.Discrete(2), "v": S.Box(0, 1, shape=(1,))})
    out = d.convert_to_tarvo_space(named("v", "p"))
    assert type(out) is S.Dict and list(out.spaces) == ["v", "p"]
    assert out["v"] is d["v"] and out["p"] is d["p"]
    same = d.convert_to_tarvo_space(named("p", "p"))
    assert list(same.spaces) == ["p"]
    with pytest.raises(Exception) as e:
        d.convert_to_tarvo_space(named("a", "b", "c"))
    assert type(e.value) is Exception
    assert str(e.value) == f"The sensor count (3) must be the same as the sensor_space_spec dict ({d})!"
    with pytest.raises(KeyError, match="q"):
        d.convert_to_tarvo_space(named("p", "q"))


def test_from_gym_converts_in_the_gym_order():
    src = gym.spaces.Dict(OrderedDict(z=gym.spaces.Discrete(2), a=gym.spaces.MultiBinary(3)))
    d = S.Dict.from_gym(src)
    assert type(d) is S.Dict and list(d.spaces) == ["z", "a"]
    assert [type(s) for s in d.spaces.values()] == [S.Discrete, S.MultiBinary]
    with pytest.raises(AttributeError):
        S.Dict.from_gym(gym.spaces.Tuple([gym.spaces.Discrete(2)]))


def test_membership_is_a_sample_test_and_assignment():
    d = S.Dict({"a": S.Discrete(2)})
    # `in` asks whether the item is a sample of the space, never whether it is a key.
    assert {"a": 1} in d and {"a": 5} not in d and {"b": 1} not in d
    assert "a" not in d and "b" not in d
    assert [0] not in d and ("a", [0]) not in d
    assert [x in d for x in ("a", {"a": 1}, {"a": 7})] == [
        x in gym.spaces.Dict({"a": gym.spaces.Discrete(2)}) for x in ("a", {"a": 1}, {"a": 7})]
    d["b"] = S.Discrete(3)
    assert list(d.spaces) == ["a", "b"]


class _OwnFlatBox(S.Box):
    def flatten_sample(self, sample):
        return np.full(np.prod(self.shape), 7, dtype=np.int16)


def _leaves():
    return [
        ("pos", S.Box(-1.0, 1.0, shape=(3,), dtype=np.float32)),
        ("grid", S.Box(0, 9, shape=(2, 2), dtype=np.int64)),
        ("mode", S.Discrete(4)),
        ("dials", S.MultiDiscrete([2, 3])),
        ("flags", S.MultiBinary([2, 2])),
        ("byte", S.Box(0, 255, shape=(), dtype=np.uint8)),
    ]


@pytest.mark.parametrize("pick", [
    [0], [2], [0, 2], [0, 1, 2, 3, 4, 5], [1, 4], [5, 0], [3],
])
@pytest.mark.parametrize("composite", ["dict", "tuple"])
@pytest.mark.parametrize("own_box", [False, True])
def test_flattening_matches_the_subspaces_own_operations(pick, composite, own_box):
    # Whatever the path, the result is what each subspace's operation gives, concatenated
    # (values, dtype), and unflattening gives each subspace's own answer (views for arrays).
    leaves = [_leaves()[i] for i in pick]
    if own_box:
        leaves.append(("own", _OwnFlatBox(0, 1, shape=(2,), dtype=np.float32)))
    space = S.Dict(OrderedDict(leaves)) if composite == "dict" else S.Tuple([s for _, s in leaves])
    space.seed(3)
    sample = space.sample()
    entries = list(sample.values()) if composite == "dict" else list(sample)
    subs = [s for _, s in leaves]
    ref = np.concatenate([s.flatten_sample(v) for s, v in zip(subs, entries)])
    flat = space.flatten_sample(sample)
    assert flat.dtype == ref.dtype and flat.shape == ref.shape
    assert np.array_equal(flat, ref)

    back = space.unflatten_sample(flat)
    back_entries = list(back.values()) if composite == "dict" else list(back)
    if composite == "dict":
        assert list(back) == [k for k, _ in leaves]
    off = 0
    for sub, got in zip(subs, back_entries):
        n = sub.flatten().shape[0]
        want = sub.unflatten_sample(flat[off:off + n])
        off += n
        assert type(got) is type(want)
        if isinstance(want, np.ndarray):
            assert got.dtype == want.dtype and got.shape == want.shape
            assert np.array_equal(got, want)
            assert np.shares_memory(got, flat) == np.shares_memory(want, flat)
        else:
            assert got == want


def _own_answers(subs, flat):
    out, off = [], 0
    for sub in subs:
        n = sub.flatten().shape[0]
        try:
            out.append(sub.unflatten_sample(flat[off:off + n]))
        except Exception as e:  # noqa: BLE001 - the composite must fail the same way
            return type(e)
        off += n
    return out


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, np.int8, np.int32,
                                   np.int64, np.uint8, np.uint64, np.bool_])
def test_unflattening_arbitrary_flat_samples_as_the_subspaces_read_them(dtype):
    # Ties, NaNs, no exact one, negative entries: every piece is read as its subspace reads it.
    subs = [S.Discrete(3), S.MultiDiscrete([2, 3]), S.Box(0, 1, shape=(2,)), S.Discrete(2),
            S.MultiDiscrete([[2], [1]])]
    space = S.Tuple(subs)
    total = sum(s.flatten().shape[0] for s in subs)
    rng = np.random.default_rng(7)
    for _ in range(60):
        raw = rng.choice([0, 1, 1, 2, -1, 0.5, np.nan], size=total)
        if np.dtype(dtype).kind != "f":
            raw = np.nan_to_num(raw).astype(np.int64)
        flat = raw.astype(dtype)
        want = _own_answers(subs, flat)
        if isinstance(want, type):
            with pytest.raises(want):
                space.unflatten_sample(flat)
            continue
        got = space.unflatten_sample(flat)
        for g, w in zip(got, want):
            assert type(g) is type(w)
            if isinstance(w, np.ndarray):
                assert g.dtype == w.dtype and g.shape == w.shape
                assert np.array_equal(g, w, equal_nan=g.dtype.kind == "f")
            else:
                assert g == w


@pytest.mark.parametrize("dials", [
    np.array([1, -3]), np.array([-2, 2], np.int32), np.array([True, False]),
    np.array([1, 2], np.uint8), np.array([1.7, 2.2]), [1, 2], np.array([2, 0]),
    np.array([1, -4]), np.array([1, 2, 0]), np.array([[1, 2]]),
])
def test_flattening_choice_vectors_as_their_own_operation(dials):
    subs = [S.Box(0, 1, shape=(2,), dtype=np.float32), S.MultiDiscrete([2, 3]), S.Discrete(2)]
    space = S.Dict(OrderedDict(zip("abc", subs)))
    sample = {"a": np.array([0.25, 0.5], np.float32), "b": dials, "c": 1}
    try:
        want = np.concatenate([s.flatten_sample(sample[k]) for k, s in zip("abc", subs)])
    except Exception as e:  # noqa: BLE001
        with pytest.raises(type(e), match=re.escape(str(e))):
            space.flatten_sample(sample)
        return
    got = space.flatten_sample(sample)
    assert got.dtype == want.dtype and np.array_equal(got, want)


@pytest.mark.parametrize("sample, flat, error", [
    ({"a": np.zeros(2, np.float32), "b": 5}, None, IndexError),
    ({"b": 1}, None, KeyError),
    (None, np.zeros(1), ValueError),
    (None, np.zeros(3), IndexError),
    (None, [0.0, 0.5, 1.0, 0.0, 0.0], None),
])
def test_flattening_errors_and_other_inputs_as_the_subspaces_give_them(sample, flat, error):
    d = S.Dict(OrderedDict([("a", S.Box(0, 1, shape=(2,), dtype=np.float32)),
                            ("b", S.Discrete(3))]))
    op = (lambda: d.flatten_sample(sample)) if sample is not None else (
        lambda: d.unflatten_sample(flat))
    if error:
        with pytest.raises(error):
            op()
    else:
        back = op()
        assert back["a"].tolist() == [0.0, 0.5] and back["b"] == 0
