"""Remote implementation proxies against a scripted loopback HTTP server."""
import asyncio
import base64
import inspect
import json
import pickle
import socket
import threading
import time

import numpy as np
import pytest

from localserve import serving
from tarvo_core.agent.skill import abilityrelay as ar
from tarvo_core.agent.skill.abilityrelay import (
    RemoteProxySkillCoach, RemoteProxySkillController, RemoteProxySkillSelector,
    RemoteProxySkillTeacher, RemoteRPCMixin)
from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb

TS = "transformed_sensors"
TABLE = {
    RemoteProxySkillTeacher: [
        ("compute_reward", [TS, "action", "sim_reward"]),
        ("compute_success_criteria", [TS, "action"]),
        ("compute_termination", [TS, "action"]),
        ("compute_action_mask", [TS, "action"]),
        ("transform_action", [TS, "action"]),
        ("transform_sensors", ["sensors", "action"]),
        ("filtered_sensor_space", []),
        ("is_compute_done", [TS, "action"])],
    RemoteProxySkillController: [
        ("compute_action", [TS]),
        ("compute_success_criteria", [TS, "action"]),
        ("compute_termination", [TS, "action"]),
        ("transform_sensors", ["sensors", "action"]),
        ("filtered_sensor_space", [])],
    RemoteProxySkillSelector: [
        ("compute_selection", [TS]),
        ("filtered_sensor_space", [])],
    RemoteProxySkillCoach: [
        ("compute_reward", [TS, "action", "sim_reward"]),
        ("compute_success_criteria", [TS, "action"]),
        ("compute_termination", [TS, "action"]),
        ("transform_action", [TS, "action"]),
        ("transform_sensors", ["sensors", "action"]),
        ("is_compute_done", [TS, "action"])],
}


def encode(value):
    return base64.b64encode(Serializer.serialize(value).SerializeToString()).decode()


def decode(text):
    msg = pb.DataType()
    msg.ParseFromString(base64.b64decode(text))
    return Deserializer.deserialize(msg)


def reply(obj, status=200):
    body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
    return (status, {"Content-Type": "application/json"}, body)


@pytest.fixture
def http():
    """A loopback server answering POST /rpc with {"result": 7} unless the test routes it."""
    with serving() as srv:
        srv.routes["/rpc"] = reply({"result": encode(7)})
        srv.url = f"{srv.base}/rpc"
        yield srv


def sent(srv, i=-1):
    return json.loads(srv.bodies[i])


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- classes ---------------------------------------------------------------------------------

def test_class_surface():
    assert RemoteRPCMixin.__bases__ == (object,)
    assert RemoteRPCMixin.__doc__ == "Mixin that provides RPC communication logic for skill proxies."
    for cls, ops in TABLE.items():
        role = cls.__name__.removeprefix("RemoteProxy")
        assert cls.__bases__ == (RemoteRPCMixin,)
        assert cls.__doc__ == f"Proxy class for a remote {role} implementation."
        assert [n for n in vars(cls) if not n.startswith("__")] == [n for n, _ in ops]
        for name, params in ops:
            fn = getattr(cls, name)
            assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn)
            sig = inspect.signature(fn)
            assert list(sig.parameters) == ["self"] + params
            assert all(p.default is p.empty for p in sig.parameters.values())
    assert not hasattr(RemoteProxySkillCoach, "filtered_sensor_space")
    assert not hasattr(RemoteProxySkillCoach, "compute_action_mask")


@pytest.mark.parametrize("cls", [RemoteRPCMixin, *TABLE])
@pytest.mark.parametrize("url, got", [(None, "NoneType"), (b"http://x", "bytes"), (3, "int")])
def test_url_must_be_text(cls, url, got):
    with pytest.raises(TypeError) as info:
        cls(url)
    assert str(info.value) == \
        f"Argument 'url' has incorrect type (expected str, got {got})"


def test_state_is_a_copy_and_pickles(http):
    proxy = RemoteProxySkillTeacher(http.url)
    state = proxy.__getstate__()
    assert state == {"url": http.url} and state is not proxy.__dict__
    again = pickle.loads(pickle.dumps(proxy))
    assert type(again) is RemoteProxySkillTeacher and vars(again) == {"url": http.url}
    assert asyncio.run(again.filtered_sensor_space()) == 7
    assert http.requests[-1][0] == "/rpc"


# ---- requests --------------------------------------------------------------------------------

def test_request_body_and_url_verbatim(http):
    http.routes["/a/b"] = reply({"result": encode(None)})
    url = f"{http.base}/a/b?x=1&y=%20"
    obs = {"x": np.arange(3, dtype=np.float32), "y": 2.5}
    assert RemoteRPCMixin(url)._rpc(params=[obs, "s", "s", (1, 2)], method="m") is None
    path, headers = http.requests[-1]
    assert path == "/a/b?x=1&y=%20" and headers["Content-Type"] == "application/json"
    raw = http.bodies[-1]
    body = json.loads(raw)
    assert list(body) == ["method", "params"] and body["method"] == "m"
    assert raw == json.dumps(body).encode()  # the standard encoder's form
    assert all(p.isascii() and "\n" not in p for p in body["params"])
    values = [decode(p) for p in body["params"]]
    np.testing.assert_array_equal(values[0]["x"], obs["x"])
    assert values[0]["y"] == 2.5 and values[1:] == ["s", "s", (1, 2)]
    RemoteRPCMixin(http.url)._rpc("none", [])
    assert sent(http) == {"method": "none", "params": []}


@pytest.mark.parametrize("args, message", [
    ((1, []), "Argument 'method' has incorrect type (expected str, got int)"),
    (("m", ()), "Argument 'params' has incorrect type (expected list, got tuple)"),
    (("m", None), "Argument 'params' has incorrect type (expected list, got NoneType)"),
])
def test_rpc_argument_types(http, args, message):
    with pytest.raises(TypeError) as info:
        RemoteRPCMixin(http.url)._rpc(*args)
    assert str(info.value) == message and http.requests == []


def test_unencodable_argument_fails_before_sending(http):
    with pytest.raises(ValueError, match=r"^\[Serializer\] Unsupported Type: "):
        RemoteRPCMixin(http.url)._rpc("m", [1, object()])
    assert http.requests == []


# ---- replies ---------------------------------------------------------------------------------

@pytest.mark.parametrize("route, expected", [
    (reply({"result": encode(1.5)}, 500), 1.5),  # the status is not examined
    (reply({"result": encode("ok"), "error": "ignored"}), "ok"),
    (reply({"result": encode(None)}), None),
    (reply({"result": "\n".join(encode((1, 2, 3)))}), (1, 2, 3)),  # skipped characters
])
def test_results(http, route, expected):
    http.routes["/rpc"] = route
    assert RemoteRPCMixin(http.url)._rpc("m", []) == expected


@pytest.mark.parametrize("route, tail", [
    (reply({}, 200), "Unknown RPC error"),
    (reply({"error": "the teacher failed"}, 200), "the teacher failed"),
    (reply({"error": "bad"}, 500), "bad"),
    (reply({"error": "bad \udc80 input"}, 500), "bad \\udc80 input"),  # a lone surrogate
    (reply(b"<html>oops</html>", 502), "Expecting value: line 1 column 1 (char 0)"),
    (reply([1, 2]), "'list' object has no attribute 'get'"),
    (reply(3), "argument of type 'int' is not iterable"),
    (reply({"result": None}), None),
    (reply({"result": "abc"}), "Incorrect padding"),
    (reply({"result": "abcde"}), None),
    (reply({"result": base64.b64encode(b"\xff\xff").decode()}), None),  # not a DataType
    (reply({"result": "@@@!!"}), "result is not Base64 text: '@' at offset 0"),
    (reply({"result": encode(1.5)[:4] + "*" + encode(1.5)[4:]}),
     "result is not Base64 text: '*' at offset 4"),
    (reply({"result": "AAAA\u00e9"}), "result is not Base64 text: byte 195 at offset 4"),
])
def test_failures_are_wrapped(http, route, tail):
    http.routes["/rpc"] = route
    with pytest.raises(RuntimeError) as info:
        RemoteRPCMixin(http.url)._rpc("compute_reward", [1])
    text = str(info.value)
    assert text.startswith(f"[RPC Error] {http.url} compute_reward: ")
    if tail is not None:
        assert text == f"[RPC Error] {http.url} compute_reward: {tail}"


def test_refused_connection_is_wrapped():
    url = f"http://127.0.0.1:{closed_port()}/rpc"
    with pytest.raises(RuntimeError) as info:
        RemoteRPCMixin(url)._rpc("m", [])
    assert str(info.value).startswith(f"[RPC Error] {url} m: ")
    assert isinstance(info.value.__cause__, ConnectionRefusedError)


@pytest.mark.parametrize("url, tail", [
    ("ftp://127.0.0.1/x", "Unsupported URL scheme: 'ftp'"),
    ("not a url", "Unsupported URL scheme: ''"),
])
def test_unusable_url_is_wrapped(url, tail):
    with pytest.raises(RuntimeError) as info:
        RemoteRPCMixin(url)._rpc("m", [])
    assert str(info.value) == f"[RPC Error] {url} m: {tail}"


@pytest.mark.parametrize("url, shown", [
    ("http://user:S3CRET@{base}/rpc?token=T0KEN&v=1", "http://****@{base}/rpc?token=****&v=1"),
    ("http://T0KEN@{base}/rpc#access_token=FR4G", "http://****@{base}/rpc#access_token=****"),
    ("http://user:S3CRET@127.0.0.1:{closed}/rpc?sig=T0KEN",
     "http://****@127.0.0.1:{closed}/rpc?sig=****"),
    ("FTP://T0KEN@127.0.0.1/x", "FTP://****@127.0.0.1/x"),
], ids=["remote error", "lone user and fragment", "refused", "scheme"])
def test_rpc_error_masks_the_address(http, url, shown):
    http.routes["/rpc"] = reply({"error": "no"})
    where = dict(base=http.base.split("://", 1)[1], closed=closed_port())
    url, shown = url.format(**where), shown.format(**where)
    with pytest.raises(RuntimeError) as info:
        RemoteRPCMixin(url)._rpc("m", [])
    text = str(info.value)
    assert text.startswith(f"[RPC Error] {shown} m: ")
    assert not any(s in text for s in ("S3CRET", "T0KEN", "FR4G")), text


def test_hung_server_times_out(monkeypatch):
    """A server that accepts and never answers ends the call with the wrapped time-out."""
    monkeypatch.setattr(ar, "_REPLY_TIMEOUT", 0.3)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/"
        with pytest.raises(RuntimeError) as info:
            RemoteRPCMixin(url)._rpc("m", [])
    assert str(info.value) == f"[RPC Error] {url} m: timed out"
    assert (ar._CONNECT_TIMEOUT, type(ar).__name__) == (10.0, "module")


def serve_one_call(answer):
    """A loopback listener whose first connection is handed to answer(conn) in a thread (reads
    time out after 5 s); (url, listener, thread)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(5)
            try:
                answer(conn)
            except OSError:
                return

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return f"http://127.0.0.1:{listener.getsockname()[1]}/rpc", listener, thread


def trickling_server(head: bytes, body_bytes: int, stop: threading.Event):
    """Accepts one call, reads its request, then sends `head` and `body_bytes` bytes of body one
    byte every 0.2 s (the head too, when `body_bytes` is 0); gives up after 5 s (a caller
    without an overall deadline then fails otherwise than by the time-out)."""
    def answer(conn):
        conn.recv(65536)
        data = head + b"x" * body_bytes if body_bytes else head
        start = 0 if not body_bytes else len(head)
        conn.sendall(data[:start])
        for i in range(start, min(len(data), start + 25)):
            if stop.wait(0.2):
                return
            conn.sendall(data[i:i + 1])
    return serve_one_call(answer)


@pytest.mark.parametrize("head, body_bytes", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", 1_000_000),
    (b"HTTP/1.1 200 OK\r\n" + b"X-Slow: " + b"y" * 60000 + b"\r\n\r\n", 0),
], ids=["body", "headers"])
def test_trickling_server_times_out_as_a_whole(monkeypatch, head, body_bytes):
    monkeypatch.setattr(ar, "_REPLY_TIMEOUT", 1.0)
    stop = threading.Event()
    url, listener, thread = trickling_server(head, body_bytes, stop)
    try:
        t0 = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            RemoteRPCMixin(url)._rpc("m", [])
        took = time.monotonic() - t0
    finally:
        stop.set()
        thread.join(5)
        listener.close()
    assert str(info.value) == f"[RPC Error] {url} m: timed out"
    assert isinstance(info.value.__cause__, TimeoutError)
    assert 0.9 < took < 4.5


def one_reply_server(reply: bytes):
    """Answers one call with `reply` (head and body) and closes; (url, listener, thread)."""
    def answer(conn):
        request = b""
        while b"\r\n\r\n" not in request:
            request += conn.recv(65536)
        head, _, body = request.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
        while len(body) < length:
            body += conn.recv(65536)
        conn.sendall(reply)
        # Closed only after the caller: unread bytes would make the close a reset.
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass
    return serve_one_call(answer)


def chunked_body(data: bytes, size=4096) -> bytes:
    pieces = [data[i:i + size] for i in range(0, len(data), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


LONG = "x" * 40000
BODY = json.dumps({"result": encode(LONG)}).encode()


def declaring(length: bytes) -> bytes:
    return b"HTTP/1.1 200 OK\r\nContent-Length: " + length + b"\r\n\r\n" + BODY


@pytest.mark.parametrize("reply, tail", [
    (declaring(b"100000000000"),
     "reply declares 100000000000 bytes, more than the 50000 accepted"),
    (declaring(b"%d" % 10**23),
     "reply declares 100000000000000000000000 bytes, more than the 50000 accepted"),
    (declaring(b"%d" % 2**63),
     "reply declares 9223372036854775808 bytes, more than the 50000 accepted"),
    # lengths the parser does not take declare nothing: the reading bounds the body
    (declaring(b"-5"), "reply exceeds the 50000 bytes accepted"),
    (declaring(b"many"), "reply exceeds the 50000 bytes accepted"),
    (declaring(b"9" * 5000), "reply exceeds the 50000 bytes accepted"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body(BODY),
     "reply exceeds the 50000 bytes accepted"),
    (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + BODY,
     "reply exceeds the 50000 bytes accepted"),
], ids=["declared", "declared 10**23", "declared 2**63", "declared negative",
        "declared non-numeric", "declared 5000 digits", "chunked", "until closed"])
def test_oversized_reply_is_refused_with_its_cause(monkeypatch, reply, tail):
    monkeypatch.setattr(ar, "_MAX_REPLY_BYTES", 50000)
    url, listener, thread = one_reply_server(reply)
    try:
        with pytest.raises(RuntimeError) as info:
            RemoteRPCMixin(url)._rpc("m", [])
    finally:
        thread.join(5)
        listener.close()
    assert str(info.value) == f"[RPC Error] {url} m: {tail}"


def test_reply_at_the_limit_is_read(monkeypatch):
    monkeypatch.setattr(ar, "_MAX_REPLY_BYTES", len(BODY))
    head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    url, listener, thread = one_reply_server(head + chunked_body(BODY))
    try:
        assert RemoteRPCMixin(url)._rpc("m", []) == LONG
    finally:
        thread.join(5)
        listener.close()
    assert ar._MAX_REPLY_BYTES == len(BODY)


def test_a_cause_without_text_is_named_by_its_type(http, monkeypatch):
    http.routes["/rpc"] = reply({"result": encode(1)})
    from tarvo_core.networking import deserializer

    def fail(data):
        raise MemoryError()
    monkeypatch.setattr(deserializer, "_from_wire", fail)
    with pytest.raises(RuntimeError) as info:
        RemoteRPCMixin(http.url)._rpc("m", [])
    assert str(info.value) == f"[RPC Error] {http.url} m: MemoryError"


# ---- proxies ---------------------------------------------------------------------------------

async def test_keyword_calls_send_parameter_order(http):
    proxy = RemoteProxySkillTeacher(http.url)
    assert await proxy.compute_reward(sim_reward=0.5, action=[1], transformed_sensors={"a": 1}) == 7
    assert [decode(p) for p in sent(http)["params"]] == [{"a": 1}, (1,), 0.5]
    assert sent(http)["method"] == "compute_reward"


@pytest.mark.parametrize("cls", list(TABLE))
async def test_every_operation_sends_its_name_and_arguments(http, cls):
    proxy = cls(http.url)
    for name, params in TABLE[cls]:
        args = list(range(len(params)))
        assert await getattr(proxy, name)(*args) == 7
        assert sent(http)["method"] == name
        assert [decode(p) for p in sent(http)["params"]] == args


@pytest.mark.parametrize("call", [
    lambda p: p.compute_action(1, 2),
    lambda p: p.compute_action(),
    lambda p: p.compute_action(sensors=1),
])
def test_wrong_calls_fail_at_once(http, call):
    with pytest.raises(TypeError):
        call(RemoteProxySkillController(http.url))
    assert http.requests == []


async def test_unawaited_coroutine_sends_nothing_and_urls_stay_apart(http):
    http.routes["/other"] = reply({"result": encode(8)})
    first, second = RemoteProxySkillSelector(http.url), RemoteProxySkillSelector(f"{http.base}/other")
    coro = first.compute_selection({"a": 1})
    coro.close()
    assert http.requests == []
    assert await asyncio.gather(first.compute_selection(1), second.compute_selection(1)) == [7, 8]
    assert [p for p, _ in http.requests] == ["/rpc", "/other"]


async def test_failures_reach_the_awaiting_caller(http):
    http.routes["/rpc"] = reply({"error": "no"})
    with pytest.raises(RuntimeError, match=r"^\[RPC Error\] .* compute_termination: no$"):
        await RemoteProxySkillCoach(http.url).compute_termination({}, 1)
    with pytest.raises(ValueError):
        await RemoteProxySkillCoach(http.url).compute_termination(object(), 1)


# ---- arguments on the wire -------------------------------------------------------------------

class Floaty(float):
    pass


WIRE_VALUES = [
    0.0, -2.5, 1e300, float("inf"), True, False, 0, -1, 2**31 - 1, 2**31, -2**31 - 1, 2**63,
    2**64 - 1, "", "naïve ✓", b"\x00\xff", None, (), (1, "a", None), {}, {"a": {"b": (1.5,)}},
    np.float32(0.1), np.arange(6, dtype=np.int16).reshape(2, 3), np.zeros((0, 2), np.float64),
    np.array(7, dtype=np.uint64), np.arange(8, dtype=np.float32)[::2],  # not C-ordered
    np.array([1, 2], dtype=">i4"), np.array([True, False]), [1.0, 2.0], [], Floaty(1.0),
    np.float64(2.0), {"x": np.arange(3, dtype=np.float32), "y": [1, "a"]},
    (np.arange(4, dtype=np.uint8), {"k": np.int64(3)}),
]


@pytest.mark.parametrize("value", WIRE_VALUES, ids=repr)
def test_arguments_decode_to_the_serializers_message(value):
    """Every argument arrives as the message Serializer.serialize makes of it."""
    (text,) = json.loads(ar._request_body("m", [value]))["params"]
    assert pb.DataType.FromString(base64.b64decode(text)) == Serializer.serialize(value)


def test_replaced_serializer_methods_are_used(monkeypatch):
    marker = pb.DataType(string="replaced")
    monkeypatch.setattr(Serializer, "serialize_array", staticmethod(lambda a: marker))
    (text,) = json.loads(ar._request_body("m", [{"x": np.arange(2.0)}]))["params"]
    assert decode(text) == {"x": "replaced"}


def test_self_containing_argument_raises_recursion_error():
    loop = {}
    loop["self"] = (loop,)
    with pytest.raises(RecursionError):
        ar._request_body("m", [loop])
