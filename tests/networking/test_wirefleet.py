"""The network manager's call surface and its run-wide operations, over fake managers and over
the real ones."""
import asyncio

import pytest

from poolfixtures import config, pools  # noqa: F401
from tarvo_core.networking import wirefleet
from tarvo_core.networking.status_enum import SimStatus as S
from tarvo_core.networking.wirefleet import NetworkMgr

ORDER = ["SimMgr", "RemoteSkillMgr", "RemotePerceptorMgr", "RemoteControllerMgr"]


class Watch:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def stop(self):
        self.log.append(("stop", self.name))


def fake(name, log, fail=()):
    class Mgr:
        sims = {}

        def __init__(self, config):
            self.config = config
            self.watchdog_thread = Watch(log, name)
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


def test_stop_all_asks_every_manager_then_raises(fakes):
    net, log = fakes(fail={"RemoteSkillMgr": ("stop_all",)})
    log.clear()
    with pytest.raises(RuntimeError, match="^RemoteSkillMgr$"):
        net.stop_all()
    assert log == [("stop_all", n) for n in ORDER]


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
