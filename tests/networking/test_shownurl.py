"""The one masking of secrets in addresses that every log line and error text quoting an address
goes through (the modules' shared header, bound by a test fixture)."""
import asyncio
import base64
import contextlib
import functools
import logging
import os
import sys
import tempfile

import aiohttp
import pytest

from _shownurl_fixture import mask_error_texts, masked_text, masked_url
from testkit import PY_ROOT, run_child
from tarvo_core.networking.exception import TarvoException

# The last: "user:S3CRET" as a Basic credential in a request's headers.
SECRETS = ("S3CRET", "T0KEN", "K3Y", "FR4G", base64.b64encode(b"user:S3CRET").decode())


@pytest.mark.parametrize("url, shown", [
    # User information whole, whatever the scheme or its case: a user name may be the token.
    ("https://T0KEN:x-oauth-basic@host/r.git", "https://****@host/r.git"),
    ("HTTPS://user:S3CRET@host/m.onnx", "HTTPS://****@host/m.onnx"),
    ("ftp://user:S3CRET@host/m.onnx", "ftp://****@host/m.onnx"),
    ("redis://u:S3CRET@h:1/0?username=u", "redis://****@h:1/0?username=u"),
    ("http://:S3CRET@host/", "http://****@host/"),
    ("http://a@b:S3CRET@host/", "http://****@host/"),
    # A user name alone is the token of many services: masked whole.
    ("http://T0KEN@host/m.onnx", "http://****@host/m.onnx"),
    ("HtTp://T0KEN@h:1/p;session=S3CRET/m", "HtTp://****@h:1/p;session=****/m"),
    ("http://@host/", "http://@host/"),
    # Query parameters by their decoded names.
    ("s3://bucket/m.onnx?aws_secret_access_key=K3Y", "s3://bucket/m.onnx?aws_secret_access_key=****"),
    ("s3://b/m?X-Amz-Credential=K3Y&X-Amz-Signature=S3CRET&v=1",
     "s3://b/m?X-Amz-Credential=****&X-Amz-Signature=****&v=1"),
    # Fragment parameters follow the query's rules; other fragments stay.
    ("https://host/cb#access_token=FR4G&state=s", "https://host/cb#access_token=****&state=s"),
    ("https://host/cb?v=1#id%5Ftoken=FR4G;x=2", "https://host/cb?v=1#id%5Ftoken=****;x=2"),
    ("https://host/doc#section-2", "https://host/doc#section-2"),
    ("redis://h:1/0?pass+word=S3CRET#frag", "redis://h:1/0?pass+word=****#frag"),
    ("https://host/x#a?token=FR4G", "https://host/x#a?token=****"),
    # An address inside a parameter is masked the same way, a lone user too.
    ("https://h/p?next=http%3A%2F%2FT0KEN%40o%2Fq", "https://h/p?next=http://****@o/q"),
    # What has no scheme keeps its '@' and ':' (a local path, an scp-style target).
    ("/models/user:x@host/m.onnx", "/models/user:x@host/m.onnx"),
    ("me@host:/srv/m.onnx", "me@host:/srv/m.onnx"),
    ("/models/m.onnx?token=T0KEN", "/models/m.onnx?token=****"),
])
def test_masked_url(url, shown):
    assert masked_url(url) == shown


@pytest.mark.parametrize("url, shown", [
    # A password without a scheme, or with a mistyped one; a user name alone stays shown.
    ("user:S3CRET@host/m", "****@host/m"),
    ("user:S3CRET@host:50051", "****@host:50051"),
    ("http:/user:S3CRET@host", "http:/****@host"),
    ("https:user:S3CRET@host", "****@host"),
    # Query names read as secrets, as a word of the name for the short ones.
    ("http://h/p?jwt=T0KEN&code=T0KEN&pw=S3CRET&bearer=T0KEN&assertion=T0KEN",
     "http://h/p?jwt=****&code=****&pw=****&bearer=****&assertion=****"),
    ("http://h/p?otp=K3Y&pin=K3Y&hmac=S3CRET&Policy=S3CRET&user_pin=K3Y&otpCode=K3Y",
     "http://h/p?otp=****&pin=****&hmac=****&Policy=****&user_pin=****&otpCode=****"),
    # A second '?', a name escaped twice.
    ("http://h/p?a=1?token=T0KEN", "http://h/p?a=1?token=****"),
    ("http://h/p?to%256Ben=T0KEN", "http://h/p?to%256Ben=****"),
    # An address nested in the path, as written or escaped; one escaped twice in a parameter.
    ("https://h/fetch/https://user:S3CRET@o/m?x=1", "https://h/fetch/https://****@o/m?x=1"),
    ("https://h/fetch/http%3A%2F%2Fuser%3AS3CRET%40o/m", "https://h/fetch/http://****@o/m"),
    ("https://h/p?next=http%253A%252F%252Fuser%253AS3CRET%2540o%252Fq",
     "https://h/p?next=http://****@o/q"),
    ("https://h/p?proxy=user:S3CRET@o:3128", "https://h/p?proxy=****@o:3128"),
    # A raw '/', '?' or '#' in a password.
    ("http://user:pa/S3CRET@host/x", "http://****@host/x"),
    ("http://user:pa?S3CRET@host/x?token=T0KEN", "http://****@host/x?token=****"),
    ("http://user:pa#S3CRET@host/", "http://****@host/"),
    ("user:pa/S3CRET@host/m", "****@host/m"),
    # A password whose first piece reads as a port, cut at a raw '?' or '#'.
    ("mqtt://u:12?S3CRET@h:1", "mqtt://****@h:1"),
    ("http://u:12#S3CRET@h/x", "http://****@h/x"),
    # Scheme-relative; nested in a query or fragment without a name; in a path segment.
    ("//user:S3CRET@host/m", "//****@host/m"),
    ("//T0KEN@host/m", "//****@host/m"),
    ("http://h/p?http://user:S3CRET@o/q", "http://h/p?http://****@o/q"),
    ("http://h/p#https://T0KEN@o/q&v=1", "http://h/p#https://****@o/q&v=1"),
    ("http://h/p?user:S3CRET@o", "http://h/p?****@o"),
    ("http://h/fetch/user:S3CRET@inner/m", "http://h/fetch/****@inner/m"),
    # Addresses joined by commas, each masked as one.
    ("http://h:1,http://T0KEN@h:2/m", "http://h:1,http://****@h:2/m"),
    ("redis://h:1,redis://u:S3CRET@h:2", "redis://h:1,redis://****@h:2"),
    # A password holding "://"; one whose first piece reads as a port, cut at a raw '/', with
    # a host and its port after the '@'.
    ("http://u:S3CRET://T0KEN@h/x", "http://****@h/x"),
    ("mqtt://u:12/S3CRET@h:1883", "mqtt://****@h:1883"),
    ("u:12/S3CRET@h:1883", "****@h:1883"),
    ("u:S3CRET://T0KEN@h:1/x", "****@h:1/x"),
    # A '=' escaped (a name escaped too), parameters escaped into a value: read decoded.
    ("http://h/p?token%3DT0KEN", "http://h/p?token=****"),
    ("http://h/p?a=1&to%6Ben%3DT0KEN", "http://h/p?a=1&token=****"),
    ("https://h/login?next=%2Fm%3Fa%3D1%26token%3DT0KEN", "https://h/login?next=/m?a=1&token=****"),
    # A path's query before an address nested in it; path parameters right after the port.
    ("/models/m.onnx?token=T0KEN&next=http://i/", "/models/m.onnx?token=****&next=http://i/"),
    # The query's or fragment's parameters after an address nested in it.
    ("/models/m.onnx?next=http://i/&token=T0KEN", "/models/m.onnx?next=http://i/&token=****"),
    ("h:1/cb#next=http://i/x&access_token=FR4G", "h:1/cb#next=http://i/x&access_token=****"),
    ("/cb#http://i/&access_token=FR4G", "/cb#http://i/&access_token=****"),
    ("http://127.0.0.1:9;token=T0KEN", "http://127.0.0.1:9;token=****"),
    # More names that hold secrets.
    ("http://h/p?sid=K3Y&ticket=K3Y&cookie=K3Y&SAMLResponse=K3Y&creds=K3Y&csrf=K3Y&nonce=K3Y"
     "&pat=K3Y&private=K3Y&gitlab_pat=K3Y",
     "http://h/p?sid=****&ticket=****&cookie=****&SAMLResponse=****&creds=****&csrf=****"
     "&nonce=****&pat=****&private=****&gitlab_pat=****"),
])
def test_masked_url_forms(url, shown):
    assert masked_url(url) == shown
    assert not any(s in masked_url(url) for s in SECRETS)


DIGEST = "0123456789abcdef" * 4


@pytest.mark.parametrize("text", [
    "localhost:50051", "127.0.0.1:9", "ipv4:127.0.0.1:9", "unix:/tmp/sim.sock", "dns:///h:1",
    "host:8080/a@b", "http://[::1]:80/a@b", "http://h:80/x?mail=a@b.c", "C:/models/a@b",
    "/models/m.onnx", "models/v2/m.onnx", "http://h/p?shopping=1&encoder=2&postcode_area=x",
    "http://h/p?mapping=1&pinned=2&spinner=3",
    "http://h/p?side=1&inside=2&path=3&pattern=4&sacred=5", "//cdn.host/lib.js", "http://h/a:b/c",
    "redis://h1:1,h2:2/0", "http://h/x,y?a=1,2", "http://h:80?page=a@b",
    # An image's digest (as an engine's client quotes it in a request's path), a clock time, a
    # mail address; names that merely hold a secret's word, or name a quantity.
    f"nginx:1.25@sha256:{DIGEST}",
    f"http+docker://localhost/v1.43/images/registry:5000/team/sim:2.1@sha256:{DIGEST}/json",
    "12:30@cafe", "mailto:bob@example.com",
    "http://h/p?author=a&keyword=b&monkey=c&passenger=d&compass=e&session_count=3&max_tokens=9",
])
def test_ordinary_addresses_unchanged(text):
    assert masked_url(text) == text
    assert masked_text(f"at {text}: refused") == f"at {text}: refused"


@pytest.mark.parametrize("text, shown", [
    ("[RPC Error] http://user:S3CRET@127.0.0.1:9/rpc?token=T0KEN#access_token=FR4G m: refused",
     "[RPC Error] http://****@127.0.0.1:9/rpc?token=****#access_token=**** m: refused"),
    ("fetching (ftp://T0KEN@h/x) then '/gone?sig=S3CRET&v=2'",
     "fetching (ftp://****@h/x) then '/gone?sig=****&v=2'"),
    ("url=https://T0KEN@h/m failed", "url=https://****@h/m failed"),
    ("no address here: a@b c:d", "no address here: a@b c:d"),
    ("see (http://h:80) or 'http://h:1' (a@b)", "see (http://h:80) or 'http://h:1' (a@b)"),
    ("gRPC channel to user:S3CRET@127.0.0.1:9 not ready",
     "gRPC channel to ****@127.0.0.1:9 not ready"),
    ("Invalid address: http:/user:S3CRET@h:1.", "Invalid address: http:/****@h:1."),
    # A sentence's stop stays; a text masked once is masked again unchanged.
    ("refused: http://h/x?token=T0KEN. Retry", "refused: http://h/x?token=****. Retry"),
    ("refused: http://h/x?token=****. Retry", "refused: http://h/x?token=****. Retry"),
    # A library quoting a target whose token holds a space or a control character.
    ("URL can't contain control characters. '/rpc?token=T0 KEN' (found at least ' ')",
     "URL can't contain control characters. '/rpc?token=****' (found at least ' ')"),
    ("bad 'http://h/x?token=T0\x01KEN' and \"/y?sig=S3 CRET\"",
     "bad 'http://h/x?token=****' and \"/y?sig=****\""),
    ("it's \"plain text\", 'quoted words' ok", "it's \"plain text\", 'quoted words' ok"),
    # A password with a raw quote or bracket in it.
    ("at http://user:pa'S3CRET@h/x: refused", "at http://****@h/x: refused"),
    ("at 'http://user:pa(S3CRET)@h/x'", "at 'http://****@h/x'"),
    ("at user:S3CRET'x)@h:1", "at ****@h:1"),
    ("Model path does not exist: //user:S3CRET@h/m", "Model path does not exist: //****@h/m"),
    ("down: redis://h:1,redis://T0KEN@h:2.", "down: redis://h:1,redis://****@h:2."),
    # Bracketed names; a tab or a line break in a password.
    ("at http://h/p?token[]=T0KEN&user[password]=S3CRET: refused",
     "at http://h/p?token[]=****&user[password]=****: refused"),
    ("at http://u:S3CRET\tT0KEN@h/x refused", "at http://****@h/x refused"),
    ("at http://u:S3CRET\nT0KEN@h/x refused", "at http://****@h/x refused"),
    ("Invalid simulator address http://127.0.0.1:9;token=T0KEN: its port is not a number",
     "Invalid simulator address http://127.0.0.1:9;token=****: its port is not a number"),
    # Parameters after an address nested in a query, a fragment or a parameter; user
    # information before a nested address; a password holding "://" without a scheme.
    ("GET /login?next=http://i/&token=T0KEN: refused",
     "GET /login?next=http://i/&token=****: refused"),
    ("at h:1/cb#next=http://i/x&access_token=FR4G", "at h:1/cb#next=http://i/x&access_token=****"),
    ("at next=http://i/&token=T0KEN", "at next=http://i/&token=****"),
    ("at u:S3CRET@h/fetch/http://i/", "at ****@h/fetch/http://i/"),
    ("at u:S3CRET://T0KEN@h: refused", "at ****@h: refused"),
])
def test_masked_text(text, shown):
    assert masked_text(text) == shown
    assert not any(s in masked_text(text) for s in SECRETS)


@pytest.mark.parametrize("url, text, shown", [
    # At the start and the end, side by side, in a text that quotes the address.
    ("http://u:S3CRET@h/", "S3CRET refused S3CRET", "**** refused ****"),
    ("http://u:S3CRET@h/", "S3CRETS3CRET.", "********."),
    ("http://u:S3CRET@h/", "at http://u:S3CRET@h/x: S3CRET", "at http://****@h/x: ****"),
    # Copies that overlap, and pieces (cut at a raw '/') that overlap or hold one another, are
    # one mask: no part of either is left.
    ("http://u:abcabc@h/", "<abcabcabc>", "<****>"),
    ("http://u:K3YAB/ABXYZ@h/", "KEY:K3YABXYZ", "KEY:****"),
    ("http://u:S3C/S3CRET@h/", "S3CRET S3C/S3CRET S3Cx", "**** **** ****x"),
    # The pieces of a password cut at a tab, and the password without it (as parsers drop it).
    ("http://u:S3CRET\tT0KEN@h/", "port 'S3CRET'; S3CRETT0KEN", "port '****'; ****"),
])
def test_secrets_of_the_address_masked_wherever_they_stand(url, text, shown):
    from tarvo_core.networking.wiretools import _masked_error
    assert str(_masked_error(ValueError(text), url)) == shown


LONG_REPLY = """
from tarvo_core.networking.wiretools import _masked_error
shown = str(_masked_error(ValueError("pwd123 " * 1_200_000), "http://user:pwd123@127.0.0.1:9/rpc"))
print(shown == "**** " * 1_200_000)
"""


def test_a_long_text_quoting_the_password_masked_in_one_reading():
    """An 8 MB reply that quotes the password at every word is masked in one reading. It is
    masked in a child process: 60 s is a hang bound (one reading takes a fraction of a second;
    replacing copy by copy takes minutes with the interpreter held), and a child still masking
    then is killed and the test fails with its output."""
    out = run_child([sys.executable, "-c", LONG_REPLY], timeout=60,
                    env={**os.environ, "PYTHONPATH": str(PY_ROOT)})
    assert (out.returncode, out.stdout.strip()) == (0, "True"), out.stderr


class OwnText(Exception):
    """An error whose text joins its arguments: no one argument shows the address."""
    def __str__(self):
        return "".join(self.args)


def test_error_chain_texts_masked():
    import http.client
    errors = [http.client.InvalidURL("URL can't contain control characters. '/m?token=x T0KEN' "
                                     "(found at least ' ')"),
              OSError(2, "No such file: user:S3CRET@h", "user:S3CRET@h/x"),
              OwnText("own text of http://user:", "S3CRET@h/x"), ValueError("plain", 3)]
    for cause, error in zip(errors[1:], errors):
        error.__cause__ = cause
    errors[-1].__context__ = errors[0]  # a cycle ends the walk
    mask_error_texts(errors[0])
    assert [str(e) for e in errors] == [
        "URL can't contain control characters. '/m?token=****' (found at least ' ')",
        "[Errno 2] No such file: ****@h: '****@h/x'", "own text of http://****@h/x",
        "('plain', 3)"]
    assert (errors[1].errno, errors[1].filename2, errors[3].args) == (2, None, ("plain", 3))


class OwnFixedText(ValueError):
    """An error whose text is its own, whatever its arguments hold."""
    def __str__(self):
        return "refused: http://user:S3CRET@h/x"


@pytest.mark.parametrize("make, family, shown", [
    (lambda: ValueError("at http://user:S3CRET@h"), ValueError, "at http://****@h"),
    (lambda: OwnFixedText("x"), ValueError, "refused: http://****@h/x"),
    (lambda: aiohttp.InvalidURL("http://user:S3CRET@h/x"), aiohttp.InvalidURL, "http://****@h/x"),
])
def test_error_text_masked_in_place_or_replaced(make, family, shown):
    """An error whose text cannot be masked in place stands replaced by one of its type family,
    its text masked, chained to nothing; so does such an error in a chain."""
    from tarvo_core.networking.wiretools import _masked_error
    error = make()
    error.__context__ = KeyError("user:S3CRET@h")
    raised = _masked_error(error)
    assert type(raised) is family and str(raised) == shown and "S3CRET" not in repr(raised)
    in_place = not isinstance(error, (OwnFixedText, aiohttp.InvalidURL))
    assert (raised is error) == in_place
    assert error_texts(raised).count("S3CRET") == 0
    assert in_place or (raised.__cause__, raised.__context__) == (None, None)
    head = RuntimeError("while loading")
    head.__cause__ = make()
    assert _masked_error(head) is head
    assert type(head.__cause__) is family and str(head.__cause__) == shown


# ---- every path that quotes an address ---------------------------------------------------------
# Each path is driven with each form of credentialed address it can take ({hp}: a loopback
# "host:port" of the path's own); whatever the path ends in (an error, a report, log lines at any
# level), no text it gives shows a secret, and the text that quotes the address is there.

FORMS = {
    "password": "http://user:S3CRET@{hp}/m?token=T0KEN",
    "no scheme": "user:S3CRET@{hp}",
    "one slash": "http:/user:S3CRET@{hp}",
    "no slash": "https:user:S3CRET@{hp}",
    "raw slash in password": "http://user:x/S3CRET@{hp}/",
    "raw ? in password": "http://user:x?S3CRET@{hp}/",
    "raw # in password": "http://user:x#S3CRET@{hp}/",
    "raw ? after the secret": "http://user:S3CRET?x@{hp}/",
    "secret names": "http://{hp}/m?jwt=T0KEN&code=T0KEN&pw=S3CRET&bearer=T0KEN&assertion=T0KEN"
                    "&otp=K3Y&pin=K3Y&hmac=S3CRET&Policy=S3CRET",
    "second ?": "http://{hp}/m?a=1?token=T0KEN",
    "nested in the path": "http://{hp}/fetch/https://user:S3CRET@o/m",
    "escaped twice": "http://{hp}/m?next=http%253A%252F%252Fuser%253AS3CRET%2540o",
    "token with a space": "http://{hp}/m?token=x T0KEN",
    "token with a control character": "http://{hp}/m?token=x\x01T0KEN",
    # A password whose first piece is the port ("127.0.0.1:<port>" read as host and port).
    "raw ? after a port": "http://{hp}?S3CRET@{hp}/",
    "scheme-relative": "//user:S3CRET@{hp}/m",
    ":// in password": "http://user:S3CRET://T0KEN@{hp}/",
    "escaped =": "http://{hp}/m?token%3DT0KEN",
    # A password whose first piece is the port, cut at a raw '/', a host and port after it.
    "raw / after a port": "http://{hp}/S3CRET@{hp}/",
    "path parameter after the port": "http://{hp};token=T0KEN",
    "query before a nested address": "/models/m.onnx?token=T0KEN&next=http://{hp}/",
    "query after a nested address": "/models/m.onnx?next=http://{hp}/&token=T0KEN",
    ":// in password without a scheme": "user:S3CRET://T0KEN@{hp}",
}
HTTP_FORMS = ("password", "no scheme", "secret names", "second ?", "nested in the path",
              "escaped twice", "token with a space")


def closed_hp():
    from testkit import free_port
    return f"127.0.0.1:{free_port()}"


def error_texts(error):
    """The error's text with the texts of every error it was raised from or while handling, and
    the repr of each (a suppressed context too: whoever walks the chain finds it)."""
    import traceback
    texts = ["".join(traceback.format_exception(error))]
    for _ in range(16):
        if error is None:
            break
        texts.append(repr(error))
        error = error.__cause__ or error.__context__
    return "\n".join(texts)


REDIRECT_LOOP = b"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"
LONG_HEADER = b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 100_000 + b"\r\nContent-Length: 0\r\n\r\n"


@contextlib.asynccontextmanager
async def loopback_replies(reply):
    """A loopback server answering every request with `reply`; yields its "host:port"."""
    async def answer(reader, writer):
        try:
            while True:
                await reader.readuntil(b"\r\n\r\n")
                writer.write(reply)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()
    server = await asyncio.start_server(answer, "127.0.0.1", 0)
    try:
        yield f"127.0.0.1:{server.sockets[0].getsockname()[1]}"
    finally:
        server.close()


@contextlib.asynccontextmanager
async def sim_client_on(form, reply):
    """An HTTP simulator client of `form` on a loopback server answering with `reply`."""
    from tarvo_core.networking.sim import client as client_mod
    async with loopback_replies(reply) as hp:
        c = client_mod.make("r", "s", "e", form.format(hp=hp), {}, protocol="http")
        try:
            yield c
        finally:
            await c.disconnect()


@contextlib.asynccontextmanager
async def oversized_replies(form, monkeypatch):
    """An HTTP simulator client of `form` on a loopback server whose every reply is over the
    client's limit (1024 bytes)."""
    from tarvo_core.settings import settings
    monkeypatch.setattr(settings, "TARVO_SIM_HTTP_MAX_REPLY_BYTES", 1024)
    async with sim_client_on(
            form, b"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + bytes(4096)) as c:
        yield c


async def oversized_sim_reply(form, monkeypatch):
    """The HTTP simulator client, a reply over its limit."""
    async with oversized_replies(form, monkeypatch) as c:
        with pytest.raises(TarvoException) as info:
            await c.reset()
    return error_texts(info.value), "over the 1024 bytes"


async def sim_client_response_error(form, monkeypatch, reply, error):
    """The HTTP simulator client, a reply that aiohttp refuses with a response error (whose
    text and repr show its request, and its headers)."""
    async with sim_client_on(form, reply) as c:
        with pytest.raises(getattr(aiohttp, error)) as info:
            await c.reset()
    return error_texts(info.value), error


async def download_response_error(form, monkeypatch, reply, error):
    """download_file, a reply that aiohttp refuses with a response error."""
    from tarvo_core.networking.wiretools import download_file
    async with loopback_replies(reply) as hp:
        with tempfile.TemporaryDirectory() as d, pytest.raises(getattr(aiohttp, error)) as info:
            await download_file(form.format(hp=hp), f"{d}/m")
    return error_texts(info.value), error


async def asset_upload_response_error(form, monkeypatch, reply, error):
    """The asset store's upload with the API credential, a reply that aiohttp refuses with a
    response error (whose repr shows the request's headers, the credential's among them)."""
    from tarvo_core.networking.asset_client import APIClient
    async with loopback_replies(reply) as hp:
        with tempfile.TemporaryDirectory() as d, pytest.raises(getattr(aiohttp, error)) as info:
            await APIClient(form.format(hp=hp), api_key=SECRETS[1]).asset_store.submit_directory(
                organization_uuid="o", project_uuid="p", directory_path=d, asset_key="k")
    return error_texts(info.value), error


async def download_address(form, monkeypatch):
    """download_file, an address whose password cuts its authority short: its line and error."""
    from tarvo_core.networking.wiretools import download_file
    with tempfile.TemporaryDirectory() as d, pytest.raises(aiohttp.ClientError) as info:
        await download_file(form.format(hp=closed_hp()), f"{d}/m")
    return error_texts(info.value), "Downloading file from URL"


async def sim_client_address(form, monkeypatch):
    """The HTTP simulator client, an address whose password cuts its port short."""
    from tarvo_core.networking.sim import client as client_mod
    c = client_mod.make("r", "s", "e", form.format(hp=closed_hp()), {}, protocol="http")
    with pytest.raises(ValueError) as info:
        await c.init()
    return error_texts(info.value), "Invalid simulator address"


async def validation_report(form, monkeypatch):
    """emuvettools.validate of that client: the issues it reports."""
    from tarvo_core.utils.emuvettools import validate
    async with oversized_replies(form, monkeypatch) as c:
        _, calls = await validate(c)
    return repr(calls), "over the 1024 bytes"


async def policy_model_load(form, monkeypatch):
    """The policy service loading a model from that address (a path, or a failed download)."""
    import tempfile
    from tarvo_core.networking.remote_policy import decisionhub as dh
    monkeypatch.setattr(dh, "_DOWNLOAD_DIR", tempfile.mkdtemp(prefix="shownurl-"))
    svc = dh.RemotePolicyEventBase("pol", redis_url="redis://127.0.0.1:1")
    address = form.format(hp=closed_hp())
    assert await svc.load_model(address) is False
    import shutil
    shutil.rmtree(dh._DOWNLOAD_DIR, ignore_errors=True)
    return "", "Error downloading model from" if address.startswith("http://") \
        else "Model path does not exist"


async def grpc_channel_time_out(form, monkeypatch):
    """A gRPC channel that is not ready in time: its error and its debug lines."""
    from tarvo_core.networking.grpc import open_channel_async
    import gc
    with pytest.raises(TimeoutError) as info:
        await open_channel_async(form.format(hp=closed_hp()), 1)
    text = error_texts(info.value)
    # The tracebacks hold the closed channel: it goes while its loop runs, not in a later test
    # (a grpc.aio channel freed after its loop closed can hang grpc's shutdown).
    for error in (info.value, info.value.__context__):
        if error is not None:
            error.__traceback__ = None
    del info
    gc.collect()
    return text, "not ready within 1 s"


async def http_probe(form, monkeypatch):
    """The HTTP probe of an address: its "Invalid address" debug line."""
    from tarvo_core.networking.webtools import is_available
    assert is_available(form.format(hp=closed_hp()), 1) is False
    return "", "Invalid address"


async def remote_skill_rpc(form, monkeypatch):
    """A remote skill's call: its error and the error chained to it."""
    from localserve import serving
    from tarvo_core.agent.skill.abilityrelay import RemoteRPCMixin
    with serving() as srv:
        srv.routes["/m"] = (200, {"Content-Type": "application/json"}, b'{"error": "no"}')
        with pytest.raises(RuntimeError) as info:
            RemoteRPCMixin(form.format(hp=f"127.0.0.1:{srv.port}"))._rpc("m", [])
    return error_texts(info.value), "[RPC Error] "


async def mqtt_broker_refused(form, monkeypatch):
    """The telemetry historian refused by its broker: its warning line."""
    import queue
    from tarvo_core.singletons.metricchronicle import TelemetryHistorian
    from tarvo_core.utils.singleton import SingletonMeta
    cls = SingletonMeta("Historian", (TelemetryHistorian,),
                        {"_items": queue.Queue(), "_connect_timeout_s": 5.0})
    h = cls()
    try:
        h.enable("r", form.format(hp=closed_hp()).replace("http:", "mqtt:", 1))
    except ValueError as e:  # a port that is no number, refused on purpose
        return error_texts(e), "Port could not be cast"
    finally:
        if h._client is not None:
            h._client.disconnect()
            h._client.loop_stop()
    return "", "Could not connect to the MQTT Broker at"


DOWNLOAD_FORMS = tuple(f for f in HTTP_FORMS if f != "no scheme")
# aiohttp refuses an Authorization header beside user information in the address, in a text of
# its own that quotes neither.
API_FORMS = tuple(f for f in DOWNLOAD_FORMS if f != "password")
RAW_FORMS = ("raw slash in password", "raw ? in password", "raw # in password",
             "raw ? after the secret", "raw ? after a port", "raw / after a port")
# Forms whose request a server answers (the redirect loop, the long header).
ANSWERED_FORMS = ("escaped =", "raw / after a port")
# Forms whose authority no HTTP client can connect to: refused by the address's check.
UNPARSED_FORMS = (":// in password", "path parameter after the port")
PATHS = {
    "sim client's size error": (oversized_sim_reply, HTTP_FORMS),
    "sim client's redirect loop": (functools.partial(
        sim_client_response_error, reply=REDIRECT_LOOP, error="TooManyRedirects"),
        HTTP_FORMS + ANSWERED_FORMS),
    "sim client's long header": (functools.partial(
        sim_client_response_error, reply=LONG_HEADER, error="ClientResponseError"),
        HTTP_FORMS + ANSWERED_FORMS),
    "download's redirect loop": (functools.partial(
        download_response_error, reply=REDIRECT_LOOP, error="TooManyRedirects"),
        DOWNLOAD_FORMS + ANSWERED_FORMS),
    "download's long header": (functools.partial(
        download_response_error, reply=LONG_HEADER, error="ClientResponseError"),
        DOWNLOAD_FORMS + ANSWERED_FORMS),
    "download's address": (download_address, RAW_FORMS + UNPARSED_FORMS),
    "asset upload's redirect loop": (functools.partial(
        asset_upload_response_error, reply=REDIRECT_LOOP, error="TooManyRedirects"),
        API_FORMS + ANSWERED_FORMS),
    "asset upload's long header": (functools.partial(
        asset_upload_response_error, reply=LONG_HEADER, error="ClientResponseError"),
        API_FORMS + ANSWERED_FORMS),
    "sim client's address": (sim_client_address, ("raw ? in password", "raw # in password",
                                                    "raw ? after the secret") + UNPARSED_FORMS),
    "validation report": (validation_report, HTTP_FORMS),
    "policy model load": (policy_model_load, tuple(FORMS)),
    # grpc refuses a target holding a space or a control character itself (in its own log).
    "gRPC channel time-out": (grpc_channel_time_out, tuple(
        f for f in FORMS if f not in ("token with a space", "token with a control character"))),
    # A path, no "host:port", is refused in a text that the probe's line masks as any text.
    "HTTP probe": (http_probe, tuple(f for f in FORMS if f != "query before a nested address")),
    "remote skill call": (remote_skill_rpc, tuple(FORMS)),
    "MQTT broker": (mqtt_broker_refused, ("password", "raw ? after the secret", "secret names",
                                          "second ?", "nested in the path", "escaped twice",
                                          "raw ? after a port", "raw / after a port",
                                          "escaped =", "query before a nested address",
                                          "query after a nested address")
                    + UNPARSED_FORMS),
}


@pytest.mark.parametrize("path, form", [(p, f) for p, (_, forms) in PATHS.items() for f in forms])
async def test_no_secret_on_any_path(path, form, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    text, quoted = await PATHS[path][0](FORMS[form], monkeypatch)
    lines = [r.getMessage() for r in caplog.records]
    everything = "\n".join([text] + lines)
    assert quoted in everything, everything
    assert not any(s in everything for s in SECRETS), everything


def test_deeply_nested_addresses_masked_whole():
    """Addresses nested past the bound are masked whole, not walked (no deep native recursion)."""
    url = "http://h/" + "https://user:S3CRET@h/" * 2000
    assert "S3CRET" not in masked_url(url) and masked_url(url).endswith("/****")
    text = "at '" + "/x?next=" * 2000 + "http://u:S3CRET@h p'"
    assert "S3CRET" not in masked_text(text)


@pytest.mark.parametrize("text", [
    "a:b'" * 200_000,  # short words, each opening user information, and no '@' to end it
    "http://h" + ",h" * 200_000 + ",http://u:S3CRET@h",  # commas before a second address
    "http://u:1\t" * 200_000 + "http://u:S3CRET@h",  # passwords cut by a tab, one '@' at the end
    "x?a" + "[b]" * 200_000 + " http://u:S3CRET@h",  # brackets that are no parameter's name
])
def test_long_texts_masked_in_one_reading(text):
    """Texts of many short pieces are read once, not once for each piece (a linear reading takes
    a fraction of a second here; one read again for each piece would take hours)."""
    assert "S3CRET" not in masked_text(text)
