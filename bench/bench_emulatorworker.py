"""A step request through the simulator worker's dispatcher (in-memory component), and a
component step with a fake client, against the same work written in Python.

Reference: the dispatcher's step path and the step handler as `async def` methods of an
EventBase subclass under the same initialisation guard, debug records formatted only when debug
is on; the component's step passing the observation and the info through the codec's round trip
by the same entry points ours takes (`serializer._to_wire` then `deserializer._from_wire`: the
wire bytes Serializer.serialize's message would be written as, read back as
Deserializer.deserialize reads that message), so that the row measures the component and not the
codec's entry point (the public codec path's own figures are the serialization rows). The
replies and the step results are checked equal (arrays by dtype, shape and contents) before
timing, and the entry points' round trip is checked equal to the public one.

Why the unit's row can sit below 1.0 (an awaited Python coroutine from native code):
bench/profiles/below-one.md."""
import logging

import numpy as np

from benchutil import Sent, drive, same
from tarvo_core.decorators.readyguard import ensure_cls_is_initialized
from tarvo_core.networking.deserializer import Deserializer, _from_wire
from tarvo_core.networking.serializer import Serializer, _to_wire
from tarvo_core.networking.sim.v2 import emulatorunit
from tarvo_core.networking.sim.v2.emulatorworker import EventSimProcessor
from tarvo_core.networking.streamhub import EventBase, EventMessage

_log = logging.getLogger("bench.emulatorworker")


class _Unit:
    """Non-suspending component."""
    sim_id = "s"
    _result = (1, 0.5, False, False, 2)

    def get_sim_id(self):
        return self.sim_id

    async def step(self, action):
        return self._result


@ensure_cls_is_initialized
class _PyWorker(EventBase):
    """The dispatcher's step path and the step handler, in Python. The unit comes through the
    guarded `_get_or_create_emulatorunit`, as the dispatcher is specified to fetch it (a subclass
    may replace it)."""

    def __init__(self):
        super().__init__()
        self.emulatorunits = {"s": _Unit()}
        self.sim_done_state = {}
        self.assigned_sim_id = None
        self._current_episode_id = None
        self._episode_step = 0
        self._episode_ids = {}
        self._episode_steps = {}

    async def init(self):
        self._is_initialized = True

    async def _get_or_create_emulatorunit(self, sim_id):
        if not isinstance(sim_id, str):
            raise TypeError("sim_id")
        if sim_id not in self.emulatorunits:
            raise NotImplementedError("the benchmark registers its unit up front")
        return self.emulatorunits[sim_id]

    async def process_message(self, message):
        try:
            if not self._is_initialized:
                return None
            data = message.data
            request_type = data.get("type")
            if request_type is None:
                return None
            if _log.isEnabledFor(logging.DEBUG):
                _log.debug("Received type=%s, message_id=%s", request_type, message.message_id)
            sim_id = data.get("sim_id") or message.unique_id or "default"
            if self.assigned_sim_id and sim_id != self.assigned_sim_id:
                return None
            unit = await self._get_or_create_emulatorunit(sim_id)
            self._current_episode_id = self._episode_ids.get(sim_id)
            self._episode_step = self._episode_steps.get(sim_id, 0)
            if request_type == "step":
                result = await self._handle_step_request(data, message, unit)
                self._episode_ids[sim_id] = self._current_episode_id
                self._episode_steps[sim_id] = self._episode_step
                return {"type": "step", "result": result, "sim_id": sim_id,
                        "episode_id": data.get("episode_id") or self._current_episode_id,
                        "request_id": data.get("request_id"), "message_id": message.message_id,
                        "correlation_id": message.correlation_id,
                        "episode_step": self._episode_step}
            return None
        except Exception as e:
            return {"type": "error", "error": str(e), "message_id": message.message_id}

    async def _handle_step_request(self, request_data, message, emulatorunit):
        if not isinstance(request_data, dict):
            raise TypeError("request_data")
        try:
            sim_id = (emulatorunit.get_sim_id() or request_data.get("sim_id")
                      or message.unique_id or "default")
            if self.sim_done_state.get(sim_id):
                return None
            action = request_data.get("action")
            done = request_data.get("done", False)
            debug = _log.isEnabledFor(logging.DEBUG)
            if debug:
                _log.debug("Step request for sim %s: action=%s, done=%s", sim_id, action, done)
            if action is None:
                raise ValueError("action is required for step request")
            if done:
                self.sim_done_state[sim_id] = True
                return None
            obs, reward, terminated, truncated, info = await emulatorunit.step(action)
            self._episode_step += 1
            if debug:
                _log.debug("Step completed for sim %s, reward=%s, terminated=%s", sim_id, reward,
                           terminated)
            return {"sim_sensors": obs, "sim_reward": reward, "sim_terminated": terminated,
                    "truncated": truncated, "info": info}
        except Exception as e:
            _log.error(f"Error in step request: {e}")
            return {"type": "error", "error": str(e), "message_id": message.message_id}


def _ready(w):
    w._is_initialized = True
    w._is_initialized_counter = 0
    w.emulatorunits["s"] = _Unit()
    return w


_cpp_worker = _ready(EventSimProcessor())
_py_worker = _ready(_PyWorker())
_msg = EventMessage(message_id="1-0", timestamp=0.0, data={"type": "step", "action": 1},
                    unique_id="s")


class _Client:
    _obs = {"a": np.zeros(4, np.float32), "b": np.ones(3), "c": np.arange(5)}
    _info = {"k": 1, "name": "x"}

    async def step(self, action):
        return self._obs, 0.5, False, False, self._info


class _PyUnit:
    def __init__(self):
        self.sim_client = _Client()

    async def step(self, action):
        if self.sim_client is None:
            raise RuntimeError("Sim client not initialized")
        try:
            obs, reward, terminated, truncated, info = await self.sim_client.step(action)
            obs = _from_wire(_to_wire(obs))
            info = _from_wire(_to_wire(info))
            return obs, reward, terminated, truncated, info
        except Exception as e:
            _log.error(f"Error stepping sim environment: {e}")
            raise


_cpp_unit = emulatorunit.SimComponent("s")
_cpp_unit.sim_client = _Client()
_py_unit = _PyUnit()
assert same(drive(_cpp_worker.process_message(_msg)), drive(_py_worker.process_message(_msg)))
assert same(drive(_cpp_unit.step(1)), drive(_py_unit.step(1)))
for _value in (_Client._obs, _Client._info):
    assert same(_from_wire(_to_wire(_value)),
                Deserializer.deserialize(Serializer.serialize(_value)))

CASES = [
    ("emulatorworker step request", Sent(_cpp_worker.process_message, _msg),
     Sent(_py_worker.process_message, _msg)),
    ("emulatorunit step (3-array Dict obs), codec by its wire entry points on both sides",
     Sent(_cpp_unit.step, 1), Sent(_py_unit.step, 1)),
]
