"""The costliest "custom" array payloads of about 64 KB: time and peak memory to decode or refuse.

Each shape is read through the message path (Deserializer.deserialize) and through the wire
reader (_from_wire of the DataType bytes). Time is the best of a few runs; peak memory is the
traced peak (Python and numpy allocations) of one more run. The goal for every row is under 50 ms
and under 50 MB.
    python bench/bench_custom_payload_worst.py      (or: python bench/run.py custom_payload)
measure() returns the rows for a table of its own. There is no reference: the figures are held
against limits, not against other code, so CASES is empty.
"""
import pickle
import struct
import sys
from pathlib import Path

if __name__ == "__main__":
    sys.path[:0] = [str(Path(__file__).resolve().parent.parent / "python"),
                    str(Path(__file__).resolve().parent)]

from benchutil import print_refusals, refusal_cost  # noqa: E402
from tarvo_core.networking import deserializer as deserializer_module  # noqa: E402
from tarvo_core.networking.deserializer import Deserializer  # noqa: E402
from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto  # noqa: E402

SIZE = 64 * 1024
CASES = []


def get(i):
    return pickle.BINGET + bytes([i]) if i < 256 else pickle.LONG_BINGET + struct.pack("<I", i)


def put(i):
    return pickle.BINPUT + bytes([i]) if i < 256 else pickle.LONG_BINPUT + struct.pack("<I", i)


def text(s):
    b = s.encode()
    return pickle.BINUNICODE + struct.pack("<I", len(b)) + b


def call(name, *args):
    return b"cbuiltins\n" + name.encode() + b"\n" + pickle.MARK + b"".join(args) + pickle.TUPLE


def one(body):
    return pickle.PROTO + b"\x02" + pickle.EMPTY_LIST + body + pickle.APPEND + pickle.STOP


def fill(step, fixed=0):
    """How many `step`-byte pieces fit in the size after `fixed` bytes."""
    return (SIZE - fixed - 16) // step


def text_of_lists():
    depth = fill(20)
    out = [pickle.EMPTY_LIST, pickle.BININT1 + b"\x01", pickle.APPEND, put(1), pickle.POP]
    for i in range(1, depth + 1):
        out += [pickle.EMPTY_LIST, pickle.MARK, get(i), get(i), pickle.APPENDS, put(i + 1),
                pickle.POP]
    body = b"cbuiltins\nstr\n" + b"".join(out) + get(depth + 1) + pickle.TUPLE1 + pickle.REDUCE
    return one(body), [1]


def growing_text():
    body = text("\\")
    for _ in range(fill(80)):
        body = call("str", call("bytes", body, text("latin1")) + pickle.REDUCE) + pickle.REDUCE
    return one(body), [1]


def reparsed_text():
    long_text = " " * (SIZE // 2) + "1"
    body = text(long_text) + put(1) + pickle.POP
    for _ in range(fill(24, len(long_text))):
        body += call("float", get(1)) + pickle.REDUCE + pickle.POP
    return one(body + pickle.NONE), [1]


def shared_long_text():
    n = fill(5, SIZE // 2)
    body = [pickle.PROTO + b"\x02", pickle.EMPTY_LIST, pickle.MARK, text("x" * (SIZE // 2)), put(1)]
    return b"".join(body + [get(1)] * (n - 1) + [pickle.APPENDS, pickle.STOP]), [n]


def widest_accepted_text():
    # The widest text array within the limit: 32 MiB from a few kilobytes.
    width, n = 4096, 2048
    body = [pickle.PROTO + b"\x02", pickle.EMPTY_LIST, pickle.MARK, text("x" * width), put(1)]
    return b"".join(body + [get(1)] * (n - 1) + [pickle.APPENDS, pickle.STOP]), [n]


def colliding_keys():
    keys = b"".join(pickle.LONG1 + bytes([12]) + (k * (2**61 - 1)).to_bytes(12, "little")
                    + pickle.NONE for k in range(1, fill(15)))
    return one(pickle.EMPTY_DICT + pickle.MARK + keys + pickle.SETITEMS), [1]


def many_nones():
    n = fill(1)
    return pickle.PROTO + b"\x02" + pickle.EMPTY_LIST + pickle.MARK + pickle.NONE * n \
        + pickle.APPENDS + pickle.STOP, [n]


def many_texts():
    n = fill(7)
    items = b"".join(pickle.SHORT_BINUNICODE + b"\x05" + f"{i:05d}".encode() for i in range(n))
    return pickle.PROTO + b"\x02" + pickle.EMPTY_LIST + pickle.MARK + items + pickle.APPENDS \
        + pickle.STOP, [n]


def deep_lists():
    n = fill(2)
    return pickle.PROTO + b"\x02" + pickle.EMPTY_LIST * n + pickle.APPEND * (n - 1) \
        + pickle.STOP, [1]


def text_of_integer():
    # An integer of nearly the whole size, made decimal text by str().
    n = 10 ** (int((SIZE - 64) * 8 * 0.30103) - 1)
    b = n.to_bytes(n.bit_length() // 8 + 1, "little", signed=True)
    return one(call("str", pickle.LONG4 + struct.pack("<i", len(b)) + b) + pickle.REDUCE), [1]


def integer_of_text():
    return one(call("int", text("9" * (SIZE - 64))) + pickle.REDUCE), [1]


def protocol_0_integer():
    return b"(L" + b"9" * (SIZE - 16) + b"L\nl.", [1]


SHAPES = {
    "str of lists sharing references": text_of_lists,
    "text doubled by str and bytes": growing_text,
    "one long text parsed again and again": reparsed_text,
    "one long text listed many times": shared_long_text,
    "widest accepted text array (32 MiB)": widest_accepted_text,
    "dictionary keys that collide": colliding_keys,
    "64K None": many_nones,
    "9K distinct texts": many_texts,
    "lists nested 32K deep": deep_lists,
    "str of a 64K integer, digit limit lifted": text_of_integer,
    "int of a 64K-digit text, digit limit lifted": integer_of_text,
    "64K-digit protocol 0 integer, limit lifted": protocol_0_integer,
}
# Rows read with the interpreter's limit on decimal conversions lifted, as a process may set it
# (sys.set_int_max_str_digits(0)).
LIFTED = {label for label in SHAPES if "limit lifted" in label}


def message_of(payload, shape):
    dt = proto.DataType()
    dt.array.dtype = "custom"
    dt.array.shape.extend(shape)
    dt.array.values = payload
    return dt


def readers(dt):
    wire = dt.SerializeToString()
    return {"message": lambda: Deserializer.deserialize(dt),
            "wire": lambda: deserializer_module._from_wire(wire)}


def outcome(read):
    try:
        read()
        return "decoded"
    except Exception as e:  # the refusal this measures
        return f"refused ({e.__context__})"


def measure(repeat=5):
    """Rows of (shape, path, payload bytes, seconds, peak bytes, outcome)."""
    rows = []
    for label, build in SHAPES.items():
        payload, shape = build()
        limit = sys.get_int_max_str_digits()
        if label in LIFTED:
            sys.set_int_max_str_digits(0)
        try:
            rows += measure_shape(label, payload, shape, repeat)
        finally:
            sys.set_int_max_str_digits(limit)
    return rows


def measure_shape(label, payload, shape, repeat):
    rows = []
    for path, read in readers(message_of(payload, shape)).items():
        result, best, peak = refusal_cost(read, outcome, repeat)
        rows.append((label, path, len(payload), best, peak, result))
    return rows


def main():
    return print_refusals(measure(), "shape", 44, 0.05, 50)


if __name__ == "__main__":
    sys.exit(main())
