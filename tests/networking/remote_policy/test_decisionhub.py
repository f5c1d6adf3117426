"""Remote policy service against a real redis-server, onnxruntime with tiny models and a loopback
HTTP server."""
import asyncio
import gc
import gzip
import http.server
import json
import logging
import os
import select
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import uuid

import numpy as np
import psutil
import pytest
import redis.asyncio as aredis
from aiohttp import web

from tarvo_core.networking.remote_policy import decisionhub as dh
from tarvo_core.networking.streamhub import EventBase
from tarvo_core.settings import settings
from testkit import PY_ROOT

LOG = "tarvo_core.networking.remote_policy.decisionhub"
FAILED = "Failed to compute action - model not loaded or error occurred"


# ---- models ----------------------------------------------------------------------------------
# onnx is imported where a model is made: its first import takes seconds, and every parallel
# worker would pay it while collecting.

def _save(graph, path):
    import onnx
    from onnx import helper
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def matmul_model(path, n_in=3, n_out=2, weights=None):
    from onnx import TensorProto, helper, numpy_helper
    w = np.arange(n_in * n_out, dtype=np.float32).reshape(n_in, n_out) if weights is None else weights
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["y"])], "mm",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, n_in])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, n_out])],
        [numpy_helper.from_array(w.astype(np.float32), "W")])
    return _save(graph, path)


def sum_model(path, keepdims):
    from onnx import TensorProto, helper
    graph = helper.make_graph(
        [helper.make_node("ReduceSum", ["x"], ["y"], keepdims=keepdims)], "sum",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, None])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    return _save(graph, path)


def constant_model(path):
    from onnx import TensorProto, helper
    t = helper.make_tensor("c", TensorProto.FLOAT, [1], [1.0])
    graph = helper.make_graph([helper.make_node("Constant", [], ["y"], value=t)], "const", [],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
    return _save(graph, path)


@pytest.fixture
def models(tmp_path):
    junk = tmp_path / "junk.onnx"
    junk.write_bytes(b"\x00not a model\xff" * 10)
    return dict(
        mm=matmul_model(tmp_path / "mm.onnx"),
        mm2=matmul_model(tmp_path / "mm2.onnx", weights=np.ones((3, 2), np.float32)),
        keep=sum_model(tmp_path / "keep.onnx", 1),
        flat=sum_model(tmp_path / "flat.onnx", 0),
        const=constant_model(tmp_path / "const.onnx"),
        junk=str(junk),
        dir=str(tmp_path),
        missing=str(tmp_path / "nope.onnx"),
    )


@pytest.fixture
def download_dir(tmp_path, monkeypatch):
    d = tmp_path / "downloads"
    monkeypatch.setattr(dh, "_DOWNLOAD_DIR", str(d))
    return d


def logs(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name.endswith(LOG) and (level is None or r.levelno == level)]


# ---- HTTP server -----------------------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    files = {}
    stop = threading.Event()

    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path.startswith("/moved"):
            self.send_response(302)
            self.send_header("Location", "/gone.onnx?X-Amz-Signature=RSIG&tok%65n=RTOKEN&v=2")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            while not self.stop.wait(0.2):
                try:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                except OSError:
                    return
            return
        body = self.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def http_base(models):
    Handler.files = {"/mm.onnx": open(models["mm"], "rb").read(),
                     "/mm2.onnx": open(models["mm2"], "rb").read()}
    Handler.stop = threading.Event()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}"
    Handler.stop.set()
    srv.shutdown()
    srv.server_close()


# ---- construction ----------------------------------------------------------------------------

def test_defaults_and_attributes():
    s = dh.RemotePolicyEventBase("pol")
    assert isinstance(s, EventBase)
    assert s.get_policy_id() == "pol"
    assert (s.redis_url, s.input_topic, s.compute_action_topic, s.update_policy_topic,
            s.output_topic, s.consumer_group) == (
        "redis://localhost:6379", "tarvo.compute_action", "tarvo.compute_action",
        "tarvo.update_policy", "tarvo.policy_output", "tarvo-policy-consumer-group")
    assert s.consumer_name == f"consumer-{id(s)}"
    assert s.model is None and s.model_path is None and s.input_name is None
    assert s.compute_action_client is None and s.redis_client is None
    assert type(s.model_lock) is type(threading.RLock())


@pytest.mark.parametrize("kw", ["policy_id", "redis_url", "compute_action_topic",
                                "update_policy_topic", "output_topic", "consumer_group"])
def test_constructor_refuses_non_text(kw):
    args = dict(policy_id="p")
    args[kw] = 5
    with pytest.raises(TypeError, match=kw):
        dh.RemotePolicyEventBase(**args)


async def test_not_connected_and_type_checks():
    s = dh.RemotePolicyEventBase("p")
    with pytest.raises(RuntimeError, match="Not connected to Redis"):
        await s.read_messages_from_topic("t", "g")
    with pytest.raises(RuntimeError, match="Not connected to Redis"):
        await s.acknowledge_message_from_topic("1-0", "t", "g")
    for call, name in [(lambda: s.load_model(None), "model_path"),
                       (lambda: s._download_model(5), "url"),
                       (lambda: s.compute_action([1, 2]), "inputs")]:
        with pytest.raises(TypeError, match=name):
            call()


async def test_connect_failure_logged_and_raised(caplog, monkeypatch):
    async def down(self, max_retries=10, base_delay=1.0):
        raise ConnectionError("refused")

    monkeypatch.setattr(EventBase, "connect", down)
    s = dh.RemotePolicyEventBase("p")
    with pytest.raises(ConnectionError, match="refused"):
        await s.start()
    assert any(m.startswith("Failed to connect to Redis for remote policy: ")
               for m in logs(caplog, logging.ERROR))
    assert s.compute_action_client is None and s._is_running is False


# ---- streams ---------------------------------------------------------------------------------

def names():
    tag = uuid.uuid4().hex[:8]
    return dict(compute_action_topic=f"c-{tag}", update_policy_topic=f"u-{tag}",
                output_topic=f"o-{tag}", consumer_group=f"g-{tag}")


@pytest.fixture
async def client(redis_url):
    c = aredis.from_url(redis_url)
    yield c
    await c.aclose()


@pytest.fixture
async def svc(redis_url):
    s = dh.RemotePolicyEventBase("pol", redis_url=redis_url, **names())
    yield s
    s._is_running = False
    await s.disconnect()


async def test_groups_created_once(svc, client, caplog):
    caplog.set_level(logging.INFO)
    await svc.connect()
    assert svc.compute_action_client is svc.redis_client is svc.update_policy_client
    await svc.create_consumer_groups()
    await svc.create_consumer_groups()
    info = [m for m in logs(caplog, logging.INFO) if m.startswith("Created consumer group")]
    assert info == [f"Created consumer group for compute_action topic: {svc.compute_action_topic}",
                    f"Created consumer group for update_policy topic: {svc.update_policy_topic}"]
    groups = await client.xinfo_groups(svc.update_policy_topic)
    assert [g["name"] for g in groups] == [svc.consumer_group.encode() + b"-update"]


async def test_read_decodes_and_skips_bad_entries(svc, client, caplog):
    await svc.connect()
    await svc.create_consumer_groups()
    t, g = svc.compute_action_topic, svc.consumer_group
    deep = "[" * 100000 + "]" * 100000
    bad_cases = [{"data": "{not json"}, {"data": "[1]"}, {"timestamp": "soon"},
                 {"data": '{"a": ' + deep + "}"}]
    ids = [await client.xadd(t, {"x": "1"}),
           await client.xadd(t, {"data": '{"a": 1}', "timestamp": "1.5", "correlation_id": "",
                                 "unique_id": ""}),
           await client.xadd(t, {"data": '{"b": 2}', "correlation_id": "c", "unique_id": "u"})]
    bad = [await client.xadd(t, f) for f in bad_cases]
    got = await svc.read_messages_from_topic(t, g, count=20, block=100)
    assert [(m.message_id, m.data, m.timestamp, m.correlation_id, m.unique_id) for m in got] == [
        (ids[0].decode(), {}, 0.0, None, None), (ids[1].decode(), {"a": 1}, 1.5, None, None),
        (ids[2].decode(), {"b": 2}, 0.0, "c", "u")]
    errs = [m for m in logs(caplog, logging.ERROR) if m.startswith("Error parsing message")]
    assert [e.split(":")[0] for e in errs] == [f"Error parsing message {b!r}" for b in bad]
    assert (await client.xpending(t, g))["pending"] == 7
    for m in got:
        await svc.acknowledge_message_from_topic(m.message_id, t, g)
    await svc.acknowledge_message_from_topic(got[0].message_id, t, g)  # twice: quiet
    assert (await client.xpending(t, g))["pending"] == 4
    caplog.clear()
    assert await svc.read_messages_from_topic(t, g, block=50) == []
    assert logs(caplog) == []
    assert await svc.read_messages_from_topic(t, "no-such-group", block=50) == []
    assert logs(caplog, logging.ERROR)[0].startswith(f"Error reading messages from topic {t}: ")


# ---- the model -------------------------------------------------------------------------------

@pytest.mark.parametrize("model,inputs,action", [
    ("mm", {"sensors": [1, 0.0, 0]}, [0.0, 1.0]),
    ("mm", {"sensors": [[1, 0, 0], [0, 0, 1]]}, [[0.0, 1.0], [4.0, 5.0]]),
    ("keep", {"sensors": [0.5, 1.5]}, [2.0]),            # shape 1x1
    ("flat", {"sensors": [0.5, 1.5]}, 2.0),              # shape 1
    ("flat", {"sensors": 0.5}, 0.5),                     # a bare number: 1x1 input
    ("keep", {"sensors": np.float64(2.0)}, [2.0]),
    ("mm", {"sensors": [True, 0, 0]}, [0.0, 1.0]),       # through numpy, not the fast path
])
async def test_compute_shapes(svc, models, model, inputs, action):
    assert await svc.load_model(models[model]) is True
    rec = await svc.compute_action(inputs)
    assert list(rec) == ["action", "model_path", "timestamp"]
    assert rec["action"] == action and rec["model_path"] == models[model]
    assert abs(rec["timestamp"] - time.time()) < 5


@pytest.mark.parametrize("inputs", [{}, {"sensors": [[1, 2], [3]]}, {"sensors": ["a", 1, 2]},
                                    {"sensors": [1, 2]}, {"sensors": [10 ** 400, 0, 0]}])
async def test_compute_errors(svc, models, caplog, inputs):
    assert await svc.compute_action({"sensors": [1]}) is None
    assert logs(caplog, logging.WARNING) == ["No model loaded, cannot compute action"]
    await svc.load_model(models["mm"])
    assert await svc.compute_action(inputs) is None
    assert logs(caplog, logging.ERROR)[-1].startswith("Error computing action: ")


@pytest.mark.parametrize("which,first", [
    ("missing", "Model path does not exist: {p}"),
    ("capital", "Model path does not exist: {p}"),
    ("dir", "Error loading ONNX model from {p}: "),
    ("junk", "Error loading ONNX model from {p}: "),
    ("const", "Error loading ONNX model from {p}: "),
    ("404", "Error downloading model from {p}: "),
])
async def test_failed_load_keeps_previous_model(svc, models, http_base, download_dir, caplog,
                                                which, first):
    path = {"capital": "HTTP://127.0.0.1/mm.onnx", "404": http_base + "/gone.onnx"}.get(
        which) or models[which]
    assert await svc.load_model(models["mm"]) is True
    caplog.clear()
    assert await svc.load_model(path) is False
    errs = logs(caplog, logging.ERROR)
    assert len(errs) == 1 and errs[0].startswith(first.format(p=path))
    assert (svc.model_path, svc.input_name, svc.output_name) == (models["mm"], "x", "y")
    assert (await svc.compute_action({"sensors": [1, 0, 0]}))["action"] == [0.0, 1.0]


@pytest.mark.parametrize("path, shown", [
    ("HTTPS://user:S3CRET@127.0.0.1/m.onnx", "HTTPS://****@127.0.0.1/m.onnx"),
    ("ftp://user:S3CRET@127.0.0.1/m.onnx", "ftp://****@127.0.0.1/m.onnx"),
    ("s3://bucket/m.onnx?aws_secret_access_key=K3Y&v=1", "s3://bucket/m.onnx?aws_secret_access_key=****&v=1"),
    ("Http://T0KEN@127.0.0.1/m.onnx#access_token=FR4G", "Http://****@127.0.0.1/m.onnx#access_token=****"),
])
async def test_missing_path_line_masks_secrets(svc, download_dir, caplog, path, shown):
    # Only a lower-case http(s) scheme downloads: these are local paths, shown masked.
    assert await svc.load_model(path) is False
    assert logs(caplog, logging.ERROR) == [f"Model path does not exist: {shown}"]
    assert not download_dir.exists()


async def test_load_error_line_masks_a_local_path_like_an_address(svc, tmp_path, monkeypatch,
                                                                   caplog):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "HTTPS:" / "user:S3CRET@h").mkdir(parents=True)
    (tmp_path / "HTTPS:" / "user:S3CRET@h" / "m.onnx").write_bytes(b"not a model")
    assert await svc.load_model("HTTPS://user:S3CRET@h/m.onnx") is False
    (line,) = logs(caplog, logging.ERROR)
    assert line.startswith("Error loading ONNX model from HTTPS://****@h/m.onnx: ")
    assert "S3CRET" not in line and "HTTPS://****@h/m.onnx" in line.split(": ", 1)[1]


async def test_url_load_and_private_folder(svc, http_base, download_dir, caplog):
    caplog.set_level(logging.INFO)
    url = http_base + "/mm2.onnx"
    assert await svc.load_model(url) is True
    n = hash(url) % 100000
    assert svc.model_path == str(download_dir / f"model_{n}.pt")
    assert os.stat(download_dir).st_mode & 0o777 == 0o700
    assert os.listdir(download_dir) == [f"model_{n}.pt"]
    rec = await svc.compute_action({"sensors": [1, 1, 1]})
    assert rec == {"action": [3.0, 3.0], "model_path": svc.model_path,
                   "timestamp": rec["timestamp"]}
    # A folder others may write to is refused.
    os.chmod(download_dir, 0o777)
    assert await svc.load_model(http_base + "/mm.onnx") is False
    assert logs(caplog, logging.ERROR)[-1].startswith(f"Error downloading model from {http_base}")
    assert rec["model_path"] == svc.model_path


@pytest.mark.parametrize("kind, why", [("link", "is not a directory"),
                                       ("foreign", "is owned by another user")])
async def test_download_folder_refused(svc, http_base, download_dir, caplog, tmp_path, kind, why):
    if kind == "link":
        real = tmp_path / "real"
        real.mkdir(mode=0o700)
        download_dir.symlink_to(real)
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a folder to another user needs root")
        real = download_dir
        download_dir.mkdir(mode=0o700)
        os.chown(download_dir, 54321, 54321)
    url = http_base + "/mm.onnx"
    assert await svc.load_model(url) is False
    assert logs(caplog, logging.ERROR)[-1] == (
        f"Error downloading model from {url}: {download_dir} {why}")
    assert os.listdir(real) == [] and svc.model is None


async def test_download_masks_credentials(svc, http_base, download_dir, caplog):
    url = http_base.replace("://", "://user:hunter2@") + "/gone.onnx"
    assert await svc.load_model(url) is False
    assert "hunter2" not in "\n".join(logs(caplog)) and "://****@" in logs(caplog)[0]


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


SECRETS = ("hunter2", "QTOKEN", "QSIG", "RSIG", "RTOKEN", "PTOKEN")


@pytest.mark.parametrize("where", [
    "{base}/m.onnx?token=QTOKEN&v=1",  # a 404 for the address without its user
    "http://user:hunter2@127.0.0.1:{closed}/m.onnx?token=QTOKEN&v=1",  # the request target
    "{base}/m.onnx?X-Amz-Signature=QSIG&X-Amz-Date=20260101",
    "{base}/m.onnx;session=PTOKEN?v=1",
    "{base}/moved?tok%65n=QTOKEN",  # the redirect target's own secrets
], ids=["status", "connection", "signature", "path parameter", "redirect"])
async def test_download_error_line_masks_every_secret(svc, http_base, download_dir, caplog,
                                                      where):
    url = where.format(base=http_base.replace("://", "://user:hunter2@"), closed=closed_port())
    assert await svc.load_model(url) is False
    (line,) = logs(caplog, logging.ERROR)
    assert line.startswith("Error downloading model from ")
    assert not any(s in line for s in SECRETS), line
    assert "****" in line.split(": ", 1)[1]  # the library's own text was masked, not cut
    if "v=1" in url:
        assert "v=1" in line
    if "moved" in url:
        assert "gone.onnx?X-Amz-Signature=****&token=****&v=2" in line


def start_ticker():
    """A task recording the time every 0.05 s while the loop runs (it shows the loop was never
    blocked): (task, ticks)."""
    ticks = []

    async def tick():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.05)

    return asyncio.create_task(tick()), ticks


async def test_slow_download_cancels_at_once(svc, http_base, download_dir):
    t, ticks = start_ticker()
    load = asyncio.create_task(svc.load_model(http_base + "/drip"))
    await asyncio.sleep(1.0)
    assert len(ticks) >= 10 and not load.done()
    t0 = time.monotonic()
    load.cancel()
    with pytest.raises(asyncio.CancelledError):
        await load
    assert time.monotonic() - t0 < 20  # the drip lasts 200 s: only a download run to its end fails
    t.cancel()
    deadline = time.monotonic() + 5
    while os.listdir(download_dir) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert os.listdir(download_dir) == []
    assert svc.model is None


MIB = 1 << 20
# About 1 MB of gzip that decodes to 1 GiB of zeros (64 members of 16 MiB each).
BOMB = gzip.compress(bytes(16 * MIB), 9) * 64


async def drip_body(request):
    """A reply of 1000 bytes, one every 0.2 s."""
    resp = web.StreamResponse(headers={"Content-Length": "1000"})
    await resp.prepare(request)
    for _ in range(1000):
        await resp.write(b"x")
        await asyncio.sleep(0.2)
    return resp


async def chunked_body(request):
    resp = web.StreamResponse()
    resp.enable_chunked_encoding()
    await resp.prepare(request)
    for _ in range(64):
        await resp.write(bytes(64 * 1024))
    return resp


@pytest.fixture
async def hostile_http(models):
    """A loopback aiohttp server with hostile replies, and a raw one dripping its headers."""
    def fixed(body, **headers):
        async def handler(request):
            return web.Response(body=body, headers=headers)
        return handler

    app = web.Application()
    app.router.add_get("/bomb", fixed(BOMB, **{"Content-Encoding": "gzip"}))
    app.router.add_get("/big", fixed(bytes(4 * MIB)))
    app.router.add_get("/chunked", chunked_body)
    app.router.add_get("/drip", drip_body)
    app.router.add_get("/junk.onnx", fixed(b"\x00not a model" * 100))
    app.router.add_get("/mm.onnx", fixed(open(models["mm"], "rb").read()))
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]

    done = asyncio.Event()

    async def drip_headers(reader, writer):
        try:
            writer.write(b"HTTP/1.1 200 OK\r\nX-Slow: ")
            while not done.is_set():
                await writer.drain()
                writer.write(b"x")
                await asyncio.sleep(0.2)
        except ConnectionError:
            pass
        finally:
            writer.close()

    raw = await asyncio.start_server(drip_headers, "127.0.0.1", 0)
    yield {"base": f"http://127.0.0.1:{port}",
           "headers": f"http://127.0.0.1:{raw.sockets[0].getsockname()[1]}/m.onnx"}
    done.set()
    raw.close()
    await raw.wait_closed()
    await runner.cleanup()


@pytest.mark.parametrize("route", ["/bomb", "/big", "/chunked"],
                         ids=["gzip bomb", "declared length", "chunked"])
async def test_download_size_bound(svc, hostile_http, download_dir, caplog, monkeypatch, route):
    monkeypatch.setattr(settings, "TARVO_POLICY_MODEL_MAX_BYTES", MIB)
    url = hostile_http["base"] + route
    assert await svc.load_model(url) is False
    assert logs(caplog, logging.ERROR) == [
        f"Error downloading model from {url}: the model exceeds the {MIB} bytes a download may "
        "have (TARVO_POLICY_MODEL_MAX_BYTES)"]
    assert os.listdir(download_dir) == [] and svc.model is None


@pytest.mark.parametrize("name, value, why", [
    ("TARVO_POLICY_MODEL_MAX_BYTES", 0, "TARVO_POLICY_MODEL_MAX_BYTES must be positive, got 0"),
    ("TARVO_POLICY_MODEL_MAX_BYTES", 2**64, "int too big to convert"),
    ("TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S", -1.0,
     "TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S must be positive, got -1.0"),
    ("TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S", float("nan"),
     "TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S must be positive, got nan"),
])
async def test_download_limits_refused(svc, hostile_http, download_dir, caplog, monkeypatch,
                                       name, value, why):
    monkeypatch.setattr(settings, name, value)
    url = hostile_http["base"] + "/mm.onnx"
    assert await svc.load_model(url) is False
    assert logs(caplog, logging.ERROR) == [f"Error downloading model from {url}: {why}"]
    assert not download_dir.exists()


@pytest.mark.parametrize("spare, loaded", [(0, True), (-1, False)])
async def test_download_of_the_limit_itself(svc, models, hostile_http, download_dir, monkeypatch,
                                            spare, loaded):
    size = os.path.getsize(models["mm"])
    monkeypatch.setattr(settings, "TARVO_POLICY_MODEL_MAX_BYTES", size + spare)
    assert await svc.load_model(hostile_http["base"] + "/mm.onnx") is loaded
    assert len(os.listdir(download_dir)) == int(loaded)


@pytest.mark.parametrize("where", ["body", "headers"])
async def test_download_total_time_bound(svc, hostile_http, download_dir, caplog, monkeypatch,
                                         where):
    monkeypatch.setattr(settings, "TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S", 1.5)
    url = hostile_http["base"] + "/drip" if where == "body" else hostile_http["headers"]
    t, ticks = start_ticker()
    # Each byte comes well within the 30 s bound on a wait: only the total bound ends this.
    assert await asyncio.wait_for(svc.load_model(url), 20) is False
    t.cancel()
    assert len(ticks) >= 10  # the loop ran meanwhile
    assert logs(caplog, logging.ERROR) == [
        f"Error downloading model from {url}: the download took longer than the 1.5 s allowed "
        "(TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S)"]
    assert os.listdir(download_dir) == [] and svc.model is None


async def test_no_file_left_after_a_failed_load(svc, hostile_http, download_dir, caplog):
    base = hostile_http["base"]
    assert await svc.load_model(base + "/junk.onnx") is False
    (line,) = logs(caplog, logging.ERROR)
    assert line.startswith(f"Error loading ONNX model from {download_dir}/model_")
    assert "/proc/self/fd" not in line, line  # the runtime's text names the file as the log does
    assert os.listdir(download_dir) == []
    assert await svc.load_model(base + "/mm.onnx") is True
    assert os.listdir(download_dir) == [os.path.basename(svc.model_path)]


def download_threads():
    return {t for t in threading.enumerate() if t.name == "policy-download" and t.is_alive()}


def sockets_to(port, but=()):
    """This process's TCP sockets connected (or connecting) to `port`, but those from `but`."""
    return [c for c in psutil.Process().net_connections("tcp")
            if c.raddr and c.raddr.port == port and c.laddr.port not in but]


@pytest.fixture
def quiet_ports():
    """Two listeners that never accept: "full", whose queue is full so that a connect to it hangs,
    and "silent", whose connections complete but are never answered; "filler" is the local port
    of the connection filling the first one's queue."""
    with socket.socket() as full, socket.socket() as silent:
        for lst, backlog in ((full, 0), (silent, 16)):
            lst.bind(("127.0.0.1", 0))
            lst.listen(backlog)
        port = full.getsockname()[1]
        with socket.create_connection(("127.0.0.1", port), timeout=5) as filler:
            yield dict(full=port, silent=silent.getsockname()[1], filler=filler.getsockname()[1])


@pytest.mark.parametrize("phase", ["connecting", "tls handshake", "headers", "body"])
async def test_a_download_given_up_lets_go_of_its_connection(svc, hostile_http, quiet_ports,
                                                            download_dir, monkeypatch, phase):
    monkeypatch.setattr(settings, "TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S", 1.0)
    url = {"connecting": f"http://127.0.0.1:{quiet_ports['full']}/m.onnx",
           "tls handshake": f"https://127.0.0.1:{quiet_ports['silent']}/m.onnx",
           "headers": hostile_http["headers"],
           "body": hostile_http["base"] + "/drip"}[phase]
    port = int(url.split(":")[2].split("/")[0])
    filler = (quiet_ports["filler"],)
    before = download_threads()
    for _ in range(3):  # updates in a row, each given up at its time bound
        assert await asyncio.wait_for(svc.load_model(url), 20) is False
    # Each byte (or SYN retry) comes well within the 30 s bound on a wait: only giving the
    # transfer up ends it.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        held = download_threads() - before, sockets_to(port, filler)
        if not any(held):
            break
        await asyncio.sleep(0.05)
    assert not any(held), f"5 s after the last answer still held: threads, sockets = {held}"


async def test_a_download_given_up_connects_no_more(svc, download_dir, monkeypatch):
    # A redirect answered at once to a host whose name takes 2 s to resolve: the transfer is
    # given up meanwhile, so the hop's socket must never connect.
    monkeypatch.setattr(settings, "TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S", 1.0)
    resolve = socket.getaddrinfo

    def slow_resolve(host, *rest, **kw):
        if host == "hop.test":
            time.sleep(2)
            host = "127.0.0.1"
        return resolve(host, *rest, **kw)

    monkeypatch.setattr(socket, "getaddrinfo", slow_resolve)
    with socket.socket() as target:
        target.bind(("127.0.0.1", 0))
        target.listen(16)
        hop = f"http://hop.test:{target.getsockname()[1]}/m.onnx"

        async def redirect(reader, writer):
            await reader.readuntil(b"\r\n\r\n")
            writer.write(f"HTTP/1.1 302 Found\r\nLocation: {hop}\r\nContent-Length: 0\r\n\r\n"
                         .encode())
            await writer.drain()
            await reader.read()  # until the client closes
            writer.close()

        server = await asyncio.start_server(redirect, "127.0.0.1", 0)
        try:
            before = download_threads()
            url = f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}/m.onnx"
            assert await asyncio.wait_for(svc.load_model(url), 20) is False
            deadline = time.monotonic() + 10
            while download_threads() - before and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            assert not download_threads() - before, "the worker still runs 10 s after the answer"
            assert select.select([target], [], [], 0)[0] == [], "the redirect's hop connected"
        finally:
            server.close()
            await server.wait_closed()


HOOK_CHILD = textwrap.dedent("""
    import asyncio, http.server, json, socket, sys, threading
    added = []
    sys.addaudithook(lambda event, args: event == "sys.addaudithook" and added.append(event))
    from tarvo_core.networking.remote_policy import decisionhub as dh
    from tarvo_core.settings import settings

    class Model(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"model")

    served = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
    threading.Thread(target=served.serve_forever, daemon=True).start()
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    dh._DOWNLOAD_DIR = sys.argv[1]
    settings.TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S = 1.0
    svc = dh.RemotePolicyEventBase("p")

    async def main():
        return [await svc._download_model(f"http://127.0.0.1:{port}/m.onnx") is not None
                for port in (served.server_address[1], silent.getsockname()[1])]

    print(json.dumps({"downloaded": asyncio.run(main()), "hooks added": added}))
""")


def test_a_download_adds_no_audit_hook(tmp_path):
    # An audit hook stays for the life of the process and makes every audited event of every
    # thread dearer; adding one is itself audited ("sys.addaudithook"), so the child's own
    # hook sees any that a download adds, completed or given up.
    env = dict(os.environ, PYTHONPATH=str(PY_ROOT))
    try:
        out = subprocess.run([sys.executable, "-c", HOOK_CHILD, str(tmp_path / "downloads")],
                             env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child ran for 60 s: stdout {e.stdout!r}, stderr {e.stderr!r}")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"downloaded": [True, False], "hooks added": []}, out.stderr


def colliding_paths(base, n=2):
    """`n` paths under `base` whose URLs share one download file name in this process."""
    seen = {}
    for i in range(1_000_000):
        path = f"/m{i}.onnx"
        same = seen.setdefault(hash(base + path) % 100000, [])
        same.append(path)
        if len(same) == n:
            return same
    raise AssertionError("no URLs sharing a file name")


@pytest.mark.parametrize("b_model", ["wide", "junk"])
async def test_a_shared_download_file_never_installs_the_other_urls_model(
        models, http_base, download_dir, tmp_path, b_model):
    # A's download is in place while its lock is held by a compute on another thread; B, another
    # policy of the process, downloads a URL sharing A's file name meanwhile, and its load
    # installs B's model or fails (then removing its own file).
    path_a, path_b = colliding_paths(http_base)
    Handler.files[path_a] = open(models["mm"], "rb").read()  # two outputs
    b_file = matmul_model(tmp_path / "wide.onnx", n_out=4) if b_model == "wide" else models["junk"]
    Handler.files[path_b] = open(b_file, "rb").read()
    shared = download_dir / f"model_{hash(http_base + path_a) % 100000}.pt"
    a, b = dh.RemotePolicyEventBase("a"), dh.RemotePolicyEventBase("b")
    computing, finish = threading.Event(), threading.Event()

    def long_compute():
        with a.model_lock:
            computing.set()
            finish.wait(30)

    answers = []
    holder = threading.Thread(target=long_compute, daemon=True)
    holder.start()
    assert computing.wait(5)
    loader = threading.Thread(
        target=lambda: answers.append(asyncio.run(a.load_model(http_base + path_a))), daemon=True)
    loader.start()
    try:
        deadline = time.monotonic() + 10
        while not shared.exists() and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        assert shared.exists() and loader.is_alive(), "A's download did not arrive"
        assert await b.load_model(http_base + path_b) is (b_model == "wide")
    finally:
        finish.set()
    await asyncio.to_thread(loader.join, 20)
    # A's download completed: A has A's model.
    assert answers == [True]
    assert a.model_path == str(shared)
    assert len((await a.compute_action({"sensors": [1, 1, 1]}))["action"]) == 2
    if b_model == "wide":  # B's model is B's, and its file stays.
        assert b.model_path == str(shared) and shared.exists()
        assert len((await b.compute_action({"sensors": [1, 1, 1]}))["action"]) == 4
    else:
        assert b.model is None and not shared.exists()


@pytest.fixture
async def split_http():
    """A loopback server sending each of its `files` in two pieces, the second once `expect`
    requests have come in, so that the downloads of one round overlap."""
    state = {"files": {}, "expect": 1, "came": 0, "all_in": asyncio.Event()}

    async def handler(request):
        body = state["files"][request.path]
        resp = web.StreamResponse(headers={"Content-Length": str(len(body))})
        await resp.prepare(request)
        await resp.write(body[:len(body) // 2])
        state["came"] += 1
        if state["came"] == state["expect"]:
            state["all_in"].set()
        await asyncio.wait_for(state["all_in"].wait(), 20)
        await resp.write(body[len(body) // 2:])
        return resp

    app = web.Application()
    app.router.add_get("/{name}", handler)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    state["base"] = f"http://127.0.0.1:{site._server.sockets[0].getsockname()[1]}"
    yield state
    await runner.cleanup()


# Each load: (the service, the URL); the two URLs share one download file name.
@pytest.mark.parametrize("loads", [
    [(0, 0), (1, 0)],
    [(0, 0), (0, 0), (0, 0)],
    [(0, 0), (1, 1)],
    [(0, 0), (1, 1), (2, 0), (3, 1)],
], ids=["one URL, two services", "one URL, one service thrice", "two URLs",
        "two URLs, two services each"])
async def test_loads_at_once_each_install_their_urls_model(split_http, models, download_dir,
                                                          tmp_path, loads):
    base = split_http["base"]
    paths = colliding_paths(base)
    width = [2, 4]
    split_http["files"] = {
        paths[0]: open(models["mm"], "rb").read(),
        paths[1]: open(matmul_model(tmp_path / "wide.onnx", n_out=4), "rb").read()}
    split_http["expect"] = len(loads)
    services = [dh.RemotePolicyEventBase(f"p{i}") for i in range(1 + max(s for s, _ in loads))]
    answers = await asyncio.gather(*(services[s].load_model(base + paths[u]) for s, u in loads))
    assert answers == [True] * len(loads)
    shared = str(download_dir / f"model_{hash(base + paths[0]) % 100000}.pt")
    for s, u in loads:
        got = await services[s].compute_action({"sensors": [1, 1, 1]})
        assert got["model_path"] == shared and len(got["action"]) == width[u]


@pytest.mark.parametrize("source", ["download", "local path"])
async def test_an_installed_model_holds_no_copy_of_its_file(http_base, download_dir, tmp_path,
                                                            source):
    # A model of 16 MB: Python's allocator holds far less than that for its load, at the peak
    # and once the model is installed, as the runtime reads the file itself.
    cols = 16 * MIB // 12
    local = matmul_model(tmp_path / "big.onnx", n_out=cols, weights=np.ones((3, cols)))
    Handler.files["/big.onnx"] = open(local, "rb").read()
    svc = dh.RemotePolicyEventBase("p")
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        loaded = await svc.load_model(http_base + "/big.onnx" if source == "download" else local)
        held, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert loaded and svc.model.get_outputs()[0].shape == [None, cols]
    assert (held - start) // MIB < 2 and (peak - start) // MIB < 2, (held - start, peak - start)


async def test_a_downloaded_session_reads_its_own_file_while_it_lives(models, http_base,
                                                                     download_dir, tmp_path):
    # The session keeps how to read its model, and may be built again (here with the same
    # providers) after another URL's download has taken the shared name, and after later loads
    # have reused descriptors; a replaced session lets its file go.
    path_a, path_b = colliding_paths(http_base)
    Handler.files[path_a] = open(models["mm"], "rb").read()  # two outputs
    Handler.files[path_b] = open(matmul_model(tmp_path / "wide.onnx", n_out=4), "rb").read()
    a, b = dh.RemotePolicyEventBase("a"), dh.RemotePolicyEventBase("b")
    assert await a.load_model(http_base + path_a) and await b.load_model(http_base + path_b)
    for _ in range(3):
        assert await a.load_model(http_base + path_a)
    b.model.set_providers(["CPUExecutionProvider"])
    assert len((await b.compute_action({"sensors": [1, 1, 1]}))["action"]) == 4
    a.model.set_providers(["CPUExecutionProvider"])
    assert len((await a.compute_action({"sensors": [1, 1, 1]}))["action"]) == 2
    gc.collect()
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            held += [os.readlink(f"/proc/self/fd/{fd}")]
        except FileNotFoundError:  # closed since the listing (the listing's own)
            pass
    assert len([f for f in held if f.startswith(str(download_dir))]) <= 2, held  # one a model


NO_PROC_CHILD = textwrap.dedent("""
    import asyncio, http.server, json, os, sys, threading
    from tarvo_core.networking.remote_policy import decisionhub as dh

    body = open(sys.argv[1], "rb").read()

    class Model(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    served = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
    threading.Thread(target=served.serve_forever, daemon=True).start()
    dh._DOWNLOAD_DIR = sys.argv[2]
    svc = dh.RemotePolicyEventBase("p")

    async def main():
        loaded = await svc.load_model(f"http://127.0.0.1:{served.server_address[1]}/m.onnx")
        return [loaded, (await svc.compute_action({"sensors": [1, 1, 1]}))["action"]]

    print(json.dumps(asyncio.run(main())), flush=True)
    os._exit(0)  # a sanitizer's checks at exit need /proc
""")


def test_a_download_loads_where_no_open_descriptor_has_a_name(models, tmp_path):
    # Without /proc (here hidden under an empty mount), the model is built from the file's bytes.
    if not shutil.which("unshare"):
        pytest.skip("no unshare on the PATH")
    hide = 'mount -t tmpfs none /proc || exit 99; exec "$@"'
    env = dict(os.environ, PYTHONPATH=str(PY_ROOT))
    cmd = ["unshare", "-rm", "sh", "-c", hide, "sh", sys.executable, "-c", NO_PROC_CHILD,
           models["mm"], str(tmp_path / "downloads")]
    try:
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child ran for 60 s: stdout {e.stdout!r}, stderr {e.stderr!r}")
    if out.returncode == 99:
        pytest.skip(f"/proc cannot be hidden here: {out.stderr.strip()}")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [True, [6.0, 9.0]], out.stderr


@pytest.mark.parametrize("path, line", [
    ("http://127.0.0.1:{closed}/m\ud800.onnx",
     "Error downloading model from http://127.0.0.1:{closed}/m\\ud800.onnx: 'utf-8' codec can't "
     "encode character '\\ud800' in position "),
    ("https://user:hunter2@127.0.0.1:{closed}/\udcff",
     "Error downloading model from https://****@127.0.0.1:{closed}/\\udcff: "),
    ("{tmp}/m\ud800.onnx", "Model path does not exist: {tmp}/m\\ud800.onnx"),
    ("{tmp}/m\udcff.onnx", "Model path does not exist: {tmp}/m\\udcff.onnx"),
    ("{tmp}/junk\udcff.onnx", "Error loading ONNX model from {tmp}/junk\\udcff.onnx: "),
], ids=["url", "url with a secret", "path", "undecodable byte path", "existing file"])
async def test_text_without_a_utf8_form_is_a_failed_load(svc, download_dir, tmp_path, caplog,
                                                         path, line):
    # A lone low surrogate stands for an undecodable byte of a file name.
    (tmp_path / os.fsdecode(b"junk\xff.onnx")).write_bytes(b"not a model")
    where = dict(closed=closed_port(), tmp=tmp_path)
    path = path.format(**where)
    assert await svc.load_model(path) is False
    (got,) = logs(caplog, logging.ERROR)
    assert got.startswith(line.format(**where)) and "hunter2" not in got
    assert svc.model is None and not (download_dir.exists() and os.listdir(download_dir))
    if path.startswith("http"):
        caplog.clear()
        assert await svc._download_model(path) is None
        assert len(logs(caplog, logging.ERROR)) == 1


# ---- the loop --------------------------------------------------------------------------------

class Running:
    def __init__(self, svc):
        self.svc = svc

    async def __aenter__(self):
        self.task = asyncio.create_task(self.svc.start())
        for _ in range(200):
            if self.svc._is_running:
                return self.svc
            await asyncio.sleep(0.01)
        raise AssertionError("service did not start")

    async def __aexit__(self, *a):
        await self.svc.stop()
        await asyncio.wait_for(self.task, 5)


async def replies(client, svc, n, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = await client.xrange(svc.output_topic)
        if len(out) >= n:
            return out
        await asyncio.sleep(0.02)
    raise AssertionError(f"{len(out)} replies, wanted {n}")


def reply_data(entries):
    return [json.loads(f[b"data"]) for _, f in entries]


async def test_compute_replies(svc, client, models):
    t = svc.compute_action_topic
    async with Running(svc):
        req = [await client.xadd(t, {"data": '{"inputs": {"sensors": [1, 0, 0]}}'})]
        out = await replies(client, svc, 1)
        assert reply_data(out) == [{"error": FAILED, "message_id": req[0].decode(),
                                    "timestamp": reply_data(out)[0]["timestamp"]}]
        assert await svc.load_model(models["mm"])
        req += [await client.xadd(t, {"data": '{"inputs": {"sensors": [1, 0, 0]}}',
                                      "correlation_id": "c1", "unique_id": "u1"}),
                await client.xadd(t, {"data": '{"sensors": [0, 1, 0]}'}),
                await client.xadd(t, {"data": '{"inputs": [1, 2]}'})]
        out = await replies(client, svc, 4)
    d = reply_data(out)
    assert list(d[1]) == ["action", "model_path", "timestamp", "message_id", "correlation_id",
                          "unique_id"]
    assert (d[1]["action"], d[1]["correlation_id"], d[1]["unique_id"]) == ([0.0, 1.0], "c1", "u1")
    assert out[1][1][b"correlation_id"] == b"c1" and b"unique_id" not in out[1][1]
    assert d[2]["action"] == [2.0, 3.0] and d[2]["correlation_id"] is None
    assert b"correlation_id" not in out[2][1]
    assert list(d[3]) == ["error", "message_id", "timestamp"] and "inputs" in d[3]["error"]
    assert [x["message_id"] for x in d] == [r.decode() for r in req]
    assert (await client.xpending(t, svc.consumer_group))["pending"] == 0


async def test_update_replies(svc, client, models, caplog):
    u, ug = svc.update_policy_topic, svc.consumer_group + "-update"
    async with Running(svc):
        bad = [await client.xadd(u, {"data": d})
               for d in ["{}", '{"model_path": ""}', '{"model_path": null}']]
        five = await client.xadd(u, {"data": '{"model_path": 5}'})
        ok = await client.xadd(u, {"data": json.dumps({"model_path": models["mm"]}),
                                   "correlation_id": "k"})
        no = await client.xadd(u, {"data": json.dumps({"model_path": models["missing"]})})
        out = await replies(client, svc, 2)
        await svc.compute_action({"sensors": [1, 0, 0]})
        c = await client.xadd(svc.compute_action_topic, {"data": '{"sensors": [1, 0, 0]}'})
        out = await replies(client, svc, 3)
    d = reply_data(out)
    assert d[0] == {"success": True, "model_path": models["mm"], "message_id": ok.decode(),
                    "timestamp": d[0]["timestamp"],
                    "message": f"Successfully updated policy model from {models['mm']}"}
    assert out[0][1][b"correlation_id"] == b"k"
    assert (d[1]["success"], d[1]["message"]) == (
        False, f"Failed to update policy model from {models['missing']}")
    assert d[2]["action"] == [0.0, 1.0] and d[2]["message_id"] == c.decode()
    assert logs(caplog, logging.WARNING).count("Update policy message missing model_path") == 3
    assert any(m.startswith(f"Error processing update_policy message {five.decode()}: ")
               and "model_path" in m for m in logs(caplog, logging.ERROR))
    pend = await client.xpending_range(u, ug, "-", "+", 10)
    assert [p["message_id"] for p in pend] == bad


async def test_batches_of_ten_and_stop_mid_batch(svc, client, models):
    await svc.connect()
    await svc.create_consumer_groups()
    await svc.load_model(models["mm"])
    t = svc.compute_action_topic
    for i in range(12):
        await client.xadd(t, {"data": json.dumps({"sensors": [i, 0, 0]})})
    await svc._process_compute_action_messages()
    assert len(await client.xrange(svc.output_topic)) == 10
    await svc._process_compute_action_messages()
    out = await client.xrange(svc.output_topic)
    assert [x["action"] for x in reply_data(out)] == [[0.0, float(i)] for i in range(12)]

    # stop() during a compute batch: the cycle finishes, then start returns.
    class Stopping(dh.RemotePolicyEventBase):
        async def process_message(self, message):
            await self.stop()
            return await super().process_message(message)

    s2 = Stopping("p2", redis_url=svc.redis_url, **names())
    await s2.connect()
    await s2.create_consumer_groups()
    for i in range(3):
        await client.xadd(s2.compute_action_topic, {"data": '{"sensors": [1]}'})
    await client.xadd(s2.update_policy_topic, {"data": json.dumps({"model_path": models["mm"]})})
    await asyncio.wait_for(s2.start(), 5)
    out = reply_data(await client.xrange(s2.output_topic))
    assert len(out) == 4 and out[-1]["success"] is True


async def test_publish_failure_acknowledges(svc, client, caplog):
    class NoPublish(dh.RemotePolicyEventBase):
        async def publish_message(self, data, correlation_id=None, unique_id=None):
            raise ValueError("publish down")

    s = NoPublish("p", redis_url=svc.redis_url, **names())
    await s.connect()
    await s.create_consumer_groups()
    mid = await client.xadd(s.compute_action_topic, {"data": "{}"})
    await s._process_compute_action_messages()
    await s.disconnect()
    assert (f"Error processing compute_action message {mid.decode()}: publish down"
            in logs(caplog, logging.ERROR))
    assert (await client.xpending(s.compute_action_topic, s.consumer_group))["pending"] == 0


async def test_loop_sees_read_failures_of_the_stream_base(redis_url, client, caplog):
    # The topic reads go through the stream base's read_messages (another module): the missing
    # group it reports is still seen by this loop, which re-creates it.
    class ViaBase(dh.RemotePolicyEventBase):
        async def read_messages_from_topic(self, topic, consumer_group, count=10, block=1000):
            return await EventBase.read_messages(self, count=count, block=block)

    s = ViaBase("p", redis_url=redis_url, **names())
    await s.connect()
    try:
        await s._process_compute_action_messages()
    finally:
        await s.disconnect()
    assert any(m.startswith("Error reading messages: NOGROUP") for m in
               [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR])
    assert (f"Consumer group '{s.consumer_group}' missing on '{s.compute_action_topic}', "
            "re-creating it") in logs(caplog, logging.WARNING)
    groups = await client.xinfo_groups(s.compute_action_topic)
    assert [g["name"].decode() for g in groups] == [s.consumer_group]


async def test_redis_restart_recovers(private_redis, models, caplog):
    url = private_redis.url
    s = dh.RemotePolicyEventBase("p", redis_url=url, **names())
    await s.load_model(models["mm"])
    async with Running(s):
        await asyncio.sleep(0.2)
        private_redis.stop()
        await asyncio.sleep(1.5)
        private_redis.start()
        c = aredis.from_url(url)
        try:
            await c.xadd(s.compute_action_topic, {"data": '{"sensors": [1, 0, 0]}'})
            out = await replies(c, s, 1, timeout=15)
            assert reply_data(out)[0]["action"] == [0.0, 1.0]
        finally:
            await c.aclose()
    errs = [m for m in logs(caplog, logging.ERROR) if m.startswith("Error reading messages")]
    assert 1 <= len(errs) <= 8
    assert (f"Consumer group '{s.consumer_group}' missing on '{s.compute_action_topic}', "
            "re-creating it") in logs(caplog, logging.WARNING)


async def test_cancel_disconnects(redis_url):
    closed = []

    reads = []

    class Svc(dh.RemotePolicyEventBase):
        async def disconnect(self):
            closed.append(True)
            await super().disconnect()

        def read_messages_from_topic(self, topic, consumer_group, count=10, block=1000):
            reads.append(block)
            return super().read_messages_from_topic(topic, consumer_group, count, 60_000)

    s = Svc("p", redis_url=redis_url, **names())
    task = asyncio.create_task(s.start())
    for _ in range(400):
        if reads:
            break
        await asyncio.sleep(0.05)
    assert reads, "the service never read"
    await asyncio.sleep(0.3)
    t0 = time.monotonic()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The pending read (blocking for a minute here) is cancelled, not waited out.
    assert time.monotonic() - t0 < 30 and closed == [True]
