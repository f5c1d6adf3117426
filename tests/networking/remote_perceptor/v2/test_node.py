"""The perceptor node: options, agent loading, cluster endpoint assignment, and the program."""
import json
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
import redis

from tarvo_core.agent.agent import Agent
from tarvo_core.agent.perceptor import Perceptor, PerceptorOptions, PerceptorSchema
from tarvo_core.agent.sensors.sensor import SensorSchema
from tarvo_core.networking import arenafinder
from tarvo_core.networking.remote_perceptor.v2 import node
from testkit import PY_ROOT, run_child

SENSOR = {"name": "speed", "description": "", "lambda_str": "lambda obs: obs['v']",
          "normalize": False, "normalizer": None}
PERCEPTOR = {"name": "double", "impl_cls": "perceptor_impls:Doubler", "config": {}}
ENV_VARS = ("AGENT_JSON", "SENSORS_SERIALIZED", "PERCEPTORS_SERIALIZED", "ENVIRONMENT_NAME",
            "NAMESPACE", "TARVO_SCALE_VIA_CLUSTER")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for v in ENV_VARS:
        monkeypatch.delenv(v, raising=False)


@pytest.mark.parametrize("value, expected", [
    ("1", True), ("TRUE", True), (" yes ", True), ("Y", True), (True, True),
    ("0", False), ("", False), ("false", False), ("no", False), ("on", False), ("2", False),
    (None, False),
])
def test_to_bool(value, expected):
    assert node._to_bool(value) is expected


def test_load_serialized_lists(monkeypatch):
    sensors, perceptors = node._load_sensors_and_perceptors(
        sensors_serialized=json.dumps([{**SENSOR, "extra": 1}]),
        perceptors_serialized=json.dumps([PERCEPTOR]))
    assert sensors == [SENSOR] and isinstance(perceptors[0], PerceptorSchema)
    monkeypatch.setenv("SENSORS_SERIALIZED", json.dumps([{"name": "s", "lambda": "lambda o: 1"}]))
    monkeypatch.setenv("PERCEPTORS_SERIALIZED", "[]")
    sensors, perceptors = node._load_sensors_and_perceptors(sensors_serialized="")
    assert sensors[0]["lambda_str"] is None and perceptors == []


def test_agent_payload_wins(monkeypatch):
    agent = {"name": "a", "sensors": [SENSOR], "perceptors": [PERCEPTOR]}
    monkeypatch.setenv("SENSORS_SERIALIZED", "{not json")
    monkeypatch.setenv("PERCEPTORS_SERIALIZED", "{not json")
    monkeypatch.setenv("AGENT_JSON", json.dumps(agent))
    sensors, perceptors = node._load_sensors_and_perceptors(agent_json_serialized="")
    assert sensors == [SENSOR] and [p.name for p in perceptors] == ["double"]
    assert node._load_sensors_and_perceptors(json.dumps({"name": "empty"})) == ([], [])


@pytest.mark.parametrize("kw, env, error, message", [
    ({"agent_json_serialized": "[]"}, {}, ValueError, "AGENT_JSON must be a JSON object"),
    ({"agent_json_serialized": "   "}, {}, ValueError, "Provide SENSORS_SERIALIZED"),
    ({"sensors_serialized": "[]"}, {}, ValueError, "Provide SENSORS_SERIALIZED"),
    ({"sensors_serialized": "{}", "perceptors_serialized": "[]"}, {}, ValueError,
     "must be JSON arrays"),
    ({"sensors_serialized": " ", "perceptors_serialized": "[]"}, {}, json.JSONDecodeError, "Expecting"),
    ({"sensors_serialized": "[]", "perceptors_serialized": "[{}]"}, {}, ValueError, "name"),
    ({"agent_json_serialized": " "}, {"SENSORS_SERIALIZED": "[]", "PERCEPTORS_SERIALIZED": "[]"},
     None, None),
])
def test_load_failures(monkeypatch, kw, env, error, message):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    if error is None:
        assert node._load_sensors_and_perceptors(**kw) == ([], [])
        return
    with pytest.raises(error, match=message):
        node._load_sensors_and_perceptors(**kw)


class Named:
    def __init__(self, name):
        self.name = name


def bodies(*names):
    return [PerceptorSchema(name=n) for n in names]


@pytest.mark.parametrize("names, urls, expected", [
    (("a",), {"remote_perceptor": "p:1", "sim": "s"},
     {"remote_perceptor": "p:1", "sim": "s", "remote_perceptor_by_name": {"a": "p:1"}}),
    (("a", "b"), {"remote_perceptor_by_name": {"b": "x:1", "a": "y:1", "zz": "q"},
                  "remote_perceptor": "p:1"},
     {"remote_perceptor_by_name": {"a": "y:1", "b": "x:1"}, "remote_perceptor": "y:1"}),
    (("a", "b", "c"), {"remote_perceptor_by_name": {"b": "e1", "c": ""},
                       "remote_perceptors": ["e1", {"k": ["e2", 5, ""]}, "e2"],
                       "remote_perceptor_resources": "e3", "remote_perceptor": "e1"},
     {"remote_perceptor_by_name": {"b": "e1", "a": "e2", "c": "e3"}, "remote_perceptor": "e2",
      "remote_perceptors": ["e1", {"k": ["e2", 5, ""]}, "e2"],
      "remote_perceptor_resources": "e3"}),
])
def test_assign_endpoints(names, urls, expected):
    before = json.dumps(urls)
    got = node._assign_cluster_perceptor_endpoints(bodies(*names), urls, scale_via_cluster=True)
    assert got == expected and json.dumps(urls) == before
    assert list(got["remote_perceptor_by_name"]) == list(expected["remote_perceptor_by_name"])


@pytest.mark.parametrize("names, urls, message", [
    (("a", "b"), {"remote_perceptor": "p"}, "needed=2 assigned=1$"),
    (("a", "a"), {"remote_perceptors": ["p", "q"]}, "needed=2 assigned=1$"),
    (("a", "b"), {"remote_perceptor_by_name": {"a": "p", "b": "p"}, "remote_perceptors": ["q"]},
     "distinct remote perceptor resources"),
    (("a",), {"remote_perceptor_by_name": ["p"]}, "must be an object when provided"),
    (("a",), {}, "needed=1 assigned=0"),
])
def test_assign_failures(names, urls, message):
    with pytest.raises(ValueError, match=message):
        node._assign_cluster_perceptor_endpoints(bodies(*names), urls, scale_via_cluster=True)


def test_assign_passthrough_and_helpers():
    urls = {"remote_perceptor_by_name": "not a mapping"}
    for args, scale in (([], True), (bodies("a"), False)):
        got = node._assign_cluster_perceptor_endpoints(args, urls, scale_via_cluster=scale)
        assert got == urls and got is not urls
    with pytest.raises(TypeError):
        node._assign_cluster_perceptor_endpoints(None, {}, scale_via_cluster=True)
    got = node._assign_cluster_perceptor_endpoints([object(), Named("n")],
                                                   {"remote_perceptor_by_name": {"": "e0"},
                                                    "remote_perceptor": "e1"},
                                                   scale_via_cluster=True)
    assert got["remote_perceptor_by_name"] == {"": "e0", "n": "e1"}
    assert node._perceptor_name(Perceptor("p")) == "p" and node._perceptor_name(Named(3)) == "3"
    assert node._flatten_endpoints({"a": ["x", "y"], "b": 0}) == ["x", "y"]
    assert node._flatten_endpoints(7) == [] and node._dedupe_preserve_order([]) == []
    assert node._dedupe_preserve_order(["b", "a", "b"]) == ["b", "a"]
    with pytest.raises(TypeError):
        node._dedupe_preserve_order(("a",))


async def test_resolve(monkeypatch):
    calls = []

    async def discover(**kw):
        calls.append(kw)
        return {"sim": "s"}
    monkeypatch.setattr(node, "discover_training_environment_connection_urls", discover)
    monkeypatch.setenv("ENVIRONMENT_NAME", "from-env")
    assert await node._resolve_connection_urls(scale_via_cluster=False) == {} and calls == []
    assert await node._resolve_connection_urls(scale_via_cluster=True, environment_name="",
                                               discovery_timeout_s=5.0) == {"sim": "s"}
    assert calls == [{"environment_name": "from-env", "namespace": None, "timeout_s": 5.0}]
    monkeypatch.delenv("ENVIRONMENT_NAME")
    with pytest.raises(ValueError, match="scale_via_cluster=True requires ENVIRONMENT_NAME"):
        await node._resolve_connection_urls(scale_via_cluster=True)


# ---- cluster: a loopback stand-in of the TrainingEnvironment read ---------------------------

class EnvApi:
    def __init__(self, resource):
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                want = (f"/apis/{arenafinder.GROUP}/v1alpha1/namespaces/ns/trainingenvironments/"
                        f"{api.resource['metadata']['name']}")
                code, body = (200, api.resource) if self.path == want else (
                    404, {"kind": "Status", "code": 404, "reason": "NotFound"})
                data = json.dumps(body).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.resource = resource
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def env_api(tmp_path, monkeypatch):
    from kubernetes.config import kube_config
    api = EnvApi({"metadata": {"name": "env1"}, "status": {"perceptor": {"host": "p-0:7000"}}})
    path = tmp_path / "kubeconfig"
    path.write_text(json.dumps({
        "apiVersion": "v1", "kind": "Config", "current-context": "c",
        "clusters": [{"name": "c", "cluster": {"server": api.url}}],
        "users": [{"name": "u", "user": {}}],
        "contexts": [{"name": "c", "context": {"cluster": "c", "user": "u"}}]}))
    monkeypatch.setenv("KUBECONFIG", str(path))
    monkeypatch.setattr(kube_config, "KUBE_CONFIG_DEFAULT_LOCATION", str(path))
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    yield api
    api.close()


async def test_cluster_resolution_and_assignment(env_api):
    urls = await node._resolve_connection_urls(scale_via_cluster=True, environment_name="env1",
                                               environment_namespace="ns")
    assert urls["remote_perceptor"] == "p-0:7000"
    assert urls["sim"] == f"env1-simulator.ns.{arenafinder.CLUSTER_DNS_SUFFIX}"
    got = node._assign_cluster_perceptor_endpoints(bodies("det"), urls, scale_via_cluster=True)
    assert got["remote_perceptor_by_name"] == {"det": "p-0:7000"}
    with pytest.raises(Exception, match="404|Not ?Found"):
        await node._resolve_connection_urls(scale_via_cluster=True, environment_name="other",
                                            environment_namespace="ns")


# ---- the program ----------------------------------------------------------------------------

def run_node(args=(), env=None, timeout=60):
    e = {k: v for k, v in os.environ.items() if k not in ENV_VARS}
    e["PYTHONPATH"] = os.pathsep.join([str(PY_ROOT), str(Path(__file__).parent)])
    e.update(env or {})
    return run_child([sys.executable, "-m", "tarvo_core.networking.remote_perceptor.v2.node",
                      *args], env=e, capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("args, env, code, text", [
    (["--help"], {}, 0, "Run V2 perceptor node"),
    (["--help"], {"TARVO_CONNECTION_DISCOVERY_TIMEOUT": "soon"}, 1, "ValueError"),
    (["--connection-discovery-timeout", "x"], {}, 2, "invalid float value"),
    (["--unknown", "1"], {"SENSORS_SERIALIZED": "[]"}, 1,
     "Provide SENSORS_SERIALIZED + PERCEPTORS_SERIALIZED"),
    ([], {"SENSORS_SERIALIZED": "[]", "PERCEPTORS_SERIALIZED": "[]",
          "TARVO_SCALE_VIA_CLUSTER": "yes"}, 1, "requires ENVIRONMENT_NAME"),
])
def test_program_exits(args, env, code, text):
    r = run_node(args, env)
    assert r.returncode == code and text in (r.stdout + r.stderr)


def test_program_serves_its_stream(redis_url):
    r = redis.from_url(redis_url)
    env = {"REDIS_URL": redis_url, "SENSORS_SERIALIZED": json.dumps([SENSOR]),
           "PERCEPTORS_SERIALIZED": json.dumps([PERCEPTOR]), "TARVO_CONSUMER_GROUP": "node-test"}
    e = {k: v for k, v in os.environ.items() if k not in ENV_VARS}
    e["PYTHONPATH"] = os.pathsep.join([str(PY_ROOT), str(Path(__file__).parent)])
    e.update(env)
    proc = subprocess.Popen([sys.executable, "-m",
                             "tarvo_core.networking.remote_perceptor.v2.node"], env=e,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        step = {"type": "step", "sim_id": "sim-9",
                "result": {"sim_sensors": {"v": 2.0}, "sim_reward": 0.5}}
        out = []
        deadline = time.time() + 60
        while time.time() < deadline and not out:
            if not r.exists("tarvo.sim.observations") or not r.xinfo_groups(
                    "tarvo.sim.observations"):
                time.sleep(0.1)
                continue
            r.xadd("tarvo.sim.observations", {"data": json.dumps(step), "timestamp": "0"})
            for _ in range(100):
                out = r.xrange("tarvo.perceptor.output")
                if out:
                    break
                time.sleep(0.05)
        assert out, proc.poll()
        groups = [g["name"] for g in r.xinfo_groups("tarvo.sim.observations")]
        assert groups == [b"node-test-perceptor"]
        reply = json.loads(out[0][1][b"data"])
        assert out[0][1][b"unique_id"] == b"sim-9"
        assert reply["result"]["sim_sensors"] == {"speed": [2.0], "double": [4.0]}
    finally:
        proc.terminate()
        proc.wait(20)
        r.close()
