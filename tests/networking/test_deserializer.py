import logging
import os
import pickle
import types
from collections import OrderedDict

import cloudpickle
import gymnasium.spaces as gs
import numpy as np
import pytest

from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto

BAD_ARRAY = "Could not deserialize array, does the quorvanel_core version match for the sim and agent?"


def over_the_wire(msg):
    return type(msg).FromString(msg.SerializeToString())


def roundtrip(value):
    return Deserializer.deserialize(over_the_wire(Serializer.serialize(value)))


class RaisingRepr:
    def __repr__(self):
        raise RuntimeError("repr")


class RaisingReprMeta(type):
    def __repr__(cls):
        raise RuntimeError("class repr")


@pytest.mark.parametrize("cls, text", [(RaisingRepr(), "repr"),
                                       (RaisingReprMeta("C", (), {}), "class repr")])
def test_message_reader_of_a_class_whose_repr_raises(cls, text):
    # The refusal of what is not a message class quotes its repr: the repr's error is raised.
    from tarvo_core.networking import deserializer
    with pytest.raises(RuntimeError, match=text):
        deserializer._message_from_wire(cls, b"")


def same(a, b):
    """Equal values of equal types, arrays compared by dtype, shape and elements."""
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return type(b) is dict and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (np.bool_(False), False),
        (0, 0),
        (2**40, 2**40),
        (2**64 - 1, 2**64 - 1),
        (np.uint16(7), 7),
        (np.int8(-7), -7),
        (np.float32(0.1), 0.10000000149011612),
        (0.1, 0.1),
        ("text", "text"),
        (b"\x00\x01", b"\x00\x01"),
        (None, None),
        ((), ()),
        ([], ()),
        ((1, (2, 3)), (1, (2, 3))),
        ([1, None], (1, None)),
        ((np.zeros(2), np.arange(3)), [np.zeros(2), np.arange(3)]),
        ([[1, 2], [3]], [np.array([1, 2]), np.array([3])]),
        ((np.zeros(2), 1), (np.zeros(2), 1)),
        ([1, 2, 3], np.array([1, 2, 3])),
        (np.arange(6, dtype=np.uint16).reshape(2, 3).T, np.arange(6, dtype=np.uint16).reshape(2, 3).T),
        (np.array(2.5, dtype=np.float32), np.array(2.5, dtype=np.float32)),
        (np.array([[True, False], [False, True]]), np.array([[True, False], [False, True]])),
        (np.array(["a", "bc"]), np.array(["a", "bc"])),
        (np.array([1.5], dtype=np.float16), np.array([1.5])),
        ({"s": "x", "m": {"n": [1.5]}}, {"s": "x", "m": {"n": np.array([1.5])}}),
    ],
)
def test_value_roundtrip(value, expected):
    assert same(roundtrip(value), expected)


def test_space_values_in_a_map_come_back_as_spaces():
    got = roundtrip({"b": gs.Box(0, 1, (2,)), "n": 3})
    assert got == {"b": gs.Box(0, 1, (2,)), "n": 3}


def test_datatype_without_member():
    assert Deserializer.deserialize(proto.DataType()) is None


def test_datatype_with_only_unknown_fields_warns(caplog):
    msg = proto.DataType.FromString(bytes([0xF8, 0x06, 0x01]))  # field 111, a newer peer's
    with caplog.at_level(logging.WARNING, logger="tarvo_core.networking.deserializer"):
        assert Deserializer.deserialize_datatype(msg) is None
    assert caplog.records[-1].getMessage() == (
        "could not parse type '<class 'tarvo_core.proto.quorvanel.v1.main_pb2.DataType'>', is it support?")


@pytest.mark.parametrize(
    "value, text",
    [
        ({}, "[Deserializer] Unsupported Type: <class 'dict'>"),
        (proto.Space(), "Unsupported space type: <class 'tarvo_core.proto.quorvanel.v1.main_pb2.Space'>"),
        (proto.Space(constant=proto.SpaceConstant()),
         "[Deserializer] Unsupported Type: <class 'tarvo_core.proto.quorvanel.v1.main_pb2.SpaceConstant'>"),
        (proto.DataType(space=proto.Space()),
         "Unsupported space type: <class 'tarvo_core.proto.quorvanel.v1.main_pb2.Space'>"),
    ],
)
def test_refusals(value, text):
    with pytest.raises(ValueError) as info:
        Deserializer.deserialize(value)
    assert str(info.value) == text


def test_stringified():
    assert Deserializer.deserialize(Serializer.serialize_stringify({"a": [1, 2]})) == {"a": [1, 2]}
    with pytest.raises(ValueError):
        Deserializer.deserialize(proto.Stringified(value="{"))


F32 = np.arange(7, dtype=np.float32).tobytes()


@pytest.mark.parametrize(
    "values, dtype, shape, expected",
    [
        (F32[:24], "float32", [2, 3], np.arange(6, dtype=np.float32).reshape(2, 3)),
        (F32[:28], "float32", [2, 3], np.arange(6, dtype=np.float32).reshape(2, 3)),
        (np.float64(4).tobytes(), "float64", [], np.array(4.0)),
        (b"\x01\x00\x01", "bool", [3], np.array([True, False, True])),
        (np.array([1, 2], dtype=">i2").tobytes(), ">i2", [2], np.array([1, 2], dtype=">i2")),
    ],
)
def test_numpy_array_message(values, dtype, shape, expected):
    got = Deserializer.deserialize(proto.NumpyArray(values=values, dtype=dtype, shape=shape))
    assert same(got, expected)
    with pytest.raises(ValueError):
        got.reshape(-1)[0] = 1  # read-only view of the message's bytes


@pytest.mark.parametrize(
    "values, shape, error, text",
    [
        (F32[:26], [2, 3], ValueError, "buffer size must be a multiple of element size"),
        (F32[:20], [2, 3], ValueError, None),
    ],
)
def test_numpy_array_message_errors(values, shape, error, text):
    with pytest.raises(error) as info:
        Deserializer.deserialize(proto.NumpyArray(values=values, dtype="float32", shape=shape))
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize("shape, error", [((1.5,), TypeError), ((2**80,), OverflowError)])
def test_numpy_array_shape_must_be_index_sized_integers(shape, error):
    msg = types.SimpleNamespace(values=b"", dtype="float32", shape=shape)
    with pytest.raises(error):
        Deserializer.deserialize_ndarray(msg)


def array_msg(values, dtype, shape):
    return proto.DataType(array=proto.DataTypeArray(values=values, dtype=dtype, shape=shape))


@pytest.mark.parametrize(
    "values, dtype, shape, expected",
    [
        (np.array([1, 2]).tobytes(), "int64", [2], np.array([1, 2])),
        (np.float32(3).tobytes(), "float32", [], np.array(3, dtype=np.float32)),
        (bytes([160]), "bool", [3], np.array([True, False, True])),
        (bytes([160]), "bool", [2, 4], np.array([[1, 0, 1, 0], [0, 0, 0, 0]], dtype=bool)),
        (cloudpickle.dumps(["a", "bc"]), "custom", [2], np.array(["a", "bc"])),
        (cloudpickle.dumps([True, False]), "custom", [2], np.array([True, False])),
        (cloudpickle.dumps([1 + 2j, 3]), "custom", [2], np.array([1 + 2j, 3])),
        (pickle.dumps([1, 2], protocol=0), "custom", [2], np.array([1, 2])),
        (pickle.dumps([1 + 2j, 3], protocol=2), "custom", [2], np.array([1 + 2j, 3])),
        (pickle.dumps([b"", b""], protocol=2), "custom", [2], np.array([b"", b""])),
    ],
)
def test_datatype_array(values, dtype, shape, expected):
    assert same(Deserializer.deserialize(array_msg(values, dtype, shape)), expected)


class Callable:
    def __reduce__(self):
        return (os.system, ("echo unsafe",))


class BytesOfSize:
    def __reduce__(self):
        return (bytes, (2**40,))


@pytest.mark.parametrize(
    "values, dtype, shape",
    [
        (np.array([1, 2]).tobytes(), "float", [2]),  # not one of the ten names: a pickle
        (b"not a pickle", "custom", [1]),
        (pickle.dumps([Callable()]), "custom", [1]),
        (pickle.dumps(os.system), "custom", [1]),
        (pickle.dumps([OrderedDict(a=1)]), "custom", [1]),
        (pickle.dumps([frozenset()], protocol=3), "custom", [1]),
        (pickle.dumps([BytesOfSize()]), "custom", [1]),
        (np.array([1], dtype=np.int8).tobytes(), "int8\x00", [1]),  # not exactly a type name
        (cloudpickle.dumps([1, 2, 3]), "custom", [2]),  # does not fit the shape
    ],
)
def test_custom_payload_refused(values, dtype, shape):
    with pytest.raises(Exception) as info:
        Deserializer.deserialize(array_msg(values, dtype, shape))
    assert type(info.value) is Exception and str(info.value) == BAD_ARRAY
    assert info.value.__context__ is not None


def test_custom_payload_never_runs_code(tmp_path):
    marker = tmp_path / "ran"

    class Touch:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    with pytest.raises(Exception, match="^Could not deserialize array"):
        Deserializer.deserialize(array_msg(pickle.dumps([Touch()]), "custom", [1]))
    assert not marker.exists()


@pytest.mark.parametrize(
    "values, dtype, shape",
    [(bytes([160]), "bool", [9]), (np.array([1]).tobytes()[:5], "int64", [1])],
)
def test_raw_and_bit_forms_keep_numpy_errors(values, dtype, shape):
    with pytest.raises(ValueError):
        Deserializer.deserialize(array_msg(values, dtype, shape))


SPACES = [
    gs.Box(0, 1, (2, 3)),
    gs.Box(-1, 1, (), dtype=np.float64),
    gs.Box(np.array([0.1, -np.inf]), np.array([np.inf, 1e300]), dtype=np.float64),
    gs.Box(0, 10, (3,), dtype=np.int64),
    gs.Box(np.iinfo(np.int64).min, np.iinfo(np.int64).max, (2,), dtype=np.int64),
    gs.Box(0, np.iinfo(np.uint64).max, (1,), dtype=np.uint64),
    gs.Box(0, 255, (2, 2), dtype=np.uint8),
    gs.Discrete(5, start=2),
    gs.MultiBinary(4),
    gs.MultiBinary((2, 3)),
    gs.MultiDiscrete([3, 4], start=[1, -2]),
    gs.MultiDiscrete([3, 4], dtype=np.int32),
    gs.Text(10, min_length=1, charset="abc"),
    gs.Tuple([]),
    gs.Tuple([gs.Box(0, 1), gs.Tuple([gs.Discrete(2)])]),
    gs.Dict({"b": gs.Discrete(2), "a": gs.Box(0, 1)}, sort_keys=False),
    gs.Dict({"z": gs.Dict({"y": gs.Discrete(2), "x": gs.Discrete(3)}, sort_keys=False), "a": gs.Discrete(2)},
            sort_keys=False),
    gs.Dict({}),
    gs.Sequence(gs.Discrete(3)),
    gs.Sequence(gs.Box(0, 1, (2,)), stack=True),
    gs.Graph(gs.Box(0, 1, (2,)), gs.Discrete(3)),
    gs.Graph(gs.Discrete(4), None),
]


def space_equal(a, b):
    assert type(a) is type(b)
    if isinstance(a, gs.Box):
        return a == b and a.shape == b.shape and a.dtype == b.dtype
    if isinstance(a, gs.Dict):
        return list(a.spaces) == list(b.spaces) and all(
            space_equal(a[k], b[k]) for k in a.spaces)
    if isinstance(a, gs.Tuple):
        return len(a) == len(b) and all(map(space_equal, a, b))
    if isinstance(a, gs.Sequence):
        return space_equal(a.feature_space, b.feature_space) and a.stack == b.stack
    if isinstance(a, gs.MultiDiscrete):
        return a == b and a.dtype == b.dtype
    return a == b


@pytest.mark.parametrize("space", SPACES, ids=repr)
def test_space_roundtrip(space):
    bare = Serializer.serialize(space)
    assert space_equal(Deserializer.deserialize(over_the_wire(bare)), space)
    env = Serializer.serialize_space_wrap_in_space(bare)
    assert space_equal(Deserializer.deserialize(over_the_wire(env)), space)
    assert space_equal(roundtrip({"k": space})["k"], space)


def test_package_kinds_roundtrip_as_gymnasium_spaces():
    import tarvo_core.spaces as ts

    space = ts.Dict({"v": ts.Box(0, 1, (2,)), "c": ts.Discrete(3)})
    got = roundtrip({"obs": space})["obs"]
    assert type(got) is gs.Dict and list(got.spaces) == ["v", "c"]
    assert got["v"] == gs.Box(0, 1, (2,)) and got["c"] == gs.Discrete(3)


def test_box_from_a_writer_without_types():
    msg = proto.SpaceBox(low=proto.SpaceBoxBound(values=[0]), high=proto.SpaceBoxBound(values=[1]))
    box = Deserializer.deserialize(msg)
    assert (box.shape, box.dtype) == ((1, 1), np.float32)
    msg = proto.SpaceBox(low=proto.SpaceBoxBound(values=range(6)),
                         high=proto.SpaceBoxBound(values=range(1, 7)), shape=[2, 3])
    assert np.array_equal(Deserializer.deserialize(msg).low, np.arange(6, dtype=np.float32).reshape(2, 3))
    msg.ClearField("low")
    msg.low.values.extend([0, 1])
    with pytest.raises(ValueError):
        Deserializer.deserialize(msg)


def test_dict_from_a_writer_without_key_order():
    msg = proto.SpaceDict()
    for key in ("b", "a"):
        msg.spaces[key].discrete.n = 2
    assert list(Deserializer.deserialize(msg).spaces) == ["a", "b"]


def test_foreign_envelope_is_read_through_its_bytes():
    class Foreign:
        def SerializeToString(self):
            return proto.Space(discrete=proto.SpaceDiscrete(n=3)).SerializeToString()

    assert Deserializer.deserialize_gym_unwrap_space(Foreign()) == gs.Discrete(3)


def test_decoded_spaces_are_unseeded():
    msg = Serializer.serialize(gs.Discrete(1000, seed=1))
    a, b = Deserializer.deserialize(msg), Deserializer.deserialize(msg)
    assert [a.sample() for _ in range(5)] != [b.sample() for _ in range(5)]


def test_dispatch_goes_through_the_class(monkeypatch):
    monkeypatch.setattr(Deserializer, "deserialize_space_discrete", staticmethod(lambda d: "patched"))
    env = Serializer.serialize_space_wrap_in_space(Serializer.serialize(gs.Discrete(2)))
    assert Deserializer.deserialize(proto.DataType(space=env)) == "patched"


def test_replaced_value_readers_see_every_element(monkeypatch):
    msg = Serializer.serialize((1, {"a": np.arange(3)}, {"s": gs.Discrete(2)}))
    seen = []
    original = Deserializer.deserialize

    def spy(data):
        seen.append(data.WhichOneof("value") if isinstance(data, proto.DataType) else type(data).__name__)
        return original(data)

    monkeypatch.setattr(Deserializer, "deserialize", staticmethod(spy))
    got = Deserializer.deserialize_datatype(msg)
    assert got[0] == 1 and np.array_equal(got[1]["a"], np.arange(3))
    assert got[2]["s"] == gs.Discrete(2)
    assert seen == ["int32", "map", "array", "map", "space", "Space", "SpaceDiscrete"]


def test_values_read_from_the_codecs_message_keep_their_types():
    value = {"obs": np.arange(12, dtype=np.int16).reshape(3, 4), "pair": (np.float32(0.5), "x"),
             "space": gs.Box(0, 1, (2,)), "flags": np.array([True, False])}
    got = Deserializer.deserialize(Serializer.serialize(value))
    assert got["obs"].dtype == np.int16 and got["obs"].shape == (3, 4)
    assert not got["obs"].flags.writeable
    assert got["pair"] == (0.5, "x") and type(got["pair"][0]) is float
    assert got["space"] == gs.Box(0, 1, (2,))
    assert got["flags"].dtype == bool and list(got["flags"]) == [True, False]
