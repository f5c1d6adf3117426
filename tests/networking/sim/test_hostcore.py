"""ServerBase: construction from the simulator class, the shared request handlers and the
telemetry sink."""
import asyncio
import collections
import json
import logging
import queue
import re
import threading
import time
import traceback
import types

import numpy as np
import paho.mqtt.client as mqtt
import pytest
from gymnasium import spaces

from simfixtures import DemoSim
from tarvo_core.agent.scenario.scenario import Scenario
from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.networking.sim import hostcore
from tarvo_core.networking.sim.hostcore import ServerBase
from tarvo_core.networking.sim.server import GrpcServer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb
from tarvo_core.singletons import metricchronicle as chronicle_mod
from tarvo_core.singletons.metricchronicle import TelemetryHistorian
from tarvo_core.utils.singleton import SingletonMeta
from testkit import run

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
HOOKS = ["init", "start", "stop"]
HANDLERS = ["make", "sensor_space_info", "action_space_info", "action_space_sample", "reset",
            "step", "close", "set_scenario", "get_scenario", "get_render", "get_mappings"]


class Transport(GrpcServer):
    """A transport that never serves; its init is chosen per test. It is made as the core
    makes it: the served transports' own refusal of a port that is no int is left out."""
    init_result = None

    def __init__(self, *args, **kwargs):
        ServerBase.__init__(self, *args, **kwargs)

    def init(self):
        self.inits = getattr(self, "inits", 0) + 1
        return type(self).init_result


@pytest.fixture
def historian(monkeypatch):
    """A fresh historian in place of the process-wide one."""
    cls = SingletonMeta("Historian", (TelemetryHistorian,),
                        {"_items": queue.Queue(), "_connect_timeout_s": 5.0})
    h = cls()
    monkeypatch.setattr(chronicle_mod, "metricchronicle", h)
    yield h
    if h._client is not None:
        h._client.disconnect()
        h._client.loop_stop()


# ---- construction -----------------------------------------------------------------------------

def test_abstract_members():
    assert sorted(ServerBase.__abstractmethods__) == sorted(HOOKS + HANDLERS)
    assert [n for n in vars(ServerBase) if n in HOOKS + HANDLERS or n == "_handle_log"] == \
        ["_handle_log"] + HOOKS + HANDLERS
    assert all(asyncio.iscoroutinefunction(getattr(ServerBase, n))
               for n in HOOKS + HANDLERS + ["_handle_log"])
    with pytest.raises(TypeError):
        ServerBase(DemoSim, "h", 1)


def test_fields_after_construction(monkeypatch):
    monkeypatch.delenv("TARVO_SIM_ID", raising=False)
    s = Transport(DemoSim, "localhost", 8080.7)
    assert UUID4.fullmatch(s.id)
    assert (s.host, s.port, s.config, s._server, s.sim_id, s.run_id, s._historian) == \
        ("localhost", 8080, {}, None, "sim-unknown", "unknown", ())
    assert type(s.port) is int and isinstance(s.hostbody, DemoSim)
    assert s.inits == 1
    other = Transport(DemoSim, "localhost", 1)
    assert other.id != s.id and other.config is not s.config


@pytest.mark.parametrize("value, expected", [("", ""), ("sim-7", "sim-7")])
def test_sim_id_from_environment(monkeypatch, value, expected):
    monkeypatch.setenv("TARVO_SIM_ID", value)
    assert Transport(DemoSim, "h", 1).sim_id == expected


def test_construction_arguments_reach_the_simulator():
    config = {"k": 1}
    s = Transport(DemoSim, "h", 1, config, None, 5, 6, flag=True)
    assert s.config is config
    assert (s.hostbody.args, s.hostbody.kwargs) == ((5, 6), {"flag": True})
    s = Transport(DemoSim, host="h", port=1, extra="x")
    assert (s.hostbody.args, s.hostbody.kwargs) == ((), {"extra": "x"})


class StrChild(str):
    pass


class NotSim:
    pass


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((DemoSim, "h", "8080"), {}, TypeError, "Argument 'port' has incorrect type"),
    ((DemoSim, 1, "8080"), {}, TypeError, "Argument 'port'"),
    ((DemoSim, StrChild("h"), 1), {}, TypeError, "Argument 'host' has incorrect type"),
    ((DemoSim, "h", 1, collections.OrderedDict()), {}, TypeError, "Argument 'config'"),
    ((DemoSim, "h", 1, {}, 5), {}, TypeError, "Argument 'historian_moniker_mqtt'"),
    ((DemoSim, "h"), {}, TypeError, ""),
    ((None, "h", 1), {}, Exception, "hostbody must be an instance of ServerTarvo"),
    ((NotSim, "h", 1), {}, Exception, "hostbody must be an instance of ServerTarvo"),
    ((DemoSim(), "h", 1), {}, TypeError, "hostbody must be the simulator's class (a subclass of "
                                         "ServerTarvo), which the server builds itself; got an "
                                         "instance of DemoSim"),
    (("DemoSim", "h", 1), {}, TypeError, "got an instance of str"),
])
def test_refused_construction(args, kwargs, exc, message, historian):
    with pytest.raises(exc, match=re.escape(message) if message else None) as info:
        Transport(*args, **kwargs)
    assert type(info.value) is exc
    assert historian._client is None


def test_simulator_constructor_failure_propagates():
    class Broken(DemoSim):
        def __init__(self):
            raise LookupError("nope")

    with pytest.raises(LookupError, match="nope"):
        Transport(Broken, "h", 1)


def test_every_public_operation_must_be_async():
    class Sync(DemoSim):
        limit = 3  # a plain value is no operation

        def zeta(self):
            pass

        def beta(self):
            pass

        def _helper(self):
            pass

    with pytest.raises(Exception, match=r"^Method 'beta' in hostbody must be async$"):
        Transport(Sync, "h", 1)
    del Sync.beta, Sync.zeta
    Transport(Sync, "h", 1)


def coroutine_init(body):
    """A transport whose init returns the coroutine `body()`."""
    class T(Transport):
        def init(self):
            return body()
    return T


async def init_ok(done):
    await asyncio.sleep(0)
    done.append(1)


async def init_failing():
    raise ValueError("init failed")


def test_coroutine_init_runs_to_completion_without_a_loop():
    done = []
    coroutine_init(lambda: init_ok(done))(DemoSim, "h", 1)
    assert done == [1]
    with pytest.raises(ValueError, match="init failed"):
        coroutine_init(init_failing)(DemoSim, "h", 1)


async def test_coroutine_init_is_scheduled_on_a_running_loop(caplog):
    caplog.set_level(logging.ERROR, "tarvo_core.networking.sim.hostcore")
    done = []
    s = coroutine_init(lambda: init_ok(done))(DemoSim, "h", 1)
    assert done == []
    await s._init_task
    assert done == [1]
    s = coroutine_init(init_failing)(DemoSim, "h", 1)
    await asyncio.wait([s._init_task])
    assert "Server initialisation failed: init failed" in caplog.text


# ---- handlers ---------------------------------------------------------------------------------

def server(**results):
    s = Transport(DemoSim, "h", 1)
    s.hostbody.results.update(results)
    return s


@pytest.mark.parametrize("returned, sent", [
    (3, [3]),
    ([1, 2], [1, 2]),
    ((1, 2), [(1, 2)]),
    (np.arange(3), [np.arange(3)]),
])
def test_action_space_sample_always_sends_a_list(returned, sent):
    r = run(server(action_space_sample=returned).action_space_sample())
    assert r == pb.ActionSpaceSampleResponse(action=Serializer.serialize(sent))


def test_step_round_trip():
    s = server(step=(np.ones(2), 1, False, True, {"t": 3}))
    r = run(s.step(pb.StepRequest(action=Serializer.serialize({"a": 1}))))
    assert s.hostbody.calls == [("step", ({"a": 1},))]
    assert r == pb.StepResponse(sensors=Serializer.serialize(np.ones(2)), reward=1.0,
                                terminated=False, truncated=True,
                                info=Serializer.serialize({"t": 3}))
    assert type(r.reward) is float


@pytest.mark.parametrize("handler", ["step", "_handle_wire"])
def test_a_failing_step_names_the_native_handler_in_the_traceback(handler):
    s = server(step=KeyError("no such body part"))
    req = pb.StepRequest(action=Serializer.serialize(1))
    with pytest.raises(KeyError) as e:
        if handler == "step":
            run(s.step(req))
        else:
            run(s._handle_wire("step", req.SerializeToString()))
    entries = [(f.filename, f.name) for f in traceback.extract_tb(e.value.__traceback__)]
    native = ("src/tarvo_core/networking/sim/hostcore.cpp", "ServerBase." + handler)
    assert native in entries
    # between the event loop and the simulator's own step
    assert [n for _, n in entries[entries.index(native):]] == [native[1], "step", "_answer"]


def built_reply(returned):
    """The reply as built from each value serialized on its own, or the error that raises."""
    try:
        return pb.StepResponse(sensors=Serializer.serialize(returned[0]), reward=returned[1],
                               terminated=returned[2], truncated=returned[3],
                               info=Serializer.serialize(returned[4]))
    except Exception as e:
        return type(e), str(e)


FRAME = np.arange(24, dtype=np.float32).reshape(2, 4, 3)


@pytest.mark.parametrize("returned", [
    (FRAME, np.float32(0.5), np.bool_(True), 1, {}),
    (None, -0.0, 0, False, None),
    ((1, "a"), 0.0, False, False, {"s": spaces.Discrete(3)}),
    ([1, 2], 3, True, True, {"z": 0, "a": np.zeros(2), "m": {"y": 1, "b": None}}),
    (FRAME, 1.0, False, False, {}, "a sixth item"),
    (FRAME, "x", False, False, object()),
    (FRAME, 10**400, False, False, {}),
    (object(), 0.0, False, False, {}),
], ids=["numpy scalars", "defaults", "space in info", "maps of many keys", "six items",
        "text reward, then an unsupported value", "reward out of range",
        "unsupported observation"])
def test_step_reply_is_the_message_of_the_serialized_values(returned):
    req = pb.StepRequest(action=Serializer.serialize(1))
    try:
        got = run(server(step=returned).step(req))
    except Exception as e:
        got = type(e), str(e)
    assert got == built_reply(returned)


def test_step_reply_uses_a_replaced_serialize(monkeypatch):
    marker = pb.DataType(string="replaced")
    s = server(step=(np.ones(2), 0.5, False, False, {}))
    req = pb.StepRequest(action=Serializer.serialize(1))
    monkeypatch.setattr(Serializer, "serialize", staticmethod(lambda v: marker))
    r = run(s.step(req))
    assert r.sensors == marker and r.info == marker and r.reward == 0.5


@pytest.mark.parametrize("name, returned, exc, message", [
    ("step", (np.ones(2), 0.5, True, {}), IndexError,
     "step() must return (obs, reward, terminated, truncated, info); got a tuple of 4"),
    ("step", [np.ones(2), 0.5, True, {}], IndexError,
     "step() must return (obs, reward, terminated, truncated, info); got a list of 4"),
    ("step", np.ones(5), TypeError,
     "step() must return (obs, reward, terminated, truncated, info); got a numpy.ndarray"),
    ("step", (np.ones(2), "x", True, False, {}), TypeError, ""),
    ("reset", (np.ones(2),), IndexError, "reset() must return (obs, info); got a tuple of 1"),
    ("reset", np.ones(2), TypeError, "reset() must return (obs, info); got a numpy.ndarray"),
    ("reset", (np.ones(2), {3: 1}), TypeError,
     "dict keys must be text (str); got the key 3 of type int"),
    ("sensor_space_info", {"a": spaces.Discrete(2)}, ValueError,
     "Unsupported action space type: <class 'dict'>; sensor_space_info() must return a "
     "gymnasium space (gymnasium.spaces.Space)"),
    ("action_space_info", 5, ValueError,
     "Unsupported action space type: <class 'int'>; action_space_info() must return a "
     "gymnasium space (gymnasium.spaces.Space)"),
    ("get_scenario", object(), ValueError, "[Serializer] Unsupported Type: "),
])
def test_handler_failures(name, returned, exc, message):
    s = server(**{name: returned})
    req = pb.StepRequest(action=Serializer.serialize(1)) if name == "step" else None
    with pytest.raises(exc, match=re.escape(message) if message else None):
        run(getattr(s, name)(req))


def test_a_list_result_is_read_by_position():
    s = server(step=[np.ones(2), 0.5, True, False, {"t": 1}], reset=[np.zeros(2), {"r": 1}])
    r = run(s.step(pb.StepRequest(action=Serializer.serialize(1))))
    assert (r.reward, r.terminated, r.truncated) == (0.5, True, False)
    assert Deserializer.deserialize(r.info) == {"t": 1}
    assert Deserializer.deserialize(run(s.reset(None)).info) == {"r": 1}


def test_simulator_failure_reaches_the_caller_unchanged():
    err = KeyError("sim")
    with pytest.raises(KeyError) as info:
        run(server(reset=err).reset())
    assert info.value is err


def test_undecodable_request_does_not_call_the_simulator():
    s = server()
    with pytest.raises(ValueError, match=re.escape("[Deserializer] Unsupported Type")):
        run(s.step(types.SimpleNamespace(action=pb.MakeRequest())))
    assert s.hostbody.calls == []


def test_other_handlers():
    s = server(reset=(np.zeros(2), {"r": 1}, "extra"))
    assert run(s.reset(pb.ResetRequest())) == pb.ResetResponse(
        sensors=Serializer.serialize(np.zeros(2)), info=Serializer.serialize({"r": 1}))
    assert run(s.make(pb.MakeRequest(envId="e", envInit=Serializer.serialize({})))) == \
        pb.MakeResponse(spec=Serializer.serialize({"id": "e"}))
    assert run(s.close()) == pb.CloseResponse()
    assert run(s.get_scenario()) == pb.GetScenarioResponse(scenario=Serializer.serialize({"v": 2}))
    space = run(s.sensor_space_info(pb.SensorSpaceInfoRequest())).result
    assert Deserializer.deserialize(space) == spaces.Box(0, 1, (16,), np.float32)
    assert s.hostbody.calls[:2] == [("reset", ()), ("make", ("e", {}))]


def test_render_mode_reaches_the_simulator():
    s = server(get_render=np.zeros(1))
    run(s.get_render())
    run(s.get_render(pb.GetRenderRequest()))
    r = run(s.get_render(pb.GetRenderRequest(render_mode="rgb_array")))
    assert [c for c in s.hostbody.calls] == [("get_render", (None,)), ("get_render", (None,)),
                                            ("get_render", ("rgb_array",))]
    assert r == pb.GetRenderResponse(image=Serializer.serialize(np.zeros(1)))


def test_set_scenario_builds_a_scenario():
    s = server()
    data = {"speed": 3, "flow": [1.0, 2.0]}
    r = run(s.set_scenario(pb.SetScenarioRequest(scenario=Serializer.serialize(data))))
    assert r == pb.SetScenarioResponse()
    [(name, (scenario,))] = s.hostbody.calls
    assert isinstance(scenario, Scenario)
    assert scenario.to_json() == Scenario.from_json(data).to_json()
    with pytest.raises(TypeError):
        run(s.set_scenario(pb.SetScenarioRequest(scenario=Serializer.serialize(5))))
    assert len(s.hostbody.calls) == 1


def test_mappings_override_is_served():
    class Own(DemoSim):
        async def get_mappings(self):
            return {"own": 1}

    s = Transport(Own, "h", 1)
    assert run(s.get_mappings()) == pb.GetMappingsResponse(mappings=Serializer.serialize({"own": 1}))
    r = run(Transport(DemoSim, "h", 1).get_mappings())
    assert set(Deserializer.deserialize(r.mappings)) == {"action_space", "sensor_space"}


# ---- telemetry --------------------------------------------------------------------------------

def test_handle_log_checks_and_hands_to_the_sink(historian, monkeypatch):
    s = Transport(DemoSim, "h", 1)
    seen = []
    monkeypatch.setattr(historian, "sink", lambda **kw: seen.append(kw), raising=False)
    for args, name in [((1, "s", {}), "category"), (("c", None, {}), "category_sub")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            s._handle_log(*args)
    assert run(s._handle_log("c", "s", {"x": 1})) is None
    assert seen == [{"category": "c", "category_sub": "s", "data": {"x": 1}}]


def test_handle_log_without_broker_drops(historian):
    s = Transport(DemoSim, "h", 1)
    assert run(s._handle_log("c", "", 1)) is None
    assert historian._client is None


def test_two_servers_share_one_historian_reaching_the_broker(historian, mqtt_broker,
                                                             monkeypatch):
    host, port = mqtt_broker
    monkeypatch.setenv("TARVO_SIM_ID", "sim-a")
    messages = []
    ready = threading.Event()
    sub = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
    sub.on_connect = lambda c, u, f, rc, p: c.subscribe("/job/unknown")
    sub.on_subscribe = lambda *a: ready.set()
    sub.on_message = lambda c, u, m: messages.append(m.payload.decode())
    sub.connect(host, port)
    sub.loop_start()
    try:
        assert ready.wait(10)
        moniker = f"mqtt://{host}:{port}"
        a = Transport(DemoSim, "h", 1, {}, moniker)
        monkeypatch.setenv("TARVO_SIM_ID", "sim-b")
        b = Transport(DemoSim, "h", 2, {}, moniker)
        assert historian._client is not None and historian._run_id == "unknown"
        run(a._handle_log("goal", "a", {"n": 1}))
        run(b._handle_log("goal", "b", {"n": 2}))

        def events():
            return [e for p in list(messages) for e in json.loads(json.loads(p)["data"])]

        deadline = time.monotonic() + 10
        while len(events()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [(e["source"], e["category_sub"], e["data"]) for e in events()] == [
            ("sim-a", "a", {"n": 1}), ("sim-a", "b", {"n": 2})]
    finally:
        sub.disconnect()
        sub.loop_stop()
