"""Step reply encoding with JsonEncoder against a plain Python JSONEncoder subclass."""
import json

import numpy as np
from google.protobuf.json_format import MessageToJson
from google.protobuf.message import Message

from tarvo_core.networking.textpacker import JsonEncoder


class PyJsonEncoder(json.JSONEncoder):
    def default(self, obj):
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

assert json.dumps(REPLY, cls=JsonEncoder) == json.dumps(REPLY, cls=PyJsonEncoder)

CASES = [
    ("textpacker: json.dumps(step reply, cls=JsonEncoder)",
     lambda: json.dumps(REPLY, cls=JsonEncoder), lambda: json.dumps(REPLY, cls=PyJsonEncoder)),
]
