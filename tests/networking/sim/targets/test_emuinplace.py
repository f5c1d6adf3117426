"""The local simulator target: the configured address, warnings instead of actions."""
import logging
import socket

import pytest

from tarvo_core.config.runbook import TrainerConfig, TrainerConfigBase, TrainerTargetConfig
from tarvo_core.config.trainer_target_local import TrainerTargetLocalConfig
from tarvo_core.networking.sim.targets import emuinplace
from tarvo_core.networking.sim.targets.emuinplace import SimLocal
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.wiretools import is_port_opened


@pytest.fixture
def warnings_():
    got = []

    class Keep(logging.Handler):
        def emit(self, record):
            got.append((record.levelno, record.getMessage()))

    h = Keep()
    emuinplace.logger.addHandler(h)
    yield got
    emuinplace.logger.removeHandler(h)


def local_config(address):
    return TrainerConfig(target=TrainerTargetConfig(local=TrainerTargetLocalConfig(address=address)))


def test_construction():
    cfg = local_config("10.0.0.1:7000")
    t = SimLocal("sim-1", cfg, 8080.0)
    assert isinstance(t, SimStrategy)
    assert (t.id, t.port, t.config) == ("sim-1", 8080, cfg.target.local)
    assert type(t.port) is int and t.config is cfg.target.local
    assert t.get_status() is SimStatus.SIM_STARTED
    assert t.get_id() == "sim-1"
    assert SimLocal.ensure_is_available() is True
    with_default = SimLocal("sim-2", cfg, 1, TrainerConfigBase.model_validate({}))
    assert vars(with_default).keys() == vars(t).keys()


def test_status_written_without_set_status(monkeypatch):
    def refuse(self, status):
        raise AssertionError("set_status called")

    monkeypatch.setattr(SimStrategy, "set_status", refuse)
    t = SimLocal("s", local_config("h:1"), 1)
    assert t.get_status() is SimStatus.SIM_STARTED and t.get_status_ts() > 0


@pytest.mark.parametrize("args,name", [((None, 1), "id"), ((1, 1), "id"), (("s", "1"), "port")])
def test_bad_arguments(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        SimLocal(args[0], local_config("h:1"), args[1])


def test_address_follows_the_record():
    cfg = local_config("h:1")
    a, b = SimLocal("a", cfg, 5001), SimLocal("b", cfg, 5002)
    assert a.get_address() == b.get_address() == "h:1"
    cfg.target.local.address = "h:2"
    assert a.get_address() == "h:2" and a.port == 5001


def test_empty_record_fails_at_get_address():
    cfg = TrainerConfig(target=TrainerTargetConfig(local=TrainerTargetLocalConfig()))
    cfg.target.local = None
    t = SimLocal("a", cfg, 1)
    with pytest.raises(AttributeError):
        t.get_address()


def test_operations_only_warn(warnings_):
    t = SimLocal("a", local_config("h:1"), 1)
    t.set_status(SimStatus.SIM_CLIENT_CONNECTED)
    t.start()
    t.start(version="latest")
    t.start(version="2.1")
    t.stop()
    t.stop()
    t.print_logs()
    start = "Local environment - not starting the simulator, start it manually"
    stop = "Local environment - not stopping the simulator"
    assert warnings_ == [(logging.WARNING, m) for m in
                         [start] * 3 + [stop] * 2 + ["Local environment - logs are not available"]]
    assert t.get_status() is SimStatus.SIM_CLIENT_CONNECTED
    with pytest.raises(TypeError, match="Argument 'version'"):
        t.start(version=None)


def test_reports_a_simulator_run_by_hand():
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen()
        address = f"127.0.0.1:{srv.getsockname()[1]}"
        t = SimLocal("a", local_config(address), 1)
        assert t.get_address() == address
        assert is_port_opened(t.get_address())
