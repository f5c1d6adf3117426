"""A test target behind real loopback servers, and pools of it."""
import asyncio
import socket
import threading
from concurrent import futures

import grpc
import pytest

from tarvo_core.config.runbook import TrainerConfig, TrainerTargetConfig
from tarvo_core.config.trainer_target_local import TrainerTargetLocalConfig
from tarvo_core.networking.fleetcore import BaseMgr
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.singletons import metricchronicle as chronicle_mod


class Target(SimStrategy):
    """Answers at `ADDRESS` once started and not `hidden` (from `HIDDEN`). `FAIL` names the
    operations (start, get_status, stop) that raise."""

    ADDRESS = None
    HIDDEN = False
    FAIL = ()
    made = None  # list of every instance, set per test

    def __init__(self, id, config, port):
        super().__init__()
        self.id, self.config, self.port = id, config, port
        self.started, self.stops = [], 0
        self.hidden = self.HIDDEN
        self.fail = set(self.FAIL)
        self.live = False
        if self.made is not None:
            self.made.append(self)

    def start(self, version="latest"):
        self.started.append(version)
        if "start" in self.fail:
            raise RuntimeError("cannot start")
        self.live = True

    def stop(self):
        self.stops += 1
        if "stop" in self.fail:
            raise RuntimeError("cannot stop")

    def get_status(self):
        if "get_status" in self.fail:
            raise RuntimeError("no status")
        return super().get_status()

    def get_id(self):
        return self.id

    def get_address(self):
        if not self.live or self.hidden:
            return None
        return self.ADDRESS


def target_class(address, hidden=False, fail=(), made=None):
    return type("Target", (Target,), {"ADDRESS": address, "HIDDEN": hidden,
                                      "FAIL": tuple(fail), "made": made})


def config(protocol="grpc", sim_timeout=300, watchdog_timeout=600, kind="local"):
    if kind == "kubernetes_job":
        from tarvo_core.config.runbook import TrainerTargetKubernetesJobConfig
        cfg = TrainerConfig(target=TrainerTargetConfig(kubernetes_job=TrainerTargetKubernetesJobConfig()))
    else:
        cfg = TrainerConfig(target=TrainerTargetConfig(local=TrainerTargetLocalConfig(protocol=protocol)))
    cfg.target.config.sim_timeout = sim_timeout
    cfg.target.config.watchdog_timeout = watchdog_timeout
    return cfg


@pytest.fixture(scope="module")
def grpc_address():
    server = grpc.server(futures.ThreadPoolExecutor(2))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    yield f"127.0.0.1:{port}"
    server.stop(None)


@pytest.fixture(scope="module")
def tcp_address():
    """A listener that accepts and closes every connection."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)

    def serve():
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            conn.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield "127.0.0.1:%d" % s.getsockname()[1]
    s.shutdown(socket.SHUT_RDWR)
    s.close()
    t.join(5)


@pytest.fixture
def pools():
    """make(cfg=None, **target_kw) -> a pool of `Target`; their watchdogs are stopped after the
    test (each thread ends after its current sleep)."""
    made = []

    def make(cfg=None, cls=BaseMgr, **kw):
        pool = cls(cfg or config())
        if kw:
            pool.resource_cls = target_class(**kw)
        made.append(pool)
        return pool

    yield make
    for p in made:
        p.watchdog_thread.stop()


@pytest.fixture
def events(monkeypatch):
    """The pool's telemetry events as (category_sub, data), category checked."""
    seen = []

    def sink(category, category_sub, data):
        assert category == "resource-mgr"
        seen.append((category_sub, data))

    monkeypatch.setattr(chronicle_mod.metricchronicle, "sink", sink, raising=False)
    return seen


@pytest.fixture
def fast_polls(monkeypatch):
    """Readiness polls one hundredth of a second apart instead of one second."""
    real = asyncio.sleep

    def sleep(delay, *a, **kw):
        return real(0.01 if delay == 1 else delay, *a, **kw)

    monkeypatch.setattr(asyncio, "sleep", sleep)
