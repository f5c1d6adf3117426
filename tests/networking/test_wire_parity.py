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
        kind = rng.randrange(7)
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
