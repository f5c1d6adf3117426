"""grpc helpers: guarded calls, channel opening and probing, aborting a call with a failure."""
import asyncio
import json
import logging
import re
import socket
import threading
import time
from concurrent import futures

import grpc
import pytest

from testkit import NotText, Unprintable

from tarvo_core.networking import grpc as tg
from tarvo_core.networking.exception import TarvoException

LOGGER = "tarvo_core.networking.grpc"


@pytest.fixture(scope="module")
def server_address():
    """A grpcio server answering one generic echo method."""
    def echo(request, context):
        return request

    handler = grpc.method_handlers_generic_handler(
        "t.Echo", {"Echo": grpc.unary_unary_rpc_method_handler(echo)})
    server = grpc.server(futures.ThreadPoolExecutor(2))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    yield f"127.0.0.1:{port}"
    server.stop(None)


def grpc_threads():
    return sum(1 for t in threading.enumerate() if "grpc" in t.name.lower())


# ---- run --------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, logged", [
    (None, "method is None, skipping"),
    (42, "method is not callable: 42, skipping"),
])
def test_run_skips_missing_methods(method, logged, caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    assert tg.run(method, 1) is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.WARNING, logged)]


def test_run_calls_and_returns():
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs))
        return "r"

    assert tg.run(f, 1, x=2) == "r"
    assert tg.run(method=f) == "r"
    assert calls == [((1,), {"x": 2}), ((), {})]


@pytest.mark.parametrize("raised, error_type, message", [
    (ValueError("bad value"), "ValueError", "bad value"),
    (TarvoException(error_type="RemoteError", error_message="bad value", stack_trace="t"),
     "RemoteError", "bad value"),
    # What the traceback shows for an error without text.
    (Unprintable("x"), "Unprintable", "<exception str() failed>"),
    (NotText("x"), "NotText", "<exception str() failed>"),
])
def test_run_turns_failures_into_tarvo_exception(raised, error_type, message):
    def f():
        raise raised

    with pytest.raises(TarvoException) as info:
        tg.run(f)
    e = info.value
    assert e is not raised
    assert (e.error_type, e.error_message) == (error_type, message)
    assert e.__context__ is raised


def test_run_passes_interrupts_and_does_not_run_coroutines():
    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        tg.run(interrupt)

    ran = []

    async def coro():
        ran.append(1)
        raise ValueError("later")

    c = tg.run(coro)
    assert asyncio.iscoroutine(c) and ran == []
    with pytest.raises(ValueError):
        asyncio.run(c)


# ---- channels ---------------------------------------------------------------------------------

def test_open_channel_ready_and_closed_when_not_kept(server_address):
    ch = tg.open_channel(server_address)
    echo = ch.unary_unary("/t.Echo/Echo")
    assert echo(b"hi", timeout=5) == b"hi"
    ch.close()
    closed = tg.open_channel(server_address, 5, keep_open=False)
    with pytest.raises(ValueError):
        closed.unary_unary("/t.Echo/Echo")(b"hi", timeout=1)


def test_open_channel_times_out_after_whole_seconds_and_closes_the_channel(monkeypatch,
                                                                           refused_port):
    address = f"127.0.0.1:{refused_port}"
    before = grpc_threads()
    waits = []
    ready_future = grpc.channel_ready_future

    def recorded(channel):
        future = ready_future(channel)
        result = future.result

        def timed(timeout=None):
            waits.append(timeout)
            return result(timeout=timeout)
        future.result = timed
        return future
    monkeypatch.setattr(grpc, "channel_ready_future", recorded)
    t = time.monotonic()
    with pytest.raises(grpc.FutureTimeoutError):
        tg.open_channel(address, 2.9)
    # Whole seconds: 2.9 waits 2 s, never 3 (what the wait is given, not how long a loaded
    # machine took over it).
    assert waits == [2] and type(waits[0]) is int
    assert time.monotonic() - t > 1.9
    monkeypatch.undo()
    for _ in range(3):
        with pytest.raises(grpc.FutureTimeoutError):
            tg.open_channel(address, 0)
    time.sleep(0.5)
    assert grpc_threads() <= before + 1


def test_channels_close_after_the_connectivity_poller_ends(server_address, monkeypatch,
                                                           refused_port):
    """grpc's connectivity poller dies with "Cannot monitor channel state: Channel closed!" when
    its channel closes under it; one that starts late shows it every time."""
    from grpc import _channel
    poll = _channel._poll_connectivity

    def late_poll(*args):
        time.sleep(0.05)  # the first look comes after the caller has given up on the channel
        poll(*args)
    monkeypatch.setattr(_channel, "_poll_connectivity", late_poll)
    raised = []
    monkeypatch.setattr(threading, "excepthook", lambda a: raised.append(a.exc_value))
    address = f"127.0.0.1:{refused_port}"
    for _ in range(3):
        with pytest.raises(grpc.FutureTimeoutError):
            tg.open_channel(address, 0)
    tg.open_channel(server_address, 5, keep_open=False)
    assert tg.is_channel_available(address, 0) is False
    time.sleep(0.5)
    assert raised == []


def test_is_channel_available(server_address, refused_port):
    assert tg.is_channel_available(server_address) is True
    t = time.monotonic()
    assert tg.is_channel_available(f"127.0.0.1:{refused_port}") is False
    assert 0.9 < time.monotonic() - t < 10  # a one-second probe, not a wait for the port
    assert tg.is_channel_available("") is False


@pytest.mark.parametrize("call, name", [
    (lambda: tg.open_channel(None), "address"),
    (lambda: tg.open_channel("a:1", "x"), "timeout"),
    (lambda: tg.is_channel_available(1), "address"),
    (lambda: tg.open_channel_async(b"a:1"), "address"),
    (lambda: tg.abort_with_exception_async(None, "boom"), "e"),
])
def test_argument_checks(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


async def test_open_channel_async(server_address, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    ch = await tg.open_channel_async(server_address, 5)
    assert await ch.unary_unary("/t.Echo/Echo")(b"x") == b"x"
    await ch.close()
    assert [r.getMessage() for r in caplog.records] == [
        f"[grpc] open_channel_async(address={server_address}, timeout=5, keep_open=True)",
        f"[grpc] waiting for channel readiness: {server_address}",
        f"[grpc] channel ready: {server_address}"]
    closed = await tg.open_channel_async(server_address, keep_open=False)
    with pytest.raises(Exception):
        await closed.unary_unary("/t.Echo/Echo")(b"x")


async def test_open_channel_async_is_bounded(refused_port):
    t = time.monotonic()
    with pytest.raises(asyncio.TimeoutError):
        await tg.open_channel_async(f"127.0.0.1:{refused_port}", 1.5)
    assert time.monotonic() - t < 10  # the 1.5 s bound, not a wait for the port


@pytest.mark.parametrize("timeout, state", [
    (0, "the channel is IDLE"),  # given up before the first attempt
    # refused, or trying again after its back-off
    (1, r"no connection could be made \(TRANSIENT_FAILURE\)|still connecting \(CONNECTING\)"),
])
async def test_open_channel_async_names_the_address_it_could_not_reach(timeout, state,
                                                                       refused_port):
    address = f"127.0.0.1:{refused_port}"
    with pytest.raises(TimeoutError) as info:
        await tg.open_channel_async(address, timeout)
    assert re.fullmatch(f"gRPC channel to {re.escape(address)} not ready within {timeout} s: "
                        f"({state})",
                        str(info.value))
    assert isinstance(info.value.__context__, TimeoutError)


class FakeChannel:
    def __init__(self, ready):
        self.ready, self.closed = ready, 0

    async def channel_ready(self):
        await self.ready()

    async def close(self):
        self.closed += 1


async def ready_now():
    return None


async def ready_never():
    await asyncio.sleep(30)


async def ready_fails():
    raise RuntimeError("resolver failed")


@pytest.mark.parametrize("ready, keep, error, closed", [
    (ready_fails, True, RuntimeError, 1),
    (ready_never, True, asyncio.TimeoutError, 1),
    (ready_now, False, None, 1),
    (ready_now, True, None, 0),
])
async def test_open_channel_async_closes_on_every_failed_wait(monkeypatch, ready, keep, error,
                                                              closed):
    ch = FakeChannel(ready)
    monkeypatch.setattr(grpc.aio, "insecure_channel", lambda address: ch)
    if error is None:
        assert await tg.open_channel_async("h:1", 1, keep) is ch
    else:
        with pytest.raises(error):
            await tg.open_channel_async("h:1", 1, keep)
    assert ch.closed == closed


# ---- abort ------------------------------------------------------------------------------------

async def test_abort_with_exception_sends_the_record_as_details():
    async def fail(request, context):
        try:
            {}["missing"]
        except KeyError as e:
            await tg.abort_with_exception_async(context, e)

    server = grpc.aio.server()
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "t.Fail", {"Fail": grpc.unary_unary_rpc_method_handler(fail)}),))
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    try:
        async with grpc.aio.insecure_channel(f"127.0.0.1:{port}") as ch:
            with pytest.raises(grpc.aio.AioRpcError) as info:
                await ch.unary_unary("/t.Fail/Fail")(b"")
    finally:
        await server.stop(None)
    assert info.value.code() == grpc.StatusCode.ABORTED
    details = info.value.details()
    record = json.loads(details)
    assert list(record) == ["error_type", "error_message", "stack_trace"]
    assert record["error_type"] == "KeyError"
    assert record["error_message"] == "'missing'"
    assert record["stack_trace"].endswith("KeyError: 'missing'\n")
    assert details == json.dumps(record)


async def test_abort_returns_when_abort_returns():
    calls = []

    class Ctx:
        async def abort(self, code, details):
            calls.append((code, json.loads(details)["error_message"]))

    try:
        raise ValueError("v")
    except ValueError as e:
        assert await tg.abort_with_exception_async(Ctx(), e) is None
    assert calls == [(grpc.StatusCode.ABORTED, "v")]


@pytest.mark.parametrize("text", ["%" * 50000, "\x01" * 50000, "\U0001f600" * 50000,
                                  "x" * 7000 + "%" * 1000], ids=["percent", "control", "astral",
                                                                 "mixed"])
async def test_abort_details_are_cut_to_fit_a_header(text):
    sent = []

    class Ctx:
        async def abort(self, code, details):
            sent.append(details)

    long_type = type("E" * 5000, (ValueError,), {})
    for e in (ValueError(text), long_type(text),
              TarvoException(error_type="SimError", error_message=text, stack_trace=text)):
        try:
            raise e
        except Exception as caught:
            await tg.abort_with_exception_async(Ctx(), caught)
        details = sent.pop()
        # percent-encoded as the header carries it
        assert len(details) + 2 * sum(c == "%" for c in details) <= 4096
        record = json.loads(details)
        assert record["error_message"].startswith(text[:8])
        assert record["error_message"].endswith("characters cut]")
        assert record["error_type"] in ("ValueError", "SimError") or \
            record["error_type"].startswith("EEEE")
