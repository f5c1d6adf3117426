"""Helpers shared by the benchmark modules.

A row of a module's CASES is (label, ours, reference). Each side is one of:
- a zero-argument callable, called as it is;
- `Call(fn, *args, **kwargs)`: `fn` called with those arguments (no lambda in between);
- `Sent(fn, *args, **kwargs)`: `fn` returns a coroutine that finishes without suspending; the
  harness drives each one with send(None), as `drive` does;
- `Looped(fn, *args, loop=None, **kwargs)`: `fn` returns a coroutine that is awaited on an event
  loop; the harness awaits the calls of one timing one after another inside a single task on
  `loop` (a loop of the harness's own when none is given), so the loop's entry and exit are paid
  once per timing, not once per call.
"""
import asyncio
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from itertools import repeat


def drive(coro):
    """Runs a coroutine that never suspends to its result, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise RuntimeError("the coroutine suspended")


class Call:
    """A plain call with bound arguments."""
    __slots__ = ("fn", "args", "kwargs")
    kind = "call"

    def __init__(self, fn, *args, **kwargs):
        self.fn, self.args, self.kwargs = fn, args, kwargs

    def bound(self):
        """A zero-argument callable making one call (for checks and warm-up)."""
        fn, args, kwargs = self.fn, self.args, self.kwargs
        return lambda: fn(*args, **kwargs)

    def timer(self):
        fn, args, kwargs = self.fn, self.args, self.kwargs
        perf = time.perf_counter
        if kwargs:
            def run(n):
                t = perf()
                for _ in repeat(None, n):
                    fn(*args, **kwargs)
                return perf() - t
        elif args:
            def run(n):
                t = perf()
                for _ in repeat(None, n):
                    fn(*args)
                return perf() - t
        else:
            def run(n):
                t = perf()
                for _ in repeat(None, n):
                    fn()
                return perf() - t
        return run


class Sent(Call):
    """A coroutine function whose coroutines finish at their first send(None)."""
    __slots__ = ()
    kind = "sent"

    def bound(self):
        fn, args, kwargs = self.fn, self.args, self.kwargs
        return lambda: drive(fn(*args, **kwargs))

    def timer(self):
        fn, args, kwargs = self.fn, self.args, self.kwargs
        perf = time.perf_counter

        def suspended(coro):
            coro.close()
            return RuntimeError(f"{fn!r} suspended: time it with Looped")

        if kwargs:
            def run(n):
                t = perf()
                for _ in repeat(None, n):
                    coro = fn(*args, **kwargs)
                    try:
                        coro.send(None)
                    except StopIteration:
                        continue
                    raise suspended(coro)
                return perf() - t
        else:
            def run(n):
                t = perf()
                for _ in repeat(None, n):
                    coro = fn(*args)
                    try:
                        coro.send(None)
                    except StopIteration:
                        continue
                    raise suspended(coro)
                return perf() - t
        return run


class Looped(Call):
    """A coroutine function awaited on an event loop, all calls of one timing in one task."""
    __slots__ = ("loop",)
    kind = "looped"
    _own_loop = None

    def __init__(self, fn, *args, loop=None, **kwargs):
        super().__init__(fn, *args, **kwargs)
        self.loop = loop

    def _loop(self):
        if self.loop is not None:
            return self.loop
        if Looped._own_loop is None:
            Looped._own_loop = asyncio.new_event_loop()
        return Looped._own_loop

    def bound(self):
        fn, args, kwargs, loop = self.fn, self.args, self.kwargs, self._loop()
        return lambda: loop.run_until_complete(fn(*args, **kwargs))

    def timer(self):
        fn, args, kwargs, loop = self.fn, self.args, self.kwargs, self._loop()
        perf = time.perf_counter

        async def calls(n):
            t = perf()
            for _ in repeat(None, n):
                await fn(*args, **kwargs)
            return perf() - t

        def run(n):
            return loop.run_until_complete(calls(n))
        return run


def same(a, b):
    """True when `a` and `b` are the same value of the same types all the way down (arrays of
    the same dtype, shape and contents; dicts with the same keys, in any order): what a
    reference must return before its row is timed."""
    import numpy as np
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def logged(logger, run):
    """The texts `run()` logs through `logger`, its handlers replaced for the call by one that
    collects them: how a row whose sides only log checks that they log the same lines."""
    import logging

    class Collect(logging.Handler):
        def __init__(self):
            super().__init__()
            self.texts = []

        def emit(self, record):
            self.texts.append(record.getMessage())

    collect = Collect()
    saved = logger.handlers[:]
    logger.handlers[:] = [collect]
    try:
        run()
    finally:
        logger.handlers[:] = saved
    return collect.texts


def as_call(side):
    """The Call for one side of a row (a bare callable becomes Call(side))."""
    if isinstance(side, Call):
        return side
    if not callable(side):
        raise TypeError(f"a benchmark side must be callable or a Call, got {type(side).__name__}")
    return Call(side)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serving_child(code, *args):
    """(child, ports) of a Python child running `code` with the tree's package and bench/ on its
    path, told to stop by its standard input closing (at this process's exit, or within 5 s
    killed); returned once it has written "ready" and the ports its servers listen on, which it
    binds as port 0 (a port drawn here and handed over may be another process's by then)."""
    import atexit
    import os
    from pathlib import Path
    root = Path(__file__).resolve().parent.parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root / "python"), str(root / "bench")]))
    child = subprocess.Popen([sys.executable, "-c", code, *map(str, args)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def stop():
        child.stdin.close()
        try:
            child.wait(5)
        except subprocess.TimeoutExpired:
            child.kill()

    atexit.register(stop)
    said = child.stdout.readline().split()
    if said[:1] != [b"ready"]:
        raise RuntimeError("the serving child did not start")
    return child, [int(port) for port in said[1:]]


def start_redis():
    """A redis-server without persistence on a free loopback port: (process, url, data dir)."""
    exe = shutil.which("redis-server")
    if not exe:
        sys.exit("redis-server is not installed (run scripts/setup.sh)")
    port = free_port()
    d = tempfile.mkdtemp(prefix="tarvo-bench-redis-")
    proc = subprocess.Popen([exe, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", d],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, f"redis://127.0.0.1:{port}/0", d
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    sys.exit("redis-server did not start")


def refusal_cost(read, outcome, repeat=5):
    """(outcome(read), best seconds of `repeat` runs, traced peak bytes of one more run) of a
    hostile input's reader; `outcome` calls it and describes what it did."""
    import tracemalloc
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = outcome(read)
        best = min(best, time.perf_counter() - start)
    tracemalloc.start()
    try:
        outcome(read)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return result, best, peak


def print_refusals(rows, first: str, width: int, goal_s: float, goal_mb: float) -> int:
    """Prints rows of (input, path, bytes, seconds, peak bytes, outcome) as a table under the
    column name `first` (`width` wide) and the worst figures against the goal; 0 when every row
    meets it, else 1."""
    print(f"{first:<{width}} {'path':<8} {'bytes':>7} {'time':>9} {'peak':>9}  outcome")
    worst_t = worst_m = 0.0
    for label, path, size, t, peak, result in rows:
        worst_t, worst_m = max(worst_t, t), max(worst_m, peak)
        print(f"{label:<{width}} {path:<8} {size:>7} {t * 1e3:>6.2f} ms {peak / 2**20:>6.2f} MB  "
              f"{result[:70]}")
    print(f"worst: {worst_t * 1e3:.2f} ms, {worst_m / 2**20:.2f} MB "
          f"(goal: under {goal_s * 1e3:g} ms, {goal_mb:g} MB)")
    return 0 if worst_t < goal_s and worst_m < goal_mb * 2**20 else 1
