"""The network manager's call surface and its run-wide operations, over fake managers and over
the real ones."""
import asyncio
import functools
import types

import pytest

from poolfixtures import config, pools  # noqa: F401
from tarvo_core.networking import wirefleet
from tarvo_core.networking.status_enum import SimStatus as S
from tarvo_core.networking.wirefleet import NetworkMgr

ORDER = ["SimMgr", "RemoteSkillMgr", "RemotePerceptorMgr", "RemoteControllerMgr"]


class Watch:
    def __init__(self, log, name, fail):
        self.log, self.name, self.fail = log, name, fail

    def stop(self):
        self.log.append(("stop", self.name))
        if "stop" in self.fail:
            raise RuntimeError(self.name)


def fake(name, log, fail=()):
    class Mgr:
        sims = {}

        def __init__(self, config):
            self.config = config
            self.watchdog_thread = Watch(log, name, fail)
            log.append(("init", name))

        def get_sims(self, *args, **kw):
            return (name, args, kw)

        async def stop_all(self):
            log.append(("stop_all", name))
            if "stop_all" in fail:
                raise RuntimeError(name)
            return name

        def sim_set_status_all(self, status):
            log.append(("status", name, status))
            if "status" in fail:
                raise RuntimeError(name)

    Mgr.__name__ = name
    return Mgr


@pytest.fixture
def fakes(monkeypatch):
    """fakes(fail={class: ops}) -> (NetworkMgr over fake managers, call log)."""
    def make(fail=None):
        log = []
        for name in ORDER:
            monkeypatch.setattr(wirefleet, name, fake(name, log, (fail or {}).get(name, ())))
        return NetworkMgr("cfg"), log
    return make


def test_construction_and_surface(fakes):
    net, log = fakes()
    assert log == [("init", n) for n in ORDER]
    assert [net.emufleet.config, net.steerfleet.config] == ["cfg", "cfg"]
    assert net.call_emufleet("get_sims", 1, 2, status="x") == ("SimMgr", (1, 2), {"status": "x"})
    assert net.call_steerfleet("stop_all") == "RemoteControllerMgr"  # coroutine run to its value
    with pytest.raises(TypeError, match="not callable"):
        net.call_sensingfleet("sims")
    assert net.call_emufleet(method_name="get_sims", status="y") == ("SimMgr", (), {"status": "y"})

    async def add(a, b=0):
        return a + b
    # Coroutine functions behind a method or a partial are run to completion too.
    assert net._call_method(functools.partial(add, 1), b=2) == 3
    assert net._call_method(types.MethodType(add, 5)) == 5
    pending = net._call_method(lambda: add(1))  # a plain function: its result as it is
    assert asyncio.iscoroutine(pending)
    pending.close()


@pytest.mark.parametrize("call, cls", [
    ("call_emufleet", "SimMgr"), ("call_remote_skill_mgr", "RemoteSkillMgr"),
    ("call_sensingfleet", "RemotePerceptorMgr"), ("call_steerfleet", "RemoteControllerMgr"),
])
def test_missing_method(fakes, call, cls):
    net, _ = fakes()
    with pytest.raises(ValueError, match=f"^Method nope does not exist on {cls}$"):
        getattr(net, call)("nope")
    with pytest.raises(TypeError, match="method_name"):
        getattr(net, call)(b"get_sims")


def test_run_wide_operations(fakes):
    net, log = fakes()
    log.clear()
    net.set_status_all(S.SIM_CLIENT_DISCONNECTED)
    net.stop_all()
    net.stop_watchdogs()
    net.stop_watchdogs()
    assert log == ([("status", n, S.SIM_CLIENT_DISCONNECTED) for n in ORDER] +
                   [("stop_all", n) for n in ORDER] + [("stop", n) for n in ORDER] * 2)


@pytest.mark.parametrize("op, fail, asked", [
    ("stop_all", "stop_all", ORDER),
    ("stop_watchdogs", "stop", ORDER),
    ("set_status_all", "status", ORDER[:2]),  # stops at the first failing manager
])
def test_first_failure_raised(fakes, op, fail, asked):
    net, log = fakes(fail={"RemoteSkillMgr": (fail,), "RemotePerceptorMgr": (fail,)})
    log.clear()
    args = (S.SIM_STOPPED,) if op == "set_status_all" else ()
    with pytest.raises(RuntimeError, match="^RemoteSkillMgr$"):
        getattr(net, op)(*args)
    assert [entry[1] for entry in log] == asked


def test_real_managers(pools):
    net = NetworkMgr(config())
    try:
        assert [type(getattr(net, f)).__name__ for f in
                ("emufleet", "remote_skill_mgr", "sensingfleet", "steerfleet")] == ORDER
        assert net.steerfleet.resource_name == "remote-controller"
        assert net.remote_skill_mgr.resource_name == "remote-skill"
        assert net.call_emufleet("get_sims") is net.emufleet.sims
        assert net.call_emufleet("stop_all") is None
        net.set_status_all(S.SIM_CLIENT_DISCONNECTED)

        async def inside_loop():
            return net.call_steerfleet("get_sims_ids")
        assert asyncio.run(inside_loop()) == []
    finally:
        net.stop_watchdogs()
    threads = [getattr(net, f).watchdog_thread for f in
               ("emufleet", "remote_skill_mgr", "sensingfleet", "steerfleet")]
    for t in threads:
        t.join(5)
        assert not t.is_alive()
