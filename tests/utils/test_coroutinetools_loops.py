"""Event-loop helpers and coroutine detection of the coroutine tools module."""
import asyncio

import pytest

from tarvo_core.utils import coroutinetools as ct
from threadrun import in_thread


async def test_running_loop_is_returned():
    loop = ct.get_or_create_event_loop()
    assert loop is asyncio.get_running_loop() and loop.is_running()


def test_new_thread_gets_a_current_loop_once():
    def body():
        a = ct.get_or_create_event_loop()
        b = ct.get_or_create_event_loop()
        same = a is b and asyncio.get_event_loop_policy().get_event_loop() is a
        a.close()
        return same

    assert in_thread(body)


def test_closed_current_loop_is_replaced():
    def body():
        old = asyncio.new_event_loop()
        asyncio.set_event_loop(old)
        old.close()
        new = ct.get_or_create_event_loop()
        ok = new is not old and not new.is_closed()
        ok = ok and asyncio.get_event_loop_policy().get_event_loop() is new
        new.close()
        return ok

    assert in_thread(body)


def test_get_event_loop_fallback_is_not_made_current():
    def body():
        policy = asyncio.get_event_loop_policy()
        # A non-main thread without a loop: the lookup fails, each call makes a new loop.
        a = ct.get_event_loop()
        b = ct.get_event_loop()
        try:
            policy.get_event_loop()
            current = True
        except RuntimeError:
            current = False
        a.close()
        b.close()
        return a is not b, current

    assert in_thread(body) == (True, False)


def test_is_async_func():
    async def c():
        pass

    async def g():
        yield

    class K:
        async def m(self):
            pass

    assert ct.is_async_func(c) and ct.is_async_func(g) and ct.is_async_func(K().m)
    assert not ct.is_async_func(len) and not ct.is_async_func(lambda: 0)
    assert ct.is_async_func(ct.get_event_loop) is False


def test_is_async_func_asks_compiledtools_first(monkeypatch):
    from tarvo_core.utils import compiledtools
    monkeypatch.setattr(compiledtools, "is_coroutine", lambda f: True)
    assert ct.is_async_func(len) is True


def test_is_async_func_of_a_marker_whose_truth_raises():
    class Boom(Exception):
        pass

    class BadBool:
        def __bool__(self):
            raise Boom("bool")

    def marked():
        pass

    marked._is_coroutine = BadBool()
    with pytest.raises(Boom, match="bool"):
        ct.is_async_func(marked)
