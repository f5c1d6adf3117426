"""The binding kit, exercised through the C++ fixture module."""
import asyncio
import inspect
import pickle
from collections import OrderedDict

import pytest

import _kit_fixture as k
from tarvo_core.utils import compiledtools

SUBCLASS_NOTE = ("Note that this module is deliberately stricter than PEP-484 and rejects "
                 "subclasses of builtin types.")


async def _raises(exc):
    raise exc


async def _value(v):
    await asyncio.sleep(0)
    return v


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
        assert asyncio.iscoroutine(c)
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
        class T(k.Teacher):
            def reward(self, obs):
                return obs

        for fn in (k.checked, k.Teacher.scaled, T(1).scaled):
            assert inspect.iscoroutinefunction(fn)
            assert asyncio.iscoroutinefunction(fn)
            assert compiledtools.is_coroutine(fn) is True
        for fn in (k.plain, k.Teacher.kind, T.make):
            assert not inspect.iscoroutinefunction(fn)
            assert compiledtools.is_coroutine(fn) is False
        assert str(inspect.signature(k.checked)) == "(data, name=None)"
        assert str(inspect.signature(T(1).scaled)) == "(obs)"
        assert k.checked.__doc__ == "Checked coroutine."
        assert k.checked(dict()).__qualname__ == "checked"


def test_function_signature_and_pickle():
    assert str(inspect.signature(k.plain)) == "(a, b=2, *args, c=3, **kwargs)"
    assert k.plain(1, 5, 6, c=7, z=1) == (1, 5, (6,), 7, {"z": 1})
    assert k.plain.__module__ == "_kit_fixture"
    assert pickle.loads(pickle.dumps(k.checked)) is k.checked


@pytest.mark.parametrize("fn, arg, msg", [
    (k.exact_str, None, "Argument 's' has incorrect type (expected str, got NoneType)"),
    (k.exact_str, b"x", "Argument 's' has incorrect type (expected str, got bytes)"),
    (k.exact_dict, OrderedDict(),
     "Argument 'd' has incorrect type (expected dict, got collections.OrderedDict). " + SUBCLASS_NOTE),
    (k.as_int, "3", "Argument 'amount' has incorrect type (expected int, got str)"),
    (k.result_str, 1.5, "Expected str, got float"),
])
def test_type_check_messages(fn, arg, msg):
    with pytest.raises(TypeError) as e:
        fn(arg)
    assert str(e.value) == msg


def test_type_checks_pass_and_convert():
    assert k.exact_str("s") == "s"
    assert k.as_int(2.9) == 2 and k.as_int(True) == 1 and type(k.as_int(True)) is int
    assert k.result_str(None) is None


class TestClasses:
    def test_abstract_method_blocks_until_overridden(self):
        with pytest.raises(TypeError, match="abstract method reward"):
            k.Teacher()

        class Half(k.Teacher):
            pass

        with pytest.raises(TypeError):
            Half()

        class T(k.Teacher):
            async def reward(self, obs):
                return obs + 1

        t = T(3)
        assert isinstance(t, k.Teacher)
        assert asyncio.run(t.scaled(1)) == 6
        assert T.kind() == "teacher"
        made = T.make()
        assert type(made) is T and made.scale == 2
        made.double = 10
        assert made.scale == 5 and made.double == 10

    def test_class_metadata(self):
        assert k.Teacher.__module__ == "_kit_fixture"
        assert k.Teacher.__qualname__ == "Teacher"
        assert k.Teacher.__doc__ == "A teacher."
        assert k.Teacher.scaled.__qualname__ == "Teacher.scaled"
        import abc
        assert type(k.Teacher) is abc.ABCMeta

    def test_dict_base(self):
        b = k.Bag(a=1, b=2)
        assert isinstance(b, dict) and b.total() == 3
        assert pickle.loads(pickle.dumps(b)) == {"a": 1, "b": 2}


class TestRecords:
    def test_fields_defaults_validators_computed(self):
        p = k.Point(x="2", label="abc")
        assert p.model_dump() == {"x": 2, "tags": [], "label": "ABC", "double": 4}
        assert list(k.Point.model_fields) == ["x", "tags", "label"]
        a, b = k.Point(), k.Point()
        a.tags.append("t")
        assert b.tags == []
        assert k.Point.origin().x == 0 and p.norm1() == 2

    def test_subclassed_in_python_and_pickled(self):
        class P2(k.Point):
            y: int = 1

        q = P2(x=1, y=3)
        assert q.model_dump_json() == '{"x":1,"tags":[],"label":null,"y":3,"double":2}'
        global _P2
        _P2 = P2
        P2.__qualname__ = "_P2"
        assert pickle.loads(pickle.dumps(q)) == q

    def test_validation_error(self):
        import pydantic
        with pytest.raises(pydantic.ValidationError):
            k.Point(x="nope")
