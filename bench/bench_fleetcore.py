"""The pool's listings and one watchdog tick over 1,000 targets (100 disconnected with fresh time
stamps, the rest spread over the ten statuses) against the same operations written in Python
(same snapshot of the table, same get_status calls). The pool reads `_status` itself where a
target keeps SimStrategy's get_status; the last case has targets with a get_status of their own,
which every listing calls.

Reference: the pool's listings as comprehensions over a snapshot of the table's items, and the
watchdog's two handlers as the same Python steps (the clock read per candidate and the five
status counts through the pool's get_sims, as ours does; the debug record formatted only when
debug is on). The listings (ids in order) and the watchdog's effects are checked equal before
timing; the two tables are built alike but hold their own targets."""
import logging
import time

from benchutil import Call, drive, same
from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.fleetcore import BaseMgr
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.watchdog import Watchdog

_log = logging.getLogger("bench.fleetcore")


class _Target(SimStrategy):
    pass


class _OwnStatus(SimStrategy):
    """A target with a get_status of its own: every listing must call it."""

    def get_status(self):
        return self._status


def _table(cls=_Target):
    statuses = list(SimStatus)
    sims = {}
    for i in range(1000):
        t = cls()
        t.set_status(SimStatus.SIM_CLIENT_DISCONNECTED if i < 100 else statuses[i % 10])
        sims[f"sim-{i:010x}"] = t
    return sims


class _PyPool:
    """get_sims / get_sims_ids / sim_stop as Python code."""

    def __init__(self, sims):
        self.sims = sims

    def get_sims(self, status=None):
        if status is None:
            return self.sims
        return {k: v for k, v in list(self.sims.items()) if v.get_status() == status}

    def get_sims_ids(self, status=None, status_exclude=False):
        if status is None:
            return self.get_sims_ids(status=SimStatus.SIM_STOPPING, status_exclude=True)
        if status_exclude:
            return [k for k, v in list(self.sims.items()) if v.get_status() != status]
        return [k for k, v in list(self.sims.items()) if v.get_status() == status]

    async def sim_stop(self, sim_id):
        self.sims.pop(sim_id, None)


class _PyWatchdog:
    def __init__(self, mgr, timeout=600):
        self.mgr = mgr
        self.timeout = timeout
        self.handle_starting_sims_idx = 0
        self.handle_starting_sims_idx_interval = 10

    async def _watchdog_handle_stale_sims(self):
        sims = self.mgr.get_sims(SimStatus.SIM_CLIENT_DISCONNECTED)
        for sim_id, sim in sims.items():
            if time.time() - sim._status_ts > self.timeout:
                _log.info(f"[Resource id {sim_id}] is stale, stopping it")
                await self.mgr.sim_stop(sim_id)

    async def _watchdog_handle_starting_sims(self):
        self.handle_starting_sims_idx += 1
        requested = len(self.mgr.get_sims(SimStatus.SIM_REQUESTED))
        awaiting = len(self.mgr.get_sims(SimStatus.SIM_AWAIT_SCALE_OUT))
        scheduled = len(self.mgr.get_sims(SimStatus.SIM_SCHEDULED))
        creating = len(self.mgr.get_sims(SimStatus.SIM_CREATING))
        initializing = len(self.mgr.get_sims(SimStatus.SIM_INITIALIZING))
        total = requested + awaiting + scheduled + creating + initializing
        if total == 0:
            return
        if (self.handle_starting_sims_idx % self.handle_starting_sims_idx_interval == 0
                and _log.isEnabledFor(logging.DEBUG)):
            _log.debug("Starting %d sims (requested: %d, awaiting_scale_out: %d, scheduled: %d, "
                       "creating: %d, initializing: %d)", total, requested, awaiting, scheduled,
                       creating, initializing)


_pool = BaseMgr(TrainerConfig())
_pool.watchdog_thread.stop()
_pool.sims = _table()
_watchdog = Watchdog(_pool)  # driven by hand, never started
_ref_pool = _PyPool(_table())
_own_pool = BaseMgr(TrainerConfig())
_own_pool.watchdog_thread.stop()
_own_pool.sims = _table(_OwnStatus)
_own_ref = _PyPool(_table(_OwnStatus))
_ref_watchdog = _PyWatchdog(_ref_pool)
_D = SimStatus.SIM_CLIENT_DISCONNECTED


def _tick(wd):
    drive(wd._watchdog_handle_stale_sims())
    drive(wd._watchdog_handle_starting_sims())


def _statuses(sims):
    return [(k, v.get_status()) for k, v in sims.items()]


for _a, _b in ((_pool, _ref_pool), (_own_pool, _own_ref)):
    for _status in list(SimStatus) + [None]:
        assert same(_statuses(_a.get_sims(_status)), _statuses(_b.get_sims(_status)))
    assert same(_a.get_sims_ids(), _b.get_sims_ids())
    assert same(_a.get_sims_ids(_D, True), _b.get_sims_ids(_D, True))
_tick(_watchdog)
_tick(_ref_watchdog)
assert same(_statuses(_pool.sims), _statuses(_ref_pool.sims))
assert _watchdog.handle_starting_sims_idx == _ref_watchdog.handle_starting_sims_idx == 1


CASES = [
    ("fleetcore get_sims(disconnected) over 1,000", Call(_pool.get_sims, _D),
     Call(_ref_pool.get_sims, _D)),
    ("fleetcore get_sims_ids() over 1,000", _pool.get_sims_ids, _ref_pool.get_sims_ids),
    ("watchdog tick (stale + starting) over 1,000", Call(_tick, _watchdog),
     Call(_tick, _ref_watchdog)),
    ("fleetcore get_sims_ids() over 1,000 with own get_status", _own_pool.get_sims_ids,
     _own_ref.get_sims_ids),
]
