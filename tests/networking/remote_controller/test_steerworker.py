"""EventControllerProcessor: construction and queries, component registry, dispatch and the
four handlers, and one run over a real redis-server."""
import asyncio
import json
import logging
import uuid

import pytest
import redis.asyncio as aredis

from skillkinds import Controller
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.networking.config.abilityrunframe import SkillProcessorContext
from tarvo_core.networking.remote_controller.v2 import steerworker
from tarvo_core.networking.streamhub import EventMessage

EventControllerProcessor = steerworker.EventControllerProcessor
LOG = "tarvo_core.networking.remote_controller.v2.steerworker"


class Comp:
    """Controller component with the calls the worker makes; records them in `calls`."""
    created = []

    def __init__(self, context):
        self.context, self.calls, self.fail = context, [], None
        self.controller = None
        Comp.created.append(self)

    async def init(self):
        self.calls.append(("init",))
        if self.fail == "init":
            raise ConnectionError("cannot start")

    def _op(name):
        async def op(self, *args):
            self.calls.append((name, args))
            if self.fail == name:
                raise RuntimeError(f"{name} broke")
            return {"compute_action": 3, "reset": None}.get(name, True)
        return op

    compute_action = _op("compute_action")
    compute_success_criteria = _op("compute_success_criteria")
    compute_termination = _op("compute_termination")
    reset = _op("reset")

    def get_controller_name(self):
        return "ctl"

    def is_initialized(self):
        return True


@pytest.fixture
def worker():
    Comp.created = []
    return EventControllerProcessor(SkillProcessorContext(skill=Skill("pid", Controller)), Comp)


@pytest.fixture
async def ready(worker):
    await worker.init()
    return worker


def msg(data, mid="1-0", cid=None, uid="u1"):
    return EventMessage(message_id=mid, timestamp=0.0, data=data, correlation_id=cid, unique_id=uid)


def err(text, mid="1-0"):
    return {"type": "error", "error": text, "message_id": mid}


def logs(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOG and (level is None or r.levelno == level)]


# ---- construction, guard, registry and queries -----------------------------------------------

def test_defaults_and_checks():
    ctx = SkillProcessorContext()
    w = EventControllerProcessor(ctx, Comp)
    assert (w.input_topic, w.output_topic, w.consumer_group, w.redis_url,
            w.processor_idle_timeout) == ("tarvo.controller.input", "tarvo.controller.output",
                                          "tarvo-controller-consumer-group",
                                          "redis://localhost:6379", 300)
    assert w.max_in_flight_messages == 256 and w.consumer_name.startswith("consumer-")
    assert (w.context, w.controller_components, w._current_episode) == (ctx, {}, None)
    assert EventControllerProcessor(ctx, Comp, processor_idle_timeout=2.9).processor_idle_timeout == 2
    for kw in ({"redis_url": None}, {"consumer_group": 1}, {"processor_idle_timeout": "3"}):
        with pytest.raises(TypeError):
            EventControllerProcessor(ctx, Comp, **kw)
    with pytest.raises(TypeError):
        EventControllerProcessor(ctx, Comp, max_in_flight_messages=3)


async def test_guard_registry_and_queries(worker, caplog):
    caplog.set_level(logging.INFO, LOG)
    with pytest.raises(Exception, match="'get_controller_count' is called before the instance"):
        worker.get_controller_count()
    assert await worker.reset() is None and worker.is_initialized() is True
    assert logs(caplog) == ["EventControllerProcessor initialized for controller: pid"]
    assert worker.get_name() == "EventControllerProcessor-pid"
    assert worker.get_controller_name() == "pid"
    assert worker.get_controller_isolation_info() == {}
    a = await worker._get_or_create_controller_component("a")
    assert await worker._get_or_create_controller_component("a") is a
    assert logs(caplog).count("Created new controller component for unique ID: a") == 1
    assert a.calls == [("init",)] and a.context is worker.context

    class Named:
        def get_name(self):
            return "inner"
    a.controller = Named()
    await worker._get_or_create_controller_component("b")
    assert worker.get_controller_count() == 2 and worker.get_controller_names() == ["ctl", "ctl"]
    assert worker.get_controller_isolation_info() == {
        "a": {"controller_name": "inner", "is_initialized": True},
        "b": {"controller_name": None, "is_initialized": True}}
    copy = worker.get_all_controller_components()
    copy.clear()
    assert worker.get_controller_component_for_unique_id("b") is Comp.created[1]
    assert worker.get_controller_component_for_unique_id("zz") is None
    with pytest.raises(TypeError):
        worker.get_controller_component_for_unique_id(None)
    assert await worker.is_compute_done() is False


async def test_reset_walks_a_snapshot(ready):
    a = await ready._get_or_create_controller_component("a")
    b = await ready._get_or_create_controller_component("b")

    async def reset_a():
        a.calls.append(("reset", ()))
        await ready._get_or_create_controller_component("c")
    a.reset = reset_a
    await ready.reset()
    assert b.calls[-1] == ("reset", ()) and ready.get_controller_count() == 3
    a.fail, b.calls = None, []

    async def boom():
        raise RuntimeError("x")
    a.reset = boom
    with pytest.raises(RuntimeError):
        await ready.reset()
    assert b.calls == []


async def test_failed_component_is_not_registered(ready):
    class Failing(Comp):
        def __init__(self, context):
            super().__init__(context)
            self.fail = "init"
    ready.controller_component_cls = Failing
    assert await ready.process_message(msg({"type": "reset"})) == err("cannot start")
    assert ready.get_controller_component_for_unique_id("u1") is None
    await ready.process_message(msg({"type": "reset"}))
    assert len(Comp.created) == 2


# ---- dispatch and handlers -------------------------------------------------------------------

@pytest.mark.parametrize("data, reply", [
    ({"transformed_sensors": {"x": 1}, "episode_step": 4},
     {"type": "compute_action_response", "result": 3, "message_id": "1-0", "correlation_id": "c",
      "episode_step": 4}),
    ({"type": "compute_action", "transformed_sensors": 0, "step_number": 5},
     {"type": "compute_action_response", "result": 3, "message_id": "1-0", "correlation_id": "c",
      "episode_step": 5}),
    ({"type": "compute_success_criteria", "transformed_sensors": {}, "action": 0,
      "episode_step": None, "step_number": 5},
     {"type": "compute_success_criteria_response", "result": True, "message_id": "1-0",
      "correlation_id": "c", "episode_step": None}),
    ({"type": "compute_termination", "transformed_sensors": [1], "action": [2]},
     {"type": "compute_termination_response", "result": True, "message_id": "1-0",
      "correlation_id": "c", "episode_step": None}),
    ({}, err("transformed_sensors is required for compute_action request")),
    ({"type": "compute_action", "transformed_sensors": None},
     err("transformed_sensors is required for compute_action request")),
    ({"type": "compute_termination"},
     err("transformed_sensors is required for compute_termination request")),
    ({"type": "compute_success_criteria", "transformed_sensors": 1},
     err("action is required for compute_success_criteria request")),
    ({"type": None}, err("Unknown request type: None")),
    ({"type": 7}, err("Unknown request type: 7")),
])
async def test_dispatch(ready, data, reply):
    assert await ready.process_message(msg(data, cid="c")) == reply
    assert ready.get_controller_component_for_unique_id("u1") is Comp.created[0]


async def test_component_calls_and_failures(ready, caplog):
    await ready.process_message(msg({"transformed_sensors": {"x": 1}}, uid=""))
    comp = ready.get_controller_component_for_unique_id("default")
    assert comp.calls[-1] == ("compute_action", ({"x": 1}, None))
    comp.fail = "compute_termination"
    r = await ready.process_message(msg({"type": "compute_termination", "transformed_sensors": 1,
                                         "action": 2}, uid=None))
    assert r == err("compute_termination broke")
    assert "Error in compute_termination request: compute_termination broke" in \
        logs(caplog, logging.ERROR)
    comp.compute_action = lambda s, a: 5  # not awaitable
    r = await ready.process_message(msg({"transformed_sensors": 1}, uid=None))
    assert r["type"] == "error" and "await" in r["error"]


async def test_reset_handler(ready):
    r = await ready.process_message(msg({"type": "reset"}, cid="ep-7"))
    assert r == {"type": "reset_response", "episode_id": "ep-7", "message_id": "1-0",
                 "correlation_id": "ep-7"}
    r = await ready.process_message(msg({"type": "reset"}, uid="other"))
    assert r["episode_id"].startswith("episode_") and r["correlation_id"] is None
    assert ready._current_episode == r["episode_id"]
    Comp.created[0].fail = "reset"
    assert await ready.process_message(msg({"type": "reset"}, cid="x")) == err("reset broke")
    assert ready._current_episode == r["episode_id"]


async def test_handler_refuses_dict_subclass(ready):
    class D(dict):
        pass
    comp = await ready._get_or_create_controller_component("u1")
    with pytest.raises(TypeError):
        ready._handle_compute_action_request(D(transformed_sensors=1), msg({}), comp)


async def test_not_initialised_skips(ready):
    ready._is_initialized, ready._is_initialized_counter = False, 2  # the guard lets it through
    assert await ready.process_message(msg({"transformed_sensors": 1})) is None
    assert ready.controller_components == {}


# ---- over a real redis-server ----------------------------------------------------------------

async def test_end_to_end_over_redis(redis_url):
    tag = uuid.uuid4().hex[:8]
    Comp.created = []
    w = EventControllerProcessor(SkillProcessorContext(skill=Skill("pid", Controller)), Comp,
                                 redis_url=redis_url, input_topic=f"in-{tag}",
                                 output_topic=f"out-{tag}", consumer_group=f"g-{tag}")
    client = aredis.from_url(redis_url)
    task = asyncio.create_task(w.start())
    try:
        while not w._is_running:
            await asyncio.sleep(0.01)
        requests = [({"type": "compute_action", "transformed_sensors": {"x": 1}}, "c1", "sim-1"),
                    ({"type": "reset"}, "c2", "sim-1"),
                    ({"type": "compute_action", "transformed_sensors": [0]}, "c3", "")]
        for data, cid, uid in requests:
            fields = {"data": json.dumps(data), "correlation_id": cid}
            if uid:
                fields["unique_id"] = uid
            await client.xadd(f"in-{tag}", fields)
        entries = []
        for _ in range(500):
            entries = await client.xrange(f"out-{tag}")
            if len(entries) == 3:
                break
            await asyncio.sleep(0.02)
        replies = [json.loads(f[b"data"]) for _, f in entries]
        assert [r["type"] for r in replies] == ["compute_action_response", "reset_response",
                                                "compute_action_response"]
        assert replies[0]["result"] == 3 and replies[1]["episode_id"] == "c2"
        assert entries[0][1][b"unique_id"] == b"sim-1" and b"unique_id" not in entries[2][1]
        assert list(w.controller_components) == ["sim-1", "default"]
    finally:
        await w.stop()
        await asyncio.wait_for(task, 10)
        await client.aclose()
