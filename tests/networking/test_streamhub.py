"""Stream worker base against a real redis-server: loop replies, entry format, connection,
idle clean-up and per-unique-id processors."""
import asyncio
import collections
import enum
import json
import logging
import math
import os
import sys
import threading
import time
import uuid

import numpy as np
import pytest
import redis.asyncio as aredis

from testkit import run_child
from tarvo_core.networking import streamhub as sh
from tarvo_core.networking.textpacker import JsonEncoder

LOG = "tarvo_core.networking.streamhub"


class Worker(sh.EventBase):
    """Answers with whatever `handler(message)` gives."""

    def __init__(self, handler=None, **kw):
        super().__init__(**kw)
        self.handler = handler or (lambda m: None)
        self.seen = []

    async def process_message(self, message):
        self.seen.append(message)
        r = self.handler(message)
        if asyncio.iscoroutine(r):
            r = await r
        return r


def names():
    tag = uuid.uuid4().hex[:8]
    return dict(input_topic=f"in-{tag}", output_topic=f"out-{tag}", consumer_group=f"g-{tag}")


@pytest.fixture
async def client(redis_url):
    c = aredis.from_url(redis_url)
    yield c
    await c.aclose()


def messages(caplog, level=None, prefix=""):
    return [r.getMessage() for r in caplog.records
            if r.name == LOG and (level is None or r.levelno == level)
            and r.getMessage().startswith(prefix)]


async def wait_for(pred, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if asyncio.iscoroutine(v):
            v = await v
        if v:
            return v
        await asyncio.sleep(0.01)
    raise AssertionError("condition not reached")


async def out_entries(client, stream):
    return await client.xrange(stream)


async def pending(client, stream, group):
    return (await client.xpending(stream, group))["pending"]


async def acked(client, stream, group):
    return await pending(client, stream, group) == 0


class Running:
    """Runs `worker.start()` as a task for the body of an `async with`."""

    def __init__(self, worker):
        self.worker = worker

    async def __aenter__(self):
        self.task = asyncio.create_task(self.worker.start())
        await wait_for(lambda: self.worker._is_running or self.task.done())
        return self.task

    async def __aexit__(self, *exc):
        await self.worker.stop()
        assert await asyncio.wait_for(self.task, 10) is None


# ---- construction -----------------------------------------------------------------------------

def test_constructor_defaults_and_checks():
    a, b = Worker(), Worker(consumer_name="")
    assert (a.redis_url, a.input_topic, a.output_topic, a.consumer_group) == (
        "redis://localhost:6379", "tarvo.input", "tarvo.output", "tarvo-consumer-group")
    assert a.consumer_name.startswith("consumer-") and a.consumer_name != b.consumer_name
    assert (a.redis_client, a._is_running, a.processors, a.unique_ids, a._cleanup_thread) == (
        None, False, {}, set(), None)
    assert Worker(processor_idle_timeout=2.5, max_in_flight_messages=1.9).processor_idle_timeout == 2
    with pytest.raises(TypeError, match="redis_url"):
        Worker(redis_url=b"redis://x")
    with pytest.raises(TypeError, match="consumer_name"):
        Worker(consumer_name=3)
    with pytest.raises(TypeError):
        sh.EventBase()

    class NoHook(sh.EventBase):
        pass

    with pytest.raises(TypeError):
        NoHook()
    with pytest.raises(TypeError, match="unique_id"):
        sh.ProcessorInstance(1, "c")


# ---- the main loop ----------------------------------------------------------------------------

SIM_ID_NUMBER = "Error processing message"

# (request unique id, handler result or exception, expected reply unique id / None / "no reply",
#  error logged)
REPLIES = [
    ("", None, "no reply", False),
    ("", {}, None, False),
    ("", {"sim_id": "s7", "v": 1}, "s7", False),
    ("u1", {"sim_id": "s7"}, "u1", False),
    ("", {"v": 1}, None, False),
    ("", {"sim_id": 5}, "no reply", True),
    ("", [1, 2], "no reply", True),
    ("", collections.OrderedDict(a=1), "no reply", True),
    ("", ValueError("bad input"), "no reply", True),
]


@pytest.mark.parametrize("uid,result,reply_uid,logged", REPLIES)
async def test_loop_reply_table(redis_url, client, caplog, uid, result, reply_uid, logged):
    caplog.set_level(logging.INFO, logger=LOG)
    n = names()

    def handler(m):
        if isinstance(result, Exception):
            raise result
        return result

    w = Worker(handler, redis_url=redis_url, **n)
    fields = {"data": json.dumps({"q": 1}), "correlation_id": "c-1"}
    if uid:
        fields["unique_id"] = uid
    async with Running(w):
        entry_id = (await client.xadd(n["input_topic"], fields)).decode()
        await wait_for(lambda: w.seen)
        await wait_for(lambda: acked(client, n["input_topic"], n["consumer_group"]))
    out = await out_entries(client, n["output_topic"])
    assert await pending(client, n["input_topic"], n["consumer_group"]) == 0
    if reply_uid == "no reply":
        assert out == []
    else:
        (_, f), = out
        assert json.loads(f[b"data"]) == result
        assert f[b"correlation_id"] == b"c-1"
        assert f.get(b"unique_id") == (reply_uid.encode() if reply_uid else None)
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == logged
    assert all(e.startswith(f"Error processing message {entry_id}: ") for e in errors)
    assert not messages(caplog, logging.ERROR, "Error in event processing loop")


async def test_stop_mid_batch_finishes_the_batch(redis_url, client):
    n = names()
    for i in range(10):
        await client.xadd(n["input_topic"], {"data": json.dumps({"i": i})})

    async def handler(m):
        if m.data["i"] == 0:
            await w.stop()
        await asyncio.sleep(0)
        return {"i": m.data["i"]}

    w = Worker(handler, redis_url=redis_url, **n)
    assert await asyncio.wait_for(w.start(), 10) is None
    out = await out_entries(client, n["output_topic"])
    assert [json.loads(f[b"data"])["i"] for _, f in out] == list(range(10))
    assert await pending(client, n["input_topic"], n["consumer_group"]) == 0
    assert w._cleanup_thread is not None and not w._cleanup_thread.is_alive()


class Chain(Worker):
    """Each request i < `last` adds request i + 1 while it is handled, so the next request is in
    the stream when the reply goes out (and comes back in the same exchange)."""

    def __init__(self, client, last, **kw):
        super().__init__(self.answer, **kw)
        self.client, self.last = client, last

    async def answer(self, m):
        i = m.data["i"]
        if i < self.last:
            await self.client.xadd(self.input_topic, {"data": json.dumps({"i": i + 1})})
        return {"i": i}


async def test_chained_requests_are_all_answered_in_order(redis_url, client):
    n = names()
    w = Chain(client, 20, redis_url=redis_url, **n)
    await client.xadd(n["input_topic"], {"data": json.dumps({"i": 0})})
    async with Running(w):
        await wait_for(lambda: len(w.seen) == 21)
        await wait_for(lambda: acked(client, n["input_topic"], n["consumer_group"]))
    assert [m.data["i"] for m in w.seen] == list(range(21))
    assert [json.loads(f[b"data"])["i"] for _, f in await out_entries(client, n["output_topic"])] \
        == list(range(21))


async def test_a_failed_reply_loses_no_request(redis_url, client, caplog):
    """Replies that Redis refuses (the output key is not a stream): each is reported, each
    request is acknowledged, and the requests that came meanwhile are handled all the same."""
    caplog.set_level(logging.INFO, logger=LOG)
    n = names()
    await client.set(n["output_topic"], "not a stream")
    w = Chain(client, 4, redis_url=redis_url, **n)
    await client.xadd(n["input_topic"], {"data": json.dumps({"i": 0})})
    async with Running(w):
        await wait_for(lambda: len(w.seen) == 5)
        await wait_for(lambda: acked(client, n["input_topic"], n["consumer_group"]))
    assert [m.data["i"] for m in w.seen] == list(range(5))
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 10
    assert all(e.startswith("Error publishing message: WRONGTYPE") for e in errors[0::2])
    assert [e.split(":")[0] for e in errors[1::2]] == [
        f"Error processing message {m.message_id}" for m in w.seen]


async def test_group_lost_while_answering(redis_url, client, caplog):
    """The group goes away while a request is handled: the next read reports it, the loop makes
    the group again (which hands out the stream from its start) and answers what comes after."""
    caplog.set_level(logging.INFO, logger=LOG)
    n = names()

    async def handler(m):
        if not w.seen[:-1]:
            await client.xgroup_destroy(n["input_topic"], n["consumer_group"])
        return {"i": m.data["i"]}

    w = Worker(handler, redis_url=redis_url, **n)
    async with Running(w):
        await client.xadd(n["input_topic"], {"data": json.dumps({"i": 0})})
        await wait_for(lambda: messages(caplog, logging.WARNING, "Consumer group"), timeout=10)
        await client.xadd(n["input_topic"], {"data": json.dumps({"i": 1})})
        await wait_for(lambda: len(w.seen) == 3)
    (error,) = messages(caplog, logging.ERROR)
    assert error.startswith("Error reading messages: NOGROUP")
    assert messages(caplog, logging.WARNING) == [
        f"Consumer group '{n['consumer_group']}' missing on '{n['input_topic']}', re-creating it"]
    assert [json.loads(f[b"data"])["i"] for _, f in await out_entries(client, n["output_topic"])] \
        == [0, 0, 1]


async def test_overridden_reply_members_are_called(redis_url, client):
    n = names()
    calls = []

    class Own(Worker):
        async def publish_message(self, data, correlation_id=None, unique_id=None):
            calls.append(("publish", data["i"]))
            return await super().publish_message(data, correlation_id, unique_id)

        async def acknowledge_message(self, message_id):
            calls.append(("ack", message_id))
            return await super().acknowledge_message(message_id)

    w = Own(lambda m: {"i": m.data["i"]}, redis_url=redis_url, **n)
    ids = [(await client.xadd(n["input_topic"], {"data": json.dumps({"i": i})})).decode()
           for i in range(2)]
    async with Running(w):
        await wait_for(lambda: len(calls) == 4)
    assert calls == [("publish", 0), ("ack", ids[0]), ("publish", 1), ("ack", ids[1])]


async def test_batch_is_kept_when_the_read_list_changes(redis_url, client):
    """A subclass that empties the list read_messages returned, while the batch is handled."""
    n = names()

    class Clearing(Worker):
        async def read_messages(self, count=10, block=1):
            self.batch = await super().read_messages(count, block)
            return self.batch

    def handler(m):
        w.batch.clear()
        return {"i": m.data["i"]}

    w = Clearing(handler, redis_url=redis_url, **n)
    for i in range(3):
        await client.xadd(n["input_topic"], {"data": json.dumps({"i": i})})
    async with Running(w):
        await wait_for(lambda: len(w.seen) == 3)
    assert [json.loads(f[b"data"])["i"] for _, f in await out_entries(client, n["output_topic"])] \
        == [0, 1, 2]


async def test_cancel_closes_client_and_passes_through(redis_url, caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    w = Worker(redis_url=redis_url, **names())
    task = asyncio.create_task(w.start())
    await wait_for(lambda: w._is_running)
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert "Disconnected from Redis" in messages(caplog)
    assert not messages(caplog, logging.ERROR)
    await w.stop()


async def test_cancel_swallowed_by_a_call_still_ends_the_loop(redis_url, client):
    """A call that returns normally while its task's cancel is pending: the loop re-raises."""
    n = names()
    entered = asyncio.Event()

    async def handler(m):
        entered.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            return {"swallowed": True}

    w = Worker(handler, redis_url=redis_url, **n)
    task = asyncio.create_task(w.start())
    await wait_for(lambda: w._is_running)
    await client.xadd(n["input_topic"], {"data": "{}"})
    await asyncio.wait_for(entered.wait(), 5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert task.cancelled()
    await w.stop()


async def test_closed_loop_does_not_await_disconnect():
    """close() (GeneratorExit) ends the loop without awaiting; a thrown cancel still disconnects."""
    calls = []

    async def noop(*a):
        return None

    async def disconnect():
        calls.append("disconnect")

    for end in ("close", "throw"):
        gate = asyncio.get_running_loop().create_future()

        async def read():
            await gate
            return []

        w = Worker()
        w.connect = w.create_consumer_group = noop
        w.read_messages, w.disconnect = read, disconnect
        w._start_cleanup_thread = lambda: None
        coro = w.start()
        assert coro.send(None) is gate and w._is_running
        if end == "close":
            coro.close()
            assert calls == []
        else:
            with pytest.raises(asyncio.CancelledError):
                coro.throw(asyncio.CancelledError())
            assert calls == ["disconnect"]


async def test_async_with_connects_without_reading(redis_url, client):
    n = names()
    await client.xadd(n["input_topic"], {"data": "{}"})
    w = Worker(redis_url=redis_url, **n)
    async with w as same:
        assert same is w
        groups = await client.xinfo_groups(n["input_topic"])
        assert [g["name"] for g in groups] == [n["consumer_group"].encode()]
        assert groups[0]["pending"] == 0
    assert not w._is_running and w.seen == []


# ---- entry decoding ---------------------------------------------------------------------------

DEEP = "[" * 100000 + "]" * 100000
DECODING = [
    ({"data": '{"a": [1, 2]}'}, {"data": {"a": [1, 2]}, "timestamp": 0.0,
                                  "correlation_id": None, "unique_id": None}),
    ({"timestamp": "1.5e3", "unique_id": "u", "correlation_id": ""},
     {"data": {}, "timestamp": 1500.0, "correlation_id": None, "unique_id": "u"}),
    ({"data": '{"x": NaN}', "other": "ignored"}, "nan"),
    ({"data": "[1, 2]"}, None),
    ({"data": "not json"}, None),
    ({"data": "{}", "timestamp": "soon"}, None),
    ({"data": b"{\"\xff\": 1}"}, None),
    ({"data": '{"deep": ' + DEEP + "}"}, None),
]


async def test_entry_decoding(redis_url, client, caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    n = names()
    async with Worker(redis_url=redis_url, **n) as w:
        ids = [(await client.xadd(n["input_topic"], f)).decode() for f, _ in DECODING]
        got = await w.read_messages()
        good = [(i, exp) for i, (_, exp) in zip(ids, DECODING) if exp is not None]
        assert [m.message_id for m in got] == [i for i, _ in good]
        for m, (_, exp) in zip(got, good):
            assert isinstance(m, sh.EventMessage)
            if exp == "nan":
                assert math.isnan(m.data["x"])
            else:
                assert m.model_dump(exclude={"message_id"}) == exp
        bad = [i for i, (_, exp) in zip(ids, DECODING) if exp is None]
        errors = messages(caplog, logging.ERROR)
        assert [e.split(":")[0] for e in errors] == [f"Error parsing message {i}" for i in bad]
        assert "RecursionError" in errors[-1] or "recursion" in errors[-1]
        detail = await client.xpending_range(n["input_topic"], n["consumer_group"], "-", "+", 100)
        assert sorted(p["message_id"].decode() for p in detail) == sorted(ids)
        assert await w.read_messages(count=1.9, block=1) == []


async def test_read_errors_and_missing_client(redis_url, client, caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    n = names()
    w = Worker(redis_url=redis_url, **n)
    for call in (w.read_messages(), w.publish_message({}), w.acknowledge_message("1-0")):
        with pytest.raises(RuntimeError, match="^Not connected to Redis$"):
            await call
    with pytest.raises(AttributeError):
        await w.create_consumer_group()
    assert messages(caplog) == []
    async with w:
        await client.xgroup_destroy(n["input_topic"], n["consumer_group"])
        assert await w.read_messages() == []
        (e,) = messages(caplog, logging.ERROR)
        assert e.startswith("Error reading messages: NOGROUP")
        # read_messages itself creates nothing
        assert await client.xinfo_groups(n["input_topic"]) == []
        await w.acknowledge_message("1-0")  # not pending: no error
    with pytest.raises(TypeError, match="count"):
        w.read_messages(count="1")


# ---- publication ------------------------------------------------------------------------------

async def test_publish_fields_and_json_text(redis_url, client, caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    n = names()
    async with Worker(redis_url=redis_url, **n) as w:
        data = {"name": "caf\u00e9", "x": float("nan"), "arr": np.arange(3), 1: True, None: (1, 2),
                "n": np.float32(0.5)}
        entry = await w.publish_message(data, correlation_id="c9")
        before = time.time()
        (eid, fields), = await client.xrange(n["output_topic"])
        assert entry == eid.decode()
        assert list(fields) == [b"data", b"timestamp", b"correlation_id"]
        assert fields[b"data"] == (b'{"name": "caf\\u00e9", "x": NaN, "arr": [0, 1, 2], '
                                   b'"1": true, "null": [1, 2], "n": 0.5}')
        ts = fields[b"timestamp"].decode()
        assert "." in ts and repr(float(ts)) == ts and abs(float(ts) - before) < 5
        await w.publish_message({}, correlation_id="", unique_id="")
        (_, fields), = (await client.xrange(n["output_topic"]))[1:]
        assert list(fields) == [b"data", b"timestamp"]
        with pytest.raises(TypeError):
            await w.publish_message({(1, 2): 1})
        assert messages(caplog, logging.ERROR)[0].startswith("Error publishing message: ")
        for bad in (dict(data=collections.OrderedDict()), dict(data={}, unique_id=3),
                    dict(data={}, correlation_id=b"x")):
            with pytest.raises(TypeError, match=next(iter(k for k in bad if k != "data"),
                                                      "data")):
                w.publish_message(**bad)


class Shade(enum.IntEnum):
    DARK = 3


class Money(float):
    pass


class Opaque:
    def __str__(self):
        return "opaque!"


RNG = np.random.default_rng(7)
BITS = RNG.integers(0, 2**64, 20000, dtype=np.uint64).view(np.float64)
PAYLOADS = [
    {"s": "tab\t nl\n quote\" back\\ nul\x00 del\x7f caf\u00e9 \U0001f600", "e": ""},
    {"big": 2**100, "neg": -(2**70), "i": -5, "f": [-0.0, 0.0, 1e16, 1e15, 1e-5, 1e-4, 0.1,
                                                     123456789012345678.0, 5e-324, 1.7976931348623157e308,
                                                     float("inf"), float("-inf")]},
    {1: "int key", 1.5: "float key", True: 1, False: 0, None: None, float("inf"): 2},
    {"nested": collections.OrderedDict(b=[(1, 2), [3, {"c": ()}]]), "empty": [{}, [], ()]},
    {"enum": Shade.DARK, "money": Money(2.5), "obj": Opaque(), "np": [np.float32(0.1),
                                                                      np.int64(7), np.bool_(True)]},
    {"bits": BITS[np.isfinite(BITS)], "randn": RNG.standard_normal(5000).tolist()},
    {"f64": RNG.random((3, 4)), "f32": RNG.random(6).astype(np.float32),
     "i8": np.arange(-3, 3, dtype=np.int8), "u64": np.array([2**64 - 1], dtype=np.uint64),
     "b": np.array([True, False]), "zero_d": np.array(4.25), "none": np.zeros((2, 0)),
     "strided": np.arange(10.0)[::3], "fortran": np.asfortranarray(RNG.random((2, 3))),
     "big_endian": np.arange(3, dtype=">f8"), "half": np.array([0.1], dtype=np.float16),
     "objects": np.array([1, "a", None], dtype=object), "nan": np.array([np.nan, -np.inf])},
]


@pytest.mark.parametrize("payload", PAYLOADS)
async def test_published_text_is_the_encoders(redis_url, client, payload):
    n = names()
    async with Worker(redis_url=redis_url, **n) as w:
        await w.publish_message(payload)
        (_, fields), = await client.xrange(n["output_topic"])
        assert fields[b"data"].decode() == json.dumps(payload, cls=JsonEncoder)


@pytest.mark.parametrize("payload,error", [
    ({(1, 2): 1}, TypeError),
    ({"a": [1, Opaque(), "cycle"]}, None),
    ("cycle", ValueError),
    ("deep", RecursionError),
])
async def test_publish_encoding_failures(redis_url, client, caplog, payload, error):
    caplog.set_level(logging.INFO, logger=LOG)
    if payload == "cycle":
        payload = {"a": []}
        payload["a"].append(payload)
    elif payload == "deep":
        payload = inner = {}
        for _ in range(100000):
            inner["x"] = inner = {}
    n = names()
    async with Worker(redis_url=redis_url, **n) as w:
        if error is None:
            await w.publish_message(payload)
            return
        with pytest.raises(error) as got:
            await w.publish_message(payload)
        with pytest.raises(error) as expected:
            json.dumps(payload, cls=JsonEncoder)
        if error is not RecursionError:
            assert str(got.value) == str(expected.value)
        assert messages(caplog, logging.ERROR) == [f"Error publishing message: {got.value}"]
        assert await client.xlen(n["output_topic"]) == 0


# ---- connection -------------------------------------------------------------------------------

class FakeRedis:
    """Stands in for the redis binding: each ping raises the next error (None: answers)."""

    def __init__(self, outcomes):
        self.outcomes = list(outcomes)
        self.errors = []

    def from_url(self, url):
        fake = self

        class Client:
            async def ping(self):
                e = fake.outcomes.pop(0)
                if e is not None:
                    fake.errors.append(e)
                    raise e
                return True

        return Client()


@pytest.fixture
def sleeps(monkeypatch):
    seen = []
    real = asyncio.sleep

    async def fake(delay, *a):
        seen.append(delay)
        await real(0)

    monkeypatch.setattr(asyncio, "sleep", fake)
    return seen


@pytest.mark.parametrize("retries,base,outcomes,waits,raises", [
    (10, 0.5, [OSError(f"e{i}") for i in range(10)],
     [0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0, 30.0], True),
    (1, 1.0, [OSError("only")], [], True),
    (2.9, 1.0, [OSError("a"), OSError("b")], [1.0], True),
    (10, 1.0, [OSError("a"), OSError("b"), None], [1.0, 2.0], False),
])
async def test_connect_schedule(monkeypatch, sleeps, caplog, retries, base, outcomes, waits,
                                raises):
    caplog.set_level(logging.DEBUG, logger=LOG)
    fake = FakeRedis(outcomes)
    monkeypatch.setattr(sh, "redis", fake)
    w = Worker(redis_url="redis://u:secret@h:1/0")
    if raises:
        with pytest.raises(OSError) as info:
            await w.connect(retries, base)
        assert info.value is fake.errors[-1]
        n = len(fake.errors)
        assert messages(caplog, logging.ERROR) == [
            f"Failed to connect to Redis after {int(retries)} attempts: {fake.errors[-1]}"]
    else:
        await w.connect(retries, base_delay=base)
        assert "Connected to Redis at redis://****@h:1/0" in messages(caplog)
        n = len(waits)
    assert sleeps == waits
    assert messages(caplog, logging.WARNING) == [
        f"Failed to connect to Redis (attempt {i + 1}/{int(retries)}): {fake.errors[i]}. "
        f"Retrying in {d:.1f}s..." for i, d in enumerate(waits)][:n]
    with pytest.raises(TypeError, match="max_retries"):
        w.connect("3")
    with pytest.raises(TypeError, match="base_delay"):
        w.connect(1, "x")
    for few in (0, -1, 0.5):
        with pytest.raises(ValueError, match="^max_retries must be at least 1$"):
            w.connect(few)


async def test_connect_closed_port_gives_up(caplog, refused_port):
    caplog.set_level(logging.DEBUG, logger=LOG)
    w = Worker(redis_url=f"redis://127.0.0.1:{refused_port}/0")
    t0 = time.monotonic()
    with pytest.raises(Exception) as info:
        await w.connect(3, base_delay=0.05)
    assert time.monotonic() - t0 < 5
    assert "ConnectionError" in type(info.value).__name__
    assert len(messages(caplog, logging.WARNING)) == 2
    await w.disconnect()
    await w.disconnect()
    assert messages(caplog, prefix="Disconnected from Redis") == ["Disconnected from Redis"] * 2


@pytest.fixture
async def acl_user(redis_url, client):
    name, password = f"u{uuid.uuid4().hex[:6]}", f"pw-{uuid.uuid4().hex}"
    await client.execute_command("ACL", "SETUSER", name, "on", f">{password}", "~*", "&*",
                                 "+@all")
    yield name, password
    await client.execute_command("ACL", "DELUSER", name)


async def test_credentials_are_masked(redis_url, acl_user, caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    name, password = acl_user
    hostpart = redis_url.split("://", 1)[1]
    urls = [f"redis://{name}:{password}@{hostpart}",
            f"redis://{hostpart}?username={name}&password={password}",
            # The client decodes the key: this logs in as the user too.
            f"redis://{hostpart}?username={name}&pass%77ord={password}"]
    for url in urls:
        async with Worker(redis_url=url, **names()) as w:
            assert await w.redis_client.execute_command("ACL", "WHOAMI") == name.encode()
    shown = messages(caplog, prefix="Connected to Redis at ")
    assert shown == [f"Connected to Redis at redis://****@{hostpart}",
                     f"Connected to Redis at redis://{hostpart}?username={name}&password=****",
                     f"Connected to Redis at redis://{hostpart}?username={name}&pass%77ord=****"]
    with pytest.raises(Exception):
        await Worker(redis_url=f"redis://{name}:wrong{password}@{hostpart}").connect(1)
    assert not any(password in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("url, shown", [
    ("redis://h:1/0?PassWord=s1&db=0", "redis://h:1/0?PassWord=****&db=0"),
    ("redis://h:1/0?%70assword=s1", "redis://h:1/0?%70assword=****"),
    ("redis://h:1/0?pass+word=s1#frag", "redis://h:1/0?pass+word=****#frag"),
    ("redis://h:1/0;token=s1;db=0", "redis://h:1/0;token=****;db=0"),
    ("redis://h:1/a;x=1;api%5Fkey=s1/0", "redis://h:1/a;x=1;api%5Fkey=****/0"),
    ("redis://h:1/0?x=1;access_token=s1&y=2", "redis://h:1/0?x=1;access_token=****&y=2"),
    ("redis://h:1/0?next=https%3A%2F%2Fo%2Fp%3Fsig%3Ds1",
     "redis://h:1/0?next=https://o/p?sig=****"),
    ("redis://u:s1@h:1/0?username=u", "redis://****@h:1/0?username=u"),
])
async def test_secrets_masked_by_decoded_name(monkeypatch, caplog, url, shown):
    caplog.set_level(logging.DEBUG, logger=LOG)
    monkeypatch.setattr(sh, "redis", FakeRedis([None]))
    await Worker(redis_url=url).connect(1)
    assert messages(caplog, prefix="Connected to Redis at ") == [f"Connected to Redis at {shown}"]


# ---- registry and idle clean-up ---------------------------------------------------------------

def test_idle_cleanup_thresholds(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    w = Worker()
    now = time.time()
    for uid, last in (("never", None), ("fresh", now - 299.0), ("idle", now - 300.5)):
        rec = sh.ProcessorInstance(uid, f"c-{uid}")
        rec.last_activity = last
        w.processors[uid] = rec
        w.unique_ids.add(uid)
    w.unique_ids.add("orphan")
    w._cleanup_idle_processors()
    assert list(w.processors) == ["never", "fresh"]
    assert w.unique_ids == {"never", "fresh", "orphan"}
    assert messages(caplog) == ["Cleaning up idle processor for unique ID: idle",
                                "Stopped processor for unique ID: idle"]
    caplog.clear()
    w._stop_processor("orphan")
    assert "orphan" in w.unique_ids and messages(caplog) == []
    with pytest.raises(TypeError):
        w._stop_processor(1)
    w._start_cleanup_thread()
    w._cleanup_thread.join(2)
    assert not w._cleanup_thread.is_alive()


async def test_stop_ends_its_cleanup_pause_and_no_other():
    """`stop` ends its own worker's clean-up pause, so it does not wait out the second between
    passes; the pause of a worker still running goes on to its end."""
    passes = {"stopped": [], "running": []}
    first_pass = {k: threading.Event() for k in passes}
    workers = {}
    for name in passes:
        w = workers[name] = Worker()

        def counted(name=name, base=w._cleanup_idle_processors):
            passes[name].append(time.monotonic())
            first_pass[name].set()
            base()

        w._cleanup_idle_processors = counted
        w._is_running = True
        w._start_cleanup_thread()
    try:
        for event in first_pass.values():
            assert event.wait(5)
        # The stopped worker's pause has just begun: without the wake-up, stop could not end
        # before a whole second after the pass began (the pause sleeps 1 s after the pass).
        await workers["stopped"].stop()
        took = time.monotonic() - passes["stopped"][0]
        assert not workers["stopped"]._cleanup_thread.is_alive()
        assert took < 1.0, f"stop ended {took:.2f} s after the pass: it waited out the pause"
        assert len(passes["stopped"]) == 1
        while len(passes["running"]) < 2:
            await asyncio.sleep(0.05)
        gap = passes["running"][1] - passes["running"][0]
        assert gap >= 0.95, f"the running worker's pass came after {gap:.2f} s"
    finally:
        await workers["running"].stop()
    assert not workers["running"]._cleanup_thread.is_alive()


def test_detection_and_stats():
    w = Worker()
    Msg = lambda uid: sh.EventMessage(message_id="1-0", timestamp=0.0, data={}, unique_id=uid)
    assert [w._detect_new_unique_id(Msg(u)) for u in (None, "", "a", "a", "b")] == [
        None, None, "a", None, "b"]
    assert w.get_processor_stats() == {"total_processors": 0, "unique_ids": list(w.unique_ids),
                                       "processor_details": {}}


# ---- per-unique-id processors -----------------------------------------------------------------

async def test_processor_end_to_end(redis_url, client, caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    n = names()
    w = Worker(redis_url=redis_url, **n)
    async with Running(w):
        assert w._detect_new_unique_id(
            sh.EventMessage(message_id="1-0", timestamp=0.0, data={}, unique_id="u1")) == "u1"
        assert await w._create_processor_for_unique_id("u1") is True
        rec = w.processors["u1"]
        assert rec.consumer_name.startswith(f"{w.consumer_name}-u1-")
        assert len(rec.consumer_name) == len(f"{w.consumer_name}-u1-") + 8
        await wait_for(lambda: rec.thread.name == "EventBase-u1")
        assert rec.thread.daemon
        # a live processor is kept
        assert await w._create_processor_for_unique_id("u1") is True and w.processors["u1"] is rec
        await client.xadd(n["input_topic"], {"data": '{"k": 1}', "unique_id": "u1",
                                             "correlation_id": "c1"})
        await client.xadd(n["input_topic"], {"data": '{"k": 2}', "unique_id": "u2"})
        await client.xadd(n["input_topic"], {"data": "nope", "unique_id": "u1"})
        await wait_for(lambda: rec.message_count == 1)
        await wait_for(lambda: messages(caplog, logging.ERROR, "Error processing message in"))
        group = f"{n['consumer_group']}-u1"
        await wait_for(lambda: acked(client, n["input_topic"], group))
        stats = w.get_processor_stats()
        assert stats["total_processors"] == 1 and stats["unique_ids"] == ["u1"]
        d = stats["processor_details"]["u1"]
        assert list(d) == ["is_running", "message_count", "last_activity", "consumer_name"]
        assert d["is_running"] and d["message_count"] == 1 and d["last_activity"] > 0
    assert w.processors == {} and w.unique_ids == set()
    assert not rec.thread.is_alive() and rec.is_running is False
    receipts = [f for _, f in await client.xrange(n["output_topic"])
                if b"processor" in f[b"data"]]
    (f,) = receipts
    assert list(f) == [b"data", b"timestamp", b"correlation_id"]
    body = json.loads(f[b"data"])
    assert list(body) == ["processed", "message_id", "unique_id", "original_data", "timestamp",
                          "processor"]
    assert (body["unique_id"], body["original_data"], body["processor"]) == (
        "u1", {"k": 1}, rec.consumer_name)
    errors = messages(caplog, logging.ERROR, "Error processing message in processor")
    assert errors == ["Error processing message in processor u1: "
                      "Expecting value: line 1 column 1 (char 0)"]


async def test_ended_processor_is_replaced(redis_url):
    w = Worker(redis_url=redis_url, **names())
    assert await w._create_processor_for_unique_id("u") is True
    first = w.processors["u"]
    first.thread.join(5)
    assert first.is_running is False and w.processors["u"] is first
    w._is_running = True
    try:
        assert await w._create_processor_for_unique_id("u") is True
        second = w.processors["u"]
        assert second is not first and second.consumer_name != first.consumer_name
        await wait_for(lambda: second.thread.name == "EventBase-u")
        assert second.thread.is_alive()
    finally:
        await w.stop()
    assert not second.thread.is_alive()


async def test_thread_side_operations(redis_url, client):
    n = names()
    w = Worker(redis_url=redis_url, **n)
    rec = sh.ProcessorInstance("u", "c-u")
    msg = sh.EventMessage(message_id="1-0", timestamp=0.0, data={})
    receipt = await w._process_message_in_thread(msg, rec)
    assert receipt["original_data"] is msg.data and receipt["processor"] == "c-u"
    assert await w._publish_message_in_thread({"a": 1}) == ""
    eid = await w._publish_message_in_thread({"a": 1}, correlation_id="", redis_client=client)
    (got, f), = await client.xrange(n["output_topic"])
    assert got.decode() == eid and list(f) == [b"data", b"timestamp"]
    with pytest.raises(TypeError, match="data"):
        w._publish_message_in_thread([1])


# ---- Redis restart ----------------------------------------------------------------------------

async def test_redis_restart_recovers(private_redis, caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    n = names()
    w = Worker(lambda m: {"ok": m.data.get("i")}, redis_url=private_redis.url, **n)
    async with Running(w):
        assert await w._create_processor_for_unique_id("u") is True
        await asyncio.sleep(0.1)
        private_redis.stop()
        await asyncio.sleep(1.5)
        private_redis.start()
        c = aredis.from_url(private_redis.url)
        try:
            t0 = time.monotonic()
            await c.xadd(n["input_topic"], {"data": '{"i": 1}', "unique_id": "u"})

            async def answered():
                out = await c.xrange(n["output_topic"])
                return {"ok": 1} in [json.loads(f[b"data"]) for _, f in out]

            await wait_for(answered, timeout=10)
            assert time.monotonic() - t0 < 8
            await wait_for(lambda: w.processors["u"].message_count == 1, timeout=10)
        finally:
            await c.aclose()
    reads = messages(caplog, logging.ERROR, "Error reading messages")
    assert 1 <= len(reads) <= 10
    main_loop_errors = messages(caplog, logging.ERROR, "Error in processor u main loop")
    assert len(main_loop_errors) <= 10
    warned = messages(caplog, logging.WARNING)
    assert (f"Consumer group '{n['consumer_group']}' missing on '{n['input_topic']}', "
            "re-creating it") in warned
    assert (f"Consumer group '{n['consumer_group']}-u' missing on '{n['input_topic']}', "
            "re-creating it") in warned


EXIT_SCRIPT = """
import asyncio, sys, time
from tarvo_core.networking import streamhub as sh

class W(sh.EventBase):
    async def process_message(self, m):
        return None

async def main():
    w = W(redis_url=sys.argv[1], input_topic="exit-in", consumer_group="exit-g")
    task = asyncio.create_task(w.start())
    while not w._is_running:
        await asyncio.sleep(0.01)
    assert await w._create_processor_for_unique_id("u")
    await asyncio.sleep(0.3)
    # leave without stop: the clean-up and processor threads are still running
    task.cancel()
    print(w._cleanup_thread.is_alive(), w.processors["u"].thread.is_alive(), flush=True)

asyncio.run(main())
"""


def test_interpreter_exit_ends_background_loops(redis_url):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    t0 = time.monotonic()
    done = run_child([sys.executable, "-c", EXIT_SCRIPT, redis_url], env=env,
                     capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"]
    assert time.monotonic() - t0 < 15
