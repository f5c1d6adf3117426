"""Stream-backed target: destinations, status, stream operations against a real redis-server,
and the worker life cycle."""
import asyncio
import enum
import json
import os
import sys
import time
import uuid

import pytest
import redis as redis_lib

from testkit import PY_ROOT, run_child, wait_until
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.targets.duplexsink import BaseReadWriteTarget, ReadWriteDestination

LOGGER = "tarvo_core.networking.targets.duplexsink"
CLOSED = "redis://127.0.0.1:1/0"


class Echo(BaseReadWriteTarget):
    """Answers by the request's "mode": echo, none, empty, raise, list, sleep."""

    async def process_message(self, message):
        data = message["data"]
        mode = data.get("mode", "echo") if isinstance(data, dict) else "echo"
        if mode == "none":
            return None
        if mode == "empty":
            return {}
        if mode == "raise":
            raise ValueError("handler failed")
        if mode == "list":
            return [1, 2]
        if mode == "sleep":
            await asyncio.sleep(data["s"])
        return {"echo": data}


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


@pytest.fixture
def make(redis_url, monkeypatch):
    """Targets with fresh ids on the session server; stopped at the end."""
    monkeypatch.setenv("TARVO_REDIS_URL", redis_url)
    made = []

    def build(cls=Echo, **kw):
        t = cls(f"t{uuid.uuid4().hex[:8]}", None, 0, **kw)
        made.append(t)
        return t
    yield build
    for t in made:
        if t._event_thread is not None and t._event_thread.is_alive():
            t.stop()


@pytest.fixture
def peer(redis_url):
    client = redis_lib.from_url(redis_url)
    yield client
    client.close()


def started(t, timeout=5.0):
    return wait_until(lambda: t.get_status() == SimStatus.SIM_STARTED, timeout)


# ------------------------------------------------------------------ construction and status

def test_default_destinations(monkeypatch):
    monkeypatch.delenv("TARVO_REDIS_URL", raising=False)
    t = Echo("a", {"any": "config"}, 0)
    r, w = t.read_destination, t.write_destination
    assert vars(r) == {"redis_url": "redis://localhost:6379", "read_topic": "sim-a-read",
                       "write_topic": "sim-a-write", "consumer_group": "sim-a-group",
                       "consumer_name": "sim-a-consumer"}
    assert vars(w) == {"redis_url": "redis://localhost:6379", "read_topic": "sim-a-write",
                       "write_topic": "sim-a-response", "consumer_group": "sim-a-response-group",
                       "consumer_name": "sim-a-response-consumer"}
    assert (t.get_id(), t.config, t.port, t.redis_client, t.sync_redis_client, t._is_running) == (
        "a", {"any": "config"}, 0, None, None, False)
    assert isinstance(t, SimStrategy)
    with pytest.raises(TypeError):
        BaseReadWriteTarget("a", None, 0)


def test_env_url_and_given_destinations(monkeypatch):
    monkeypatch.setenv("TARVO_REDIS_URL", "redis://env:1")
    mine = ReadWriteDestination("redis://mine:2", "in", "out")
    only_write = Echo("b", None, 0, write_destination=mine)
    assert only_write.read_destination.redis_url == "redis://env:1"
    assert only_write.get_address() == "redis://env:1"
    assert only_write.write_destination is mine
    only_read = Echo("b", None, 0, read_destination=mine)
    assert only_read.get_address() == "redis://mine:2"
    assert only_read.write_destination.redis_url == "redis://env:1"
    assert only_read.write_destination.write_topic == "sim-b-response"


def test_destination_names():
    a = ReadWriteDestination("u", "r", "w")
    b = ReadWriteDestination("u", "r", "w", consumer_name="")
    c = ReadWriteDestination(redis_url="u", read_topic="r", write_topic="w",
                             consumer_group="g", consumer_name="me")
    assert a.consumer_group == "tarvo-consumer-group"
    assert a.consumer_name == f"consumer-{id(a)}" and b.consumer_name == f"consumer-{id(b)}"
    assert a.consumer_name != b.consumer_name
    assert (c.consumer_group, c.consumer_name) == ("g", "me")


@pytest.mark.parametrize("call, name", [
    (lambda: ReadWriteDestination(1, "r", "w"), "redis_url"),
    (lambda: ReadWriteDestination("u", None, "w"), "read_topic"),
    (lambda: ReadWriteDestination("u", "r", b"w"), "write_topic"),
    (lambda: ReadWriteDestination("u", "r", "w", None), "consumer_group"),
    (lambda: ReadWriteDestination("u", "r", "w", "g", 5), "consumer_name"),
    (lambda: Echo(5, None, 0), "id"),
    (lambda: Echo("a", None, "80"), "port"),
    (lambda: Echo("a", None, None), "port"),
])
def test_type_errors(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


def test_port_is_truncated():
    assert Echo("a", None, 8080.9).port == 8080


def test_status(logs, monkeypatch):
    t = Echo("s", None, 0)
    assert t.get_status() is SimStatus.SIM_INITIALIZING and logs() == []
    t._status_ts = 0.0
    before = time.time()
    t.set_status(SimStatus.SIM_CLIENT_DISCONNECTED)
    assert t.get_status() is SimStatus.SIM_CLIENT_DISCONNECTED
    # The watchdog times a disconnected target from the stamp of the change.
    assert before <= t._status_ts <= time.time()
    assert logs("DEBUG") == ["[s] Status changed to SimStatus.SIM_CLIENT_DISCONNECTED"]
    # get_status_ts tells the time of the call, not of the change.
    a = t.get_status_ts()
    time.sleep(0.01)
    b = t.get_status_ts()
    assert t._status_ts <= a < b <= time.time()
    # The stamp comes from time.time as it is at the call.
    monkeypatch.setattr(time, "time", lambda: 1234.5)
    t.set_status(SimStatus.SIM_STOPPED)
    assert t._status_ts == 1234.5


def test_print_logs(logs):
    Echo("p", None, 0).print_logs()
    assert logs("INFO") == ["[p] Logs for read/write target:", "  Read topic: sim-p-read",
                            "  Write topic: sim-p-response",
                            "  Status: SimStatus.SIM_INITIALIZING", "  Running: False"]


def test_ensure_is_available(redis_url, monkeypatch, logs):
    monkeypatch.setenv("TARVO_REDIS_URL", CLOSED)
    with pytest.raises(Exception, match="^Redis is not available: ") as info:
        BaseReadWriteTarget.ensure_is_available()
    assert type(info.value) is Exception
    assert logs("ERROR") == [str(info.value)]
    monkeypatch.setenv("TARVO_REDIS_URL", redis_url)
    assert BaseReadWriteTarget.ensure_is_available() is True
    assert logs("INFO") == [f"Redis is available at {redis_url}"]


@pytest.fixture
def acl_user(peer, redis_url):
    """A user with a password on the session server; yields the URL that logs in as it."""
    name, password = f"u{uuid.uuid4().hex[:6]}", "s3cret-pw"
    peer.execute_command("ACL", "SETUSER", name, "on", f">{password}", "~*", "&*", "+@all")
    yield name, password, redis_url.replace("redis://", f"redis://{name}:{password}@")
    peer.execute_command("ACL", "DELUSER", name)


def test_urls_masked_in_logs(acl_user, monkeypatch, logs):
    name, password, url = acl_user
    monkeypatch.setenv("TARVO_REDIS_URL", url)
    assert BaseReadWriteTarget.ensure_is_available()
    t = Echo("m", None, 0)
    t.start()
    try:
        assert started(t)
    finally:
        t.stop()
    text = "\n".join(logs())
    assert password not in text and name not in text
    shown = url.replace(f"{name}:{password}", "****")
    assert f"Redis is available at {shown}" in text
    assert f"[m] Connected to Redis (sync) at {shown}" in text
    assert f"[m] Connected to Redis at {shown}" in text


# ------------------------------------------------------------------ stream operations

@pytest.fixture
async def conn(make):
    t = make()
    await t._connect_async()
    await t._create_consumer_group(t.read_destination)
    yield t
    await t._disconnect()


def read_id(t):
    return t.read_destination.read_topic


@pytest.mark.parametrize("fields, data, ts, cid", [
    ({"data": '{"a": 1}'}, {"a": 1}, 0.0, None),
    ({"timestamp": "12.5", "correlation_id": "c-1"}, {}, 12.5, "c-1"),
    ({"data": '{"a": 1}', "correlation_id": ""}, {"a": 1}, 0.0, None),
    ({"data": "[1, 2]", "extra": "x"}, [1, 2], 0.0, None),
    ({"data": "7.5", "timestamp": "3"}, 7.5, 3.0, None),
    ({"data": '"\\u00e9t\\u00e9"'}, "été", 0.0, None),
])
async def test_read_record(conn, peer, fields, data, ts, cid):
    entry = peer.xadd(read_id(conn), fields).decode()
    record = await conn.read_message(conn.read_destination)
    assert list(record) == ["message_id", "timestamp", "data", "correlation_id", "topic"]
    assert record == {"message_id": entry, "timestamp": ts, "data": data,
                      "correlation_id": cid, "topic": read_id(conn)}
    pending = peer.xpending(read_id(conn), conn.read_destination.consumer_group)
    assert pending["pending"] == 0


@pytest.mark.parametrize("fields, error", [
    ({"data": "{not json"}, "Expecting property name enclosed in double quotes"),
    ({"data": b"\xff"}, "'utf-8' codec can't decode byte 0xff"),
    ({"data": "{}", "timestamp": "soon"}, "could not convert string to float"),
])
async def test_read_malformed_entry_is_dropped(conn, peer, logs, fields, error):
    entry = peer.xadd(read_id(conn), fields)
    assert await conn.read_message(conn.read_destination) is None
    [line] = logs("ERROR")
    assert line.startswith(f"[{conn.id}] Error parsing message {entry!r}: ") and error in line
    assert peer.xpending(read_id(conn), conn.read_destination.consumer_group)["pending"] == 0
    peer.xadd(read_id(conn), {"data": '{"next": true}'})
    assert (await conn.read_message(conn.read_destination))["data"] == {"next": True}


async def test_read_empty_and_timeout_types(conn, logs):
    start = time.monotonic()
    assert await conn.read_message(conn.read_destination, 100.9) is None
    assert 0.08 < time.monotonic() - start < 10  # milliseconds: 100 ms, not 100 s
    with pytest.raises(TypeError, match="'timeout'"):
        conn.read_message(conn.read_destination, "100")
    assert logs("ERROR") == []


async def test_operations_without_connection(make, logs):
    t = make()
    assert await t.read_message(t.read_destination, 10) is None
    assert logs("ERROR")[-1].startswith(f"[{t.id}] Error reading message: ")
    with pytest.raises(AttributeError):
        await t.write_message(t.write_destination, {})
    assert logs("ERROR")[-1].startswith(f"[{t.id}] Error writing message: ")
    await t._disconnect()
    n = len(logs())
    with pytest.raises(AttributeError):
        await t._create_consumer_group(t.read_destination)
    assert len(logs()) == n


async def test_connect_closed_port(make, logs):
    t = make(read_destination=ReadWriteDestination(CLOSED, "r", "w"))
    with pytest.raises(redis_lib.exceptions.ConnectionError):
        await t._connect_async()
    assert t.redis_client is not None
    assert logs("ERROR")[0].startswith(f"[{t.id}] Failed to connect to Redis: ")
    await t._disconnect()


async def test_groups(conn, peer, logs):
    await conn._create_consumer_group(conn.read_destination)
    assert logs("DEBUG")[-1] == (
        f"[{conn.id}] Consumer group '{conn.read_destination.consumer_group}' already exists")
    peer.set("plain-key", "x")
    with pytest.raises(redis_lib.exceptions.ResponseError, match="WRONGTYPE"):
        await conn._create_consumer_group(ReadWriteDestination("u", "plain-key", "w"))


@pytest.mark.parametrize("cid, expect", [(None, None), ("", None), ("c-9", b"c-9")])
async def test_write_fields(conn, peer, cid, expect):
    before = time.time()
    entry = await conn.write_message(conn.write_destination, {"é": [1.5, float("nan")], "b": None},
                                     correlation_id=cid)
    assert type(entry) is str
    [(eid, fields)] = peer.xrange(conn.write_destination.write_topic)
    assert eid.decode() == entry
    assert list(fields)[:2] == [b"data", b"timestamp"]
    assert fields[b"data"] == b'{"\\u00e9": [1.5, NaN], "b": null}'
    assert before <= float(fields[b"timestamp"]) <= time.time()
    assert fields.get(b"correlation_id") == expect and len(fields) == (3 if expect else 2)


class Level(enum.IntEnum):
    HIGH = 3


class Text(str):
    pass


def nested_lists(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


CYCLE = {"a": []}
CYCLE["a"].append(CYCLE)

DATA_TEXTS = {
    "floats": {"f": [0.1, -0.0, 1e16, 1e15, 1.5e-4, 9.99e-5, 5e-324, 1.7976931348623157e308,
                     123456789.125, 2 / 3, float("inf"), -float("inf"), float("nan")]},
    "ints": {"i": [0, -1, 2**63, -(2**63) - 1, 10**40, Level.HIGH, True, False]},
    "text": {"s": ["", "\"\\\b\f\n\r\t\x00\x1f\x7f", "é€𝄞", "\ud800", Text("sub")]},
    "keys": {"d": {1: "i", 2.5: "f", True: "t", None: "n", Level.HIGH: "e", -0.0: "z"}},
    "containers": {"t": (1, [2, (3,)], {}), "e": [], "o": {"x": {"y": {}}}},
}
DATA_REFUSED = {
    "a set": {"s": {1}},
    "bytes": {"b": b"x"},
    "a tuple key": {"d": {(1,): 1}},
    "a cycle": CYCLE,
    "deep nesting": {"n": nested_lists(100_000)},
}


def dumps_outcome(data):
    try:
        return json.dumps(data)
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("data", DATA_TEXTS.values(), ids=DATA_TEXTS.keys())
async def test_written_data_is_the_text_json_writes(conn, peer, data):
    await conn.write_message(conn.write_destination, data)
    [(_, fields)] = peer.xrange(conn.write_destination.write_topic)
    assert fields[b"data"].decode() == json.dumps(data)


@pytest.mark.parametrize("data", DATA_REFUSED.values(), ids=DATA_REFUSED.keys())
async def test_unwritable_data_is_refused_as_json_refuses_it(conn, peer, data):
    expected = dumps_outcome(data)
    with pytest.raises(expected[0]) as info:
        await conn.write_message(conn.write_destination, data)
    assert str(info.value) == expected[1]
    assert peer.xlen(conn.write_destination.write_topic) == 0


async def test_write_refusals(conn, peer, logs):
    with pytest.raises(TypeError, match="'data'"):
        conn.write_message(conn.write_destination, [1])
    with pytest.raises(TypeError, match="'correlation_id'"):
        conn.write_message(conn.write_destination, {}, 5)
    with pytest.raises(TypeError, match="not JSON serializable"):
        await conn.write_message(conn.write_destination, {"s": {1}})
    assert logs("ERROR") == [f"[{conn.id}] Error writing message: Object of type set is not JSON "
                             "serializable"]
    assert peer.xlen(conn.write_destination.write_topic) == 0


# ------------------------------------------------------------------ worker life cycle

def responses(peer, t):
    return peer.xrange(t.write_destination.write_topic)


def test_serves_requests(make, peer, logs):
    t = make()
    assert t.start() is None
    assert started(t)
    assert t._is_running and f"[{t.id}] Started read/write target" in logs("INFO")
    # The write destination's group lives on "-write", created with its stream.
    assert peer.xinfo_groups(f"sim-{t.id}-write")[0]["name"].decode() == f"sim-{t.id}-response-group"
    rid = read_id(t)
    peer.xadd(rid, {"data": '{"mode": "none"}', "correlation_id": "c0"})
    peer.xadd(rid, {"data": '{"mode": "empty"}', "correlation_id": "c1"})
    peer.xadd(rid, {"data": '{"mode": "raise"}', "correlation_id": "c2"})
    peer.xadd(rid, {"data": '{"mode": "list"}', "correlation_id": "c3"})
    peer.xadd(rid, {"data": '{"x": [0.1, 2]}'})
    assert wait_until(lambda: len(responses(peer, t)) == 2, 8)
    (_, empty), (_, echo) = responses(peer, t)
    assert (empty[b"data"], empty[b"correlation_id"]) == (b"{}", b"c1")
    assert echo[b"data"] == b'{"echo": {"x": [0.1, 2]}}' and b"correlation_id" not in echo
    errors = logs("ERROR")
    assert errors == [f"[{t.id}] Error in event loop main: handler failed",
                      f"[{t.id}] Error in event loop main: " + errors[1].split(": ", 1)[1]]
    assert "'data'" in errors[1]
    t.stop()
    assert t.get_status() is SimStatus.SIM_STOPPED and not t._event_thread.is_alive()
    assert logs("INFO")[-2:] == [f"[{t.id}] Stopping read/write target",
                                 f"[{t.id}] Read/write target stopped"]
    statuses = [m.rsplit(" ", 1)[1] for m in logs("DEBUG") if "Status changed" in m]
    assert statuses == ["SimStatus.SIM_INITIALIZING", "SimStatus.SIM_STARTED",
                        "SimStatus.SIM_STOPPING", "SimStatus.SIM_STOPPED"]


def test_start_refusals(make, logs):
    t = make(read_destination=ReadWriteDestination(CLOSED, "r", "w"))
    for bad in (None, 1):
        with pytest.raises(TypeError, match="'version'"):
            t.start(bad)
    assert logs() == []
    with pytest.raises(redis_lib.exceptions.ConnectionError):
        t.start("v1")
    assert t.get_status() is SimStatus.SIM_INITIALIZING and t._event_thread is None
    assert logs("ERROR")[0].startswith(f"[{t.id}] Failed to connect to Redis (sync): ")
    client = t.sync_redis_client
    assert client is not None
    t.stop()
    assert t.get_status() is SimStatus.SIM_STOPPED


def test_stop_before_start(make, logs):
    t = make()
    t.stop()
    assert t.get_status() is SimStatus.SIM_STOPPED and t.sync_redis_client is None
    assert logs("INFO") == [f"[{t.id}] Stopping read/write target",
                            f"[{t.id}] Read/write target stopped"]


def test_worker_connect_fails(make, monkeypatch, logs):
    def refuse(url):
        raise redis_lib.exceptions.ConnectionError("refused by test")
    monkeypatch.setattr(redis_lib.asyncio, "from_url", refuse)
    t = make()
    t.start()
    assert wait_until(lambda: not t._event_thread.is_alive())
    assert t.get_status() is SimStatus.SIM_INITIALIZING and not t._is_running
    assert logs("ERROR") == [f"[{t.id}] Failed to connect to Redis: refused by test",
                             f"[{t.id}] Error in event loop: refused by test"]
    assert t._event_loop.is_closed()
    t.stop()
    assert t.get_status() is SimStatus.SIM_STOPPED


def test_stop_during_long_handler(make, peer):
    t = make()
    t.start()
    assert started(t)
    peer.xadd(read_id(t), {"data": '{"mode": "sleep", "s": 9}', "correlation_id": "slow"})
    assert wait_until(lambda: peer.xpending(read_id(t), f"sim-{t.id}-group")["pending"] == 0
                    and peer.xinfo_groups(read_id(t))[0]["entries-read"] == 1)
    begin = time.monotonic()
    t.stop()
    # stop waits 5 s for the handler, then gives up on it (the handler runs 9 s).
    assert 4.5 < time.monotonic() - begin < 8.5
    assert t.get_status() is SimStatus.SIM_STOPPED and t._event_thread.is_alive()
    # The worker completes the message, answers it, then ends.
    assert wait_until(lambda: not t._event_thread.is_alive(), 7)
    [(_, reply)] = responses(peer, t)
    assert reply[b"correlation_id"] == b"slow"
    assert t._event_loop.is_closed()


class SlowStart(Echo):
    """Holds its first start's second group creation until stop has been called."""
    held = False

    async def _create_consumer_group(self, destination):
        if destination is self.write_destination and not self.held:
            self.held = True
            while not self._stop_requested:
                await asyncio.sleep(0.01)
        await super()._create_consumer_group(destination)


def test_stop_while_starting(make, logs):
    t = make(SlowStart)
    t.start()
    assert wait_until(lambda: any("Created consumer group" in m for m in logs()))
    t.stop()
    assert not t._event_thread.is_alive()
    assert t.get_status() is SimStatus.SIM_STOPPED and not t._is_running
    assert f"[{t.id}] Started read/write target" not in logs()
    assert f"[{t.id}] Disconnected from Redis" in logs("DEBUG")
    # A later start serves again.
    t.start()
    assert started(t)


def test_server_restart(make, private_redis, logs):
    url = private_redis.url
    dest = ReadWriteDestination(url, "req", "unused", "grp", "me")
    t = make(read_destination=dest, write_destination=ReadWriteDestination(url, "w", "resp", "g2"))
    t.start()
    assert started(t)
    private_redis.stop()
    assert wait_until(lambda: sum("Error reading message" in m for m in logs("ERROR")) >= 3)
    assert t._event_thread.is_alive()
    private_redis.start()
    assert wait_until(lambda: f"[{t.id}] Consumer group 'grp' missing on 'req', re-creating it"
                    in logs("WARNING"), 8)
    peer = redis_lib.from_url(url)
    try:
        peer.xadd("req", {"data": '{"back": 1}', "correlation_id": "r1"})
        assert wait_until(lambda: peer.xlen("resp") == 1, 5)
        assert peer.xrange("resp")[0][1][b"data"] == b'{"echo": {"back": 1}}'
    finally:
        peer.close()
    t.stop()


def test_worker_stopped_at_exit(redis_url):
    script = (
        "import sys, time\n"
        "from tarvo_core.networking.targets.duplexsink import BaseReadWriteTarget as B\n"
        "from tarvo_core.networking.status_enum import SimStatus\n"
        "class T(B):\n"
        "    async def process_message(self, m): return m\n"
        "t = T('exit', None, 0)\n"
        "t.start()\n"
        "while t.get_status() != SimStatus.SIM_STARTED: time.sleep(0.01)\n"
        "print('started', flush=True)\n")
    env = dict(os.environ, TARVO_REDIS_URL=redis_url, PYTHONPATH=str(PY_ROOT))
    out = run_child([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                    timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "started\n" and "Fatal" not in out.stderr
