"""Remote implementation calls: one compute_reward exchange against a loopback HTTP server, and
the encode/decode step alone (a dict of 8 float32 arrays, an action array and a float; a float
result). The reference is the straightforward Python client: requests.post, base64 and json
around the same Serializer and Deserializer; a second exchange row has the plain-Python client
(http.client, one connection per exchange as ours opens, the URL split once). A row of a failed
call: an 8 MB error reply that quotes the address's password at every word, whose text both
sides mask (the reference with str.replace). The decoded values, the request messages and the
masked texts are checked equal before timing."""
import atexit
import base64
import http.client
import json
import urllib.parse
import subprocess
import sys
import time

import numpy as np
import requests

from benchutil import Call, Sent, drive, same
from tarvo_core.agent.skill import abilityrelay as ar
from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb

SENSORS = {f"s{i}": np.linspace(0, 1, 8, dtype=np.float32) + i for i in range(8)}
ACTION = np.array([0.1, -0.2, 0.3], dtype=np.float32)
REWARD = 0.75
RESULT = base64.b64encode(Serializer.serialize(1.25).SerializeToString()).decode()
REPLY = json.dumps({"result": RESULT}).encode()

# A loopback server in its own process answering every POST with the reply its code names.
SERVER = """
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
REPLY = {reply}
class H(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True  # headers and body leave at once, no wait on a delayed ACK

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)
    def log_message(self, *a):
        pass
server = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def start_server(reply=repr(REPLY), user=""):
    """A loopback server answering with `reply` (Python code); its URL, with `user` in it. The
    server binds port 0 and says the port it listens on (a port drawn here and handed over may
    be another process's by then)."""
    proc = subprocess.Popen([sys.executable, "-c", SERVER.format(reply=reply)],
                            stdout=subprocess.PIPE)
    atexit.register(proc.terminate)
    said = proc.stdout.readline().strip()
    if not said.isdigit():
        sys.exit("the benchmark server did not start")
    port = int(said)
    url = f"http://{user}127.0.0.1:{port}/"
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            requests.post(url, data=b"{}", timeout=1)
            return url
        except requests.ConnectionError:
            time.sleep(0.05)
    sys.exit("the benchmark server did not start")


def py_encode(method, params):
    texts = [base64.b64encode(Serializer.serialize(p).SerializeToString()).decode("ascii")
             for p in params]
    return json.dumps({"method": method, "params": texts})


def py_decode(body):
    reply = json.loads(body)
    if "result" in reply:
        msg = pb.DataType()
        msg.ParseFromString(base64.b64decode(reply["result"]))
        return Deserializer.deserialize(msg)
    raise RuntimeError(reply.get("error", "Unknown RPC error"))


def py_rpc(url, method, params):
    body = py_encode(method, params)
    try:
        resp = requests.post(url, data=body, headers={"Content-Type": "application/json"},
                             timeout=(10, 60))
        return py_decode(resp.content)
    except Exception as e:
        raise RuntimeError(f"[RPC Error] {url} {method}: {e}") from e


class PlainClient:
    """The exchange with the standard library's HTTP client."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.url, self.host, self.port = url, parts.hostname, parts.port
        self.path = parts.path or "/"

    def rpc(self, method, params):
        body = py_encode(method, params).encode()
        try:
            conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
            try:
                conn.request("POST", self.path, body=body,
                             headers={"Content-Type": "application/json"})
                return py_decode(conn.getresponse().read())
            finally:
                conn.close()
        except Exception as e:
            raise RuntimeError(f"[RPC Error] {self.url} {method}: {e}") from e


URL = start_server()
PROXY = ar.RemoteProxySkillTeacher(URL)
PLAIN = PlainClient(URL)
_value = drive(PROXY.compute_reward(SENSORS, ACTION, REWARD))
assert _value == 1.25 and same(_value, py_rpc(URL, "compute_reward", [SENSORS, ACTION, REWARD]))
assert same(_value, PLAIN.rpc("compute_reward", [SENSORS, ACTION, REWARD]))
assert same(ar._reply_value(REPLY), py_decode(REPLY))

def py_masked_rpc(url, method, params):
    """py_rpc whose error masks what it quotes of the address: its user information, and its
    password wherever the text holds it (str.replace for each secret, the longest first)."""
    try:
        return py_rpc(url, method, params)
    except RuntimeError as e:
        parts = urllib.parse.urlsplit(url)
        text = str(e).replace(f"{parts.username}:{parts.password}@", "****@")
        for secret in sorted({parts.password}, key=len, reverse=True):
            text = text.replace(secret, "****")
        raise RuntimeError(text) from None


def failure_text(call, *args):
    """The text of the RuntimeError that `call(*args)` raises."""
    try:
        call(*args)
    except RuntimeError as e:
        return str(e)
    raise AssertionError("the call did not fail")


# An 8 MB error reply that quotes the address's password at every word.
QUOTING_URL = start_server('json.dumps({"error": "pwd123 " * 1_200_000}).encode()',
                           user="user:pwd123@")
QUOTING = ar.RemoteProxySkillTeacher(QUOTING_URL)
assert failure_text(QUOTING._rpc, "m", []) == failure_text(py_masked_rpc, QUOTING_URL, "m", [])
assert "pwd123" not in failure_text(QUOTING._rpc, "m", [])


def messages(body):
    return [pb.DataType.FromString(base64.b64decode(p)) for p in json.loads(body)["params"]]


assert messages(ar._request_body("compute_reward", [SENSORS, ACTION, REWARD])) == \
    messages(py_encode("compute_reward", [SENSORS, ACTION, REWARD]))

CASES = [
    ("abilityrelay: compute_reward over loopback HTTP",
     Sent(PROXY.compute_reward, SENSORS, ACTION, REWARD),
     Call(py_rpc, URL, "compute_reward", [SENSORS, ACTION, REWARD])),
    ("abilityrelay: compute_reward over loopback HTTP vs plain http.client",
     Sent(PROXY.compute_reward, SENSORS, ACTION, REWARD),
     Call(PLAIN.rpc, "compute_reward", [SENSORS, ACTION, REWARD])),
    ("abilityrelay: an 8 MB error reply quoting the password, masked",
     Call(failure_text, QUOTING._rpc, "m", []),
     Call(failure_text, py_masked_rpc, QUOTING_URL, "m", [])),
    ("abilityrelay: encode 8 arrays + action + reward, decode float (internal)",
     lambda: (ar._request_body("compute_reward", [SENSORS, ACTION, REWARD]),
              ar._reply_value(REPLY)),
     lambda: (py_encode("compute_reward", [SENSORS, ACTION, REWARD]), py_decode(REPLY))),
]
