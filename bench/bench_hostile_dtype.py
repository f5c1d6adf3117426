"""Element-type texts from outside that ask numpy for huge types: time and peak memory to refuse.

Each text is the dtype of a SpaceBox (bounds [0] and [1], shape [1]) in a DataType, read through
the message path (Deserializer.deserialize), the wire reader (_from_wire of the DataType bytes)
and a step request (_message_from_wire of StepRequest bytes, as a served step reads it); the
texts that numpy itself parses slowly are also read as a stand-alone array's dtype. Time is the
best of a few runs; peak memory is the traced peak (Python and numpy allocations) of one more
run. The goal for every row is under 5 ms and under 5 MB.
    python bench/bench_hostile_dtype.py      (or: python bench/run.py hostile_dtype)
There is nothing to compare against, so CASES is empty.
"""
import sys
from pathlib import Path

if __name__ == "__main__":
    sys.path[:0] = [str(Path(__file__).resolve().parent.parent / "python"),
                    str(Path(__file__).resolve().parent)]

from benchutil import print_refusals, refusal_cost  # noqa: E402
from tarvo_core.networking import deserializer as deserializer_module  # noqa: E402
from tarvo_core.networking.deserializer import Deserializer  # noqa: E402
from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto  # noqa: E402

CASES = []

TEXTS = {
    "(8000,8000)f8": "(8000,8000)f8",
    "(12000,12000)f8": "(12000,12000)f8",
    "S100000000": "S100000000",
    "U100000000": "U100000000",
    "sub-array of 200K dimensions": "(" + "1," * 200000 + ")f8",
    "50K comma-listed fields": "f8," * 50000,
}


def box_value(dtype):
    box = proto.SpaceBox(shape=[1], dtype=dtype)
    box.low.values.append(0)
    box.high.values.append(1)
    return proto.DataType(space=proto.Space(box=box))


def readers(dtype):
    dt = box_value(dtype)
    wire = dt.SerializeToString()
    step = proto.StepRequest(action=dt).SerializeToString()
    array = proto.NumpyArray(dtype=dtype, shape=[1], values=bytes(8))
    return {"message": lambda: Deserializer.deserialize(dt),
            "wire": lambda: deserializer_module._from_wire(wire),
            "step": lambda: deserializer_module._message_from_wire(proto.StepRequest, step),
            "array": lambda: Deserializer.deserialize(array)}


def outcome(read):
    try:
        read()
        return "decoded"
    except Exception as e:  # the refusal this measures
        return f"refused ({type(e).__name__}: {e})"


def measure(repeat=5):
    """Rows of (text, path, message bytes, seconds, peak bytes, outcome)."""
    rows = []
    for label, dtype in TEXTS.items():
        size = len(box_value(dtype).SerializeToString())
        for path, read in readers(dtype).items():
            result, best, peak = refusal_cost(read, outcome, repeat)
            rows.append((label, path, size, best, peak, result))
    return rows


def main():
    return print_refusals(measure(), "dtype text", 30, 0.005, 5)


if __name__ == "__main__":
    sys.exit(main())
