"""The simulator manager: target choice, client attachment and create_with_client on a pool of
targets behind real loopback servers."""
import asyncio
import re
import socket
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from poolfixtures import config, fast_polls, grpc_address, pools, target_class  # noqa: E402,F401

from tarvo_core.settings import settings  # noqa: E402
from tarvo_core.networking.fleetcore import BaseMgr  # noqa: E402
from tarvo_core.networking.sim import emufleet  # noqa: E402
from tarvo_core.networking.sim.emufleet import SimMgr  # noqa: E402
from tarvo_core.networking.sim.targets.emuinplace import SimLocal  # noqa: E402
from tarvo_core.networking.status_enum import SimStatus as S  # noqa: E402
from tarvo_core.trainer_target_enum import TrainerTargetEnum  # noqa: E402

LOGGER = "tarvo_core.networking.sim.emufleet"
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class FakeClient:
    def __init__(self, *args, fail_init=False, **kw):
        self.args, self.kw, self.fail_init, self.inits = args, kw, fail_init, 0

    async def init(self):
        self.inits += 1
        if self.fail_init:
            raise ConnectionError("init failed")


@pytest.fixture
def made(monkeypatch):
    """Clients made by the module's factory, which is patched."""
    out = []

    def make(*args, **kw):
        out.append(FakeClient(*args, **kw))
        return out[-1]

    monkeypatch.setattr(emufleet, "client_make", make)
    monkeypatch.setattr(settings, "RUN_ID", "run-7")
    return out


@pytest.fixture
def sims(pools, grpc_address):
    """A LOCAL simulator manager whose pool starts test targets answering on gRPC."""
    mgr = pools(config(), cls=SimMgr)
    mgr.resource_cls = target_class(grpc_address)
    return mgr


def kind_config(kind):
    target = SimpleNamespace(type=kind, config=SimpleNamespace(watchdog_timeout=600))
    return SimpleNamespace(target=target)


def test_local_target_and_names(pools):
    mgr = pools(config(), cls=SimMgr)
    assert isinstance(mgr, BaseMgr) and mgr.resource_cls is SimLocal
    assert mgr.resource_name == "sim" and mgr.watchdog_thread.is_alive()
    assert emufleet.client_make.__module__ == "tarvo_core.networking.sim.client"
    assert emufleet.Client.__name__ == "Client"
    assert SimMgr.sim_create_client.__doc__.startswith("Attach a client to the sim instance")


@pytest.mark.parametrize("kind", [TrainerTargetEnum.KUBERNETES, TrainerTargetEnum.V2])
def test_unknown_compute(kind):
    with pytest.raises(Exception, match=f"^Unknown compute: {re.escape(str(kind))}$"):
        SimMgr(kind_config(kind))


def test_kubernetes_job_without_cluster(monkeypatch):
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    with pytest.raises(Exception, match="^Kubernetes is not available, "):
        SimMgr(config(kind="kubernetes_job"))


def test_sim_create_client(sims, made, log_lines):
    logs = log_lines(LOGGER)
    t = sims.resource_cls("sim-a", sims.config, 1)
    t.set_status(S.SIM_STARTED)
    t.live = True
    sims.sims["sim-a"] = t
    client = sims.sim_create_client("http", "sim-a", None, {"k": 1})
    assert client is made[0] and t.get_status() is S.SIM_CLIENT_CONNECTED
    run_id, sim_id, name, address, env_init = client.args
    assert (run_id, sim_id, address, env_init) == ("run-7", "sim-a", t.get_address(), {"k": 1})
    assert re.fullmatch("sim-manual-" + UUID, name) and client.kw == {"protocol": "http"}
    again = sims.sim_create_client(sim_id="sim-a", sim_name="", version="v")
    assert again.args[2] == "" and again.args[4] == {} and again.kw == {"protocol": "grpc"}
    assert sims.sim_create_client(sim_id="sim-zz") is None
    assert sims.sim_create_client() is None
    assert logs("ERROR") == ["[sim-zz] Error attaching client: Sim 'sim-zz' not found",
                             "[None] Error attaching client: Sim 'None' not found"]


def test_factory_error_keeps_status(sims, monkeypatch, log_lines):
    logs = log_lines(LOGGER)
    t = sims.resource_cls("sim-a", sims.config, 1)
    t.set_status(S.SIM_STARTED)
    sims.sims["sim-a"] = t

    def broken(*a, **kw):
        raise ValueError("no factory")

    monkeypatch.setattr(emufleet, "client_make", broken)
    assert sims.sim_create_client(sim_id="sim-a") is None
    assert t.get_status() is S.SIM_STARTED
    assert logs("ERROR") == ["[sim-a] Error attaching client: no factory"]


@pytest.mark.parametrize("kw, name", [
    ({"protocol": b"grpc"}, "protocol"), ({"sim_id": 3}, "sim_id"), ({"sim_name": 1}, "sim_name"),
    ({"env_init": None}, "env_init"), ({"env_init": []}, "env_init"), ({"version": 2}, "version"),
])
def test_sim_create_client_argument_checks(sims, made, kw, name):
    with pytest.raises(TypeError, match=name):
        sims.sim_create_client(**kw)
    assert made == []


def test_create_with_client_and_reuse(sims, made, fast_polls):
    async def run():
        sim_id, client = await sims.create_with_client("grpc", "env-1", {"a": 1})
        assert client.inits == 1 and client.args[1:3] == (sim_id, "env-1")
        assert sims.sim_get_status(sim_id) is S.SIM_CLIENT_CONNECTED
        assert sims.sims[sim_id].started == [""]  # default version is the empty text
        sims.sim_set_status(sim_id, S.SIM_CLIENT_DISCONNECTED)
        again, other = await sims.create_with_client(version="v2")
        assert again == sim_id and other is not client and len(sims.sims) == 1
        assert sims.sim_get_status(sim_id) is S.SIM_CLIENT_CONNECTED

    asyncio.run(run())


def test_create_with_client_checks_env_init_first(sims, made):
    with pytest.raises(TypeError, match="env_init"):
        sims.create_with_client(env_init="text")
    assert sims.sims == {}


@pytest.mark.parametrize("failure", ["no client", "init"])
def test_create_with_client_failure_stops_sim(sims, made, monkeypatch, fast_polls, failure):
    if failure == "no client":
        monkeypatch.setattr(emufleet, "client_make", lambda *a, **kw: 1 / 0)
        expected = pytest.raises(RuntimeError, match=r"^\[sim-[0-9a-f]{10}\] Error attaching client$")
    else:
        monkeypatch.setattr(emufleet, "client_make", lambda *a, **kw: FakeClient(fail_init=True))
        expected = pytest.raises(ConnectionError, match="^init failed$")
    with expected:
        asyncio.run(sims.create_with_client())
    assert sims.sims == {}


# ---- real components -------------------------------------------------------------------------

def local_config(address):
    from tarvo_core.config.runbook import TrainerConfig, TrainerTargetConfig
    from tarvo_core.config.trainer_target_local import TrainerTargetLocalConfig
    return TrainerConfig(target=TrainerTargetConfig(local=TrainerTargetLocalConfig(address=address)))


def docker_config():
    from tarvo_core.config.runbook import TrainerConfig, TrainerTargetConfig
    from tarvo_core.config.trainer_target_docker import TrainerTargetDockerConfig
    return TrainerConfig(target=TrainerTargetConfig(docker=TrainerTargetDockerConfig(image="sim")))


async def test_local_simulator_served_over_grpc(pools, monkeypatch):
    """create_with_client polls the simulator, returns a client that steps, and re-uses the
    simulator once its client let it go."""
    from simfixtures import DemoSim
    from tarvo_core.networking.sim.server import GrpcServer
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = GrpcServer(DemoSim, "127.0.0.1", port)
    await server.start()
    monkeypatch.setattr(settings, "RUN_ID", "run-9")
    mgr = pools(local_config(f"127.0.0.1:{port}"), cls=SimMgr)
    clients = []
    try:
        sim_id, client = await mgr.create_with_client("grpc", "env-1", {"level": 1})
        clients.append(client)
        assert isinstance(client, emufleet.Client) and client.connected
        assert (client.run_id, client.sim_id, client.env_init) == ("run-9", sim_id, {"level": 1})
        assert await client.make() == {"id": "env-1"}
        _, reward, terminated, truncated, info = await client.step(1)
        assert (reward, terminated, truncated, info) == (0.5, False, True, {"t": 3})
        assert mgr.sim_get_status(sim_id) is S.SIM_CLIENT_CONNECTED
        mgr.sim_set_status(sim_id, S.SIM_CLIENT_DISCONNECTED)
        again, second = await mgr.create_with_client()
        clients.append(second)
        assert again == sim_id and list(mgr.sims) == [sim_id]
        assert mgr.sim_get_status(sim_id) is S.SIM_CLIENT_CONNECTED
        assert (await second.step(0))[1] == 0.5
        await mgr.stop_all()
        assert mgr.sims == {}
    finally:
        for c in clients:
            await c.disconnect()
        await server.stop()


def test_docker_check_against_a_real_engine(docker_engine, pools, monkeypatch):
    from tarvo_core.networking.sim.targets.emucontainer import SimDocker
    from tarvo_core.utils import docker as docker_utils
    monkeypatch.setattr(docker_utils, "_docker_client", None)
    assert pools(docker_config(), cls=SimMgr).resource_cls is SimDocker


def test_docker_check_with_a_dead_engine(monkeypatch, tmp_path):
    import docker
    from tarvo_core.utils import docker as docker_utils
    host = f"unix://{tmp_path}/docker.sock"
    monkeypatch.setenv("DOCKER_HOST", host)
    monkeypatch.setattr(docker_utils, "_docker_client",
                        docker.DockerClient(base_url=host, version="1.41"))
    with pytest.raises(AssertionError) as info:
        SimMgr(docker_config())
    assert str(info.value) == ""
