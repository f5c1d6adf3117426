"""The resource pool against real loopback servers: creation, readiness, re-use, look-up, status,
stop and state."""
import asyncio
import hashlib
import json
import re
import threading
import time
import uuid

import pytest

from poolfixtures import (Target, config, events, fast_polls, grpc_address, pools,  # noqa: F401
                          target_class, tcp_address)
from tarvo_core.networking import fleetcore, wiretools
from tarvo_core.networking.fleetcore import BaseMgr
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.watchdog import Watchdog

LOGGER = "tarvo_core.networking.fleetcore"
S = SimStatus
ABSTRACT = ("SimMgr is an abstract class, please implement the sim_create_client method in the "
            "derived class")


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


def table(pool, *statuses, cls=Target):
    """Fills the pool with targets in the given statuses; returns their ids."""
    ids = []
    for i, st in enumerate(statuses):
        t = cls(f"sim-{i}", pool.config, 1000 + i)
        t.set_status(st)
        pool.sims[f"sim-{i}"] = t
        ids.append(f"sim-{i}")
    return ids


# ---- construction -----------------------------------------------------------------------------

def test_construction(pools, logs):
    cfg = config(watchdog_timeout=42)
    pool = pools(cfg)
    assert list(vars(pool)) == ["_is_ready", "config", "sims", "watchdog_thread", "resource_name",
                                "event_loop", "resource_cls"]
    assert pool.config is cfg and pool.sims == {} and pool.resource_cls is None
    assert pool.resource_name == "sim" and pool.is_ready() is True
    wd = pool.watchdog_thread
    assert type(wd) is Watchdog and wd.mgr is pool and wd.is_alive() and wd.daemon
    assert (wd.timeout, wd.interval) == (42, 0.5)
    assert isinstance(pool.event_loop, asyncio.AbstractEventLoop)
    assert "SimMgr is ready" in logs("DEBUG")
    assert type(BaseMgr) is type and BaseMgr.__bases__ == (object,)
    assert BaseMgr.sim_create_client.__isabstractmethod__ is True
    assert not hasattr(BaseMgr, "__abstractmethods__")
    with pytest.raises(TypeError):
        BaseMgr()


def test_generate_sim_id(pools, monkeypatch):
    pool = pools()
    assert re.fullmatch(r"sim-[0-9a-f]{10}", pool.generate_sim_id())
    fixed = uuid.UUID("12345678123456781234567812345678")
    monkeypatch.setattr(uuid, "uuid4", lambda: fixed)
    pool.resource_name = "ctrl"
    want = hashlib.md5(fixed.hex.encode()).hexdigest()[:10]
    assert pool.generate_sim_id() == "ctrl-" + want and pool.sims == {}


async def test_free_port(pools, monkeypatch):
    port = await pools().get_free_port()
    assert type(port) is int and 0 < port < 65536

    def refuse():
        raise AssertionError("wiretools called")

    monkeypatch.setattr(wiretools, "get_free_port", refuse)
    job = pools(config(kind="kubernetes_job"))
    assert [await job.get_free_port() for _ in range(2)] == [1337, 1337]


# ---- look-up and listings ---------------------------------------------------------------------

@pytest.mark.parametrize("args,want", [
    ((), ["sim-0", "sim-1", "sim-3"]),
    ((None, True), ["sim-0", "sim-1", "sim-3"]),
    ((S.SIM_STOPPING,), ["sim-2"]),
    ((S.SIM_STOPPING, True), ["sim-0", "sim-1", "sim-3"]),
    ((S.SIM_STARTED, True), ["sim-1", "sim-2"]),
    ((S.SIM_STARTED,), ["sim-0", "sim-3"]),
    ((S.SIM_STARTED, 1), ["sim-1", "sim-2"]),
    ((S.SIM_STOPPED,), []),
])
def test_get_sims_ids(pools, args, want):
    pool = pools()
    table(pool, S.SIM_STARTED, S.SIM_CLIENT_DISCONNECTED, S.SIM_STOPPING, S.SIM_STARTED)
    assert pool.get_sims_ids(*args) == want


def test_get_sims(pools):
    pool = pools()
    assert pool.get_sims() is pool.sims and pool.get_sims_ids() == []
    ids = table(pool, S.SIM_STARTED, S.SIM_STOPPING, S.SIM_STARTED)
    started = pool.get_sims(S.SIM_STARTED)
    assert list(started) == [ids[0], ids[2]] and started[ids[0]] is pool.sims[ids[0]]
    pool.get_sims()["extra"] = Target("extra", None, 1)
    assert "extra" in pool.sims and "extra" not in started
    started.clear()
    assert len(pool.sims) == 4


def test_listings_honour_every_get_status(pools, monkeypatch):
    class Plain(SimStrategy):
        pass

    class Own(SimStrategy):
        def get_status(self):
            return S.SIM_STOPPED

    pool = pools()
    ids = table(pool, S.SIM_STARTED, S.SIM_STARTED, S.SIM_STARTED, cls=lambda *a: Plain())
    pool.sims[ids[0]].get_status = lambda: S.SIM_STOPPING
    pool.sims["own"] = Own()
    assert pool.get_sims_ids() == [ids[1], ids[2], "own"]
    assert list(pool.get_sims(S.SIM_STOPPED)) == ["own"]
    monkeypatch.setattr(SimStrategy, "get_status", lambda self: S.SIM_CREATING)
    assert list(pool.get_sims(S.SIM_CREATING)) == [ids[1], ids[2]]
    del pool.sims[ids[1]]._status
    monkeypatch.undo()
    with pytest.raises(AttributeError, match="_status"):
        pool.get_sims_ids()


def test_listings_compare_statuses_with_eq(pools):
    class Named:
        """A status of its own that equals the member of the same name."""
        def __init__(self, name):
            self.name = name

        def __eq__(self, other):
            return getattr(other, "name", None) == self.name

        __hash__ = None

    class Odd(SimStrategy):
        def get_status(self):
            return self.odd

    pool = pools()
    ids = table(pool, S.SIM_STARTED, S.SIM_STOPPING)
    for key, name in (("named-started", "SIM_STARTED"), ("named-stopping", "SIM_STOPPING")):
        pool.sims[key] = Odd()
        pool.sims[key].odd = Named(name)
    assert list(pool.get_sims(S.SIM_STARTED)) == [ids[0], "named-started"]
    assert pool.get_sims_ids() == [ids[0], "named-started"]
    assert pool.get_sims_ids(S.SIM_STOPPING) == [ids[1], "named-stopping"]


def test_lookup_of_unknown_id(pools, logs):
    pool = pools()
    with pytest.raises(KeyError):
        pool.get_sim("nope")
    with pytest.raises(Exception, match=r"^Sim 'nope' not found$") as info:
        pool._get_sim("nope")
    assert type(info.value) is Exception
    assert pool.sim_get_address("nope") is None
    assert pool.sim_get_status("nope") is None
    assert pool.sim_get_status_ts("nope") is None
    assert pool.sim_set_status("nope", S.SIM_STARTED) is None
    assert logs("ERROR") == [
        "[nope] Error getting sim address: Sim 'nope' not found",
        "[nope] Error getting sim status: Sim 'nope' not found",
        "[nope] Error getting sim status ts: Sim 'nope' not found",
        "[nope] Error setting sim status: Sim 'nope' not found",
    ]


def test_one_resource_operations(pools, logs):
    pool = pools()
    pool.resource_name = "ctrl"
    [i] = table(pool, S.SIM_STARTED)
    t = pool.sims[i]
    t.live, t.ADDRESS = True, "h:1"
    assert pool.get_sim(i) is t and pool._get_sim(i) is t
    assert pool.sim_get_address(i) == "h:1"
    assert pool.sim_get_status(i) is S.SIM_STARTED
    assert pool.sim_get_status_ts(i) == t._status_ts
    assert pool.sim_set_status(i, S.SIM_CLIENT_CONNECTED) is None
    assert t.get_status() is S.SIM_CLIENT_CONNECTED
    t.ADDRESS = 7
    assert pool.sim_get_address(i) is None
    t.fail = {"get_status"}
    assert pool.sim_get_status(i) is None
    t.get_status_ts = t.set_status = None
    assert pool.sim_get_status_ts(i) is None and pool.sim_set_status(i, S.SIM_STARTED) is None
    assert logs("ERROR") == [
        f"[{i}] Error getting sim address: Expected str, got int",
        f"[{i}] Error getting ctrl status: no status",
        f"[{i}] Error getting ctrl status ts: 'NoneType' object is not callable",
        f"[{i}] Error setting ctrl status: 'NoneType' object is not callable",
    ]


@pytest.mark.parametrize("call,name", [
    (lambda p: p.sim_get_address(1), "sim_id"),
    (lambda p: p.sim_set_status(None, S.SIM_STARTED), "sim_id"),
    (lambda p: p.sim_stop(b"x"), "sim_id"),
    (lambda p: p.create(version=None), "version"),
    (lambda p: p.create_with_client(protocol=1), "protocol"),
    (lambda p: p.create_with_client(sim_name=1), "sim_name"),
    (lambda p: p.create_with_client(version=1.0), "version"),
    (lambda p: p.sim_create_client(protocol=None), "protocol"),
    (lambda p: p.sim_create_client(sim_id=1), "sim_id"),
    (lambda p: p.sim_create_client(sim_name=1), "sim_name"),
    (lambda p: p.wait_sim_ready("x", "3"), "timeout"),
])
def test_argument_types(pools, call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        call(pools())


# ---- creation and readiness -------------------------------------------------------------------

async def test_create_on_empty_pool(pools, events, logs, grpc_address):
    pool = pools(address=grpc_address)
    sim_id = await pool.create(version="v3")
    t = pool.sims[sim_id]
    assert list(pool.sims) == [sim_id] and t.started == ["v3"] and t.get_status() is S.SIM_STARTED
    assert t.is_port_opened is True and t.is_connection_available is True
    assert [sub for sub, _ in events] == ["create-request", "create-new"]
    assert events[0][1] == {"resource_name": "sim", "existing_sims_count": 0,
                            "existing_sims_states": {}}
    new = events[1][1]
    assert list(new) == ["sim_id", "port", "address", "total_sims"]
    assert new == {"sim_id": sim_id, "port": t.port, "address": grpc_address, "total_sims": 1}
    assert logs("INFO") == [
        "Creating sim",
        f"[{sim_id}] Starting sim (strategy: TrainerTargetEnum.LOCAL)",
        f"[{sim_id}] Awaiting sim to be ready",
        f"[{sim_id}] Awaiting sim (1/300) - (status: SimStatus.SIM_INITIALIZING, address: "
        f"{grpc_address}, port: True, is grpc open: True)",
    ]
    assert f"[{sim_id}] sim Ready" in logs("DEBUG")


@pytest.mark.parametrize("protocol,address", [("grpc", "grpc_address"), ("http", "tcp_address")])
async def test_readiness_after_address_appears(pools, logs, fast_polls, protocol, address,
                                               request, monkeypatch):
    address = request.getfixturevalue(address)
    port_probes = []
    real = wiretools.is_port_opened
    monkeypatch.setattr(wiretools, "is_port_opened",
                        lambda a: port_probes.append(a) or real(a))
    made = []
    pool = pools(config(protocol=protocol, sim_timeout=5), address=address, hidden=True,
                 made=made)
    task = asyncio.create_task(pool.create())
    while not any("(1/5)" in line for line in logs()):
        await asyncio.sleep(0.001)
    made[0].hidden = False
    sim_id = await task
    polls = [line for line in logs("INFO") if "Awaiting sim (" in line]
    assert polls == [
        f"[{sim_id}] Awaiting sim (1/5) - (status: SimStatus.SIM_INITIALIZING, address: None, "
        f"port: False, is {protocol} open: False)",
        f"[{sim_id}] Awaiting sim (2/5) - (status: SimStatus.SIM_INITIALIZING, address: "
        f"{address}, port: True, is {protocol} open: True)"]
    assert port_probes == [address] and logs("ERROR") == []
    # Cached: a later wait probes nothing again.
    await pool.wait_sim_ready(sim_id, 1)
    assert port_probes == [address]


async def test_port_open_protocol_not(pools, logs, fast_polls, monkeypatch, tcp_address):
    from tarvo_core.networking import grpc as tgrpc
    calls = {"port": 0, "grpc": 0}
    real = wiretools.is_port_opened
    monkeypatch.setattr(wiretools, "is_port_opened",
                        lambda a: calls.__setitem__("port", calls["port"] + 1) or real(a))
    monkeypatch.setattr(tgrpc, "is_channel_available",
                        lambda a: calls.__setitem__("grpc", calls["grpc"] + 1) or False)
    pool = pools(address=tcp_address)
    [i] = table(pool, S.SIM_INITIALIZING, cls=pool.resource_cls)
    pool.sims[i].live = True
    with pytest.raises(Exception, match=rf"^\[{i}\] Timeout waiting for sim to be ready$"):
        await pool.wait_sim_ready(i, 3)
    assert calls == {"port": 1, "grpc": 3}
    assert logs("ERROR") == [f"[{i}] Timeout waiting for sim to be ready"]


@pytest.mark.parametrize("protocol", ["redis-stream", "GRPC"])
async def test_unknown_protocol_times_out_and_stops(pools, events, logs, fast_polls, protocol,
                                                     grpc_address):
    made = []
    pool = pools(config(protocol=protocol, sim_timeout=2), address=grpc_address, made=made)
    with pytest.raises(Exception, match=r"Timeout waiting for sim to be ready") as info:
        await pool.create()
    assert type(info.value) is Exception
    [t] = made
    assert pool.sims == {} and t.stops == 1 and t.get_status() is S.SIM_STOPPING
    assert logs("ERROR") == [
        f"[{t.id}] Error checking if protocol is available: Unknown protocol: {protocol}",
        f"[{t.id}] Error checking if protocol is available: Unknown protocol: {protocol}",
        f"[{t.id}] Timeout waiting for sim to be ready",
    ]
    assert [sub for sub, _ in events] == ["create-request", "sim-stop"]


async def test_wait_with_no_polls(pools, logs):
    pool = pools()
    [i] = table(pool, S.SIM_INITIALIZING)
    for polls in (0, -3):
        with pytest.raises(Exception, match=rf"^\[{i}\] Timeout waiting for sim to be ready$"):
            await pool.wait_sim_ready(i, polls)
    assert not [line for line in logs() if "Awaiting" in line]


@pytest.mark.parametrize("status", [S.SIM_STOPPING, S.SIM_STOPPED, None])
async def test_wait_ends_for_a_stopped_resource(pools, logs, status):
    pool = pools()
    pool.resource_name = "ctrl"
    [i] = table(pool, S.SIM_INITIALIZING)
    if status is None:
        del pool.sims[i]
    else:
        pool.sims[i].set_status(status)
    assert await pool.wait_sim_ready(i, 300) is None
    assert logs()[1:] == [f"[{i}] ctrl stopped, stopping to wait for sim to be ready"]


async def test_resource_stopped_while_waited_for(pools, events, logs, fast_polls):
    made = []
    pool = pools(config(sim_timeout=300), address=None, made=made)
    task = asyncio.create_task(pool.create())
    while not any("Awaiting sim (2/300)" in line for line in logs()):
        await asyncio.sleep(0.005)
    [t] = made
    await pool.sim_stop(t.id)
    with pytest.raises(Exception, match=rf"^\[{t.id}\] sim stopped before it was ready$"):
        await task
    assert t.stops == 1 and pool.sims == {} and t.get_status() is S.SIM_STOPPING
    assert [sub for sub, _ in events] == ["create-request", "sim-stop"]
    assert logs("ERROR") == []


async def test_resource_stopping_itself_while_starting(pools, events, grpc_address):
    made = []
    pool = pools(address=grpc_address, made=made)
    pool.resource_cls.start = lambda self, version="latest": self.set_status(S.SIM_STOPPED)
    pool.resource_cls.get_status = lambda self: (
        S.SIM_STOPPED if self._status is S.SIM_INITIALIZING else self._status)
    with pytest.raises(Exception, match=r"sim stopped before it was ready"):
        await pool.create()
    assert made[0].stops == 1 and pool.sims == {}
    assert "create-new" not in [sub for sub, _ in events]


async def test_start_failure_stops_the_new_resource(pools, events, logs):
    made = []
    pool = pools(address=None, fail=["start"], made=made)
    with pytest.raises(RuntimeError, match="^cannot start$"):
        await pool.create()
    [t] = made
    assert pool.sims == {} and t.stops == 1 and t.started == ["latest"]
    assert [sub for sub, _ in events] == ["create-request", "sim-stop"]
    assert logs("INFO")[-1] == f"[{t.id}] Stopping sim"


@pytest.mark.parametrize("setup,error", [
    (lambda p: None, "'NoneType' object is not callable"),
    (lambda p: setattr(p, "resource_cls", lambda *a: 1 / 0), "division by zero"),
    (lambda p: setattr(p.config.target, "local", None), "No compute type specified"),
])
async def test_creation_failing_before_the_table(pools, events, setup, error):
    pool = pools()
    setup(pool)
    with pytest.raises(Exception, match=error):
        await pool.create()
    assert pool.sims == {} and [sub for sub, _ in events] == ["create-request"]


async def test_reuse_of_disconnected(pools, events, logs):
    made = []
    pool = pools(address=None, made=made)
    ids = table(pool, S.SIM_STARTED, S.SIM_CLIENT_DISCONNECTED, S.SIM_CLIENT_DISCONNECTED,
                cls=pool.resource_cls)
    pool.sims[ids[1]].live, pool.sims[ids[1]].ADDRESS = True, "h:9"
    assert await pool.create() == ids[1]
    assert await pool.create(version="other") == ids[1]
    assert all(not t.started for t in made)
    assert pool.sims[ids[1]].get_status() is S.SIM_CLIENT_DISCONNECTED
    states = {ids[0]: "SIM_STARTED", ids[1]: "SIM_CLIENT_DISCONNECTED",
              ids[2]: "SIM_CLIENT_DISCONNECTED"}
    assert events[:2] == [
        ("create-request", {"resource_name": "sim", "existing_sims_count": 3,
                            "existing_sims_states": states}),
        ("create-reuse", {"sim_id": ids[1], "reused_from_status": "SIM_CLIENT_DISCONNECTED",
                          "sim_address": "h:9", "all_sims_states": states}),
    ]
    assert list(events[1][1]) == ["sim_id", "reused_from_status", "sim_address",
                                  "all_sims_states"]
    assert logs("DEBUG").count(f"[{ids[1]}] Reusing sim") == 2


async def test_get_status_failure_propagates_from_create(pools):
    pool = pools(address=None)
    [i] = table(pool, S.SIM_STARTED, cls=pool.resource_cls)
    pool.sims[i].fail = {"get_status"}
    with pytest.raises(RuntimeError, match="no status"):
        await pool.create()


async def test_create_with_client(pools, grpc_address):
    made = []
    pool = pools(address=grpc_address, made=made)
    with pytest.raises(NotImplementedError, match=f"^{ABSTRACT}$"):
        await pool.create_with_client()
    [t] = made
    assert pool.sims == {t.id: t} and t.get_status() is S.SIM_STARTED

    class Client:
        inits = 0

        async def init(self):
            Client.inits += 1

    class Mgr(BaseMgr):
        def sim_create_client(self, *args):
            self.args = args
            self.sim_set_status(args[1], S.SIM_CLIENT_CONNECTED)
            return Client()

    mgr = pools(cls=Mgr, address=grpc_address, made=made)
    sim_id, client = await mgr.create_with_client()
    assert isinstance(client, Client) and Client.inits == 1
    assert mgr.args == ("grpc", sim_id, None, {}, "latest")
    sim_id2, _ = await mgr.create_with_client("http", "name", "url", "v9")
    assert mgr.args == ("http", sim_id2, "name", "url", "v9") and made[-1].started == ["v9"]
    with pytest.raises(NotImplementedError, match=f"^{ABSTRACT}$"):
        pool.sim_create_client()


# ---- stopping ---------------------------------------------------------------------------------

async def test_sim_stop(pools, events, logs):
    pool = pools()
    ids = table(pool, S.SIM_STARTED, S.SIM_STARTED)
    t = pool.sims[ids[0]]
    assert await pool.sim_stop(ids[0]) is None
    assert list(pool.sims) == [ids[1]] and t.stops == 1 and t.get_status() is S.SIM_STOPPING
    await pool.sim_stop(ids[0])
    assert t.stops == 1
    assert events == [
        ("sim-stop", {"sim_id": ids[0], "resource_name": "sim", "remaining_sims": 1}),
        ("sim-stop", {"sim_id": ids[0], "resource_name": "sim", "remaining_sims": 0}),
    ]
    assert logs("INFO") == [f"[{ids[0]}] Stopping sim"] * 2
    assert logs("ERROR") == [f"[{ids[0]}] Error setting sim status: Sim '{ids[0]}' not found",
                             f"[{ids[0]}] Error stopping sim: Sim '{ids[0]}' not found"]


async def test_sim_stop_with_failing_stop(pools, logs):
    pool = pools()
    [i] = table(pool, S.SIM_STARTED)
    pool.sims[i].fail = {"stop"}
    t = pool.sims[i]
    assert await pool.sim_stop(i) is None
    assert pool.sims == {} and t.stops == 1
    assert logs("ERROR") == [f"[{i}] Error stopping sim: cannot stop"]


async def test_stop_all(pools, events, logs):
    pool = pools()
    ids = table(pool, S.SIM_STARTED, S.SIM_STOPPING, S.SIM_CLIENT_CONNECTED, S.SIM_REQUESTED)
    order = []

    def stopper(sim_id):
        def stop():
            order.append(sim_id)
            if sim_id == ids[2]:
                raise RuntimeError("x")
        return stop

    for i in ids:
        pool.sims[i].stop = stopper(i)
    await pool.stop_all()
    assert order == [ids[0], ids[2], ids[3]] and list(pool.sims) == [ids[1]]
    assert events[0] == ("stop-all", {
        "resource_name": "sim", "sim_ids_to_stop": [ids[0], ids[2], ids[3]],
        "sim_states": {ids[0]: "SIM_STARTED", ids[2]: "SIM_CLIENT_CONNECTED",
                       ids[3]: "SIM_REQUESTED"}})
    assert [sub for sub, _ in events[1:]] == ["sim-stop"] * 3
    assert logs("ERROR") == [f"[{ids[2]}] Error stopping sim: x"]
    assert logs("DEBUG")[1:3] == [
        "Stopping all sim", "- Note: do not interrupt this, or you will have to clean the sim manually"]


async def test_stop_all_and_set_all_on_empty_pool(pools, events, logs):
    pool = pools()
    await pool.stop_all()
    await pool.sim_set_status_all(S.SIM_CLIENT_DISCONNECTED)
    assert events == [("stop-all", {"resource_name": "sim", "sim_ids_to_stop": [],
                                    "sim_states": {}})]
    assert logs()[-1] == "Setting status of all sim to SimStatus.SIM_CLIENT_DISCONNECTED"


async def test_stop_all_status_failure_stops_nothing(pools):
    pool = pools()
    ids = table(pool, S.SIM_STARTED, S.SIM_STARTED)
    pool.sims[ids[1]].fail = {"get_status"}
    with pytest.raises(RuntimeError):
        await pool.stop_all()
    assert len(pool.sims) == 2 and all(t.stops == 0 for t in pool.sims.values())


async def test_sim_set_status_all(pools, logs):
    pool = pools()
    ids = table(pool, S.SIM_STARTED, S.SIM_STOPPING, S.SIM_CLIENT_CONNECTED, S.SIM_STARTED)
    pool.sims[ids[2]].set_status = None
    await pool.sim_set_status_all(S.SIM_CLIENT_DISCONNECTED)
    assert [pool.sims[i].get_status() for i in ids] == [
        S.SIM_CLIENT_DISCONNECTED, S.SIM_STOPPING, S.SIM_CLIENT_CONNECTED,
        S.SIM_CLIENT_DISCONNECTED]
    assert logs("ERROR") == [f"[{ids[2]}] Error setting sim status: 'NoneType' object is not callable"]


# ---- state and errors -------------------------------------------------------------------------

def test_state_pair(pools):
    pool = pools(config(watchdog_timeout=77))
    ids = table(pool, S.SIM_STARTED)
    state = pool.get_state()
    assert list(state) == ["sims", "watchdog", "config", "_is_ready"]
    assert state["sims"] is pool.sims and state["_is_ready"] is True
    assert state["watchdog"] == {"timeout": 77, "interval": 0.5}
    assert state["config"] == pool.config.model_dump()
    other = pools()
    wd, cfg = other.watchdog_thread, other.config
    other.set_state(state)
    assert other.sims is pool.sims and other._is_ready is True
    assert other.watchdog_thread is wd and other.config is cfg and list(other.sims) == ids


def test_handle_exception(pools):
    pool = pools()
    with pytest.raises(Exception, match=r"^\[unknown\] boom$") as info:
        pool.handle_exception(ValueError("boom"))
    assert type(info.value) is Exception

    class Holder:
        handle_exception = BaseMgr.handle_exception

    h = Holder()
    h.id, h.sim = "r-1", Target("r-1", None, 1)
    with pytest.raises(Exception, match=r"^\[r-1\] bad$"):
        h.handle_exception("bad")
    assert h.sim.stops == 1


# ---- telemetry through the historian ----------------------------------------------------------

def test_telemetry_reaches_the_broker(pools, mqtt_broker, grpc_address, monkeypatch):
    import paho.mqtt.client as mqtt
    import queue
    from tarvo_core.singletons import metricchronicle as chronicle_mod
    from tarvo_core.singletons.metricchronicle import TelemetryHistorian
    from tarvo_core.utils.singleton import SingletonMeta

    host, port = mqtt_broker
    cls = SingletonMeta("Historian", (TelemetryHistorian,),
                        {"_items": queue.Queue(), "_connect_timeout_s": 5.0})
    h = cls()
    monkeypatch.setattr(chronicle_mod, "metricchronicle", h)
    got, ready = [], threading.Event()
    sub = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
    sub.on_connect = lambda c, u, f, rc, p: c.subscribe("t/pool")
    sub.on_subscribe = lambda *a: ready.set()
    sub.on_message = lambda c, u, m: got.extend(json.loads(json.loads(m.payload)["data"]))
    sub.connect(host, port)
    sub.loop_start()
    try:
        assert ready.wait(10)
        h.enable("run-7", f"mqtt://{host}:{port}", topic="t/pool")
        pool = pools(address=grpc_address)
        sim_id = asyncio.run(pool.create())
        asyncio.run(pool.sim_stop(sim_id))
        deadline = time.monotonic() + 15
        while len(got) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [(e["run_id"], e["category"], e["category_sub"]) for e in got] == [
            ("run-7", "resource-mgr", "create-request"), ("run-7", "resource-mgr", "create-new"),
            ("run-7", "resource-mgr", "sim-stop")]
        assert list(got[1]["data"]) == ["sim_id", "port", "address", "total_sims"]
        assert got[2]["data"] == {"sim_id": sim_id, "resource_name": "sim", "remaining_sims": 0}
    finally:
        sub.disconnect()
        sub.loop_stop()
        if h._client is not None:
            h._client.disconnect()
            h._client.loop_stop()


# ---- the pool shared with its watchdog thread -------------------------------------------------

async def test_watchdog_beside_the_loop(pools, logs, log_lines, tcp_address):
    wd_logs = log_lines("tarvo_core.networking.watchdog")
    made = []
    pool = pools(config(protocol="http", watchdog_timeout=0), address=tcp_address, made=made)
    pool.watchdog_thread.interval = 0.001
    await asyncio.sleep(0.6)  # the first sleep, of the default interval, is over
    kept = []
    for n in range(200):
        sim_id = await pool.create()
        pool.get_sims_ids()
        pool.get_sims(S.SIM_STARTED)
        if n % 3 == 0:
            pool.sim_set_status(sim_id, S.SIM_CLIENT_DISCONNECTED)
        elif n % 3 == 1:
            await pool.sim_stop(sim_id)
        else:
            kept.append(sim_id)
        await asyncio.sleep(0.001)
    deadline = time.monotonic() + 10
    while pool.get_sims(S.SIM_CLIENT_DISCONNECTED) and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert list(pool.sims) == [i for i in kept if i in pool.sims] and len(pool.sims) >= 1
    await pool.stop_all()
    assert pool.sims == {} and len(made) >= 100
    assert [t.stops for t in made] == [1] * len(made)
    assert not [line for line in wd_logs() if line.startswith("Error in watchdog thread")]
    assert any(line.endswith("] is stale, stopping it") for line in wd_logs())


def test_two_stoppers_of_one_id(pools, logs):
    pool = pools()
    [i] = table(pool, S.SIM_CLIENT_DISCONNECTED)
    t = pool.sims[i]
    inside, release = threading.Event(), threading.Event()

    def slow_stop():
        t.stops += 1
        inside.set()
        release.wait(5)

    t.stop = slow_stop
    other = threading.Thread(target=lambda: asyncio.run(pool.sim_stop(i)))
    other.start()
    try:
        assert inside.wait(5)
        asyncio.run(pool.sim_stop(i))  # finds the entry gone
    finally:
        release.set()
        other.join(5)
    assert t.stops == 1 and pool.sims == {} and t.get_status() is S.SIM_STOPPING
    assert logs("ERROR") == [f"[{i}] Error setting sim status: Sim '{i}' not found",
                             f"[{i}] Error stopping sim: Sim '{i}' not found"]


async def test_local_target(pools, events, log_lines, grpc_address):
    from tarvo_core.config.trainer_target_local import TrainerTargetLocalConfig
    from tarvo_core.networking.sim.targets.emuinplace import SimLocal

    target_logs = log_lines("tarvo_core.networking.sim.targets.emuinplace")
    cfg = config()
    cfg.target.local = TrainerTargetLocalConfig(address=grpc_address)
    pool = pools(cfg)
    pool.resource_cls = SimLocal
    sim_id = await pool.create()
    t = pool.sims[sim_id]
    assert type(t) is SimLocal and t.get_status() is S.SIM_STARTED
    assert events[-1][1]["address"] == grpc_address
    pool.sim_set_status(sim_id, S.SIM_CLIENT_DISCONNECTED)
    assert await pool.create() == sim_id
    await pool.stop_all()
    assert pool.sims == {}
    assert target_logs("WARNING") == [
        "Local environment - not starting the simulator, start it manually",
        "Local environment - not stopping the simulator"]
