"""The demo trainer's relay against a real redis-server, with a hand-written responder in place of
the workers: it takes only the reply with its request's correlation id, never sends a request
twice, and turns Redis trouble into a restart of the episode or one clear error."""
import asyncio
import gc
import importlib.util
import json
import sys

import pytest
import redis.asyncio as aredis
from testkit import ROOT

TRAIN = ROOT / "python" / "tarvo_core" / "examples" / "demo" / "train.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("demo_train", TRAIN)
    module = importlib.util.module_from_spec(spec)
    sys.modules["demo_train"] = module
    spec.loader.exec_module(module)
    yield module
    sys.modules.pop("demo_train", None)


# The demo's bounds as the README gives them (the tests below shorten them).
BOUNDS = {"REPLY_WAIT_S": 10.0, "REDIS_DOWN_LIMIT_S": 30.0, "LOST_IN_A_ROW": 3}


def test_the_bounds_are_the_documented_ones(demo):
    assert {name: getattr(demo, name) for name in BOUNDS} == BOUNDS


@pytest.fixture
def fast(demo, monkeypatch):
    """Short bounds, so each case runs in about a second."""
    for name, value in {"REPLY_WAIT_S": 1.0, "REDIS_TIMEOUT_S": 0.3,
                        "REDIS_DOWN_LIMIT_S": 1.0, "POLL_MS": 50}.items():
        monkeypatch.setattr(demo, name, value)
    return demo


STEP = {"type": "step", "result": {"action": [0.5], "teacher_reward": 1.0}}
SKILL_OUT, SIM_OUT = "tarvo.skill.output", "tarvo.sim.output"


def reply(reply_data=STEP):
    return lambda request, cid: [(SKILL_OUT, cid, reply_data)]


class Responder:
    """Reads the requests on the simulator input stream and answers each as
    `answer(request, correlation_id)` says: a list of (stream, correlation id, reply) entries."""

    def __init__(self, url, answer):
        self.client = aredis.from_url(url, socket_timeout=None)
        self.answer = answer
        self.requests = []
        self.task = asyncio.create_task(self._run())

    async def _run(self):
        last = "0-0"
        while True:
            got = await self.client.xread({"tarvo.sim.input": last}, block=100)
            for _, entries in got or ():
                for entry_id, fields in entries:
                    last = entry_id
                    request = json.loads(fields[b"data"])
                    self.requests.append(request)
                    for stream, cid, reply in self.answer(request, fields[b"correlation_id"]):
                        await self.client.xadd(stream, {"data": json.dumps(reply),
                                                        "correlation_id": cid})

    async def close(self):
        self.task.cancel()
        await asyncio.gather(self.task, return_exceptions=True)
        await self.client.aclose()


@pytest.fixture
async def relay_for(fast, private_redis):
    made = []

    async def make(answer, stop_level=lambda: 0):
        relay = fast.Relay(private_redis.url, lambda: None, stop_level)
        await relay.connect()
        responder = Responder(private_redis.url, answer)
        made.append((relay, responder))
        return relay, responder

    yield make
    for relay, responder in made:
        await responder.close()
        await relay.close()


async def test_takes_the_reply_with_its_correlation_id(relay_for):
    stale = {"type": "step", "result": {"action": [9.0]}}
    relay, responder = await relay_for(
        lambda req, cid: [(SKILL_OUT, b"stale", stale), (SKILL_OUT, cid, STEP)])
    assert await relay.request({"type": "step", "action": [0.1]}) == STEP
    assert await relay.request({"type": "step", "action": [0.2]}) == STEP
    assert [r["action"] for r in responder.requests] == [[0.1], [0.2]]


async def test_a_lost_reply_loses_the_episode_after_the_wait(relay_for, fast):
    relay, responder = await relay_for(lambda req, cid: [])
    with pytest.raises(fast.EpisodeLost, match="no reply within 1 s"):
        await relay.request({"type": "step", "action": [0.1]})
    assert len(responder.requests) == 1


async def test_a_redis_restart_loses_the_episode_without_sending_again(relay_for, fast,
                                                                        private_redis):
    relay, responder = await relay_for(lambda req, cid: [])

    async def restart():
        while not responder.requests:
            await asyncio.sleep(0.01)
        private_redis.stop()
        await asyncio.sleep(0.5)
        private_redis.start()

    restarting = asyncio.create_task(restart())
    with pytest.raises(fast.EpisodeLost, match="Redis restarted"):
        await relay.request({"type": "step", "action": [0.1]})
    await restarting
    check = aredis.from_url(private_redis.url)
    assert await check.xlen("tarvo.sim.input") == 0  # the step was not sent to the new server
    await check.aclose()
    # The relay goes on with the restarted server.
    await responder.close()
    responder2 = Responder(private_redis.url, reply())
    try:
        assert await relay.request({"type": "reset"}) == STEP
    finally:
        await responder2.close()


async def test_a_stall_waits_for_the_same_reply(relay_for, fast, private_redis, caplog):
    relay, responder = await relay_for(reply())
    private_redis.pause()
    request = asyncio.create_task(relay.request({"type": "step", "action": [0.1]}))
    await asyncio.sleep(0.8)  # longer than a command may take: the relay is reconnecting
    assert not request.done()
    private_redis.resume()
    assert await asyncio.wait_for(request, 10) == STEP
    assert len(responder.requests) == 1
    assert f"Lost Redis at 127.0.0.1:{private_redis.port}" in caplog.text


async def test_redis_away_past_the_bound_ends_the_run(relay_for, fast, private_redis):
    relay, responder = await relay_for(lambda req, cid: [])
    await responder.close()
    private_redis.stop()
    with pytest.raises(fast.DemoError) as e:
        await relay.request({"type": "step", "action": [0.1]})
    assert str(e.value).startswith(f"Redis at 127.0.0.1:{private_redis.port} unreachable for 1 s")


async def test_three_lost_episodes_in_a_row_end_the_run(relay_for, fast, capsys):
    """Workers that never answer: each attempt of the episode is lost after the reply's wait and
    restarted with a reset; the third loss in a row ends the run with one line naming Redis and
    the simulator, and the summary counts the restarts."""
    relay, responder = await relay_for(lambda req, cid: [])
    trainer = fast.DemoTrainer.__new__(fast.DemoTrainer)  # the run's loop alone, no start-up
    vars(trainer).update(stop_level=0, relay=relay, sim_address="127.0.0.1:1", sim_process=None,
                         results=[], restarted=0, interrupted=0, output_closed=False)
    try:
        with pytest.raises(fast.DemoError) as e:
            await trainer._train(None, 10)
    finally:
        gc.unfreeze()
    assert str(e.value) == (f"episode 1 was lost 3 times in a row (no reply within 1 s): the "
                            f"stream workers on Redis at {relay.address} or the simulator at "
                            "127.0.0.1:1 do not answer")
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == ["episode=1 restarted: no reply within 1 s"] * 3, lines
    assert lines[3].startswith("episodes=0 steps=0 ") and " restarted=3 " in lines[3], lines
    assert [r["type"] for r in responder.requests] == ["reset"] * 3


async def test_a_second_stop_request_ends_the_wait(relay_for, fast):
    level = [0]
    relay, _ = await relay_for(lambda req, cid: [], stop_level=lambda: level[0])
    asyncio.get_running_loop().call_later(0.2, level.__setitem__, 0, 2)
    with pytest.raises(fast.Interrupted):
        await relay.request({"type": "step", "action": [0.1]})


GRPC_ERROR = ('<AioRpcError of RPC that terminated with:\n\tstatus = StatusCode.UNAVAILABLE\n'
              '\tdetails = "failed to connect to all addresses"\n\tdebug_error_string = "x"\n>')


@pytest.mark.parametrize("sim_reply, expected", [
    ({"type": "step", "result": {"type": "error", "error": GRPC_ERROR, "message_id": "1-0"}},
     ("SimulatorFailed", "UNAVAILABLE: failed to connect to all addresses")),
    ({"type": "step", "result": {"sim_sensors": {}}},
     ("DemoError", "the skill worker failed: boom")),
    (None, ("DemoError", "the skill worker failed: boom")),
], ids=["simulator transport error", "simulator fine", "no simulator reply"])
async def test_an_error_reply_names_its_cause(relay_for, fast, sim_reply, expected):
    def answer(request, cid):
        skill_error = {"type": "step", "result": {"type": "error", "error": "boom"}}
        return ([(SIM_OUT, cid, sim_reply)] if sim_reply else []) + [(SKILL_OUT, cid, skill_error)]

    relay, _ = await relay_for(answer)
    kind, text = expected
    with pytest.raises((fast.SimulatorFailed, fast.DemoError)) as e:
        await relay.request({"type": "step", "action": [0.1]})
    assert type(e.value).__name__ == kind
    assert str(e.value) == text


@pytest.mark.parametrize("text, line", [
    (GRPC_ERROR, "UNAVAILABLE: failed to connect to all addresses"),
    ("<AioRpcError ...\n\tstatus = StatusCode.DEADLINE_EXCEEDED\n>", "DEADLINE_EXCEEDED"),
    ("Timeout reading\n  from   127.0.0.1:1", "Timeout reading from 127.0.0.1:1"),
])
def test_one_line(demo, text, line):
    assert demo.one_line(text) == line


@pytest.mark.parametrize("url, address", [
    ("redis://:secret@127.0.0.1:7000/0", "127.0.0.1:7000"),
    ("redis://user:pw@example.org/2", "example.org:6379"),
    ("unix:///run/redis.sock", "/run/redis.sock"),
])
def test_redis_address_carries_no_credentials(demo, url, address):
    assert demo.redis_address(url) == address
