"""A loopback HTTPS stand-in of the few Kubernetes API calls the targets make, and the
configuration that points the real kubernetes client at it (in-cluster and kubeconfig).

    POST   /api/v1/namespaces/{ns}/pods
    GET    /api/v1/namespaces/{ns}/pods/{name}
    DELETE /api/v1/namespaces/{ns}/pods/{name}
    GET    /api/v1/namespaces/{ns}/pods/{name}/log?container=&follow=
    GET    /apis/apps/v1/namespaces/{ns}/deployments/{name}

Tests script each pod's conditions and IP (`set_status`) and its log lines (`logs`); every
request is recorded with its query and whether it carried the bearer token.
"""
import json
import shutil
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

TOKEN = "standin-token"


def make_certs(d: Path):
    """A CA and a server certificate for IP 127.0.0.1 signed by it; returns (ca, cert, key)."""
    openssl = shutil.which("openssl")
    if not openssl:
        return None
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run([openssl, *args], check=True, capture_output=True, cwd=d)

    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
        "-subj", "/CN=standin-ca", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "srv.crt", "-days", "2", "-extfile", "ext.cnf")
    return d / "ca.crt", d / "srv.crt", d / "srv.key"


def failure_status(code, reason, message):
    """The API's body of a refused request."""
    return {"kind": "Status", "apiVersion": "v1", "status": "Failure", "code": code,
            "reason": reason, "message": message}


class K8sStandin:
    def __init__(self, certs):
        self.ca, cert, key = certs
        self.pods = {}         # (ns, name) -> manifest as created
        self.pod_status = {}   # (ns, name) -> status object
        self.logs = {}         # (ns, name, container) -> lines
        self.deployments = set()
        self.default_status = None  # the status of pods that have none of their own
        self.requests = []     # (method, path, query, authorised)
        self.lock = threading.Lock()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                standin._serve(self, "GET")

            def do_POST(self):
                standin._serve(self, "POST")

            def do_DELETE(self):
                standin._serve(self, "DELETE")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    # ---- scripting ----
    def set_status(self, ns, name, conditions=(), ip=None):
        """conditions: (type, status) pairs in order; ip: the pod IP or None."""
        status = {"phase": "Pending",
                  "conditions": [{"type": t, "status": s} for t, s in conditions]}
        if ip:
            status["podIP"] = ip
        with self.lock:
            self.pod_status[(ns, name)] = status

    def set_default_status(self, conditions=(), ip=None):
        """The status every pod without its own reads with (pods named by the pool)."""
        self.set_status("", "", conditions, ip)
        with self.lock:
            self.default_status = self.pod_status.pop(("", ""))

    def paths(self, method=None):
        return [p for m, p, _, _ in self.requests if method in (None, m)]

    # ---- serving ----
    def _reply(self, h, code, obj):
        body = json.dumps(obj).encode()
        h.send_response(code)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def _pod(self, key):
        pod = json.loads(json.dumps(self.pods[key]))
        pod["status"] = self.pod_status.get(key) or self.default_status or {
            "phase": "Pending", "conditions": []}
        return pod

    def _serve(self, h, method):
        url = urlsplit(h.path)
        query = parse_qs(url.query)
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        scheme, _, token = (h.headers.get("Authorization") or "").partition(" ")
        authorised = scheme.lower() == "bearer" and token == TOKEN
        with self.lock:
            self.requests.append((method, url.path, query, authorised))
        if not authorised:
            return self._reply(h, 401, failure_status(401, "Unauthorized", "Unauthorized"))
        parts = url.path.strip("/").split("/")
        if parts[:3] == ["api", "v1", "namespaces"] and len(parts) >= 5 and parts[4] == "pods":
            ns = parts[3]
            if len(parts) == 5 and method == "POST":
                pod = json.loads(body)
                key = (ns, pod["metadata"]["name"])
                with self.lock:
                    if key in self.pods:
                        return self._reply(h, 409, failure_status(409, "AlreadyExists",
                                                           f'pods "{key[1]}" already exists'))
                    self.pods[key] = pod
                    return self._reply(h, 201, self._pod(key))
            if len(parts) >= 6:
                key = (ns, parts[5])
                with self.lock:
                    known = key in self.pods
                if not known:
                    return self._reply(h, 404, failure_status(404, "NotFound",
                                                       f'pods "{key[1]}" not found'))
                if len(parts) == 6 and method == "GET":
                    with self.lock:
                        return self._reply(h, 200, self._pod(key))
                if len(parts) == 6 and method == "DELETE":
                    with self.lock:
                        pod = self._pod(key)
                        del self.pods[key]
                    return self._reply(h, 200, pod)
                if len(parts) == 7 and parts[6] == "log" and method == "GET":
                    container = query.get("container", [""])[0]
                    return self._stream(h, self.logs.get((ns, key[1], container), []))
        if (parts[:4] == ["apis", "apps", "v1", "namespaces"] and len(parts) == 7
                and parts[5] == "deployments" and method == "GET"):
            if (parts[4], parts[6]) in self.deployments:
                return self._reply(h, 200, {
                    "apiVersion": "apps/v1", "kind": "Deployment",
                    "metadata": {"name": parts[6], "namespace": parts[4]},
                    "spec": {"selector": {"matchLabels": {"app": parts[6]}},
                             "template": {"metadata": {}, "spec": {"containers": []}}}})
            return self._reply(h, 404, failure_status(404, "NotFound",
                                               f'deployments.apps "{parts[6]}" not found'))
        return self._reply(h, 404, failure_status(404, "NotFound", "the server could not find it"))

    def _stream(self, h, lines):
        """The log as a chunked stream, one chunk per line."""
        h.send_response(200)
        h.send_header("Content-Type", "text/plain")
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        for line in lines:
            data = line if isinstance(line, bytes) else (line + "\n").encode()
            h.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            h.wfile.flush()
        h.wfile.write(b"0\r\n\r\n")
        h.wfile.flush()


def kubeconfig(standin, path: Path):
    """A kubeconfig file whose current context reaches the stand-in with the bearer token."""
    path.write_text(json.dumps({
        "apiVersion": "v1", "kind": "Config", "current-context": "standin",
        "clusters": [{"name": "standin", "cluster": {
            "server": standin.url, "certificate-authority": str(standin.ca)}}],
        "users": [{"name": "standin", "user": {"token": TOKEN}}],
        "contexts": [{"name": "standin", "context": {"cluster": "standin", "user": "standin"}}],
    }))
    return path


# ---- pytest fixtures (import them into a test module) ------------------------------------------

import os  # noqa: E402
import sys  # noqa: E402

import pytest  # noqa: E402

FIXTURE_BIN = Path(__file__).resolve().parent / "fixtures" / "bin"


@pytest.fixture(scope="session")
def k8s_api(tmp_path_factory):
    """The stand-in API server for the whole session."""
    certs = make_certs(tmp_path_factory.mktemp("k8s"))
    if certs is None:
        if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
            pytest.fail("required component missing: openssl")
        pytest.skip("component missing: openssl (run scripts/setup.sh)")
    standin = K8sStandin(certs)
    yield standin
    standin.close()


@pytest.fixture
def k8s(k8s_api, tmp_path, monkeypatch):
    """An empty stand-in with the in-cluster configuration of the client pointed at it."""
    from kubernetes.config import incluster_config
    with k8s_api.lock:
        for table in (k8s_api.pods, k8s_api.pod_status, k8s_api.logs, k8s_api.requests):
            table.clear()
        k8s_api.deployments.clear()
        k8s_api.default_status = None
    token = tmp_path / "token"
    token.write_text(TOKEN)
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1")
    monkeypatch.setenv("KUBERNETES_SERVICE_PORT", str(k8s_api.port))
    monkeypatch.setattr(incluster_config, "SERVICE_TOKEN_FILENAME", str(token))
    monkeypatch.setattr(incluster_config, "SERVICE_CERT_FILENAME", str(k8s_api.ca))
    return k8s_api


class Kubectl:
    """The kubectl stand-in's target map and the argument lists it was run with."""

    def __init__(self, tmp_path):
        self.map_file = tmp_path / "kubectl-map.json"
        self.log_file = tmp_path / "kubectl-calls.jsonl"
        self.targets = {}
        self.map_file.write_text("{}")

    def route(self, key, where):
        """key "<ns>/<target>" -> a loopback host, or {"stderr": [...], "exit": code}."""
        self.targets[key] = where
        self.map_file.write_text(json.dumps(self.targets))

    def calls(self):
        if not self.log_file.exists():
            return []
        return [json.loads(line) for line in self.log_file.read_text().splitlines()]


@pytest.fixture
def kubectl(tmp_path, monkeypatch):
    """The kubectl stand-in first on PATH (run by this interpreter's python3)."""
    k = Kubectl(tmp_path)
    monkeypatch.setenv("PATH", os.pathsep.join(
        [str(FIXTURE_BIN), os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    monkeypatch.setenv("TARVO_KUBECTL_MAP", str(k.map_file))
    monkeypatch.setenv("TARVO_KUBECTL_LOG", str(k.log_file))
    return k
