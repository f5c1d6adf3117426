"""Helpers shared by the benchmark modules."""


def drive(coro):
    """Runs a coroutine that never suspends to its result, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the coroutine suspended")
