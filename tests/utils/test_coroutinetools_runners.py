"""Coroutine runners: AsyncToSync, the thread runners and the async wrappers."""
import asyncio
import inspect
import logging
import threading

import pytest

from tarvo_core.utils import coroutinetools as ct
from threadrun import in_thread

LOGGER = "tarvo_core.utils.coroutinetools"


class Calls:
    """A coroutine function that counts its calls and returns or raises what it is given."""

    def __init__(self, outcome=None):
        self.calls = 0
        self.outcome = outcome
        self.loops = []

    async def __call__(self, *args, **kwargs):
        self.calls += 1
        self.loops.append(asyncio.get_running_loop())
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return (args, kwargs)

    @property
    def _is_coroutine(self):  # detected as a coroutine function
        return True


def test_plain_function_runs_directly_without_loop_or_log(caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    monkeypatch.setattr(ct, "get_or_create_event_loop", lambda: pytest.fail("loop looked up"))
    assert ct.async_to_sync(lambda a, b=1: a + b)(1, b=2) == 3
    assert caplog.records == []


def test_calls_from_a_thread_without_loop_share_its_current_loop():
    def body():
        fn = Calls()
        wrapped = ct.async_to_sync(fn)
        assert isinstance(wrapped, ct.AsyncToSync) and wrapped.fn is fn
        assert wrapped(1, k=2) == ((1,), {"k": 2})
        wrapped()
        loop = fn.loops[0]
        return (fn.loops[1] is loop, loop.is_closed(),
                asyncio.get_event_loop_policy().get_event_loop() is loop)

    assert in_thread(body) == (True, False, True)


async def test_call_inside_a_running_loop_uses_a_worker_thread(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    seen = {}

    async def work(x):
        seen["count"] = len(ct.threads_running)
        seen["thread"] = threading.current_thread()
        seen["loop"] = asyncio.get_running_loop()
        return x * 2

    before = list(ct.threads_running)
    assert ct.async_to_sync(work)(21) == 42
    assert seen["thread"] is not threading.current_thread()
    assert seen["count"] == len(before) + 1 and ct.threads_running == before
    # The per-call loop is closed once the call is over.
    assert seen["loop"] is not asyncio.get_running_loop() and seen["loop"].is_closed()
    texts = [r.getMessage() for r in caplog.records]
    assert texts.count("Running async function in a thread as there is an event loop running "
                       "already. This might cause unwanted side effects.") == 1
    assert texts[-2:] == [f"async threads running: #{len(before) + 1}",
                          f"async threads running: #{len(before)}"]


@pytest.mark.parametrize("running_loop", [False, True])
@pytest.mark.parametrize("err", [
    ValueError("bad"),
    # An error that looks like the loop lookup's never makes fn run a second time.
    RuntimeError("There is no current event loop in thread 'worker'."),
])
def test_coroutine_exception_reaches_caller_as_same_object(running_loop, err):
    fn = Calls(err)

    def call():
        with pytest.raises(type(err)) as info:
            ct.async_to_sync(fn)()
        return info.value

    if running_loop:
        async def main():
            return call()
        got = asyncio.run(main())
    else:
        got = in_thread(call)
    assert got is err and fn.calls == 1


def test_no_loop_found():
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(ct, "get_or_create_event_loop", lambda: None)
        with pytest.raises(RuntimeError, match="^No event loop found.$"):
            ct.async_to_sync(Calls())()


def test_no_current_loop_error_from_lookup_falls_back_to_asyncio_run(monkeypatch):
    def lookup():
        raise RuntimeError("There is no current event loop in thread 'x'.")

    monkeypatch.setattr(ct, "get_or_create_event_loop", lookup)
    fn = Calls()
    assert in_thread(lambda: ct.async_to_sync(fn)(7)) == ((7,), {})
    assert fn.calls == 1 and fn.loops[0].is_closed()


def test_cancelled_coroutine_in_worker_gives_none(monkeypatch):
    uncaught = []
    monkeypatch.setattr(threading, "excepthook", uncaught.append)

    async def cancelled():
        raise asyncio.CancelledError()

    assert ct.run_async_in_thread(cancelled) is None
    assert [type(a.exc_value) for a in uncaught] == [asyncio.CancelledError]
    assert ct.threads_running == []


def test_worker_without_awaitable_raises_type_error_in_caller():
    with pytest.raises(TypeError):
        ct.run_async_in_thread(lambda: 5)


def test_run_in_thread_logs_errors_and_finished_threads_leave_the_list(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    release = threading.Event()

    def fail(text):
        release.wait(10)
        raise RuntimeError(text)

    before = len(ct.threads_running)
    threads = [ct.run_in_thread(fail, "boom"), ct.run_in_thread(fail, text="")]
    assert all(t.daemon and t.is_alive() for t in threads)
    assert all(t in ct.threads_running for t in threads)
    release.set()
    for t in threads:
        t.join(10)
    assert len(ct.threads_running) == before
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert debug == [f"async threads running: #{before + 1}", f"async threads running: #{before + 2}"]
    errors = sorted(r.getMessage() for r in caplog.records if r.levelno == logging.ERROR)
    assert errors == ["Error in thread: ", "Error in thread: boom"]


@pytest.mark.parametrize("make", [ct.asyncify, ct.wrap_async])
async def test_wrappers_make_coroutine_functions(make):
    wrapper = make(lambda: 5)
    assert inspect.iscoroutinefunction(wrapper) and ct.is_async_func(wrapper)
    assert wrapper.__name__ == "wrapper"
    assert await wrapper() == 5

    sentinel = asyncio.sleep(0)
    assert await make(lambda: sentinel)() is sentinel  # the value is not awaited
    await sentinel


def test_wrap_async_returns_coroutine_functions_unchanged():
    async def c():
        pass

    assert ct.wrap_async(c) is c


def test_as_decorator_in_class_body_gets_no_instance():
    class K:
        @ct.async_to_sync
        async def m(*args):
            return args

        async def n(self, x):
            return x

    k = K()
    assert in_thread(lambda: k.m(1)) == (1,)
    assert in_thread(lambda: ct.async_to_sync(k.n)(3)) == 3


def test_native_coroutine_methods_are_run():
    import _readyguard_fixture as fx

    obj = fx.make_native()()
    assert in_thread(lambda: ct.async_to_sync(obj.fetch)(5)) == (0, 5)
    assert ct.wrap_async(obj.fetch) == obj.fetch
