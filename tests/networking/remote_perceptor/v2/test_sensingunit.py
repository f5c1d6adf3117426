"""Key summaries of the perceptor component's diagnostics."""
from collections import OrderedDict

import numpy as np
import pytest

from tarvo_core.networking.remote_perceptor.v2.sensingunit import _safe_keys


class Keyed:
    def keys(self):
        return iter(["k1", "k2"])


class BadKeys:
    def keys(self):
        raise RuntimeError("no keys")


@pytest.mark.parametrize("value, expected", [
    (None, []),
    ({"b": 1, "a": 2}, ["b", "a"]),
    (OrderedDict(z=1), ["z"]),
    ([1, 2, 3], ["<list[3]>"]),
    ([], ["<list[0]>"]),
    (Keyed(), ["k1", "k2"]),
    ((1, 2), ["<tuple>"]),
    (3.5, ["<float>"]),
    (np.zeros(2), ["<ndarray>"]),
])
def test_safe_keys(value, expected):
    assert _safe_keys(value) == expected


def test_safe_keys_enumeration_error_propagates():
    with pytest.raises(RuntimeError, match="no keys"):
        _safe_keys(BadKeys())


# ---- PerceptorComponent -------------------------------------------------------------------

import asyncio
import contextvars
import re

from tarvo_core.agent.perceptor import Perceptor, PerceptorOptions, PerceptorSchema
from tarvo_core.agent.sensors.sensor import SensorSchema
from tarvo_core.networking.remote_perceptor import sensinghosttools
from tarvo_core.networking.remote_perceptor.v2 import sensingunit
from tarvo_core.networking.remote_perceptor.v2.sensingunit import (PerceptorComponent,
                                                                   RemotePerceptorWrapper)

LOGGER = "tarvo_core.networking.remote_perceptor.v2.sensingunit"
GUARD_ERROR = "' is called before the instance is initialized, call `init()` first."


class Stub:
    """A perceptor double: returns `out` (or raises it), records its calls."""

    def __init__(self, name, out=None, remote=False, impl_cls=None, delay=0.0, reset_error=None):
        self.name, self.out, self.remote, self.delay = name, out, remote, delay
        self.reset_error = reset_error
        if impl_cls is not None:
            self.impl_cls = impl_cls
        self.seen, self.inits, self.resets = [], 0, 0

    async def init(self):
        self.inits += 1

    def is_remote(self):
        return self.remote

    def get_impl_cls(self):
        return getattr(self, "impl_cls", None)

    def get_name(self):
        return self.name

    async def perceive(self, obs_spec, obs):
        self.seen.append((obs_spec, dict(obs)))
        if self.delay:
            await asyncio.sleep(self.delay)
        if isinstance(self.out, BaseException):
            raise self.out
        return self.out

    async def reset(self):
        self.resets += 1
        if self.reset_error:
            raise self.reset_error


def sensor(name, lam=None):
    return SensorSchema.from_json({"name": name, "lambda_str": lam})


async def ready(*perceptors, **kw):
    c = PerceptorComponent(perceptors=list(perceptors), **kw)
    await c.init()
    return c


def test_constructor_order_copies_and_type_checks():
    schema = PerceptorSchema(name="s1", impl_cls="x.y:Z")
    local = Stub("p1")
    urls = {"sim": "a"}
    c = PerceptorComponent(perceptors=[local], sensingbodys=[schema], connection_urls=urls,
                           scale_via_cluster=1)
    urls["sim"] = "b"
    assert c.connection_urls == {"sim": "a"} and c.scale_via_cluster is True
    assert isinstance(c.perceptors[0], Perceptor) and c.perceptors[0].get_name() == "s1"
    assert c.perceptors[1] is local and c.unique_id == "default" and c._is_initialized is False
    assert not hasattr(c, "_remote_containers")
    for kw, name in [({"perceptors": "x"}, "perceptors"), ({"sensors": {}}, "sensors"),
                     ({"unique_id": None}, "unique_id"), ({"connection_urls": []}, "connection_urls")]:
        with pytest.raises(TypeError, match=name):
            PerceptorComponent(**kw)


async def test_guard_sync_fails_async_runs_init():
    c = PerceptorComponent(perceptors=[Stub("a", {"x": 1})])
    for op in ("is_initialized", "get_perceptor_count", "spawn_perceptor"):
        with pytest.raises(Exception, match=re.escape("'" + op + GUARD_ERROR)):
            getattr(c, op)() if op != "spawn_perceptor" else c.spawn_perceptor("n", object)
    assert await c.perceive({"k": 0}) == {"k": 0, "x": 1}
    assert c.is_initialized() is True and c.get_perceptors() is not c.perceptors


async def test_perceive_merges_in_list_order_with_failures_skipped(log_lines):
    lines = log_lines(LOGGER)
    slow = Stub("slow", {"a": 1}, delay=0.01)
    comps = [slow, Stub("boom", ValueError("bad")), Stub("none", None), Stub("lst", [1]),
             Stub("empty", {}), Stub("url", {"u": 1}, impl_cls="http://x/y"),
             Stub("fast", {"b": 2})]
    c = await ready(*comps)
    obs = {"k": 1}
    out = await c.perceive(obs, obs_spec="space")
    assert out == {"k": 1, "a": 1, "b": 2} and list(out) == ["k", "a", "b"]
    assert obs == {"k": 1} and slow.seen == [("space", {"k": 1})]
    warnings = lines("WARNING")
    assert "[PerceptorComponent] skipping perceptor boom due to error" in warnings
    assert "[PerceptorComponent] perceptor none returned None, skipping" in warnings
    assert "[PerceptorComponent] perceptor lst returned non-dict (type=list), skipping" in warnings
    errors = lines("ERROR")
    assert "[PerceptorComponent] Error processing perceptor boom: bad" in errors
    assert any(e.startswith("[PerceptorComponent] gather raised: Perceptor 'url' has impl_cls as URL")
               for e in errors)
    assert not any("empty" in w for w in warnings)


async def test_cancelled_step_skips_that_perceptor_only(log_lines):
    lines = log_lines(LOGGER)
    c = await ready(Stub("cancelled", asyncio.CancelledError()), Stub("ok", {"v": 1}))
    assert await c.perceive({}) == {"v": 1}
    assert any(e.startswith("[PerceptorComponent] gather raised") for e in lines("ERROR"))


async def test_cancelling_perceive_itself_propagates():
    c = await ready(Stub("slow", {"v": 1}, delay=10))
    task = asyncio.ensure_future(c.perceive({}))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_perceptors_keep_their_own_context_across_suspension():
    var = contextvars.ContextVar("var", default=None)

    class Setter(Stub):
        async def perceive(self, obs_spec, obs):
            var.set(self.name)
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            return {self.name: var.get()}
    c = await ready(Setter("a"), Setter("b"), Stub("c", {"c": 1}))
    assert await c.perceive({}) == {"a": "a", "b": "b", "c": 1}
    assert var.get() is None


@pytest.mark.parametrize("perceptors, obs, message", [
    ([Stub("p", {"k": 5})], {"k": 1}, "Perceptor p has a key k that already exists"),
    ([Stub("first", {"d": 1}, delay=0.01), Stub("second", {"d": 2})], {},
     "Perceptor second has a key d that already exists"),
])
async def test_duplicate_output_key_raises(perceptors, obs, message):
    c = await ready(*perceptors)
    with pytest.raises(Exception, match=message):
        await c.perceive(obs)


async def test_sensor_mapping_and_non_dict_obs():
    p = Stub("p", {"extra": 1})
    c = await ready(p, sensors=[sensor("speed", "lambda obs: obs['v'] * 2")])
    out = await c.perceive({"v": 3.0})
    assert list(out) == ["speed", "extra"] and float(out["speed"][0]) == 6.0
    assert p.seen[0][1].keys() == {"speed"}
    c2 = await ready(Stub("q", {"z": 0}))
    assert await c2.perceive([1, 2, 3]) == {"z": 0}
    bad = await ready(sensors=[sensor("s", "lambda obs: obs['missing']")])
    with pytest.raises(KeyError):
        await bad.perceive({})


async def test_reset_goes_on_after_failure_and_accessors(log_lines):
    lines = log_lines(LOGGER)
    a, b = Stub("a", reset_error=RuntimeError("nope")), Stub("b")
    c = await ready(a, b, Stub("a"))
    await c.reset()
    assert (a.resets, b.resets) == (1, 1)
    assert lines("WARNING") == ["Error resetting perceptor a: nope"]
    assert c.get_perceptor_count() == 3 and c.get_perceptor_names() == ["a", "b", "a"]
    assert c.get_impl() is a and c.get_impl("a") is a and c.get_impl("zz") is None
    empty = await ready()
    assert empty.get_impl() is None and await empty.perceive({"x": 1}) == {"x": 1}


def test_port_rule():
    c = PerceptorComponent(unique_id="run/1")
    ports = {c._port_for_perceptor(f"p{i}") for i in range(300)}
    assert all(8000 <= p <= 8999 for p in ports) and len(ports) > 100
    assert c._port_for_perceptor("lidar") == c._port_for_perceptor("lidar")
    assert c._port_for_perceptor("lidar") == 8000 + hash("lidar:run/1") % 1000
    with pytest.raises(TypeError, match="perceptor_name"):
        c._port_for_perceptor(3)


# ---- set-up of remote perceptors -----------------------------------------------------------

class Factory:
    """Stands in for the client factory: records (how, address, protocol, remote_url)."""

    def __init__(self, fail=None):
        self.calls, self.fail = [], fail

    def by(self, how):
        async def make(address, protocol="grpc", remote_url=None):
            self.calls.append((how, address, protocol, remote_url))
            if self.fail:
                raise self.fail
            return f"client:{address}"
        return make


@pytest.fixture
def factory(monkeypatch):
    f = Factory()
    monkeypatch.setattr(sensinghosttools, "get_client", f.by("get_client"))
    monkeypatch.setattr(sensinghosttools, "_get_client_by_address", f.by("by_address"))
    return f


def with_fake_start(c, started):
    async def start(name, url, port, uid):
        if not isinstance(url, str):
            raise TypeError("remote_url")
        started.append((name, url, port, uid))
    c._start_remote_perceptor_container = start
    return c


@pytest.mark.parametrize("scale, by_name, branch", [
    (True, {"B": "svc-b:50051"}, "cluster"),
    (True, {"B": "svc-b"}, "cluster"),          # no port: still an address, never a path
    (False, {"B": "svc-b:50051"}, "container"),
    (True, {}, "container"),
    (True, {"B": ""}, "container"),
    (True, {"B": 5}, "container"),
    (True, ["svc-b"], "container"),
])
async def test_setup_branches(factory, scale, by_name, branch):
    a, b, cc = Stub("A"), Stub("B", remote=True, impl_cls="https://impl/b"), Stub("C")
    c = PerceptorComponent(perceptors=[a, b, cc], unique_id="u1", scale_via_cluster=scale,
                           connection_urls={"remote_perceptor_by_name": by_name})
    started = []
    with_fake_start(c, started)
    await c.init()
    wrapper = c.perceptors[1]
    assert c.perceptors[0] is a and c.perceptors[2] is cc and (a.inits, b.inits) == (1, 1)
    assert isinstance(wrapper, RemotePerceptorWrapper) and wrapper.get_name() == "B"
    if branch == "cluster":
        assert factory.calls == [("by_address", by_name["B"], "grpc", "https://impl/b")]
        assert started == []
    else:
        port = c._port_for_perceptor("B")
        assert started == [("B", "https://impl/b", port, "u1")]
        assert factory.calls == [("get_client", f"localhost:{port}", "grpc", "https://impl/b")]


async def test_setup_failure_logs_and_keeps_list(factory, log_lines):
    lines = log_lines(LOGGER)
    factory.fail = ConnectionError("refused")
    perceptors = [Stub("A"), Stub("B", remote=True)]
    c = PerceptorComponent(perceptors=list(perceptors))
    with_fake_start(c, [])
    with pytest.raises(TypeError, match="remote_url"):
        await c.init()
    assert c.perceptors == perceptors and c._is_initialized is False
    assert lines("ERROR")[0].startswith("Failed to initialize remote perceptor 'B': remote_url\n"
                                        "Full traceback:\n")
    assert ("[PerceptorComponent] remote init step 1/4: got remote_url for B (len=0)"
            in lines("DEBUG"))
    perceptors[1].impl_cls = "https://secret-token@impl/b"
    with pytest.raises(ConnectionError):
        await c.init()
    assert not any("secret-token" in line for line in lines())


class Client:
    def __init__(self, reply=None, error=None):
        self.reply, self.error, self.calls = reply, error, []

    async def perceive(self, obs_spec, obs):
        self.calls.append((obs_spec, obs))
        if self.error:
            raise self.error
        return self.reply

    async def reset(self):
        if self.error:
            raise self.error


async def test_remote_wrapper(log_lines):
    lines = log_lines(LOGGER)
    reply = {"r": 1}
    w = RemotePerceptorWrapper(Client(reply), "rp")
    obs = {"a": 1}
    assert await w.perceive("space", obs) is reply and w.client.calls == [("space", obs)]
    assert await RemotePerceptorWrapper(Client(None), "rp").perceive(None, {}) is None
    assert "[RemotePerceptorWrapper] remote perceptor rp returned: type=NoneType, keys=?" in lines()
    with pytest.raises(TypeError):
        await RemotePerceptorWrapper(Client([1]), "rp").perceive(None, {})
    assert lines("ERROR")[-1].startswith("Error calling remote perceptor 'rp': ")
    with pytest.raises(OSError, match="down"):
        await RemotePerceptorWrapper(Client(error=OSError("down")), "rp").reset()
    assert lines("ERROR")[-1] == "Error resetting remote perceptor 'rp': down"
    with pytest.raises(TypeError, match="name"):
        RemotePerceptorWrapper(Client(), 3)


async def test_spawn_perceptor():
    c = await ready(Stub("a"))
    p = c.spawn_perceptor("new", "https://impl", description="d", options={"remote_address": "x"})
    assert c.perceptors[-1] is p and p.get_name() == "new" and p.is_remote()
    assert c.spawn_perceptor("plain", object).config == PerceptorOptions()


# ---- docker commands (program stubbed) -------------------------------------------------------

class FakeDocker:
    """Stands in for subprocess.run of the docker program."""

    def __init__(self, fail=()):
        self.calls, self.fail = [], set(fail)

    def run(self, argv, capture_output, text, check, env=None):
        import subprocess
        self.calls.append((list(argv), env))
        verb = argv[1]
        if verb in self.fail:
            if verb == "--version" and "missing" in self.fail:
                raise FileNotFoundError("docker")
            if check:
                raise subprocess.CalledProcessError(1, argv, "out", "engine said no")
        return subprocess.CompletedProcess(argv, 0, "abc123\n" if verb == "run" else "", "")


@pytest.fixture
def fake_docker(monkeypatch):
    import subprocess as real
    fake = FakeDocker()

    class Sub:
        run = fake.run
        CalledProcessError = real.CalledProcessError
    monkeypatch.setattr(sensingunit, "subprocess", Sub)
    monkeypatch.setattr(sensingunit, "asyncio", type("A", (), {"sleep": staticmethod(
        lambda s: asyncio.sleep(0)), "gather": staticmethod(asyncio.gather)}))
    return fake


@pytest.mark.parametrize("uid, name", [
    ("run-1", "tarvo-remote-perceptor-lidar-run-1"),
    ("run/1 a", "tarvo-remote-perceptor-lidar-run-1-a-"),
])
async def test_container_start_args_and_names(fake_docker, uid, name):
    c = PerceptorComponent(unique_id=uid)
    await c._start_remote_perceptor_container("lidar", "https://tok@impl", 8123, uid)
    rec = c._remote_containers["lidar"]
    assert rec["container_id"] == "abc123" and rec["port"] == 8123
    assert rec["container_name"].startswith(name)
    argv, env = fake_docker.calls[-1]
    assert [a for a in argv if "tok" in a] == [] and env["REMOTE_URL"] == "https://tok@impl"
    assert argv[:7] == ["docker", "run", "-d", "--name", rec["container_name"], "-p", "8123:8123"]
    assert argv[-3:] == ["-e", "REMOTE_URL", "tarvoinc/remote-perceptor:latest"]
    assert "HOST=0.0.0.0" in argv and "PORT=8123" in argv
    assert fake_docker.calls[1][0] == ["docker", "rm", "-f", rec["container_name"]]


async def test_replaced_characters_give_distinct_names(fake_docker):
    c = PerceptorComponent()
    await c._start_remote_perceptor_container("p", "u", 8001, "run/1")
    first = c._remote_containers["p"]["container_name"]
    await c._start_remote_perceptor_container("p", "u", 8001, "run-1")
    assert first != c._remote_containers["p"]["container_name"] == "tarvo-remote-perceptor-p-run-1"


@pytest.mark.parametrize("fail, message", [
    ({"--version", "missing"}, "Docker is not available"),
    ({"--version"}, "Docker is not available"),
    ({"run"}, "Failed to start remote perceptor container: engine said no"),
])
async def test_container_start_failures(fake_docker, fail, message, log_lines):
    lines = log_lines(LOGGER)
    fake_docker.fail = fail
    c = PerceptorComponent()
    with pytest.raises(RuntimeError, match=message):
        await c._start_remote_perceptor_container("p", "u", 8001, "x")
    assert not hasattr(c, "_remote_containers")
    if "run" in fail:
        assert lines("ERROR") == ["Docker run failed for perceptor container: "
                                  "stderr=engine said no stdout=out"]


@pytest.mark.parametrize("env, app, api, expect", [
    (None, None, None, ("stg", "https://app.stg.tarvo.invalid", "https://api.stg.tarvo.invalid")),
    ("prod", None, "", ("prod", "https://app.tarvo.invalid", "https://api.tarvo.invalid")),
    ("dev", "http://a", "http://b", ("dev", "http://a", "http://b")),
])
async def test_container_settings(fake_docker, monkeypatch, env, app, api, expect):
    from tarvo_core import settings as settings_mod
    from tarvo_core.settings import TrainerMode

    class S:
        pass
    s = S()
    if env is not None:
        s.TARVO_ENV = TrainerMode(env)
    if app is not None:
        s.URL_APP = app
    if api is not None:
        s.URL_API = api
    monkeypatch.setattr(settings_mod, "settings", s)
    c = PerceptorComponent()
    await c._start_remote_perceptor_container("p", "u", 8001, "x")
    argv = fake_docker.calls[-1][0]
    assert [a for a in argv if a.startswith("TARVO_")] == [
        f"TARVO_ENV={expect[0]}", f"TARVO_APP_URL={expect[1]}", f"TARVO_API_URL={expect[2]}"]


async def test_cleanup_and_finaliser(fake_docker, log_lines):
    lines = log_lines(LOGGER)
    c = await ready()
    await c.cleanup_remote_containers()
    assert fake_docker.calls == [] and not hasattr(c, "_remote_containers")
    for name in ("a", "b"):
        await c._start_remote_perceptor_container(name, "u", 8001, "x")
    fake_docker.calls.clear()
    fake_docker.fail = {"stop"}
    c.__del__()
    assert [argv[1] for argv, _ in fake_docker.calls] == ["stop", "rm", "stop", "rm"]
    fake_docker.calls.clear()
    await c.cleanup_remote_containers()
    assert [argv[1] for argv, _ in fake_docker.calls] == ["stop", "stop"]
    assert len(lines("WARNING")) == 2 and c._remote_containers == {}
    fake_docker.calls.clear()
    c.__del__()
    assert fake_docker.calls == []
