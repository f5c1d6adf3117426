"""Connection records of training environments: extraction from the resource, and the discovery
against a loopback stand-in of the one API call it makes, reached by the real kubernetes client
through a kubeconfig (in-cluster loading fails by itself outside a pod)."""
import asyncio
import json
import logging
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from k8s_standin import failure_status
from tarvo_core.networking import arenafinder as af

SUFFIX = af.CLUSTER_DNS_SUFFIX
KEYS = ["sim", "remote_perceptor", "remote_teacher", "remote_controller"]


def dns(service, ns="ns"):
    return f"{service}.{ns}.{SUFFIX}"


def test_constants_and_defaults():
    assert (af.VERSION, af.PLURAL) == ("v1alpha1", "trainingenvironments")
    assert SUFFIX == "svc.cluster.local"
    assert af.GROUP and "." in af.GROUP


# ---- extraction ---------------------------------------------------------------------------------

@pytest.mark.parametrize("resource, expected", [
    ({"metadata": {"name": "env1"}, "status": {}},
     [dns("env1-simulator"), dns("env1-perceptor"), dns("env1-skill"), dns("env1-controller")]),
    ({"status": {"simulator": "", "sim": "sim-0:1337"}}, ["sim-0:1337", None, None, None]),
    ({"status": {"perceptor": {"host": "b", "serviceDns": "a"}}}, [None, "a", None, None]),
    ({"status": {"perceptor": {"service": "svc-p.x"}}}, [None, dns("svc-p.x"), None, None]),
    ({"status": {"perceptor": {"service_name": "", "ip": "10.0.0.1", "url": "u"}}},
     [None, "u", None, None]),
    ({"status": {"controller": ["", {"url": "c-0:7000"}]}}, [None, None, None, "c-0:7000"]),
    ({"status": {"skill": {"x": [{"port": 9000}, {"address": "p-1"}]}}}, [None, None, "p-1", None]),
    ({"status": {"skill": {}, "teacher": ["t:1"]}}, [None, None, "t:1", None]),
    ({"status": {"controller": {"dns": 0, "nested": {"deep": [None, True, "n"]}}}},
     [None, None, None, "n"]),
    # status beats the fallback, the fallback beats the resource's "spec" block, a malformed block goes unread
    ({"metadata": {"name": "e"}, "status": {"sim": "s"}, "spec": 5},
     ["s", dns("e-perceptor"), dns("e-skill"), dns("e-controller")]),
    ({"metadata": {"name": None},
      "spec": {"perceptor": {"template": {"metadata": {"name": "p-0"}}},
               "skill": {"template": {"metadata": {"labels": {"service": "sk"}}}},
               "controller": {"template": None}}},
     [None, "p-0", dns("sk"), None]),
    ({}, [None, None, None, None]),
])
def test_extract(resource, expected):
    before = json.dumps(resource)
    record = af.extract_connection_urls(resource, "ns")
    assert list(record) == KEYS and list(record.values()) == expected
    assert json.dumps(resource) == before


def test_extract_empty_namespace_and_fresh_record():
    record = af.extract_connection_urls({"metadata": {"name": "e"}}, "")
    assert record["sim"] == f"e-simulator..{SUFFIX}"
    assert record is not af.extract_connection_urls({"metadata": {"name": "e"}}, "")


@pytest.mark.parametrize("resource, namespace", [
    (None, "ns"), ([], "ns"), ({}, None), ({}, 3),
    ({"status": {"sim": {"host": 8080}}}, "ns"),
    ({"status": {"perceptor": {"dns": ["a"], "host": "b"}}}, "ns"),
    ({"status": ["x"]}, "ns"),
    ({"metadata": None}, "ns"),
    ({"metadata": {"name": 4}}, "ns"),
    ({"spec": "x"}, "ns"),
    ({"spec": {"perceptor": {"template": ["t"]}}}, "ns"),
])
def test_extract_refuses(resource, namespace):
    with pytest.raises(TypeError):
        af.extract_connection_urls(resource, namespace)


def test_extract_deep_nesting_is_a_recursion_error():
    deep = "x"
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        af.extract_connection_urls({"status": {"sim": deep}}, "ns")


# ---- discovery ----------------------------------------------------------------------------------

class TrainingEnvApi:
    """GET /apis/<GROUP>/v1alpha1/namespaces/<ns>/trainingenvironments/<name> over plain HTTP."""

    def __init__(self):
        self.resources = {}   # (ns, name) -> body
        self.failing = False  # answer 500
        self.requests = []
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                api.requests.append(self.path)
                parts = self.path.split("?")[0].strip("/").split("/")
                prefix = ["apis", af.GROUP, af.VERSION, "namespaces"]
                found = None
                if parts[:4] == prefix and len(parts) == 7 and parts[5] == af.PLURAL:
                    found = api.resources.get((parts[4], parts[6]))
                if api.failing:
                    self._reply(500, failure_status(500, "InternalError", "boom"))
                elif found is None:
                    self._reply(404, failure_status(404, "NotFound", "not found"))
                else:
                    self._reply(200, found)

            def _reply(self, code, obj):
                body = json.dumps(obj).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def api_server():
    s = TrainingEnvApi()
    yield s
    s.close()


@pytest.fixture
def api(api_server, tmp_path, monkeypatch):
    """The stand-in, empty, named by the kubeconfig the client loads; config loads counted."""
    from kubernetes import config as kconfig
    from kubernetes.config import kube_config
    api_server.resources.clear()
    api_server.requests.clear()
    api_server.failing = False
    path = tmp_path / "kubeconfig"
    path.write_text(json.dumps({
        "apiVersion": "v1", "kind": "Config", "current-context": "c",
        "clusters": [{"name": "c", "cluster": {"server": api_server.url}}],
        "users": [{"name": "u", "user": {}}],
        "contexts": [{"name": "c", "context": {"cluster": "c", "user": "u"}}]}))
    monkeypatch.setenv("KUBECONFIG", str(path))
    monkeypatch.setattr(kube_config, "KUBE_CONFIG_DEFAULT_LOCATION", str(path))
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    monkeypatch.delenv("NAMESPACE", raising=False)
    loads = []
    real = kconfig.load_kube_config
    monkeypatch.setattr(kconfig, "load_kube_config", lambda *a, **k: (loads.append(1), real(*a, **k))[1])
    api_server.loads = loads
    return api_server


@pytest.mark.parametrize("arg, env, expected", [
    ("ns1", "other", "ns1"), ("", "from-env", "from-env"), (None, None, "default"),
    ("", None, "default"), (None, "", ""),
])
def test_namespace_settled_without_cluster_access(arg, env, expected, monkeypatch):
    if env is None:
        monkeypatch.delenv("NAMESPACE", raising=False)
    else:
        monkeypatch.setenv("NAMESPACE", env)
    d = af.TrainingEnvironmentEndpointDiscovery("env1", arg)
    assert (d.environment_name, d.namespace, d._custom_api) == ("env1", expected, None)


def test_constructor_checks():
    with pytest.raises(TypeError):
        af.TrainingEnvironmentEndpointDiscovery(None)
    with pytest.raises(TypeError):
        af.TrainingEnvironmentEndpointDiscovery("e", 3)


def test_discovers_the_named_resource(api):
    api.resources[("ns", "env1")] = {"metadata": {"name": "env1"}, "status": {"sim": "s:1"}}
    record = asyncio.run(af.discover_training_environment_connection_urls(
        environment_name="env1", namespace="ns", timeout_s=5))
    assert record == {"sim": "s:1", "remote_perceptor": dns("env1-perceptor"),
                      "remote_teacher": dns("env1-skill"),
                      "remote_controller": dns("env1-controller")}
    assert api.requests == [f"/apis/{af.GROUP}/v1alpha1/namespaces/ns/trainingenvironments/env1"]
    with pytest.raises(TypeError):
        af.discover_training_environment_connection_urls("env1")


def test_polls_until_an_endpoint_appears(api):
    api.resources[("default", "e")] = {}

    async def main():
        d = af.TrainingEnvironmentEndpointDiscovery("e")
        task = asyncio.ensure_future(d.discover_connection_urls(timeout_s=10, poll_s=0.05))
        while len(api.requests) < 3:
            await asyncio.sleep(0.01)
        api.resources[("default", "e")] = {"status": {"perceptor": {"url": "p:9"}}}
        record = await task
        again = await d.discover_connection_urls(timeout_s=1, poll_s=0)
        return record, again

    record, again = asyncio.run(main())
    assert record["remote_perceptor"] == "p:9" and record == again
    assert len(api.loads) == 1  # one client per discovery object


def test_times_out_with_the_last_record(api, caplog):
    api.resources[("ns", "e")] = {"metadata": {}}
    with caplog.at_level(logging.WARNING):
        record = asyncio.run(af.discover_training_environment_connection_urls(
            environment_name="e", namespace="ns", timeout_s=0.2, poll_s=0.05))
    assert record == dict.fromkeys(KEYS)
    assert len(api.requests) >= 2
    assert ("[TrainingEnvironmentEndpointDiscovery] endpoint discovery timed out for ns/e"
            in caplog.text)
    assert len(api.loads) == 1


def test_no_time_no_read(api, caplog):
    with caplog.at_level(logging.WARNING):
        record = asyncio.run(af.discover_training_environment_connection_urls(
            environment_name="e", namespace="ns", timeout_s=0))
    assert record == {} and api.requests == [] and api.loads == []
    assert "timed out for ns/e" in caplog.text


@pytest.mark.parametrize("failing, status", [(False, 404), (True, 500)])
def test_api_errors_end_the_discovery_at_once(api, failing, status):
    from kubernetes.client.exceptions import ApiException
    api.failing = failing
    api.resources[("ns", "e")] = {"status": {"sim": "s"}}
    with pytest.raises(ApiException) as err:
        asyncio.run(af.discover_training_environment_connection_urls(
            environment_name="e" if failing else "missing", namespace="ns", timeout_s=10))
    assert err.value.status == status and len(api.requests) == 1


def test_each_call_loads_the_configuration_anew(api):
    api.resources[("ns", "e")] = {"metadata": {"name": "e"}}
    for _ in range(2):
        asyncio.run(af.discover_training_environment_connection_urls(
            environment_name="e", namespace="ns"))
    assert len(api.loads) == 2


def test_missing_configuration_fails_at_the_first_read(tmp_path, monkeypatch):
    from kubernetes.config import kube_config
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    monkeypatch.setattr(kube_config, "KUBE_CONFIG_DEFAULT_LOCATION", str(tmp_path / "none"))
    d = af.TrainingEnvironmentEndpointDiscovery("e", "ns")
    with pytest.raises(Exception):
        d._get_resource()
    assert d._custom_api is None
