"""Per-call cost of the initialisation guard on an initialised object, plain and coroutine
members, against a functools.wraps wrapper in Python doing the same checks.

Reference: a wrapper per member made once at decoration, reading the flag and the counter with
getattr defaults and formatting a message only on the warning or refusal path. It does less than
ours (no wait on an `init` already running on the object): the gap favours the reference. Both
members' results are checked equal before timing."""
import functools
import logging

from benchutil import Call, Sent, drive, same
from tarvo_core.decorators.readyguard import ensure_cls_is_initialized

_log = logging.getLogger("bench.readyguard")


def _py_guard(cls, init_method_name="init"):
    """The same guard written as Python wrappers."""

    def wrap_sync(method):
        @functools.wraps(method)
        def wrapper(self, *args, **kwargs):
            if not hasattr(self, init_method_name):
                self._is_initialized = True
                return method(self, *args, **kwargs)
            if getattr(self, "_is_initialized_counter", 0) > 1:
                _log.warning("Calling '%s' more than once after initialization.", method.__name__)
            if not getattr(self, "_is_initialized", False):
                raise Exception(f"'{method.__name__}' is called before the instance is "
                                "initialized, call `init()` first.")
            return method(self, *args, **kwargs)
        return wrapper

    def wrap_async(method):
        @functools.wraps(method)
        async def wrapper(self, *args, **kwargs):
            if not hasattr(self, init_method_name):
                self._is_initialized = True
                return await method(self, *args, **kwargs)
            if getattr(self, "_is_initialized_counter", 0) > 1:
                return await method(self, *args, **kwargs)
            if not getattr(self, "_is_initialized", False):
                await getattr(self, init_method_name)()
                self._is_initialized_counter = getattr(self, "_is_initialized_counter", 0) + 1
                self._is_initialized = True
            return await method(self, *args, **kwargs)
        return wrapper

    cls.step = wrap_sync(cls.step)
    cls.fetch = wrap_async(cls.fetch)
    return cls


def _make():
    class Service:
        async def init(self):
            self._is_initialized = True

        def step(self, x):
            return x

        async def fetch(self, x):
            return x

    return Service


def _ready(cls):
    obj = cls()
    obj._is_initialized = True
    obj._is_initialized_counter = 0
    return obj


_cpp = _ready(ensure_cls_is_initialized(_make()))
_ref = _ready(_py_guard(_make()))
assert same(_cpp.step(1), _ref.step(1)) and same(drive(_cpp.fetch(1)), drive(_ref.fetch(1)))

CASES = [
    ("readyguard plain member", Call(_cpp.step, 1), Call(_ref.step, 1)),
    ("readyguard coroutine member", Sent(_cpp.fetch, 1), Sent(_ref.fetch, 1)),
]

