import math
import traceback

import gymnasium as gym
import numpy as np
import pytest

import tarvo_core.spaces as S
from spacehelpers import assert_generated, named


def box(shape, low=-1.0, high=1.0, dtype=np.float32):
    return S.Box(low=low, high=high, shape=shape, dtype=dtype)


def test_flatten_of_shape_one_is_the_space_itself():
    b = box((1,))
    assert b.flatten() is b


@pytest.mark.parametrize("shape, n", [((2, 3), 6), ((1, 1), 1), ((), 1), ((4,), 4)])
def test_flatten_gives_one_axis_box_of_the_element_count(shape, n):
    low = np.arange(math.prod(shape), dtype=np.float64).reshape(shape)
    b = S.Box(low=low, high=low + 1, dtype=np.float64)
    flat = b.flatten()
    assert type(flat) is S.Box and flat.shape == (n,) and flat.dtype == np.float64
    np.testing.assert_array_equal(flat.low, low.reshape(-1))
    np.testing.assert_array_equal(flat.high, low.reshape(-1) + 1)


@pytest.mark.parametrize("shape, n", [((2, 3), 6), ((), 1), ((5,), 5)])
def test_flat_action_size_is_a_plain_int(shape, n):
    size = box(shape).flat_action_size()
    assert size == n and type(size) is int


@pytest.mark.parametrize("shape, mask_shape", [((3,), (6,)), ((2, 3), (2, 6))])
def test_mask_space_and_no_action_mask_double_the_last_dimension(shape, mask_shape):
    b = box(shape)
    space = b.get_action_mask_space()
    assert type(space) is S.Box and space.shape == mask_shape and space.dtype == np.int8
    assert (space.low == 1).all() and (space.high == 1).all()
    mask = b.get_no_action_mask()
    assert mask.dtype == np.int8 and mask.shape == mask_shape and (mask == 1).all()


@pytest.mark.parametrize(
    "op", [lambda b: b.get_action_mask_space(), lambda b: b.get_no_action_mask(),
           lambda b: b.fit_mask([1, 1])])
def test_mask_operations_fail_for_the_empty_shape(op):
    with pytest.raises(IndexError):
        op(box(()))


@pytest.mark.parametrize(
    "mask, message",
    [
        ([1, 0, 1], "Mask shape (3,) does not match expected shape [4] for box space."),
        ([[1, 0], [0, 1]], "Mask shape (2, 2) does not match expected shape [4] for box space."),
    ],
)
def test_fit_mask_refuses_other_shapes(mask, message):
    with pytest.raises(ValueError) as e:
        box((2,)).fit_mask(mask)
    assert str(e.value) == message


def test_fit_mask_casts_without_checking_values():
    out = box((2,)).fit_mask([0, 0, 1.9, 0])
    assert out.dtype == np.int8
    np.testing.assert_array_equal(out, [0, 0, 1, 0])


@pytest.mark.parametrize("raw", [list(range(6)), np.arange(6.0), [[0, 1, 2], [3, 4, 5]]])
def test_coerce_sample_conforms_arrays_and_lists(raw):
    out = box((2, 3), low=0, high=10, dtype=np.int64).coerce_sample(raw)
    assert out.shape == (2, 3) and out.dtype == np.int64
    np.testing.assert_array_equal(out.reshape(-1), range(6))


@pytest.mark.parametrize("raw", [(1, 2, 3, 4, 5, 6), 3.0, None])
def test_coerce_sample_refuses_other_types_but_reshape_takes_them(raw):
    b = box((2, 3))
    with pytest.raises(ValueError) as e:
        b.coerce_sample(raw)
    assert str(e.value) == f"Sample must be a numpy array or a list, got {type(raw)}"
    if isinstance(raw, tuple):
        out = b.reshape(raw)
        assert out.shape == (2, 3) and out.dtype == np.float32


def test_reshape_returns_a_new_array():
    b = box((3,))
    raw = np.zeros(3, np.float32)
    out = b.reshape(raw)
    assert out is not raw
    with pytest.raises(ValueError):
        b.reshape([1, 2])


@pytest.mark.parametrize("sensors", [[], named("a", "b")])
def test_convert_to_tarvo_space_needs_exactly_one_sensor(sensors):
    with pytest.raises(Exception) as e:
        box((3,)).convert_to_tarvo_space(sensors)
    assert type(e.value) is Exception and f"({len(sensors)})" in str(e.value)


def test_convert_to_tarvo_space_maps_the_sensor_to_the_space_itself():
    b = box((3,))
    d = b.convert_to_tarvo_space(named("pos"))
    assert type(d) is S.Dict and list(d.spaces) == ["pos"] and d["pos"] is b


def test_sample_as_sensors_keys_the_whole_sample_by_the_first_sensor():
    sample = np.ones(3)
    assert box((3,)).get_sample_as_tarvo_sensors(sample, named("a", "b")) == {"a": sample}
    with pytest.raises(IndexError):
        box((3,)).get_sample_as_tarvo_sensors(sample, [])


def test_from_gym_keeps_the_parameters_not_the_generator():
    src = gym.spaces.Box(low=np.array([0, -1]), high=np.array([2, 1]), dtype=np.int64, seed=3)
    b = S.Box.from_gym(src)
    assert type(b) is S.Box and b.shape == (2,) and b.dtype == np.int64 and b == src
    assert b._np_random is None


def test_sample_ignores_the_mask():
    b = box((2, 2))
    assert b.sample(mask=np.zeros((2, 4), np.int8)).shape == (2, 2)


def test_generate_sensors(sensor_cls):
    first, second = box((2,)).generate_sensors(), box((2,)).generate_sensors()
    assert_generated(first + second, "box-", 2)
    assert isinstance(first[0], sensor_cls) and first[0].description == "Box space"


def test_batch_helpers_on_numpy_arrays_and_tensors():
    b = box((3,))
    batched = b.expand_dims_of_batch(np.arange(3.0))
    assert batched.shape == (1, 3)
    np.testing.assert_array_equal(b.unbatch_sample(batched), np.arange(3.0))
    with pytest.raises(ValueError):
        b.unbatch_sample(np.zeros((2, 3)))

    class Tensor:
        def unsqueeze(self, axis):
            return ("unsqueezed", axis)

    assert b.expand_dims_of_batch(Tensor()) == ("unsqueezed", 0)


def test_get_boundaries_keeps_full_bounds_and_fills_the_rest():
    b = box((2,))
    low, high = b.get_boundaries()
    assert low is b.low and high is b.high
    b.low = np.float32(-1)  # a bound kept as a scalar is broadcast
    low, _ = b.get_boundaries()
    assert low.shape == (2,) and low.dtype == np.float32 and (low == -1).all()


@pytest.mark.parametrize(
    "space, form",
    [
        (box((2,), low=-np.inf, high=np.inf),
         {"type": "Box", "low": [-np.inf, -np.inf], "high": [np.inf, np.inf], "shape": (2,),
          "dtype": "float32"}),
        (box(()), {"type": "Box", "low": -1.0, "high": 1.0, "shape": (), "dtype": "float32"}),
        (box((2, 3), low=0, high=5, dtype=np.int64),
         {"type": "Box", "low": [[0] * 3] * 2, "high": [[5] * 3] * 2, "shape": (2, 3),
          "dtype": "int64"}),
        (S.Box(low=0, high=1, shape=(1,), dtype=np.bool_),
         {"type": "Box", "low": [False], "high": [True], "shape": (1,), "dtype": "bool"}),
    ],
)
def test_json_form_round_trip(space, form):
    out = space.to_json()
    assert out == form and list(out) == ["type", "low", "high", "shape", "dtype"]
    back = S.Box.from_json(out)
    assert type(back) is S.Box and back == space


def test_json_form_keeps_float32_bounds_exactly():
    b = box((1,), low=0.1, high=0.2)
    form = b.to_json()
    assert form["low"] == [float(np.float32(0.1))]
    assert S.Box.from_json(form).low[0] == np.float32(0.1)


class RaisingRepr:
    def __repr__(self):
        raise RuntimeError("repr")


def nested(depth):
    x = []
    for _ in range(depth):
        x = [x]
    return x


HOSTILE_TEXT = "(" + "1," * 200000 + ")f8"

# dtypes a JSON or YAML form may hold that are not a type name: each refused before numpy reads
# it (its list and dict forms parse texts, its error texts quote the object's repr).
NON_TEXT_DTYPES = {
    "int past the digit limit": lambda: 10 ** 5000,
    "raising repr": RaisingRepr,
    "list nested past the recursion limit": lambda: nested(600),
    "int": lambda: 5,
    "float": lambda: 1.5,
    "field list of a hostile text": lambda: [("a", HOSTILE_TEXT)],
    "field dict of a hostile text": lambda: {"names": ["a"], "formats": [HOSTILE_TEXT]},
    "sub-array tuple": lambda: ("f8", (2,)),
    "wide list": lambda: [[0] * 200000],
}


@pytest.mark.parametrize("read", [S.Box.from_json, S.from_json], ids=["Box", "package"])
@pytest.mark.parametrize("make", NON_TEXT_DTYPES.values(), ids=NON_TEXT_DTYPES)
def test_from_json_refuses_a_dtype_that_is_not_text(read, make):
    import tracemalloc
    form = {"type": "Box", "low": [0], "high": [1], "shape": [1], "dtype": make()}
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="Unsupported dtype for a Box: an object of type"):
            read(form)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 5 << 20


@pytest.mark.parametrize("dtype, expected", [
    (np.float64, np.float64), (np.dtype("int16"), np.int16), (b"uint8", np.uint8)])
def test_from_json_reads_a_type_a_dtype_and_a_name_in_bytes(dtype, expected):
    form = {"type": "Box", "low": [0], "high": [1], "shape": [1], "dtype": dtype}
    assert S.Box.from_json(form).dtype == expected


@pytest.mark.parametrize("dtype", [b"(8000,8000)f8", b"[('a','f8')]", np.dtype("O"), object])
def test_from_json_refuses_bytes_and_types_as_it_refuses_texts(dtype):
    form = {"type": "Box", "low": [0], "high": [1], "shape": [1], "dtype": dtype}
    with pytest.raises(ValueError, match="Unsupported dtype for a Box: '"):
        S.Box.from_json(form)


@pytest.mark.parametrize("missing", ["dtype", "low", "high", "shape"])
def test_from_json_names_the_missing_key(missing):
    form = box((2,)).to_json()
    del form[missing]
    with pytest.raises(KeyError, match=missing) as e:
        S.Box.from_json(form)
    # the traceback names the native function after the caller's line
    last = traceback.extract_tb(e.value.__traceback__)[-1]
    assert (last.filename, last.name) == ("src/tarvo_core/spaces/box.cpp", "Box.from_json")
