"""EventSkillProcessor: construction and queries, dispatch, reset and step, model update behind
the barrier, component creation, the shared schema bundle, space and sensor updates, and one run
over a real redis-server."""
import asyncio
import json
import logging
import uuid

import numpy as np
import pytest
import redis.asyncio as aredis

from skillkinds import Teacher
from tarvo_core import spaces
from tarvo_core.agent.agent import Agent
from tarvo_core.agent.sensors.sensor import Sensor, SensorSchema
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.networking.config.abilityrunframe import SkillProcessorContext
from tarvo_core.networking.remote_skill.v2 import abilityworker
from tarvo_core.networking.streamhub import EventMessage

EventSkillProcessor = abilityworker.EventSkillProcessor
LOG = "tarvo_core.networking.remote_skill.v2.abilityworker"
STEP7 = ("a", "sf", "obs", 1.0, False, False, False)
REFUSED = "Model update in progress; request not processed"


class Comp:
    """Component with the calls the worker makes; records them in `calls`."""
    created = []

    def __init__(self, context, observation_schema_bundle=None):
        self.context, self.bundle, self.calls = context, observation_schema_bundle, []
        self.step_result, self.done, self.gate = STEP7, False, None
        Comp.created.append(self)

    async def init(self):
        self.calls.append(("init",))

    async def reset(self):
        self.calls.append(("reset",))

    async def compute_step(self, **kw):
        self.calls.append(("compute_step", kw))
        if self.gate is not None:
            await self.gate.wait()
        if isinstance(self.step_result, BaseException):
            raise self.step_result
        return self.step_result

    def is_done(self):
        self.calls.append(("is_done",))
        return self.done

    async def update_model(self, uri):
        self.calls.append(("update_model", uri))

    async def set_observation_schema_bundle(self, bundle):
        self.bundle = bundle

    def get_name(self):
        return "comp-name"


@pytest.fixture
def skill():
    return Skill("pick", Teacher)


@pytest.fixture
def worker(skill):
    Comp.created = []
    return EventSkillProcessor(SkillProcessorContext(agent=Agent(), skill=skill), Comp)


@pytest.fixture
async def ready(worker):
    await worker.init()
    return worker


def msg(data, mid="1-0", cid=None, uid="u1"):
    return EventMessage(message_id=mid, timestamp=0.0, data=data, correlation_id=cid, unique_id=uid)


def step(**extra):
    return {"type": "step", "result": {"sim_sensors": {"x": 1}}, **extra}


def logs(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOG and (level is None or r.levelno == level)]


# ---- construction, guard and queries ---------------------------------------------------------

def test_defaults_and_assigned_group(skill, caplog):
    ctx = SkillProcessorContext(skill=skill)
    caplog.set_level(logging.DEBUG, LOG)
    w = EventSkillProcessor(ctx, Comp)
    assert (w.input_topic, w.output_topic, w.consumer_group, w.redis_url) == (
        "tarvo.skill.input", "tarvo.skill.output", "tarvo-skill-consumer-group",
        "redis://localhost:6379")
    assert (w.processor_idle_timeout, w.max_in_flight_messages, w.assigned_sim_id) == (300, 256, None)
    assert w.context is ctx and w.skill_processors == {} and w._is_initialized is False
    assert w._is_initialized_counter == 0 and w._is_updating_model is False
    assert isinstance(w._model_update_lock, asyncio.Lock)
    assert isinstance(w._active_processing_cond, asyncio.Condition)
    assert logs(caplog) == []
    w = EventSkillProcessor(ctx, Comp, assigned_sim_id="s1", processor_idle_timeout=2.9)
    assert w.consumer_group == "tarvo-skill-consumer-group-s1" and w.processor_idle_timeout == 2
    assert logs(caplog) == ["[EventSkillProcessor] Assigned to sim 's1', consumer group: "
                            "tarvo-skill-consumer-group-s1"]
    assert EventSkillProcessor(ctx, Comp, assigned_sim_id="").consumer_group == \
        "tarvo-skill-consumer-group"


@pytest.mark.parametrize("kw", [{"redis_url": None}, {"processor_idle_timeout": "5"},
                                {"input_topic": 3}, {"assigned_sim_id": 1}])
def test_constructor_refuses_wrong_types(skill, kw):
    with pytest.raises(TypeError):
        EventSkillProcessor(SkillProcessorContext(skill=skill), Comp, **kw)


async def test_guard_and_queries(worker, skill):
    with pytest.raises(Exception, match="'get_name' is called before the instance is initialized"):
        worker.get_name()
    assert await worker.is_compute_done() is False
    assert worker._is_initialized_counter == 1
    assert worker.get_name() == "pick" and worker.get_skill() is skill
    assert (worker.get_teacher(), worker.get_skill_sensor_space()) == (None, None)
    await worker.process_message(msg({"type": "reset"}, uid="a"))
    await worker.process_message(msg({"type": "reset"}, uid="b"))
    a, b = Comp.created
    assert worker.get_name() == "comp-name"
    copy = worker.get_all_skill_processors()
    copy.clear()
    assert list(worker.skill_processors) == ["a", "b"]
    assert worker.get_skill_processor_for_unique_id("b") is b
    with pytest.raises(TypeError):
        worker.get_skill_processor_for_unique_id(None)
    b.done = True
    assert worker.is_done() is True
    a.done = True
    a.calls.clear(), b.calls.clear()
    assert await worker.is_compute_done() is True and b.calls == []


async def test_reset_walks_a_snapshot_and_clears_counts(ready):
    for uid in ("a", "b"):
        await ready.process_message(msg({"type": "reset"}, uid=uid))
    a, b = Comp.created

    async def reset_a():
        a.calls.append(("reset",))
        await ready._get_or_create_skill_processor("c")   # registry grows meanwhile
    a.reset = reset_a
    await ready.reset()
    assert b.calls[-1] == ("reset",) and len(ready.skill_processors) == 3
    assert ready._episode_step_by_unique == {} and ready._current_episode_by_unique == {}
    assert set(ready._processing_locks) == {"a", "b"}

    async def boom():
        raise RuntimeError("x")
    a.reset = boom
    await ready.process_message(msg({"type": "reset"}, uid="a"))
    with pytest.raises(RuntimeError):
        await ready.reset()
    assert ready._episode_step_by_unique == {}  # a's own request failed before it set a count


# ---- dispatch --------------------------------------------------------------------------------

@pytest.mark.parametrize("data, reply, component", [
    ({}, None, False),
    ({"type": None}, None, False),
    ({"type": 7}, {"type": "error", "error": "Unknown request type: 7", "message_id": "1-0"}, True),
    ({"type": "error"}, None, True),
    ({"type": "sensor_space_info_response"}, None, True),
    ({"type": "reset"}, None, True),
])
async def test_dispatch_paths(ready, data, reply, component):
    assert await ready.process_message(msg(data)) == reply
    assert ("u1" in ready.skill_processors) is component
    assert ("u1" in ready._processing_locks) is component


async def test_not_initialised_skips(ready, caplog):
    ready._is_initialized, ready._is_initialized_counter = False, 2  # the guard lets it through
    assert await ready.process_message(msg(step())) is None
    assert ready.skill_processors == {}
    assert "EventSkillProcessor not initialized, skipping message" in logs(caplog, logging.WARNING)


async def test_error_type_logs_peer_text(ready, caplog):
    caplog.set_level(logging.DEBUG, LOG)
    await ready.process_message(msg({"type": "error"}))
    assert "[EventSkillProcessor] Received error message: Unknown error" in logs(caplog)


async def test_default_unique_id_and_connection_urls(ready):
    r = await ready.process_message(msg(step(connection_urls={"sim": "h:1"}), uid=None))
    assert r["connection_urls"] == {"sim": "h:1"} and "default" in ready.skill_processors
    assert Comp.created[0].context.connection_urls == {"sim": "h:1"}


async def test_failures_become_error_replies(ready):
    def bad_done():
        raise RuntimeError("done failed")
    await ready.process_message(msg({"type": "reset"}))
    Comp.created[0].is_done = bad_done
    r = await ready.process_message(msg(step()))
    assert r == {"type": "error", "error": "done failed", "message_id": "1-0"}
    assert ready._active_processing_count == 0 and not ready._processing_locks["u1"].locked()

    class Broken(Comp):
        async def init(self):
            raise ConnectionError("no way")
    ready.skill_processor_component_cls = Broken
    r = await ready.process_message(msg({"type": "reset"}, uid="z"))
    assert r == {"type": "error", "error": "no way", "message_id": "1-0"}
    assert "z" not in ready.skill_processors


# ---- reset and step --------------------------------------------------------------------------

async def test_step_reply_and_counters(ready, caplog):
    await ready.process_message(msg({"type": "reset"}, cid="ep-1"))
    assert ready._current_episode_by_unique == {"u1": "ep-1"}
    r1 = await ready.process_message(msg(step(sim_id="s", episode_id="e"), cid="c1"))
    assert list(r1) == ["type", "result", "sim_id", "episode_id", "connection_urls", "message_id",
                        "correlation_id", "episode_step", "done"]
    assert (r1["sim_id"], r1["episode_id"], r1["correlation_id"], r1["episode_step"],
            r1["done"]) == ("s", "e", "c1", 1, False)
    assert list(r1["result"]) == ["action", "top_selector_action", "sensors_filtered", "tarvo_obs",
                                  "teacher_reward", "teacher_success", "teacher_terminated",
                                  "truncated", "policy_observation", "observation_space_discovery"]
    assert r1["result"]["action"] == "a" and r1["result"]["top_selector_action"] is None
    assert (await ready.process_message(msg(step())))["episode_step"] == 2
    assert (await ready.process_message(msg(step(episode_step=None))))["episode_step"] is None
    comp = Comp.created[0]
    assert comp.calls[2] == ("compute_step", {"sim_sensors": {"x": 1}, "sim_reward": 0.0,
                                              "sim_terminated": False, "truncated": False,
                                              "info": {}, "previous_action": None})
    await ready.process_message(msg({"type": "reset"}))
    assert ready._episode_step_by_unique["u1"] == 0
    assert ready._current_episode_by_unique["u1"].startswith("episode_")


@pytest.mark.parametrize("request_data, result, error, count", [
    ({"type": "step"}, STEP7, "'result'", 0),
    ({"type": "step", "result": {}}, STEP7, "sim_sensors is required for step request", 0),
    ({"type": "step", "result": {"sim_sensors": None}}, STEP7,
     "sim_sensors is required for step request", 0),
    (step(), STEP7[:6], "not enough values to unpack (expected 7, got 6)", 0),
    (step(), {"tarvo_obs": 1}, "'action'", 1),
    (step(), None, "'NoneType' object has no attribute 'get'", 1),
    (step(), ValueError("model broke"), "model broke", 0),
])
async def test_step_failures(ready, request_data, result, error, count):
    await ready.process_message(msg({"type": "reset"}))
    Comp.created[0].step_result = result
    r = await ready.process_message(msg(request_data))
    assert r["type"] == "step"
    assert r["result"] == {"type": "error", "error": error, "message_id": "1-0"}
    assert ready._episode_step_by_unique["u1"] == count


async def test_mapping_result_passes_through(ready):
    await ready.process_message(msg({"type": "reset"}))
    Comp.created[0].step_result = {
        "action": [1], "top_selector_action": 2, "sensors_filtered": 3, "tarvo_obs": 4,
        "teacher_reward": 5, "teacher_success": 6, "teacher_terminated": 7, "truncated": 8,
        "policy_observation": 9, "extra": 0}
    r = await ready.process_message(msg(step()))
    assert list(r["result"].values()) == [[1], 2, 3, 4, 5, 6, 7, 8, 9, None]


async def test_reset_failure_is_the_reply(ready):
    await ready.process_message(msg(step()))

    async def boom():
        raise RuntimeError("reset failed")
    Comp.created[0].reset = boom
    r = await ready.process_message(msg({"type": "reset"}))
    assert r == {"type": "error", "error": "reset failed", "message_id": "1-0"}
    assert ready._episode_step_by_unique["u1"] == 1


# ---- model update ----------------------------------------------------------------------------

async def test_update_fan_out(ready, caplog):
    for uid in ("a", "b", "c"):
        await ready.process_message(msg({"type": "reset"}, uid=uid))
    a, b, c = Comp.created
    comps = ready.skill_processors

    class NoUpdate:
        def is_done(self):
            return False
    comps["b"] = NoUpdate()

    def plain(uri):
        return None
    c.update_model = plain
    r = await ready.process_message(msg({"type": "update_model", "model_uri": "m1"}))
    assert r == {"type": "error", "message_id": "1-0",
                 "error": "Failed to update 2 component(s): b: No update_model method; "
                          "c: object NoneType can't be used in 'await' expression"}
    assert a.calls[-1] == ("update_model", "m1")
    assert ready._last_model_update_uri is None and ready._is_updating_model is False
    assert ready._awaiting_first_step_after_model_update is False


@pytest.mark.parametrize("data, error", [
    ({"type": "update_model"}, "model_uri is required for update_model request"),
    ({"type": "update_model", "model_uri": None}, "model_uri is required for update_model request"),
    ({"type": "update_model", "model_uri": 5}, "incorrect type"),
])
async def test_update_refused(ready, data, error):
    await ready.process_message(msg({"type": "reset"}))
    r = await ready.process_message(msg(data))
    assert r["type"] == "error" and error in r["error"] and list(r) == ["type", "error", "message_id"]
    assert Comp.created[0].calls[-1] == ("reset",)
    assert ready._is_updating_model is False and ready._model_update_holds == 0


async def test_update_success_and_first_step_log(ready, caplog):
    caplog.set_level(logging.INFO, LOG)
    r = await ready.process_message(msg({"type": "update_model", "model_uri": ""}, cid="k"))
    assert r == {"type": "update_model_response", "status": "success", "model_uri": "",
                 "message_id": "1-0", "correlation_id": "k"}
    assert "[EventSkillProcessor] Applied new model weights to 0 skill processor(s)." in logs(caplog)
    await ready.process_message(msg({"type": "update_model", "model_uri": "https://m/2"}))
    await ready.process_message(msg(step()))
    await ready.process_message(msg(step()))
    first = [m for m in logs(caplog) if m.startswith("[EventSkillProcessor] First step")]
    assert first == ["[EventSkillProcessor] First step request received after model update "
                     "(unique_id=u1, episode_id=None, model_uri=https://m/2)."]
    # the component created after the update loaded it at creation
    assert Comp.created[0].calls[:2] == [("init",), ("update_model", "https://m/2")]


@pytest.mark.parametrize("uri, loads", [("http://h/m", True), ("HTTP://h/m", False),
                                        ("/nonexistent/model", False), (".", True)])
async def test_auto_load_at_creation(ready, uri, loads):
    ready._last_model_update_uri = uri
    await ready._get_or_create_skill_processor("u")
    assert (("update_model", uri) in Comp.created[0].calls) is loads


async def test_auto_load_failure_keeps_component(ready, caplog):
    class Failing(Comp):
        async def update_model(self, uri):
            raise OSError("unreachable")
    ready.skill_processor_component_cls = Failing
    ready._last_model_update_uri = "https://m"
    comp = await ready._get_or_create_skill_processor("u")
    assert ready.skill_processors["u"] is comp
    assert "[EventSkillProcessor] Failed to auto-load model: unreachable" in logs(caplog)


async def test_model_address_lines_are_masked(ready, caplog):
    caplog.set_level(logging.DEBUG, LOG)
    uri = "https://T0KEN@m/w.ckpt?X-Amz-Signature=S3CRET&v=1#access_token=FR4G"
    shown = "https://****@m/w.ckpt?X-Amz-Signature=****&v=1#access_token=****"
    await ready.process_message(msg({"type": "update_model", "model_uri": uri}))
    await ready.process_message(msg(step()))

    class Failing(Comp):
        async def update_model(self, uri):
            raise OSError(f"cannot fetch {uri}")
    ready.skill_processor_component_cls = Failing
    await ready._get_or_create_skill_processor("v")
    lines = logs(caplog)
    assert not any(s in line for line in lines for s in ("T0KEN", "S3CRET", "FR4G")), lines
    assert f"[EventSkillProcessor] Received new model weights update: model_uri={shown}" in lines
    assert f"[EventSkillProcessor] Failed to auto-load model: cannot fetch {shown}" in lines


# ---- the barrier with overlapping requests ---------------------------------------------------

async def test_update_waits_for_requests_in_progress(ready):
    await ready.process_message(msg({"type": "reset"}))
    comp = Comp.created[0]
    comp.gate, applying = asyncio.Event(), asyncio.Event()

    async def update_model(uri):
        comp.calls.append(("update_model", uri))
        await applying.wait()
    comp.update_model = update_model
    stepping = asyncio.create_task(ready.process_message(msg(step())))
    await asyncio.sleep(0)
    assert ready._active_processing_count == 1
    queued = asyncio.create_task(ready.process_message(msg(step(), mid="2-0")))  # waits for u1's lock
    await asyncio.sleep(0)
    update = asyncio.create_task(
        ready.process_message(msg({"type": "update_model", "model_uri": "m"})))
    await asyncio.sleep(0.01)
    assert ready._is_updating_model and not update.done()
    # refused while the update waits: an error reply, no count change, no component call
    assert await ready.process_message(msg(step(), uid="other")) == \
        {"type": "error", "error": REFUSED, "message_id": "1-0"}
    assert "other" not in ready.skill_processors
    comp.gate.set()
    assert (await stepping)["type"] == "step"
    # the queued request got the lock while the update held the barrier: refused there
    assert await queued == {"type": "error", "error": REFUSED, "message_id": "2-0"}
    applying.set()
    assert (await update)["status"] == "success"
    # the step finished before the model was applied
    names = [c[0] for c in comp.calls]
    assert names.index("is_done") < names.index("update_model")
    assert ready._is_updating_model is False and ready._active_processing_count == 0


async def test_overlapping_updates_keep_the_barrier_closed(ready):
    await ready.process_message(msg({"type": "reset"}))
    comp = Comp.created[0]
    gate = asyncio.Event()
    seen = []

    async def slow_update(uri):
        seen.append((uri, ready._is_updating_model))
        if uri == "first":
            await gate.wait()
    comp.update_model = slow_update
    first = asyncio.create_task(
        ready.process_message(msg({"type": "update_model", "model_uri": "first"})))
    await asyncio.sleep(0.01)
    second = asyncio.create_task(
        ready.process_message(msg({"type": "update_model", "model_uri": "second"})))
    # an invalid update during a valid one touches nothing
    bad = await ready.process_message(msg({"type": "update_model"}))
    assert bad["error"] == "model_uri is required for update_model request"
    assert ready._is_updating_model
    await asyncio.sleep(0.01)
    gate.set()
    await first
    assert ready._is_updating_model or second.done()
    r = await ready.process_message(msg(step()))
    assert r == {"type": "error", "error": REFUSED, "message_id": "1-0"} or second.done()
    assert (await second)["status"] == "success"
    assert seen == [("first", True), ("second", True)]
    assert ready._is_updating_model is False and ready._model_update_holds == 0
    assert (await ready.process_message(msg(step())))["type"] == "step"


async def test_cancelled_update_in_barrier_wait_releases_its_hold(ready):
    await ready.process_message(msg({"type": "reset"}))
    comp = Comp.created[0]
    comp.gate = asyncio.Event()
    stepping = asyncio.create_task(ready.process_message(msg(step())))
    await asyncio.sleep(0)
    update = asyncio.create_task(
        ready.process_message(msg({"type": "update_model", "model_uri": "m"})))
    await asyncio.sleep(0.01)
    update.cancel()
    with pytest.raises(asyncio.CancelledError):
        await update
    assert ready._is_updating_model is False and ready._model_update_holds == 0
    comp.gate.set()
    await stepping
    assert ready._active_processing_count == 0
    assert ("update_model", "m") not in comp.calls


async def test_cancelled_step_deregisters(ready):
    await ready.process_message(msg({"type": "reset"}))
    Comp.created[0].gate = asyncio.Event()
    stepping = asyncio.create_task(ready.process_message(msg(step())))
    await asyncio.sleep(0)
    stepping.cancel()
    with pytest.raises(asyncio.CancelledError):
        await stepping
    assert ready._active_processing_count == 0 and not ready._processing_locks["u1"].locked()


async def test_barrier_operations(ready):
    assert ready._get_processing_lock("default") is ready._get_processing_lock("default")
    assert await ready._try_begin_processing() is True
    assert await ready._try_begin_processing() is True
    await ready._end_processing()
    assert ready._active_processing_count == 1
    await ready._end_processing()
    await ready._end_processing()
    assert ready._active_processing_count == 0
    ready._is_updating_model = True
    assert await ready._try_begin_processing() is False and ready._active_processing_count == 0


# ---- component creation ----------------------------------------------------------------------

class CtxOnly:
    def __init__(self, context):
        self.context, self.calls = context, 0

    async def init(self):
        pass


class Kwargs:
    made = 0

    def __init__(self, context, **kw):
        Kwargs.made += 1
        if kw["observation_schema_bundle"] is None:
            raise TypeError("inside the constructor")

    async def init(self):
        pass


async def test_construction_follows_the_signature(ready):
    ready.skill_processor_component_cls = CtxOnly
    assert isinstance(await ready._get_or_create_skill_processor("a"), CtxOnly)
    # a TypeError from inside a class that takes the bundle propagates: no second construction
    ready.skill_processor_component_cls = Kwargs
    with pytest.raises(TypeError, match="inside the constructor"):
        await ready._get_or_create_skill_processor("b")
    assert Kwargs.made == 1 and "b" not in ready.skill_processors
    ready._shared_observation_schema_bundle = {"k": 1}
    await ready._get_or_create_skill_processor("b")
    assert Kwargs.made == 2


async def test_unreadable_signature_retries_with_context_alone(ready, monkeypatch):
    import inspect
    real = inspect.signature

    def unreadable(obj, *a, **kw):
        if obj is CtxOnly:
            raise ValueError("no signature")
        return real(obj, *a, **kw)
    monkeypatch.setattr(inspect, "signature", unreadable)
    ready.skill_processor_component_cls = CtxOnly
    comp = await ready._get_or_create_skill_processor("a")
    assert isinstance(comp, CtxOnly) and (await ready._get_or_create_skill_processor("a")) is comp


# ---- shared bundle and space/sensor updates --------------------------------------------------

SIM = {"type": "Dict", "order": ["x", "y"], "spaces": {
    "x": {"type": "Box", "low": [0.0], "high": [1.0], "shape": [1], "dtype": "float32"},
    "y": {"type": "Box", "low": [0.0, 0.0], "high": [1.0, 1.0], "shape": [2], "dtype": "float32"}}}


class PickY(Teacher):
    async def filtered_sensor_space(self):
        return ["y"]


class NotImplementedTeacher(Teacher):
    async def filtered_sensor_space(self):
        raise NotImplementedError("`filtered_sensor_space` method is not implemented")


@pytest.mark.parametrize("impl, action, keys, log", [
    (Teacher, None, ["x", "y"], None),
    (PickY, {"type": "Discrete", "n": 3}, ["y"], None),
    (NotImplementedTeacher, None, ["x", "y"], "not implemented"),
])
async def test_bundle_from_updates(impl, action, keys, log, caplog):
    caplog.set_level(logging.DEBUG, LOG)
    Comp.created = []
    w = EventSkillProcessor(SkillProcessorContext(agent=Agent(), skill=Skill("s", impl)), Comp)
    await w.init()
    await w.process_message(msg({"type": "reset"}))
    r = await w.process_message(msg({"type": "set_sensor_space", "sensor_space": SIM}, cid="c"))
    assert r == {"type": "set_sensor_space_response", "status": "success", "message_id": "1-0",
                 "correlation_id": "c"}
    assert w._shared_observation_schema_bundle is None and w._schema_sync_attempts == 1
    if action:
        await w.process_message(msg({"type": "set_action_space", "action_space": action}))
    r = await w.process_message(msg({"type": "set_sensors", "sensors": [{"name": "x"},
                                                                         {"name": "y"}]}))
    assert r["type"] == "set_sensors_response"
    assert all(isinstance(s, Sensor) for s in w.context.agent.sensors)
    bundle = w._shared_observation_schema_bundle
    assert list(bundle) == ["sim_sensor_space", "action_space", "filter_keys",
                            "quorvanel_sensor_space", "filtered_quorvanel_sensor_space",
                            "action_mask_space", "no_action_mask", "observation_space"]
    assert bundle["filter_keys"] == keys and Comp.created[0].bundle is bundle
    assert list(bundle["quorvanel_sensor_space"].spaces) == ["x", "y"]
    assert list(bundle["filtered_quorvanel_sensor_space"].spaces) == keys
    obs = bundle["observation_space"]
    if action:
        assert list(obs.spaces) == ["observation", "action_mask"]
        assert np.array_equal(bundle["no_action_mask"], np.ones(3, np.int8))
    else:
        assert list(obs.spaces) == ["observation"] and bundle["action_mask_space"] is None
    assert (log is None) or any(log in m for m in logs(caplog, logging.DEBUG)
                                if "filtered_sensor_space" in m)
    # a component created now receives the current bundle at construction
    await w.process_message(msg({"type": "reset"}, uid="later"))
    assert Comp.created[-1].bundle is bundle


@pytest.mark.parametrize("data, error", [
    ({"type": "set_sensor_space"}, "sensor_space is required for set_sensor_space request"),
    ({"type": "set_action_space", "action_space": None},
     "action_space is required for set_action_space request"),
    ({"type": "set_sensors"}, "sensors is required for set_sensors request"),
    ({"type": "set_sensors", "sensors": [{"name": "ok"}, {"description": "no name"}]}, "name"),
    ({"type": "set_sensors", "sensors": [{"name": "z", "lambda_str": "__import__('os')"}]},
     "lambda"),
])
async def test_set_requests_refused(ready, data, error):
    before = ready.context.agent.sensors
    r = await ready.process_message(msg(data))
    assert r["type"] == "error" and error in r["error"]
    assert ready._schema_sync_attempts == 0 and ready.context.agent.sensors is before


async def test_set_sensors_runs_the_lambdas_it_carries(ready, tmp_path):
    """Whoever writes a set_sensors request chooses code that the worker runs."""
    planted = tmp_path / "planted"
    code = f"lambda s: __import__('os').mkdir({str(planted)!r}) or s['x'] * 2"
    r = await ready.process_message(msg({"type": "set_sensors",
                                         "sensors": [{"name": "x", "lambda_str": code}]}))
    assert r["status"] == "success"
    (sensor,) = ready.context.agent.sensors
    assert sensor.lambda_str == code and not planted.exists()
    assert sensor.sense({"x": 3}) == 6 and planted.is_dir()


async def test_set_requests_served_during_an_update(ready):
    ready._is_updating_model = True
    r = await ready.process_message(msg({"type": "set_sensors", "sensors": []}))
    assert r["status"] == "success" and ready.context.agent.sensors == []
    assert (await ready.process_message(msg(step())))["error"] == REFUSED


# ---- over a real redis-server ----------------------------------------------------------------

async def test_end_to_end_over_redis(redis_url):
    tag = uuid.uuid4().hex[:8]

    class Discovering(Comp):
        async def compute_step(self, **kw):
            r = dict(zip(["action", "sensors_filtered", "tarvo_obs", "teacher_reward",
                          "teacher_success", "teacher_terminated", "truncated"], STEP7))
            r["action"] = np.int64(2)
            r["observation_space_discovery"] = {"filter_keys": ["x"]}
            self.calls.append(("compute_step", kw))
            return r
    Comp.created = []
    ctx = SkillProcessorContext(agent=Agent(), skill=Skill("pick", Teacher))
    w = EventSkillProcessor(ctx, Discovering, redis_url=redis_url, input_topic=f"in-{tag}",
                            output_topic=f"out-{tag}", consumer_group=f"g-{tag}")
    client = aredis.from_url(redis_url)
    pubsub = client.pubsub()
    await pubsub.subscribe("tarvo.observation_space.discovery")
    task = asyncio.create_task(w.start())
    try:
        while not w._is_running:
            await asyncio.sleep(0.01)
        requests = [
            {"type": "set_sensor_space", "sensor_space": SIM},
            {"type": "set_sensors", "sensors": [{"name": "x"}, {"name": "y"}]},
            {"type": "reset"},
            {"type": "step", "result": {"sim_sensors": {"x": [0.5]}}, "episode_id": "e1"},
            {"type": "update_model", "model_uri": "https://models/1"},
            {"type": "step", "result": {"sim_sensors": {"x": [0.5]}}},
        ]
        for i, data in enumerate(requests):
            await client.xadd(f"in-{tag}", {"data": json.dumps(data), "correlation_id": f"c{i}",
                                            "unique_id": "sim-1"})
        entries = []
        for _ in range(500):
            entries = await client.xrange(f"out-{tag}")
            if len(entries) == 5:
                break
            await asyncio.sleep(0.02)
        replies = [json.loads(f[b"data"]) for _, f in entries]
        assert [r["type"] for r in replies] == ["set_sensor_space_response", "set_sensors_response",
                                                "step", "update_model_response", "step"]
        assert [f[b"correlation_id"] for _, f in entries] == [b"c0", b"c1", b"c3", b"c4", b"c5"]
        assert replies[2]["result"]["action"] == 2 and replies[2]["episode_step"] == 1
        assert replies[4]["episode_step"] == 2
        comp = Comp.created[0]
        assert comp.bundle is w._shared_observation_schema_bundle is not None
        assert ("update_model", "https://models/1") in comp.calls
        got = None
        for _ in range(100):
            got = await pubsub.get_message(ignore_subscribe_messages=True, timeout=0.05)
            if got:
                break
        assert json.loads(got["data"]) == {
            "type": "observation_space_discovery", "skill_id": "sim-1", "episode_id": "e1",
            "correlation_id": "c3", "observation_space_info": {"filter_keys": ["x"]}}
    finally:
        await w.stop()
        await asyncio.wait_for(task, 10)
        await pubsub.aclose()
        await client.aclose()
