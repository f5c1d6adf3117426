"""A step entry through the perceptor worker's dispatcher (8 mapped sensors, 3 local perceptors
that never suspend), against the same work written in Python, both on one event loop.

Reference: the worker's dispatcher and the component's perceive as `async def` methods, debug
records formatted only when debug is on, the per-perceptor step a method (no closure made per
message), the perceptors run under one asyncio.gather as the straightforward concurrent code is
written. That gather wraps each step in a task and takes a loop round; ours starts each step at
once and gathers only those that suspend (none here), which is most of the gap. The replies are
checked equal before timing."""
import asyncio
import logging
import traceback

from benchutil import Looped, same
from tarvo_core.agent.sensors.sensor import SensorSchema
from tarvo_core.decorators.readyguard import ensure_cls_is_initialized
from tarvo_core.networking.remote_perceptor.v2.sensingunit import PerceptorComponent
from tarvo_core.networking.remote_perceptor.v2.sensingworker import EventPerceptorProcessor
from tarvo_core.networking.streamhub import EventBase, EventMessage
from tarvo_core.utils import domaintools

_log = logging.getLogger("bench.sensingworker")
DEBUG = logging.DEBUG

SENSORS = [{"name": f"s{i}", "lambda_str": f"lambda obs: obs['v{i}']"} for i in range(8)]
OBS = {f"v{i}": float(i) for i in range(8)}


class Local:
    """A local perceptor that never suspends."""

    def __init__(self, name):
        self.name = name
        self.key = name + "_out"

    async def init(self):
        pass

    def is_remote(self):
        return False

    def get_name(self):
        return self.name

    async def perceive(self, obs_spec, obs):
        return {self.key: len(obs)}

    async def reset(self):
        pass


def _safe_keys(obj):
    if obj is None:
        return []
    if isinstance(obj, dict):
        return list(obj.keys())
    if isinstance(obj, list):
        return [f"<list[{len(obj)}]>"]
    if hasattr(obj, "keys"):
        return list(obj.keys())
    return [f"<{type(obj).__name__}>"]


@ensure_cls_is_initialized(exclude=["_init_perceptors", "_process_perceptor"])
class PyComponent:
    def __init__(self, perceptors, sensors):
        self.perceptors = list(perceptors)
        self.sensors = sensors
        self._is_initialized = False

    async def init(self):
        await self._init_perceptors()
        self._is_initialized = True

    async def _init_perceptors(self):
        for p in self.perceptors:
            await p.init()

    async def _process_perceptor(self, perceptor, obs_spec, tarvo_sensors, debug):
        impl = getattr(perceptor, "impl_cls", None)
        if isinstance(impl, str) and impl.startswith("http"):
            raise RuntimeError("unwrapped")
        try:
            output = await perceptor.perceive(obs_spec, tarvo_sensors)
            if debug:
                _log.debug("[PerceptorComponent] perceptor %s returned: type=%s, keys=%s",
                           perceptor.get_name(), type(output).__name__,
                           _safe_keys(output) if output is not None else None)
            return perceptor.get_name(), output, None
        except Exception as e:
            _log.error("[PerceptorComponent] Error processing perceptor %s: %s",
                       perceptor.get_name(), e, exc_info=True)
            return perceptor.get_name(), None, e

    async def perceive(self, obs, obs_spec=None):
        debug = _log.isEnabledFor(DEBUG)
        if debug:
            _log.debug("[PerceptorComponent] perceive input: obs type=%s, obs keys=%s, sensors "
                       "count=%s", type(obs).__name__, _safe_keys(obs), len(self.sensors))
        if self.sensors:
            tarvo_sensors = domaintools.map_sim_sensors_to_tarvo_sensors(
                obs, self.sensors, sim_sensors_spec=obs_spec)
            if debug:
                _log.debug("[PerceptorComponent] after sensor mapping: tarvo_sensors keys=%s",
                           list(tarvo_sensors.keys()) if isinstance(tarvo_sensors, dict) else "?")
        else:
            tarvo_sensors = dict(obs) if isinstance(obs, dict) else {}

        results = await asyncio.gather(
            *[self._process_perceptor(p, obs_spec, tarvo_sensors, debug) for p in self.perceptors],
            return_exceptions=True)
        for r in results:
            if isinstance(r, BaseException):
                _log.error("[PerceptorComponent] gather raised: %s", r, exc_info=r)
                continue
            name, output, error = r
            if error is not None or output is None or not isinstance(output, dict):
                continue
            for k, v in output.items():
                if k in tarvo_sensors:
                    raise Exception(f"Perceptor {name} has a key {k} that already exists")
                tarvo_sensors[k] = v
                if debug:
                    _log.debug("[PerceptorComponent] added %s=%s from perceptor %s", k, v, name)
        return tarvo_sensors


@ensure_cls_is_initialized
class PyWorker(EventBase):
    def __init__(self, unit):
        super().__init__()
        self.sensingunits = {"u": unit}
        self._current_episode_per_session = {}

    async def init(self):
        self._is_initialized = True

    async def _get_or_create_sensingunit(self, unique_id):
        if unique_id in self.sensingunits:
            return self.sensingunits[unique_id]
        raise KeyError(unique_id)

    async def process_message(self, message):
        try:
            request_data = message.data
            request_type = request_data.get("type", "perceive")
            if request_type in ("action_space_info_response", "sensor_space_info_response"):
                return None
            session_key = message.unique_id or message.correlation_id or "default"
            debug = _log.isEnabledFor(DEBUG)
            if debug:
                _log.debug("Processing message %s (type=%s, session=%s, correlation_id=%s)",
                           message.message_id, request_type, session_key, message.correlation_id)
            unit = await self._get_or_create_sensingunit(session_key)
            episode_id = request_data.get("episode_id")
            if episode_id:
                prev = self._current_episode_per_session.get(session_key)
                if prev is not None and prev != episode_id:
                    await unit.reset()
                self._current_episode_per_session[session_key] = episode_id
            if request_type == "step":
                result = request_data.get("result", {})
                sim_sensors = result.get("sim_sensors")
                if debug:
                    _log.debug("[PerceptorProcessor] step request: result keys=%s, sim_sensors "
                               "type=%s, sim_sensors keys=%s", _safe_keys(result),
                               type(sim_sensors).__name__ if sim_sensors is not None else None,
                               _safe_keys(sim_sensors) if sim_sensors is not None else None)
                if sim_sensors is None:
                    _log.warning("Step message missing sim_sensors, skipping perceptor processing")
                    return None
                step = request_data.get("episode_step", request_data.get("step_number"))
                response = await self._handle_perceive_request(
                    {"type": "perceive", "obs": sim_sensors, "episode_step": step}, message, unit)
                if response.get("type") == "error":
                    return response
                processed = response.get("result", {})
                if debug:
                    _log.debug("[PerceptorProcessor] step output sim_sensors keys: %s",
                               _safe_keys(processed))
                return {"type": "step",
                        "result": {"sim_sensors": processed,
                                   "sim_reward": result.get("sim_reward", 0.0),
                                   "sim_terminated": result.get("sim_terminated", False),
                                   "truncated": result.get("truncated", False),
                                   "info": result.get("info", {})},
                        "sim_id": request_data.get("sim_id"),
                        "episode_id": request_data.get("episode_id"),
                        "message_id": message.message_id,
                        "correlation_id": message.correlation_id,
                        "episode_step": request_data.get("episode_step",
                                                         request_data.get("step_number", 0))}
            return {"type": "error", "error": f"Unknown request type: {request_type}",
                    "message_id": message.message_id}
        except Exception as e:
            _log.error("Error processing message %s: %s", message.message_id, e)
            return {"type": "error", "error": str(e), "message_id": message.message_id}

    async def _handle_perceive_request(self, request_data, message, sensingunit):
        try:
            obs = request_data.get("obs")
            if obs is None:
                raise ValueError("obs is required for perceive request")
            debug = _log.isEnabledFor(DEBUG)
            if debug:
                input_keys = _safe_keys(obs)
                _log.debug("[PerceptorProcessor] perceive input keys: %s", input_keys)
            obs = await sensingunit.perceive(obs)
            if debug:
                output_keys = _safe_keys(obs)
                added = (sorted(set(output_keys) - set(input_keys))
                         if isinstance(obs, dict) else "?")
                _log.debug("[PerceptorProcessor] perceive output keys: %s (perceptor-added: %s)",
                           output_keys, added)
            reply = {"type": "perceive_response", "result": obs,
                     "message_id": message.message_id, "correlation_id": message.correlation_id,
                     "episode_step": request_data.get("episode_step",
                                                      request_data.get("step_number"))}
            if debug:
                _log.debug("Perceive request completed for message_id=%s correlation_id=%s "
                           "keys=%s", message.message_id, message.correlation_id,
                           list(obs.keys()) if isinstance(obs, dict) else type(obs))
            return reply
        except Exception as e:
            traceback.print_exc()
            _log.error("Error in perceive request message_id=%s correlation_id=%s: %s",
                       message.message_id, message.correlation_id, e)
            return {"type": "error", "error": str(e), "message_id": message.message_id}


_loop = asyncio.new_event_loop()
_sensors = [SensorSchema.from_json(dict(s)) for s in SENSORS]


def _perceptors():
    return [Local(f"p{i}") for i in range(3)]


_cpp_unit = PerceptorComponent(perceptors=_perceptors(), sensors=_sensors, unique_id="u")
_loop.run_until_complete(_cpp_unit.init())
_cpp_worker = EventPerceptorProcessor()
_loop.run_until_complete(_cpp_worker.init())
_cpp_worker.sensingunits["u"] = _cpp_unit
_py_unit = PyComponent(_perceptors(), _sensors)
_loop.run_until_complete(_py_unit.init())
_py_worker = PyWorker(_py_unit)
_loop.run_until_complete(_py_worker.init())

_msg = EventMessage(message_id="1-0", timestamp=0.0, unique_id="u", correlation_id="c",
                    data={"type": "step", "sim_id": "s", "episode_id": "e", "episode_step": 3,
                          "result": {"sim_sensors": OBS, "sim_reward": 1.0}})

_a = _loop.run_until_complete(_cpp_worker.process_message(_msg))
_b = _loop.run_until_complete(_py_worker.process_message(_msg))
assert _a["type"] == "step" and len(_a["result"]["sim_sensors"]) == 11
assert list(_a["result"]["sim_sensors"]) == list(_b["result"]["sim_sensors"]) and same(_a, _b)

CASES = [
    ("sensingworker step entry (8 mapped sensors, 3 local perceptors)",
     Looped(_cpp_worker.process_message, _msg, loop=_loop),
     Looped(_py_worker.process_message, _msg, loop=_loop)),
]
