"""Helpers shared by the test files: `from testkit import ...`.

Fixtures live in conftest.py files; plain helpers live here, under a name no other module on the
path has (every folder's conftest.py is called `conftest`, so importing from "conftest" gets
whichever one was imported first).
"""
import asyncio
import inspect
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The sanitizer run (scripts/test.sh --asan) points this at its own build tree.
PY_ROOT = Path(os.environ.get("TARVO_PY_ROOT") or ROOT / "python")
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
# The sanitizer run: its allocator stands in for the C library's.
SANITIZED = os.environ.get("TARVO_SANITIZED") == "1"


def missing(what: str):
    """A component a test needs is not there: fail in CI, skip elsewhere."""
    if IN_CI:
        pytest.fail(f"required component missing: {what}")
    pytest.skip(f"component missing: {what}")


def run(coro):
    """Runs a coroutine to its end in a loop of its own (for tests that are not async)."""
    return asyncio.run(coro)


def type_msg(name, expected, got):
    """The kit's message for an argument of the wrong type."""
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


# ---- call errors as the interpreter words them -------------------------------------------------

def assert_called_as_twin(fn, twin, args, kwargs):
    """fn(*args, **kwargs) gives what its Python twin gives: the result, or the same TypeError."""
    results = []
    for f in (twin, fn):
        try:
            results.append(f(*args, **kwargs))
        except TypeError as e:
            results.append(str(e).replace(f"{twin.__name__}()", f"{fn.__name__}()"))
    assert results[1] == results[0]


def python_twin(fn):
    """A Python function of fn's signature, name and qualified name, whose body does nothing:
    what it raises for a call is what the interpreter raises for a call that does not bind."""
    sig = inspect.signature(fn, follow_wrapped=False)
    bare = sig.replace(return_annotation=inspect.Signature.empty, parameters=[
        p.replace(annotation=inspect.Parameter.empty,
                  default=None if p.default is not inspect.Parameter.empty else p.default)
        for p in sig.parameters.values()])
    space = {}
    exec(f"def twin{bare}: pass", space)
    twin = space["twin"]
    twin.__name__, twin.__qualname__ = fn.__name__, fn.__qualname__
    return twin


def wrong_calls(sig):
    """(args, kwargs) of calls that may not bind to `sig`, every value None: nothing at all, one
    positional argument too few and one too many, each parameter given both by position and by
    keyword (a None in a typed slot must not be reported before the binding error), a
    positional-only one by keyword, an unknown keyword. The calls that do bind (with *args or
    **kwargs) are for the caller to drop."""
    P = inspect.Parameter
    params = list(sig.parameters.values())
    positional = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    keywords = {p.name: None for p in params if p.kind is P.KEYWORD_ONLY and p.default is P.empty}
    n = len(positional)
    calls = [((), {}), ((None,) * max(n - 1, 0), keywords), ((None,) * (n + 1), keywords),
             ((None,) * (n + 2), {}), ((None,) * n, {**keywords, "unexpected_name": None})]
    for i, p in enumerate(positional):
        if p.kind is P.POSITIONAL_ONLY:
            calls.append(((None,) * i, {**keywords, p.name: None}))
        else:
            calls.append(((None,) * (i + 1), {**keywords, p.name: None}))
    unique = {(args, tuple(kwargs.items())): (args, kwargs) for args, kwargs in calls}
    return list(unique.values())


def call_outcome(fn, args, kwargs):
    """(type of the error, its text) of fn(*args, **kwargs), or ("returned", None); a coroutine
    it returns is closed unawaited."""
    try:
        r = fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - any error is an outcome
        return type(e), str(e)
    if inspect.iscoroutine(r):
        r.close()
    return "returned", None


def wait_until(predicate, timeout=10.0):
    """Polls `predicate()` until it is true or `timeout` seconds have passed; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def free_port() -> int:
    """A loopback port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port: int) -> bool:
    """True when nothing accepts connections on 127.0.0.1:port."""
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def wait_port(port: int, timeout: float = 10.0) -> bool:
    """True once something accepts connections on 127.0.0.1:port."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def redis_server_exe():
    """The redis-server program; the test is skipped without it (failed under CI)."""
    exe = shutil.which("redis-server")
    if not exe:
        missing("redis-server (run scripts/setup.sh)")
    return exe


class RedisServer:
    """A redis-server of its own on a free loopback port, without persistence, in a temporary
    folder. `stop()` then `start()` brings it back on the same port, empty; `pause()` and
    `resume()` stall it (SIGSTOP, SIGCONT); `close()` stops it and removes its folder."""

    def __init__(self):
        self.exe = redis_server_exe()
        self.port = free_port()
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.dir = None
        self.proc = None

    def start(self):
        if self.dir is None:
            self.dir = tempfile.mkdtemp(prefix="tarvo-redis-")
        self.proc = subprocess.Popen(
            [self.exe, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            self.stop()
            missing("redis-server did not start")

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.resume()
                self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        self.stop()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


# Errors without text: str() raises, or gives no text. A traceback shows either as
# UNSHOWN, and so must every record or line that quotes a failure.
UNSHOWN = "<exception str() failed>"


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


class NotText(Exception):
    def __str__(self):
        return 3
