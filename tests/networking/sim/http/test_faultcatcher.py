"""HTTP handler decorators: foreign failures become a TarvoException record, raised or answered
as a 500 JSON response."""
import asyncio
import json

import pytest
from aiohttp import web

from tarvo_core.networking.exception import TarvoException
from tarvo_core.networking.sim.http.faultcatcher import (http_faultcatcher,
                                                         http_faultcatcher_async)
from testkit import UNSHOWN, NotText, Unprintable

DOC = "Decorator to catch and log exceptions for HTTP requests."


def raiser(exc):
    def handler(*args, **kwargs):
        raise exc
    return handler


def async_raiser(exc):
    async def handler(*args, **kwargs):
        raise exc
    return handler


FOREIGN = [
    (ValueError("bad value"), "bad value", "ValueError: bad value\n"),
    (KeyError("k"), "'k'", "KeyError: 'k'\n"),
    (RuntimeError(), "", "RuntimeError\n"),
    (web.HTTPNotFound(), "Not Found", "HTTPNotFound: Not Found\n"),
    (Unprintable(), UNSHOWN, f"Unprintable: {UNSHOWN}\n"),
    (NotText(), UNSHOWN, f"NotText: {UNSHOWN}\n"),
]


def test_decorators_present_the_handler():
    async def handler(request):
        """Handles."""

    for deco in (http_faultcatcher, http_faultcatcher_async):
        assert deco.__doc__ == DOC
        w = deco(handler)
        assert (w.__name__, w.__doc__, w.__wrapped__) == ("handler", "Handles.", handler)
    assert asyncio.iscoroutinefunction(http_faultcatcher_async(lambda: None))


async def test_results_and_arguments_pass_unchanged():
    result = object()
    seen = []

    def handler(*args, **kwargs):
        seen.append((args, kwargs))
        return result

    async def ahandler(*args, **kwargs):
        return handler(*args, **kwargs)

    assert http_faultcatcher(handler)(1, b=2) is result
    assert await http_faultcatcher_async(ahandler)() is result
    assert seen == [((1,), {"b": 2}), ((), {})]


@pytest.mark.parametrize("exc, message, last", FOREIGN)
def test_sync_raises_a_record(exc, message, last):
    with pytest.raises(TarvoException) as info:
        http_faultcatcher(raiser(exc))()
    e = info.value
    assert (e.error_type, e.error_message) == ("Exception", message)
    assert e.stack_trace.startswith("Traceback (most recent call last):\n")
    assert e.stack_trace.endswith(last)
    assert e.__context__ is exc


@pytest.mark.parametrize("exc, message, last", FOREIGN)
async def test_async_answers_500_with_the_record(exc, message, last):
    r = await http_faultcatcher_async(async_raiser(exc))()
    assert isinstance(r, web.Response)
    assert (r.status, r.content_type, r.charset) == (500, "application/json", None)
    body = r.body.decode() if isinstance(r.body, bytes) else r.body._value.decode()
    record = json.loads(body)
    assert body == json.dumps(record)
    assert (record["error_type"], record["error_message"]) == ("Exception", message)
    assert record["stack_trace"].endswith(last)


async def test_tarvo_exception_passes_through_both():
    exc = TarvoException(error_type="X", error_message="m", stack_trace="")
    with pytest.raises(TarvoException) as info:
        http_faultcatcher(raiser(exc))()
    assert info.value is exc
    with pytest.raises(TarvoException) as info:
        await http_faultcatcher_async(async_raiser(exc))()
    assert info.value is exc


async def test_non_exceptions_pass_and_cancellation_makes_no_response():
    with pytest.raises(KeyboardInterrupt):
        http_faultcatcher(raiser(KeyboardInterrupt()))()
    started = asyncio.Event()

    async def slow():
        started.set()
        await asyncio.sleep(10)

    task = asyncio.ensure_future(http_faultcatcher_async(slow)())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_plain_handler_under_async_and_coroutine_under_sync():
    ran = []
    r = await http_faultcatcher_async(lambda: ran.append(1) or 5)()
    assert ran == [1] and r.status == 500
    assert "TypeError" in json.loads(r.body._value)["stack_trace"]

    coro = http_faultcatcher(async_raiser(ValueError("later")))()
    with pytest.raises(ValueError):
        await coro


async def test_failure_while_building_the_response_leaves_with_context(monkeypatch):
    exc = ValueError("inner")

    def bad_to_json(self):
        raise OSError("no json")

    monkeypatch.setattr(TarvoException, "to_json", bad_to_json)
    with pytest.raises(OSError) as info:
        await http_faultcatcher_async(async_raiser(exc))()
    assert info.value.__context__ is exc
