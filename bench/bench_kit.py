"""The kit's own costs: coroutine call + await, and an exactly type-checked call."""
import _kit_fixture as k
from benchutil import drive


async def checked_py(data, name=None):
    if type(data) is not dict:
        raise TypeError(f"Argument 'data' has incorrect type (expected dict, got {type(data).__name__})")
    if name is not None and type(name) is not str:
        raise TypeError(f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})")
    return len(data) + 1


def exact_dict_py(d):
    if type(d) is not dict:
        raise TypeError(f"Argument 'd' has incorrect type (expected dict, got {type(d).__name__})")
    return d


async def add_py(x, y):
    return x + y


async def nested_py(x):
    return await add_py(x, 1)


async def await_many(fn, n=100):
    for _ in range(n):
        await fn(DATA)


class Once:
    """Suspends once (a bare yield), then gives 1."""
    __slots__ = ()

    def __await__(self):
        yield
        return 1


ONCE = Once()


async def relay_py(x):
    return await x


async def relay_many(fn, n=100):
    for _ in range(n):
        await fn(ONCE)


def run(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


DATA = {"a": 1}
assert drive(k.checked(DATA)) == drive(checked_py(DATA))
assert drive(k.nested(1)) == drive(nested_py(1))

CASES = [
    ("kit: call + await a checked coroutine function", lambda: drive(k.checked(DATA)),
     lambda: drive(checked_py(DATA))),
    ("kit: coroutine awaiting a nested coroutine", lambda: drive(k.nested(1)),
     lambda: drive(nested_py(1))),
    ("kit: 100 awaits of a checked coroutine inside a Python coroutine",
     lambda: drive(await_many(k.checked)), lambda: drive(await_many(checked_py))),
    ("kit: 100 awaits of a suspending coroutine inside a Python coroutine",
     lambda: run(relay_many(k.relay)), lambda: run(relay_many(relay_py))),
    ("kit: exactly type-checked call", lambda: k.exact_dict(DATA), lambda: exact_dict_py(DATA)),
]
