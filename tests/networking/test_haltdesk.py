"""Episode manager and inference node clients against a real redis-server, the episode manager
played by the test."""
import asyncio
import json
import logging
import os
import sys
import time
import uuid

import pytest
import redis as redis_lib

from testkit import PY_ROOT, run_child
from tarvo_core.networking import haltdesk
from tarvo_core.networking.haltdesk import EpisodeManagerClient, InferenceNodeClient

LOGGER = "tarvo_core.networking.haltdesk"
CLOSED = "redis://127.0.0.1:1/0"


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


@pytest.fixture
def topics():
    tag = uuid.uuid4().hex[:8]
    return {"pause_topic": f"pause-{tag}", "resume_topic": f"resume-{tag}"}


@pytest.fixture
def peer(redis_url):
    client = redis_lib.from_url(redis_url)
    yield client
    client.close()


@pytest.fixture
async def client(redis_url, topics):
    c = EpisodeManagerClient("node-1", redis_url, **topics)
    await c.connect()
    yield c
    if c.is_connected():
        await c.disconnect()


async def until(pred, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        await asyncio.sleep(0.02)
    return False


def test_module_and_defaults():
    assert haltdesk.REDIS_AVAILABLE is True and haltdesk.redis is redis_lib.asyncio
    assert haltdesk.logger is logging.getLogger(LOGGER)
    c = EpisodeManagerClient("node-1")
    assert (c.client_id, c.redis_url, c.pause_topic, c.resume_topic, c._redis_client) == (
        "node-1", "redis://localhost:6379", "tarvo.pause", "tarvo.resume", None)
    assert c.get_client_id() == "node-1" and c.is_connected() is False
    n = InferenceNodeClient(inference_node_id="node-2", resume_topic="r")
    assert (n.inference_node_id, n.client_id, n.get_inference_node_id()) == ("node-2",) * 3
    assert (n.redis_url, n.pause_topic, n.resume_topic) == (
        "redis://localhost:6379", "tarvo.pause", "r")


@pytest.mark.parametrize("call, name", [
    (lambda: EpisodeManagerClient(None), "client_id"),
    (lambda: EpisodeManagerClient("c", 5), "redis_url"),
    (lambda: EpisodeManagerClient("c", pause_topic=b"p"), "pause_topic"),
    (lambda: EpisodeManagerClient("c", resume_topic=None), "resume_topic"),
    (lambda: InferenceNodeClient(1), "inference_node_id"),
    (lambda: InferenceNodeClient("n", None), "redis_url"),
    (lambda: EpisodeManagerClient("c").send_resume_acknowledgment(1), "episode_id"),
    (lambda: EpisodeManagerClient("c").send_resume_acknowledgment("e", 2), "episode_manager_id"),
    (lambda: EpisodeManagerClient("c").get_episode_manager_stats(None), "episode_manager_id"),
    (lambda: EpisodeManagerClient("c").get_episode_manager_stats("m", 1), "stats_topic"),
    (lambda: EpisodeManagerClient("c").listen_for_pause_messages(print, 1), "consumer_group"),
    (lambda: InferenceNodeClient("n").handle_pause_message([]), "pause_data"),
])
def test_type_errors(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


async def test_unconnected(logs):
    c = EpisodeManagerClient("c", CLOSED)
    for coro in (c.listen_for_pause_messages(print), c.send_resume_acknowledgment("e"),
                 c.get_episode_manager_stats("m")):
        with pytest.raises(RuntimeError, match="^Client not connected$"):
            await coro
    assert await c.disconnect() is None
    assert logs() == []
    with pytest.raises(redis_lib.exceptions.ConnectionError):
        await c.connect()
    assert c.is_connected() is False and c._redis_client is not None
    assert logs("ERROR")[0].startswith("Failed to connect episode manager client to Redis: ")
    await c.disconnect()
    with pytest.raises(RuntimeError, match="^Client not connected$"):
        await InferenceNodeClient("n").start_pause_listener()


async def test_connect_without_redis_package(monkeypatch, logs):
    monkeypatch.setattr(haltdesk, "REDIS_AVAILABLE", False)
    c = EpisodeManagerClient("c")
    with pytest.raises(ImportError,
                       match="^redis package not available. Install with: pip install redis$"):
        await c.connect()
    assert logs() == [] and c._redis_client is None


def test_loads_without_redis_package():
    script = ("import sys; sys.modules['redis'] = None\n"
              "from tarvo_core.networking import haltdesk as h\n"
              "print(h.REDIS_AVAILABLE, h.redis, h.EpisodeManagerClient('c').client_id)\n")
    env = dict(os.environ, PYTHONPATH=str(PY_ROOT))
    out = run_child([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                    timeout=60)
    assert out.stdout == "False None c\n", out.stderr


async def test_connect_disconnect(redis_url, logs):
    c = EpisodeManagerClient("node-1", redis_url)
    assert await c.connect() is None and c.is_connected()
    await c.disconnect()
    assert not c.is_connected() and c._redis_client is not None
    assert logs("INFO") == ["Episode manager client node-1 connected to Redis",
                            "Episode manager client node-1 disconnected from Redis"]


async def test_resume_acknowledgment(client, peer, topics, logs):
    loop_now = asyncio.get_running_loop().time()
    assert await client.send_resume_acknowledgment("ep-1") is True
    [(_, fields)] = peer.xrange(topics["resume_topic"])
    assert list(fields) == [b"data", b"timestamp", b"correlation_id"]
    data = json.loads(fields[b"data"])
    assert list(data) == ["episode_id", "inference_node_id", "episode_manager_id", "timestamp",
                          "message"]
    assert data["episode_id"] == "ep-1" and data["inference_node_id"] == "node-1"
    assert b'"episode_manager_id": null' in fields[b"data"]
    assert data["message"] == "Resume acknowledgment from node-1"
    # Loop-clock readings, the one inside "data" first.
    assert loop_now <= data["timestamp"] <= float(fields[b"timestamp"]) < loop_now + 5
    assert fields[b"correlation_id"] == b"resume-ack-ep-1-node-1"
    assert logs("INFO")[-1] == "Sent resume acknowledgment for episode ep-1"


async def test_stats_request(client, peer, logs):
    stats = f"stats-{uuid.uuid4().hex[:6]}"
    assert await client.get_episode_manager_stats("em-1", stats) is True
    [(_, fields)] = peer.xrange(stats)
    assert fields[b"data"].startswith(
        b'{"request_type": "get_stats", "episode_manager_id": "em-1", "client_id": "node-1", '
        b'"timestamp": ')
    assert fields[b"correlation_id"] == b"stats-request-node-1"
    assert json.loads(fields[b"data"])["timestamp"] <= float(fields[b"timestamp"])
    assert logs("INFO")[-1] == "Requested stats from episode manager em-1"


async def test_writes_that_fail(client, peer, topics, logs):
    peer.set(topics["resume_topic"], "not a stream")
    peer.set("stats-key", "not a stream")
    assert await client.send_resume_acknowledgment("e", "m") is False
    assert await client.get_episode_manager_stats("m", "stats-key") is None
    errors = logs("ERROR")
    assert errors[0].startswith("Failed to send resume acknowledgment: WRONGTYPE")
    assert errors[1].startswith("Failed to request episode manager stats: WRONGTYPE")


async def test_listener(client, peer, topics, logs):
    seen = []

    async def callback(value):
        if value == {"fail": True}:
            raise ValueError("callback failed")
        seen.append(value)

    pause = topics["pause_topic"]
    peer.xadd(pause, {"data": '{"episode_id": "ep-0"}'})  # before the group: still seen
    task = asyncio.create_task(client.listen_for_pause_messages(callback, "grp"))
    assert await until(lambda: len(seen) == 1)
    peer.xadd(pause, {"other": "x"})
    peer.xadd(pause, {"data": "not json"})
    peer.xadd(pause, {"data": '{"fail": true}'})
    peer.xadd(pause, {"data": "[1, 2]"})
    assert await until(lambda: len(seen) == 3)
    assert seen == [{"episode_id": "ep-0"}, {}, [1, 2]]
    assert peer.xpending(pause, "grp")["pending"] == 0
    assert peer.xinfo_consumers(pause, "grp")[0]["name"] == b"node-1-consumer"
    errors = logs("ERROR")
    assert errors[0].startswith("Error processing pause message: Expecting value")
    assert errors[1] == "Error processing pause message: callback failed"
    # A second listener on the same group meets the existing group and listens too.
    other = EpisodeManagerClient("node-2", client.redis_url, **topics)
    await other.connect()
    task2 = asyncio.create_task(other.listen_for_pause_messages(callback, "grp"))
    await until(lambda: logs("INFO").count(f"Listening for pause messages on topic {pause}") == 2)
    # Disconnecting ends both listeners; a read cut short by the close is logged as such.
    await other.disconnect()
    await client.disconnect()
    assert await asyncio.wait_for(task, 3) is None and await asyncio.wait_for(task2, 3) is None
    assert all(m.startswith("Error reading pause messages: ") for m in logs("ERROR")[2:])


async def test_plain_function_callback(client, peer, topics, logs):
    calls = []
    task = asyncio.create_task(client.listen_for_pause_messages(calls.append))
    peer.xadd(topics["pause_topic"], {"data": '{"a": 1}'})
    assert await until(lambda: logs("ERROR"))
    assert calls == [{"a": 1}]
    assert "can't be used in 'await' expression" in logs("ERROR")[0]
    assert await until(lambda: peer.xpending(topics["pause_topic"],
                                             "tarvo-inference-client-group")["pending"] == 0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_cancel_ends_listener_quietly(client, logs):
    task = asyncio.create_task(client.listen_for_pause_messages(print))
    await until(lambda: any(m.startswith("Listening") for m in logs("INFO")))
    await asyncio.sleep(0.2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 3)
    assert logs("ERROR") == []


async def test_listener_survives_restart(private_redis, topics, logs):
    url = private_redis.url
    c = EpisodeManagerClient("n", url, **topics)
    await c.connect()
    seen = []

    async def callback(value):
        seen.append(value)
    task = asyncio.create_task(c.listen_for_pause_messages(callback))
    await until(lambda: any(m.startswith("Listening") for m in logs("INFO")))
    private_redis.stop()
    assert await until(lambda: len(logs("ERROR")) >= 2, 5)
    assert all(m.startswith("Error reading pause messages: ") for m in logs("ERROR"))
    private_redis.start()
    assert await until(lambda: logs("WARNING") == [
        f"Consumer group 'tarvo-inference-client-group' missing on '{topics['pause_topic']}', "
        "re-creating it"], 8)
    peer = redis_lib.from_url(url)
    try:
        peer.xadd(topics["pause_topic"], {"data": '{"back": 1}'})
        assert await until(lambda: seen == [{"back": 1}], 5)
    finally:
        peer.close()
    await c.disconnect()
    await asyncio.wait_for(task, 5)


async def test_inference_node(redis_url, peer, topics, logs):
    node = InferenceNodeClient("node-7", redis_url, **topics)
    await node.connect()
    task = asyncio.create_task(node.start_pause_listener())
    pause_id = peer.xadd(topics["pause_topic"],
                         {"data": json.dumps({"episode_id": "ep-7", "episode_manager_id": "em-1",
                                              "extra": [1]})})
    peer.xadd(topics["pause_topic"], {"data": '{"episode_manager_id": "em-1"}'})
    peer.xadd(topics["pause_topic"], {"data": '{"episode_id": "ep-8"}'})
    resume = topics["resume_topic"]
    assert await until(lambda: peer.xlen(resume) == 2, 8)
    (ack_id, ack), (_, ack2) = peer.xrange(resume)
    # The one-second policy update lies between the pause and its acknowledgment.
    ms = lambda i: int(i.split(b"-")[0])
    assert ms(ack_id) - ms(pause_id) >= 1000
    data = json.loads(ack[b"data"])
    assert (data["episode_id"], data["episode_manager_id"], data["inference_node_id"]) == (
        "ep-7", "em-1", "node-7")
    assert json.loads(ack2[b"data"])["episode_manager_id"] is None
    info = logs("INFO")
    assert info.index("Inference node node-7 received pause for episode ep-7") < info.index(
        "Inference node node-7 completed policy update for episode ep-7")
    assert "Inference node node-7 received pause for episode None" in info
    assert "Inference node node-7 completed policy update for episode None" not in info
    [error] = logs("ERROR")
    assert error.startswith("Error handling pause message in inference node node-7: ")
    assert "'episode_id'" in error
    await node.disconnect()
    await asyncio.wait_for(task, 5)


async def test_inference_node_failed_ack(client, peer, topics, logs):
    node = InferenceNodeClient("node-9", client.redis_url, **topics)
    await node.connect()
    peer.set(topics["resume_topic"], "not a stream")
    assert await node.handle_pause_message({"episode_id": "e1"}) is None
    assert logs("ERROR")[-1].startswith("Failed to send resume acknowledgment: ")
    assert logs("INFO")[-1] == "Inference node node-9 completed policy update for episode e1"
    await node.disconnect()
