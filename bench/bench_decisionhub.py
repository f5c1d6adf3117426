"""Remote policy service: RemotePolicyEventBase against a Python class doing the same work (one
InferenceSession, an RLock, numpy conversion, reply dicts).

CASES: one process_message call (64 sensor floats, MatMul 64->8). Reference: the same handling
as `async def` methods under an RLock, on the same InferenceSession, taking a pydantic record of
the entry; the replies are checked equal, all but their time stamps (the clock's), before
timing. The session's run is the larger share of both sides.
Run directly for a loop of 2000 calls and the end-to-end comparison on a private redis-server
(1000 compute entries through start and through a plain redis.asyncio loop):
    python bench/bench_decisionhub.py [entries]
"""
import asyncio
import atexit
import json
import logging
import shutil
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python")]

import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402
import redis.asyncio as aredis  # noqa: E402
from onnx import TensorProto, helper, save  # noqa: E402

from bench_streamhub import PyEventMessage, PyJsonEncoder, start_redis  # noqa: E402
from benchutil import Sent, drive, same  # noqa: E402
from tarvo_core.networking.remote_policy import decisionhub  # noqa: E402

logging.getLogger(decisionhub.__name__).setLevel(logging.WARNING)

N_IN, N_OUT = 64, 8
_DIR = tempfile.mkdtemp(prefix="tarvo-bench-policy-")
atexit.register(shutil.rmtree, _DIR, ignore_errors=True)


def _model():
    w = np.random.default_rng(0).random((N_IN, N_OUT), dtype=np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["y"])], "mm",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, N_IN])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, N_OUT])],
        [helper.make_tensor("W", TensorProto.FLOAT, w.shape, w.flatten().tolist())])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    path = str(Path(_DIR) / "mm.onnx")
    save(model, path)
    return path


MODEL = _model()
SENSORS = np.random.default_rng(1).random(N_IN).tolist()
REQUEST = {"inputs": {"sensors": SENSORS}}


class PyPolicy:
    """The service's request handling as a user would write it in Python."""

    def __init__(self):
        self.model = None
        self.model_lock = threading.RLock()
        self.model_path = self.input_name = self.output_name = None

    def load_model(self, path):
        with self.model_lock:
            opts = ort.SessionOptions()
            opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            self.model = ort.InferenceSession(path, opts)
            self.model_path = path
            self.input_name = self.model.get_inputs()[0].name
            self.output_name = self.model.get_outputs()[0].name
            return True

    async def compute_action(self, inputs):
        with self.model_lock:
            if self.model is None:
                return None
            try:
                sensor_data = inputs.get("sensors", inputs)
                if isinstance(sensor_data, list):
                    arr = np.array(sensor_data, dtype=np.float32)
                else:
                    arr = np.array([sensor_data], dtype=np.float32)
                if arr.ndim == 1:
                    arr = arr.reshape(1, -1)
                action = self.model.run([self.output_name], {self.input_name: arr})[0]
                if isinstance(action, np.ndarray):
                    action = action.tolist()
                if isinstance(action, list) and len(action) == 1:
                    action = action[0]
                return {"action": action, "model_path": self.model_path,
                        "timestamp": time.time()}
            except Exception:
                return None

    async def process_message(self, message):
        try:
            inputs = message.data.get("inputs", message.data)
            result = await self.compute_action(inputs)
            if result is None:
                return {"error": "Failed to compute action - model not loaded or error occurred",
                        "message_id": message.message_id, "timestamp": time.time()}
            return {**result, "message_id": message.message_id,
                    "correlation_id": message.correlation_id, "unique_id": message.unique_id}
        except Exception as e:
            return {"error": str(e), "message_id": message.message_id, "timestamp": time.time()}


CPP = decisionhub.RemotePolicyEventBase("bench")
drive(CPP.load_model(MODEL))
PY = PyPolicy()  # the same session: only the request handling differs
PY.model, PY.model_path, PY.input_name, PY.output_name = (
    CPP.model, CPP.model_path, CPP.input_name, CPP.output_name)
MSG = decisionhub.EventMessage(message_id="1-0", timestamp=0.0, data=REQUEST, correlation_id="c")
PY_MSG = PyEventMessage(message_id="1-0", timestamp=0.0, data=REQUEST, correlation_id="c")


def _untimed(reply):
    assert type(reply.pop("timestamp")) is float
    return reply


assert same(_untimed(drive(CPP.process_message(MSG))), _untimed(drive(PY.process_message(PY_MSG))))


def cpp_request():
    drive(CPP.process_message(MSG))


def py_request():
    drive(PY.process_message(PY_MSG))


CASES = [
    ("decisionhub: process_message (64 sensors, MatMul 64->8)", Sent(CPP.process_message, MSG),
     Sent(PY.process_message, PY_MSG)),
]


# ---- end to end on a private redis-server ----------------------------------------------------

class PyService(PyPolicy):
    """Two-stream loop with redis.asyncio: compute batch, update batch, short pause."""

    def __init__(self, url, tag):
        super().__init__()
        self.url = url
        self.compute, self.update = f"c-{tag}", f"u-{tag}"
        self.out, self.group, self.consumer = f"o-{tag}", f"g-{tag}", "consumer-py"
        self._is_running = False

    async def read(self, topic, group, count):
        out = []
        reply = await self.client.xreadgroup(group, self.consumer, {topic: ">"}, count=count,
                                             block=100)
        for _stream, entries in reply:
            for eid, f in entries:
                out.append(PyEventMessage(
                    message_id=eid.decode(),
                    timestamp=float(f.get(b"timestamp", b"0").decode()),
                    data=json.loads(f.get(b"data", b"{}").decode()),
                    correlation_id=f.get(b"correlation_id", b"").decode() or None,
                    unique_id=f.get(b"unique_id", b"").decode() or None))
        return out

    async def publish(self, data, correlation_id):
        fields = {"data": json.dumps(data, cls=PyJsonEncoder), "timestamp": str(time.time())}
        if correlation_id:
            fields["correlation_id"] = correlation_id
        await self.client.xadd(self.out, fields)

    async def start(self):
        self.client = aredis.from_url(self.url)
        await self.client.ping()
        for topic, group in ((self.compute, self.group), (self.update, self.group + "-update")):
            try:
                await self.client.xgroup_create(topic, group, id="0", mkstream=True)
            except aredis.ResponseError as e:
                if "BUSYGROUP" not in str(e):
                    raise
        self._is_running = True
        try:
            while self._is_running:
                for msg in await self.read(self.compute, self.group, 10):
                    try:
                        reply = await self.process_message(msg)
                        await self.publish(reply, msg.correlation_id)
                    except Exception:
                        pass
                    await self.client.xack(self.compute, self.group, msg.message_id)
                await self.read(self.update, self.group + "-update", 5)
                await asyncio.sleep(0.01)
        finally:
            await self.client.aclose()

    async def stop(self):
        self._is_running = False


def make_cpp(url, tag):
    s = decisionhub.RemotePolicyEventBase(
        "bench", redis_url=url, compute_action_topic=f"c-{tag}", update_policy_topic=f"u-{tag}",
        output_topic=f"o-{tag}", consumer_group=f"g-{tag}")
    drive(s.load_model(MODEL))
    return s, f"c-{tag}", f"o-{tag}"


def make_py(url, tag):
    s = PyService(url, tag)
    s.load_model(MODEL)
    return s, s.compute, s.out


async def drive_loop(make, url, n, window=16):
    svc, inp, out = make(url, uuid.uuid4().hex[:8])
    task = asyncio.create_task(svc.start())
    producer, reader = aredis.from_url(url), aredis.from_url(url)
    while not svc._is_running:
        await asyncio.sleep(0.01)
    sent, latencies = {}, []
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

    rt = asyncio.create_task(read_replies())
    t0 = time.perf_counter()
    for i in range(n):
        await slots.acquire()
        sent[f"c{i}"] = time.perf_counter()
        await producer.xadd(inp, {"data": data, "correlation_id": f"c{i}"})
    await asyncio.wait_for(rt, 120)
    elapsed = time.perf_counter() - t0
    await svc.stop()
    await task
    await producer.aclose()
    await reader.aclose()
    latencies.sort()
    return {"rate": n / elapsed, "p99": latencies[int(0.99 * (len(latencies) - 1))]}


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 1000
    loops = 2000
    t0 = time.perf_counter()
    for _ in range(loops):
        cpp_request()
    c = (time.perf_counter() - t0) / loops
    t0 = time.perf_counter()
    for _ in range(loops):
        py_request()
    p = (time.perf_counter() - t0) / loops
    print(f"{loops} process_message calls: ours {c * 1e6:.1f} us, Python {p * 1e6:.1f} us, "
          f"ratio {p / c:.2f}x")
    proc, url, d = start_redis()
    try:
        async def both():
            best = {}
            for _ in range(3):
                for label, make in (("start", make_cpp), ("Python loop", make_py)):
                    r = await drive_loop(make, url, n)
                    if label not in best or r["rate"] > best[label]["rate"]:
                        best[label] = r
            return best
        best = asyncio.run(both())
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(d, ignore_errors=True)
    for label, r in best.items():
        print(f"{label:<12} {r['rate']:>8.0f} entries/s  p99 {r['p99'] * 1e3:7.2f} ms")
    c, p = best["start"], best["Python loop"]
    print(f"ratio        {c['rate'] / p['rate']:>8.2f}x        p99 {p['p99'] / c['p99']:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
