"""Stream worker loop: EventBase.start against a plain redis.asyncio Python loop doing the same work
(XREADGROUP, json.loads, a pydantic record, process, a JSONEncoder subclass, XADD, XACK).

CASES: one entry's decode and reply encode, through a client stub that answers at once.
Reference: a pydantic record of the entry (json.loads and float read the field bytes as they
come, with no decode to text first), the reply written by textpacker's reference encoder (exact
types looked up first). The record's fields and the published fields (all but the time stamp) are
checked equal before timing; the records themselves are not of one type (ours is the stream
module's record class, the reference's a pydantic model), so their fields are compared.
Run directly for the end-to-end comparison on a private redis-server:
    python bench/bench_streamhub.py [requests]
"""
import asyncio
import json
import logging
import shutil
import statistics
import sys
import time
import uuid
from pathlib import Path
from typing import Any, Dict, Optional

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python")]

import numpy as np  # noqa: E402
import redis.asyncio as aredis  # noqa: E402
from pydantic import BaseModel  # noqa: E402

from bench_textpacker import PyJsonEncoder  # noqa: E402
from benchutil import drive, same, start_redis  # noqa: E402
from tarvo_core.networking import streamhub  # noqa: E402

logging.getLogger(streamhub.__name__).setLevel(logging.INFO)


class PyEventMessage(BaseModel):
    message_id: str
    timestamp: float
    data: Dict[str, Any]
    correlation_id: Optional[str] = None
    unique_id: Optional[str] = None


ACTION = np.random.default_rng(0).random(64)
REQUEST = {"type": "step", "sim_id": "sim-1", "episode_id": "ep-1", "episode_step": 3,
           "result": {"sim_sensors": {"x": 0.5, "y": [1.0, 2.0, 3.0]}, "sim_reward": 0.25,
                      "sim_terminated": False, "truncated": False, "info": {}}}


async def step_reply(message):
    return {"type": "step", "result": {"action": ACTION, "teacher_reward": 1.0},
            "sim_id": message.data.get("sim_id"), "episode_step": message.data.get("episode_step")}


class Worker(streamhub.EventBase):
    async def process_message(self, message):
        return await step_reply(message)


class PyLoop:
    """What a user would write without the stream base."""

    def __init__(self, url, input_topic, output_topic, group, consumer):
        self.url, self.inp, self.out, self.group, self.consumer = (
            url, input_topic, output_topic, group, consumer)
        self.running = False
        self.client = None

    async def connect(self):
        self.client = aredis.from_url(self.url)
        await self.client.ping()
        try:
            await self.client.xgroup_create(self.inp, self.group, id="0", mkstream=True)
        except aredis.ResponseError as e:
            if "BUSYGROUP" not in str(e):
                raise

    async def read(self):
        out = []
        reply = await self.client.xreadgroup(self.group, self.consumer, {self.inp: ">"},
                                             count=10, block=1)
        for _stream, entries in reply:
            for eid, f in entries:
                out.append(PyEventMessage(
                    message_id=eid.decode(),
                    timestamp=float(f.get(b"timestamp", b"0")),
                    data=json.loads(f.get(b"data", b"{}")),
                    correlation_id=f.get(b"correlation_id", b"").decode() or None,
                    unique_id=f.get(b"unique_id", b"").decode() or None))
        return out

    async def publish(self, data, correlation_id=None, unique_id=None):
        fields = {"data": json.dumps(data, cls=PyJsonEncoder), "timestamp": str(time.time())}
        if correlation_id:
            fields["correlation_id"] = correlation_id
        if unique_id:
            fields["unique_id"] = unique_id
        return (await self.client.xadd(self.out, fields)).decode()

    async def start(self):
        await self.connect()
        self.running = True
        try:
            while self.running:
                for msg in await self.read():
                    try:
                        result = await step_reply(msg)
                        if result is not None:
                            uid = msg.unique_id or result.get("sim_id")
                            await self.publish(result, msg.correlation_id, uid)
                    except Exception:
                        pass
                    await self.client.xack(self.inp, self.group, msg.message_id)
        finally:
            await self.client.aclose()

    async def stop(self):
        self.running = False


# ---- one entry's decode and reply encode (no server) -----------------------------------------

ENTRY_ID = b"1700000000000-0"
FIELDS = {b"data": json.dumps(REQUEST).encode(), b"timestamp": b"1700000000.123",
          b"correlation_id": b"corr-1", b"unique_id": b"sim-1"}
READ_REPLY = [[b"in", [(ENTRY_ID, FIELDS)]]]
REPLY = {"type": "step", "result": {"action": ACTION, "teacher_reward": 1.0}, "sim_id": "sim-1",
         "episode_step": 3}


class StubClient:
    async def xreadgroup(self, *a, **kw):
        return READ_REPLY

    async def xadd(self, topic, fields):
        self.last = fields
        return ENTRY_ID


STUB_WORKER = Worker(input_topic="in", output_topic="out")
STUB_WORKER.redis_client = StubClient()
STUB_PY = PyLoop("", "in", "out", "g", "c")
STUB_PY.client = StubClient()


def cpp_entry():
    (msg,) = drive(STUB_WORKER.read_messages())
    drive(STUB_WORKER.publish_message(REPLY, correlation_id=msg.correlation_id,
                                      unique_id=msg.unique_id))


def py_entry():
    (msg,) = drive(STUB_PY.read())
    drive(STUB_PY.publish(REPLY, msg.correlation_id, msg.unique_id))


def _fields(msg):
    return {k: getattr(msg, k) for k in PyEventMessage.model_fields}


def _published(publish, client, msg):
    drive(publish(REPLY, msg.correlation_id, msg.unique_id))
    fields = dict(client.last)
    assert float(fields.pop("timestamp")) > 0
    return fields


(_ours,), (_ref,) = drive(STUB_WORKER.read_messages()), drive(STUB_PY.read())
assert same(_fields(_ours), _fields(_ref))
assert same(_published(STUB_WORKER.publish_message, STUB_WORKER.redis_client, _ours),
            _published(STUB_PY.publish, STUB_PY.client, _ref))

CASES = [
    ("streamhub: decode one entry + encode its step reply", cpp_entry, py_entry),
]


# ---- end to end on a private redis-server ----------------------------------------------------

async def drive_loop(make_worker, url, n, window):
    tag = uuid.uuid4().hex[:8]
    inp, out = f"bench-in-{tag}", f"bench-out-{tag}"
    worker = make_worker(url, inp, out, f"bench-g-{tag}")
    task = asyncio.create_task(worker.start())
    producer = aredis.from_url(url)
    reader = aredis.from_url(url)
    await producer.ping()
    await reader.ping()
    await asyncio.sleep(0.2)
    sent, latencies = {}, []
    done = asyncio.Event()
    slots = asyncio.Semaphore(window)
    data = json.dumps(REQUEST)

    async def read_replies():
        last = "0"
        while len(latencies) < n:
            got = await reader.xread({out: last}, count=100, block=100)
            now = time.perf_counter()
            for _s, entries in got:
                for eid, f in entries:
                    last = eid
                    latencies.append(now - sent.pop(f[b"correlation_id"].decode()))
                    slots.release()
        done.set()

    rt = asyncio.create_task(read_replies())
    t0 = time.perf_counter()
    for i in range(n):
        await slots.acquire()
        corr = f"c{i}"
        sent[corr] = time.perf_counter()
        await producer.xadd(inp, {"data": data, "timestamp": repr(time.time()),
                                  "correlation_id": corr})
    await asyncio.wait_for(done.wait(), 120)
    elapsed = time.perf_counter() - t0
    await rt
    await worker.stop()
    await task
    await producer.aclose()
    await reader.aclose()
    latencies.sort()
    return {"rate": n / elapsed, "p50": statistics.median(latencies),
            "p99": latencies[int(0.99 * (len(latencies) - 1))]}


def make_cpp(url, inp, out, group):
    return Worker(redis_url=url, input_topic=inp, output_topic=out, consumer_group=group)


def make_py(url, inp, out, group):
    return PyLoop(url, inp, out, group, "consumer-py")


async def end_to_end(url, n, rounds=3):
    best = {}
    for window in (1, 16):
        for _ in range(rounds):
            for label, make in (("EventBase.start", make_cpp), ("Python loop", make_py)):
                r = await drive_loop(make, url, n, window)
                key = (window, label)
                if key not in best or r["rate"] > best[key]["rate"]:
                    best[key] = r
    return best


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 2000
    proc, url, d = start_redis()
    try:
        best = asyncio.run(end_to_end(url, n))
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(d, ignore_errors=True)
    print(f"{n} step requests, best of 3 rounds each")
    print(f"{'in flight':>9} {'loop':<16} {'entries/s':>10} {'p50':>9} {'p99':>9}")
    for window in (1, 16):
        rows = [(label, best[(window, label)]) for label in ("EventBase.start", "Python loop")]
        for label, r in rows:
            print(f"{window:>9} {label:<16} {r['rate']:>10.0f} {r['p50'] * 1e3:>7.2f}ms "
                  f"{r['p99'] * 1e3:>7.2f}ms")
        c, p = rows[0][1], rows[1][1]
        print(f"{'':>9} {'ratio':<16} {c['rate'] / p['rate']:>9.2f}x "
              f"{p['p50'] / c['p50']:>8.2f}x {p['p99'] / c['p99']:>8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
