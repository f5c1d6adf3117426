"""The perceptor stream worker: construction, component registry, requests and replies."""
import asyncio
import json
import re
import threading

import pytest
import redis.asyncio as aioredis

from tarvo_core.agent.perceptor import PerceptorSchema
from tarvo_core.networking.remote_perceptor.v2 import sensingworker
from tarvo_core.networking.remote_perceptor.v2.sensingworker import (EventPerceptorProcessor,
                                                                     _safe_keys)
from tarvo_core.networking.streamhub import EventMessage

LOGGER = "tarvo_core.networking.remote_perceptor.v2.sensingworker"
GUARD_ERROR = "' is called before the instance is initialized, call `init()` first."


class Unit:
    """Stands in for PerceptorComponent: adds {"p": 1} to a dict observation."""
    made = []

    def __init__(self, sensingbodys, sensors, unique_id, connection_urls, scale_via_cluster):
        self.unique_id, self.connection_urls = unique_id, connection_urls
        self.sensingbodys, self.sensors = sensingbodys, sensors
        self.resets, self.cleanups, self.fail_perceive = 0, 0, None
        self.names = ["alpha", "beta"]
        Unit.made.append(self)

    async def init(self):
        if self.unique_id.startswith("bad"):
            raise RuntimeError("init failed")
        await asyncio.sleep(0.01)

    async def perceive(self, obs):
        if self.fail_perceive:
            raise self.fail_perceive
        return {**obs, "p": 1}

    async def reset(self):
        self.resets += 1

    async def cleanup_remote_containers(self):
        self.cleanups += 1

    def get_perceptor_count(self):
        return len(self.names)

    def get_perceptor_names(self):
        return list(self.names)


@pytest.fixture
def units(monkeypatch):
    Unit.made = []
    monkeypatch.setattr(sensingworker, "PerceptorComponent", Unit)
    return Unit.made


async def worker(**kw):
    w = EventPerceptorProcessor(**kw)
    await w.init()
    return w


def msg(data, unique_id=None, correlation_id=None, mid="1-0"):
    return EventMessage(message_id=mid, timestamp=0.0, data=data, unique_id=unique_id,
                        correlation_id=correlation_id)


def test_defaults_and_construction(log_lines):
    lines = log_lines(LOGGER)
    w = EventPerceptorProcessor()
    assert (w.redis_url, w.input_topic, w.output_topic, w.consumer_group) == (
        "redis://localhost:6379", "tarvo.perceptor.input", "tarvo.perceptor.output",
        "tarvo-perceptor-consumer-group")
    assert w.processor_idle_timeout == 300 and w.max_in_flight_messages is None
    assert (w.sensors, w.sensingbodys, w.connection_urls, w.sensingunits) == ([], [], {}, {})
    assert w.scale_via_cluster is False and lines() == []
    bodies = [PerceptorSchema(name="a")]
    urls = {"sim": "x"}
    w = EventPerceptorProcessor(sensors=[{"name": "s", "lambda": "lambda o: o['v']"}],
                                sensingbodys=bodies, assigned_sim_id="7", connection_urls=urls,
                                processor_idle_timeout=12.9, max_in_flight_messages=256,
                                scale_via_cluster="yes")
    urls["sim"] = "y"
    assert w.consumer_group == "tarvo-perceptor-consumer-group-7" and w.sensingbodys is bodies
    assert w.connection_urls == {"sim": "x"} and w.processor_idle_timeout == 12
    assert w.sensors[0].name == "s" and w.sensors[0].lambda_str == "lambda o: o['v']"
    assert w.max_in_flight_messages == 256 and w.scale_via_cluster is True
    assert lines() == ["[EventPerceptorProcessor] Assigned to sim '7', consumer group: "
                       "tarvo-perceptor-consumer-group-7"]
    assert EventPerceptorProcessor(assigned_sim_id="").consumer_group.endswith("group")


@pytest.mark.parametrize("kw, name", [
    ({"sensors": "x"}, "sensors"), ({"sensingbodys": {}}, "sensingbodys"),
    ({"redis_url": None}, "redis_url"), ({"consumer_name": 3}, "consumer_name"),
    ({"processor_idle_timeout": "5"}, "processor_idle_timeout"),
    ({"assigned_sim_id": 7}, "assigned_sim_id"), ({"connection_urls": []}, "connection_urls"),
    ({"max_in_flight_messages": "1"}, "max_in_flight_messages"),
])
def test_constructor_type_checks(kw, name):
    with pytest.raises(TypeError, match=name):
        EventPerceptorProcessor(**kw)


def test_bad_sensor_definition_fails_construction():
    with pytest.raises(ValueError):
        EventPerceptorProcessor(sensors=["{not json"])


async def test_guard_before_init(log_lines):
    lines = log_lines(LOGGER)
    w = EventPerceptorProcessor()
    for op in ("get_name", "is_initialized"):
        with pytest.raises(Exception, match=re.escape("'" + op + GUARD_ERROR)):
            getattr(w, op)()
    await w.reset()
    assert lines() == ["EventPerceptorProcessor initialized with 0 perceptors"]
    assert w.is_initialized() is True and w.get_name() == "EventPerceptorProcessor"
    assert await w.is_compute_done() is False


async def test_get_or_create_once_and_failure_retry(units, log_lines):
    lines = log_lines(LOGGER)
    w = await worker(sensingbodys=[PerceptorSchema(name="a")], connection_urls={"k": "v"},
                     scale_via_cluster=True)
    a = await w._get_or_create_sensingunit("s1")
    assert await w._get_or_create_sensingunit("s1") is a and len(units) == 1
    assert a.connection_urls is w.connection_urls and a.sensingbodys is w.sensingbodys
    assert lines().count("Created perceptor component for unique_id=s1") == 1
    for _ in range(2):
        with pytest.raises(RuntimeError, match="init failed"):
            await w._get_or_create_sensingunit("bad")
    assert "bad" not in w.sensingunits and len(units) == 3
    assert w._sensingunit_lock.acquire(blocking=False)
    w._sensingunit_lock.release()
    with pytest.raises(TypeError, match="unique_id"):
        await w._get_or_create_sensingunit(5)
    with pytest.raises(TypeError, match="unique_id"):
        w.get_sensingunit_for_unique_id(None)
    assert w.get_sensingunit_for_unique_id("none") is None and "none" not in w.sensingunits


async def test_concurrent_creation_one_component_loop_not_blocked(units):
    w = await worker()
    ticks = []

    async def ticker():
        for _ in range(5):
            ticks.append(1)
            await asyncio.sleep(0.001)

    got = await asyncio.gather(*(w._get_or_create_sensingunit("k") for _ in range(4)), ticker())
    assert len(units) == 1 and all(g is units[0] for g in got[:4]) and len(ticks) == 5

    # A caller on another thread with its own loop waits for the creator, then shares it.
    other = []
    started = threading.Event()

    def in_thread():
        started.set()
        other.append(asyncio.run(w._get_or_create_sensingunit("t")))

    task = asyncio.ensure_future(w._get_or_create_sensingunit("t"))
    await asyncio.sleep(0)
    th = threading.Thread(target=in_thread)
    th.start()
    mine = await task
    await asyncio.get_running_loop().run_in_executor(None, th.join)
    assert other == [mine] and len(units) == 2


async def test_accessors_reset_and_cleanup(units):
    w = await worker()
    assert (w.get_perceptor_count(), w.get_perceptor_names(), w.get_unique_perceptor_names(),
            w.get_perceptor_isolation_info()) == (0, [], [], {})
    await w.reset()
    await w.stop_processor()
    for key in ("s1", "s2"):
        await w._get_or_create_sensingunit(key)
    assert w.get_perceptor_names() == ["alpha", "beta", "alpha", "beta"]
    assert w.get_perceptor_count() == 4 and sorted(w.get_unique_perceptor_names()) == ["alpha", "beta"]
    assert w.get_perceptor_isolation_info() == {
        k: {"perceptor_count": 2, "perceptor_names": ["alpha", "beta"]} for k in ("s1", "s2")}
    copy = w.get_all_sensingunits()
    copy.clear()
    assert len(w.sensingunits) == 2
    await w.reset()
    await w.stop_processor()
    assert [(u.resets, u.cleanups) for u in units] == [(1, 1), (1, 1)]
    assert await w.is_compute_done() is False


# ---- requests and replies -------------------------------------------------------------------

async def test_ignored_and_unknown_types(units, log_lines):
    lines = log_lines(LOGGER)
    w = await worker()
    lines_before = len(lines())
    for t in ("action_space_info_response", "sensor_space_info_response"):
        assert await w.process_message(msg({"type": t, "episode_id": "e"}, "u")) is None
    assert units == [] and w._current_episode_per_session == {} and len(lines()) == lines_before
    assert await w.process_message(msg({"type": "foo"}, "u")) == {
        "type": "error", "error": "Unknown request type: foo", "message_id": "1-0"}
    assert "Unknown request type: foo" in lines("WARNING") and "u" in w.sensingunits
    assert (await w.process_message(msg({"type": None})))["error"] == "Unknown request type: None"


@pytest.mark.parametrize("uid, cid, session, reset_key", [
    ("u", "c", "u", "c"), (None, "c", "c", "c"), ("", "c", "c", "c"), (None, None, "default", "default"),
])
async def test_session_keys(units, uid, cid, session, reset_key):
    w = await worker()
    reply = await w.process_message(msg({"type": "reset", "episode_id": "e1"}, uid, cid))
    assert list(w.sensingunits) == [session]
    assert w._current_episode_per_session[reset_key] == "e1"
    assert list(reply) == ["type", "sim_id", "episode_id", "message_id", "correlation_id"]


async def test_perceive_replies(units, capsys):
    w = await worker()
    reply = await w.process_message(msg({"obs": {"a": 1}, "step_number": 4}, "u", "c"))
    assert reply == {"type": "perceive_response", "result": {"a": 1, "p": 1},
                     "message_id": "1-0", "correlation_id": "c", "episode_step": 4}
    assert list(reply) == ["type", "result", "message_id", "correlation_id", "episode_step"]
    r = await w.process_message(msg({"type": "perceive", "obs": {}, "episode_step": None,
                                     "step_number": 3}))
    assert r["episode_step"] is None and r["result"] == {"p": 1}
    for data in ({"type": "perceive"}, {"obs": None}):
        assert await w.process_message(msg(data)) == {
            "type": "error", "error": "obs is required for perceive request", "message_id": "1-0"}
    assert "obs is required for perceive request" in capsys.readouterr().out


async def test_episode_tracking(units, log_lines):
    lines = log_lines(LOGGER)
    w = await worker()
    for ep in ("e1", "e1", 0, "", None):
        await w.process_message(msg({"obs": {}, "episode_id": ep}, "u"))
    unit = units[0]
    assert unit.resets == 0 and w._current_episode_per_session == {"u": "e1"}
    await w.process_message(msg({"obs": {}, "episode_id": "e2"}, "u"))
    assert unit.resets == 1 and w._current_episode_per_session == {"u": "e2"}
    assert "New episode detected on session u: e1 → e2, resetting perceptor" in lines()
    reply = await w.process_message(msg({"type": "reset", "episode_id": "e3", "sim_id": 9}, "u"))
    assert unit.resets == 3 and reply["episode_id"] == "e3" and reply["sim_id"] == 9
    reply = await w.process_message(msg({"type": "reset"}, "u"))
    assert re.fullmatch(r"episode_\d+", reply["episode_id"]) and reply["sim_id"] is None
    assert w._current_episode_per_session["u"] == reply["episode_id"]


async def test_failed_episode_reset_is_retried(units):
    w = await worker()
    await w.process_message(msg({"obs": {}, "episode_id": "e1"}, "u"))

    async def broken():
        raise RuntimeError("reset broke")
    units[0].reset = broken
    reply = await w.process_message(msg({"obs": {}, "episode_id": "e2"}, "u"))
    assert reply == {"type": "error", "error": "reset broke", "message_id": "1-0"}
    assert w._current_episode_per_session["u"] == "e1"


async def test_step_path(units):
    w = await worker()
    data = {"type": "step", "sim_id": "s", "episode_id": "e",
            "result": {"sim_sensors": {"a": 1}, "action": 1}}
    reply = await w.process_message(msg(data, correlation_id="c"))
    assert reply == {"type": "step",
                     "result": {"sim_sensors": {"a": 1, "p": 1}, "sim_reward": 0.0,
                                "sim_terminated": False, "truncated": False, "info": {}},
                     "sim_id": "s", "episode_id": "e", "message_id": "1-0",
                     "correlation_id": "c", "episode_step": 0}
    assert list(reply["result"]) == ["sim_sensors", "sim_reward", "sim_terminated", "truncated",
                                     "info"]
    full = {"sim_sensors": {}, "sim_reward": 2.5, "sim_terminated": True, "truncated": True,
            "info": {"i": 1}}
    reply = await w.process_message(msg({"type": "step", "result": full, "episode_step": None}))
    assert reply["result"] == {**full, "sim_sensors": {"p": 1}} and reply["episode_step"] is None
    assert reply["sim_id"] is None and reply["episode_id"] is None


@pytest.mark.parametrize("data", [{"type": "step"}, {"type": "step", "result": {"x": 1}},
                                  {"type": "step", "result": {"sim_sensors": None}}])
async def test_step_without_sensors_gives_no_reply(units, data, log_lines):
    lines = log_lines(LOGGER)
    w = await worker()
    assert await w.process_message(msg(data)) is None
    assert lines("WARNING") == ["Step message missing sim_sensors, skipping perceptor processing"]


async def test_step_with_failed_perceive_answers_the_error(units, log_lines, capsys):
    lines = log_lines(LOGGER)
    w = await worker()
    await w.process_message(msg({"obs": {}}, "u"))
    units[0].fail_perceive = RuntimeError("perceptor down")
    reply = await w.process_message(msg({"type": "step", "result": {"sim_sensors": {"a": 1}}},
                                        "u", "c"))
    assert reply == {"type": "error", "error": "perceptor down", "message_id": "1-0"}
    assert "Error in perceive request message_id=1-0 correlation_id=c: perceptor down" in lines()
    assert "RuntimeError: perceptor down" in capsys.readouterr().out


async def test_dispatcher_errors(units, log_lines):
    lines = log_lines(LOGGER)
    w = await worker()
    reply = await w.process_message(msg({"type": "step", "result": None}, "u", "c"))
    assert reply["type"] == "error" and reply["message_id"] == "1-0"
    assert lines("ERROR")[-1].startswith("Error processing message 1-0 (unique_id=u, "
                                         "correlation_id=c): ")
    reply = await w.process_message(msg({"obs": {}}, "bad-session"))
    assert reply == {"type": "error", "error": "init failed", "message_id": "1-0"}

    async def deep(obs):
        raise RecursionError("too deep")
    w.sensingunits["u"].perceive = deep
    reply = await w.process_message(msg({"type": "step", "result": {"sim_sensors": {}}}, "u"))
    assert reply["error"] == "too deep"
    with pytest.raises(TypeError, match="request_data"):
        await w._handle_reset_request([], msg({}), units[0])


def test_safe_keys_shared():
    assert _safe_keys({"a": 1, "b": 2}) == ["a", "b"] and _safe_keys([1, 2, 3]) == ["<list[3]>"]
    assert _safe_keys(None) == [] and _safe_keys(5) == ["<int>"]


# ---- end to end on a real Redis -------------------------------------------------------------

class Doubler:
    """A local perceptor implementation: doubles the speed sensor."""

    def compute(self, obs_spec, obs):
        return {"double": obs["speed"] * 2}


async def test_worker_end_to_end_on_redis(redis_url):
    bodies = [PerceptorSchema(name="double", impl_cls=f"{__name__}:Doubler")]
    sensors = [{"name": "speed", "lambda_str": "lambda obs: obs['v']"}]
    w = EventPerceptorProcessor(sensors=sensors, sensingbodys=bodies, redis_url=redis_url,
                                input_topic="e2e.in", output_topic="e2e.out",
                                consumer_group="e2e-group")
    await w.init()
    task = asyncio.ensure_future(w.start())
    r = aioredis.from_url(redis_url)
    try:
        step = {"type": "step", "sim_id": "sim-1", "episode_id": "e",
                "result": {"sim_sensors": {"v": 1.5}, "sim_reward": 1.0}}
        await r.xadd("e2e.in", {"data": json.dumps(step), "timestamp": "0",
                                "correlation_id": "corr"})
        await r.xadd("e2e.in", {"data": json.dumps({"type": "sensor_space_info_response"}),
                                "timestamp": "0"})
        out = []
        for _ in range(200):
            out = await r.xrange("e2e.out")
            if out:
                break
            await asyncio.sleep(0.02)
        assert len(out) == 1
        fields = out[0][1]
        reply = json.loads(fields[b"data"])
        assert fields[b"correlation_id"] == b"corr" and fields[b"unique_id"] == b"sim-1"
        assert reply["type"] == "step" and reply["result"]["sim_reward"] == 1.0
        assert reply["result"]["sim_sensors"]["double"] == [3.0]
        assert reply["result"]["sim_sensors"]["speed"] == [1.5]
        pending = await r.xpending("e2e.in", "e2e-group")
        for _ in range(100):
            if pending["pending"] == 0:
                break
            await asyncio.sleep(0.02)
            pending = await r.xpending("e2e.in", "e2e-group")
        assert pending["pending"] == 0
        assert list(w.sensingunits) == ["corr"]
    finally:
        await w.stop()
        await asyncio.wait_for(task, 10)
        await r.aclose()
