import asyncio
import functools

import pytest

from tarvo_core.utils import compiledtools as ct


async def coro_fn(a, b=0):
    return a + b


async def agen():
    yield 1


def plain(a):
    return a


class Holder:
    async def method(self):
        return 1


class Marker:
    def __init__(self, marker):
        self._is_coroutine = marker


class FlagButKeyError:
    class __code__:
        co_flags = 0x80

    def __getattr__(self, name):
        raise KeyError(name)


class FlagButAttributeError(FlagButKeyError):
    def __getattr__(self, name):
        raise AttributeError(name)


@pytest.mark.parametrize("obj, expected", [
    (coro_fn, True), (Holder().method, True), (plain, False), (lambda: 0, False), (Holder, False),
    (None, False), (3, False), (agen, False), (functools.partial(coro_fn, 1), False),
    (Marker(True), True), (Marker(0), False), (Marker(None), False), (Marker(""), False),
    (Marker(asyncio.coroutines._is_coroutine), True), (FlagButAttributeError(), True),
])
def test_is_coroutine(obj, expected):
    assert ct.is_coroutine(obj) is expected


def test_marker_probe_runs_even_when_flag_is_set():
    with pytest.raises(KeyError):
        ct.is_coroutine(FlagButKeyError())


def test_native_functions_of_the_package():
    assert ct.is_coroutine(ct.is_coroutine) is False
    assert ct.is_coroutine(ct.compiled_wrapper_handler(coro_fn)) is True


async def test_grpc_coroutine_wrapper():
    w = ct.grpc_coroutine_wrapper(coro_fn)
    assert w.__name__ == "coro_fn" and w.__wrapped__ is coro_fn
    assert await w(1, b=2) == await coro_fn(1, b=2) == 3
    assert ct.is_coroutine(w)

    calls = []
    wp = ct.grpc_coroutine_wrapper(lambda *a: calls.append(a))
    with pytest.raises(TypeError, match="^Function is not a coroutine$"):
        await wp(1)
    assert calls == []
    with pytest.raises(AttributeError):
        await ct.grpc_coroutine_wrapper(functools.partial(coro_fn, 1))()


async def test_compiled_wrapper_handler():
    assert ct.compiled_wrapper_handler(plain) is plain
    h = ct.compiled_wrapper_handler(coro_fn)
    assert h is not coro_fn and h.__name__ == "coroutine_handler"
    assert await h(1, 2) == 3
    assert await h(request=1, context=5) == 6
    with pytest.raises(TypeError):
        h(1)


def test_is_coroutine_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(ct, "is_coroutine", lambda fn: False)
    assert ct.compiled_wrapper_handler(coro_fn) is coro_fn


@pytest.mark.parametrize("fn", [ct.is_coroutine, ct.grpc_coroutine_wrapper, ct.compiled_wrapper_handler])
def test_one_argument_only(fn):
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(1, 2)


class Boom(Exception):
    pass


class BadBool:
    def __bool__(self):
        raise Boom("bool")


def marked(a):
    return a


marked._is_coroutine = BadBool()


@pytest.mark.parametrize("call", [
    lambda: ct.is_coroutine(marked),
    lambda: ct.compiled_wrapper_handler(marked),
    lambda: asyncio.run(ct.grpc_coroutine_wrapper(marked)(1)),
], ids=["is_coroutine", "compiled_wrapper_handler", "grpc_coroutine_wrapper"])
def test_a_marker_whose_truth_raises(call):
    # bool(marker) raises: the error reaches the caller, as `if fn._is_coroutine:` would.
    with pytest.raises(Boom, match="bool"):
        call()
