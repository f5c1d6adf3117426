"""The kit's own costs: coroutine call + await, and an exactly type-checked call.

Reference: `async def` and `def` functions with the same exact-type checks (the error text built
only when a check fails) and the same bodies. Each row's results are checked equal before
timing.

Why the suspending-awaits row sits below 1.0 (two C-level sends per relayed suspension where
Python has one): bench/profiles/below-one.md."""
import _kit_coroutines as k
import _kit_functions as functions
from benchutil import Call, Sent, drive, same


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


def run_relays(fn):
    """Drives relay_many(fn) through its 100 suspensions by send(None), without an event loop."""
    coro = relay_many(fn)
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


DATA = {"a": 1}
assert same(drive(k.checked(DATA)), drive(checked_py(DATA)))
assert same(drive(k.checked(DATA, "n")), drive(checked_py(DATA, "n")))
assert same(drive(k.nested(1)), drive(nested_py(1)))
assert same(drive(await_many(k.checked)), drive(await_many(checked_py)))
assert same(run_relays(k.relay), run_relays(relay_py))
assert functions.exact_dict(DATA) is exact_dict_py(DATA) is DATA

CASES = [
    ("kit: call + await a checked coroutine function", Sent(k.checked, DATA),
     Sent(checked_py, DATA)),
    ("kit: coroutine awaiting a nested coroutine", Sent(k.nested, 1), Sent(nested_py, 1)),
    ("kit: 100 awaits of a checked coroutine inside a Python coroutine",
     Sent(await_many, k.checked), Sent(await_many, checked_py)),
    ("kit: 100 awaits of a suspending coroutine inside a Python coroutine",
     Call(run_relays, k.relay), Call(run_relays, relay_py)),
    ("kit: exactly type-checked call", Call(functions.exact_dict, DATA), Call(exact_dict_py, DATA)),
]

assert same(drive(k.checked_now(DATA)), drive(checked_py(DATA)))
assert same(drive(await_many(k.checked_now)), drive(await_many(checked_py)))
CASES += [
    ("kit: call + await a checked coroutine function whose body never awaits (kit::now)",
     Sent(k.checked_now, DATA), Sent(checked_py, DATA)),
    ("kit: 100 awaits of such a function inside a Python coroutine",
     Sent(await_many, k.checked_now), Sent(await_many, checked_py)),
]
