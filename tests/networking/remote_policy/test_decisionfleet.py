"""The remote policy manager over fake clients, and one client round trip through the policy
service on a real redis-server."""
import asyncio
import sys
import uuid

import pytest
import redis.exceptions

from tarvo_core.networking.fleetcore import BaseMgr
from tarvo_core.networking.remote_policy import client as client_mod
from tarvo_core.networking.remote_policy import decisionfleet
from tarvo_core.networking.remote_policy.callerfacade import ClientInterface
from tarvo_core.networking.remote_policy.client_config import ClientConfig
from tarvo_core.networking.remote_policy.decisionfleet import RemotePolicyMgr

LOG = "tarvo_core.networking.remote_policy.decisionfleet"


class Fake(ClientInterface):
    """Records its calls in `log`; `behave[op]` is a result, an exception to raise, or a
    coroutine function to await instead."""

    made = None  # list of every instance, set per test
    behave = {}

    def __init__(self, policy_id, config):
        self.policy_id, self.config = policy_id, config
        self.calls = []
        self.behave = dict(type(self).behave)
        type(self).made.append(self)

    async def _op(self, name, *args, default=None):
        self.calls.append((name, args))
        r = self.behave.get(name, default)
        if isinstance(r, BaseException):
            raise r
        if callable(r):
            return await r(*args)
        return r

    async def make(self, remote_url):
        return await self._op("make", remote_url, default="ignored")

    async def close(self):
        return await self._op("close")

    async def compute_action(self, inputs):
        return await self._op("compute_action", inputs, default={"action": inputs})

    async def update_policy(self, model_path):
        return await self._op("update_policy", model_path,
                              default={"success": True, "model_path": model_path})

    async def get_policy_info(self):
        return await self._op("get_policy_info", default={"policy_id": self.policy_id})

    async def reset(self):
        return await self._op("reset", default="reset")


@pytest.fixture
def fakes(monkeypatch):
    """The client class the manager loads is `Fake`; yields the list of made clients."""
    made = []
    monkeypatch.setattr(Fake, "made", made)
    monkeypatch.setattr(Fake, "behave", {})
    monkeypatch.setattr(client_mod, "RemotePolicyClient", Fake)
    return made


@pytest.fixture
def mgr(fakes):
    return RemotePolicyMgr(ClientConfig(remote_url="redis://a", timeout=5, max_retries=2))


async def registered(mgr, *ids, **behave):
    """Registers `ids`, each client behaving per `behave` (op -> value for every client)."""
    Fake.behave = behave
    return [await mgr.create_policy(i) for i in ids]


async def test_new_manager(mgr):
    assert isinstance(mgr, BaseMgr) and not hasattr(mgr, "watchdog_thread")
    assert decisionfleet.logger.name == LOG and decisionfleet.ClientConfig is ClientConfig
    assert await mgr.list_policies() == []
    assert mgr.get_status() == {"total_policies": 0, "policy_ids": [],
                                "config": {"remote_url": "redis://a", "timeout": 5,
                                           "max_retries": 2}}


async def test_create_and_remove(mgr, fakes, log_lines):
    logs = log_lines(LOG)
    a = await mgr.create_policy("a")
    assert (a.policy_id, a.config, a.calls) == ("a", mgr.config, [("make", ("redis://a",))])
    assert mgr._client_configs["a"] is mgr.config
    own = ClientConfig(remote_url="redis://b")
    b = await mgr.create_policy("b", own)
    assert b.calls == [("make", ("redis://b",))] and mgr._client_configs["b"] is own
    assert await mgr.create_policy("a", ClientConfig(remote_url="redis://c")) is a
    assert len(fakes) == 2 and mgr._client_configs["a"] is mgr.config
    assert await mgr.get_policy("a") is a and await mgr.get_policy("zz") is None
    assert await mgr.remove_policy("a") is True and a.calls[-1] == ("close", ())
    assert await mgr.remove_policy("a") is False
    await mgr.create_policy("a")
    assert await mgr.list_policies() == ["b", "a"] == mgr.get_status()["policy_ids"]
    assert list(mgr._client_configs) == ["b", "a"]
    assert logs() == ["Created remote policy client for a", "Created remote policy client for b",
                      "Policy a already exists, returning existing client",
                      "Removed remote policy client for a", "Policy a not found",
                      "Created remote policy client for a"]


@pytest.mark.parametrize("close", [None, OSError("close too")])
async def test_failed_make_closes_the_client(mgr, fakes, log_lines, close):
    logs = log_lines(LOG)
    boom = ConnectionError("refused")
    Fake.behave = {"make": boom, "close": close}
    with pytest.raises(ConnectionError) as info:
        await mgr.create_policy("p")
    assert info.value is boom
    assert fakes[0].calls == [("make", ("redis://a",)), ("close", ())]
    assert await mgr.list_policies() == [] and mgr._client_configs == {}
    assert logs("ERROR") == ["Failed to create remote policy client for p: refused"]


async def test_creation_without_config_or_client_module(fakes, monkeypatch, log_lines):
    logs = log_lines(LOG)
    bare = RemotePolicyMgr(None)
    assert bare.get_status()["config"] is None
    with pytest.raises(AttributeError):
        await bare.create_policy("p")
    assert fakes[0].calls == [("close", ())]  # constructed, never connected
    monkeypatch.setitem(sys.modules, "tarvo_core.networking.remote_policy.client", None)
    with pytest.raises(ImportError):
        await RemotePolicyMgr(ClientConfig()).create_policy("q")
    errors = logs("ERROR")
    assert len(errors) == 2 and errors[1].startswith("Failed to create remote policy client for q: ")


async def test_failing_close_keeps_the_policy(mgr, log_lines):
    logs = log_lines(LOG)
    (c,) = await registered(mgr, "p", close=OSError("busy"))
    assert await mgr.remove_policy("p") is False
    assert await mgr.remove_policy("p") is False
    assert c.calls.count(("close", ())) == 2 and await mgr.list_policies() == ["p"]
    assert logs("ERROR") == ["Failed to remove remote policy client for p: busy"] * 2


async def test_compute_action(mgr, fakes):
    with pytest.raises(ValueError, match="^Policy p not found$"):
        await mgr.compute_action("p", {})
    (c,) = await registered(mgr, "p")
    inputs, out = {"x": [1]}, {"action": 1}
    c.behave["compute_action"] = lambda i: asyncio.sleep(0, out)
    assert await mgr.compute_action("p", inputs) is out and c.calls[-1][1][0] is inputs
    c.behave["compute_action"] = KeyError("k")
    with pytest.raises(KeyError):
        await mgr.compute_action("p", inputs)


async def test_replaced_get_policy_is_used(fakes):
    other = Fake("other", None)

    class Mgr(RemotePolicyMgr):
        async def get_policy(self, policy_id):
            return other

    m = Mgr(ClientConfig())
    assert await m.compute_action("any", 3) == {"action": 3}
    assert await m.reset_policy("any") == "reset"
    m2 = RemotePolicyMgr(ClientConfig())

    async def nothing(policy_id):
        return None
    m2._clients["p"] = other
    m2.get_policy = nothing
    with pytest.raises(ValueError, match="Policy p not found"):
        await m2.update_policy("p", "/m")
    with pytest.raises(ValueError, match="Policy p not found"):
        await m2.compute_action("p", 3)
    del m2.get_policy  # the class's own again: the registered client answers
    assert await m2.compute_action("p", 4) == {"action": 4}


async def test_get_policy_replaced_on_the_class_is_used(fakes, monkeypatch):
    other = Fake("other", None)
    mgr = RemotePolicyMgr(ClientConfig())
    assert (await mgr.get_policy("p")) is None

    async def found(self, policy_id):
        return other
    monkeypatch.setattr(RemotePolicyMgr, "get_policy", found)
    assert await mgr.compute_action("p", 5) == {"action": 5}
    monkeypatch.undo()
    with pytest.raises(ValueError, match="Policy p not found"):
        await mgr.compute_action("p", 5)


class StrSub(str):
    pass


@pytest.mark.parametrize("call", [
    lambda m, v: m.create_policy(v), lambda m, v: m.remove_policy(v),
    lambda m, v: m.get_policy(v), lambda m, v: m.compute_action(v, {}),
    lambda m, v: m.update_policy(v, "/m"), lambda m, v: m.update_policy("p", v),
    lambda m, v: m.update_all_policies(v), lambda m, v: m.get_policy_info(v),
    lambda m, v: m.reset_policy(v), lambda m, v: m._close_single_policy(v, None),
    lambda m, v: m._update_single_policy(v, "/m"), lambda m, v: m._reset_single_policy(v),
])
@pytest.mark.parametrize("bad", [5, None, StrSub("p")])
def test_argument_types_refused_at_the_call(mgr, log_lines, call, bad):
    logs = log_lines(LOG)
    with pytest.raises(TypeError, match=r"has incorrect type \(expected str, got "):
        call(mgr, bad)
    assert logs() == []


async def test_single_policy_results(mgr):
    for op in (lambda: mgr.update_policy("p", "/m"), lambda: mgr.get_policy_info("p"),
               lambda: mgr.reset_policy("p")):
        with pytest.raises(ValueError, match="^Policy p not found$"):
            await op()
    (c,) = await registered(mgr, "p", update_policy=None, get_policy_info=[1], reset=7)
    assert await mgr.update_policy("p", "/m") is None
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        await mgr.get_policy_info("p")
    assert await mgr.reset_policy("p") == 7
    assert ("update_policy", ("/m",)) in c.calls


async def test_fan_outs(mgr, fakes):
    assert (await mgr.update_all_policies("/m"), await mgr.get_all_policy_info(),
            await mgr.reset_all_policies()) == ({}, {}, {})
    a, b, c = await registered(mgr, "a", "b", "c")
    done = []

    async def slow(path):
        await asyncio.sleep(0.05)
        done.append("a")
        raise RuntimeError("disk full")

    async def fast(path):
        done.append("b")
        return None

    a.behave["update_policy"], b.behave["update_policy"] = slow, fast
    c.behave["get_policy_info"], c.behave["reset"] = "text", "again"
    assert await mgr.update_all_policies("/m") == {
        "a": {"success": False, "message": "disk full", "model_path": "/m"}, "b": None,
        "c": {"success": True, "model_path": "/m"}}
    assert done == ["b", "a"]
    assert list(await mgr.update_all_policies("/m")) == ["a", "b", "c"]
    assert await mgr.get_all_policy_info() == {"a": {"policy_id": "a"}, "b": {"policy_id": "b"},
                                               "c": {"error": "Expected dict, got str"}}
    assert await mgr.reset_all_policies() == {"a": "reset", "b": "reset", "c": "again"}


async def test_policy_removed_after_the_snapshot(mgr):
    a, b = await registered(mgr, "a", "b")

    async def remove_b(path):
        await mgr.remove_policy("b")
        return {"ok": 1}

    a.behave["update_policy"] = remove_b
    assert await mgr.update_all_policies("/m") == {
        "a": {"ok": 1}, "b": {"success": False, "message": "Policy b not found",
                              "model_path": "/m"}}
    assert await mgr._get_single_policy_info("b") == {"error": "Policy b not found"}
    assert await mgr._reset_single_policy("b") == {"error": "Policy b not found"}


async def test_cancelled_fan_out_cancels_its_calls(mgr):
    started, cancelled = asyncio.Event(), []

    async def hang(*a):
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    await registered(mgr, "a", reset=hang, close=hang)
    task = asyncio.create_task(mgr.reset_all_policies())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    started.clear()
    closing = asyncio.create_task(mgr.close_all())
    await started.wait()
    closing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await closing
    assert cancelled == [True, True] and await mgr.list_policies() == ["a"]


async def test_close_all(mgr, log_lines):
    logs = log_lines(LOG)
    await mgr.close_all()
    assert logs() == ["Closed all remote policy connections"]
    a, b = await registered(mgr, "a", "b")
    a.behave["close"] = OSError("stuck")
    await mgr.close_all()
    assert (mgr._clients, mgr._client_configs) == ({}, {}) and b.calls[-1] == ("close", ())
    assert logs()[-3:] == ["Failed to close remote policy client for a: stuck",
                           "Closed remote policy client for b",
                           "Closed all remote policy connections"]
    with pytest.raises(ValueError, match="^Policy a not found$"):
        await mgr.reset_policy("a")


# ---- the real client against the policy service ---------------------------------------------

def tiny_model(path):
    # onnx here, not at the top: its first import takes seconds, and every parallel worker would
    # pay it while collecting.
    import numpy as np
    import onnx
    from onnx import TensorProto, helper
    w = np.arange(6, dtype=np.float32).reshape(3, 2)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["y"])], "mm",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, 2])],
        [helper.make_tensor("W", TensorProto.FLOAT, w.shape, w.flatten().tolist())])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def topics():
    tag = uuid.uuid4().hex[:8]
    return dict(compute_action_topic=f"c-{tag}", update_policy_topic=f"u-{tag}",
                output_topic=f"o-{tag}")


async def test_round_trip_through_the_policy_service(redis_url, tmp_path):
    from tarvo_core.networking.remote_policy.decisionhub import RemotePolicyEventBase
    names = topics()
    svc = RemotePolicyEventBase("pol", redis_url=redis_url, consumer_group="g-" + names[
        "output_topic"], **names)
    serving = asyncio.create_task(svc.start())
    mgr = RemotePolicyMgr(ClientConfig(remote_url=redis_url, timeout=10, **names))
    try:
        client = await mgr.create_policy("pol")
        assert isinstance(client, client_mod.RemotePolicyClient)
        model = tiny_model(tmp_path / "mm.onnx")
        reply = await mgr.update_policy("pol", model)
        assert (reply["success"], reply["model_path"]) == (True, model)
        out = await mgr.compute_action("pol", {"sensors": [1, 0, 0]})
        assert out["action"] == [0.0, 1.0] and out["model_path"] == model
        info = await mgr.get_policy_info("pol")
        assert (info["model_path"], info["actions"], info["connected"]) == (model, 1, True)
        assert (await mgr.reset_all_policies())["pol"]["reset"] is True
    finally:
        await mgr.close_all()
        await svc.stop()
        await asyncio.wait_for(serving, 5)
    assert client.connected is False


async def test_client_waits_are_bounded(redis_url):
    c = client_mod.RemotePolicyClient(policy_id="p", config=ClientConfig(
        remote_url=redis_url, timeout=0.3, **topics()))
    with pytest.raises(RuntimeError, match="await make"):
        await c.compute_action({})
    await c.make(redis_url)
    try:
        with pytest.raises(TimeoutError):
            await c.compute_action({"sensors": [1]})  # nobody serves these topics
    finally:
        await c.close()
    dead = client_mod.RemotePolicyClient(policy_id="p", config=ClientConfig(
        timeout=0.3, max_retries=1))
    with pytest.raises(redis.exceptions.ConnectionError):
        await dead.make("redis://127.0.0.1:9")
    assert dead.connected is False
