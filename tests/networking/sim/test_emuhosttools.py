"""Simulator launch tools: child server start and stop, client access and the benchmark, on both
launch modules."""
import asyncio
import logging
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from dockerenv import free_port
from tarvo_core.networking.sim import client as sim_client
from tarvo_core.networking.sim import emuhosttools, emutools

SCRIPT = str(Path(__file__).parent / "scripts" / "listener.py")
MODULES = [emuhosttools, emutools]


@pytest.fixture(params=MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def tools(request):
    return request.param


def log_lines(caplog):
    return [r.getMessage() for r in caplog.records]


def test_module_shape():
    starters = ["create_server_coordinated_skill_set", "create_server_coordinated_abilitycohort",
                "create_server_cstr"]
    for name in starters:
        assert callable(getattr(emuhosttools, name))
        assert not hasattr(emutools, name)
    for m in MODULES:
        assert m.Client is sim_client.Client and m.docker_util.__name__ == "tarvo_core.utils.docker"
        default = m.create_server.__defaults__[-1]
        assert default == os.path.join(os.path.dirname(m.__file__),
                                       "../../examples/demo/sim/server.py")
        assert os.path.exists(default)
        # One shared empty env_init per function.
        assert m.create_server.__defaults__[3] == {}
        assert m.create_server.__defaults__[3] is not m.create_servers.__defaults__[-1]
    code = ("import sys, tarvo_core.networking.sim.{0} as m; "
            "assert 'tarvo_core.networking.sim.{1}' not in sys.modules")
    env = dict(os.environ, PYTHONPATH=str(Path(emutools.__file__).parents[3]))
    for a, b in [("emuhosttools", "emutools"), ("emutools", "emuhosttools")]:
        subprocess.run([sys.executable, "-c", code.format(a, b)], check=True, env=env)


@pytest.mark.parametrize("call, name", [
    (lambda m: m.create_server(env_init=None), "env_init"),
    (lambda m: m.create_servers(2, "grpc", None), "env_init"),
    (lambda m: m.stop_servers(()), "server_tasks"),
    (lambda m: m.get_client("x:1", protocol=None), "protocol"),
    (lambda m: m._get_client_by_path(None), "path"),
    (lambda m: m.benchmark("x:1", None), "protocol"),
    (lambda m: m.benchmark("x:1", samples="5"), "samples"),
])
def test_declared_types_refused_at_call(tools, call, name):
    with pytest.raises(TypeError, match=name):
        call(tools)


def test_cstr_starter_checks():
    with pytest.raises(TypeError, match="host"):
        emuhosttools.create_server_cstr(host=None)
    emuhosttools.create_server(host=None).close()  # untyped: binds
    with pytest.raises(TypeError):
        emuhosttools.create_server(1, 2, 3, {}, "x", 6)


async def test_start_and_stop_child(tools, caplog):
    caplog.set_level(logging.INFO)
    port = free_port()
    proc = await tools.create_server(host="127.0.0.1", port=port, env_init={"size": 3},
                                     path_to_server=SCRIPT)
    await asyncio.sleep(0.3)
    lines = log_lines(caplog)
    argv = [SCRIPT, "--host", "127.0.0.1", "--port", str(port), "--protocol", "grpc",
            "--env_init", "{'size': 3}"]
    assert f"STDOUT: ARGV {argv[1:]!r}" in lines
    assert f"STDOUT: EXE {sys.executable}" in lines  # this interpreter, not "python" from PATH
    with pytest.raises(Exception, match=f"^Port '{port}' is already in use, could not start"):
        await tools.create_server(port=port, path_to_server=SCRIPT)
    caplog.clear()
    await tools.stop_sim(proc, cleanup=False)
    assert proc.returncode is not None
    assert not emuhosttools.wiretools.is_port_in_use(port)
    assert "Server did not terminate gracefully; killing it." not in log_lines(caplog)
    assert not any("Cleaning up" in line for line in log_lines(caplog))


async def test_stop_kills_stubborn_child_and_survives_bad_bytes(caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("LISTENER_MODE", "--stubborn --bad-bytes")
    port = free_port()
    proc = await emutools.create_server(host="127.0.0.1", port=port, path_to_server=SCRIPT)
    await emutools.stop_sim(proc, False)
    assert proc.returncode == -9
    lines = log_lines(caplog)
    assert "Server did not terminate gracefully; killing it." in lines
    assert "STDERR: bad \ufffd byte" in lines


async def test_start_timeout_leaves_child_running(monkeypatch):
    monkeypatch.setenv("LISTENER_MODE", "--no-listen")
    port = free_port()
    before = set(asyncio.all_tasks())
    with pytest.raises(Exception, match="^Server did not start within the given timeout$"):
        await emutools.create_server(port=port, path_to_server=SCRIPT)
    out = subprocess.run(["pgrep", "-f", f"listener.py --host 0.0.0.0 --port {port}"],
                         capture_output=True, text=True).stdout.split()
    assert out
    for pid in out:
        os.kill(int(pid), 9)
    for t in set(asyncio.all_tasks()) - before:
        await t


async def test_create_servers_and_stop_servers(tools):
    # ports 1337.. are the fixed demo ports; skip when taken
    if any(emuhosttools.wiretools.is_port_in_use(p) for p in (1337, 1338)):
        pytest.skip("ports 1337/1338 are taken")
    assert await tools.create_servers(0) == ([], [])
    assert await tools.create_servers(-2) == ([], [])
    procs, ports = await tools.create_servers(2)
    assert ports == [1337, 1338] and len(procs) == 2
    await tools.stop_servers(procs)
    assert all(p.returncode is not None for p in procs)
    assert not any(emuhosttools.wiretools.is_port_in_use(p) for p in ports)
    await tools.stop_servers([])


class FakeClientModule:
    def __init__(self):
        self.calls = []
        self.Client = sim_client.Client

    def make(self, **kw):
        self.calls.append(kw)
        return kw


@pytest.mark.parametrize("kwargs, address, protocol", [
    ({}, "localhost:1337", "grpc"),
    ({"protocol": "http"}, "http://localhost:1337", "http"),
    ({"protocol": "HTTP"}, "localhost:1337", "HTTP"),
    ({"port": "1706", "host": "h"}, "h:1706", "grpc"),
])
def test_create_client(tools, monkeypatch, kwargs, address, protocol):
    fake = FakeClientModule()
    monkeypatch.setattr(tools, "_sim_client", fake)
    tools.create_client(**kwargs)
    assert fake.calls == [dict(run_id="my-run-id", sim_id="my-sim-id", env_id="my-env-id",
                               address=address, env_init={}, init_client=False,
                               protocol=protocol)]


async def test_get_client_routes(tools, monkeypatch, tmp_path):
    real = sim_client.make("r", "s", "e", "localhost:1", {})
    assert await tools.get_client(real, protocol="nonsense") is real
    fake = FakeClientModule()
    monkeypatch.setattr(tools, "_sim_client", fake)
    for address in ["localhost:1337", "127.0.0.1:1706", "C:\\sims\\server.py"]:
        assert (await tools.get_client(address, protocol="http"))["address"] == address
    assert fake.calls[0]["run_id"] == "sim-validation-run-id"
    assert "init_client" not in fake.calls[0]
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception, match=f"^Path '{tmp_path}/localhost' does not exist$"):
        await tools.get_client("localhost")


async def test_path_client_failure_terminates_server(tools, monkeypatch):
    class Handle:
        terminated = 0

        def terminate(self):
            Handle.terminated += 1

    async def fake_server(path, host, port, env_init, protocol):
        return handle

    async def failing(address, protocol):
        raise ValueError("no client")

    for handle, count in [(Handle(), 1), (None, 0)]:
        Handle.terminated = 0
        monkeypatch.setattr(tools, "make_in_process", fake_server)
        monkeypatch.setattr(tools, "_get_client_by_address", failing)
        with pytest.raises(ValueError, match="no client"):
            await tools._get_client_by_path(SCRIPT)
        assert Handle.terminated == count


async def test_path_client_serves_demo_and_benchmark(tools, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    servers = []
    real = tools.make_in_process

    async def tracked(*args, **kwargs):
        servers.append(await real(*args, **kwargs))
        return servers[-1]
    monkeypatch.setattr(tools, "make_in_process", tracked)
    demo = tools.create_server.__defaults__[-1]
    client = await tools.get_client(os.path.relpath(demo))
    assert isinstance(client, sim_client.Client)
    try:
        rate = await tools.benchmark(client, samples=250.9)
    finally:
        await client.disconnect()
        await servers[0].server.stop()
    assert rate > 0
    progress = [l for l in log_lines(caplog) if l.startswith("Benchmarking the sim: ")]
    assert [l.split(" @ ")[0] for l in progress] == ["Benchmarking the sim: 100/250",
                                                    "Benchmarking the sim: 200/250"]
    assert all(l.endswith(" samples/s") for l in progress)


class CountingClient(sim_client.Client):
    def __init__(self):
        self.calls = []

    def __getattribute__(self, name):
        if name in ("init", "make", "reset", "action_space_sample", "step", "close"):
            calls = object.__getattribute__(self, "calls")

            async def op(*args):
                calls.append(name)
                return [7] if name == "action_space_sample" else None
            return op
        return object.__getattribute__(self, name)


async def test_benchmark_steps(tools, caplog):
    caplog.set_level(logging.INFO)
    c = CountingClient()
    assert await tools.benchmark(c, samples=0) == 0.0
    assert c.calls == ["init", "make", "reset"]
    c.calls.clear()
    await tools.benchmark(c, "grpc", 99)
    assert c.calls.count("step") == 99 and "close" not in c.calls
    assert not any(l.startswith("Benchmarking") for l in log_lines(caplog))
