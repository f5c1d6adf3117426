"""EventSimProcessor: the dispatcher and its handlers, alone and end to end over real redis."""
import asyncio
import json
import logging
import sys
import uuid
from pathlib import Path

import numpy as np
import pytest
import redis.asyncio as aredis

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testkit import free_port  # noqa: E402
from simfixtures import DemoSim  # noqa: E402
from tarvo_core.networking.sim.server import GrpcServer  # noqa: E402
from tarvo_core.networking.sim.v2 import emulatorunit, emulatorworker  # noqa: E402
from tarvo_core.networking.streamhub import EventMessage  # noqa: E402

EventSimProcessor = emulatorworker.EventSimProcessor
LOG = "tarvo_core.networking.sim.v2.emulatorworker"


class FakeUnit:
    """In-memory component: records calls, answers from `results` (exceptions are raised)."""
    created = []
    fail_init = set()

    def __init__(self, sim_id, env_init):
        self.sim_id, self.env_init, self.calls, self.results = sim_id, env_init, [], {}
        FakeUnit.created.append(self)

    async def init(self):
        if self.sim_id in FakeUnit.fail_init:
            raise ConnectionError(f"cannot reach {self.sim_id}")

    def get_sim_id(self):
        return self.sim_id

    def __getattr__(self, name):
        async def op(*args):
            self.calls.append((name, args))
            r = self.results.get(name, {"reset": (np.zeros(2), {}),
                                        "step": (np.ones(2), 1.5, False, False, {})}.get(name))
            if isinstance(r, BaseException):
                raise r
            return r
        return op


@pytest.fixture
async def worker(monkeypatch):
    FakeUnit.created, FakeUnit.fail_init = [], set()
    monkeypatch.setattr(emulatorunit, "SimComponent", FakeUnit)
    w = EventSimProcessor(env_init={"sim_address": "x"})
    await w.init()
    return w


def msg(data, mid="1-0", cid=None, uid=None):
    return EventMessage(message_id=mid, timestamp=0.0, data=data, correlation_id=cid, unique_id=uid)


def logs(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOG and r.levelno == level]


# ---- construction ----------------------------------------------------------------------------

@pytest.mark.parametrize("kw, group", [({}, "tarvo-sim-consumer-group"),
                                       ({"assigned_sim_id": "a"}, "tarvo-sim-consumer-group-a"),
                                       ({"assigned_sim_id": "", "consumer_group": "g"}, "g")])
def test_group_and_defaults(kw, group):
    w = EventSimProcessor(**kw)
    assert (w.consumer_group, w.input_topic, w.output_topic) == (group, "tarvo.sim.input",
                                                                 "tarvo.sim.output")
    assert w.env_init == {} and w._episode_step == 0 and w._current_episode_id is None
    with pytest.raises(Exception, match="'get_name' is called before the instance is initialized"):
        w.get_name()


@pytest.mark.parametrize("kw, name", [({"env_init": []}, "env_init"), ({"redis_url": None}, "redis_url"),
                                      ({"processor_idle_timeout": 1.5}, "processor_idle_timeout"),
                                      ({"assigned_sim_id": 3}, "assigned_sim_id")])
def test_argument_checks(kw, name):
    with pytest.raises(TypeError, match=name):
        EventSimProcessor(**kw)


# ---- dispatcher ------------------------------------------------------------------------------

async def test_no_reply_cases_and_sim_id_resolution(worker, caplog):
    caplog.set_level(logging.DEBUG, LOG)
    assert await worker.process_message(msg({})) is None
    assert await worker.process_message(msg({"type": None})) is None
    assert worker.get_sim_count() == 0
    assert await worker.process_message(msg({"type": "error"}, uid="u")) is None
    assert "[EventSimProcessor] Received error message: Unknown error" in logs(caplog, logging.DEBUG)
    r = await worker.process_message(msg({"type": "", "sim_id": ""}, uid=""))
    assert r == {"type": "error", "error": "Unknown request type: ", "message_id": "1-0"}
    assert worker.get_sim_ids() == ["u", "default"]
    r = await worker.process_message(msg({"type": "close", "sim_id": 7}))
    assert list(r) == ["type", "error", "message_id"] and "sim_id" in r["error"]
    copy = worker.get_all_emulatorunits()
    copy.clear()
    assert worker.get_sim_count() == 2 and worker.get_emulatorunit_for_sim_id("nope") is None


async def test_dedicated_worker_and_failed_creation(monkeypatch):
    FakeUnit.created, FakeUnit.fail_init = [], {"b"}
    monkeypatch.setattr(emulatorunit, "SimComponent", FakeUnit)
    w = EventSimProcessor(assigned_sim_id="a")
    assert await w.process_message(msg({"type": "close"})) is None  # guard runs init first
    assert w.get_sim_ids() == ["a"]
    free = EventSimProcessor()
    await free.init()
    for _ in range(2):
        r = await free.process_message(msg({"type": "get_scenario", "sim_id": "b"}))
        assert r == {"type": "error", "error": "cannot reach b", "message_id": "1-0"}
    assert free.get_sim_count() == 0 and len(FakeUnit.created) == 3


# ---- reset and step --------------------------------------------------------------------------

async def test_episode_flow_and_done_latch(worker, caplog):
    caplog.set_level(logging.DEBUG, LOG)
    r = await worker.process_message(msg({"type": "step", "action": 1}, uid="s"))
    assert r["episode_id"] is None and r["episode_step"] == 1
    r = await worker.process_message(msg({"type": "reset", "request_id": 5}, cid="c1", uid="s"))
    assert list(r) == ["type", "result", "sim_id", "episode_id", "request_id", "message_id",
                       "correlation_id", "episode_step"]
    assert (r["type"], r["sim_id"], r["episode_id"], r["request_id"], r["episode_step"]) == \
        ("step", "s", "c1", 5, 0)
    assert list(r["result"]) == ["sim_sensors", "sim_reward", "sim_terminated", "truncated", "info"]
    assert r["result"]["sim_reward"] == 0.0 and type(r["result"]["sim_reward"]) is float
    r = await worker.process_message(msg({"type": "step", "action": 0, "episode_id": "mine"},
                                         uid="s"))
    assert (r["episode_id"], r["episode_step"], r["result"]["sim_reward"]) == ("mine", 1, 1.5)
    # done without action is an error and does not lock
    r = await worker.process_message(msg({"type": "step", "done": True}, uid="s"))
    assert r["result"] == {"type": "error", "error": "action is required for step request",
                           "message_id": "1-0"}
    assert "Error in step request: action is required for step request" in \
        logs(caplog, logging.ERROR)
    assert (await worker.process_message(msg({"type": "step", "action": 1, "done": 1},
                                             uid="s")))["result"] is None
    r = await worker.process_message(msg({"type": "step"}, uid="s"))
    assert r["result"] is None and r["episode_step"] == 1
    unit = worker.get_emulatorunit_for_sim_id("s")
    assert [c[0] for c in unit.calls].count("step") == 2
    unit.results["reset"] = RuntimeError("boom")
    r = await worker.process_message(msg({"type": "reset", "episode_id": "new"}, uid="s"))
    assert r["result"]["error"] == "Error in reset request: boom"
    assert (r["episode_id"], r["episode_step"]) == ("c1", 1) and worker.sim_done_state == {}
    unit.results["reset"] = (1, 2, 3)
    r = await worker.process_message(msg({"type": "reset"}, uid="s"))
    assert r["result"]["error"].startswith("Error in reset request: too many values")
    unit.results.pop("reset")
    r = await worker.process_message(msg({"type": "reset"}, uid="s"))
    loop_now = int(asyncio.get_running_loop().time())
    assert r["episode_id"] in (f"episode_{loop_now}", f"episode_{loop_now - 1}")


async def test_episode_state_is_kept_per_simulator(worker):
    await worker.process_message(msg({"type": "reset", "episode_id": "A"}, uid="a"))
    await worker.process_message(msg({"type": "step", "action": 1}, uid="a"))
    r = await worker.process_message(msg({"type": "reset", "episode_id": "B"}, uid="b"))
    assert (r["episode_id"], r["episode_step"]) == ("B", 0)
    await worker.process_message(msg({"type": "step", "action": 1}, uid="b"))
    await worker.process_message(msg({"type": "step", "action": 1}, uid="b"))
    r = await worker.process_message(msg({"type": "step", "action": 1}, uid="a"))
    assert (r["episode_id"], r["episode_step"]) == ("A", 2)
    assert (worker._current_episode_id, worker._episode_step) == ("A", 2)
    r = await worker.process_message(msg({"type": "make"}, uid="b"))
    assert r["episode_step"] == 2
    await worker.reset()
    r = await worker.process_message(msg({"type": "make"}, uid="a"))
    assert r["episode_step"] == 0 and worker._episode_step == 0


# ---- the other request types -----------------------------------------------------------------

class WithJson:
    def __init__(self, value):
        self.value = value

    def to_json(self):
        return self.value


@pytest.mark.parametrize("data, calls, reply", [
    ({"type": "make"}, [("make", ("default", "default", {}))],
     {"type": "make_response", "result": None, "message_id": "1-0", "correlation_id": "c",
      "episode_step": 0}),
    ({"type": "make", "env_init": None, "run_id": "r"}, [("make", ("r", "default", None))], None),
    ({"type": "set_scenario"}, [],
     {"type": "error", "error": "scenario is required for set_scenario request",
      "message_id": "1-0"}),
    ({"type": "set_scenario", "scenario": {}}, [("set_scenario", ({},))],
     {"type": "set_scenario_response", "message_id": "1-0", "correlation_id": "c"}),
    ({"type": "get_render", "render_mode": "rgb"}, [("get_render", ())],
     {"type": "get_render_response", "result": None, "message_id": "1-0", "correlation_id": "c"}),
    ({"type": "close"}, [("close", ())],
     {"type": "close_response", "message_id": "1-0", "correlation_id": "c"}),
    ({"type": "sensor_space_info", "request_id": "q"}, [("sensor_space_info", ())],
     {"type": "sensor_space_info_response", "result": {"type": "Discrete", "n": 2},
      "request_id": "q", "message_id": "1-0", "correlation_id": "c"}),
])
async def test_query_and_control_replies(worker, data, calls, reply):
    worker.sim_done_state["s"] = True
    await worker._get_or_create_emulatorunit("s")
    unit = worker.get_emulatorunit_for_sim_id("s")
    unit.results["sensor_space_info"] = WithJson({"type": "Discrete", "n": 2})
    r = await worker.process_message(msg(data, cid="c", uid="s"))
    assert unit.calls == calls
    if reply is not None:
        assert r == reply and list(r) == list(reply)
    assert worker.get_emulatorunit_for_sim_id("s") is unit and worker.sim_done_state == {"s": True}


async def test_handler_errors_and_space_json(worker, caplog, monkeypatch):
    await worker._get_or_create_emulatorunit("s")
    unit = worker.get_emulatorunit_for_sim_id("s")
    unit.results["get_scenario"] = KeyError("gone")
    r = await worker.process_message(msg({"type": "get_scenario"}, cid="c", uid="s"))
    assert r == {"type": "error", "error": "'gone'", "message_id": "1-0"}
    assert logs(caplog, logging.ERROR) == ["Error in get_scenario request: 'gone'"]
    unit.results["action_space_info"] = WithJson([1])
    r = await worker.process_message(msg({"type": "action_space_info"}, uid="s"))
    assert r["type"] == "error" and "dict" in r["error"] and "list" in r["error"]
    import tarvo_core.spaces as spaces_pkg
    seen = []
    monkeypatch.setattr(spaces_pkg, "convert_to_tarvo_space",
                        lambda s: (seen.append(s), WithJson(None))[1], raising=False)
    assert worker._space_to_json("plain") is None and seen == ["plain"]
    assert worker._space_to_json(WithJson({"a": 1})) == {"a": 1} and seen == ["plain"]
    with pytest.raises(TypeError, match="request_data"):
        worker._handle_close_request(None, msg({}), unit)


# ---- end to end ------------------------------------------------------------------------------

async def test_end_to_end_over_redis_with_a_served_simulator(redis_url):
    port = free_port()
    server = GrpcServer(DemoSim, "127.0.0.1", port)
    await server.start()
    tag = uuid.uuid4().hex[:8]
    w = EventSimProcessor(env_init={"sim_address": f"127.0.0.1:{port}"}, redis_url=redis_url,
                          input_topic=f"in-{tag}", output_topic=f"out-{tag}",
                          consumer_group=f"g-{tag}", assigned_sim_id="sim-1")
    client = aredis.from_url(redis_url)
    task = asyncio.create_task(w.start())
    try:
        requests = [({"type": "make", "env_id": "e"}, "m"), ({"type": "reset"}, "r"),
                    ({"type": "step", "action": 2}, "s"), ({"type": "step", "sim_id": "other"}, "x"),
                    ({"type": "nope"}, "n"), ({"type": "close"}, "c")]
        while not w._is_running:
            await asyncio.sleep(0.01)
        for data, cid in requests:
            await client.xadd(f"in-{tag}", {"data": json.dumps(data), "correlation_id": cid,
                                            "unique_id": "sim-1"})
        entries = []
        for _ in range(500):
            entries = await client.xrange(f"out-{tag}")
            if len(entries) == 5:
                break
            await asyncio.sleep(0.02)
        replies = [json.loads(f[b"data"]) for _, f in entries]
        assert [e[1][b"correlation_id"] for e in entries] == [b"m", b"r", b"s", b"n", b"c"]
        assert all(e[1][b"unique_id"] == b"sim-1" for e in entries)
        assert [r["type"] for r in replies] == ["make_response", "step", "step", "error",
                                                "close_response"]
        assert replies[0]["result"] == {"id": "e"}
        assert replies[1]["result"] == {"sim_sensors": [0.0, 0.0], "sim_reward": 0.0,
                                        "sim_terminated": False, "truncated": False,
                                        "info": {"r": 1}}
        assert replies[1]["episode_id"] == "r"
        assert replies[2]["result"]["sim_sensors"] == [1.0, 1.0]
        assert replies[2]["episode_step"] == 1
        sim = server.hostbody
        assert [c[0] for c in sim.calls] == ["make", "reset", "step", "close"]
        assert sim.calls[2][1] == (2,)
    finally:
        await w.stop()
        await asyncio.wait_for(task, 10)
        await client.aclose()
        await server.stop()
