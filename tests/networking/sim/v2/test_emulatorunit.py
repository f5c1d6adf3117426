"""SimComponent: address and launch paths, the simulator operations, close; launch helpers."""
import asyncio
import logging
import re
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testkit import free_port, taken_draw  # noqa: E402
from simfixtures import DemoSim  # noqa: E402
from tarvo_core.networking.sim import client as client_mod  # noqa: E402
from tarvo_core.networking.sim.server import GrpcServer  # noqa: E402
from tarvo_core.networking.sim.v2 import emulatorunit  # noqa: E402
from tarvo_core.utils import docker as docker_mod  # noqa: E402

SimComponent = emulatorunit.SimComponent
LOG = "tarvo_core.networking.sim.v2.emulatorunit"


def logs(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOG and (level is None or r.levelno == level)]


class FakeClient:
    def __init__(self, **kw):
        self.kw, self.calls, self.results = kw, [], {}

    async def init(self):
        if "init" in self.results:
            raise self.results["init"]

    def __getattr__(self, name):
        async def op(*args):
            self.calls.append((name, args))
            r = self.results.get(name)
            if isinstance(r, BaseException):
                raise r
            return r
        return op


def with_client(**results):
    c = SimComponent("s")
    c.sim_client = FakeClient()
    c.sim_client.results.update(results)
    return c


# ---- construction and address path -----------------------------------------------------------

def test_construction():
    own = {"sim_address": "a"}
    assert SimComponent("s", own).env_init is own
    for empty in (None, {}):
        c = SimComponent("s", empty)
        assert c.env_init == {} and c.get_sim_client() is None and not c.is_initialized()
    for args, name in [((1,), "sim_id"), (("s", []), "env_init")]:
        with pytest.raises(TypeError, match=name):
            SimComponent(*args)


async def test_address_path_against_a_served_simulator(caplog):
    caplog.set_level(logging.DEBUG, LOG)
    port = free_port()
    server = GrpcServer(DemoSim, "127.0.0.1", port)
    await server.start()
    try:
        c = SimComponent("team/a", {"sim_address": f"127.0.0.1:{port}", "level": 3})
        await c.init()
        assert c.is_initialized() and isinstance(c.get_sim_client(), client_mod.Client)
        cl = c.get_sim_client()
        assert (cl.run_id, cl.sim_id, cl.env_id, cl.protocol, cl.env_init) == \
            ("v2-sim-run", "team/a", "env-team/a", "grpc", c.env_init)
        assert logs(caplog) == [f"[team/a] - Connected to sim at 127.0.0.1:{port}",
                                "SimComponent initialized for sim_id: team/a"]
        assert await c.make("r", "e", {}) == {"id": "e"}
        obs, info = await c.reset()
        assert np.array_equal(obs, np.zeros(2)) and info == {"r": 1}
        obs, reward, term, trunc, info = await c.step(1)
        assert np.array_equal(obs, np.ones(2)) and (reward, term, trunc, info) == \
            (0.5, False, True, {"t": 3})
        assert await c.set_scenario({"x": 1}) is None
        assert await c.get_scenario() == {"v": 2}
        await c.close()
        assert c.get_sim_client() is cl and c.is_initialized()
    finally:
        await server.stop()


async def test_init_without_target():
    c = SimComponent("s")
    with pytest.raises(ValueError, match="env_init must include 'sim_address' or 'sim_image'"):
        await c.init()
    assert c.get_sim_client() is None and not c.is_initialized()


# ---- operations ------------------------------------------------------------------------------

OPS = [("make", ("r", "e", {})), ("reset", ()), ("step", (1,)), ("sensor_space_info", ()),
       ("action_space_info", ()), ("action_space_sample", ()), ("set_scenario", ({},)),
       ("get_scenario", ()), ("get_render", ())]


@pytest.mark.parametrize("name, args", OPS)
async def test_without_client(name, args, caplog):
    with pytest.raises(RuntimeError, match="^Sim client not initialized$"):
        await getattr(SimComponent("s"), name)(*args)
    assert logs(caplog) == []


@pytest.mark.parametrize("name, args, result, text", [
    ("step", (1,), (1, 2, 3, 4), "Error stepping sim environment: not enough values"),
    ("reset", (), (1, 2, 3), "Error resetting sim environment: too many values"),
    ("make", ("r", "e", {}), [1], "Error making sim environment: "),
    ("get_render", (), ValueError(""), "Error getting render: "),
    ("step", (1,), (object(), 0, 0, 0, {}), "Error stepping sim environment: [Serializer]"),
])
async def test_failures_are_logged_once_and_raised(name, args, result, text, caplog):
    c = with_client(**{name: result})
    with pytest.raises((ValueError, TypeError)) as err:
        await getattr(c, name)(*args)
    if isinstance(result, BaseException):
        assert err.value is result
    [line] = logs(caplog, logging.ERROR)
    assert line.startswith(text)


def same(a, b):
    """Equal values of equal types, arrays by dtype, shape and content."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape
                and np.array_equal(a, b))
    if isinstance(a, dict):
        return type(b) is dict and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return (type(a) is type(b) and len(a) == len(b)
                and all(same(x, y) for x, y in zip(a, b)))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("value", [
    {"a": np.zeros(4, np.float32), "b": np.ones((2, 3)), "c": np.arange(5), "k": 1, "s": "x"},
    {"z": {"y": [1, 2.5, None], "t": (True, b"raw")}, "n": None},
    np.float32(0.5),
    [np.int8(3), -0.0, "", ()],
], ids=["arrays and scalars", "nested", "numpy scalar", "list of odd items"])
async def test_step_and_reset_values_as_serialize_then_deserialize_give_them(value):
    expected = emulatorunit.Deserializer.deserialize(emulatorunit.Serializer.serialize(value))
    c = with_client(step=(value, 0, False, False, value), reset=(value, value))
    obs, _, _, _, info = await c.step(0)
    obs2, info2 = await c.reset()
    assert all(same(got, expected) for got in (obs, info, obs2, info2))


async def test_step_uses_replaced_serialize_and_deserialize(monkeypatch):
    calls = []
    monkeypatch.setattr(emulatorunit.Serializer, "serialize",
                        staticmethod(lambda v: calls.append(("ser", v)) or "message"))
    monkeypatch.setattr(emulatorunit, "Deserializer", type(
        "D", (), {"deserialize": staticmethod(lambda m: calls.append(("de", m)) or "value")}))
    c = with_client(step=(1, 0, False, False, 2))
    assert await c.step(0) == ("value", 0, False, False, "value")
    assert calls == [("ser", 1), ("de", "message"), ("ser", 2), ("de", "message")]


async def test_results_and_arguments():
    reward, term, info = object(), object(), {"k": np.arange(3)}
    c = with_client(step=(np.ones(2), reward, term, False, info), set_scenario="dropped",
                    get_render="img")
    obs, r, t, tr, i = await c.step(0)
    assert r is reward and t is term and tr is False
    assert np.array_equal(i["k"], np.arange(3)) and i is not info
    assert await c.set_scenario({}) is None and await c.get_render() == "img"
    assert c.sim_client.calls == [("step", (0,)), ("set_scenario", ({},)), ("get_render", ())]
    for bad, name in [((1, "e", {}), "run_id"), (("r", None, {}), "env_id"),
                      (("r", "e", None), "env_init")]:
        with pytest.raises(TypeError, match=name):
            await c.make(*bad)


async def test_close_logs_failures_and_clears_the_container(monkeypatch, caplog):
    stopped = []
    monkeypatch.setattr(docker_mod, "stop", lambda cid: stopped.append(cid))
    c = with_client(close=RuntimeError("down"))
    c._spawned_container_id, c._spawned_container_name = "cid", "name"
    await c.close()
    assert stopped == ["cid"] and (c._spawned_container_id, c._spawned_container_name) == (None, None)
    assert logs(caplog, logging.WARNING) == ["Error closing sim client: down"]
    monkeypatch.setattr(docker_mod, "stop", lambda cid: 1 / 0)
    c._spawned_container_id = "cid2"
    await c.close()
    assert logs(caplog, logging.WARNING)[-1] == \
        "Error stopping spawned sim container: division by zero"
    assert c._spawned_container_id is None


# ---- launch helpers --------------------------------------------------------------------------

@pytest.mark.parametrize("ref, image, tag", [
    ("sim", "sim", "latest"), ("sim:1.2", "sim", "1.2"),
    ("reg:5000/sim", "reg:5000/sim", "latest"), ("reg:5000/sim:1", "reg:5000/sim", "1")])
def test_start_container_call(ref, image, tag, monkeypatch):
    got = []
    monkeypatch.setattr(docker_mod, "start_container", lambda **kw: got.append(kw) or "id")
    assert emulatorunit._start_container(ref, 4000, "n") == "id"
    assert got == [dict(image=image, tag=tag, name="n", ports={1337: 4000},
                        env_vars={"HOST": "0.0.0.0", "PORT": "1337"}, try_host=False)]
    with pytest.raises(TypeError, match="port"):
        emulatorunit._start_container(ref, "4000", "n")


@pytest.mark.parametrize("value, host", [("10.0.0.5", "10.0.0.5"), ("", None), (None, None)])
def test_published_host(value, host, monkeypatch):
    if value is None:
        monkeypatch.delenv("TARVO_DOCKER_PUBLISHED_HOST", raising=False)
    else:
        monkeypatch.setenv("TARVO_DOCKER_PUBLISHED_HOST", value)
    default = "host.docker.internal" if Path("/.dockerenv").exists() else "localhost"
    assert emulatorunit._published_container_host() == (host or default)


def test_one_gate_per_loop():
    async def gate():
        a, b = emulatorunit._get_container_semaphore(), emulatorunit._get_container_semaphore()
        assert a is b and emulatorunit._CONTAINER_START_SEMAPHORE is a
        async with a:
            pass
        return a
    first, second = asyncio.run(gate()), asyncio.run(gate())
    assert first is not second and first._value == emulatorunit._CONTAINER_START_CONCURRENCY == 8


@pytest.fixture
def launch(monkeypatch):
    """Launch path with the docker call, port and client patched; returns the record."""
    rec = {"started": [], "stopped": [], "clients": [], "fail": None}
    monkeypatch.setattr(emulatorunit, "_start_container",
                        lambda img, port, name: rec["started"].append((img, port, name)) or "cid")
    monkeypatch.setattr(docker_mod, "stop", lambda cid: rec["stopped"].append(cid))
    monkeypatch.setattr("tarvo_core.networking.wiretools.get_free_port", lambda: 4242)
    monkeypatch.setenv("TARVO_DOCKER_PUBLISHED_HOST", "127.0.0.1")

    def make(**kw):
        cl = FakeClient(**kw)
        if rec["fail"]:
            cl.results["init"] = rec["fail"]
        rec["clients"].append(cl)
        return cl
    monkeypatch.setattr(client_mod, "make", make)
    return rec


async def test_connected_line_masks_the_address(launch, caplog):
    caplog.set_level(logging.INFO, LOG)
    c = SimComponent("team/a", {"sim_address": "http://T0KEN@h:1/?token=S3CRET"})
    await c.init()
    assert logs(caplog, logging.INFO) == ["[team/a] - Connected to sim at http://****@h:1/?token=****"]


async def test_launch_path(launch, caplog):
    caplog.set_level(logging.INFO, LOG)
    c = SimComponent("team/a", {"sim_image": "img:2", "sim_address": "ignored"})
    await c.init()
    [(img, port, name)] = launch["started"]
    assert (img, port) == ("img:2", 4242) and re.fullmatch(r"tarvo-sim-team-a-[0-9a-f]{8}", name)
    assert c._spawned_container_name == name and c._spawned_container_id == "cid"
    assert launch["clients"][0].kw["address"] == "127.0.0.1:4242"
    assert "[team/a] - Connected to sim at 127.0.0.1:4242" in logs(caplog, logging.INFO)
    assert emulatorunit._get_container_semaphore()._value == 8
    await c.close()
    assert launch["stopped"] == ["cid"] and c._spawned_container_id is None


async def test_failed_launch_stops_its_container(launch):
    launch["fail"] = ConnectionError("no answer")
    c = SimComponent("s", {"sim_image": "img"})
    with pytest.raises(ConnectionError, match="no answer"):
        await c.init()
    assert launch["stopped"] == ["cid"] and not c.is_initialized()
    assert (c._spawned_container_id, c._spawned_container_name) == (None, None)
    assert emulatorunit._get_container_semaphore()._value == 8


async def test_ninth_launch_waits_for_a_permit(launch, monkeypatch):
    release = asyncio.Event()

    class SlowClient(FakeClient):
        async def init(self):
            await release.wait()
    monkeypatch.setattr(client_mod, "make", lambda **kw: SlowClient(**kw))
    tasks = [asyncio.create_task(SimComponent(f"s{i}", {"sim_image": "img"}).init())
             for i in range(9)]
    for _ in range(100):
        if len(launch["started"]) >= 8:
            break
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.05)
    assert len(launch["started"]) == 8
    release.set()
    await asyncio.gather(*tasks)
    assert len(launch["started"]) == 9


# ---- launch against a real engine ------------------------------------------------------------

HTTPD = ["/bin/sh", "-c", "trap 'exit 0' TERM; /bin/busybox httpd -f -p 1337 & wait"]


class TcpClient(FakeClient):
    """Stands in for the simulator client: init connects to the address (retrying briefly)."""
    refuse = False

    async def init(self):
        host, port = self.kw["address"].rsplit(":", 1)
        for _ in range(100):
            try:
                _, w = await asyncio.open_connection(host, int(port))
                w.close()
                break
            except OSError:
                await asyncio.sleep(0.05)
        else:
            raise ConnectionError("simulator not reachable")
        if TcpClient.refuse:
            raise ConnectionError("handshake refused")


@pytest.fixture(scope="module")
def sim_image(docker_engine):
    docker_engine.make_image("tarvo-v2/sim:1", cmd=HTTPD)
    return docker_engine.publish("tarvo-v2/sim:1", keep_local=False) + ":1"


@pytest.fixture
def real_launch(sim_image, monkeypatch, docker_engine):
    docker_mod._docker_client = None
    monkeypatch.setattr(client_mod, "make", lambda **kw: TcpClient(**kw))
    monkeypatch.setenv("TARVO_DOCKER_PUBLISHED_HOST", "127.0.0.1")
    engine = docker_engine.client()
    yield engine
    for c in engine.containers.list(all=True):
        if c.name.startswith("tarvo-sim-"):
            c.remove(force=True)
    engine.close()
    docker_mod._docker_client = None


async def test_launch_with_a_real_engine(real_launch, sim_image):
    TcpClient.refuse = False
    c = SimComponent("team/a", {"sim_image": sim_image})
    await c.init()
    box = real_launch.containers.get(c._spawned_container_id)
    assert box.name == c._spawned_container_name and box.status == "running"
    assert box.attrs["Config"]["Image"] == sim_image
    assert {"HOST=0.0.0.0", "PORT=1337"} <= set(box.attrs["Config"]["Env"])
    port = int(c.get_sim_client().kw["address"].rsplit(":", 1)[1])
    assert box.attrs["HostConfig"]["PortBindings"]["1337/tcp"][0]["HostPort"] == str(port)
    await c.close()
    assert real_launch.containers.get(box.id).status != "running"
    assert c._spawned_container_id is None


async def test_launch_on_a_drawn_port_taken(real_launch, sim_image):
    """A drawn port that another program took before the engine published it is drawn again;
    the client is given the port the container publishes."""
    from tarvo_core.networking import wiretools
    TcpClient.refuse = False
    c = SimComponent("team/a", {"sim_image": sim_image})
    with taken_draw(wiretools) as taken:
        await c.init()
    try:
        port = int(c.get_sim_client().kw["address"].rsplit(":", 1)[1])
        box = real_launch.containers.get(c._spawned_container_id)
        assert port != taken and box.status == "running"
        assert box.attrs["HostConfig"]["PortBindings"]["1337/tcp"][0]["HostPort"] == str(port)
    finally:
        await c.close()


async def test_real_launch_failures(real_launch, sim_image):
    import docker
    c = SimComponent("s", {"sim_image": sim_image.replace("/sim:1", "/absent:1")})
    with pytest.raises(docker.errors.NotFound):
        await c.init()
    assert c._spawned_container_id is None
    TcpClient.refuse = True
    try:
        c = SimComponent("s", {"sim_image": sim_image})
        with pytest.raises(ConnectionError, match="handshake refused"):
            await c.init()
    finally:
        TcpClient.refuse = False
    assert c._spawned_container_id is None
    assert not [x for x in real_launch.containers.list() if x.name.startswith("tarvo-sim-s-")]
    assert emulatorunit._get_container_semaphore()._value == 8
