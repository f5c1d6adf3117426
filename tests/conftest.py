"""Shared test setup: import path, real service fixtures."""
import logging
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The sanitizer run (scripts/test.sh --asan) points these at its own build tree.
PY_ROOT = Path(os.environ.get("TARVO_PY_ROOT") or ROOT / "python")
sys.path[:0] = [str(PY_ROOT)] + [d for d in [os.environ.get("TARVO_FIXTURE_DIR")] if d] + [
    str(ROOT / "tests" / "fixtures")]

from dockerenv import free_port, wait_port  # noqa: E402,F401  (shared with the engine helper)

IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")


def missing(what: str):
    """A component a test needs is not there: fail in CI, skip elsewhere."""
    if IN_CI:
        pytest.fail(f"required component missing: {what}")
    pytest.skip(f"component missing: {what}")


@pytest.fixture(scope="session")
def redis_url():
    """A private redis-server on a free loopback port for the whole session."""
    exe = shutil.which("redis-server")
    if not exe:
        missing("redis-server (run scripts/setup.sh)")
    port = free_port()
    d = tempfile.mkdtemp(prefix="tarvo-redis-")
    proc = subprocess.Popen(
        [exe, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", d],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(port):
            missing("redis-server did not start")
        yield f"redis://127.0.0.1:{port}/0"
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def private_redis():
    """A redis-server of the test's own, without persistence: yields (url, up, down); up()
    starts it again on the same port, empty."""
    exe = shutil.which("redis-server")
    if not exe:
        missing("redis-server")
    port = free_port()
    d = tempfile.mkdtemp(prefix="tarvo-redis-")
    procs = []

    def up():
        procs.append(subprocess.Popen(
            [exe, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        assert wait_port(port)

    def down():
        procs[-1].terminate()
        procs[-1].wait(10)

    up()
    yield f"redis://127.0.0.1:{port}/0", up, down
    down()
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def log_lines(caplog):
    """log_lines(name) -> lines(level=None): the messages logged by logger `name` during the
    test (DEBUG and up), optionally of one level name only."""
    def for_logger(name):
        caplog.set_level(logging.DEBUG, logger=name)

        def lines(level=None):
            return [r.getMessage() for r in caplog.records
                    if r.name == name and (level is None or r.levelname == level)]
        return lines
    return for_logger


@pytest.fixture(scope="session")
def mqtt_broker():
    """A private mosquitto broker on a free loopback port: yields (host, port)."""
    exe = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)
    if not exe:
        missing("mosquitto (run scripts/setup.sh)")
    port = free_port()
    d = tempfile.mkdtemp(prefix="tarvo-mqtt-")
    conf = Path(d) / "mosquitto.conf"
    conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    proc = subprocess.Popen([exe, "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not wait_port(port):
            missing("mosquitto did not start")
        yield ("127.0.0.1", port)
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
async def _loop_guard():
    """Fails an async test when its loop's exception handler was called (an error nobody saw)."""
    import asyncio
    loop = asyncio.get_running_loop()
    seen = []
    def handler(lp, ctx):
        # grpc.aio shares one poller thread across loops: a completion left over from an earlier
        # test's (now closed) loop is dropped with this error in whichever loop runs next.
        if (ctx.get("message", "").startswith("Exception in callback PollerCompletionQueue")
                and isinstance(ctx.get("exception"), RuntimeError)
                and str(ctx["exception"]) == "Event loop is closed"):
            return
        seen.append(ctx)

    loop.set_exception_handler(handler)
    yield
    loop.set_exception_handler(None)
    if seen:
        pytest.fail(f"event loop exception handler called: {seen!r}")


def pytest_collection_modifyitems(items):
    import inspect
    for item in items:
        fn = getattr(item, "function", None)
        if fn is not None and inspect.iscoroutinefunction(fn) and "_loop_guard" not in item.fixturenames:
            item.fixturenames.append("_loop_guard")


@pytest.fixture(scope="session")
def docker_engine():
    """A private dockerd (own socket, storage, bridge) with a loopback registry as its pull
    mirror, for the whole session; DOCKER_HOST points at it while it runs. Yields the
    tests/dockerenv.DockerEngine (image builders: make_image, publish)."""
    from dockerenv import DockerEngine, EngineUnavailable
    engine = DockerEngine()
    try:
        engine.start()
    except EngineUnavailable as e:
        missing(f"Docker engine: {e}")
    try:
        yield engine
    finally:
        engine.close()
