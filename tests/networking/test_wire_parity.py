"""The wire reader (_from_wire) against the message path (DataType.FromString, then
Deserializer.deserialize) on the same bytes, well-formed or not: equal values or the same error
type."""
import math
import random

import numpy as np
import pytest
from google.protobuf.message import DecodeError

from tarvo_core import spaces
from tarvo_core.networking import deserializer as deserializer_module
from tarvo_core.networking import serializer as serializer_module
from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto


def same(a, b):
    """Equal values of equal types: arrays by dtype, shape and bytes, NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, spaces.Space):
        return a == b
    return a == b


def outcome(read):
    try:
        return "value", read()
    except Exception as e:  # the type is what is compared
        return "error", type(e)


def both(wire: bytes):
    return (outcome(lambda: deserializer_module._from_wire(wire)),
            outcome(lambda: Deserializer.deserialize(proto.DataType.FromString(wire))))


def agree(wire: bytes) -> bool:
    (kind_w, w), (kind_m, m) = both(wire)
    return kind_w == kind_m and (w is m if kind_w == "error" else same(w, m))


def length(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def in_tuple(inner: bytes) -> bytes:
    values = b"\x0a" + length(len(inner)) + inner
    return b"\x5a" + length(len(values)) + values


def in_map(inner: bytes) -> bytes:
    entry = b"\x0a\x01k\x12" + length(len(inner)) + inner
    body = b"\x0a" + length(len(entry)) + entry
    return b"\x62" + length(len(body)) + body


def nested(leaf: bytes, wrap, depth: int) -> bytes:
    for _ in range(depth):
        leaf = wrap(leaf)
    return leaf


INT = b"\x18\x01"
NONE = b"\x52\x00"
ARRAY = Serializer.serialize(np.arange(2, dtype=np.int32)).SerializeToString()
SPACE = Serializer.serialize(spaces.Discrete(3)).SerializeToString()
BAD_ARRAY = proto.DataType(array=proto.DataTypeArray(dtype="custom", shape=[1], values=b"\x00"))
BAD_ARRAY = BAD_ARRAY.SerializeToString()


def item(inner: bytes, field: bytes = b"\x0a") -> bytes:
    return field + length(len(inner)) + inner


# Around the parser's nesting limit: a tuple level is two messages deep, a map level three.
CASES = {
    "tuples 50 deep": nested(INT, in_tuple, 50),
    "tuples 51 deep": nested(INT, in_tuple, 51),
    "maps 33 deep": nested(INT, in_map, 33),
    "maps 34 deep": nested(INT, in_map, 34),
    "none at the limit": nested(NONE, in_tuple, 50),
    "array past the limit": nested(ARRAY, in_tuple, 50),
    "space 30 maps deep": nested(SPACE, in_map, 30),
    "space 33 maps deep": nested(SPACE, in_map, 33),
    "none with a corrupt body": bytes.fromhex("5203808002"),
    "none with an unknown field": bytes.fromhex("52020801"),
    "none with a text": bytes.fromhex("5203747874"),
    # Tags and lengths take at most five bytes; values up to ten.
    "length in six bytes": b"\x5a" + b"\x80" * 5 + b"\x00",
    "length in five bytes": b"\x5a" + b"\x80" * 4 + b"\x00",
    "tag in six bytes": b"\xda" + b"\x80" * 4 + b"\x00\x00",
    "tag in five bytes": b"\xda" + b"\x80" * 3 + b"\x00\x00",
    "map entry key tag in six bytes": item(item(b"\x8a" + b"\x80" * 4 + b"\x00\x01k"), b"\x62"),
    "int64 in ten bytes": b"\x18" + b"\xff" * 9 + b"\x01",
    "int64 in eleven bytes": b"\x18" + b"\x80" * 10 + b"\x00",
    "shape dimension in ten bytes": item(b"\x12\x05int32\x18" + b"\x81" + b"\x80" * 8 + b"\x00"
                                         + b"\x0a\x04" + bytes(4), b"\x6a"),
    # A value that fails to decode, then bytes the parser refuses.
    "bad array, then a truncated item": item(item(BAD_ARRAY) + b"\x0a\x05\x18", b"\x5a"),
    "bad array, then a key that is no text": item(
        item(b"\x0a\x01k" + item(BAD_ARRAY, b"\x12")) + item(b"\x0a\x01\xff"), b"\x62"),
}


@pytest.mark.parametrize("wire", CASES.values(), ids=CASES.keys())
def test_same_outcome(wire):
    assert agree(wire), both(wire)


def test_refused_nesting_is_the_parsers_error():
    for wire in (nested(INT, in_tuple, 51), nested(INT, in_map, 34),
                 bytes.fromhex("5203808002")):
        with pytest.raises(DecodeError):
            deserializer_module._from_wire(wire)


def test_map_keys_keep_the_wire_order():
    entries = b"".join(
        b"\x0a" + length(len(e)) + e
        for e in (b"\x0a\x01" + k.encode() + b"\x12\x02\x18" + bytes([i]) for i, k in
                  enumerate("zam")))
    wire = b"\x62" + length(len(entries)) + entries
    assert list(deserializer_module._from_wire(wire).items()) == [("z", 0), ("a", 1), ("m", 2)]


SEEDS = [
    1, -5, 2**40, 3.5, "txt", b"by", True, None, (1, "a", None), {"a": 1, "b": (2.5, None)},
    {"k": {"n": {"m": (1, 2)}}}, np.arange(6, dtype=np.int32).reshape(2, 3), np.array([1.5, 2.5]),
    np.array(["a", "bc"]), np.array([True, False, True]), (np.zeros(2), np.ones(3)),
    ((((1,),),),), {"x": np.array([1 + 2j], dtype=object)}, [1, [2, [3]]], np.float32(1.25),
    {"s": spaces.Discrete(3)},
]


def mutated(rng: random.Random, wire: bytes) -> bytes:
    b = bytearray(wire)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(8)
        if kind == 0 and b:
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        elif kind == 1 and b:
            b[rng.randrange(len(b))] = rng.randrange(256)
        elif kind == 2:
            b.insert(rng.randrange(len(b) + 1), rng.randrange(256))
        elif kind == 3 and b:
            del b[rng.randrange(len(b))]
        elif kind == 4 and b:
            del b[rng.randrange(len(b)):]
        elif kind == 5 and b:
            i = rng.randrange(len(b))
            b[i:i] = b[i:rng.randrange(i, len(b) + 1)]
        elif kind == 6:
            b = bytearray((in_tuple if rng.random() < 0.5 else in_map)(bytes(b)))
        elif kind == 7 and b:
            # Where a varint ends, the same number in a longer encoding.
            i = rng.randrange(len(b))
            if b[i] < 0x80:
                b[i:i + 1] = bytes([b[i] | 0x80]) + b"\x80" * rng.randrange(5) + b"\x00"
    return bytes(b)


@pytest.mark.parametrize("seed", range(4))
def test_differential_fuzz(seed):
    rng = random.Random(seed)
    seeds = [Serializer.serialize(v).SerializeToString() for v in SEEDS]
    differ = []
    for _ in range(15_000):
        wire = mutated(rng, rng.choice(seeds))
        if not agree(wire):
            differ.append(wire.hex())
    assert differ == []


# ---- whole request and response messages -------------------------------------------------------
# _message_from_wire against the message class's parser with every value field read through
# Deserializer.deserialize; _message_to_wire against the message built from Serializer.serialize
# of each value field.

def fields(cls):
    return sorted(cls.DESCRIPTOR.fields, key=lambda f: f.number)


def is_value(f) -> bool:
    return f.message_type is proto.DataType.DESCRIPTOR


def read_message(cls, wire: bytes) -> tuple:
    msg = cls.FromString(wire)
    out = []
    for f in fields(cls):
        if f.message_type is not None:
            out.append(Deserializer.deserialize(getattr(msg, f.name)))
        elif f.has_presence and not msg.HasField(f.name):
            out.append(None)
        else:
            out.append(getattr(msg, f.name))
    return tuple(out)


def message_both(cls, wire: bytes):
    return (outcome(lambda: deserializer_module._message_from_wire(cls, wire)),
            outcome(lambda: read_message(cls, wire)))


def message_agree(cls, wire: bytes) -> bool:
    (kind_w, w), (kind_m, m) = message_both(cls, wire)
    return kind_w == kind_m and (w is m if kind_w == "error" else same(w, m))


def field_bytes(number: int, inner: bytes) -> bytes:
    return bytes([number << 3 | 2]) + length(len(inner)) + inner


MANY_DIMS = item(b"\x12\x05int32\x1a" + length(100_000) + b"\x01" * 100_000, b"\x6a")
STEP = proto.StepResponse(sensors=Serializer.serialize(np.arange(6, dtype=np.float32)), reward=0.5,
                          terminated=True, info=Serializer.serialize({"t": 3})).SerializeToString()
MESSAGE_CASES = {
    "step reply": (proto.StepResponse, STEP),
    "empty step reply": (proto.StepResponse, b""),
    "unknown fields of every wire type": (
        proto.StepResponse, b"\x30\x07" + STEP + b"\x39" + bytes(8) + b"\x42\x01x\x4d" + bytes(4)),
    "unknown group": (proto.StepResponse, b"\x33\x34" + STEP),
    "unclosed group": (proto.StepResponse, STEP + b"\x33"),
    "field number 0": (proto.StepResponse, b"\x02\x00" + STEP),
    "reward as a varint": (proto.StepResponse, b"\x10\x01"),
    "sensors as a varint": (proto.StepResponse, b"\x08\x01"),
    "terminated as bytes": (proto.StepResponse, b"\x1a\x01\x01"),
    "reward tag in six bytes": (proto.StepResponse, b"\x91" + b"\x80" * 4 + b"\x00" + bytes(8)),
    "sensors length in six bytes": (proto.StepResponse, b"\x0a" + b"\x80" * 5 + b"\x00"),
    "unknown field's length in six bytes": (proto.StepResponse,
                                            b"\x32" + b"\x80" * 5 + b"\x00" + STEP),
    "reward twice": (proto.StepResponse, b"\x11" + bytes(8) + b"\x11" + bytes(7) + b"\x40"),
    "sensors twice (merged)": (proto.StepResponse, b"\x0a\x02\x18\x01\x0a\x02\x20\x02"),
    "truncated reward": (proto.StepResponse, b"\x11" + bytes(7)),
    "length past the end": (proto.StepResponse, b"\x0a\xff\xff\xff\xff\x07"),
    "ten-byte bool": (proto.StepResponse, b"\x18" + b"\x80" * 9 + b"\x01"),
    "eleven-byte bool": (proto.StepResponse, b"\x18" + b"\x80" * 10 + b"\x01"),
    "bool 2": (proto.StepResponse, b"\x20\x02"),
    "value refused by the codec": (proto.StepResponse, field_bytes(5, BAD_ARRAY)),
    "value holding a space": (proto.StepResponse, field_bytes(1, SPACE)),
    "tuples 49 deep in a field": (proto.StepResponse, field_bytes(1, nested(INT, in_tuple, 49))),
    "tuples 50 deep in a field": (proto.StepResponse, field_bytes(1, nested(INT, in_tuple, 50))),
    "env id not UTF-8": (proto.MakeRequest, b"\x0a\x01\xff"),
    "env id and value": (proto.MakeRequest, b"\x0a\x01e" + field_bytes(2, INT)),
    "render mode empty": (proto.GetRenderRequest, b"\x0a\x00"),
    "render mode absent": (proto.GetRenderRequest, b""),
    "space reply": (proto.SensorSpaceInfoResponse, field_bytes(1, proto.Space(
        discrete=proto.SpaceDiscrete(n=3)).SerializeToString())),
    "empty space reply": (proto.SensorSpaceInfoResponse, b""),
    "request without fields, with one": (proto.ResetRequest, b"\x08\x01"),
    "request without fields, corrupt": (proto.CloseRequest, b"\x0a\x05"),
    "100,000 unknown fields": (proto.StepResponse, b"\x30\x01" * 100_000 + STEP),
    "an array of 100,000 dimensions": (proto.StepResponse, field_bytes(1, MANY_DIMS)),
}


@pytest.mark.parametrize("cls, wire", MESSAGE_CASES.values(), ids=MESSAGE_CASES.keys())
def test_message_same_outcome(cls, wire):
    assert message_agree(cls, wire), message_both(cls, wire)


def test_message_map_keys_keep_the_wire_order():
    info = {"z": 0, "a": np.zeros(2), "m": {"y": 1, "b": 2}}
    wire = serializer_module._message_to_wire(proto.StepResponse, (None, 0.0, False, False, info))
    got = deserializer_module._message_from_wire(proto.StepResponse, wire)[4]
    assert list(got) == ["z", "a", "m"] and list(got["m"]) == ["y", "b"]


def test_message_arrays_share_the_reply_bytes():
    frame = np.random.default_rng(0).random((64, 64, 3), dtype=np.float32)
    wire = serializer_module._message_to_wire(proto.StepResponse, (frame, 1.0, False, False, {}))
    got = deserializer_module._message_from_wire(proto.StepResponse, wire)[0]
    assert np.array_equal(got, frame) and got.base is wire and not got.flags.writeable


@pytest.mark.parametrize("seed", range(3))
def test_message_differential_fuzz(seed):
    rng = random.Random(seed)
    seeds = [(proto.StepResponse, STEP),
             (proto.MakeRequest, proto.MakeRequest(
                 envId="env", envInit=Serializer.serialize({"a": (1, None)})).SerializeToString()),
             (proto.GetRenderRequest, b"\x0a\x03rgb")]
    differ = []
    for _ in range(8_000):
        cls, wire = rng.choice(seeds)
        wire = mutated(rng, wire)
        if not message_agree(cls, wire):
            differ.append((cls.__name__, wire.hex()))
    assert differ == []


def build_message(cls, values: tuple) -> bytes:
    """The message path: every value serialized first, then the message built and written."""
    serialized = [Serializer.serialize(v) if is_value(f) else v
                  for f, v in zip(fields(cls), values)]
    return cls(**{f.name: v for f, v in zip(fields(cls), serialized)}).SerializeToString()


FRAME = np.arange(24, dtype=np.float32).reshape(2, 4, 3)
WRITES = {
    "step reply": (proto.StepResponse, (FRAME, 1.5, False, True, {"t": 3})),
    "numpy scalars": (proto.StepResponse, (FRAME, np.float32(0.5), np.bool_(True), 1, {})),
    "defaults, negative zero": (proto.StepResponse, (None, -0.0, 0, False, None)),
    "zero reward": (proto.StepResponse, ((1, "a"), 0.0, False, False, {"s": spaces.Discrete(3)})),
    "int reward": (proto.StepResponse, ([1, 2], 3, True, True, {"n": None})),
    "observation that is a space": (proto.StepResponse, (spaces.Discrete(3), 0.0, False, False, {})),
    "reward that is text": (proto.StepResponse, (FRAME, "x", False, False, {})),
    "reward out of range": (proto.StepResponse, (FRAME, 10**400, False, False, {})),
    "flag that is a float": (proto.StepResponse, (FRAME, 1.0, 1.0, False, {})),
    "unsupported value after a bad reward": (proto.StepResponse, (FRAME, "x", False, False, object())),
    "unsupported observation": (proto.StepResponse, (object(), 0.0, False, False, {})),
    "make": (proto.MakeRequest, ("env", {"level": 2})),
    "make, empty id": (proto.MakeRequest, ("", {})),
    "make, bytes id": (proto.MakeRequest, (b"env", None)),
    "make, id with a lone surrogate": (proto.MakeRequest, ("\ud800", {})),
    "make, id that is a number": (proto.MakeRequest, (1, {})),
    "render mode unset": (proto.GetRenderRequest, (None,)),
    "render mode empty": (proto.GetRenderRequest, ("",)),
    "render mode": (proto.GetRenderRequest, ("rgb_array",)),
    "scenario": (proto.SetScenarioRequest, ({"speed": 3},)),
    "request without fields": (proto.CloseRequest, ()),
    "space reply": (proto.SensorSpaceInfoResponse, (Serializer.serialize_space_wrap_in_space(
        Serializer.serialize(spaces.Box(0, 1, (2,), np.float32))),)),
    "space reply from a dict": (proto.SensorSpaceInfoResponse, ({"discrete": {"n": 2}},)),
    "space reply of the wrong kind": (proto.SensorSpaceInfoResponse, (proto.SpaceDiscrete(n=2),)),
}


def write_both(cls, values):
    return (outcome(lambda: serializer_module._message_to_wire(cls, values)),
            outcome(lambda: build_message(cls, values)))


@pytest.mark.parametrize("cls, values", WRITES.values(), ids=WRITES.keys())
def test_message_writer_matches_the_message_path(cls, values):
    (kind_w, w), (kind_m, m) = write_both(cls, values)
    assert kind_w == kind_m, (w, m)
    if kind_w == "error":
        assert w is m
    else:
        # Maps of one key at most here: the same bytes, not only the same message.
        assert w == m


def test_message_writer_uses_a_replaced_serialize(monkeypatch):
    marker = proto.DataType(string="replaced")
    monkeypatch.setattr(Serializer, "serialize", staticmethod(lambda v: marker))
    wire = serializer_module._message_to_wire(proto.StepRequest, (np.zeros(3),))
    assert proto.StepRequest.FromString(wire).action == marker


@pytest.mark.parametrize("cls, values", [
    (proto.StepRequest, [1]),
    (proto.StepRequest, (1, 2)),
    (int, (1,)),
    (proto.DataType, (1,) * 14),  # a oneof of many members
    (proto.SpaceBox, (None,) * 5),  # repeated fields
])
def test_message_writer_refuses_what_it_does_not_carry(cls, values):
    with pytest.raises(TypeError):
        serializer_module._message_to_wire(cls, values)
    if cls is not proto.StepRequest:
        with pytest.raises(TypeError):
            deserializer_module._message_from_wire(cls, b"")
