import functools
import logging
import math
import os
import pickle
import platform
import subprocess
import sys

import cloudpickle
import gymnasium
import gymnasium.spaces as gs
import numpy as np
import pytest

from tarvo_core.networking import deserializer as deserializer_module
from tarvo_core.networking import serializer as serializer_module
from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto
from testkit import PY_ROOT, SANITIZED

UNSUPPORTED = "[Serializer] Unsupported Type: {}, add a `to_proto` and `from_proto` method to support it manually"


@pytest.mark.parametrize(
    "value, member, stored",
    [
        (True, "bool", True),
        (False, "bool", False),
        (np.bool_(True), "bool", True),
        (0, "int32", 0),
        (-(2**31), "int32", -(2**31)),
        (2**31, "int64", 2**31),
        (-(2**31) - 1, "int64", -(2**31) - 1),
        (2**63, "uint64", 2**63),
        (2**64 - 1, "uint64", 2**64 - 1),
        (np.uint8(255), "uint32", 255),
        (np.uint32(2**32 - 1), "uint32", 2**32 - 1),
        (np.uint64(2**64 - 1), "uint64", 2**64 - 1),
        (np.int16(-3), "int32", -3),
        (np.int64(2**40), "int64", 2**40),
        (np.longlong(-5), "int64", -5),
        (np.float32(0.5), "float", 0.5),
        (0.5, "double", 0.5),
        (np.float64(0.5), "double", 0.5),
        ("", "string", ""),
        (b"", "bytes", b""),
    ],
)
def test_scalars_take_their_member(value, member, stored):
    msg = Serializer.serialize(value)
    assert msg.WhichOneof("value") == member
    got = getattr(msg, member)
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize(
    "value, error, text",
    [
        ({1, 2}, ValueError, UNSUPPORTED.format("<class 'set'>")),
        (np.float16(1), ValueError, UNSUPPORTED.format("<class 'numpy.float16'>")),
        (bytearray(b"x"), ValueError, UNSUPPORTED.format("<class 'bytearray'>")),
        ((1, {2}), ValueError, UNSUPPORTED.format("<class 'set'>")),
        ({1: {2}}, ValueError, UNSUPPORTED.format("<class 'set'>")),  # the value before the key
        (np.timedelta64(5), ValueError, UNSUPPORTED.format("<class 'numpy.timedelta64'>")),
        (2**64, ValueError, "Value out of range: 18446744073709551616"),
        ({1: 2}, TypeError, "dict keys must be text (str); got the key 1 of type int"),
        ({"a": {None: 2}}, TypeError, "dict keys must be text (str); got the key None of type "
                                      "NoneType"),
        ((gs.Discrete(2),), TypeError, None),  # a bare space message is not a DataType
    ],
)
def test_refusals(value, error, text):
    with pytest.raises(error) as info:
        Serializer.serialize(value)
    if text is not None:
        assert str(info.value) == text


def members(msg):
    return [v.WhichOneof("value") for v in msg.tuple.values]


@pytest.mark.parametrize(
    "value, expect",
    [
        ((), []),
        ([], []),
        ((1, 2, 3), ["int32", "int32", "int32"]),
        ([[1, 2], [3]], ["array", "array"]),
        ([1, None], ["int32", "none"]),
        ([{"a": 1}, 2], ["map", "int32"]),
        ((np.zeros(2), np.ones(3)), ["array", "array"]),
    ],
)
def test_tuple_encoding(value, expect):
    msg = Serializer.serialize(value)
    assert msg.WhichOneof("value") == "tuple"
    assert members(msg) == expect


@pytest.mark.parametrize(
    "value, dtype, shape",
    [([1, 2, 3], "int64", [3]), ([1, "a"], "custom", [2]), ([[1, 2], [3, 4]], "int64", [2, 2])],
)
def test_lists_numpy_can_hold_become_one_array(value, dtype, shape):
    msg = Serializer.serialize(value)
    assert msg.WhichOneof("value") == "array"
    assert (msg.array.dtype, list(msg.array.shape)) == (dtype, shape)


def test_list_rule_goes_through_the_class(monkeypatch):
    seen = []

    def fake(a):
        seen.append(a)
        return proto.DataType(string="patched")

    monkeypatch.setattr(Serializer, "serialize_array", staticmethod(fake))
    assert Serializer.serialize({"k": [1, 2]}).map.values["k"].string == "patched"
    assert seen == [[1, 2]]


@pytest.mark.parametrize(
    "value, dtype, shape, payload",
    [
        (5, "int64", [], bytes([5, 0, 0, 0, 0, 0, 0, 0])),
        ([1.5, 2.5], "float64", [2], np.array([1.5, 2.5]).tobytes()),
        (np.arange(6, dtype=np.float32).reshape(2, 3).T, "float32", [3, 2],
         np.array([0, 3, 1, 4, 2, 5], dtype=np.float32).tobytes()),
        (np.zeros(0), "float64", [0], b""),
        (np.array([True, False, True]), "custom", [3], None),
        (np.array([1.5], dtype=np.float16), "custom", [1], None),
        (np.array(["a", "bc"]), "custom", [2], None),
        (np.array([1, 2], dtype=">i4"), "custom", [2], None),
        (np.ma.array([1.5, 2.5], mask=[True, False], dtype=np.float16), "custom", [2], None),
    ],
)
def test_serialize_array(value, dtype, shape, payload):
    msg = Serializer.serialize_array(value)
    arr = msg.array
    assert (arr.dtype, list(arr.shape)) == (dtype, shape)
    if payload is not None:
        assert arr.values == payload
    else:
        assert pickle.loads(arr.values) == np.asarray(value).ravel().tolist()


def test_serialize_list_of_ndarrays():
    msg = Serializer.serialize_list_of_ndarrays([np.zeros(2), np.ones((2, 2))])
    assert [list(v.array.shape) for v in msg.tuple.values] == [[2], [2, 2]]
    assert msg.HasField("tuple") and not Serializer.serialize_list_of_ndarrays([]).tuple.values
    with pytest.raises(TypeError, match=r"^Argument 'items' has incorrect type \(expected list, got tuple\)$"):
        Serializer.serialize_list_of_ndarrays((np.zeros(1),))


@pytest.mark.parametrize(
    "arr, dtype, shape, values",
    [
        (np.array([True, False, True]), "bool", [3], b"\x01\x00\x01"),
        (np.array(1.0, dtype=np.float32), "float32", [], np.float32(1.0).tobytes()),
        (np.array([1, 2], dtype=">i2"), ">i2", [2], b"\x00\x01\x00\x02"),
    ],
)
def test_serialize_ndarray(arr, dtype, shape, values):
    msg = Serializer.serialize_ndarray(arr)
    assert isinstance(msg, proto.NumpyArray)
    assert (msg.dtype, list(msg.shape), msg.values) == (dtype, shape, values)


def test_serialize_ndarray_refuses_object_elements():
    # raw bytes of object elements would be memory addresses
    with pytest.raises(ValueError, match="object elements"):
        Serializer.serialize_ndarray(np.array([object()]))


def test_map_with_space_values_package_kinds_included():
    import tarvo_core.spaces as ts

    msg = Serializer.serialize({"g": gs.Box(0, 1), "t": ts.Box(0, 1, (2,)), "n": 1})
    values = msg.map.values
    assert values["g"].space.WhichOneof("kind") == "box"
    assert values["t"].space.WhichOneof("kind") == "box"
    assert list(values["t"].space.box.shape) == [2]
    assert values["n"].int32 == 1
    # alone, a space is its bare kind message
    assert isinstance(Serializer.serialize(ts.Box(0, 1, (2,))), proto.SpaceBox)


def test_to_proto_and_none_and_stringify():
    class Own:
        def to_proto(self):
            return proto.DataType(string="own")

    own = proto.DataType(string="own")
    assert Serializer.serialize(Own()) == own
    assert Serializer.serialize(None).WhichOneof("value") == "none"
    assert Serializer.serialize_stringify([1, 2]).value == "[1, 2]"


def test_env_spec_is_a_map_of_its_ten_fields():
    spec = gymnasium.spec("CartPole-v1")
    msg = Serializer.serialize(spec)
    assert sorted(msg.map.values) == sorted([
        "id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps",
        "order_enforce", "autoreset", "disable_env_checker", "apply_api_compatibility", "kwargs"])
    assert msg.map.values["id"].string == "CartPole-v1"
    assert msg.map.values["kwargs"].WhichOneof("value") == "map"
    assert msg.map.values["autoreset"].WhichOneof("value") == "none"  # not a field here


@pytest.mark.parametrize(
    "message, member",
    [
        (proto.SpaceBox(), "box"),
        (proto.SpaceDict(), "dict"),
        (proto.SpaceDiscrete(), "discrete"),
        (proto.SpaceGraph(), "graph"),
        (proto.SpaceMultiBinary(), "flagvector"),
        (proto.SpaceMultiDiscrete(), "choicevector"),
        (proto.SpaceSequence(), "sequence"),
        (proto.SpaceText(), "text"),
        (proto.SpaceTuple(), "tuple"),
        (proto.SpaceConstant(), "constant"),
        (proto.Space(box=proto.SpaceBox()), "space"),
    ],
)
def test_wrap_in_space(message, member):
    env = Serializer.serialize_space_wrap_in_space(message)
    assert env.WhichOneof("kind") == member
    assert getattr(env, member) == message


@pytest.mark.parametrize("value", [gs.Box(0, 1), None, proto.DataType()])
def test_wrap_refuses_and_logs(value, caplog):
    with caplog.at_level(logging.INFO, logger="tarvo_core.networking.serializer"):
        with pytest.raises(ValueError) as info:
            Serializer.serialize_space_wrap_in_space(value)
    assert str(info.value) == f"Unsupported action space type: {type(value)}"
    assert caplog.records[-1].msg is value


@pytest.mark.parametrize("kind", [lambda: gs.Box(0, 1), lambda: gs.Discrete(3),
                                  lambda: gs.Tuple([gs.Discrete(2)])])
def test_seed_only_for_seeded_spaces_and_generator_untouched(kind):
    fresh = kind()
    assert not Serializer.serialize(fresh).HasField("seed")
    seeded = kind()
    seeded.seed(3)
    state = seeded.np_random.bit_generator.state
    assert Serializer.serialize(seeded).HasField("seed")
    assert seeded.np_random.bit_generator.state == state


def test_space_kind_messages():
    box = Serializer.serialize(gs.Box(np.arange(6).reshape(2, 3), 10, dtype=np.int64))
    assert (list(box.low.values), list(box.shape), box.dtype) == ([0, 1, 2, 3, 4, 5], [2, 3], "int64")
    disc = Serializer.serialize(gs.Discrete(5, start=2))
    assert (disc.n, disc.start) == (5, 2)
    assert list(Serializer.serialize(gs.MultiBinary(4)).n) == [4]
    assert list(Serializer.serialize(gs.MultiBinary((2, 3))).n) == [2, 3]
    assert list(Serializer.serialize(gs.MultiDiscrete([3, 4])).nvec) == [3, 4]
    text = Serializer.serialize(gs.Text(10, min_length=1, charset="abc"))
    assert (text.max_length, text.min_length, sorted(text.charset)) == (10, 1, ["a", "b", "c"])
    tup = Serializer.serialize(gs.Tuple([gs.Box(0, 1), gs.Sequence(gs.Discrete(2))]))
    assert [s.WhichOneof("kind") for s in tup.spaces] == ["box", "space"]
    assert tup.spaces[1].space.WhichOneof("kind") == "sequence"
    seq = Serializer.serialize(gs.Sequence(gs.Discrete(2)))
    assert isinstance(seq, proto.Space) and seq.sequence.space.WhichOneof("kind") == "discrete"
    d = Serializer.serialize(gs.Dict({"b": gs.Discrete(2), "a": gs.Dict({"c": gs.Discrete(3)})},
                                     sort_keys=False))
    assert list(d.keys) == ["b", "a"] and d.spaces["a"].WhichOneof("kind") == "dict"


@pytest.mark.parametrize(
    "space, error",
    [
        (gs.Discrete(2**32), ValueError),
        (gs.MultiDiscrete([[2, 3], [4, 5]]), TypeError),
    ],
)
def test_space_writer_refusals(space, error):
    with pytest.raises(error):
        Serializer.serialize(space)


def test_graph_and_constant_writers():
    class NodeGraph:
        nodes = [{"name": "n", "input_spaces": ["a"], "output_spaces": ["b"],
                  "kwargs": {"k": 3, "s": "x", "sp": gs.Discrete(2)}}]

    env = Serializer.serialize_space_graph(NodeGraph())
    node = env.graph.nodes[0]
    assert (node.name, list(node.input_spaces), list(node.output_spaces)) == ("n", ["a"], ["b"])
    assert dict(node.kwargs) == {"k": "3", "s": "x"}
    assert node.space_kwargs["sp"].discrete.n == 2
    with pytest.raises(AttributeError):
        Serializer.serialize_space_graph(object())
    const = Serializer.serialize_space_constant(7)
    assert const.constant.constant.int32 == 7


def test_scenario_dict():
    class Var:
        def __init__(self, space):
            self.space = space

    class Scenario:
        state = {"x": Var(gs.Box(0, 1)), "s": Var(gs.Sequence(gs.Discrete(2)))}

    msg = Serializer.serialize_scenario_dict(Scenario())
    assert isinstance(msg, proto.DataTypeMap)
    assert msg.values["x"].space.WhichOneof("kind") == "box"
    assert msg.values["s"].space.WhichOneof("kind") == "sequence"
    Scenario.state = {"x": Var(None)}
    with pytest.raises(ValueError, match="^Unsupported action space type: "):
        Serializer.serialize_scenario_dict(Scenario())

# ---------------------------------------------------------------------------------------------
# Wire bytes: the codec against the message library's own serialization of the same message.

NUMERIC = ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32",
           "float64")


def reference(value):
    """The DataType the message rules give, built member by member with the generated classes."""
    msg = proto.DataType()
    if type(value) is bool or isinstance(value, np.bool_):
        msg.bool = bool(value)
    elif isinstance(value, (np.uint8, np.uint16, np.uint32)):
        msg.uint32 = int(value)
    elif isinstance(value, np.uint64):
        msg.uint64 = int(value)
    elif isinstance(value, (np.int8, np.int16, np.int32)):
        msg.int32 = int(value)
    elif isinstance(value, np.int64):
        msg.int64 = int(value)
    elif type(value) is int:
        if -(2**31) <= value < 2**31:
            msg.int32 = value
        elif -(2**63) <= value < 2**63:
            msg.int64 = value
        else:
            msg.uint64 = value
    elif isinstance(value, np.float32):
        msg.float = float(value)
    elif isinstance(value, float):
        msg.double = value
    elif isinstance(value, str):
        msg.string = value
    elif isinstance(value, bytes):
        msg.bytes = value
    elif value is None:
        msg.none.SetInParent()
    elif isinstance(value, tuple) or (isinstance(value, list) and (not value or _as_items(value))):
        msg.tuple.SetInParent()
        for item in value:
            msg.tuple.values.append(reference(item))
    elif isinstance(value, (list, np.ndarray)):
        arr = np.array(value)
        msg.array.shape.extend(arr.shape)
        if str(arr.dtype) in NUMERIC:
            msg.array.dtype = str(arr.dtype)
            msg.array.values = arr.tobytes()
        else:
            msg.array.dtype = "custom"
            msg.array.values = cloudpickle.dumps(arr.ravel().tolist())
    elif isinstance(value, dict):
        msg.map.SetInParent()
        for key, item in value.items():
            msg.map.values[key].CopyFrom(reference(item))
    else:
        raise AssertionError(type(value))
    return msg


def _as_items(lst):
    try:
        return np.array(lst).dtype == object
    except ValueError:
        return True


def random_value(rng, depth=0):
    kind = rng.integers(0, 9 if depth < 4 else 6)
    if kind == 0:
        return random_scalar(rng)
    if kind == 1:
        return random_numpy_scalar(rng)
    if kind in (2, 3, 4, 5):
        return random_array(rng)
    if kind == 6:
        return tuple(random_value(rng, depth + 1) for _ in range(rng.integers(0, 4)))
    if kind == 7:
        return random_list(rng, depth)
    # Keys of one length in characters: none is a prefix of another, whose order the
    # deterministic serialization does not keep byte-wise.
    keys = sorted({random_text(rng, 2) for _ in range(rng.integers(0, 5))}, key=str.encode)
    return {k: random_value(rng, depth + 1) for k in keys}


def random_text(rng, length=None):
    alphabet = "ab_Zé€\U0001f600\x00"
    n = rng.integers(0, 6) if length is None else length
    return "".join(alphabet[i] for i in rng.integers(0, len(alphabet), n))


def random_scalar(rng):
    choices = [
        True, False, None, 0, -1, 2**31 - 1, -(2**31), 2**31, -(2**63), 2**63 - 1, 2**63,
        2**64 - 1, int(rng.integers(-1000, 1000)), 0.0, -0.0, 1.5, float("inf"), float("-inf"),
        float("nan"), float(rng.standard_normal()), "", random_text(rng), b"", b"\x00\xffab",
    ]
    return choices[rng.integers(0, len(choices))]


def random_numpy_scalar(rng):
    dtype = np.dtype(NUMERIC[rng.integers(0, len(NUMERIC))] if rng.integers(0, 6) else "bool")
    if dtype.kind == "f":
        return dtype.type(rng.standard_normal())
    if dtype.kind == "b":
        return np.bool_(rng.integers(0, 2))
    info = np.iinfo(dtype)
    return dtype.type([info.min, info.max, 0, 1][rng.integers(0, 4)])


def random_array(rng):
    names = NUMERIC + ("bool", "float16", "<U3", ">i4")
    dtype = np.dtype(names[rng.integers(0, len(names))])
    shape = [(), (0,), (3,), (2, 3), (0, 4), (4, 1, 2), (70_000,)][rng.integers(0, 7)]
    count = int(np.prod(shape))
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        arr = rng.integers(info.min, info.max, count, dtype=dtype.newbyteorder("=")).astype(dtype)
    elif dtype.kind == "f":
        arr = rng.standard_normal(count).astype(dtype)
    elif dtype.kind == "b":
        arr = rng.integers(0, 2, count).astype(bool)
    else:
        arr = np.array([random_text(rng)[:3] for _ in range(count)], dtype=dtype)
    arr = arr.reshape(shape)
    if arr.ndim == 2 and rng.integers(0, 2):
        arr = arr.T  # row-major order of a non-contiguous array
    if arr.ndim == 1 and arr.size > 4 and rng.integers(0, 2):
        arr = arr[::3]
    return arr


def random_list(rng, depth):
    kind = rng.integers(0, 4)
    if kind == 0:
        return []
    if kind == 1:
        return [float(x) for x in rng.standard_normal(rng.integers(1, 5))]
    if kind == 2:
        return [[1, 2], [3]]  # ragged: a tuple of arrays
    return [random_value(rng, depth + 1) for _ in range(rng.integers(1, 4))] + [None]


def same(a, b):
    """Equal values of equal types, arrays by dtype, shape and content, NaN equal to NaN."""
    assert type(a) is type(b), (a, b)
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        assert np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    elif isinstance(a, dict):
        assert set(a) == set(b)
        for k in a:
            same(a[k], b[k])
    elif isinstance(a, (tuple, list)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            same(x, y)
    elif isinstance(a, float):
        assert (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    else:
        assert a == b


@pytest.mark.parametrize("seed", range(30))
def test_wire_bytes_are_the_message_libraries_own(seed):
    rng = np.random.default_rng(seed)
    for _ in range(25):
        value = random_value(rng)
        wire = serializer_module._to_wire(value)
        ref = reference(value)
        # Keys go in sorted order, as the deterministic serialization writes them.
        assert wire == ref.SerializeToString(deterministic=True)
        assert proto.DataType.FromString(wire) == ref
        same(deserializer_module._from_wire(wire), Deserializer.deserialize(ref))


def test_wire_map_entries_follow_the_dict_and_read_back_in_that_order():
    value = {k: i for i, k in enumerate(["zeta", "alpha", "", "mid", "b"])}
    wire = serializer_module._to_wire(value)
    assert proto.DataType.FromString(wire) == reference(value)
    assert list(deserializer_module._from_wire(wire)) == list(value)


def test_wire_arrays_share_the_bytes_read_only():
    arr = np.arange(1_000_000, dtype=np.float32).reshape(1000, 1000)
    wire = serializer_module._to_wire(arr)
    got = deserializer_module._from_wire(wire)
    assert got.dtype == np.float32 and got.shape == (1000, 1000) and np.array_equal(got, arr)
    assert not got.flags.writeable and got.base is wire
    with pytest.raises(ValueError):
        got[0, 0] = 1
    zero = deserializer_module._from_wire(serializer_module._to_wire(np.full((), 2.5)))
    assert zero.shape == () and zero == 2.5


class _OwnMessage:
    def to_proto(self):
        return proto.DataType(string="own")


class _Text(str):
    pass


@pytest.mark.parametrize(
    "value",
    [
        {"box": gs.Box(0, 1, (2,)), "n": 1},
        {"deep": functools.reduce(lambda inner, _: (inner,), range(40), 1)},  # past the depth limit
        [_OwnMessage(), "x", None],
        (np.longlong(3), _Text("t"), {"d": np.ma.masked_array([1.0, 2.0])}),
    ],
)
def test_wire_values_left_to_messages_come_out_as_serialize_writes_them(value):
    wire = serializer_module._to_wire(value)
    assert proto.DataType.FromString(wire) == Serializer.serialize(value)


@pytest.mark.parametrize(
    "wire",
    [
        b"\x18\x01\x18\x02",  # a member given twice
        b"\xf8\x01\x01",  # an unknown field
        b"\x6a\x0d\x0a\x02\x00\x00\x12\x04bool\x1a\x01\x10",  # bit-packed booleans
    ],
)
def test_wire_bytes_not_in_canonical_form_read_as_the_message(wire):
    same(deserializer_module._from_wire(wire), Deserializer.deserialize(proto.DataType.FromString(wire)))


@pytest.mark.parametrize("value", [{1, 2}, (1, {2: 3}), 2**64, "\ud800", (gs.Discrete(2),)])
def test_wire_refuses_what_serialize_refuses(value):
    with pytest.raises(Exception) as want:
        Serializer.serialize(value)
    with pytest.raises(want.type) as got:
        serializer_module._to_wire(value)
    assert str(got.value) == str(want.value)


def test_replaced_writers_are_used_inside_the_value(monkeypatch):
    monkeypatch.setattr(Serializer, "serialize_dictionary",
                        staticmethod(lambda d: proto.DataType(string=f"dict of {len(d)}")))
    msg = Serializer.serialize(([1.5], {"a": 1, "b": 2}))
    assert msg.tuple.values[1].string == "dict of 2"
    assert msg.tuple.values[0].array.dtype == "float64"
    original = Serializer.serialize
    monkeypatch.setattr(Serializer, "serialize", staticmethod(
        lambda d: proto.DataType(string="int") if type(d) is int else original(d)))
    msg = Serializer.serialize((1, "x"))
    assert [v.WhichOneof("value") for v in msg.tuple.values] == ["string", "string"]
    assert msg.tuple.values[0].string == "int"


# A child that loads one codec module (after `before`), then writes and reads a 4 MB message with
# the message library alone: the page faults of one round trip, once the first few are done.
FAULTS = """
import ctypes, resource, sys
ctypes.CDLL(None).prctl(41, 1, 0, 0, 0)  # PR_SET_THP_DISABLE: a fault is a page on any host
exec(sys.argv[2])
import importlib
importlib.import_module("tarvo_core.networking." + sys.argv[1])
from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto
wire = proto.DataType(bytes=bytes(4_000_000)).SerializeToString()
def trip():
    proto.DataType.FromString(wire).SerializeToString()
for _ in range(3):
    trip()
start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(10):
    trip()
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - start) / 10)
"""
SET_OFF = "from tarvo_core.settings import settings; settings.TARVO_TUNE_ALLOCATOR = False"


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc" or SANITIZED,
                    reason="the settings are glibc's malloc's")
@pytest.mark.parametrize("module, env, before, tuned", [
    ("serializer", {}, "", True),
    ("deserializer", {}, "", True),
    ("serializer", {"TARVO_TUNE_ALLOCATOR": "false"}, "", False),
    ("deserializer", {"tarvo_tune_allocator": "0"}, "", False),  # names read in any case
    ("serializer", {"TARVO_TUNE_ALLOCATOR": "true"}, "", True),
    ("sim.client", {}, "", True),  # every simulator client and server loads the codec
    ("sim.server", {}, "", True),
    ("serializer", {}, SET_OFF, False),  # the attribute, changed before the codec loads
    # a threshold the environment sets is its own
    ("serializer", {"MALLOC_MMAP_THRESHOLD_": "131072"}, "", False),
    ("deserializer", {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072"}, "", False),
])
def test_loading_the_codec_keeps_big_blocks_mapped(module, env, before, tuned):
    """Note [allocator settings]: with the settings made, a 4 MB message written and read again
    faults no page in; with the allocator left as it was, each round trip faults its blocks in
    (about a thousand pages a 4 MB block)."""
    env = {k: v for k, v in os.environ.items()
           if not k.upper().startswith(("MALLOC_", "GLIBC_TUNABLES", "TARVO_TUNE"))} | env
    env["PYTHONPATH"] = str(PY_ROOT)
    out = subprocess.run([sys.executable, "-c", FAULTS, module, before], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    faults = float(out.stdout)
    assert (faults < 50) if tuned else (faults > 1000), faults


# A child that loads the codec, then makes bursts of `count` blocks of `size` bytes held at once
# and freed together: the page faults of one burst, once the first few are done.
BURSTS = """
import ctypes, resource, sys
ctypes.CDLL(None).prctl(41, 1, 0, 0, 0)  # PR_SET_THP_DISABLE: a fault is a page on any host
import tarvo_core.networking.serializer
count, size = int(sys.argv[1]), int(sys.argv[2])
def burst():
    blocks = [b"\\x01" * size for _ in range(count)]  # written: every page is touched
for _ in range(3):
    burst()
start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(10):
    burst()
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - start) / 10)
"""


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc" or SANITIZED,
                    reason="the settings are glibc's malloc's")
@pytest.mark.parametrize("count, size, env, kept", [
    (1, 32_500_000, {}, True),    # under M_MMAP_THRESHOLD (32 MiB): from the heap, used again
    (1, 35_000_000, {}, False),   # over it: mapped for each use and handed back
    (2, 32_000_000, {}, True),    # 64 MB free at the heap's top: under M_TRIM_THRESHOLD (64 MiB)
    (3, 24_000_000, {}, False),   # 72 MB free at the top: over it, handed back
    # a trimming threshold the environment sets is its own
    (2, 32_000_000, {"MALLOC_TRIM_THRESHOLD_": "1048576"}, False),
    (2, 32_000_000, {"GLIBC_TUNABLES": "glibc.malloc.trim_threshold=1048576"}, False),
], ids=["one under the mapping threshold", "one over it", "a burst under the trimming "
        "threshold", "a burst over it", "the trimming threshold the environment's",
        "the trimming threshold a tunable's"])
def test_the_allocator_thresholds_are_32_and_64_mib(count, size, env, kept):
    """Note [allocator settings]: a block under 32 MiB comes from the heap and serves the next
    one (no page faulted in again), a bigger one is mapped for each use; a burst of blocks
    stays in the heap while what it frees at the heap's top is under 64 MiB, and is handed
    back (its pages faulted in again by the next burst) once over it. A trimming threshold
    that the environment sets holds as it says."""
    env = {k: v for k, v in os.environ.items()
           if not k.upper().startswith(("MALLOC_", "GLIBC_TUNABLES", "TARVO_TUNE"))} | env
    env["PYTHONPATH"] = str(PY_ROOT)
    out = subprocess.run([sys.executable, "-c", BURSTS, str(count), str(size)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    faults = float(out.stdout)
    assert (faults < 50) if kept else (faults > count * size // 4096 // 2), faults


# A child that loads the codec (or not), runs 8 native threads that allocate at once and prints
# how many heaps glibc's malloc holds then (malloc_info's <heap> entries).
HEAPS = """
import ctypes, os, sys, tempfile
if sys.argv[1]:
    import importlib
    importlib.import_module("tarvo_core.networking." + sys.argv[1])
import _malloc_fixture
_malloc_fixture.churn(8, 2000, 16, 4096, 64)
libc = ctypes.CDLL(None)
libc.fopen.restype = ctypes.c_void_p
libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.fclose.argtypes = [ctypes.c_void_p]
fd, path = tempfile.mkstemp()
os.close(fd)
f = libc.fopen(path.encode(), b"w")
assert f and libc.malloc_info(0, f) == 0
assert libc.fclose(f) == 0
with open(path) as out:
    print(out.read().count("<heap nr="))
os.unlink(path)
"""


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc" or SANITIZED,
                    reason="the heaps are glibc's malloc's")
@pytest.mark.parametrize("module, env, most", [
    ("", {}, None),
    ("serializer", {}, None),  # the codec leaves the number of heaps to glibc
    ("deserializer", {}, None),
    ("serializer", {"MALLOC_ARENA_MAX": "2"}, 2),  # a process that wants the cap sets it
])
def test_threads_that_allocate_at_once_keep_heaps_of_their_own(module, env, most):
    """Note [allocator settings]: loading the codec caps no heap count, so 8 native threads that
    allocate at once each get a heap of their own beside the main one (glibc allows eight a
    core, so at least 8 heaps on any host), and none waits on another's lock; a cap the
    environment sets holds as it says."""
    import _malloc_fixture
    env = {k: v for k, v in os.environ.items()
           if not k.upper().startswith(("MALLOC_", "GLIBC_TUNABLES", "TARVO_TUNE"))} | env
    env["PYTHONPATH"] = os.pathsep.join([str(PY_ROOT), os.path.dirname(_malloc_fixture.__file__)])
    out = subprocess.run([sys.executable, "-c", HEAPS, module], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    heaps = int(out.stdout)
    assert heaps <= most if most else heaps >= 8, heaps


def test_a_bad_setting_reaches_the_codec_importer():
    env = dict(os.environ, PYTHONPATH=str(PY_ROOT), TARVO_TUNE_ALLOCATOR="maybe")
    out = subprocess.run([sys.executable, "-c", "import tarvo_core.networking.serializer"],
                         env=env, capture_output=True, text=True)
    assert out.returncode != 0
    assert "ValidationError" in out.stderr and "TARVO_TUNE_ALLOCATOR" in out.stderr
