"""Simulator launch tools: child server start and stop, client access and the benchmark, on both
launch modules."""
import asyncio
import functools
import logging
import os
import socket
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

from testkit import free_port, on_own_port, port_free, port_lock, taken_draw, wait_port
from tarvo_core.networking.sim import client as sim_client
from tarvo_core.networking.sim import emuhosttools, emutools

SCRIPT = str(Path(__file__).parent / "scripts" / "listener.py")
MODULES = [emuhosttools, emutools]


@pytest.fixture(params=MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def tools(request):
    return request.param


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
        assert m.benchmark.__annotations__ == {"sim": "Union[str, Client]", "protocol": "str",
                                               "samples": "int", "return": "float"}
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
    proc, port = await on_own_port(lambda port: tools.create_server(
        host="127.0.0.1", port=port, env_init={"size": 3}, path_to_server=SCRIPT))
    await asyncio.sleep(0.3)
    lines = caplog.messages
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
    assert "Server did not terminate gracefully; killing it." not in caplog.messages
    assert not any("Cleaning up" in line for line in caplog.messages)


@pytest.fixture
def scratch_link(tmp_path, checkpoint_area):
    """/tmp/tarvo as a link to a folder holding a file (an existing /tmp/tarvo is put aside)."""
    scratch = checkpoint_area
    aside = Path(f"/tmp/tarvo-aside-{os.getpid()}")
    moved = os.path.lexists(scratch)
    if moved:
        os.rename(scratch, aside)
    target = tmp_path / "target"
    target.mkdir()
    (target / "keep.txt").write_text("kept")
    scratch.symlink_to(target)
    yield scratch, target
    if scratch.is_symlink():
        scratch.unlink()
    if moved and not os.path.lexists(scratch):
        os.rename(aside, scratch)


async def test_stop_waits_for_own_port_and_unlinks_a_linked_scratch(tools, scratch_link):
    """Port 1337 held by someone else does not hold up the stop of a server on another port;
    a linked scratch folder loses only the link."""
    scratch, target = scratch_link
    holder = None
    with port_lock(1337):
        if not emuhosttools.wiretools.is_port_in_use(1337):
            holder = socket.socket()
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", 1337))
            holder.listen()
        try:
            proc, _ = await on_own_port(lambda port: tools.create_server(
                host="127.0.0.1", port=port, path_to_server=SCRIPT))
            await asyncio.wait_for(tools.stop_sim(proc), 15)  # waiting on 1337 would take 60 s
            assert emuhosttools.wiretools.is_port_in_use(1337)
        finally:
            if holder:
                holder.close()
    assert not os.path.lexists(scratch)
    assert (target / "keep.txt").read_text() == "kept"


async def test_stop_kills_stubborn_child_and_survives_bad_bytes(caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("LISTENER_MODE", "--stubborn --bad-bytes")
    proc, port = await on_own_port(lambda port: emutools.create_server(
        host="127.0.0.1", port=port, path_to_server=SCRIPT))
    await emutools.stop_sim(proc, False)
    assert proc.returncode == -9
    lines = caplog.messages
    assert "Server did not terminate gracefully; killing it." in lines
    assert "STDERR: bad \ufffd byte" in lines


async def test_start_timeout_leaves_child_running(monkeypatch):
    monkeypatch.setenv("LISTENER_MODE", "--no-listen")
    before = set(asyncio.all_tasks())
    # The child never binds its port: one that another process takes first is refused as in use
    # before any child starts, and a new one is drawn.
    for _ in range(5):
        port = free_port()
        with pytest.raises(Exception) as caught:
            await emutools.create_server(port=port, path_to_server=SCRIPT)
        if "already in use" not in str(caught.value) or port_free(port):
            break
    assert str(caught.value) == "Server did not start within the given timeout"
    out = subprocess.run(["pgrep", "-f", f"listener.py --host 0.0.0.0 --port {port}"],
                         capture_output=True, text=True).stdout.split()
    assert out
    for pid in out:
        os.kill(int(pid), 9)
    for t in set(asyncio.all_tasks()) - before:
        await t


STARTER = """
import asyncio, os, sys, threading, time
from tarvo_core.networking.sim import emutools

def start():
    return asyncio.run(emutools.create_server(host="127.0.0.1", port=int(sys.argv[1]),
                                              path_to_server=sys.argv[2])).pid

if sys.argv[3] == "thread":  # made on a thread that ends before the child
    box = []
    t = threading.Thread(target=lambda: box.append(start()))
    t.start()
    t.join()
    pid = box[0]
else:
    pid = start()
print(pid, flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("where", ["main", "thread"])
def test_a_server_ends_with_a_killed_launcher(where):
    """A server launched from the main thread ends when its launcher is killed outright; one
    launched from a passing thread outlives that thread."""
    import psutil
    port = free_port()
    import tarvo_core
    env = dict(os.environ, PYTHONPATH=str(Path(tarvo_core.__file__).parents[1]))
    starter = subprocess.Popen([sys.executable, "-c", STARTER, str(port), SCRIPT, where],
                               stdout=subprocess.PIPE, text=True, env=env)
    child = None
    try:
        child = psutil.Process(int(starter.stdout.readline()))
        time.sleep(0.3)
        # (thread: the thread that made it has ended by now)
        assert child.is_running() and emuhosttools.wiretools.is_port_in_use(port)
        if where == "main":
            starter.kill()
            starter.wait()
            child.wait(10)  # a bound only a child left running breaks
            assert not emuhosttools.wiretools.is_port_in_use(port)
    finally:
        if starter.poll() is None:
            starter.kill()
            starter.wait()
        if child is not None and child.is_running():
            child.kill()


@pytest.fixture
def demo_ports():
    """The fixed demo ports 1337 and 1338, held against the tests of every suite on the
    machine; skips when something else holds them."""
    with port_lock(1337, 1338):
        if any(emuhosttools.wiretools.is_port_in_use(p) for p in (1337, 1338)):
            pytest.skip("ports 1337/1338 are taken")
        yield [1337, 1338]


async def test_create_servers_and_stop_servers(tools, monkeypatch, checkpoint_area, demo_ports):
    # ports 1337.. are the fixed demo ports
    # The servers are the listener, as in the other tests here: two demo simulators starting at
    # once need more than the start's 5 s on a loaded machine under the sanitizer.
    monkeypatch.setattr(tools, "create_server",
                        functools.partial(tools.create_server, path_to_server=SCRIPT))
    assert await tools.create_servers(0) == ([], [])
    assert await tools.create_servers(-2) == ([], [])
    procs, ports = await tools.create_servers(2)
    assert ports == demo_ports and len(procs) == 2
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


@pytest.fixture
def in_process_servers(tools, monkeypatch):
    """The in-process servers the launch module makes from here on, in order."""
    servers = []
    real = tools.make_in_process

    async def tracked(*args, **kwargs):
        servers.append(await real(*args, **kwargs))
        return servers[-1]
    monkeypatch.setattr(tools, "make_in_process", tracked)
    return servers


async def test_path_client_on_a_drawn_port_taken(tools, in_process_servers):
    """A drawn port that another program took before the in-process server bound it is drawn
    again, and the client reaches the server on the port it listens on."""
    from tarvo_core.networking import wiretools
    servers = in_process_servers
    with taken_draw(wiretools) as taken:
        client = await tools.get_client(tools.create_server.__defaults__[-1])
    try:
        (server,) = servers
        assert server.server.port != taken and client.address == f"localhost:{server.server.port}"
        await client.reset()
    finally:
        await client.disconnect()
        await servers[0].server.stop()


async def test_path_client_serves_demo_and_benchmark(tools, caplog, in_process_servers):
    caplog.set_level(logging.INFO)
    servers = in_process_servers
    demo = tools.create_server.__defaults__[-1]
    client = await tools.get_client(os.path.relpath(demo))
    assert isinstance(client, sim_client.Client)
    try:
        rate = await tools.benchmark(client, samples=250.9)
    finally:
        await client.disconnect()
        await servers[0].server.stop()
    assert rate > 0
    progress = [l for l in caplog.messages if l.startswith("Benchmarking the sim: ")]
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


class EpisodeOnlyClient(sim_client.Client):
    """Makes and resets, and has neither action_space_sample nor step."""

    def __init__(self):
        pass

    def __getattribute__(self, name):
        if name in ("action_space_sample", "step"):
            raise AttributeError(name)
        if name in ("init", "make", "reset"):
            async def op(*args):
                return None
            return op
        return object.__getattribute__(self, name)


async def test_benchmark_steps(tools, caplog):
    caplog.set_level(logging.INFO)
    c = CountingClient()
    assert await tools.benchmark(c, samples=0) == 0.0
    assert c.calls == ["init", "make", "reset"]
    assert await tools.benchmark(EpisodeOnlyClient(), samples=0) == 0.0
    c.calls.clear()
    await tools.benchmark(c, "grpc", 99)
    assert c.calls.count("step") == 99 and "close" not in c.calls
    assert not any(l.startswith("Benchmarking") for l in caplog.messages)


# ---- demo containers ----------------------------------------------------------------------------

IMAGE = "tarvoinc/sim-cicd"
BUILD_ARGS = {"DIR_SIM": "tarvo_core/tarvo_core/examples/sim-cicd/module",
              "DIR_DOCKER": "tarvo_core/tarvo_core/examples/sim-cicd/docker",
              "MAIN_PY": "tarvo_core/tarvo_core/examples/sim-cicd/main.py"}
# Serves port 1337 on the host network; leaves at once on SIGTERM.
HTTPD = ["/bin/sh", "-c", "trap 'exit 0' TERM; /bin/busybox httpd -f -p 1337 & wait"]


class FakeDocker:
    """The docker module's demo operations, recorded; `running` answers is_container_running."""

    def __init__(self, containers=(), list_error=None, stop_error=None, running=0):
        self.calls, self.containers = [], list(containers)
        self.list_error, self.stop_error, self.running = list_error, stop_error, running

    def build_image(self, *args, **kwargs):
        self.calls.append(("build_image", args, kwargs))

    def get_client(self):
        fake = self

        class Containers:
            def list(self, **kwargs):
                fake.calls.append(("list", kwargs))
                if fake.list_error:
                    raise fake.list_error
                return fake.containers
        return types.SimpleNamespace(containers=Containers())

    def start_container(self, *args, **kwargs):
        self.calls.append(("start_container", args, kwargs))
        return "f" * 64

    def stop(self, container_id):
        self.calls.append(("stop", container_id))
        if self.stop_error:
            raise self.stop_error

    def is_container_running(self, name):
        self.calls.append(("is_container_running", name))
        self.running -= 1
        return self.running >= 0


class FakeContainer:
    def __init__(self, name, cid, error=None):
        self.name, self.id, self.error, self.removed = name, cid, error, None

    def remove(self, force=False):
        if self.error:
            raise self.error
        self.removed = force


@pytest.fixture
def fake_demo(monkeypatch):
    """`install(module)` gives the module a fake docker module and port answers (`answers`, then
    `default`); sleeps are recorded."""
    state = types.SimpleNamespace(docker=None, answers=[], default=False, ports=[], sleeps=[])

    def is_port_in_use(port):
        state.ports.append(port)
        return state.answers.pop(0) if state.answers else state.default

    def install(module, docker=None):
        state.docker = docker or FakeDocker()
        monkeypatch.setattr(module, "docker_util", state.docker)
        monkeypatch.setattr(module, "wiretools",
                            types.SimpleNamespace(is_port_in_use=is_port_in_use))
        return state
    monkeypatch.setattr(time, "sleep", state.sleeps.append)
    state.install = install
    return state


def test_demo_binding(tools):
    with pytest.raises(TypeError):
        tools.build_demo_container(1)
    with pytest.raises(TypeError):
        tools.start_demo_container(x=1)
    with pytest.raises(TypeError, match="container_id"):
        tools.stop_demo_container(None)
    with pytest.raises(TypeError):
        tools.stop_demo_container()


def test_demo_build_arguments(tools, fake_demo, caplog):
    caplog.set_level(logging.INFO)
    fake = fake_demo.install(tools).docker
    assert tools.build_demo_container() == IMAGE
    folder = os.path.dirname(tools.__file__)
    args = BUILD_ARGS if tools is emuhosttools else {"DIR_SIM": BUILD_ARGS["DIR_SIM"]}
    assert fake.calls == [(
        "build_image", (IMAGE, folder + "/../../examples/sim-cicd/Dockerfile"),
        {"context_path": folder + "/../../../../", "build_args": args})]
    assert os.path.isfile(fake.calls[0][1][1])
    assert caplog.messages == ["Building the sim image 'sim-cicd' from examples/sim-cicd"]


def test_guarded_start_removes_stale_containers(fake_demo, caplog):
    caplog.set_level(logging.INFO)
    bad = FakeContainer("old-1", "a" * 20, error=RuntimeError("busy"))
    good = FakeContainer("old-2", "b" * 20)
    fake = fake_demo.install(emuhosttools, FakeDocker(containers=[bad, good]))
    fake.answers = [False, False, True]  # opens at the third check
    assert emuhosttools.start_demo_container() == "f" * 64
    assert fake.sleeps == [0.5, 0.5] and fake.ports == [1337] * 3
    assert good.removed is True and bad.removed is None
    calls = fake.docker.calls
    assert calls[1] == ("list", {"all": True, "filters": {"ancestor": IMAGE}})
    assert calls[2] == ("start_container", (IMAGE,), {"ports": {1337: 1337}})
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["Failed removing stale sim container aaaaaaaaaaaa: busy"]
    assert caplog.messages[1:] == [
        "Removing stale sim container before startup: old-1 (aaaaaaaaaaaa)",
        "Failed removing stale sim container aaaaaaaaaaaa: busy",
        "Removing stale sim container before startup: old-2 (bbbbbbbbbbbb)",
        "Starting the sim container"]


@pytest.mark.parametrize("stop_error", [None, RuntimeError("engine gone")])
def test_guarded_start_times_out(fake_demo, caplog, stop_error):
    caplog.set_level(logging.INFO)
    fake = fake_demo.install(emuhosttools, FakeDocker(list_error=RuntimeError("refused"),
                                                      stop_error=stop_error))
    with pytest.raises(AssertionError) as e:
        emuhosttools.start_demo_container()
    assert e.value.args == ("Sim demo container failed to bind port 1337 within timeout",)
    assert fake.ports == [1337] * 20 and fake.sleeps == [0.5] * 20
    assert fake.docker.calls[-1] == ("stop", "f" * 64)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    expected = ["Failed stale container cleanup: refused"]
    if stop_error:
        expected.append(f"Failed stopping demo container after startup timeout ({'f' * 64}): "
                        "engine gone")
    assert warnings == expected


def test_plain_start_checks_once(fake_demo):
    fake = fake_demo.install(emutools, FakeDocker(containers=[FakeContainer("old", "c" * 20)]))
    with pytest.raises(AssertionError) as e:
        emutools.start_demo_container()
    assert e.value.args == ()
    # No clean-up, a single check, and the container is not stopped.
    assert [c[0] for c in fake.docker.calls] == ["build_image", "start_container"]
    assert fake.ports == [1337] and fake.sleeps == []
    fake.answers = [True]
    assert emutools.start_demo_container() == "f" * 64


@pytest.mark.parametrize("running, sleeps", [(0, [2]), (1, [1, 2]), (9, [1] * 5 + [2])])
def test_demo_stop_waits(tools, fake_demo, running, sleeps):
    fake = fake_demo.install(tools, FakeDocker(running=running))
    assert tools.stop_demo_container("abc") is None
    checks = [c for c in fake.docker.calls if c[0] == "is_container_running"]
    assert fake.docker.calls[0] == ("stop", "abc")
    assert len(checks) == min(running + 1, 5) and fake.sleeps == sleeps
    assert fake.ports == ([] if tools is emuhosttools else [1337])


def test_plain_stop_port_still_in_use(fake_demo):
    fake_demo.install(emutools).default = True
    with pytest.raises(AssertionError) as e:
        emutools.stop_demo_container("abc")
    assert e.value.args == ()


def test_plain_checks_survive_optimised_interpreter():
    code = ("import types, time\n"
            "from tarvo_core.networking.sim import emutools as m\n"
            "time.sleep = lambda s: None\n"
            "m.docker_util = types.SimpleNamespace(build_image=lambda *a, **k: None,\n"
            "    start_container=lambda *a, **k: 'id', stop=lambda i: None,\n"
            "    is_container_running=lambda i: False)\n"
            "for call, bound in ((m.start_demo_container, False),\n"
            "                    (lambda: m.stop_demo_container('id'), True)):\n"
            "    m.wiretools = types.SimpleNamespace(is_port_in_use=lambda p, b=bound: b)\n"
            "    try:\n"
            "        call()\n"
            "    except AssertionError as e:\n"
            "        if e.args != ():\n"
            "            raise SystemExit(repr(e.args))\n"
            "    else:\n"
            "        raise SystemExit('no assertion error')\n")
    env = dict(os.environ, PYTHONPATH=str(Path(emutools.__file__).parents[3]))
    r = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr


@pytest.fixture(scope="module")
def demo_source(docker_engine):
    """The image every "build" tags as the demo image (nothing can be built or pulled here)."""
    docker_engine.make_image("tarvo-test/sim-demo-src", cmd=HTTPD)
    return docker_engine


@pytest.fixture
def demo_engine(demo_port, demo_source, tools, monkeypatch):
    from tarvo_core.utils import docker as dk
    client = demo_source.client()
    builds = []
    client.images.get("tarvo-test/sim-demo-src").tag(IMAGE)

    def build_image(image_name, dockerfile_path, context_path, build_args=None):
        builds.append(image_name)
        client.images.get("tarvo-test/sim-demo-src").tag(image_name)
    monkeypatch.setattr(dk, "build_image", build_image)
    monkeypatch.setattr(dk, "_docker_client", None)
    before = {c.id for c in client.containers.list(all=True)}
    yield types.SimpleNamespace(client=client, builds=builds)
    for c in client.containers.list(all=True):
        if c.id not in before:
            c.remove(force=True)
    client.close()
    dk._docker_client = None


def test_demo_container_on_engine(tools, demo_engine, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    containers = demo_engine.client.containers
    stale = containers.create(IMAGE, command=["/bin/true"], name=f"stale-{free_port()}")
    if tools is emutools:
        # The single check comes right after the start: let the server bind first.
        from tarvo_core.utils import docker as dk
        start = dk.start_container

        def start_then_bind(*args, **kwargs):
            cid = start(*args, **kwargs)
            wait_port(1337, 60)  # a loaded machine starts containers slowly
            return cid
        monkeypatch.setattr(dk, "start_container", start_then_bind)
    cid = tools.start_demo_container()
    c = containers.get(cid)
    assert c.status == "running" and c.attrs["HostConfig"]["NetworkMode"] == "host"
    assert not port_free(1337) and demo_engine.builds == [IMAGE]
    left = {x.id for x in containers.list(all=True, filters={"ancestor": IMAGE})}
    assert left == ({cid} if tools is emuhosttools else {cid, stale.id})
    began = time.monotonic()
    assert tools.stop_demo_container(cid) is None
    assert time.monotonic() - began >= 2
    assert containers.get(cid).status == "exited" and port_free(1337)
    assert "Starting the sim container" in caplog.messages
