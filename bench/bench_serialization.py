"""Value messages: encode + decode of an observation dict and of one large float32 array.

The reference is a straightforward Python writer/reader over the same generated messages (filled
in place, arrays read without a copy of their own, dispatch on the exact type, dtype names from
a table, each sub-message read once); its results are checked equal to ours before timing. The message rows time the public
Serializer.serialize / Deserializer.deserialize; the "public message API and bytes" rows add the
message's SerializeToString / FromString, which is what a user holding the public API pays to
reach bytes; the "internal" rows time the codec's private bytes-to-bytes entry points
(_to_wire / _from_wire), which the remote skill calls reach. The "simulator step reply" row is
the transport's pair for a step: the reply's bytes written from the step's values and read back
into them (_message_to_wire / _message_from_wire, what GrpcServer and Client do per step), against
the generated StepResponse filled in place, SerializeToString, FromString and the fields read back
by the same straightforward reader. The 1,000,000 float32
bytes rows are timed against numpy.copy of the array, so their ratio is the share of copy
bandwidth. The "to bytes" rows time what a user holding the public API pays to turn an array
into bytes, Serializer.serialize and SerializeToString, against one memcpy of the array
(numpy.copyto into an array made once, half a page away from it in the 4 KiB space, so that the
copy never stalls on 4K aliasing wherever malloc put the blocks): its ratio is one over the number
of memcpys the path costs. This process runs with the allocator as the package leaves it for its users (Note
[allocator settings] in src/shared/alloctune.hpp); run this file directly to see page faults
per call next to each path.
"""
import resource
import time

import numpy as np

from benchutil import Call, same
from tarvo_core.networking import deserializer as deserializer_module
from tarvo_core.networking import serializer as serializer_module
from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto

NUMERIC = ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32",
           "float64")


# dtype -> its name in the message, for the dtypes the reader accepts (str(dtype) costs several
# microseconds a call on numpy 2; a dict look-up is what a careful writer would use).
_DTYPE_NAMES = {np.dtype(n): n for n in NUMERIC}


def py_fill(msg, value):
    """Writes `value` into the DataType `msg` in place: sub-messages are filled where they sit in
    their parent (no message is built apart and copied in) and arrays are read as they are.
    Dispatch is on the exact type, the common kinds first."""
    t = type(value)
    if t is np.ndarray:
        array = msg.array
        array.shape.extend(value.shape)
        array.dtype = _DTYPE_NAMES[value.dtype]
        array.values = value.tobytes()
    elif t is float:
        msg.double = value
    elif t is bool:
        msg.bool = value
    elif t is int:
        msg.int32 = value
    elif t is dict:
        values = msg.map.values
        msg.map.SetInParent()
        for key, item in value.items():
            py_fill(values[key], item)
    elif t is str:
        msg.string = value
    elif t is np.float32:
        msg.float = float(value)
    elif t is tuple or (t is list and not value):
        values = msg.tuple.values
        msg.tuple.SetInParent()
        for item in value:
            py_fill(values.add(), item)
    elif t is list:
        py_fill(msg, np.array(value))
    elif value is None:
        msg.none.SetInParent()
    else:
        raise ValueError(f"unsupported {t}")
    return msg


def py_encode(value):
    return py_fill(proto.DataType(), value)


_SCALARS = frozenset(("bool", "uint32", "int32", "int64", "uint64", "float", "double", "string",
                      "bytes"))
_NUMERIC = frozenset(NUMERIC)


def py_decode(msg):
    which = msg.WhichOneof("value")
    if which == "array":
        array = msg.array
        dtype = array.dtype
        if dtype not in _NUMERIC:
            raise ValueError(f"unsupported dtype {dtype!r}")
        return np.frombuffer(array.values, dtype=dtype).reshape(tuple(array.shape))
    if which == "map":
        return {k: py_decode(v) for k, v in msg.map.values.items()}
    if which in _SCALARS:
        return getattr(msg, which)
    if which == "tuple":
        items = tuple(py_decode(v) for v in msg.tuple.values)
        if items and all(type(i) is np.ndarray for i in items):
            return list(items)
        return items
    return None


rng = np.random.default_rng(0)
OBS = {f"sensor_{i}": rng.random(64, dtype=np.float32) for i in range(10)}
OBS["reward"] = 0.25
OBS["step"] = 17
OBS["info"] = {"name": "arena", "pos": np.zeros(3, dtype=np.float32), "done": False}
BIG = rng.random(1_000_000, dtype=np.float32)


def copy_target(a):
    """A destination for a memcpy of `a`, made once, that starts half a page from `a` in the
    4 KiB space: a forward copy whose destination runs a few bytes ahead of its source in that
    space (as when malloc puts the two blocks next to each other) stalls on every load (4K
    aliasing; a tenth of the speed here), so where malloc put them must not decide the row."""
    room = np.empty(a.nbytes + 4096, np.uint8)
    start = (a.ctypes.data + 2048 - room.ctypes.data) % 4096
    target = room[start:start + a.nbytes].view(a.dtype)
    assert (target.ctypes.data - a.ctypes.data) % 4096 == 2048
    return target


# Arrays of 65,536 and 1,000,000 float32, each with a destination of its own for the memcpy.
TO_BYTES = [(a, copy_target(a)) for a in (rng.random(65_536, dtype=np.float32), BIG)]


def cpp_roundtrip(value):
    return Deserializer.deserialize(Serializer.serialize(value))


def py_roundtrip(value):
    return py_decode(py_encode(value))


def cpp_wire(value):
    return deserializer_module._from_wire(serializer_module._to_wire(value))


def cpp_public_wire(value):
    return Deserializer.deserialize(
        proto.DataType.FromString(Serializer.serialize(value).SerializeToString()))


def py_wire(value):
    return py_decode(proto.DataType.FromString(py_encode(value).SerializeToString()))


def cpp_public_bytes(value):
    return Serializer.serialize(value).SerializeToString()


STEP_INFO = {"t": 3}


def cpp_step_reply(sensors):
    data = serializer_module._message_to_wire(proto.StepResponse,
                                              (sensors, 0.5, False, True, STEP_INFO))
    return deserializer_module._message_from_wire(proto.StepResponse, data)


def py_step_reply(sensors):
    reply = proto.StepResponse(reward=0.5, terminated=False, truncated=True)
    py_fill(reply.sensors, sensors)
    py_fill(reply.info, STEP_INFO)
    got = proto.StepResponse.FromString(reply.SerializeToString())
    return (py_decode(got.sensors), got.reward, got.terminated, got.truncated,
            py_decode(got.info))


# Every path returns the same values, of the same types, as ours.
_ours = cpp_roundtrip(OBS)
assert _ours.keys() == OBS.keys() and all(
    np.array_equal(_ours[k], OBS[k]) for k in OBS if k != "info")
for fn in (py_roundtrip, cpp_wire, cpp_public_wire, py_wire):
    assert same(fn(OBS), _ours), fn.__name__
for fn in (cpp_roundtrip, py_roundtrip, cpp_wire, cpp_public_wire, py_wire):
    assert same(fn(BIG), BIG), fn.__name__
for _array, _ in TO_BYTES:
    assert cpp_public_bytes(_array) == py_encode(_array).SerializeToString()
_ours = cpp_step_reply(OBS)
assert _ours[0].keys() == OBS.keys() and _ours[1:] == (0.5, False, True, STEP_INFO)
assert same(py_step_reply(OBS), _ours)

def to_bytes_label(a):
    return (f"serialization: {a.size:,} float32 to bytes, Serializer.serialize and "
            f"SerializeToString vs one memcpy (numpy.copyto)")


CASES = [
    ("serialization: encode+decode observation dict (10x64 f32, 2 scalars, map)",
     lambda: cpp_roundtrip(OBS), lambda: py_roundtrip(OBS)),
    ("serialization: observation dict, public message API and bytes",
     lambda: cpp_public_wire(OBS), lambda: py_wire(OBS)),
    ("serialization: observation dict to wire bytes and back (internal)",
     lambda: cpp_wire(OBS), lambda: py_wire(OBS)),
    ("serialization: simulator step reply with the observation dict, bytes and back "
     "(transport) vs StepResponse built, written, parsed, read",
     lambda: cpp_step_reply(OBS), lambda: py_step_reply(OBS)),
    ("serialization: encode+decode 1,000,000 float32 array",
     lambda: cpp_roundtrip(BIG), lambda: py_roundtrip(BIG)),
    ("serialization: 1,000,000 float32, public message API and bytes vs numpy.copy",
     lambda: cpp_public_wire(BIG), lambda: np.copy(BIG)),
    ("serialization: 1,000,000 float32 to wire bytes and back (internal) vs numpy.copy",
     lambda: cpp_wire(BIG), lambda: np.copy(BIG)),
] + [
    (to_bytes_label(a), Call(cpp_public_bytes, a), Call(np.copyto, dst, a)) for a, dst in TO_BYTES
]

# Four copies of 4 MB a call against one: how fast the machine's memory is while the row runs
# weighs on its median more than anything of ours (bench/profiles/bigreplies.md, "The codec's
# copies"), so the table gives its best rounds beside it.
SHOW_BEST = {to_bytes_label(BIG)}


def _best(fn, repeat=20):
    best = float("inf")
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best, (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / repeat


if __name__ == "__main__":
    nbytes = BIG.nbytes
    for label, fn in (("numpy.copy", lambda: np.copy(BIG)),
                      ("Serializer.serialize", lambda: Serializer.serialize(BIG)),
                      ("serialize+ToString", lambda: cpp_public_bytes(BIG)),
                      ("encode+decode (C++)", lambda: cpp_roundtrip(BIG)),
                      ("wire bytes and back (C++)", lambda: cpp_wire(BIG)),
                      ("encode+decode (Python)", lambda: py_roundtrip(BIG))):
        t, faults = _best(fn)
        print(f"{label:<26} {t * 1e3:8.3f} ms  {nbytes / t / 1e9:6.2f} GB/s  "
              f"{faults:8.1f} page faults/call")
