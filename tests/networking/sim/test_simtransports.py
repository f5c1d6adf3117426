"""The gRPC and HTTP simulator servers and their client, on loopback."""
import asyncio
import json
import os
import re
import signal
import sys
import time
import traceback
from pathlib import Path

import grpc
import numpy as np
import pytest
from google.protobuf.message import DecodeError
from gymnasium import spaces

from testkit import (NotText, PY_ROOT, SANITIZED, Unprintable, free_port, run_child, serve_child,
                     until)
from simfixtures import DemoSim
from tarvo_core.agent.scenario.scenario import Scenario
from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.exception import TarvoException
from tarvo_core.networking.serializer import Serializer
from tarvo_core.networking.sim import client as client_mod
from tarvo_core.networking.sim import server as server_mod
from tarvo_core.networking.sim.callerfacade import ClientInterface
from tarvo_core.networking.sim.server import GrpcServer, HttpServer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb
from tarvo_core.proto.quorvanel.v1 import main_pb2_grpc as pb_grpc
from tarvo_core.settings import settings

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
    assert e.error_type == "ValueError"  # the failure's own type, on both transports
    assert "ValueError: the simulator broke" in e.stack_trace
    server.hostbody.results["reset"] = TarvoException(error_type="SimError",
                                                      error_message="remote", stack_trace="")
    with pytest.raises(TarvoException) as info:
        await client.reset()
    assert (info.value.error_type, info.value.error_message) == ("SimError", "remote")
    # the server keeps serving
    assert await client.get_scenario() == {"v": 2}


@pytest.mark.parametrize("failure", [Unprintable, NotText])
async def test_a_failure_without_text_reaches_the_client_as_tarvo_exception(served, failure):
    server, client = served
    server.hostbody.results["step"] = failure()
    with pytest.raises(TarvoException) as info:
        await client.step(1)
    e = info.value
    # the message a traceback shows for it
    shown = traceback.format_exception_only(failure())[-1]
    assert shown.endswith(f"{failure.__name__}: {e.error_message}\n")
    assert e.error_message == "<exception str() failed>"
    assert e.stack_trace.endswith(shown)
    assert e.error_type == failure.__name__
    assert await client.get_scenario() == {"v": 2}


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


STEP_FORM = "step() must return (obs, reward, terminated, truncated, info)"
RESET_FORM = "reset() must return (obs, info)"
NOT_A_SPACE = "; {}() must return a gymnasium space (gymnasium.spaces.Space)"
KEY_TEXT = "dict keys must be text (str); got the key {} of type {}"

# A simulator's result that its contract does not take -> what the client raises, the same over
# both transports: (operation, result, error type, error message).
MISUSES = {
    "step gives gymnasium's old 4-tuple": (
        "step", (np.ones(2), 1.0, False, {}), "IndexError", STEP_FORM + "; got a tuple of 4"),
    "step gives the observation alone": (
        "step", np.ones(5), "TypeError", STEP_FORM + "; got a numpy.ndarray"),
    "reset gives the observation alone": (
        "reset", np.zeros(2), "TypeError", RESET_FORM + "; got a numpy.ndarray"),
    "reset gives a dict observation alone": (
        "reset", {"x": 1}, "TypeError", RESET_FORM + "; got a dict"),
    "reset gives a list of one": (
        "reset", [np.zeros(2)], "IndexError", RESET_FORM + "; got a list of 1"),
    "action space as a dict of spaces": (
        "action_space_info", {"a": spaces.Discrete(2)}, "ValueError",
        "Unsupported action space type: <class 'dict'>" + NOT_A_SPACE.format("action_space_info")),
    "sensor space None": (
        "sensor_space_info", None, "ValueError",
        "Unsupported action space type: <class 'NoneType'>"
        + NOT_A_SPACE.format("sensor_space_info")),
    "an int key in step's info": (
        "step", (np.ones(2), 1.0, False, False, {"ok": 1, 7: "x"}), "TypeError",
        KEY_TEXT.format(7, "int")),
    "a tuple key in reset's info": (
        "reset", (np.zeros(2), {("a", 1): 2}), "TypeError", KEY_TEXT.format("('a', 1)", "tuple")),
    "a long key, cut": (
        "reset", (np.zeros(2), {b"k" * 100: 2}), "TypeError",
        KEY_TEXT.format("b'" + "k" * 58 + "...", "bytes")),
    "a key without a repr": (
        "reset", (np.zeros(2), {BadRepr(): 2}), "TypeError",
        "dict keys must be text (str); got a key of type BadRepr"),
}


@pytest.mark.parametrize("case", MISUSES.values(), ids=MISUSES)
async def test_a_misused_contract_is_named_the_same_on_both_transports(served, case):
    server, client = served
    op, result, error_type, message = case
    server.hostbody.results[op] = result
    with pytest.raises(TarvoException) as info:
        await (client.step(1) if op == "step" else getattr(client, op)())
    assert (info.value.error_type, info.value.error_message) == (error_type, message)
    assert await client.get_scenario() == {"v": 2}  # the server keeps serving


GRPC_LIMIT = 4 * 1024 ** 2


async def test_a_request_over_the_limit_is_named_the_same_on_both_transports(served):
    server, client = served
    limit = GRPC_LIMIT if client.protocol == "grpc" else client_mod.MAX_BODY_BYTES
    with pytest.raises(TarvoException) as info:
        await client.step(np.zeros(GRPC_LIMIT + 1, np.uint8))
    e = info.value
    m = re.fullmatch(rf"The step request is (\d+) bytes, over the {limit} bytes a request to "
                     "the simulator server may have", e.error_message)
    assert m and int(m.group(1)) > GRPC_LIMIT, e.error_message
    assert e.error_type == "ValueError"
    assert server.hostbody.calls == []
    assert await client.get_scenario() == {"v": 2}


async def test_a_grpc_reply_over_the_limit_is_a_tarvo_exception():
    port = free_port()
    server = GrpcServer(DemoSim, "127.0.0.1", port)
    await server.start()
    client = client_mod.make("run-1", "sim-1", "env-1", f"127.0.0.1:{port}", {})
    try:
        server.hostbody.results["get_scenario"] = "x" * (GRPC_LIMIT + 1)
        with pytest.raises(TarvoException) as info:
            await client.get_scenario()
        assert re.fullmatch(rf"The get_scenario reply is \d+ bytes, over the {GRPC_LIMIT} bytes "
                            "a reply from the simulator server may have",
                            info.value.error_message), info.value.error_message
        assert info.value.error_type == "ValueError"
    finally:
        await client.disconnect()
        await server.stop()


@pytest.mark.parametrize("server_cls", SERVERS.values(), ids=SERVERS)
def test_a_simulator_instance_in_place_of_its_class_is_named(server_cls):
    with pytest.raises(TypeError, match=re.escape(
            "hostbody must be the simulator's class (a subclass of ServerTarvo), which the "
            "server builds itself; got an instance of DemoSim")):
        server_cls(DemoSim(), "127.0.0.1", free_port())


@pytest.mark.parametrize("protocol, refusal", [("grpc", RuntimeError), ("http", OSError)])
async def test_a_port_another_server_listens_on_is_refused(protocol, refusal):
    port = free_port()
    first = SERVERS[protocol](DemoSim, "127.0.0.1", port)
    await first.start()
    try:
        with pytest.raises(refusal):
            await SERVERS[protocol](DemoSim, "127.0.0.1", port).start()
    finally:
        await first.stop()


@pytest.mark.parametrize("beyond", [65536, -65536])
@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_a_number_that_is_no_port_is_refused_naming_it(protocol, beyond):
    port = free_port() + beyond  # the port it would wrap to is free
    with pytest.raises(ValueError) as info:  # refused as the server is made
        server = SERVERS[protocol](DemoSim, "127.0.0.1", port)
        try:
            await server.start()
        finally:
            await server.stop()
    assert str(info.value) == (f"Cannot listen on port {port}: not a port number from 0 "
                               "to 65535")


class StuckSim(DemoSim):
    """Its step answers after `results["delay"]` seconds (100 unless set); notes a cancellation,
    and with `results["swallow"]` (an asyncio.Event) goes on after it until the event is set."""

    async def step(self, action):
        self.calls.append(("step", (action,)))
        try:
            await asyncio.sleep(self.results.get("delay", 100))
        except asyncio.CancelledError:
            self.calls.append(("cancelled", ()))
            if "swallow" not in self.results:
                raise
            await self.results["swallow"].wait()
        return np.ones(2), 0.5, False, True, {}


async def stuck_server(protocol):
    port = free_port()
    server = SERVERS[protocol](StuckSim, "127.0.0.1", port)
    await server.start()
    client = client_mod.make("run-1", "sim-1", "env-1", f"127.0.0.1:{port}", {},
                             protocol=protocol)
    await client.init()
    return server, client


@pytest.mark.parametrize("client_left", [True, False], ids=["client-gone", "client-waiting"])
@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_stop_cancels_a_step_stuck_in_the_simulator(protocol, client_left):
    server, client = await stuck_server(protocol)
    calls = server.hostbody.calls
    try:
        step = asyncio.ensure_future(client.step(1))
        await until(lambda: calls, "stepping")
        if client_left:
            step.cancel()
            await client.disconnect()
        # Well before the 60 s that aiohttp gives a request by default.
        await asyncio.wait_for(server.stop(), 30)
        await until(lambda: ("cancelled", ()) in calls, "cancelled")
        if not client_left:
            with pytest.raises(Exception) as info:
                await asyncio.wait_for(step, 30)
            assert not isinstance(info.value, asyncio.TimeoutError)
    finally:
        await client.disconnect()
        await server.stop()


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_stop_lets_a_step_finish_within_its_grace(protocol):
    server, client = await stuck_server(protocol)
    server.hostbody.results["delay"] = 0.3
    try:
        step = asyncio.ensure_future(client.step(1))
        await until(lambda: server.hostbody.calls, "stepping")
        await asyncio.wait_for(server.stop(grace=20), 30)
        _, reward, _, truncated, _ = await asyncio.wait_for(step, 30)
        assert (reward, truncated) == (0.5, True)
        assert ("cancelled", ()) not in server.hostbody.calls
    finally:
        await client.disconnect()
        await server.stop()


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_stop_waits_briefly_for_a_step_that_goes_on_after_its_cancellation(protocol,
                                                                                 monkeypatch):
    monkeypatch.setattr(server_mod, "CANCELLED_CALLS_S", 0.1)
    server, client = await stuck_server(protocol)
    release = server.hostbody.results["swallow"] = asyncio.Event()
    step = asyncio.ensure_future(client.step(1))
    try:
        await until(lambda: server.hostbody.calls, "stepping")
        started = time.monotonic()
        await asyncio.wait_for(server.stop(grace=0.2), 30)
        took = time.monotonic() - started
        assert ("cancelled", ()) in server.hostbody.calls
        # The grace and CANCELLED_CALLS_S, with no wait of the connections' own on top.
        assert took < 0.2 + 0.1 + 1.0, took
    finally:
        release.set()
        await asyncio.wait_for(asyncio.gather(step, return_exceptions=True), 30)
        await client.disconnect()
        await server.stop()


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
async def test_init_is_bounded_and_calls_need_a_connection(protocol, refused_port):
    c = client_mod.Client("r", "s", "e", f"127.0.0.1:{refused_port}", {}, init_client=False,
                          protocol=protocol, timeout=1)
    with pytest.raises(RuntimeError, match="Client not initialized"):
        await c.reset()
    t = time.monotonic()
    with pytest.raises((asyncio.TimeoutError, OSError)):
        await c.init()
    assert time.monotonic() - t < 9  # the client's 1 s, not the default 10 s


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


# ---- the messages on the wire: protobuf peers both ways, bytes in both directions --------------

RESPONSES = {name: response for name, (_, response) in client_mod._KINDS.items()}
REQUESTS = {name: request for name, _, request in server_mod.KINDS}
METHODS = {name: method for name, method, _ in server_mod.KINDS}


def pb_answer(kind, request):
    """What a simulator written with the generated messages answers."""
    ser = Serializer.serialize
    space = Serializer.serialize_space_wrap_in_space(ser(spaces.Discrete(3)))
    return {
        "make": lambda: pb.MakeResponse(spec=ser(
            {"id": request.envId, "init": Deserializer.deserialize(request.envInit)})),
        "sensor_space_info": lambda: pb.SensorSpaceInfoResponse(result=space),
        "action_space_info": lambda: pb.ActionSpaceInfoResponse(result=space),
        "action_space_sample": lambda: pb.ActionSpaceSampleResponse(action=ser([1])),
        "reset": lambda: pb.ResetResponse(sensors=ser(np.zeros(2)), info=ser({"r": 1})),
        "step": lambda: pb.StepResponse(
            sensors=ser(Deserializer.deserialize(request.action)), reward=0.5, truncated=True,
            info=ser({"z": 1})),
        "close": pb.CloseResponse,
        "set_scenario": pb.SetScenarioResponse,
        "get_scenario": lambda: pb.GetScenarioResponse(scenario=ser({"v": 2})),
        "get_render": lambda: pb.GetRenderResponse(image=ser(
            request.render_mode if request.HasField("render_mode") else None)),
        "get_mappings": lambda: pb.GetMappingsResponse(mappings=ser({"m": [1]})),
    }[kind]()


async def start_pb_server(protocol, port, seen):
    """A simulator server built on the generated messages (the generated servicer for gRPC, an
    aiohttp app parsing and writing messages for HTTP); `seen` gets (kind, request message)."""
    if protocol == "grpc":
        servicer = pb_grpc.SimulatorServicer()
        for kind, method in METHODS.items():
            async def rpc(request, context, kind=kind):
                seen.append((kind, request))
                return pb_answer(kind, request)
            setattr(servicer, method, rpc)
        server = grpc.aio.server()
        pb_grpc.add_SimulatorServicer_to_server(servicer, server)
        server.add_insecure_port(f"127.0.0.1:{port}")
        await server.start()
        return lambda: server.stop(None)
    from aiohttp import web
    app = web.Application()
    for kind, request_type in REQUESTS.items():
        async def route(request, kind=kind, request_type=request_type):
            message = request_type.FromString(await request.read())
            seen.append((kind, message))
            return web.Response(body=pb_answer(kind, message).SerializeToString())
        app.router.add_post(f"/{kind}", route)
    runner = await server_mod.start_app(app, "127.0.0.1", port)
    return runner.cleanup


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_our_client_against_a_message_built_server(protocol):
    port, seen = free_port(), []
    stop = await start_pb_server(protocol, port, seen)
    c = client_mod.make("r", "s", "env-1", f"127.0.0.1:{port}", {"level": 2}, protocol=protocol)
    try:
        assert await c.make() == {"id": "env-1", "init": {"level": 2}}
        assert await c.sensor_space_info() == spaces.Discrete(3)
        assert await c.action_space_info() == spaces.Discrete(3)
        assert list(await c.action_space_sample()) == [1]
        obs, info = await c.reset()
        assert obs.tolist() == [0, 0] and info == {"r": 1}
        action = {"b": np.arange(3, dtype=np.int16), "a": (1.5, None)}
        obs, reward, terminated, truncated, info = await c.step(action)
        assert sorted(obs) == ["a", "b"] and obs["b"].tolist() == [0, 1, 2]
        assert (obs["a"], reward, terminated, truncated, info) == ((1.5, None), 0.5, False, True,
                                                                  {"z": 1})
        await c.set_scenario({"speed": 3})
        assert await c.get_scenario() == {"v": 2}
        assert await c.get_render() is None and await c.get_render("") == ""
        assert await c.get_mappings() == {"m": [1]}
        assert await c.close() is None
    finally:
        await c.disconnect()
        await stop()
    requests = dict(seen)  # the last of each kind
    assert requests["make"] == pb.MakeRequest(envId="env-1",
                                              envInit=Serializer.serialize({"level": 2}))
    assert requests["step"] == pb.StepRequest(action=Serializer.serialize(action))
    assert requests["set_scenario"] == pb.SetScenarioRequest(
        scenario=Serializer.serialize({"speed": 3}))
    renders = [r for k, r in seen if k == "get_render"]
    assert [r.HasField("render_mode") for r in renders] == [False, True]
    assert [k for k, _ in seen] == [
        "make", "sensor_space_info", "action_space_info", "action_space_sample", "reset", "step",
        "set_scenario", "get_scenario", "get_render", "get_render", "get_mappings", "close"]


async def pb_call(protocol, address, kind, request):
    """One request message sent by a client built on the generated classes; the reply bytes."""
    if protocol == "grpc":
        async with grpc.aio.insecure_channel(address) as channel:
            call = channel.unary_unary(f"/{server_mod.SERVICE}/{METHODS[kind]}",
                                       request_serializer=type(request).SerializeToString)
            return await call(request)
    import aiohttp
    async with aiohttp.ClientSession() as session:
        async with session.post(f"http://{address}/{kind}",
                                data=request.SerializeToString()) as r:
            assert r.status == 200, await r.text()
            return await r.read()


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_message_built_client_against_our_server(protocol):
    port = free_port()
    server = SERVERS[protocol](DemoSim, "127.0.0.1", port)
    await server.start()
    address, sim, ser = f"127.0.0.1:{port}", server.hostbody, Serializer.serialize
    try:
        async def reply(kind, request):
            return RESPONSES[kind].FromString(await pb_call(protocol, address, kind, request))

        r = await reply("make", pb.MakeRequest(envId="e", envInit=ser({"level": 2})))
        assert Deserializer.deserialize(r.spec) == {"id": "e"}
        r = await reply("sensor_space_info", pb.SensorSpaceInfoRequest())
        assert Deserializer.deserialize(r.result) == spaces.Box(0, 1, (16,), np.float32)
        r = await reply("action_space_sample", pb.ActionSpaceSampleRequest())
        assert Deserializer.deserialize(r.action).tolist() == [1]
        sim.results["step"] = (np.ones(2), 0.5, False, True, {"t": 3})
        raw = await pb_call(protocol, address, "step", pb.StepRequest(action=ser(2)))
        # The bytes a message-built server writes for the same values.
        assert raw == pb.StepResponse(sensors=ser(np.ones(2)), reward=0.5, truncated=True,
                                      info=ser({"t": 3})).SerializeToString()
        await reply("set_scenario", pb.SetScenarioRequest(scenario=ser({"speed": 3})))
        await reply("get_render", pb.GetRenderRequest())
        r = await reply("get_render", pb.GetRenderRequest(render_mode="rgb_array"))
        assert Deserializer.deserialize(r.image).shape == (2, 2)
        assert await pb_call(protocol, address, "close", pb.CloseRequest()) == b""
    finally:
        await server.stop()
    assert [c for c in sim.calls if c[0] != "set_scenario"] == [
        ("make", ("e", {"level": 2})), ("sensor_space_info", ()), ("action_space_sample", ()),
        ("step", (2,)), ("get_render", (None,)), ("get_render", ("rgb_array",)), ("close", ())]


async def test_dicts_keep_their_order_both_ways(served):
    server, client = served
    server.hostbody.results["step"] = ({"z": 1, "a": np.zeros(2)}, 0.0, False, False,
                                       {"y": 1, "b": {"k": 2, "c": 3}})
    obs, _, _, _, info = await client.step({"q": 1, "e": 2})
    assert list(server.hostbody.calls[-1][1][0]) == ["q", "e"]
    assert list(obs) == ["z", "a"] and list(info) == ["y", "b"] and list(info["b"]) == ["k", "c"]


LARGE_OBSERVATIONS = {
    "float32 frame": lambda rng: rng.random((256, 256, 3), dtype=np.float32),
    "Box(300000) float32": lambda rng: rng.random(300000, dtype=np.float32),
    "720p uint8 camera frame": lambda rng: rng.integers(0, 256, (720, 1280, 3), np.uint8),
}


@pytest.mark.parametrize("observation", LARGE_OBSERVATIONS)
async def test_a_large_observation_round_trips(served, observation):
    server, client = served
    frame = LARGE_OBSERVATIONS[observation](np.random.default_rng(0))
    server.hostbody.results["step"] = (frame, 1.0, False, False, {})
    server.hostbody.results["get_render"] = frame
    obs, *_ = await client.step(np.zeros(2, np.float32))
    assert obs.dtype == frame.dtype and np.array_equal(obs, frame)
    assert np.array_equal(await client.get_render("rgb_array"), frame)


@pytest.mark.parametrize("floats", [16, server_mod.STREAM_FROM_BYTES // 4, 300000])
async def test_http_replies_small_and_big_keep_their_form(caplog, floats):
    """Replies past the size from which the server writes the body after its headers have the
    same form as the small ones: a Content-Length, no chunks, the message's bytes. A client that
    leaves in the middle of a big reply costs the server no error, and the next client is served."""
    import aiohttp
    port = free_port()
    server = HttpServer(DemoSim, "127.0.0.1", port)
    await server.start()
    try:
        frame = np.random.default_rng(0).random(floats, dtype=np.float32)
        server.hostbody.results["step"] = (frame, 1.0, False, False, {})
        request = pb.StepRequest()
        request.action.CopyFrom(Serializer.serialize(np.zeros(2, np.float32)))
        data = request.SerializeToString()
        url = f"http://127.0.0.1:{port}/step"
        async with aiohttp.ClientSession() as session:
            async with session.post(url, data=data) as r:
                body = await r.read()
                assert r.status == 200 and "Transfer-Encoding" not in r.headers
                assert int(r.headers["Content-Length"]) == len(body)
                assert r.headers["Content-Type"] == "application/octet-stream"
        reply = pb.StepResponse.FromString(body)
        assert np.array_equal(Deserializer.deserialize(reply.sensors), frame)
        # A client that reads the headers and a little of the body, then closes its connection.
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"POST /step HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream"
                     b"\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
        await reader.readuntil(b"\r\n\r\n")
        await reader.read(1000)
        writer.transport.abort()
        client = client_mod.make("run-1", "sim-1", "env-1", f"http://127.0.0.1:{port}", {},
                                 protocol="http")
        await client.init()
        obs, *_ = await client.step(np.zeros(2, np.float32))
        await client.disconnect()
        assert np.array_equal(obs, frame)
    finally:
        await server.stop()
    assert [r for r in caplog.records if r.levelname in ("ERROR", "CRITICAL")] == []


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_an_overridden_handler_gets_and_returns_messages(protocol):
    class Logged(SERVERS[protocol]):
        async def step(self, req):
            self.seen = req
            response = await super().step(req)
            response.reward += 1
            return response

    port = free_port()
    server = Logged(DemoSim, "127.0.0.1", port)
    await server.start()
    address = f"127.0.0.1:{port}" if protocol == "grpc" else f"http://127.0.0.1:{port}"
    c = client_mod.make("r", "s", "e", address, {}, protocol=protocol)
    try:
        assert (await c.step(2))[1] == 1.5
        assert server.seen == pb.StepRequest(action=Serializer.serialize(2))
        assert await c.get_scenario() == {"v": 2}  # the others stay on the wire path
    finally:
        await c.disconnect()
        await server.stop()


BAD_REQUESTS = [b"\x0a\x05\x18", b"\x0a\xff\xff\xff\xff\x0f", b"\x0b", b"\x0a\x01\x60"]


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_malformed_request_bytes_are_the_parsers_error(protocol):
    port = free_port()
    server = SERVERS[protocol](DemoSim, "127.0.0.1", port)
    await server.start()
    address = f"127.0.0.1:{port}"
    try:
        for bad in BAD_REQUESTS:
            with pytest.raises(DecodeError):
                pb.StepRequest.FromString(bad)
            if protocol == "grpc":
                async with grpc.aio.insecure_channel(address) as channel:
                    with pytest.raises(grpc.aio.AioRpcError) as info:
                        await channel.unary_unary(f"/{server_mod.SERVICE}/Step")(bad)
                assert info.value.code() == grpc.StatusCode.ABORTED
                failure = json.loads(info.value.details())
                assert failure["error_type"] == "DecodeError"
            else:
                import aiohttp
                async with aiohttp.ClientSession() as session:
                    async with session.post(f"http://{address}/step", data=bad) as r:
                        assert r.status == 500
                        failure = await r.json()
                assert "Error parsing message" in failure["error_message"]
        assert server.hostbody.calls == []
        c = client_mod.make("r", "s", "e", address if protocol == "grpc" else f"http://{address}",
                            {}, protocol=protocol)
        assert await c.get_scenario() == {"v": 2}
        await c.disconnect()
    finally:
        await server.stop()


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_malformed_reply_bytes_are_the_parsers_error(protocol):
    port, replies = free_port(), iter(BAD_REQUESTS)
    if protocol == "grpc":
        async def step(request, context):
            return next(replies)
        server = grpc.aio.server()
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
            server_mod.SERVICE, {"Step": grpc.unary_unary_rpc_method_handler(step)}),))
        server.add_insecure_port(f"127.0.0.1:{port}")
        await server.start()
        stop = lambda: server.stop(None)  # noqa: E731
    else:
        from aiohttp import web

        async def route(request):
            return web.Response(body=next(replies))
        app = web.Application()
        app.router.add_post("/step", route)
        stop = (await server_mod.start_app(app, "127.0.0.1", port)).cleanup
    c = client_mod.make("r", "s", "e", f"127.0.0.1:{port}", {}, protocol=protocol)
    try:
        for _ in BAD_REQUESTS:
            with pytest.raises(DecodeError):
                await c.step(1)
    finally:
        await c.disconnect()
        await stop()


def hostile_box():
    box = pb.SpaceBox(shape=[1], dtype="(8000,8000)f8")
    box.low.values.append(0)
    box.high.values.append(1)
    return box


HOSTILE_REQUESTS = {
    "step": lambda v: pb.StepRequest(action=v),
    "make": lambda v: pb.MakeRequest(envId="e", envInit=v),
    "set_scenario": lambda v: pb.SetScenarioRequest(scenario=v),
}


@pytest.mark.parametrize("kind", HOSTILE_REQUESTS)
async def test_a_hostile_box_dtype_in_a_request_is_refused(served, kind):
    server, client = served
    request = HOSTILE_REQUESTS[kind](pb.DataType(space=pb.Space(box=hostile_box())))
    with pytest.raises(TarvoException, match="Unsupported dtype for a Box"):
        await client._call(kind, request.SerializeToString())
    assert server.hostbody.calls == []
    assert await client.get_scenario() == {"v": 2}


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_a_hostile_box_dtype_in_a_space_reply_is_refused(protocol):
    port = free_port()
    reply = pb.SensorSpaceInfoResponse(result=pb.Space(box=hostile_box())).SerializeToString()
    if protocol == "grpc":
        async def info(request, context):
            return reply
        server = grpc.aio.server()
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
            server_mod.SERVICE,
            {"SensorSpaceInfo": grpc.unary_unary_rpc_method_handler(info)}),))
        server.add_insecure_port(f"127.0.0.1:{port}")
        await server.start()
        stop = lambda: server.stop(None)  # noqa: E731
    else:
        from aiohttp import web

        async def route(request):
            return web.Response(body=reply)
        app = web.Application()
        app.router.add_post("/sensor_space_info", route)
        stop = (await server_mod.start_app(app, "127.0.0.1", port)).cleanup
    c = client_mod.make("r", "s", "e", f"127.0.0.1:{port}", {}, protocol=protocol)
    try:
        with pytest.raises(ValueError, match="Unsupported dtype for a Box"):
            await c.sensor_space_info()
    finally:
        await c.disconnect()
        await stop()


async def aborting_server(protocol, kind, text):
    """(port, stop) of a bare server failing every `kind` call with `text` as it stands: the
    details of status ABORTED over gRPC, the body of an HTTP 500."""
    port = free_port()
    if protocol == "grpc":
        async def fail(request, context):
            await context.abort(grpc.StatusCode.ABORTED, text)
        server = grpc.aio.server()
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
            server_mod.SERVICE,
            {client_mod._KINDS[kind][0]: grpc.unary_unary_rpc_method_handler(fail)}),))
        server.add_insecure_port(f"127.0.0.1:{port}")
        await server.start()
        return port, lambda: server.stop(None)
    from aiohttp import web

    async def route(request):
        return web.Response(status=500, text=text)
    app = web.Application()
    app.router.add_post(f"/{kind}", route)
    return port, (await server_mod.start_app(app, "127.0.0.1", port)).cleanup


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_a_failure_text_of_json_nested_too_deep_is_a_tarvo_exception(protocol):
    deep = "[" * 3000 + "]" * 3000
    port, stop = await aborting_server(protocol, "step", deep)
    c = client_mod.make("r", "s", "e", f"127.0.0.1:{port}", {}, protocol=protocol)
    try:
        with pytest.raises(TarvoException) as info:
            await c.step(1)
    finally:
        await c.disconnect()
        await stop()
    assert info.value.error_type == ("Exception" if protocol == "grpc" else "HTTP 500")
    assert info.value.error_message == deep


async def test_a_gzip_request_inflating_over_the_limit_is_refused_without_a_size():
    import gzip

    import aiohttp
    port = free_port()
    server = HttpServer(DemoSim, "127.0.0.1", port)
    await server.start()
    body = gzip.compress(bytes(client_mod.MAX_BODY_BYTES + 1))
    try:
        async with aiohttp.ClientSession() as session:
            async with session.post(f"http://127.0.0.1:{port}/step", data=body,
                                    headers={"Content-Encoding": "gzip"}) as r:
                status, failure = r.status, TarvoException.from_json(await r.json())
    finally:
        await server.stop()
    assert status == 500 and failure.error_type == "ValueError"
    assert failure.error_message == ("The step request is over the 1048576 bytes a request to "
                                     "the simulator server may have")
    assert server.hostbody.calls == []


LONG_TEXT = "start:" + "ab%\u00e9\U0001f600\n" * 20000 + ":end"


@pytest.mark.parametrize("failure", [
    ValueError(LONG_TEXT),
    TarvoException(error_type="SimError", error_message=LONG_TEXT, stack_trace=LONG_TEXT)],
    ids=["ValueError", "TarvoException"])
async def test_a_long_failure_keeps_its_type(served, failure):
    server, client = served
    server.hostbody.results["step"] = failure
    with pytest.raises(TarvoException) as info:
        await client.step(1)
    e = info.value
    expected_type = type(failure).__name__ if isinstance(failure, ValueError) else "SimError"
    if client.protocol == "http":
        assert e.error_type == expected_type
        assert e.error_message == LONG_TEXT  # HTTP carries it whole
        return
    assert e.error_type == expected_type
    assert e.error_message.startswith("start:ab%\u00e9\U0001f600")
    assert e.error_message.endswith("characters cut]")
    assert e.stack_trace.startswith("[... ") and e.stack_trace.endswith(":end" if isinstance(
        failure, TarvoException) else ":end\n")
    assert await client.get_scenario() == {"v": 2}


async def test_a_hostile_request_quoted_by_a_long_error_keeps_its_type(served):
    server, client = served
    flags = pb.SpaceMultiBinary(n=[-1] * 5000)
    request = pb.StepRequest(action=pb.DataType(space=pb.Space(flagvector=flags)))
    with pytest.raises(TarvoException, match="have to be positive") as info:
        await client._call("step", request.SerializeToString())
    if client.protocol == "grpc":
        assert info.value.error_type == "ValueError"
    assert server.hostbody.calls == []


async def raw_http_server(head: bytes, body):
    """A loopback server answering every request with `head` then the chunks of body()."""
    async def answer(reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(head)
            for chunk in body():
                writer.write(chunk)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()
    server = await asyncio.start_server(answer, "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1]


def chunked(n_chunks, size=64 * 1024):
    for _ in range(n_chunks):
        yield b"%x\r\n" % size + bytes(size) + b"\r\n"
    yield b"0\r\n\r\n"


def gzip_bomb():
    import zlib
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    return b"".join([z.compress(zeros) for _ in range(200)] + [z.flush()])


OVERSIZED_REPLIES = {
    "declared 100 GB": (b"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n",
                        lambda: iter([bytes(1024)])),
    "declared 300 MB, sent": (b"HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\n\r\n",
                              lambda: (bytes(1 << 20) for _ in range(300))),
    "chunked without a length": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                 lambda: chunked(64)),
    "failure reply of 300 MB": (b"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n",
                                lambda: chunked(4800)),
    "gzip of 200 MB": (b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: "
                       b"chunked\r\n\r\n", gzip_bomb),
}


REPLY_SETTING = "TARVO_SIM_HTTP_MAX_REPLY_BYTES"


@pytest.fixture
def reply_limit(monkeypatch):
    """Sets the client's reply limit (read at each reply) to the given size."""
    def set_limit(size):
        monkeypatch.setattr(settings, REPLY_SETTING, size)
    return set_limit


@pytest.mark.parametrize("reply", OVERSIZED_REPLIES)
async def test_an_oversized_http_reply_is_refused_while_read(reply, reply_limit):
    import tracemalloc
    reply_limit(1 << 20)
    head, body = OVERSIZED_REPLIES[reply]
    if reply.startswith("gzip"):
        bomb = body()
        body = lambda: iter([b"%x\r\n%s\r\n0\r\n\r\n" % (len(bomb), bomb)])  # noqa: E731
    server, port = await raw_http_server(head, body)
    c = client_mod.make("r", "s", "e", f"http://127.0.0.1:{port}", {}, protocol="http")
    try:
        await c.init()
        tracemalloc.start()
        try:
            with pytest.raises((TarvoException, DecodeError)) as info:
                await c.get_scenario()
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    finally:
        await c.disconnect()
        server.close()
    if "gzip" not in reply:
        size = re.search(rb"Content-Length: (\d+)", head)
        shown = "over" if size is None else f"{int(size.group(1))} bytes, over"
        assert info.value.error_type == "ValueError"
        assert str(info.value) == (f"The get_scenario reply is {shown} the 1048576 bytes a reply "
                                   f"from the simulator server may have ({REPLY_SETTING})")
    assert peak < 8 << 20


def text_for(message, field, size):
    """A text whose message has exactly `size` bytes."""
    n = size
    while len(message(**{field: pb.DataType(string="x" * n)}).SerializeToString()) > size:
        n -= 1
    return "x" * n


@pytest.mark.parametrize("over", [0, 1])
async def test_http_request_and_reply_limits(served, reply_limit, over):
    server, client = served
    if client.protocol != "http":
        return
    reply_limit(200000)
    text = text_for(pb.GetScenarioResponse, "scenario", 200000) + "x" * over
    server.hostbody.results["get_scenario"] = text
    limit = client_mod.MAX_BODY_BYTES
    assert limit == 1 << 20  # the HTTP server takes requests of up to 1 MiB
    request = pb.StepRequest(action=pb.DataType(
        string=text_for(pb.StepRequest, "action", limit) + "x" * over)).SerializeToString()
    if over:
        with pytest.raises(TarvoException, match=rf"The get_scenario reply is {200000 + 1} bytes, "
                                                 rf"over the 200000 bytes .*\({REPLY_SETTING}\)"):
            await client.get_scenario()
        with pytest.raises(TarvoException, match=f"The step request is {len(request)} bytes, "
                                                 f"over the {limit} bytes a request"):
            await client._call("step", request)
    else:
        assert await client.get_scenario() == text
        await client._call("step", request)
        assert len(server.hostbody.calls[-1][1][0]) == len(request) - 8


# A client as a user's program starts one: 1,000 steps of the 4 MB frames of framesim.py; prints
# the resident sizes of the server and of itself after the first 10 steps and after all of them.
FRAME_CLIENT = """
import asyncio, sys
from tarvo_core.networking.sim import client as client_mod

address, protocol, server = sys.argv[1], sys.argv[2], int(sys.argv[3])


def resident(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmRSS:"))


async def main():
    client = client_mod.make("run", "sim", "env", address, {}, protocol=protocol)
    await client.init()
    sizes = []
    for t in range(1, 1001):
        obs = (await client.step(0))[0]
        assert obs.shape == (1_000_000,) and obs[0] == obs[-1] == t
        if t in (10, 1000):
            sizes += [resident(server), resident("self")]
    await client.disconnect()
    print(*sizes)

asyncio.run(main())
"""


@pytest.mark.skipif(not Path("/proc/self/status").exists() or SANITIZED,
                    reason="resident sizes of glibc's malloc, from /proc")
@pytest.mark.parametrize("protocol", ["grpc", "http"])
def test_resident_sizes_stay_put_over_a_thousand_big_steps(protocol, tmp_path):
    """Server and client processes started as users start them: after 1,000 steps of 4 MB
    frames each is within 160 MB of its size after the first 10, so no step's frame stays behind
    (Note [allocator settings]: what the steps freed stays mapped for the next ones, and each of
    a gRPC client's transport threads keeps a heap of its own; measured, the gRPC client grows by
    90-100 MB, the HTTP client and both servers by under 10)."""
    env = dict(os.environ, PYTHONPATH=str(PY_ROOT))
    script = Path(__file__).parent / "scripts" / "framesim.py"
    server, port = serve_child(
        lambda port: [sys.executable, str(script), "--port", str(port), "--protocol", protocol],
        tmp_path / "server.log", env=env)
    try:
        out = run_child([sys.executable, "-c", FRAME_CLIENT, f"127.0.0.1:{port}", protocol,
                         str(server.pid)], env=env)
        assert out.returncode == 0, out.stderr
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(30)
    server_10, client_10, server_1000, client_1000 = map(int, out.stdout.split())
    assert server_1000 - server_10 < 160 << 20, (server_10, server_1000)
    assert client_1000 - client_10 < 160 << 20, (client_10, client_1000)
