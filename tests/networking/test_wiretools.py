"""wiretools: ports, blob-proxy URLs, downloads from a loopback HTTP server, archives, installs."""
import bz2
import collections
import gzip
import io
import json
import logging
import os
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
from pathlib import Path
from socketserver import ThreadingMixIn, UnixStreamServer
from urllib.parse import parse_qs, urlparse

import aiohttp
import pytest
from pydantic import SecretStr

from localserve import Server, build_wheel, make_handler, serving
from tarvo_core.networking import wiretools as w
from tarvo_core.settings import settings
from testkit import bind_retrying, type_msg

LOGGER = "tarvo_core.networking.wiretools"
KEY = "k-123"


# ---- ports ------------------------------------------------------------------------------------

class SpySocket(socket.socket):
    """A real socket that remembers every instance, to check they all get closed."""
    made = []

    def __init__(self, *a, **k):
        super().__init__(*a, **k)
        SpySocket.made.append(self)


@pytest.fixture
def spy_sockets(monkeypatch):
    SpySocket.made = []
    monkeypatch.setattr(socket, "socket", SpySocket)
    return SpySocket.made


class FakeSocket:
    """A socket layer whose connections to 127.0.0.1 are all accepted, or all raise."""
    log = []
    connect = "accept"

    def __init__(self, *a):
        self.port = 40000 + len(FakeSocket.log)
        FakeSocket.log.append(("open", self.port))

    def setsockopt(self, *a):
        pass

    def bind(self, addr):
        pass

    def getsockname(self):
        return ("0.0.0.0", self.port)

    def settimeout(self, t):
        pass

    def connect_ex(self, addr):
        if FakeSocket.connect == "raise":
            raise OSError("unreachable")
        return 0

    def close(self):
        FakeSocket.log.append(("close", self.port))


@pytest.fixture
def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    yield s.getsockname()[1]
    s.close()


def test_get_free_port_is_bindable(spy_sockets):
    def drawn_and_bound():
        port = w.get_free_port()
        assert isinstance(port, int) and 1 <= port <= 65535
        assert spy_sockets and all(s._closed for s in spy_sockets)
        s = socket.socket()
        try:
            s.bind(("", port))  # drawn again when another process took it meanwhile
        except OSError:
            s.close()
            raise
        return s
    bind_retrying(drawn_and_bound).close()


@pytest.mark.parametrize("retry, connect, opened, result", [
    (3, "accept", 6, RuntimeError),
    (2.9, "accept", 4, RuntimeError),
    (True, "accept", 2, RuntimeError),
    (0, "accept", 0, RuntimeError),
    (-2, "accept", 0, RuntimeError),
    (5, "raise", 2, 40000),
])
def test_get_free_port_attempts(monkeypatch, retry, connect, opened, result):
    FakeSocket.log, FakeSocket.connect = [], connect
    monkeypatch.setattr(socket, "socket", FakeSocket)
    if result is RuntimeError:
        with pytest.raises(RuntimeError,
                           match="^Failed to find a free port after multiple retries$"):
            w.get_free_port(retry)
    else:
        assert w.get_free_port(retry) == result
    opens = [p for op, p in FakeSocket.log if op == "open"]
    assert len(opens) == opened
    # Per attempt: candidate then check opened; check closed before candidate.
    for i in range(0, opened, 2):
        cand, check = opens[i], opens[i + 1]
        closes = [p for op, p in FakeSocket.log if op == "close"]
        assert closes.index(check) < closes.index(cand)


@pytest.mark.parametrize("retry", ["3", None, [1]])
def test_get_free_port_refuses_types(retry):
    with pytest.raises(TypeError):
        w.get_free_port(retry)


@pytest.mark.parametrize("address, timeout, expected", [
    ("127.0.0.1:{port}", 1, True),
    ("127.0.0.1:{free}", 1, False),
    ("localhost", 1, False),
    ("a:b:{port}", 1, False),
    ("[::1]:{port}", 1, False),
    ("127.0.0.1:http", 1, False),
    ("127.0.0.1:", 1, False),
    ("127.0.0.1:{port}", -1, False),
    ("127.0.0.1:99999", 1, False),
])
def test_is_port_opened(refused_port, spy_sockets, listener, address, timeout, expected):
    spy_sockets.clear()
    assert w.is_port_opened(address.format(port=listener, free=refused_port), timeout) is expected
    assert all(s._closed for s in spy_sockets)


@pytest.mark.parametrize("address, timeout, name, expected, got", [
    (None, 1, "address", "str", "NoneType"),
    (8080, 1, "address", "str", "int"),
    ("127.0.0.1:1", "1", "timeout", "int", "str"),
])
def test_is_port_opened_types(address, timeout, name, expected, got):
    with pytest.raises(TypeError) as e:
        w.is_port_opened(address, timeout)
    assert str(e.value) == type_msg(name, expected, got)


@pytest.mark.parametrize("host", ["127.0.0.1", ""])
def test_is_port_in_use(host):
    with socket.socket() as s:
        s.bind((host, 0))
        s.listen()
        port = s.getsockname()[1]
        assert w.is_port_in_use(port) is True
    assert w.is_port_in_use(port) is False
    with pytest.raises(OverflowError):
        w.is_port_in_use(70000)


@pytest.fixture
def ipv6_listener():
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    s6 = socket.socket(socket.AF_INET6)
    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        s6.bind(("::1", 0))
    except OSError:
        s6.close()
        pytest.skip("no IPv6 loopback")
    s6.listen()
    yield s6
    s6.close()


def test_ipv6_only_listener_is_not_seen(ipv6_listener):
    port = ipv6_listener.getsockname()[1]
    assert w.is_port_in_use(port) is False
    assert w.is_port_opened(f"127.0.0.1:{port}") is False


def bound_on_the_same_port(first, second):
    """(first(), second(port)): sockets on one port number. The number that the first sockets
    got free in their family or protocol may be held in the other's (by anybody on a busy
    machine), so new ones are drawn until both bind. first() returns a list of sockets, the
    first of which has the port."""
    def pair():
        made = first()
        try:
            return made, second(made[0].getsockname()[1])
        except BaseException:
            for s in made:
                s.close()
            raise
    return bind_retrying(pair, attempts=50)


def _socket_bound(family, kind, address):
    s = socket.socket(family, kind)
    try:
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(address)
    except BaseException:
        s.close()
        raise
    return s


def _connected():
    """[client, server's end] of a loopback connection whose listener is closed again."""
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen()
        c = socket.create_connection(srv.getsockname())
        return [c, srv.accept()[0]]


def test_count_port_usage(ipv6_listener):
    ipv6_listener.close()  # it showed that this machine has IPv6 on the loopback
    [s6], s4 = bound_on_the_same_port(
        lambda: [_socket_bound(socket.AF_INET6, socket.SOCK_STREAM, ("::1", 0))],
        lambda port: _socket_bound(socket.AF_INET, socket.SOCK_STREAM, ("127.0.0.1", port)))
    with s6, s4:
        s6.listen()
        s4.listen()
        port = s4.getsockname()[1]
        assert s6.getsockname()[1] == port
        assert w.count_port_usage(port) == 2
        assert w.count_port_usage(str(port)) == 0
    # Only an established connection and a UDP socket on the port: nothing listens.
    (c, peer), udp = bound_on_the_same_port(
        _connected,
        lambda port: _socket_bound(socket.AF_INET, socket.SOCK_DGRAM, ("127.0.0.1", port)))
    with c, peer, udp:
        assert w.count_port_usage(c.getsockname()[1]) == 0


# ---- URLs -------------------------------------------------------------------------------------

API = "https://api.example"
STORE = "https://store.example/c/model.tar.gz?sv=1&sig=a%2Bb=&x=y"


@pytest.fixture
def api(monkeypatch):
    monkeypatch.setattr(settings, "URL_API", API)


@pytest.mark.parametrize("url, expected", [
    ("https://s.example/a b~_.-/ü?x=1&y=%", API + "/v1/proxy/blob?url="
     "https%3A%2F%2Fs.example%2Fa%20b~_.-%2F%C3%BC%3Fx%3D1%26y%3D%25"),
    ("http://0.0.0.0:9/a.tar.gz", "http://0.0.0.0:9/a.tar.gz"),
    ("https://s.example/a?next=0.0.0.0", "https://s.example/a?next=0.0.0.0"),
    ("https://other.example/v1/proxy/blob?url=x", "https://other.example/v1/proxy/blob?url=x"),
])
def test_get_tarvo_url(api, url, expected):
    assert w.get_tarvo_url(url) == expected
    assert w.get_tarvo_url(expected) == expected


def test_url_api_read_at_each_call(api, monkeypatch):
    monkeypatch.setattr(settings, "URL_API", "http://other")
    assert w.get_tarvo_url("x").startswith("http://other/v1/proxy/blob?url=")


@pytest.mark.parametrize("url, expected", [
    ("https://s.example/a.tar.gz?a=1&b=2", "https://s.example/a.tar.gz?a=1&b=2"),  # no escapes
    (STORE, "https://store.example/c/model.tar.gz?sv=1&sig=a+b=&x=y"),  # %2B decoded twice
])
def test_wrap_unwrap_round_trip(api, url, expected):
    wrapped = w.get_tarvo_url(url)
    assert w.url_is_tarvo_blob_proxy_download(wrapped)
    assert w.unwrap_blob_url_from_proxy(wrapped) == expected
    twice = API + "/v1/proxy/blob?url=" + w.get_tarvo_url(wrapped).split("url=", 1)[1]
    assert w.unwrap_blob_url_from_proxy(twice) == expected


@pytest.mark.parametrize("url", [
    API + "/v1/proxy/blob?url=",
    API + "/v1/proxy/blob?other=1",
    "https://h/v1/proxy/blob/url=x#frag",
    "https://h/x?a=1#/v1/proxy/blob&url=1",
    "https://s.example/plain",
])
def test_unwrap_leaves_unchanged(url):
    assert w.unwrap_blob_url_from_proxy(url) == url


def test_unwrap_cuts_unencoded_inner_url():
    url = API + "/v1/proxy/blob?url=https://s/a.tar.gz?sv=1&sig=2"
    assert w.unwrap_blob_url_from_proxy(url) == "https://s/a.tar.gz?sv=1"


@pytest.mark.parametrize("url, expected", [
    ("https://h/a", True), ("s3://bucket/key", True),
    ("rel/path", False), ("localhost:8080/x", False), ("file:///etc/x", False),
    ("http://[::1/x", False), ("", False),
])
def test_is_valid_url(url, expected):
    assert w.is_valid_url(url) is expected


@pytest.mark.parametrize("name, dots, expected", [
    ("archive.tar.gz", 1, "gz"), ("archive.tar.gz", 2, "tar.gz"),
    ("archive.tar.gz", 3, "archive.tar.gz"), ("archive.tar.gz", 4, "gz"),
    ("archive.tar.gz", 5, "tar.gz"), ("archive.tar.gz", 9, "archive.tar.gz"),
    ("archive.tar.gz", 10**30, "archive.tar.gz"), ("archive.tar.gz", 0, None),
    ("archive.tar.gz", 2.7, "tar.gz"),
    ("a.gz", 2, "a.gz"), (".bashrc", 1, "bashrc"), ("noext", 1, None),
    ("trail.", 1, None), ("trail.", 2, "trail."),
])
def test_get_extension_from_filename(name, dots, expected):
    assert w.get_extension_from_filename(name, dots) == expected


@pytest.mark.parametrize("args, expected", [
    (("https://h/x/a%20b.tar.gz?q=1.zip", True, 2), ("a b.tar.gz", "tar.gz")),
    (("https://h/x/a%20b.tar.gz?q=1.zip",), ("a b.tar.gz", "gz")),
    (("https://h/x/README", False), ("README", None)),
    (("https://h/x%2Fy.txt",), ("y.txt", "txt")),
    (("https://h/a+b.txt#frag.zip",), ("a+b.txt", "txt")),
])
def test_get_filename_from_url(args, expected):
    assert w.get_filename_from_url(*args) == expected


@pytest.mark.parametrize("url, message", [
    ("no/scheme.txt", "Invalid URL"),
    ("https://h/README", "Invalid URL, the file must have an extension"),
    ("https://h/dir/", "Invalid URL, the file must have an extension"),
    ("https://h/x/trail.", "Invalid URL, the file must have an extension"),
])
def test_get_filename_from_url_errors(url, message):
    with pytest.raises(Exception) as e:
        w.get_filename_from_url(url)
    assert type(e.value) is Exception and str(e.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: w.get_tarvo_url(None), type_msg("url", "str", "NoneType")),
    (lambda: w.is_valid_url(b"x"), type_msg("url", "str", "bytes")),
    (lambda: w.get_filename_from_url(1), type_msg("url", "str", "int")),
    (lambda: w.get_extension_from_filename("a.b", "1"), type_msg("dot_count", "int", "str")),
    (lambda: w.unwrap_blob_url_from_proxy(collections.UserString("x")),
     type_msg("url", "str", "UserString")),
])
def test_url_type_checks(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ---- loopback HTTP server -----------------------------------------------------------------------

@pytest.fixture
def http(monkeypatch):
    with serving() as srv:
        monkeypatch.setattr(settings, "URL_API", srv.base)
        monkeypatch.setattr(settings, "TARVO_API_KEY", SecretStr(KEY))
        yield srv


def auth_of(request):
    return request[1].get_all("Authorization") or []


async def test_download_streams_body_with_bearer(http, tmp_path):
    body = os.urandom(5000)
    http.routes["/m.bin"] = (200, {"Content-Type": "application/octet-stream"}, body)
    dest = tmp_path / "m.bin"
    dest.write_bytes(b"old content that is longer than nothing")
    headers = {}
    assert await w.download_file(w.get_tarvo_url(f"{http.base}/m.bin"), str(dest), headers) is None
    assert dest.read_bytes() == body
    assert headers == {"Authorization": f"Bearer {KEY}"}
    assert auth_of(http.requests[0]) == [f"Bearer {KEY}"]


@pytest.mark.parametrize("host, given, sent", [
    ("127.0.0.1", {"Authorization": "Basic abc"}, ["Basic abc"]),
    # Another letter case does not count: the bearer entry is added (and wins in aiohttp).
    ("127.0.0.1", {"authorization": "x"}, [f"Bearer {KEY}"]),
    ("localhost", {}, []),
    ("localhost", {"Authorization": "Token t"}, ["Token t"]),
])
async def test_bearer_only_for_api_origin(http, tmp_path, host, given, sent):
    http.routes["/f"] = (200, {}, b"ok")
    # Proxy-shaped on a foreign host is no exception.
    url = f"http://{host}:{http.port}/v1/proxy/blob?url=http%3A%2F%2Fs%2Ff"
    headers = dict(given)
    await w.download_file(url, str(tmp_path / "f"), headers=headers)
    assert auth_of(http.requests[-1]) == sent
    assert headers == (given | {"Authorization": f"Bearer {KEY}"} if host == "127.0.0.1" and
                       "Authorization" not in given else given)


async def test_other_port_or_scheme_gets_no_bearer(http, tmp_path, refused_port):
    for url in (f"http://127.0.0.1:{refused_port}/f", f"https://127.0.0.1:{http.port}/f"):
        headers = {}
        with pytest.raises(aiohttp.ClientError):
            await w.download_file(url, str(tmp_path / "f"), headers)
        assert headers == {}


async def test_credential_read_at_each_call(http, tmp_path, monkeypatch):
    http.routes["/f"] = (200, {}, b"x")
    url = w.get_tarvo_url(f"{http.base}/f")
    await w.download_file(url=url, dest_path=str(tmp_path / "f"))
    monkeypatch.setattr(settings, "TARVO_API_KEY", SecretStr("second"))
    await w.download_file(url=url, dest_path=str(tmp_path / "f"))
    assert [auth_of(r) for r in http.requests] == [[f"Bearer {KEY}"], ["Bearer second"]]


async def test_no_credential_configured_sends_none(http, tmp_path, monkeypatch):
    monkeypatch.setattr(settings, "TARVO_API_KEY", None)
    http.routes["/f"] = (200, {}, b"x")
    await w.download_file(f"{http.base}/f", str(tmp_path / "f"))
    assert auth_of(http.requests[0]) == []


async def test_cross_origin_redirect_drops_bearer(http, tmp_path):
    http.routes["/r"] = (302, {"Location": f"http://localhost:{http.port}/f"}, b"")
    http.routes["/f"] = (200, {}, b"moved")
    await w.download_file(f"{http.base}/r", str(tmp_path / "f"))
    assert [auth_of(r) for r in http.requests] == [[f"Bearer {KEY}"], []]
    assert (tmp_path / "f").read_bytes() == b"moved"


class UnixHTTPServer(ThreadingMixIn, UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        conn, _ = super().get_request()
        return conn, ("local", 0)


async def test_no_bearer_over_plain_http_to_remote_host(tmp_path, monkeypatch, caplog):
    """The API is named by a remote http URL; the request itself goes to a unix socket."""
    srv = Server()
    srv.routes["/f"] = (200, {}, b"x")
    path = str(tmp_path / "api.sock")
    httpd = UnixHTTPServer(path, make_handler(srv))
    threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True).start()
    monkeypatch.setattr(settings, "URL_API", "http://api.example")
    monkeypatch.setattr(settings, "TARVO_API_KEY", SecretStr(KEY))
    monkeypatch.setattr(w, "get_ssl_connector", lambda: aiohttp.UnixConnector(path))
    try:
        headers = {}
        await w.download_file("http://api.example/v1/proxy/blob?url=http%3A%2F%2Fs%2Ff",
                              str(tmp_path / "f"),
                              headers)
    finally:
        httpd.shutdown()
        httpd.server_close()
    assert headers == {} and auth_of(srv.requests[0]) == []
    assert "Not sending the API credential over http to api.example" in caplog.text


@pytest.mark.parametrize("route, preview", [
    ((404, {}, b"nope"), "nope"),
    ((204, {}, b""), ""),
    ((206, {"Content-Range": "bytes 0-1/9"}, b"ab"), "ab"),
    ((500, {}, b"\xffbad\xfe"), "\ufffdbad\ufffd"),
    ((500, {}, b"y" * 2000), "y" * 256),
    ((503, {}, "\u00e9".encode() * 600), "\u00e9" * 256),  # 1024 bytes read, then cut
    (b"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n", "(could not read response body)"),
])
async def test_failed_status(http, tmp_path, route, preview):
    http.routes["/f"] = route
    dest = tmp_path / "f"
    dest.write_bytes(b"keep")
    url = f"{http.base}/f?sig=secret-token"
    with pytest.raises(Exception) as e:
        await w.download_file(url, str(dest))
    status = route[0] if isinstance(route, tuple) else 500
    reason = {404: "Not Found", 204: "No Content", 206: "Partial Content",
              500: "Internal Server Error", 503: "Service Unavailable"}[status]
    if isinstance(route, bytes):
        reason = "Oops"
    assert type(e.value) is Exception
    assert str(e.value) == (f"Failed to download file from URL: {http.base}/f, status: {status}, "
                            f"reason: '{reason}', body: {preview}")
    assert dest.read_bytes() == b"keep"


async def test_logs_headers_and_keeps_encoding(http, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    packed = gzip.compress(b"payload")
    http.routes["/z"] = (200, {"Content-Type": "application/gzip", "Content-Encoding": "gzip"},
                         packed)
    http.routes["/bare"] = b"HTTP/1.1 200 OK\r\n\r\nraw"
    # Secrets in capitals: a temporary folder's random name in a logged path could hold "pw".
    url = f"http://user:PW-9Q@127.0.0.1:{http.port}/z?sig=SECRET-TOKEN"
    await w.download_file(url, str(tmp_path / "z"))
    await w.download_file(f"{http.base}/bare", str(tmp_path / "bare"))
    assert (tmp_path / "z").read_bytes() == packed
    assert (tmp_path / "bare").read_bytes() == b"raw"
    lines = [r.getMessage() for r in caplog.records
             if r.name == LOGGER and r.levelno == logging.INFO]
    assert lines == [
        f"Downloading file from URL: {http.base}/z to path: {tmp_path / 'z'}",
        f"Response status: 200, Content-Type: application/gzip, Content-Encoding: gzip, "
        f"Content-Length: {len(packed)}",
        f"Downloading file from URL: {http.base}/bare to path: {tmp_path / 'bare'}",
        "Response status: 200, Content-Type: unknown, Content-Encoding: none, "
        "Content-Length: unknown",
    ]
    assert "SECRET" not in caplog.text and "PW-9Q" not in caplog.text and KEY not in caplog.text


async def test_path_parameters_masked_by_decoded_name(http, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    url = f"{http.base}/p;to%6Ben=secret-1;v=1/f;Sig=secret-2?sig=secret-3"
    shown = f"{http.base}/p;to%6Ben=****;v=1/f;Sig=****"
    with pytest.raises(Exception) as e:
        await w.download_file(url, str(tmp_path / "f"))
    assert str(e.value).startswith(f"Failed to download file from URL: {shown}, status: 404")
    assert f"Downloading file from URL: {shown} to path: " in caplog.text
    assert "secret" not in caplog.text


async def test_empty_body_truncates(http, tmp_path):
    http.routes["/e"] = (200, {}, b"")
    dest = tmp_path / "e"
    dest.write_bytes(b"old")
    await w.download_file(f"{http.base}/e", str(dest))
    assert dest.read_bytes() == b""


async def test_missing_directory_fails_after_response(http, tmp_path):
    http.routes["/f"] = (200, {}, b"x")
    with pytest.raises(FileNotFoundError):
        await w.download_file(f"{http.base}/f", str(tmp_path / "no" / "f"))
    assert len(http.requests) == 1 and not (tmp_path / "no").exists()


async def test_broken_body_keeps_received_bytes(http, tmp_path):
    sent = b"a" * 1500
    http.routes["/b"] = b"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + sent
    dest = tmp_path / "b"
    with pytest.raises(aiohttp.ClientPayloadError):
        await w.download_file(f"{http.base}/b", str(dest))
    assert dest.read_bytes() == sent


async def test_url_without_scheme_logged_as_given(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(aiohttp.ClientError):
        await w.download_file("relative/x.bin?sig=secret", str(tmp_path / "x"))
    assert f"Downloading file from URL: relative/x.bin to path: {tmp_path / 'x'}" in caplog.text
    assert "secret" not in caplog.text


@pytest.mark.parametrize("url, error", [
    ("ftp://user:pw-secret@h/x.bin?sig=secret", aiohttp.NonHttpUrlClientError),
    ("http://user:pw-secret@[h/x.bin?sig=secret", aiohttp.InvalidUrlClientError),
])
async def test_invalid_url_error_is_redacted(tmp_path, url, error):
    with pytest.raises(error) as e:
        await w.download_file(url, str(tmp_path / "x"))
    assert "secret" not in str(e.value) and "secret" not in repr(e.value.args)
    assert e.value.__cause__ is None and e.value.__suppress_context__


@pytest.mark.parametrize("args, message", [
    ((None, "d"), type_msg("url", "str", "NoneType")),
    (("u", 3), type_msg("dest_path", "str", "int")),
    (("u", "d", collections.OrderedDict()),
     type_msg("headers", "dict", "collections.OrderedDict") + ". Note that this module is "
     "deliberately stricter than PEP-484 and rejects subclasses of builtin types."),
    (("u", "d", None), type_msg("headers", "dict", "NoneType")),
])
def test_download_file_checks_at_call(args, message):
    with pytest.raises(TypeError) as e:
        w.download_file(*args)
    assert str(e.value) == message


def test_get_ssl_connector(monkeypatch, caplog):
    monkeypatch.delitem(sys.modules, "tarvo_api", raising=False)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p])  # no cwd shadowing
    assert w.get_ssl_connector() is None
    assert w.get_ssl_connector() is None
    assert caplog.text.count("tarvo_api not available, SSL connector disabled") == 2
    stub = type(sys)("tarvo_api")
    stub.get_ssl_connector = lambda: "connector"
    monkeypatch.setitem(sys.modules, "tarvo_api", stub)
    assert w.get_ssl_connector() == "connector"


async def test_connector_from_api_package_is_used(http, tmp_path, monkeypatch):
    made = []

    def connector():
        made.append(aiohttp.TCPConnector())
        return made[-1]

    stub = type(sys)("tarvo_api")
    stub.get_ssl_connector = connector
    monkeypatch.setitem(sys.modules, "tarvo_api", stub)
    http.routes["/f"] = (200, {}, b"x")
    await w.download_file(f"{http.base}/f", str(tmp_path / "f"))
    assert len(made) == 1 and made[0].closed


# ---- archives ---------------------------------------------------------------------------------

def tar_bytes(members, mode="w:gz"):
    """members: name -> bytes (file), None (directory) or TarInfo (as given)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as tar:
        for name, content in members.items():
            if isinstance(content, tarfile.TarInfo):
                tar.addfile(content)
                continue
            info = tarfile.TarInfo(name)
            if content is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


def link(name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, target
    return info


def device(name):
    info = tarfile.TarInfo(name)
    info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
    return info


def files_under(root):
    root = Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


@pytest.fixture
def tmpdirs(monkeypatch, tmp_path):
    """Temporary download directories land here, so the test can see them removed."""
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


@pytest.mark.parametrize("name, archive, strip, expected", [
    ("a.tar.gz", {"pkg": None, "pkg/a.txt": b"A", "pkg/sub/b.txt": b"B"}, True,
     ["a.txt", "sub/b.txt"]),
    ("a.tar.gz", {"pkg/a": b"1", "other/b": b"2"}, True, ["other/b", "pkg/a"]),
    ("a.tar.gz", {"./pkg/a": b"1", "./pkg/b": b"2"}, True, ["pkg/a", "pkg/b"]),
    ("a.tar.gz", {"pkg/a.txt": b"1"}, False, ["pkg/a.txt"]),
    ("a.tar.gz", {"only.txt": b"1"}, True, ["only.txt"]),  # a lone file is not stripped
    ("a.tar.gz", {}, True, []),
    ("a.tar.gz", {"pkg/x": b"1", "pkg/l": link("pkg/l", "x")}, True, ["l", "x"]),
    ("x.gz", {"d/a": b"1"}, False, ["d/a"]),
])
async def test_extracts(http, tmp_path, tmpdirs, name, archive, strip, expected):
    http.routes["/" + name] = (200, {}, tar_bytes(archive))
    dest = tmp_path / "out" / "deep"
    result = await w.download_and_extract_archive(f"http://store.example/{name}?sig=s", str(dest),
                                                  strip_top_level=strip)
    assert result == str(dest)
    assert files_under(dest) == expected
    assert list(tmpdirs.iterdir()) == []
    path, hdrs = http.requests[0]
    u = urlparse(path)
    assert (u.path, parse_qs(u.query)) == \
        ("/v1/proxy/blob", {"url": [f"http://store.example/{name}?sig=s"]})
    assert hdrs["Authorization"] == f"Bearer {KEY}"


@pytest.mark.parametrize("mode", ["w", "w:bz2", "w:xz"])
async def test_tar_opened_by_content(http, tmp_path, tmpdirs, mode):
    http.routes["/x.tar.gz"] = (200, {}, tar_bytes({"d/a": b"1"}, mode))
    await w.download_and_extract_archive("http://s/x.tar.gz", str(tmp_path / "o"))
    assert files_under(tmp_path / "o") == ["a"]


@pytest.mark.parametrize("name, body, warned", [
    ("data.gz", gzip.compress(b"plain"), True),
    ("page.tar.gz", b"<html>error</html>", True),
    ("X.TAR.GZ", tar_bytes({"a": b"1"}), False),
    ("notes.txt", b"text", False),
    ("b.bz2", bz2.compress(b"x"), False),
], ids=["data.gz", "page.tar.gz", "X.TAR.GZ", "notes.txt", "b.bz2"])  # gzip bodies carry the time
async def test_non_archives_are_placed(http, tmp_path, tmpdirs, caplog, name, body, warned):
    http.routes["/" + name] = (200, {}, body)
    dest = tmp_path / "o"
    (dest).mkdir()
    (dest / name).write_bytes(b"overwritten")
    result = await w.download_and_extract_archive(f"http://s/{name}", str(dest))
    assert result == str(dest / name)
    assert (dest / name).read_bytes() == body
    assert list(tmpdirs.iterdir()) == []
    msg = f"File '{name}' is gzipped but not a tar archive, keeping as-is"
    assert (msg in caplog.text) is warned


@pytest.mark.parametrize("archive, strip, error", [
    ({"../x": b"1"}, False, tarfile.OutsideDestinationError),
    ({"/abs/x": b"1"}, False, tarfile.AbsolutePathError),
    ({"pkg/a": b"1", "pkg/../../x": b"1"}, True, tarfile.OutsideDestinationError),
    ({"l": link("l", "../../outside")}, False, tarfile.LinkOutsideDestinationError),
    ({"l": link("l", "/etc/passwd")}, False, tarfile.AbsoluteLinkError),
    ({"h": link("h", "../x", tarfile.LNKTYPE)}, False, tarfile.LinkOutsideDestinationError),
    ({"dev": device("dev")}, False, tarfile.SpecialFileError),
])
async def test_hostile_members_refused(http, tmp_path, tmpdirs, archive, strip, error):
    http.routes["/h.tar.gz"] = (200, {}, tar_bytes(archive))
    dest = tmp_path / "a" / "b" / "dest"
    with pytest.raises(error):
        await w.download_and_extract_archive("http://s/h.tar.gz", str(dest),
                                              strip_top_level=strip)
    # Members before the refused one may stay; nothing lands outside the destination.
    assert all(f.startswith("b/dest/") for f in files_under(tmp_path / "a"))
    assert not (tmp_path / "x").exists() and not (tmp_path / "a" / "x").exists()
    assert list(tmpdirs.iterdir()) == []


@pytest.mark.parametrize("url, message", [
    ("http://s/noext", "Invalid URL, the file must have an extension"),
    ("http://s/a/..%2F..", "Invalid file name in URL: '..'"),
])
async def test_bad_names_fail_before_download(http, tmp_path, tmpdirs, url, message):
    with pytest.raises(Exception) as e:
        await w.download_and_extract_archive(url, str(tmp_path / "o"))
    assert str(e.value) == message
    assert http.requests == [] and list(tmpdirs.iterdir()) == []


async def test_failed_download_cleans_up(http, tmp_path, tmpdirs):
    with pytest.raises(Exception, match="^Failed to download file from URL: .*status: 404"):
        await w.download_and_extract_archive("http://s/missing.tar.gz", str(tmp_path / "o"))
    assert list(tmpdirs.iterdir()) == []


def test_archive_checks_at_call():
    with pytest.raises(TypeError) as e:
        w.download_and_extract_archive("u", None)
    assert str(e.value) == type_msg("dest_dir", "str", "NoneType")


# ---- package installs -------------------------------------------------------------------------

RECORDER = f"""#!{sys.executable}
import json, os, sys
with open(os.environ["RECORD"], "a") as f:
    f.write(json.dumps([sys.argv[1:], os.environ.get("PIP_DISABLE_PIP_VERSION_CHECK"),
                        os.environ.get("PARENT_MARK")]) + "\\n")
print("installer chatter")
sys.exit(1 if sys.argv[-1].startswith("bad") else 0)
"""


@pytest.fixture
def recorder(tmp_path, monkeypatch):
    """A recording interpreter stand-in used as the running interpreter."""
    exe = tmp_path / "bin" / "python3"
    exe.parent.mkdir()
    exe.write_text(RECORDER)
    exe.chmod(0o755)
    record = tmp_path / "record.jsonl"
    monkeypatch.setenv("RECORD", str(record))
    monkeypatch.setenv("PARENT_MARK", "inherited")
    monkeypatch.delenv("PIP_DISABLE_PIP_VERSION_CHECK", raising=False)
    monkeypatch.setattr(sys, "executable", str(exe))
    monkeypatch.setattr(settings, "TARVO_DISABLE_INSTALL_PACKAGES", False)

    class Recorder:
        path = str(exe)

        @staticmethod
        def calls():
            if not record.exists():
                return []
            return [json.loads(line) for line in record.read_text().splitlines()]

    return Recorder


def test_install_runs_running_interpreter(recorder, capfd):
    name = "pkg[extra]>=1.0; python_version >= '3' and os_name != \"$(x)\""
    w.python_install_package(name)
    assert recorder.calls() == [[["-m", "pip", "install", name], "1", "inherited"]]
    assert "installer chatter" not in capfd.readouterr().out
    assert "PIP_DISABLE_PIP_VERSION_CHECK" not in os.environ


def test_install_stops_at_first_failure(recorder):
    with pytest.raises(subprocess.CalledProcessError) as e:
        w.install_dependencies(["a", "bad", "c"])
    assert e.value.returncode == 1
    assert e.value.cmd == [recorder.path, "-m", "pip", "install", "bad"]
    assert [c[0][-1] for c in recorder.calls()] == ["a", "bad"]


def test_install_entry_type_checked_in_turn(recorder):
    with pytest.raises(TypeError) as e:
        w.install_dependencies(["a", 3, "c"])
    assert str(e.value) == type_msg("package_name", "str", "int")
    assert [c[0][-1] for c in recorder.calls()] == ["a"]


@pytest.mark.parametrize("name", ["-r", "--index-url=http://x/simple", "", "two words", "a;;b"])
def test_install_refuses_non_requirements(recorder, name):
    with pytest.raises(ValueError, match="^Not a valid package requirement: "):
        w.python_install_package(name)
    assert recorder.calls() == []


@pytest.mark.parametrize("call, message", [
    (lambda: w.python_install_package(None), type_msg("package_name", "str", "NoneType")),
    (lambda: w.install_dependencies(("a",)), type_msg("dependencies", "list", "tuple")),
    (lambda: w.install_dependencies(None), type_msg("dependencies", "list", "NoneType")),
])
def test_install_types(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_install_switch_skips(monkeypatch, caplog, tmp_path):
    caplog.set_level(logging.INFO, logger=LOGGER)
    monkeypatch.setattr(settings, "TARVO_DISABLE_INSTALL_PACKAGES", True)
    monkeypatch.setattr(sys, "executable", "")
    monkeypatch.setenv("PATH", str(tmp_path))
    w.install_dependencies(["a", "b", "-e ."])  # the switch comes before the name check
    w.install_dependencies([])
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Skipping installation of a because TARVO_DISABLE_INSTALL_PACKAGES is set",
        "Skipping installation of b because TARVO_DISABLE_INSTALL_PACKAGES is set",
        "Skipping installation of -e . because TARVO_DISABLE_INSTALL_PACKAGES is set",
    ]


@pytest.mark.parametrize("on_path, expected", [
    (["python3", "python"], "python3"),
    (["python"], "python"),
    ([], None),
])
def test_python_executable_fallback_to_path(monkeypatch, tmp_path, on_path, expected):
    for name in on_path:
        (tmp_path / name).write_text("#!/bin/sh\n")
        (tmp_path / name).chmod(0o755)
    monkeypatch.setenv("PATH", str(tmp_path))
    assert w.get_python_executable() == sys.executable
    monkeypatch.setattr(sys, "executable", "")
    if expected is None:
        with pytest.raises(RuntimeError, match="^Could not find Python interpreter in PATH$"):
            w.get_python_executable()
    else:
        assert w.get_python_executable() == str(tmp_path / expected)


def test_real_install_of_local_wheel(tmp_path, monkeypatch):
    wheels, target = tmp_path / "wheels", tmp_path / "target"
    wheels.mkdir()
    build_wheel(wheels, "tarvo_probe_pkg", "0.1")
    monkeypatch.setattr(settings, "TARVO_DISABLE_INSTALL_PACKAGES", False)
    for k, v in {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheels), "PIP_TARGET": str(target),
                 "PIP_NO_CACHE_DIR": "1"}.items():
        monkeypatch.setenv(k, v)
    w.install_dependencies(["tarvo-probe-pkg==0.1"])
    assert (target / "tarvo_probe_pkg" / "__init__.py").read_text() == "VALUE = 42\n"
    with pytest.raises(subprocess.CalledProcessError):
        w.python_install_package("tarvo-probe-pkg==9.9")


def test_module_binds():
    for name in ("os", "shutil", "socket", "subprocess", "sys", "tarfile", "tempfile", "psutil",
                 "closing", "List", "Tuple", "parse_qs", "quote", "unquote", "urlparse",
                 "logger_util", "settings", "logger"):
        assert hasattr(w, name), name
    assert w.settings is settings and w.logger.name == LOGGER
    assert "Public API" in w.get_free_port.__doc__
