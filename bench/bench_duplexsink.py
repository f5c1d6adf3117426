"""Stream-backed target: one entry's decode into the request record plus the reply's field map
(CASES), and, run as a script, a peer pushing 2000 requests of 64 floats through a started echo
target and through a straightforward Python worker against a private redis-server.

    python bench/bench_duplexsink.py        # throughput and p99 latency of both workers

Reference (CASES): the target's read and write as `async def` methods, the entry's JSON read from
its bytes as they come (no decode to text first), the debug record formatted only when debug is
on. The request records and the reply field maps (all but the time stamp) are checked equal
before timing.
"""
import asyncio
import json
import logging
import random
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python")]

from tarvo_core.networking.targets.duplexsink import (  # noqa: E402
    BaseReadWriteTarget, ReadWriteDestination)
from tarvo_core.utils.logger import get_logger  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchutil import drive, same, start_redis  # noqa: E402

logger = get_logger("bench_duplexsink")

PAYLOAD = json.dumps({"type": "step", "action": [random.random() for _ in range(64)]})


class Echo(BaseReadWriteTarget):
    async def process_message(self, message):
        return {"type": "step", "result": message["data"]}


async def echo_py(message):
    return {"type": "step", "result": message["data"]}


# ------------------------------------------------------------------ reference worker

class PyTarget:
    """The same read/ack/process/write loop in Python: a thread with its own event loop."""

    def __init__(self, id, read, write):
        self.id, self.read_destination, self.write_destination = id, read, write
        self.redis_client = None
        self._is_running = False

    async def read_message(self, destination, timeout=1000):
        try:
            reply = await self.redis_client.xreadgroup(
                destination.consumer_group, destination.consumer_name,
                {destination.read_topic: ">"}, count=1, block=timeout)
            if not reply:
                return None
            for stream, entries in reply:
                for entry_id, fields in entries:
                    try:
                        data = json.loads(fields.get(b"data", b"{}"))
                        ts = float(fields.get(b"timestamp", 0))
                        cid = fields.get(b"correlation_id", b"").decode("utf-8") or None
                        record = {"message_id": entry_id.decode("utf-8"), "timestamp": ts,
                                  "data": data, "correlation_id": cid,
                                  "topic": stream.decode("utf-8")}
                        await self.redis_client.xack(destination.read_topic,
                                                     destination.consumer_group, entry_id)
                        return record
                    except Exception as e:
                        logger.error(f"[{self.id}] Error parsing message {entry_id}: {e}")
                        await self.redis_client.xack(destination.read_topic,
                                                     destination.consumer_group, entry_id)
            return None
        except Exception as e:
            logger.error(f"[{self.id}] Error reading message: {e}")
            return None

    async def write_message(self, destination, data, correlation_id=None):
        try:
            fields = {"data": json.dumps(data), "timestamp": str(time.time())}
            if correlation_id:
                fields["correlation_id"] = correlation_id
            entry_id = await self.redis_client.xadd(destination.write_topic, fields)
            if logger.isEnabledFor(logging.DEBUG):
                logger.debug("[%s] Wrote message %s to topic '%s'", self.id, entry_id,
                             destination.write_topic)
            return entry_id.decode("utf-8")
        except Exception as e:
            logger.error(f"[{self.id}] Error writing message: {e}")
            raise

    async def process_message(self, message):
        return await echo_py(message)

    async def _main(self):
        import redis.asyncio as aioredis
        self.redis_client = aioredis.from_url(self.read_destination.redis_url)
        await self.redis_client.ping()
        for d in (self.read_destination, self.write_destination):
            try:
                await self.redis_client.xgroup_create(d.read_topic, d.consumer_group, id="0",
                                                      mkstream=True)
            except Exception:
                pass
        self._is_running = True
        while self._is_running:
            try:
                message = await self.read_message(self.read_destination)
                if message:
                    reply = await self.process_message(message)
                    if reply is not None:
                        await self.write_message(self.write_destination, reply,
                                                 correlation_id=message.get("correlation_id"))
                else:
                    await asyncio.sleep(0.1)
            except Exception as e:
                logger.error(f"[{self.id}] Error in event loop main: {e}")
                await asyncio.sleep(1)
        await self.redis_client.aclose()

    def start(self):
        def run():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            loop.run_until_complete(self._main())
            loop.close()
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        while not self._is_running:
            time.sleep(0.01)

    def stop(self):
        self._is_running = False
        self._thread.join(5.0)


# ------------------------------------------------------------------ decode + reply map (CASES)

class FakeClient:
    """Answers at once: the coroutines finish on their first step."""

    def __init__(self, reply):
        self.reply = reply

    async def xreadgroup(self, *a, **kw):
        return self.reply

    async def xack(self, *a):
        return 1

    async def xadd(self, topic, fields):
        self.last = fields
        return b"1700000000000-0"


ENTRY = [[b"sim-b-read", [(b"1700000000000-0", {b"data": PAYLOAD.encode(),
                                                 b"timestamp": b"1700000000.25",
                                                 b"correlation_id": b"corr-1"})]]]
_dest_r = ReadWriteDestination("redis://x", "sim-b-read", "sim-b-write", "g", "c")
_dest_w = ReadWriteDestination("redis://x", "sim-b-write", "sim-b-response", "g2", "c2")
_cpp = Echo("b", None, 0, _dest_r, _dest_w)
_cpp.redis_client = FakeClient(ENTRY)
_ref = PyTarget("b", _dest_r, _dest_w)
_ref.redis_client = FakeClient(ENTRY)


def decode_and_reply(t):
    record = drive(t.read_message(t.read_destination))
    return drive(t.write_message(t.write_destination, {"type": "step", "result": record["data"]},
                                 correlation_id=record["correlation_id"]))


def _same():
    got = []
    for t in (_cpp, _ref):
        record = drive(t.read_message(t.read_destination))
        decode_and_reply(t)
        fields = dict(t.redis_client.last)
        assert float(fields.pop("timestamp")) > 0
        got.append((record, fields))
    assert same(got[0], got[1]), got


_same()

CASES = [
    ("duplexsink: decode one entry (64 floats) + reply field map",
     lambda: decode_and_reply(_cpp), lambda: decode_and_reply(_ref)),
]


# ------------------------------------------------------------------ live run (script)

def run_peer(url, tag, n):
    """Closed loop of n requests, then a burst of n: (requests/s of the burst, p99 latency)."""
    import redis
    r = redis.from_url(url)
    read, resp = f"sim-{tag}-read", f"sim-{tag}-response"
    last = "0-0"
    rtts = []
    for i in range(n):
        t0 = time.perf_counter()
        r.xadd(read, {"data": PAYLOAD, "timestamp": str(time.time()), "correlation_id": f"c{i}"})
        got = r.xread({resp: last}, count=1, block=5000)
        if not got:
            raise RuntimeError(f"no reply to request {i}")
        last = got[0][1][0][0]
        rtts.append(time.perf_counter() - t0)
    rtts.sort()
    begin = time.perf_counter()
    pipe = r.pipeline(transaction=False)
    for i in range(n):
        pipe.xadd(read, {"data": PAYLOAD, "timestamp": str(time.time()),
                         "correlation_id": f"b{i}"})
    pipe.execute()
    while r.xlen(resp) < 2 * n:
        time.sleep(0.002)
    rate = n / (time.perf_counter() - begin)
    r.close()
    return rate, rtts[int(0.99 * (n - 1))]


def make_worker(kind, url, tag):
    read = ReadWriteDestination(url, f"sim-{tag}-read", f"sim-{tag}-write", f"sim-{tag}-group",
                                f"sim-{tag}-consumer")
    write = ReadWriteDestination(url, f"sim-{tag}-write", f"sim-{tag}-response",
                                 f"sim-{tag}-response-group")
    if kind == "cpp":
        t = Echo(tag, None, 0, read, write)
        t.start()
        while not t._is_running:
            time.sleep(0.01)
        return t
    t = PyTarget(tag, read, write)
    t.start()
    return t


def main(n=2000, rounds=2):
    logging.getLogger("tarvo_core").setLevel(logging.WARNING)
    proc, url, d = start_redis()
    try:
        best = {}
        for r in range(rounds):
            for kind in ("cpp", "py"):
                tag = f"{kind}{r}"
                worker = make_worker(kind, url, tag)
                # The peer runs in a process of its own: no share of the worker's interpreter.
                out = subprocess.run([sys.executable, __file__, "--peer", url, tag, str(n)],
                                     capture_output=True, text=True, check=True)
                worker.stop()
                rate, p99 = map(float, out.stdout.split())
                old = best.get(kind, (0.0, float("inf")))
                best[kind] = (max(old[0], rate), min(old[1], p99))
        (c_rate, c_p99), (p_rate, p_p99) = best["cpp"], best["py"]
        print(f"{n} requests of 64 floats through an echo target, best of {rounds} runs")
        print(f"  C++ target        burst {c_rate:8.1f} req/s   closed-loop p99 "
              f"{c_p99 * 1e3:7.3f} ms")
        print(f"  Python reference  burst {p_rate:8.1f} req/s   closed-loop p99 "
              f"{p_p99 * 1e3:7.3f} ms")
        print(f"  ratio (reference / ours): throughput {c_rate / p_rate:5.2f}x   "
              f"p99 {p_p99 / c_p99:5.2f}x")
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peer"]:
        print(*run_peer(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    else:
        main()
