"""Initialisation guard: class decorator and single-method decorator."""
import asyncio
import copy
import inspect
import logging

import pytest

import _readyguard_fixture as fx
from tarvo_core.decorators import readyguard as rg

LOGGER = "tarvo_core.decorators.readyguard"
NOT_READY = "'{}' is called before the instance is initialized, call `init()` first."
TWICE = "Calling '{}' more than once after initialization."


def make_service(decorate=rg.ensure_cls_is_initialized, flag_first=True):
    """A fresh class with an `init` coroutine that records its runs."""

    class Base:
        async def inherited(self):
            return "inherited"

    class Service(Base):
        def __init__(self, ready=True):
            self.inits = 0
            self._is_initialized = ready  # overwritten by the guard
            self._is_initialized_counter = 7

        async def init(self):
            if flag_first:
                self._is_initialized = True
            self.inits += 1
            await asyncio.sleep(0)

        async def fetch(self, x, *, y=0):
            return ("fetch", self.inits, x, y)

        def plain(self, x):
            return ("plain", x)

        def _single(self):
            return "single"

        def __mangled(self):
            return "mangled"

        def skipped(self):
            return "skipped"

        @property
        def prop(self):
            return "prop"

        class Nested:
            pass

        LIMIT = 3

    return Base, decorate(Service)


def test_decorator_forms_return_the_same_class():
    class A:
        pass

    class B:
        pass

    assert rg.ensure_cls_is_initialized(A) is A
    exclude = ["x"]
    apply = rg.ensure_cls_is_initialized(exclude=exclude, handle_exception_name="ignored")
    B.late = lambda self: 1
    exclude.append("late")  # the list itself is kept, not a copy
    assert apply(B) is B and not hasattr(B.late, "__wrapped__")


@pytest.mark.parametrize("exclude, got", [(("a",), "tuple"), ("a", "str"),
                                          (type("L", (list,), {})(["a"]), "L")])
def test_exclude_must_be_a_list(exclude, got):
    class A:
        def m(self):
            pass

    m = A.m
    with pytest.raises(TypeError) as info:
        rg.ensure_cls_is_initialized(A, exclude=exclude)
    assert str(info.value).startswith(
        f"Argument 'exclude' has incorrect type (expected list, got {got})")
    assert A.m is m


def test_constructor_resets_state_and_keeps_metadata():
    _, Service = make_service(lambda cls: cls)
    orig = Service.__init__
    rg.ensure_cls_is_initialized(Service)
    s = Service(ready=True)
    assert (s._is_initialized, s._is_initialized_counter) == (False, 0)
    assert Service.__init__.__wrapped__ is orig and Service.__init__.__name__ == "__init__"


async def test_coroutine_member_runs_init_once_on_demand():
    _, Service = make_service()
    s = Service()
    assert await s.fetch(1, y=2) == ("fetch", 1, 1, 2)
    assert (s._is_initialized, s._is_initialized_counter) == (True, 1)
    assert await s.fetch(3) == ("fetch", 1, 3, 0)
    assert s.inits == 1 and s._is_initialized_counter == 1


async def test_direct_init_then_member_leaves_counter_at_zero():
    _, Service = make_service()
    s = Service()
    await s.init()
    assert await s.fetch(1) == ("fetch", 1, 1, 0)
    assert s.inits == 1 and s._is_initialized_counter == 0


async def test_plain_member_refuses_until_initialised():
    _, Service = make_service()
    s = Service()
    with pytest.raises(Exception) as info:
        s.plain(1)
    assert type(info.value) is Exception and str(info.value) == NOT_READY.format("plain")
    assert (s._is_initialized, s._is_initialized_counter) == (False, 0)
    await s.init()
    assert s.plain(1) == ("plain", 1)
    assert Service.plain(self=s, x=2) == ("plain", 2)
    assert await Service.fetch(x=3, self=s) == ("fetch", 1, 3, 0)


async def test_objects_without_guard_state_read_as_fresh():
    _, Service = make_service()
    bare = Service.__new__(Service)
    bare.inits = 0
    with pytest.raises(Exception, match="call `init\\(\\)` first"):
        bare.plain(1)
    assert await copy.copy(bare).fetch(2) == ("fetch", 1, 2, 0)


async def test_member_called_from_constructor():
    class Early:
        def __init__(self):
            self.inits = 0
            try:
                self.plain()
            except Exception as e:  # noqa: BLE001
                self.refused = str(e)
            self.pending = self.fetch()

        async def init(self):
            self._is_initialized = True
            self.inits += 1

        async def fetch(self):
            return self.inits

        def plain(self):
            return 1

    e = rg.ensure_cls_is_initialized(Early)()
    assert e.refused == NOT_READY.format("plain")
    assert await e.pending == 1


async def test_counter_above_one_warns(caplog):
    _, Service = make_service()
    s = Service()
    s._is_initialized_counter = 2
    assert await s.fetch(1) == ("fetch", 0, 1, 0)  # runs without init, flag not looked at
    with pytest.raises(Exception, match="call `init\\(\\)` first"):
        s.plain(1)
    warnings = [r.getMessage() for r in caplog.records
                if r.name == LOGGER and r.levelno == logging.WARNING]
    assert warnings == [TWICE.format("fetch"), TWICE.format("plain")]


async def test_class_without_init_is_never_refused():
    @rg.ensure_cls_is_initialized
    class NoInit:
        def plain(self):
            return 1

        async def fetch(self):
            return 2

    n = NoInit()
    assert n.plain() == 1 and n._is_initialized is True
    assert await NoInit().fetch() == 2


def test_which_members_are_wrapped():
    base, Service = make_service(rg.ensure_cls_is_initialized(exclude=["skipped", "absent"]))
    own = vars(Service)
    wrapped = {"fetch", "plain", "_single", "_Service__mangled", "inherited", "Nested"}
    assert {n for n in wrapped if hasattr(own[n], "__wrapped__")} == wrapped
    assert all(own[n].__name__ == n for n in wrapped - {"_Service__mangled"})
    assert not hasattr(own["skipped"], "__wrapped__") and not hasattr(own["init"], "__wrapped__")
    assert isinstance(own["prop"], property) and own["LIMIT"] == 3
    assert inspect.iscoroutinefunction(own["fetch"]) and inspect.iscoroutinefunction(own["inherited"])
    assert not inspect.iscoroutinefunction(own["plain"])
    assert not hasattr(vars(base)["inherited"], "__wrapped__")  # the base class is left alone


async def test_static_class_and_async_generator_members_are_left_alone():
    @rg.ensure_cls_is_initialized
    class Odd:
        async def init(self):
            self._is_initialized = True

        @staticmethod
        def s(x):
            return x

        @classmethod
        def c(cls):
            return cls

        async def gen(self):
            yield 1

    o = Odd()
    assert o.s(1) == 1 and o.c() is Odd
    assert [x async for x in o.gen()] == [1]


async def test_concurrent_first_calls_wait_for_the_same_init():
    order = []

    @rg.ensure_cls_is_initialized
    class Slow:
        async def init(self):
            self._is_initialized = True  # set before the first suspension
            order.append("init")
            for _ in range(3):
                await asyncio.sleep(0)
            order.append("init done")

        async def fetch(self, i):
            order.append(i)
            return i

    s = Slow()
    assert await asyncio.gather(s.fetch(1), s.fetch(2), s.fetch(3)) == [1, 2, 3]
    assert order == ["init", "init done", 1, 2, 3]
    assert s._is_initialized_counter == 1


async def test_concurrent_callers_share_a_failing_init():
    runs = []

    @rg.ensure_cls_is_initialized
    class Broken:
        async def init(self):
            runs.append(1)
            await asyncio.sleep(0)
            raise ConnectionError("down")

        async def fetch(self):
            return 1

    b = Broken()
    results = await asyncio.gather(b.fetch(), b.fetch(), return_exceptions=True)
    assert [type(r) for r in results] == [ConnectionError, ConnectionError] and runs == [1]
    assert (b._is_initialized, b._is_initialized_counter) == (False, 0)


async def test_cancelled_init_lets_a_waiter_start_its_own():
    started = []

    @rg.ensure_cls_is_initialized
    class Hang:
        async def init(self):
            started.append(1)
            if len(started) == 1:
                await asyncio.sleep(3600)
            self._is_initialized = True

        async def fetch(self):
            return "ok"

    h = Hang()
    first = asyncio.ensure_future(h.fetch())
    second = asyncio.ensure_future(h.fetch())
    await asyncio.sleep(0.01)
    first.cancel()
    assert await second == "ok" and len(started) == 2
    with pytest.raises(asyncio.CancelledError):
        await first


async def test_calls_made_by_init_itself_do_not_wait_for_it():
    @rg.ensure_cls_is_initialized
    class Chain:
        async def init(self):  # guarded members of its own, directly and in tasks it starts
            self.got = [await self.part(1), await asyncio.gather(self.part(2), self.part(3))]

        async def part(self, i):
            await asyncio.sleep(0)
            return i

    c = Chain()
    assert await asyncio.wait_for(c.part(0), 5) == 0
    assert c.got == [1, [2, 3]] and (c._is_initialized, c._is_initialized_counter) == (True, 1)


async def test_native_classes_are_guarded():
    native = rg.ensure_cls_is_initialized(fx.make_native())
    own = vars(native)
    assert inspect.iscoroutinefunction(own["fetch"]) and own["fetch"].__name__ == "fetch"
    assert type(own["kind"]) is staticmethod and type(own["make"]) is classmethod
    n = native()
    with pytest.raises(Exception, match="call `init\\(\\)` first"):
        n.plain()
    assert await n.fetch(5) == (1, 5)
    assert n.plain() == "plain" and n.kind() == "native" and type(native.make()) is native
    assert n.double == 2 and n._is_initialized_counter == 1


async def test_record_machinery_is_left_alone():
    from pydantic import BaseModel

    @rg.ensure_cls_is_initialized
    class Rec(BaseModel):
        x: int = 1

        async def init(self):
            self._is_initialized = True

        def double(self):
            return self.x * 2

    r = Rec(x=2)  # pydantic runs its own members while building the record
    assert not hasattr(Rec.model_dump, "__wrapped__") and r.model_dump() == {"x": 2}
    with pytest.raises(Exception, match="'double' is called before"):
        r.double()
    await r.init()
    assert r.double() == 4


def test_members_of_a_natively_bound_base_are_guarded():
    @rg.ensure_cls_is_initialized
    class Sub(fx.Bound):
        async def init(self):
            self._is_initialized = True

    assert hasattr(vars(Sub)["value"], "__wrapped__")
    with pytest.raises(Exception, match="'value' is called before"):
        Sub().value()


@pytest.mark.parametrize("decorator", [rg.readyguard, rg.require_initialized])
async def test_readyguard_wrappers(decorator, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)

    class Lazy:
        inits = 0

        async def init(self):  # never sets the flag
            self.inits += 1

        @decorator
        async def fetch(self, x):
            return x

        @decorator
        def plain(self):
            return "plain"

    lz = Lazy()
    assert Lazy.fetch.__name__ == "fetch" and inspect.iscoroutinefunction(Lazy.fetch)
    assert await lz.fetch(1) == 1 and await lz.fetch(2) == 2 and lz.inits == 2
    infos = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert infos == ["'fetch' its base class was not initialized, initializing it first."] * 2
    with pytest.raises(Exception) as info:
        lz.plain()
    assert str(info.value) == ("'plain' is called before the instance is initialized, "
                               "call `await init()` first.")
    lz._is_initialized = True
    assert lz.plain() == "plain" and await lz.fetch(3) == 3 and lz.inits == 2


async def test_non_string_init_name_fails_each_call():
    @rg.ensure_cls_is_initialized(init_method_name=5)
    class Odd:
        def plain(self):
            return 1

        async def fetch(self):
            return 2

    o = Odd()
    with pytest.raises(TypeError, match="attribute name must be string"):
        o.plain()
    with pytest.raises(TypeError, match="attribute name must be string"):
        await o.fetch()
