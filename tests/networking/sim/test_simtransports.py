"""The gRPC and HTTP simulator servers and their client, on loopback."""
import asyncio
import time

import numpy as np
import pytest
from gymnasium import spaces

from conftest import free_port
from simfixtures import DemoSim
from tarvo_core.agent.scenario.scenario import Scenario
from tarvo_core.networking.exception import TarvoException
from tarvo_core.networking.sim import client as client_mod
from tarvo_core.networking.sim.callerfacade import ClientInterface
from tarvo_core.networking.sim.server import GrpcServer, HttpServer

SERVERS = {"grpc": GrpcServer, "http": HttpServer}


@pytest.fixture(params=["grpc", "http"])
async def served(request):
    """(server, client) for one DemoSim served over the protocol."""
    protocol = request.param
    port = free_port()
    server = SERVERS[protocol](DemoSim, "127.0.0.1", port)
    await server.start()
    address = f"127.0.0.1:{port}" if protocol == "grpc" else f"http://127.0.0.1:{port}"
    client = client_mod.make("run-1", "sim-1", "env-1", address, {"level": 2},
                             protocol=protocol)
    await client.init()
    yield server, client
    await client.disconnect()
    await server.stop()


async def test_every_request_kind(served):
    server, client = served
    sim = server.hostbody
    assert isinstance(client, ClientInterface)
    assert await client.make() == {"id": "env-1"}
    assert await client.make("run-2", "env-2", {}) == {"id": "env-2"}
    assert await client.sensor_space_info() == spaces.Box(0, 1, (16,), np.float32)
    assert await client.action_space_info() == spaces.Discrete(3)
    assert list(await client.action_space_sample()) == [1]
    obs, info = await client.reset()
    assert obs.tolist() == [0, 0] and info == {"r": 1}
    obs, reward, terminated, truncated, info = await client.step(2)
    assert (obs.tolist(), reward, terminated, truncated, info) == ([1, 1], 0.5, False, True,
                                                                   {"t": 3})
    await client.set_scenario(Scenario.from_json({"speed": 3}))
    assert await client.get_scenario() == {"v": 2}
    assert (await client.get_render("rgb_array")).shape == (2, 2)
    mappings = await client.get_mappings()
    assert mappings["action_space"]["space"] == spaces.Discrete(3)
    assert await client.close() is None
    assert [c[0] for c in sim.calls] == [
        "make", "make", "sensor_space_info", "action_space_info", "action_space_sample",
        "reset", "step", "set_scenario", "get_scenario", "get_render", "action_space_info",
        "sensor_space_info", "close"]
    assert sim.calls[0][1] == ("env-1", {"level": 2})
    assert sim.calls[6][1] == (2,)
    assert isinstance(sim.calls[7][1][0], Scenario)
    assert sim.calls[9][1] == ("rgb_array",)


async def test_failures_reach_the_client_as_tarvo_exception(served):
    server, client = served
    server.hostbody.results["step"] = ValueError("the simulator broke")
    with pytest.raises(TarvoException) as info:
        await client.step(1)
    e = info.value
    assert str(e) == e.error_message == "the simulator broke"
    assert e.error_type == ("ValueError" if client.protocol == "grpc" else "Exception")
    assert "ValueError: the simulator broke" in e.stack_trace
    server.hostbody.results["reset"] = TarvoException(error_type="SimError",
                                                      error_message="remote", stack_trace="")
    with pytest.raises(TarvoException) as info:
        await client.reset()
    assert (info.value.error_type, info.value.error_message) == ("SimError", "remote")
    # the server keeps serving
    assert await client.get_scenario() == {"v": 2}


async def test_concurrent_requests_overlap(served):
    server, client = served
    results = await asyncio.gather(*(client.step(i) for i in range(20)))
    assert len(results) == 20
    assert sorted(c[1][0] for c in server.hostbody.calls) == list(range(20))


def test_factory_arguments_and_protocols():
    c = client_mod.make("r", "s", "e", "localhost:1", {}, False, "http")
    k = client_mod.make(run_id="r", sim_id="s", env_id="e", address="localhost:1", env_init={})
    assert isinstance(c, client_mod.Client) and isinstance(k, client_mod.Client)
    assert (c.init_client, c.protocol, k.init_client, k.protocol) == (False, "http", True, "grpc")
    with pytest.raises(ValueError, match="Unsupported protocol"):
        client_mod.make("r", "s", "e", "localhost:1", {}, protocol="HTTP")


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_init_is_bounded_and_calls_need_a_connection(protocol):
    c = client_mod.Client("r", "s", "e", f"127.0.0.1:{free_port()}", {}, init_client=False,
                          protocol=protocol, timeout=1)
    with pytest.raises(RuntimeError, match="Client not initialized"):
        await c.reset()
    t = time.monotonic()
    with pytest.raises((asyncio.TimeoutError, OSError)):
        await c.init()
    assert time.monotonic() - t < 1.9


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_first_call_connects_when_init_client(protocol):
    port = free_port()
    server = SERVERS[protocol](DemoSim, "127.0.0.1", port)
    await server.start()
    try:
        c = client_mod.make("r", "s", "e", f"127.0.0.1:{port}", {}, protocol=protocol)
        assert await c.get_scenario() == {"v": 2}
        await c.disconnect()
    finally:
        await server.stop()
