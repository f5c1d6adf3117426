"""The pool's watchdog thread: stale disconnected resources, the start-up report, its life."""
import asyncio
import sys
import threading
import time

import pytest

from testkit import PY_ROOT, run_child, wait_until
from poolfixtures import Target, config, pools  # noqa: F401
from tarvo_core.networking import watchdog as mod
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.watchdog import Watchdog

LOGGER = "tarvo_core.networking.watchdog"
S = SimStatus


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


class Pool:
    """The two pool operations the watchdog uses, recording the stops."""

    def __init__(self, *statuses):
        self.sims = {}
        self.stopped = []
        self.fail_listing = 0
        for i, st in enumerate(statuses):
            self.add(f"r-{i}", st)

    def add(self, sim_id, status):
        t = Target(sim_id, None, 1)
        t.set_status(status)
        self.sims[sim_id] = t
        return t

    def get_sims(self, status):
        if self.fail_listing:
            self.fail_listing -= 1
            raise RuntimeError("table busy")
        return {k: v for k, v in list(self.sims.items()) if v.get_status() == status}

    async def sim_stop(self, sim_id):
        self.stopped.append(sim_id)
        self.sims.pop(sim_id).set_status(S.SIM_STOPPING)


def tick(coro):
    """Drives a coroutine that does not suspend."""
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    return info.value.value


@pytest.fixture
def frozen(monkeypatch):
    """time.time() fixed at the value returned."""
    now = 1_700_000_000.0
    monkeypatch.setattr(time, "time", lambda: now)
    return now


def test_construction():
    pool = Pool()
    wd = Watchdog(pool)
    assert isinstance(wd, threading.Thread) and wd.daemon and not wd.is_alive()
    assert list(vars(wd))[-7:] == ["timeout", "mgr", "interval", "loop", "_stop_event",
                                   "handle_starting_sims_idx",
                                   "handle_starting_sims_idx_interval"]
    assert (wd.timeout, wd.mgr, wd.interval) == (600, pool, 0.5)
    assert (wd.handle_starting_sims_idx, wd.handle_starting_sims_idx_interval) == (0, 10)
    assert isinstance(wd.loop, asyncio.AbstractEventLoop) and not wd.loop.is_closed()
    assert isinstance(wd._stop_event, asyncio.Event) and not wd._stop_event.is_set()
    wd = Watchdog(mgr=pool, timeout=30.9, interval=2)
    assert (wd.timeout, wd.interval) == (30, 2.0) and type(wd.interval) is float
    assert Watchdog.__init__.__annotations__["mgr"] == "Union[SimMgr, RemoteSkillMgr]"


@pytest.mark.parametrize("kw,match", [
    ({"timeout": "600"}, r"^Argument 'timeout' has incorrect type \(expected int, got str\)$"),
    ({"timeout": None}, r"^Argument 'timeout' has incorrect type"),
    ({"interval": "0.5"}, r"must be real number, not str"),
])
def test_bad_arguments(kw, match):
    with pytest.raises(TypeError, match=match):
        Watchdog(Pool(), **kw)


def test_no_import_of_the_managers():
    code = ("import sys; import tarvo_core.networking.watchdog; "
            "print(sorted(m for m in sys.modules if 'emufleet' in m or 'remote_skill_mgr' in m))")
    out = run_child([sys.executable, "-c", code], capture_output=True, text=True,
                    env={"PYTHONPATH": str(PY_ROOT)}, timeout=60)
    assert out.stdout.strip() == "[]", out.stderr


# ---- stale resources --------------------------------------------------------------------------

@pytest.mark.parametrize("age,timeout,stopped", [
    (600.0, 600, False),       # exactly the time-out: left alone
    (600.5, 600, True),
    (599.9, 600, False),
    (0.0, 0, False),
    (0.25, 0, True),
    (-5.0, 0, False),          # a time stamp from the future
])
def test_stale_is_strictly_older(frozen, logs, age, timeout, stopped):
    pool = Pool()
    t = pool.add("r-0", S.SIM_CLIENT_DISCONNECTED)
    t._status_ts = frozen - age
    wd = Watchdog(pool, timeout=timeout)
    assert tick(wd._watchdog_handle_stale_sims()) is None
    assert pool.stopped == (["r-0"] if stopped else [])
    assert logs() == (["[Resource id r-0] is stale, stopping it"] if stopped else [])


def test_only_disconnected_ones_and_in_order(logs):
    pool = Pool(S.SIM_STARTED, S.SIM_CLIENT_DISCONNECTED, S.SIM_CLIENT_CONNECTED,
                S.SIM_CLIENT_DISCONNECTED, S.SIM_CLIENT_DISCONNECTED)
    for t in pool.sims.values():
        t._status_ts -= 100
    pool.sims["r-4"].set_status(S.SIM_CLIENT_DISCONNECTED)  # a second set restarts the count
    order = []
    real = pool.sim_stop

    async def sim_stop(sim_id):
        order.append(("begin", sim_id))
        await asyncio.sleep(0)
        await real(sim_id)
        order.append(("end", sim_id))

    pool.sim_stop = sim_stop
    wd = Watchdog(pool, timeout=50)
    asyncio.run(wd._watchdog_handle_stale_sims())
    assert order == [("begin", "r-1"), ("end", "r-1"), ("begin", "r-3"), ("end", "r-3")]
    assert logs() == ["[Resource id r-1] is stale, stopping it",
                      "[Resource id r-3] is stale, stopping it"]
    asyncio.run(wd._watchdog_handle_stale_sims())
    assert pool.stopped == ["r-1", "r-3"]


def test_resource_without_time_stamp_fails_the_tick():
    pool = Pool(S.SIM_CLIENT_DISCONNECTED, S.SIM_CLIENT_DISCONNECTED)
    pool.sims["r-1"]._status_ts -= 1000
    del pool.sims["r-0"]._status_ts
    with pytest.raises(AttributeError, match="_status_ts"):
        tick(Watchdog(pool, timeout=1)._watchdog_handle_stale_sims())
    assert pool.stopped == []


# ---- the start-up report ----------------------------------------------------------------------

def report_lines(logs):
    return [line for line in logs() if line.startswith("Starting ")]


def test_report_every_tenth_tick(logs):
    pool = Pool(S.SIM_REQUESTED, S.SIM_STARTED, S.SIM_REQUESTED, S.SIM_CREATING)
    wd = Watchdog(pool)
    seen = []
    for n in range(1, 21):
        before = len(report_lines(logs))
        tick(wd._watchdog_handle_starting_sims())
        if len(report_lines(logs)) > before:
            seen.append(n)
    assert seen == [10, 20] and wd.handle_starting_sims_idx == 20
    assert report_lines(logs)[0] == ("Starting 3 sims (requested: 2, awaiting_scale_out: 0, "
                                     "scheduled: 0, creating: 1, initializing: 0)")


@pytest.mark.parametrize("first,last,reported", [
    (13, 20, [20]),
    (11, 19, []),
    (1, 30, [10, 20, 30]),
    (None, None, []),
])
def test_report_ticks(logs, first, last, reported):
    pool = Pool()
    wd = Watchdog(pool)
    wd.handle_starting_sims_idx_interval = 10
    seen = []
    for n in range(1, 31):
        if n == first:
            pool.add("r-x", S.SIM_AWAIT_SCALE_OUT)
        before = len(report_lines(logs))
        tick(wd._watchdog_handle_starting_sims())
        if len(report_lines(logs)) > before:
            seen.append(n)
        if n == last:
            pool.sims["r-x"].set_status(S.SIM_STARTED)
    assert seen == reported and wd.handle_starting_sims_idx == 30
    if reported:
        assert report_lines(logs)[0] == ("Starting 1 sims (requested: 0, awaiting_scale_out: 1, "
                                         "scheduled: 0, creating: 0, initializing: 0)")


def test_report_counts_every_starting_status(logs):
    pool = Pool(S.SIM_REQUESTED, S.SIM_AWAIT_SCALE_OUT, S.SIM_SCHEDULED, S.SIM_SCHEDULED,
                S.SIM_CREATING, S.SIM_INITIALIZING, S.SIM_STOPPED)
    wd = Watchdog(pool)
    wd.handle_starting_sims_idx_interval = 1
    tick(wd._watchdog_handle_starting_sims())
    assert report_lines(logs) == ["Starting 6 sims (requested: 1, awaiting_scale_out: 1, "
                                  "scheduled: 2, creating: 1, initializing: 1)"]


# ---- the thread -------------------------------------------------------------------------------

def test_thread_stops_stale_resources_and_ends(logs):
    pool = Pool(S.SIM_CLIENT_DISCONNECTED, S.SIM_CLIENT_CONNECTED)
    wd = Watchdog(pool, timeout=5, interval=0.01)
    wd.start()
    try:
        time.sleep(0.05)
        assert pool.stopped == []
        pool.sims["r-0"]._status_ts -= 10
        assert wait_until(lambda: pool.stopped == ["r-0"])
        pool.fail_listing = 1
        n = wd.handle_starting_sims_idx
        assert wait_until(lambda: wd.handle_starting_sims_idx > n + 2)
    finally:
        # stop only asks: the thread ends on its own (join below), a second stop is harmless.
        wd.stop()
        wd.stop()
        wd.join(2)
    assert not wd.is_alive() and not wd.loop.is_closed() and pool.stopped == ["r-0"]
    assert logs("INFO").count("Error in watchdog thread: table busy") == 1
    assert logs("DEBUG")[0] == "Sim Watchdog running..."
    assert logs("DEBUG").count("Stopping Sim Watchdog...") == 2
    with pytest.raises(RuntimeError):
        wd.start()


def test_stopped_before_start_runs_no_tick(logs):
    pool = Pool()
    pool.fail_listing = 100
    wd = Watchdog(pool, interval=0.01)
    wd.stop()
    wd.start()
    wd.join(2)
    assert not wd.is_alive() and pool.fail_listing == 100
    assert logs() == ["Stopping Sim Watchdog...", "Sim Watchdog running..."]


def test_cancellation_ends_the_thread():
    pool = Pool()
    wd = Watchdog(pool, interval=0.01)

    async def cancel():
        raise asyncio.CancelledError

    wd._watchdog_handle_stale_sims = cancel
    errors = []
    old = threading.excepthook
    threading.excepthook = lambda args: errors.append(args.exc_type)
    try:
        wd.start()
        wd.join(2)
    finally:
        threading.excepthook = old
    assert not wd.is_alive() and errors == [asyncio.CancelledError]


def test_with_a_real_pool(pools, logs):
    pool = pools(config(watchdog_timeout=3))
    wd = pool.watchdog_thread
    wd.interval = 0.01
    t = Target("r-1", pool.config, 1)
    pool.sims["r-1"] = t
    pool.sim_set_status("r-1", S.SIM_CLIENT_DISCONNECTED)
    t._status_ts -= 4
    assert wait_until(lambda: t.stops == 1)
    assert pool.sims == {} and t.get_status() is S.SIM_STOPPING
    assert "[Resource id r-1] is stale, stopping it" in logs("INFO")


def test_first_ticks_and_exit_of_several_watchdogs():
    """Watchdogs whose first ticks import beside each other, then an exit that stops them."""
    code = """
import time
from tarvo_core.networking.watchdog import Watchdog

class Pool:
    def get_sims(self, status):
        return {}

for i in range(3):
    Watchdog(Pool(), interval=0.2).start()
Watchdog(Pool())  # never started
time.sleep(0.3)
print("exiting")
"""
    for _ in range(3):
        out = run_child([sys.executable, "-c", code], capture_output=True, text=True,
                        env={"PYTHONPATH": str(PY_ROOT)}, timeout=30)
        assert out.returncode == 0 and out.stdout == "exiting\n", out.stderr
        assert "Traceback" not in out.stderr


def test_exit_hook_in_process():
    pool = Pool()
    wd = Watchdog(pool, interval=0.01)
    wd.start()
    assert wd in set(mod._live_watchdogs)
    mod._stop_watchdogs_at_exit()
    assert not wd.is_alive() and wd._stop_event.is_set()
