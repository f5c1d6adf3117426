"""Exception-catching decorator."""
import sys

import pytest

from tarvo_core.decorators.faulttrap import faulttrap


class Worker:
    def __init__(self):
        self.handled = []

    @faulttrap()
    def run(self, x, *, fail=None):
        if fail is not None:
            raise fail
        return x * 2

    @faulttrap("on_error")
    def other(self, fail):
        raise fail


def test_result_passes_without_handler_lookup():
    w = Worker.__new__(Worker)  # no handler anywhere
    assert w.run(4) == 8 and Worker.run(x=5, self=w) == 10
    assert Worker.run.__name__ == "wrapped"


def test_handler_gets_exception_and_name_and_call_returns_none():
    w = Worker()
    seen = []

    def handler(e, name):
        seen.append((e, name, sys.exc_info()[1]))
        return "ignored"

    w.handle_exception = handler  # added after decoration and construction
    err = ValueError("bad")
    assert w.run(1, fail=err) is None
    assert seen == [(err, "run", err)]


@pytest.mark.parametrize("err", [ValueError("no handler"), KeyboardInterrupt(), SystemExit(3)])
def test_unhandled_exceptions_propagate_unchanged(err):
    w = Worker()
    if not isinstance(err, ValueError):
        w.handle_exception = lambda e, n: pytest.fail("handler reached")
    with pytest.raises(type(err)) as info:
        w.run(1, fail=err)
    assert info.value is err


def test_named_handler_and_handler_errors():
    w = Worker()
    w.on_error = lambda e, name: w.handled.append(name)
    w.other(KeyError("k"))
    assert w.handled == ["other"]

    first = KeyError("k")

    def broken(e, name):
        raise RuntimeError("handler failed")

    w.on_error = broken
    with pytest.raises(RuntimeError) as info:
        w.other(first)
    assert info.value.__context__ is first


def test_non_string_handler_name_fails_only_on_error():
    class W:
        @faulttrap(method=5)
        def run(self, fail):
            if fail:
                raise ValueError()
            return "ok"

    assert W().run(False) == "ok"
    with pytest.raises(TypeError, match="attribute name must be string"):
        W().run(True)


async def test_coroutine_errors_bypass_the_handler():
    class W:
        def handle_exception(self, e, name):
            self.seen = e

        @faulttrap()
        async def run(self, x):
            raise ValueError(x)

    w = W()
    coro = w.run(1)
    with pytest.raises(ValueError):
        await coro
    assert w.run() is None and isinstance(w.seen, TypeError)  # the call itself failed
