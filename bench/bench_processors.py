"""Step requests through the skill stream worker's dispatcher (per-unique-id lock, update barrier,
step handler, step reply) and compute_action requests through the controller stream worker,
awaited one after another on one event loop, against the same work written in Python.

Reference: both workers as EventBase subclasses with `async def` methods under the same
initialisation guard, the lock per unique id and the update barrier as asyncio's Lock and
Condition, debug records and the debug clock read only when debug is on, a 7-tuple step result
unpacked in one statement. The replies are checked equal before timing."""
import asyncio
import logging

from benchutil import Looped, same
from tarvo_core.decorators.readyguard import ensure_cls_is_initialized
from tarvo_core.networking.config.abilityrunframe import SkillProcessorContext
from tarvo_core.networking.remote_controller.v2.steerworker import EventControllerProcessor
from tarvo_core.networking.remote_skill.v2.abilityworker import EventSkillProcessor
from tarvo_core.networking.streamhub import EventBase, EventMessage
from tarvo_core.utils.logger import get_logger

logger = get_logger("bench.processors")  # debug off
DEBUG = logging.DEBUG


class _Component:
    """Non-suspending skill component returning a 7-tuple."""
    _result = ([0.1, 0.2], {"x": 1.0}, [0.5, 0.5], 1.0, False, False, False)

    async def compute_step(self, sim_sensors, sim_reward, sim_terminated, truncated, info,
                           previous_action):
        return self._result

    def is_done(self):
        return False


class _Controller:
    async def compute_action(self, transformed_sensors, action):
        return 1


@ensure_cls_is_initialized
class _PySkillWorker(EventBase):
    """Dispatch of a per-unique-id request, the barrier and the step handler, in Python."""

    def __init__(self, context):
        super().__init__(input_topic="tarvo.skill.input", output_topic="tarvo.skill.output")
        self.context = context
        self.skill_processors = {}
        self._is_initialized = False
        self._current_episode_by_unique = {}
        self._episode_step_by_unique = {}
        self._processing_locks = {}
        self._model_update_lock = asyncio.Lock()
        self._is_updating_model = False
        self._active_processing_count = 0
        self._active_processing_cond = asyncio.Condition()
        self._awaiting_first_step_after_model_update = False
        self._last_model_update_uri = None

    async def init(self):
        self._is_initialized = True

    def _get_processing_lock(self, unique_id):
        lock = self._processing_locks.get(unique_id)
        if lock is None:
            lock = asyncio.Lock()
            self._processing_locks[unique_id] = lock
        return lock

    async def _try_begin_processing(self):
        async with self._active_processing_cond:
            if self._is_updating_model:
                return False
            self._active_processing_count += 1
            return True

    async def _end_processing(self):
        async with self._active_processing_cond:
            self._active_processing_count = max(self._active_processing_count - 1, 0)
            if self._active_processing_count == 0:
                self._active_processing_cond.notify_all()

    async def _get_or_create_skill_processor(self, unique_id):
        if logger.isEnabledFor(DEBUG):
            logger.debug("[EventSkillProcessor] _get_or_create_skill_processor called for "
                         "unique_id=%s", unique_id)
            logger.debug("[EventSkillProcessor] Current skill_processors count: %s",
                         len(self.skill_processors))
            if unique_id in self.skill_processors:
                logger.debug("[EventSkillProcessor] Reusing existing skill processor for unique "
                             "ID: %s", unique_id)
        return self.skill_processors[unique_id]

    async def process_message(self, message):
        try:
            debug = logger.isEnabledFor(DEBUG)
            if debug:
                logger.debug("[EventSkillProcessor] Processing message: id=%s, unique_id=%s",
                             message.message_id, message.unique_id)
            if not self._is_initialized:
                logger.warning("EventSkillProcessor not initialized, skipping message")
                return None
            request_data = message.data
            request_type = request_data.get("type")
            if request_type is None:
                return None
            if debug:
                logger.debug("[EventSkillProcessor] Message type: %s, unique_id=%s",
                             request_type, message.unique_id)
            if request_type == "update_model":
                return None
            if self._is_updating_model:
                return {"type": "error", "error": "Model update in progress; request not processed",
                        "message_id": message.message_id}
            unique_id = message.unique_id or "default"
            urls = request_data.get("connection_urls") or {}
            if urls:
                self.context.connection_urls.update(urls)
            async with self._get_processing_lock(unique_id):
                if not await self._try_begin_processing():
                    return {"type": "error",
                            "error": "Model update in progress; request not processed",
                            "message_id": message.message_id}
                try:
                    if debug:
                        logger.debug("[EventSkillProcessor] Using unique_id: %s", unique_id)
                    component = await self._get_or_create_skill_processor(unique_id)
                    if request_type == "step":
                        if debug:
                            logger.debug("[EventSkillProcessor] Handling step request for "
                                         "unique_id=%s", unique_id)
                        result = await self._handle_step_request(request_data, message, component,
                                                                 unique_id)
                        if debug:
                            logger.debug("[EventSkillProcessor] Step request processed for "
                                         "unique_id=%s", unique_id)
                        return {
                            "type": "step", "result": result,
                            "sim_id": request_data.get("sim_id"),
                            "episode_id": request_data.get("episode_id"),
                            "connection_urls": request_data.get("connection_urls"),
                            "message_id": message.message_id,
                            "correlation_id": message.correlation_id,
                            "episode_step": request_data["episode_step"]
                            if "episode_step" in request_data
                            else self._episode_step_by_unique.get(unique_id, 0),
                            "done": component.is_done(),
                        }
                    return None
                finally:
                    await self._end_processing()
        except Exception as e:
            logger.error(f"Error processing message {message.message_id}: {e}")
            return {"type": "error", "error": str(e), "message_id": message.message_id}

    async def _handle_step_request(self, request_data, message, skill_processor, unique_id):
        if type(request_data) is not dict or type(unique_id) is not str:
            raise TypeError("request_data / unique_id")
        try:
            debug = logger.isEnabledFor(DEBUG)
            if debug:
                loop = asyncio.get_running_loop()
                start = loop.time()
            if self._awaiting_first_step_after_model_update:
                self._awaiting_first_step_after_model_update = False
            result = request_data["result"]
            sim_sensors = result.get("sim_sensors")
            sim_reward = result.get("sim_reward", 0.0)
            sim_terminated = result.get("sim_terminated", False)
            truncated = result.get("truncated", False)
            info = result.get("info", {})
            previous_action = result.get("action")
            if sim_sensors is None:
                raise ValueError("sim_sensors is required for step request")
            step_result = await skill_processor.compute_step(
                sim_sensors=sim_sensors, sim_reward=sim_reward, sim_terminated=sim_terminated,
                truncated=truncated, info=info, previous_action=previous_action)
            self._episode_step_by_unique[unique_id] = \
                self._episode_step_by_unique.get(unique_id, 0) + 1
            if debug:
                logger.debug("[EventSkillProcessor] step compute done (unique_id=%s "
                             "episode_id=%s step=%s elapsed=%.3fs)", unique_id,
                             request_data.get("episode_id"),
                             request_data.get("episode_step", request_data.get("step_number")),
                             loop.time() - start)
            if isinstance(step_result, tuple):  # the seven values in order, no optional ones
                (action, sensors_filtered, tarvo_obs, teacher_reward, teacher_success,
                 teacher_terminated, truncated_out) = step_result
                return {"action": action, "top_selector_action": None,
                        "sensors_filtered": sensors_filtered, "tarvo_obs": tarvo_obs,
                        "teacher_reward": teacher_reward, "teacher_success": teacher_success,
                        "teacher_terminated": teacher_terminated, "truncated": truncated_out,
                        "policy_observation": None, "observation_space_discovery": None}
            discovery = step_result.get("observation_space_discovery")
            return {
                "action": step_result["action"],
                "top_selector_action": step_result.get("top_selector_action"),
                "sensors_filtered": step_result["sensors_filtered"],
                "tarvo_obs": step_result["tarvo_obs"],
                "teacher_reward": step_result["teacher_reward"],
                "teacher_success": step_result["teacher_success"],
                "teacher_terminated": step_result["teacher_terminated"],
                "truncated": step_result["truncated"],
                "policy_observation": step_result.get("policy_observation"),
                "observation_space_discovery": discovery,
            }
        except Exception as e:
            logger.error(f"Error in step request: {e}")
            return {"type": "error", "error": str(e), "message_id": message.message_id}


@ensure_cls_is_initialized
class _PyControllerWorker(EventBase):
    """Dispatch and the compute_action handler, in Python."""

    def __init__(self, context):
        super().__init__(input_topic="tarvo.controller.input",
                         output_topic="tarvo.controller.output")
        self.context = context
        self.controller_components = {}
        self._is_initialized = False
        self._current_episode = None

    async def init(self):
        self._is_initialized = True

    async def _get_or_create_controller_component(self, unique_id):
        if type(unique_id) is not str:
            raise TypeError("unique_id")
        return self.controller_components[unique_id]

    async def process_message(self, message):
        try:
            if not self._is_initialized:
                logger.warning("EventControllerProcessor not initialized, skipping message")
                return None
            unique_id = message.unique_id or "default"
            component = await self._get_or_create_controller_component(unique_id)
            request_data = message.data
            request_type = request_data.get("type", "compute_action")
            if request_type == "compute_action":
                return await self._handle_compute_action_request(request_data, message, component)
            logger.warning(f"Unknown request type: {request_type}")
            return {"type": "error", "error": f"Unknown request type: {request_type}",
                    "message_id": message.message_id}
        except Exception as e:
            logger.error(f"Error processing message {message.message_id}: {e}")
            return {"type": "error", "error": str(e), "message_id": message.message_id}

    async def _handle_compute_action_request(self, request_data, message, controller_component):
        if type(request_data) is not dict:
            raise TypeError("request_data")
        try:
            transformed_sensors = request_data.get("transformed_sensors")
            action = request_data.get("action")
            if transformed_sensors is None:
                raise ValueError("transformed_sensors is required for compute_action request")
            result = await controller_component.compute_action(transformed_sensors, action)
            return {"type": "compute_action_response", "result": result,
                    "message_id": message.message_id, "correlation_id": message.correlation_id,
                    "episode_step": request_data["episode_step"] if "episode_step" in request_data
                    else request_data.get("step_number")}
        except Exception as e:
            logger.error(f"Error in compute_action request: {e}")
            return {"type": "error", "error": str(e), "message_id": message.message_id}


_loop = asyncio.new_event_loop()
_context = SkillProcessorContext()


class _Skill:
    def get_name(self):
        return "bench"


_context.skill = _Skill()  # fields are plain attributes after construction


def _ready(w, registry):
    _loop.run_until_complete(w.init())
    getattr(w, registry)["u1"] = _Component() if registry == "skill_processors" else _Controller()
    return w


_skill_cpp = _ready(EventSkillProcessor(_context, _Component), "skill_processors")
_skill_py = _ready(_PySkillWorker(_context), "skill_processors")
_ctl_cpp = _ready(EventControllerProcessor(_context, _Controller), "controller_components")
_ctl_py = _ready(_PyControllerWorker(_context), "controller_components")

_step = EventMessage(message_id="1-0", timestamp=0.0, correlation_id="c", unique_id="u1",
                     data={"type": "step", "episode_id": "e", "sim_id": "s",
                           "result": {"sim_sensors": {"x": [1.0]}, "sim_reward": 0.5,
                                      "action": 1}})
_action = EventMessage(message_id="1-0", timestamp=0.0, correlation_id="c", unique_id="u1",
                       data={"type": "compute_action", "transformed_sensors": {"x": 1.0},
                             "action": None, "episode_step": 3})


_a, _b = _loop.run_until_complete(_skill_cpp.process_message(_step)), \
    _loop.run_until_complete(_skill_py.process_message(_step))
assert same(_a, _b), (_a, _b)
assert same(_loop.run_until_complete(_ctl_cpp.process_message(_action)),
            _loop.run_until_complete(_ctl_py.process_message(_action)))

CASES = [
    ("abilityworker step request", Looped(_skill_cpp.process_message, _step, loop=_loop),
     Looped(_skill_py.process_message, _step, loop=_loop)),
    ("steerworker compute_action request", Looped(_ctl_cpp.process_message, _action, loop=_loop),
     Looped(_ctl_py.process_message, _action, loop=_loop)),
]
