"""Native coroutine bodies behave as async def, through the fixture module _kit_coroutines."""
import asyncio
import contextvars
import dis
import functools
import gc
import inspect
import os
import sys
import traceback
import types
import warnings
import weakref
import collections.abc

import pytest

import _kit_coroutines as k
import _kit_classes as classes
import _kit_functions as functions
import _kit_records as records
from cyclechecks import assert_cycles_collected
from testkit import run_child
from tarvo_core.utils import compiledtools


async def _raises(exc):
    raise exc


async def _value(v):
    await asyncio.sleep(0)
    return v


class Step:
    """An awaitable that suspends until it is thrown into or closed; logs what reaches it."""

    def __init__(self, log, close_error=None):
        self.log, self.close_error = log, close_error

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "step"

    def throw(self, exc):
        self.log.append(f"step got {type(exc).__name__}")
        raise exc

    def close(self):
        self.log.append("step closed")
        if self.close_error is not None:
            raise self.close_error


async def _done(v):
    return v


# Python twins of fixture coroutines: the kit's must behave exactly as these do.
async def keep_going_py(first, second, log):
    try:
        try:
            await first
            log.append("first done")
        except BaseException as e:
            log.append(type(e).__name__)
        return await second
    finally:
        log.append("destroyed")


async def await_and_catch_py(awaitable):
    try:
        return ("ok", await awaitable)
    except ValueError as e:
        return ("caught", str(e))


async def call_in_body_py(fn):
    return fn()


def play(coro, ops):
    """Drives `coro` by hand; one outcome per operation ("send", "close" or an exception)."""
    out = []
    for op in ops:
        try:
            if op == "send":
                r = coro.send(None)
            elif op == "close":
                r = coro.close()
            elif isinstance(op, tuple):
                r = coro.throw(*op)
            else:
                r = coro.throw(op)
            out.append(("->", r))
        except StopIteration as e:
            out.append(("return", e.value))
        except BaseException as e:
            out.append((type(e).__name__, str(e), type(e.__cause__).__name__))
    return out


CE, KE, GE = asyncio.CancelledError, KeyError, GeneratorExit


# (first, second) awaited by keep_going (made with `kg`, logging to `log`), then the operations.
PROTOCOL_CASES = {
    "close: GeneratorExit caught, body returns": (
        lambda kg, log: (Step(log), _done(7)), ["send", "close", "send"]),
    "close: GeneratorExit caught, body awaits again": (
        lambda kg, log: (Step(log), Step(log)), ["send", "close", "close", "send"]),
    "close: the awaited object's close raises": (
        lambda kg, log: (Step(log, KeyError("c")), _done(7)), ["send", "close"]),
    "close: through a nested coroutine": (
        lambda kg, log: (kg(Step(log), _done(1), log), Step(log)), ["send", "close", "close"]),
    "close before the start": (lambda kg, log: (Step(log), _done(1)), ["close", "send"]),
    "CancelledError caught, body keeps going": (
        lambda kg, log: (Step(log), Step(log)), ["send", CE(), KE("x")]),
    "throw before the start": (lambda kg, log: (Step(log), _done(1)), [KE("x"), "send", "close"]),
    "throw after the end": (lambda kg, log: (_done(1), _done(2)), ["send", KE("x"), "close"]),
    "throw GeneratorExit closes the awaited object": (
        lambda kg, log: (Step(log), _done(1)), ["send", GE()]),
    "uncaught GeneratorExit": (lambda kg, log: (_done(1), Step(log)), ["send", GE(), "send"]),
}


def _sent(kg, first, second, log):
    return kg(first, second, log)


async def _awaited_at_call(kg, first, second, log):
    # Awaited where it is called (`await f(...)`): the protocol seen through the awaiting
    # coroutine is the same as when the coroutine object is driven by hand.
    return await kg(first, second, log)


# The outer coroutine ends and frees the kit one while it is suspended: freeing does not resume
# a kit body (coro.hpp), so only that coroutine's own closing log line differs.
FREED_SUSPENDED = {"close: GeneratorExit caught, body awaits again",
                   "close: through a nested coroutine"}


@pytest.mark.parametrize("drive", [_sent, _awaited_at_call])
@pytest.mark.parametrize("case", list(PROTOCOL_CASES))
def test_coroutine_protocol_as_async_def(case, drive):
    make, ops = PROTOCOL_CASES[case]
    results = []
    for kg in (keep_going_py, k.keep_going):
        log = []
        first, second = make(kg, log)
        results.append((play(drive(kg, first, second, log), ops), log))
        for aw in (first, second):
            if asyncio.iscoroutine(aw):
                aw.close()
    if drive is _awaited_at_call and case in FREED_SUSPENDED:
        results = [(out, [e for e in log if e != "step closed"]) for out, log in results]
    assert results[1] == results[0]


def _caller_instruction():
    f = sys._getframe(1)
    return dis.opname[f.f_code.co_code[f.f_lasti]]


async def _await_at_call(fn):
    return await k.call_in_body(fn)


async def _await_keyword(fn):
    return await k.call_in_body(fn=fn)


async def _await_later(fn):
    c = k.call_in_body(fn)
    return await c


async def _await_partial(fn):
    return await functools.partial(k.call_in_body, fn)()


async def _await_star(fn):
    return await k.call_in_body(*[fn])


@pytest.mark.parametrize("outer", [
    _await_at_call, _await_keyword, _await_later, _await_partial, _await_star])
def test_a_body_starts_at_the_first_send(outer):
    # As for async def, whatever the shape of the await.
    assert play(outer(_caller_instruction), ["send"]) == [("return", "SEND")]


class _WhereTeacher(classes.Teacher):
    def reward(self, obs):
        # Called first thing by the kit body of `scaled`: the frame below is the awaiting one.
        f = sys._getframe(1)
        obs.append(dis.opname[f.f_code.co_code[f.f_lasti]])
        return _done(5)


async def _py_call_in_body(fn):
    return fn()


_VAR = contextvars.ContextVar("kit_test_var", default="unset")


@pytest.mark.parametrize("body", [_py_call_in_body, k.call_in_body])
def test_awaiting_a_call_made_in_another_context_runs_the_body_in_the_awaiters(body):
    other = contextvars.copy_context()

    async def outer():
        r = await other.run(body, lambda: _VAR.set("set by the body"))
        return _VAR.get(), other.run(_VAR.get), r is not None

    assert asyncio.run(outer()) == ("set by the body", "unset", True)


@pytest.mark.filterwarnings("ignore:coroutine '(_py_)?call_in_body' was never awaited")
@pytest.mark.parametrize("body", [_py_call_in_body, k.call_in_body])
def test_an_error_raised_at_the_await_leaves_the_body_unrun(body):
    # A trace function that raises at the await instruction: the body has not run yet.
    items = [1, 2]

    async def outer():
        return await body(items.pop)

    def tracer(frame, event, arg):
        if frame.f_code is outer.__code__:
            frame.f_trace_opcodes = True
            if event == "opcode" and dis.opname[frame.f_code.co_code[frame.f_lasti]] in (
                    "GET_AWAITABLE", "SEND"):
                raise KeyError("at the await")
            return tracer
        return None

    c = outer()
    sys.settrace(tracer)
    try:
        with pytest.raises(KeyError, match="at the await"):
            c.send(None)
    finally:
        sys.settrace(None)
    assert items == [1, 2]


@pytest.mark.parametrize("make", [lambda fut: _py_await_and_catch(fut),
                                  lambda fut: k.await_and_catch(fut)])
def test_a_throw_before_the_first_send_is_not_seen_by_the_body(make):
    loop = asyncio.new_event_loop()
    try:
        c = make(loop.create_future())
        with pytest.raises(ValueError, match="thrown"):
            c.throw(ValueError("thrown"))
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            c.send(None)
    finally:
        loop.close()


async def _py_await_and_catch(awaitable):
    try:
        return "ok", await awaitable
    except ValueError as e:
        return "caught", str(e)


def _python_frame_events(outer):
    seen = []

    def tracer(frame, event, arg):
        if frame.f_code.co_name in ("outer", "callback"):
            seen.append((frame.f_code.co_name, event, frame.f_lineno - frame.f_code.co_firstlineno))
            return tracer
        return None

    sys.settrace(tracer)
    try:
        asyncio.run(outer())
    finally:
        sys.settrace(None)
    return seen


def test_the_callers_trace_events_come_as_for_async_def():
    def callback():
        return 1

    def make(body):
        async def outer():
            r = await body(callback)
            return r
        return outer

    assert _python_frame_events(make(k.call_in_body)) == _python_frame_events(
        make(_py_call_in_body))


def test_a_body_without_awaits_is_a_coroutine_function_checked_at_the_call():
    for f in (k.checked_now, k.call_now):
        assert inspect.iscoroutinefunction(f) and asyncio.iscoroutinefunction(f)
    assert str(inspect.signature(k.checked_now)) == "(data, name=None)"
    assert k.checked_now.__doc__ == "Checked coroutine, no frame."
    with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected dict, got list\)"):
        k.checked_now([])
    c = k.checked_now({"a": 1, "b": 2}, "n")
    assert asyncio.iscoroutine(c) and c.__qualname__ == "checked_now"
    assert {"a": 1, "b": 2} in gc.get_referents(c)
    assert asyncio.run(c) == 3

    async def many():
        return await asyncio.gather(*(k.checked_now({i: i}) for i in range(100)))
    assert asyncio.run(many()) == [2] * 100


@pytest.mark.parametrize("body", [_py_call_in_body, k.call_now])
def test_a_body_without_awaits_runs_at_the_first_send_as_async_def(body):
    log = []

    def fn():
        log.append("ran")
        return "done"

    c = body(fn)
    assert log == []
    with pytest.raises(StopIteration) as stop:
        c.send(None)
    assert stop.value.value == "done" and log == ["ran"]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)

    c = body(fn)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        c.send(1)
    c.close()
    with pytest.raises(KeyError):
        body(fn).throw(KeyError("k"))
    body(fn).close()
    assert log == ["ran"]


@pytest.mark.parametrize("body", [_py_call_in_body, k.call_now])
@pytest.mark.parametrize("raised, seen", [(ValueError("bad"), ValueError),
                                          (StopIteration(3), RuntimeError)])
def test_a_body_without_awaits_raises_as_async_def(body, raised, seen):
    def fn():
        raise raised

    with pytest.raises(seen) as info:
        body(fn).send(None)
    if seen is RuntimeError:
        assert str(info.value) == "coroutine raised StopIteration"
        assert info.value.__cause__ is raised


def test_a_method_awaited_at_its_call_runs_at_the_first_send():
    log = []

    async def outer():
        return await _WhereTeacher(3).scaled(log)
    assert play(outer(), ["send"]) == [("return", 15)]
    assert log == ["SEND"]


def test_a_body_not_awaited_at_once_does_not_run_early():
    log = []
    c = k.call_in_body(lambda: log.append("ran"))
    loop = asyncio.new_event_loop()
    try:
        task = loop.create_task(k.call_in_body(lambda: log.append("task")))
        assert log == []
        loop.run_until_complete(task)
        assert log == ["task"]
    finally:
        loop.close()
    c.close()
    assert log == ["task"]


def _stop():
    raise StopIteration(3)


def _raise_value_error():
    raise ValueError("bad")


async def raise_cpp_py():
    raise KeyError("missing")


def _outcome(coro):
    try:
        coro.send(None)
    except StopIteration as e:
        return ("return", e.value)
    except BaseException as e:
        tb, names = e.__traceback__, []
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        return (type(e).__name__, str(e), type(e.__cause__).__name__,
                type(e.__context__).__name__, [n.removesuffix("_py") for n in names])
    raise AssertionError("suspended")


@pytest.mark.parametrize("kit_fn, py_fn, arg", [
    (k.call_in_body, call_in_body_py, lambda: 5),
    (k.call_in_body, call_in_body_py, _raise_value_error),
    (k.call_in_body, call_in_body_py, _stop),
    (k.raise_cpp, raise_cpp_py, None),
])
def test_outcomes_awaited_at_the_call_as_async_def(kit_fn, py_fn, arg):
    results = []
    for fn in (py_fn, kit_fn):
        if arg is None:
            async def awaiting():
                return await fn()
        else:
            async def awaiting():
                return await fn(arg)
        results.append(_outcome(awaiting()))
    assert results[1] == results[0]


def _reenter(how):
    me = []

    def fn():
        how(me[0])
    return fn, me


@pytest.mark.parametrize("case, make_fn", [
    ("StopIteration in the body", lambda: (_stop, [])),
    ("send from inside", lambda: _reenter(lambda c: c.send(None))),
    ("close from inside", lambda: _reenter(lambda c: c.close())),
    ("throw from inside", lambda: _reenter(lambda c: c.throw(KeyError))),
])
def test_body_errors_as_async_def(case, make_fn):
    results = []
    for cb in (call_in_body_py, k.call_in_body):
        fn, me = make_fn()
        c = cb(fn)
        me.append(c)
        results.append(play(c, ["send"]))
    assert results[1] == results[0]
    assert results[0][0][0] in ("RuntimeError", "ValueError")


class _AwaitReturns:
    def __init__(self, make):
        self.make, self.made = make, None

    def __await__(self):
        self.made = self.make()
        return self.made


@pytest.mark.parametrize("case, make", [
    ("not awaitable", lambda aac: 5),
    ("__await__ returns a non-iterator", lambda aac: _AwaitReturns(lambda: 5)),
    ("__await__ returns a coroutine", lambda aac: _AwaitReturns(lambda: _done(1))),
    ("__await__ returns a generator-based coroutine",
     lambda aac: _AwaitReturns(lambda: _generator_step())),
    ("coroutine being awaited already", lambda aac: aac(Step([]))),
    ("async def coroutine being awaited already", lambda aac: _awaiting_step()),
])
def test_awaiting_errors_as_async_def(case, make):
    results = []
    for aac in (await_and_catch_py, k.await_and_catch):
        awaitable = make(aac)
        if asyncio.iscoroutine(awaitable):
            awaitable.send(None)
        results.append(play(aac(awaitable), ["send"]))
        for c in (awaitable, getattr(awaitable, "made", None)):
            if asyncio.iscoroutine(c):
                c.close()
    assert results[1] == results[0]
    assert results[0][0][0] in ("TypeError", "RuntimeError")


async def _awaiting_step():
    await Step([])


@types.coroutine
def _generator_step():
    got = yield "from the generator"
    return ("resumed with", got)


def test_generator_based_coroutine_awaited_as_async_def():
    results = []
    for aac in (await_and_catch_py, k.await_and_catch):
        c = aac(_generator_step())
        results.append((c.send(None), play(c, ["send"])))
    assert results[1] == results[0]
    assert results[0][0] == "from the generator"


def test_await_of_a_generator_raises_no_audit_event_as_async_def():
    # Telling a generator from a generator-based coroutine reads no attribute of it: an audit
    # hook sees no "object.__getattr__" from the kit's await, as from Python's own.
    script = (
        "import sys, types, _kit_coroutines as k\n"
        "class Once:\n"
        "    def __await__(self):\n"
        "        return (yield 'up')\n"
        "@types.coroutine\n"
        "def based():\n"
        "    return (yield 'based')\n"
        "async def relay_py(x):\n"
        "    return await x\n"
        "seen = []\n"
        "sys.addaudithook(lambda e, a: e == 'object.__getattr__' and seen.append(a[1]))\n"
        "for relay in (relay_py, k.relay):\n"
        "    for x in (Once(), based()):\n"
        "        c = relay(x)\n"
        "        up = c.send(None)\n"
        "        try:\n"
        "            c.send(up + '!')\n"
        "        except StopIteration as stop:\n"
        "            print(relay.__name__, stop.value)\n"
        "print(seen)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = run_child([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                  timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n") == ["relay_py up!", "relay_py based!", "relay up!",
                                     "relay based!", "[]", ""]


def test_throw_arguments_and_exception_kept():
    results = []
    for fn in (keep_going_py, k.keep_going):
        out = play(fn(Step([]), Step([]), []), [(ValueError, ValueError("x"), 5), "close"])
        # Thrown into a coroutine that has not started, inside an except block: the exception
        # comes back as it went in (context and traceback kept).
        exc = ValueError("v")
        exc.__context__ = KeyError("original")
        try:
            raise IndexError("being handled")
        except IndexError:
            try:
                fn(Step([]), Step([]), []).throw(exc)
            except ValueError as e:
                out.append((e is exc, repr(e.__context__), e.__traceback__ is not None))
        results.append(out)
    assert results[1] == results[0]
    assert results[0] == [
        ("TypeError", "throw() third argument must be a traceback object", "NoneType"),
        ("->", None), (True, "KeyError('original')", True)]
    # Suspended, the kit checks the traceback before it throws anything in (Python hands the
    # three arguments on to the awaited object's throw): the coroutine is left as it was.
    log = []
    c = k.keep_going(Step(log), _done(1), log)
    assert play(c, ["send", (ValueError, ValueError("x"), 5), "send", "close"]) == [
        ("->", "step"),
        ("TypeError", "throw() third argument must be a traceback object", "NoneType"),
        ("->", "step"), ("->", None)]


class RaisingChecks(type):
    def __instancecheck__(cls, obj):
        raise LookupError("instance check")

    def __subclasscheck__(cls, sub):
        raise LookupError("subclass check")


class Checked(Exception, metaclass=RaisingChecks):
    pass


@pytest.mark.parametrize("value", [ValueError("v"), Checked("c"), "text", ("a", "b"), None],
                         ids=repr)
def test_throw_of_a_type_and_value_whose_checks_raise(value):
    # throw(type, value) normalises the pair as the interpreter does: a class check that raises
    # is the error of the throw, an instance check is never asked.
    results = []
    for fn in (keep_going_py, k.keep_going):
        log = []
        results.append(play(fn(Step(log), Step(log), log), [(Checked, value), "close"]) + log)
    assert results[1] == results[0]
    # Suspended, the pair is normalised before anything is thrown in, as the traceback is
    # checked (test_throw_arguments_and_exception_kept): the coroutine is left as it was.
    log = []
    c = k.keep_going(Step(log), Step(log), log)
    assert play(c, ["send", (Checked, value), "send", ValueError("x"), "close"]) == [
        ("->", "step"), ("LookupError", "subclass check", "NoneType"), ("->", "step"),
        ("->", "step"), ("->", None)]
    assert log == ["step got ValueError", "ValueError", "step closed", "destroyed"]


def test_abandoned_pending_task_is_collected():
    # A task suspended in an awaitable the body made itself is garbage once nothing else holds
    # it: the cycle task -> coroutine -> awaited coroutine -> ... -> task can be collected.
    loop = asyncio.new_event_loop()
    try:
        coro = k.sleep_then(30)
        ref = weakref.ref(coro)
        task = loop.create_task(coro)
        loop.run_until_complete(asyncio.sleep(0))
        assert coro.cr_await is not None
    finally:
        loop.close()
    del coro, task
    gc.collect()
    assert ref() is None


class TestCoroutines:
    async def test_awaits_python_and_catches_its_error(self):
        assert await k.await_and_catch(_value(5)) == ("ok", 5)
        assert await k.await_and_catch(_raises(ValueError("boom"))) == ("caught", "boom")

    async def test_uncaught_python_error_travels_unchanged(self):
        err = KeyError("k")
        with pytest.raises(KeyError) as info:
            await k.await_and_catch(_raises(err))
        assert info.value is err

    async def test_cpp_exception_becomes_python_exception(self):
        with pytest.raises(KeyError, match="missing"):
            await k.raise_cpp()

    async def test_sequential_and_nested_awaits(self):
        assert await k.await_twice(_value(1), _value(2)) == 3
        assert await k.nested(41) == 42

    async def test_gather_of_a_thousand(self):
        res = await asyncio.gather(*[k.sleep_then(0, i) for i in range(1000)])
        assert res == list(range(1000))

    async def test_task_cancelled_mid_await(self):
        t = asyncio.create_task(k.sleep_then(30, 1))
        await asyncio.sleep(0.01)
        t.cancel()
        with pytest.raises(asyncio.CancelledError):
            await t
        assert t.cancelled()

    async def test_wait_for_times_out(self):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(k.sleep_then(30), 0.01)

    def test_asyncio_run_and_protocol(self):
        assert asyncio.run(k.nested(1)) == 2
        c = k.nested(1)
        assert asyncio.iscoroutine(c) and isinstance(c, collections.abc.Coroutine)
        assert not inspect.iscoroutine(c)  # the one difference from async def (documented)
        with pytest.raises(TypeError, match="just-started"):
            c.send(1)
        with pytest.raises(StopIteration) as stop:
            c.send(None)
        assert stop.value.value == 2
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            c.send(None)
        c2 = k.sleep_then(0, 1)
        c2.close()
        with pytest.raises(RuntimeError, match="cannot reuse"):
            c2.send(None)
        c3 = k.nested(1)
        with pytest.raises(ValueError, match="x"):
            c3.throw(ValueError("x"))

    def test_arguments_checked_at_call_before_coroutine(self):
        with pytest.raises(TypeError) as e:
            k.checked([])
        assert str(e.value) == "Argument 'data' has incorrect type (expected dict, got list)"
        with pytest.raises(TypeError, match="Argument 'name'"):
            k.checked({}, 3)
        assert asyncio.run(k.checked({"a": 1}, None)) == 2

    def test_coroutine_function_introspection(self):
        class T(classes.Teacher):
            def reward(self, obs):
                return obs

        for fn in (k.checked, classes.Teacher.scaled, T(1).scaled):
            assert inspect.iscoroutinefunction(fn)
            assert asyncio.iscoroutinefunction(fn)
            assert compiledtools.is_coroutine(fn) is True
        for fn in (functions.plain, classes.Teacher.kind, T.make):
            assert not inspect.iscoroutinefunction(fn)
            assert compiledtools.is_coroutine(fn) is False
        assert str(inspect.signature(k.checked)) == "(data, name=None)"
        assert str(inspect.signature(T(1).scaled)) == "(obs)"
        assert k.checked.__doc__ == "Checked coroutine."
        c = k.checked(dict())
        assert c.__qualname__ == "checked"
        c.close()


def test_no_leaks_in_tight_loops():
    def drive(c):
        try:
            while True:
                c.send(None)
        except StopIteration as stop:
            return stop.value

    def swallow(fn, *a, **kw):
        try:
            fn(*a, **kw)
        except Exception:
            pass

    class T(classes.Teacher):
        async def reward(self, obs):
            return obs

    async def cancel_tasks():
        ts = [asyncio.create_task(k.keep_going(asyncio.sleep(10), _done(i), [])) for i in range(5)]
        ts.append(asyncio.create_task(k.sleep_then(10)))
        await asyncio.sleep(0)
        for t in ts:
            t.cancel()
        await asyncio.gather(*ts, return_exceptions=True)

    loop = asyncio.new_event_loop()
    ops = [
        lambda: drive(k.nested(1)),
        lambda: drive(k.checked(data={"a": 1}, name="n")),
        lambda: swallow(drive, k.await_and_catch(_raises(KeyError("k")))),
        lambda: swallow(drive, k.raise_cpp()),
        lambda: play(k.keep_going(Step([]), _done(1), []), ["send", "close"]),
        lambda: play(k.keep_going(Step([]), Step([]), []), ["send", "close", "close"]),
        lambda: play(k.keep_going(Step([], KeyError()), Step([]), []), ["send", "close"]),
        lambda: play(k.keep_going(Step([]), Step([]), []), ["send", KeyError(), KeyError()]),
        lambda: play(k.keep_going(Step([]), Step([]), []), [KeyError()]),
        lambda: k.keep_going(Step([]), Step([]), []).send(None),
        lambda: play(k.call_in_body(_stop), ["send"]),
        lambda: functions.plain(1, 5, 6, c=7, z=1),
        lambda: functions.sig(1, 2, c=3, e=5),
        lambda: [swallow(functions.sig, *a) for a in ((), (1, 2, 3, 4, 5), (1, 2, 3))],
        lambda: swallow(functions.sig, 1, b=2, zz=1),
        lambda: swallow(functions.exact_str, None),
        lambda: drive(T(2).scaled(3)),
        lambda: (T.make(), T.kind(), classes.Bag(a=1).total()),
        lambda: (records.Point(x=1, label="a").model_dump(), records.Point.origin()),
        lambda: loop.run_until_complete(cancel_tasks()),
    ]
    try:
        for i, op in enumerate(ops):
            for _ in range(1000):  # warm caches
                op()
            grown = []
            for _ in range(2):
                gc.collect()
                before = sys.getallocatedblocks()
                for _ in range(1000):
                    op()
                gc.collect()
                grown.append(sys.getallocatedblocks() - before)
            assert min(grown) < 300, (i, grown)  # a leak of one block a call: 1000
    finally:
        loop.close()


def test_deep_await_chain_raises_recursion_error():
    code = """
import asyncio, sys
import _kit_coroutines as k
from cyclechecks import assert_cycles_collected
async def leaf():
    return 1
c = leaf()
for _ in range(60000):
    c = k.relay(c)
try:
    asyncio.run(c)
except RecursionError:
    print("RecursionError")
del c
"""
    env_path = [str(p) for p in sys.path if p]
    r = run_child([sys.executable, "-W", "ignore", "-c", code],
                  env={"PYTHONPATH": ":".join(env_path)})
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "RecursionError"


class _Fut(asyncio.Future):
    pass


class _Holder:
    pass


def _cycle_through_future(loop):
    fut = _Fut(loop=loop)
    fut.back = k.relay(fut)
    fut.back.send(None)  # suspended on fut
    return fut.back


def _cycle_through_self(loop):
    h = _Holder()
    h.fut = loop.create_future()
    h.coro = k.await_own(h)
    h.coro.send(None)
    return h.coro


def _cycle_before_start(loop):
    h = _Holder()
    h.coro = k.await_own(h)
    return h.coro


def _cycle_before_a_body_without_awaits_runs(loop):
    h = _Holder()
    h.coro = k.call_now(h)
    return h.coro


def _cycle_through_a_caught_await(loop):
    # The awaited object is an owning parameter of a body that awaits inside a try block.
    fut = _Fut(loop=loop)
    fut.back = k.await_and_catch(fut)
    fut.back.send(None)
    return fut.back


def _cycle_through_keep_going(loop):
    # Owning parameters, one of them held by a C++ local as well.
    fut = _Fut(loop=loop)
    fut.back = k.keep_going(fut, loop.create_future(), [])
    fut.back.send(None)
    return fut.back


def _cycle_through_a_held_local(loop):
    # The cycle runs through a local kept across an await, not through what is awaited.
    h = _Holder()
    h.fut = _Fut(loop=loop)
    h.fut.back = k.held_attr(h, loop.create_future())
    h.fut.back.send(None)
    return h.fut.back


async def _raise_with(value):
    raise ValueError(value)


def _cycle_through_a_kept_error(loop):
    # The error a body keeps across a later await (kit::HeldError) refers back to the coroutine.
    h = _Holder()
    h.coro = k.keep_error(_raise_with(h), loop.create_future())
    h.coro.send(None)
    return h.coro


def _cycle_through_a_held_list(loop):
    # A snapshot list kept across awaits (a py::list in a kit::Held, walked by index).
    fut = _Fut(loop=loop)
    fut.back = k.await_each((fut,))
    fut.back.send(None)
    return fut.back


def _cycle_through_an_awaitable_made_in_await(loop):
    # The awaitable made inside kit::await from a chained lookup and a plain function's copy.
    h = _Holder()
    h.fut = loop.create_future()
    h.holder = _Holder()
    h.holder.inner = h
    h.coro = k.await_made(h)
    h.coro.send(None)
    return h.coro


@pytest.mark.parametrize("make", [_cycle_through_future, _cycle_through_self,
                                  _cycle_before_start, _cycle_through_a_caught_await,
                                  _cycle_through_keep_going, _cycle_through_a_held_local,
                                  _cycle_before_a_body_without_awaits_runs,
                                  _cycle_through_a_kept_error, _cycle_through_a_held_list,
                                  _cycle_through_an_awaitable_made_in_await])
# (some cycles are made before the coroutine starts, and warn as async def would)
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_cycles_through_suspended_coroutines_are_collected(make):
    assert_cycles_collected(make)


def test_a_new_call_after_finished_ones_starts_clean():
    # Finished coroutine objects make room for new ones: each new one is tracked, shows only
    # its own call's arguments and runs its own body.
    for data in ({"a": 1}, {"a": 1, "b": 2}, {}) * 3:
        c = k.checked(data, "n")
        assert gc.is_tracked(c) and c.__qualname__ == "checked" and c.cr_await is None
        assert data in gc.get_referents(c) and "n" in gc.get_referents(c)
        try:
            c.send(None)
        except StopIteration as stop:
            assert stop.value == len(data) + 1
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            c.send(None)
        r = k.nested(len(data))
        assert r.__qualname__ == "nested" and len(data) in gc.get_referents(r)
        r.close()


def test_a_kept_error_is_raised_again_as_caught():
    async def fail(exc):
        raise exc

    async def main():
        loop = asyncio.get_running_loop()
        # The same exception object, with the traceback it was caught with.
        exc = ValueError("boom")
        then = loop.create_future()
        loop.call_soon(then.set_result, None)
        with pytest.raises(ValueError) as info:
            await k.keep_error(fail(exc), then)
        assert info.value is exc
        assert [f.name for f in traceback.extract_tb(exc.__traceback__)][-1] == "fail"
        # No error: nothing is raised.
        assert await k.keep_error(asyncio.sleep(0), asyncio.sleep(0)) is None
        # Any exception: a C++ one comes out as it would have; a kept one is still readable.
        with pytest.raises(RuntimeError, match="not from Python"):
            await k.keep_any_error(None, asyncio.sleep(0))
        key = KeyError("k")
        what, same = await k.keep_any_error(fail(key), asyncio.sleep(0))
        assert same is key and "KeyError" in what
        assert await k.keep_any_error(asyncio.sleep(0), asyncio.sleep(0)) is None
        # Cancelled while the error is kept: the cancellation wins, the kept error goes.
        task = asyncio.ensure_future(k.keep_error(fail(ValueError("x")), loop.create_future()))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())


def test_held_list_and_awaitable_made_in_await():
    async def main():
        loop = asyncio.get_running_loop()
        assert await k.await_each([asyncio.sleep(0, 1), asyncio.sleep(0, "b")]) == [1, "b"]
        assert await k.await_each(()) == []
        h, inner = _Holder(), _Holder()
        h.holder, inner.inner = inner, h
        h.fut = loop.create_future()
        loop.call_soon(h.fut.set_result, "made")
        assert await k.await_made(h) == "made"
        h.holder = None  # the lookup's error reaches the caller
        with pytest.raises(AttributeError):
            await k.await_made(h)

    asyncio.run(main())


def test_a_held_copy_kept_elsewhere_outlives_its_frame():
    # A callable made by the body keeps a copy of a held local; the frame is gone long before it.
    value = _Holder()
    fns = [asyncio.run(k.held_escapes(value, asyncio.sleep(0))) for _ in range(3)]
    gc.collect()
    assert all(fn() is value for fn in fns)
    c = k.held_escapes(value, asyncio.sleep(0))  # freed suspended, then unstarted
    c.send(None)
    del c, fns
    gc.collect()
    assert sys.getrefcount(value) == 2


def test_a_body_shows_eight_object_parameters():
    got = asyncio.run(k.eight(*range(8)))
    assert got == tuple(range(8))


# ---- coroutines dropped unawaited warn as async def ------------------------------------------

async def checked_py(data, name=None):
    return len(data) + 1


checked_py.__qualname__ = "checked"


async def call_now_py(fn):
    return fn()


call_now_py.__qualname__ = "call_now"


class _Twin(classes.Teacher):
    async def reward(self, obs):
        return obs


async def _scaled_py(self, obs):
    return await self.reward(obs)


_scaled_py.__qualname__ = "Teacher.scaled"


# (make the kit's coroutine, make its async def twin's, their qualified name)
DROPPED = {
    "function": (lambda: k.checked({}), lambda: checked_py({}), "checked"),
    "without frame": (lambda: k.call_now(int), lambda: call_now_py(int), "call_now"),
    "method": (lambda: _Twin(1).scaled(1), lambda: _scaled_py(_Twin(1), 1), "Teacher.scaled"),
}


def _warnings_of(make, ops=()):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c = make()
        play(c, ops)
        del c
        gc.collect()
    return [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("kind", list(DROPPED))
@pytest.mark.parametrize("ops", [(), ("close",), ("send",), ("send", "close"),
                                 (ValueError("x"),)])
def test_a_dropped_coroutine_warns_as_async_def(kind, ops):
    kit_make, py_make, qualname = DROPPED[kind]
    got = _warnings_of(kit_make, ops)
    assert got == _warnings_of(py_make, ops)
    if not ops:
        assert got == [(RuntimeWarning, f"coroutine '{qualname}' was never awaited")]


def test_a_dropped_coroutine_in_a_cycle_warns_once():
    class Holder:
        pass

    for make in (lambda: k.checked({}), lambda: checked_py({})):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            h = Holder()
            h.coro, h.me = make(), h
            del h
            gc.collect()
        assert [str(w.message) for w in caught] == ["coroutine 'checked' was never awaited"]


@pytest.mark.parametrize("kind", list(DROPPED))
def test_the_warning_made_an_error_is_unraisable_as_for_async_def(kind, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda u: seen.append((type(u.exc_value), str(u.exc_value),
                                               u.object.__qualname__)))
    for make in DROPPED[kind][:2]:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            c = make()
            del c
            gc.collect()
    assert len(seen) == 2 and seen[0] == seen[1] and seen[0][0] is RuntimeWarning


@pytest.mark.parametrize("setting, count", [("", 2), ("ignore::RuntimeWarning", 0),
                                            ("error::RuntimeWarning", 2)])
def test_pythonwarnings_applies_to_dropped_coroutines(setting, count):
    script = (
        "import _kit_coroutines as k\n"
        "async def checked(data, name=None):\n"
        "    return 1\n"
        "k.checked({})\n"
        "checked({})\n"
    )
    env = dict(os.environ, PYTHONWARNINGS=setting, PYTHONPATH=os.pathsep.join(sys.path))
    r = run_child([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                  timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("RuntimeWarning: coroutine 'checked' was never awaited") == count


@pytest.mark.parametrize("count, compiles", [(8, True), (9, False)])
def test_a_body_with_more_object_parameters_than_it_shows_does_not_compile(count, compiles,
                                                                           tmp_path):
    import shutil
    import sysconfig

    import nanobind
    cxx = shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    params = ", ".join(f"py::object p{i}" for i in range(count))
    src = tmp_path / "body.cpp"
    src.write_text("#include <kit/coro.hpp>\nnamespace py = kit::py;\n"
                   f"kit::Async body({params}) {{ co_return py::none(); }}\n")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    r = run_child([cxx, "-std=c++20", "-fsyntax-only",
                   "-I", os.path.join(root, "src", "kit", "include"),
                   "-I", sysconfig.get_paths()["include"], "-I", nanobind.include_dir(),
                   str(src)])
    assert (r.returncode == 0) == compiles, r.stderr[-2000:]
    if not compiles:
        assert "at most kit::detail::Promise::kMaxParams parameters of object type" in r.stderr
