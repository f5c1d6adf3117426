"""Remote component launch tools (skill, controller, perceptor): bindings and defaults, child
server start and stop, client access by object, address or script path, and the benchmark."""
import asyncio
import logging
import os
import socket
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

from testkit import on_own_port, port_free, port_lock, wait_port
from tarvo_core.networking.remote_controller import client as controller_client
from tarvo_core.networking.remote_controller import steerhosttools
from tarvo_core.networking.remote_perceptor import client as perceptor_client
from tarvo_core.networking.remote_perceptor import sensinghosttools
from tarvo_core.networking.remote_skill import abilityhosttools
from tarvo_core.networking.remote_skill import client as skill_client

SCRIPT = str(Path(__file__).parent / "sim" / "scripts" / "listener.py")
PACKAGE_ROOT = str(Path(abilityhosttools.__file__).resolve().parents[3])

# module, component port, client module, create_client sim_id, takes remote_url, package path
KINDS = [
    (abilityhosttools, 1706, skill_client, "my-sim-id", False, True),
    (steerhosttools, 1708, controller_client, "my-controller-id", False, True),
    (sensinghosttools, 1707, perceptor_client, "my-sim-id", True, False),
]
IDS = ["skill", "controller", "perceptor"]
FUNCTIONS = ["create_server", "stop_sim", "stop_servers", "create_client", "build_demo_container",
             "start_demo_container", "stop_demo_container", "get_client", "_get_client_by_path",
             "_get_client_by_address", "benchmark"]


@pytest.fixture(params=KINDS, ids=IDS)
def kind(request):
    return request.param


def test_module_shape(kind):
    m, port, client_mod, _, url, _ = kind
    names = [n for n in vars(m) if not n.startswith("__")]
    bound = ["docker_util", "_component_client", "wiretools", "Client", "make_in_process",
             "ServerTarvo", "coroutinetools", "get_logger", "logger"]
    if url:
        bound[1], bound[2] = bound[2], bound[1]
    assert names[:len(bound)] == bound
    assert [n for n in names[len(bound):] if n in FUNCTIONS or callable(getattr(m, n))] == [
        n for n in FUNCTIONS if hasattr(m, n)]
    assert not hasattr(m, "create_servers") and not hasattr(m, "create_server_cstr")
    assert m._component_client is client_mod and m.Client is client_mod.Client
    assert m.ServerTarvo.__module__ == client_mod.__name__.replace(".client", ".hostbridge")
    assert m.logger.name == m.__name__
    protocol, host, default_port, path = m.create_server.__defaults__
    assert (protocol, host, default_port) == ("grpc", "0.0.0.0", port)
    assert path == os.path.join(os.path.dirname(m.__file__), "isolation_server/server.py")
    assert os.path.exists(path)
    assert m.create_client.__defaults__ == ("grpc", "my-env-id", "localhost", port, None)
    assert len(m.get_client.__defaults__) == (2 if url else 1)
    assert m.benchmark.__annotations__ == {"sim": "Union[str, Client]", "protocol": "str",
                                           "samples": "int", "return": "float"}


def test_modules_load_independently():
    names = ["tarvo_core.networking.remote_skill.abilityhosttools",
             "tarvo_core.networking.remote_controller.steerhosttools",
             "tarvo_core.networking.remote_perceptor.sensinghosttools",
             "tarvo_core.networking.sim.emuhosttools", "tarvo_core.networking.sim.emutools"]
    code = "import sys, {0}; assert not [n for n in {1!r} if n in sys.modules], {0}"
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    for name in names[:3]:
        subprocess.run([sys.executable, "-c", code.format(name, [n for n in names if n != name])],
                       check=True, env=env)


@pytest.mark.parametrize("call, name", [
    (lambda m: m.create_server(host=None), "host"),
    (lambda m: m.create_server(protocol=None), "protocol"),
    (lambda m: m.create_server(port="1706"), "port"),
    (lambda m: m.create_server(env_init={}), "env_init"),
    (lambda m: m.create_client(remote_url=5), "remote_url"),
    (lambda m: m.stop_servers(()), "server_tasks"),
    (lambda m: m.get_client("x:1", protocol=None), "protocol"),
    (lambda m: m._get_client_by_path(None), "path"),
    (lambda m: m._get_client_by_address(b"x:1"), "address"),
    (lambda m: asyncio.run(m.get_client([":"])), "address"),
    (lambda m: m.benchmark("x:1", samples="5"), "samples"),
])
def test_declared_types_refused_at_call(kind, call, name):
    with pytest.raises(TypeError, match=name):
        call(kind[0])


def test_remote_url_only_on_perceptor_client_functions():
    for fn in ("get_client", "_get_client_by_path", "_get_client_by_address"):
        with pytest.raises(TypeError):
            getattr(abilityhosttools, fn)("a:1", "grpc", "url")
        with pytest.raises(TypeError):
            getattr(steerhosttools, fn)("a:1", remote_url="url")
        with pytest.raises(TypeError, match="remote_url"):
            getattr(sensinghosttools, fn)("a:1", "grpc", 3)
        getattr(sensinghosttools, fn)("a:1", "grpc", "url").close()
        getattr(sensinghosttools, fn)("a:1", "grpc", None).close()


class FakeClientModule:
    def __init__(self):
        self.calls = []
        self.Client = skill_client.Client

    def make(self, **kw):
        self.calls.append(list(kw.items()))
        return kw


@pytest.fixture
def fake_factory(kind, monkeypatch):
    fake = FakeClientModule()
    monkeypatch.setattr(kind[0], "_component_client", fake)
    return fake


@pytest.mark.parametrize("kwargs, address, protocol, url", [
    ({}, "localhost:{port}", "grpc", None),
    ({"protocol": "http"}, "http://localhost:{port}", "http", None),
    ({"protocol": "HTTP", "remote_url": "u"}, "localhost:{port}", "HTTP", "u"),
    ({"port": "1800", "host": "h", "env_id": "e"}, "h:1800", "grpc", None),
    # hosts and ports beyond ASCII text and machine-sized ints read as str() gives them
    ({"host": "hôte", "port": -7, "protocol": "http"}, "http://hôte:-7", "http", None),
    ({"host": "::1", "port": 10**30}, f"::1:{10**30}", "grpc", None),
    ({"host": "主機", "port": "8𝟘", "protocol": "http"}, "http://主機:8𝟘", "http", None),
    ({"port": True}, "localhost:True", "grpc", None),
])
def test_create_client(kind, fake_factory, kwargs, address, protocol, url):
    m, port, _, sim_id, _, _ = kind
    m.create_client(**kwargs)
    assert fake_factory.calls == [[
        ("run_id", "my-run-id"), ("sim_id", sim_id), ("env_id", kwargs.get("env_id", "my-env-id")),
        ("address", address.format(port=port)), ("remote_url", url), ("protocol", protocol)]]


async def test_address_branch_keywords(kind, fake_factory):
    m, _, _, _, url, _ = kind
    extra = ("remote_url", "https://impl") if url else ("env_init", {})
    args = ("localhost:9", "grpc", "https://impl") if url else ("localhost:9", "grpc")
    made = await m.get_client(*args)
    assert fake_factory.calls == [[
        ("run_id", "sim-validation-run-id"), ("sim_id", "sim-validation-sim-id"),
        ("env_id", "sim-validation-env-id"), ("address", "localhost:9"), extra,
        ("protocol", "grpc")]]
    assert made is not None and await m._get_client_by_address("h:1", "http") is not made
    assert fake_factory.calls[1][3] == ("address", "h:1")  # no http:// in the address branch
    if url:
        await m.get_client("localhost:9")
        assert fake_factory.calls[-1][4] == ("remote_url", None)
    own = m.Client("r", "s", "e", "localhost:1")
    assert await m.get_client(own, protocol="anything") is own


class _Text(str):
    pass


class _ClientText(str):
    """Text that the client classes count as their own (registered as virtual subclasses)."""


class _Virtual:
    pass


for _cls in (skill_client.Client, controller_client.Client, perceptor_client.Client):
    _cls.register(_ClientText)
    _cls.register(_Virtual)


@pytest.mark.parametrize("make, routed", [
    (lambda m: "localhost:9", "address"),
    (lambda m: "endpoint", "path"),
    (lambda m: "", "path"),
    (lambda m: _Text("endpoint"), "path"),
    (lambda m: _Text("h:1"), TypeError),  # the address branch takes only an exact str
    (lambda m: _ClientText("h:1"), "client"),
    (lambda m: _Virtual(), "client"),
    (lambda m: m.Client("r", "s", "e", "localhost:1"), "client"),
    (lambda m: type("Sub", (m.Client,), {})("r", "s", "e", "localhost:1"), "client"),
    (lambda m: 5, TypeError),
    (lambda m: None, TypeError),
    (lambda m: b"h:1", TypeError),
    (lambda m: ["endpoint"], "path"),
    (lambda m: [":"], TypeError),
], ids=["address", "path", "empty", "text-subclass-path", "text-subclass-address",
        "text-subclass-client", "virtual-client", "client", "client-subclass", "int", "none",
        "bytes", "list-path", "list-address"])
async def test_get_client_routes_every_kind_of_sim(kind, fake_factory, monkeypatch, make, routed):
    m = kind[0]
    sim = make(m)

    async def by_path(path, protocol, **kw):
        return ("path", path)

    monkeypatch.setattr(m, "_get_client_by_path", by_path)
    if routed is TypeError:
        with pytest.raises(TypeError):
            await m.get_client(sim)
        assert fake_factory.calls == []
        return
    made = await m.get_client(sim)
    if routed == "client":
        assert made is sim
    elif routed == "path":
        assert made == ("path", sim) and made[1] is sim
    else:
        assert made["address"] is sim
    assert len(fake_factory.calls) == (routed == "address")


async def test_path_branch_missing_script(kind, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception, match=f"^Path '{tmp_path}/endpoint' does not exist$"):
        await kind[0].get_client("endpoint")


async def test_path_branch_terminates_server_only_without_client(kind, monkeypatch):
    m, _, _, _, url, _ = kind
    seen = []

    class Handle:
        def terminate(self):
            seen.append("terminate")

    async def server(path, host, port, env_init, protocol):
        seen.append((host, env_init, protocol))
        return handle

    async def failing(address, protocol, **kw):
        seen.append(kw)
        raise ValueError("no client")

    monkeypatch.setattr(m, "make_in_process", server)
    monkeypatch.setattr(m, "_get_client_by_address", failing)
    for handle, ends in [(Handle(), ["terminate"]), (None, [])]:
        seen.clear()
        with pytest.raises(ValueError, match="no client"):
            await m._get_client_by_path(SCRIPT, "http", *(["u"] if url else []))
        assert seen == [("localhost", {}, "http"), {"remote_url": "u"} if url else {}] + ends


async def test_path_branch_serves_component_and_benchmark(kind, caplog, monkeypatch):
    m, _, client_mod, _, url, _ = kind
    caplog.set_level(logging.INFO)
    servers = []
    real = m.make_in_process

    async def tracked(*args, **kwargs):
        servers.append(await real(*args, **kwargs))
        return servers[-1]

    monkeypatch.setattr(m, "make_in_process", tracked)
    script = os.path.relpath(m.create_server.__defaults__[-1])
    client = await (m.get_client(script, "grpc", "https://impl") if url else m.get_client(script))
    assert isinstance(client, client_mod.Client)
    try:
        rate = await m.benchmark(client, samples=200.7)
        if url:
            assert client.remote_url == "https://impl"
            assert await client.perceive({"obs": "box"}, [1.5, 2.0]) == {"total": 3.5}
    finally:
        await client.disconnect()
        await servers[0].server.stop()
    assert rate > 0
    progress = [l.split(" @ ")[0] for l in caplog.messages if l.startswith("Benchmarking")]
    assert progress == ["Benchmarking the sim: 100/200", "Benchmarking the sim: 200/200"]


async def test_benchmark_gets_client_without_remote_url(kind, monkeypatch):
    m = kind[0]
    calls = []

    class Steps:
        """A client that can start an episode only: no sample is taken with samples=0."""

        async def op(self, *args):
            calls.append(args)
            return [1]

        init = make = reset = op

    async def by_address(address, protocol, **kw):
        calls.append((address, protocol, kw))
        return Steps()

    monkeypatch.setattr(m, "_get_client_by_address", by_address)
    assert await m.benchmark("localhost:1", samples=0) == 0.0
    assert calls[0] == ("localhost:1", "grpc", {"remote_url": None} if kind[4] else {})
    assert len(calls) == 4  # init, make, reset


@pytest.mark.parametrize("pythonpath", [None, "", "/a:/b"])
async def test_child_command_line_and_environment(kind, caplog, monkeypatch, pythonpath):
    m, _, _, _, _, package_path = kind
    caplog.set_level(logging.INFO)
    if pythonpath is None:
        monkeypatch.delenv("PYTHONPATH", raising=False)
    else:
        monkeypatch.setenv("PYTHONPATH", pythonpath)
    proc, port = await on_own_port(
        lambda port: m.create_server("anything", "127.0.0.1", port + 0.9, SCRIPT))
    try:
        await asyncio.sleep(0.3)
        lines = caplog.messages
        assert f"STDOUT: ARGV {['--host', '127.0.0.1', '--port', str(port)]!r}" in lines
        assert f"STDOUT: EXE {sys.executable}" in lines
        expected = pythonpath or ""
        if package_path:
            expected = PACKAGE_ROOT + (os.pathsep + pythonpath if pythonpath else "")
        assert f"STDOUT: PYTHONPATH {expected}".rstrip() in lines
        assert os.environ.get("PYTHONPATH") == pythonpath
    finally:
        caplog.clear()
        await m.stop_sim(proc, cleanup=False)
    # The stop waits for the port this server was started on.
    assert proc.returncode is not None and not m.wiretools.is_port_in_use(port)
    assert "Server did not terminate gracefully; killing it." not in caplog.messages


async def test_port_in_use_fails_before_environment(kind, monkeypatch):
    m = kind[0]
    copies = []
    monkeypatch.setattr(os.environ, "copy", lambda: copies.append(1) or dict(os.environ),
                        raising=False)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        with pytest.raises(Exception,
                           match=f"^Port '{port}' is already in use, could not start the server$"):
            await m.create_server(port=port, path_to_server=SCRIPT)
    assert copies == []


@pytest.fixture
def component_port(kind):
    """The component's fixed port, held against the tests of every suite on the machine; skips
    when something else holds it."""
    m, port = kind[0], kind[1]
    with port_lock(port):
        if m.wiretools.is_port_in_use(port):
            pytest.skip(f"port {port} is taken")
        yield port


async def test_stop_of_foreign_handle_waits_for_component_port(kind, checkpoint_area,
                                                               component_port, caplog):
    m, port = kind[0], component_port
    caplog.set_level(logging.INFO)
    scratch = checkpoint_area
    existed = scratch.exists()
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", "import time; time.sleep(30)",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", port))
    holder.listen()
    asyncio.get_running_loop().call_later(0.4, holder.close)
    started = time.monotonic()
    await m.stop_servers([proc])
    assert time.monotonic() - started >= 0.35
    assert proc.returncode == -15
    assert "Cleaning up the checkpoint files (path: '/tmp/tarvo') for clean state" in \
        caplog.messages
    assert not scratch.exists() or existed


# ---- demo containers ----------------------------------------------------------------------------

# module, image, Dockerfile and context (relative to the module folder), build arguments,
# build line (format, values), start line
DEMOS = [
    (abilityhosttools, "tarvoinc/remote-skill-cicd", "isolation_server/Dockerfile",
     "isolation_server", None, ("Building the remote skill image '%s'",
                                ("tarvoinc/remote-skill-cicd",)),
     "Starting the remote skill container"),
    (steerhosttools, "tarvoinc/remote-controller-cicd", "isolation_server/Dockerfile",
     "isolation_server", None, ("Building the remote controller image '%s'",
                                ("tarvoinc/remote-controller-cicd",)),
     "Starting the remote controller container"),
    (sensinghosttools, "tarvo/sim-cicd", "../../tests/config/docker/sim-demo/Dockerfile",
     "../../../../", {"DIR_SIM": "tarvo_core/tests/config/docker/sim-demo"},
     ("Building the sim image 'sim-cicd'", ()), "Starting the sim container"),
]
# Serves port 1337 on the host network; leaves at once on SIGTERM.
HTTPD = ["/bin/sh", "-c", "trap 'exit 0' TERM; /bin/busybox httpd -f -p 1337 & wait"]


@pytest.fixture(params=DEMOS, ids=IDS)
def demo(request):
    return request.param


class FakeDocker:
    """The docker module's demo operations, recorded; `running` answers is_container_running."""

    def __init__(self, running=0):
        self.calls, self.running = [], running

    def build_image(self, *args, **kwargs):
        self.calls.append(("build_image", args, kwargs))

    def start_container(self, *args, **kwargs):
        self.calls.append(("start_container", args, kwargs))
        return "f" * 64

    def stop(self, container_id):
        self.calls.append(("stop", container_id))

    def is_container_running(self, name):
        self.calls.append(("is_container_running", name))
        self.running -= 1
        return self.running >= 0


@pytest.fixture
def fake_docker(monkeypatch):
    """`install(module, docker)` gives the module a fake docker module and port answers
    (`answers`, then `default`); sleeps are recorded."""
    state = types.SimpleNamespace(answers=[], default=False, ports=[], sleeps=[])

    def is_port_in_use(port):
        state.ports.append(port)
        return state.answers.pop(0) if state.answers else state.default

    def install(module, docker):
        monkeypatch.setattr(module, "docker_util", docker)
        monkeypatch.setattr(module, "wiretools",
                            types.SimpleNamespace(is_port_in_use=is_port_in_use))
        return state
    monkeypatch.setattr(time, "sleep", state.sleeps.append)
    state.install = install
    return state


def test_demo_build(demo, fake_docker, caplog):
    m, image, dockerfile, context, args, (line, values), _ = demo
    caplog.set_level(logging.INFO)
    docker = FakeDocker()
    fake_docker.install(m, docker)
    assert m.build_demo_container() == image
    folder = os.path.dirname(m.__file__)
    kwargs = {"context_path": os.path.join(folder, context)}
    if args:
        kwargs["build_args"] = args
    assert docker.calls == [("build_image", (image, os.path.join(folder, dockerfile)), kwargs)]
    assert os.path.isfile(docker.calls[0][1][1])
    assert [(r.msg, r.args) for r in caplog.records] == [(line, values)]
    with pytest.raises(TypeError):
        m.build_demo_container(1)
    with pytest.raises(TypeError, match="container_id"):
        m.stop_demo_container(None)


def test_demo_start_checks_port_once(demo, fake_docker, caplog):
    m, image, *_, start_line = demo
    caplog.set_level(logging.INFO)
    docker = FakeDocker()
    fake_docker.install(m, docker)
    with pytest.raises(AssertionError) as e:
        m.start_demo_container()
    assert e.value.args == ()
    # One check of host port 1337 (not the component port); the container is not stopped.
    assert [c[0] for c in docker.calls] == ["build_image", "start_container"]
    assert docker.calls[1][1:] == ((image,), {"ports": {1337: 1337}})
    assert fake_docker.ports == [1337] and fake_docker.sleeps == []
    assert start_line in [r.getMessage() for r in caplog.records]
    fake_docker.answers = [True]
    assert m.start_demo_container() == "f" * 64


@pytest.mark.parametrize("running, sleeps, in_use", [(0, [2], False), (1, [1, 2], False),
                                                     (9, [1] * 5 + [2], False), (0, [2], True)])
def test_demo_stop(demo, fake_docker, running, sleeps, in_use):
    m = demo[0]
    docker = FakeDocker(running=running)
    fake_docker.install(m, docker).default = in_use
    if in_use:
        with pytest.raises(AssertionError) as e:
            m.stop_demo_container("abc")
        assert e.value.args == ()
    else:
        assert m.stop_demo_container("abc") is None
    checks = [c for c in docker.calls if c[0] == "is_container_running"]
    assert docker.calls[0] == ("stop", "abc") and len(checks) == min(running + 1, 5)
    assert fake_docker.sleeps == sleeps and fake_docker.ports == [1337]


def test_demo_checks_survive_optimised_interpreter():
    code = ("import types, time, importlib\n"
            "time.sleep = lambda s: None\n"
            "for name in {names!r}:\n"
            "    m = importlib.import_module(name)\n"
            "    m.docker_util = types.SimpleNamespace(build_image=lambda *a, **k: None,\n"
            "        start_container=lambda *a, **k: 'id', stop=lambda i: None,\n"
            "        is_container_running=lambda i: False)\n"
            "    for call, bound in ((m.start_demo_container, False),\n"
            "                        (lambda: m.stop_demo_container('id'), True)):\n"
            "        m.wiretools = types.SimpleNamespace(is_port_in_use=lambda p, b=bound: b)\n"
            "        try:\n"
            "            call()\n"
            "        except AssertionError as e:\n"
            "            assert e.args == (), e.args\n"
            "        else:\n"
            "            raise SystemExit(name + ': no assertion error')\n")
    names = [d[0].__name__ for d in DEMOS]
    r = subprocess.run([sys.executable, "-O", "-c", code.format(names=names)],
                       capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
    assert r.returncode == 0, r.stderr


def port_holders(port):
    """(status, local, remote, pid, command line) of each socket of this machine on `port`."""
    import psutil
    found = []
    for c in psutil.net_connections(kind="inet"):
        if c.laddr and c.laddr.port == port:
            try:
                who = psutil.Process(c.pid).cmdline() if c.pid else None
            except psutil.Error:
                who = None
            found.append((c.status, c.laddr, c.raddr, c.pid, who))
    return found


@pytest.fixture(scope="module")
def demo_source(docker_engine):
    """The image every "build" tags as the demo image (nothing can be built or pulled here)."""
    docker_engine.make_image("tarvo-test/component-demo-src", cmd=HTTPD)
    return docker_engine


def test_demo_container_on_engine(demo, demo_port, demo_source, monkeypatch, caplog):
    m, image = demo[0], demo[1]
    from tarvo_core.utils import docker as dk
    client = demo_source.client()
    builds = []

    def build_image(image_name, dockerfile_path, context_path, build_args=None):
        builds.append(image_name)
        client.images.get("tarvo-test/component-demo-src").tag(image_name)

    start, await_started = dk.start_container, dk.await_container_started

    def await_started_or_say_why(container_id, timeout=10):
        # A container that never runs is described: its state, its output and what holds its
        # port on this machine.
        try:
            await_started(container_id, timeout)
        except Exception as e:
            c = client.containers.get(container_id)
            raise AssertionError(f"{c.attrs['State']}, logs: {c.logs()[-2000:]!r}, "
                                 f"port 1337: {port_holders(1337)}") from e

    def start_then_bind(*args, **kwargs):
        # The single check comes right after the start: let the server bind first.
        cid = start(*args, **kwargs)
        wait_port(1337, 60)  # a loaded machine starts containers slowly
        return cid

    monkeypatch.setattr(dk, "build_image", build_image)
    monkeypatch.setattr(dk, "start_container", start_then_bind)
    monkeypatch.setattr(dk, "await_container_started", await_started_or_say_why)
    monkeypatch.setattr(dk, "_docker_client", None)
    before = {c.id for c in client.containers.list(all=True)}
    try:
        cid = m.start_demo_container()
        c = client.containers.get(cid)
        assert c.status == "running" and c.attrs["HostConfig"]["NetworkMode"] == "host"
        assert not port_free(1337) and builds == [image]
        assert m.stop_demo_container(cid) is None
        assert client.containers.get(cid).status == "exited" and port_free(1337)
    finally:
        for c in client.containers.list(all=True):
            if c.id not in before:
                c.remove(force=True)
        client.close()
        dk._docker_client = None
