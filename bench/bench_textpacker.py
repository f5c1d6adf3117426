"""Step reply encoding with JsonEncoder against a plain Python JSONEncoder subclass.

Reference: a JSONEncoder subclass whose default() looks the exact type up in a table (the numpy
scalar types a reply carries, and ndarray) and falls back to the abstract-class tests (numpy
boolean, integer and floating, ndarray, protobuf message) only for a type outside the table,
then to str(). Both sides' JSON texts are checked equal before timing. json's own encoder does
nearly all the work on both sides: default() is called for 7 of the reply's objects."""
import json

import numpy as np
from google.protobuf.json_format import MessageToJson
from google.protobuf.message import Message

from benchutil import same
from tarvo_core.networking.textpacker import JsonEncoder

_EXACT = {np.ndarray: np.ndarray.tolist, np.float32: float, np.float64: float, np.int64: int,
          np.int32: int, np.bool_: bool}


class PyJsonEncoder(json.JSONEncoder):
    def default(self, obj):
        convert = _EXACT.get(type(obj))
        if convert is not None:
            return convert(obj)
        if isinstance(obj, np.bool_):
            return bool(obj)
        if isinstance(obj, np.integer):
            return int(obj)
        if isinstance(obj, np.floating):
            return float(obj)
        if isinstance(obj, np.ndarray):
            return obj.tolist()
        if isinstance(obj, Message):
            return MessageToJson(obj, indent=None)
        try:
            return json.JSONEncoder.default(self, obj)
        except TypeError:
            return str(obj)


rng = np.random.default_rng(0)
REPLY = {
    "type": "step",
    "result": {
        "sim_sensors": {"obs": rng.random(256).astype(np.float32),
                        "pose": {"x": np.float32(0.5), "y": np.float64(1.5), "mode": np.int64(2)}},
        "sim_reward": np.float32(0.25),
        "sim_terminated": False,
        "truncated": False,
        "info": {"episode": {"step": np.int32(17), "tags": ["a", "b"]}, "note": None},
    },
    "sim_id": "sim-1",
    "episode_id": "ep-1",
    "episode_step": 17,
}

assert same(json.dumps(REPLY, cls=JsonEncoder), json.dumps(REPLY, cls=PyJsonEncoder))
_ODD = [np.bool_(True), np.uint8(3), np.float16(0.5), np.zeros((2, 2), np.int16), {1, 2}]
assert same(json.dumps(_ODD, cls=JsonEncoder), json.dumps(_ODD, cls=PyJsonEncoder))

CASES = [
    ("textpacker: json.dumps(step reply, cls=JsonEncoder)",
     lambda: json.dumps(REPLY, cls=JsonEncoder), lambda: json.dumps(REPLY, cls=PyJsonEncoder)),
]
