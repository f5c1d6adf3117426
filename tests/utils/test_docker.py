"""The docker module against a private dockerd and registry (tests/dockerenv.py), plus a swapped
client where the engine cannot be made to fail on cue."""
import errno
import http.server
import json
import logging
import os
import socket
import subprocess
import sys
import threading
import types
import uuid

import pytest

from tarvo_core.utils import containerchronicle as cc
from tarvo_core.utils import docker as dk
from testkit import PY_ROOT, on_drawn_ports, port_free, taken_draw

LOGGER = "tarvo_core.utils.docker"
NOT_INSTALLED = {"status": "Not installed", "moniker": "run `tarvo historian start`"}


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="tarvo_core")

    def lines(level=None, name=LOGGER):
        return [r.getMessage() for r in caplog.records
                if r.name == name and (level is None or r.levelno == level)]
    return lines


# ---- module shape, arguments, monikers (no engine) -------------------------------------------

@pytest.mark.parametrize("first", ["tarvo_core.utils.docker",
                                   "tarvo_core.utils.containerchronicle"])
def test_modules_import_each_other_in_either_order(first):
    code = (f"import {first}\n"
            "from tarvo_core.utils import docker as d, containerchronicle as c\n"
            "assert d.containerchronicle is c and c.docker_util is d and d.docker_util is d\n"
            "assert d._docker_client is None and d.get_free_port.__name__ == 'get_free_port'\n"
            "assert c.CONTAINER_EMQX_NAME == 'quorvanel-emqx'\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": str(PY_ROOT)})
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("args, expected", [
    (("emqx", "localhost", "", "", "1883"), "tcp://localhost:1883"),
    (("mqtt", "localhost", "", "", "1883"), "tcp://localhost:1883"),
    (("tcp",), "tcp://"),
    (("timescaledb", "db"), "postgresql://db"),
    (("postgresql", "db"), "postgresql://db"),
    (("grpc", "localhost", "", "", "1337"), "localhost:1337"),
    (("address", "localhost", "", "", "1337"), "localhost:1337"),
    (("MQTT", "h"), "h"),
    ((None, "h", "u"), "h"),
    (("x", "h", "", "p"), "h"),
    ((), ""),
    (("emqx", "h", "us:er", "p@ss", "1"), "tcp://us:er:p@ss@h:1"),
])
def test_construct_moniker(args, expected):
    assert dk.construct_moniker(*args) == expected


@pytest.mark.parametrize("call, name", [
    (lambda: dk.construct_moniker("tcp", None), "host"),
    (lambda: dk.construct_moniker(port=1883), "port"),
    (lambda: dk.start_container(None), "image"),
    (lambda: dk.start_container("x", try_host=1), "try_host"),
    (lambda: dk.start_container("x", env_vars=[]), "env_vars"),
    (lambda: dk.build_image(b"x", "f", "c"), "image_name"),
    (lambda: dk.build_image("x", "f", "c", []), "build_args"),
    (lambda: dk.await_container_started("x", "10"), "timeout"),
    (lambda: dk.sim_start("sim-x", port="1"), "port"),
    (lambda: dk.stop(None), "container_id"),
    (lambda: dk.get_info_container(1), "container_name"),
])
def test_argument_types_checked_before_anything(monkeypatch, call, name):
    monkeypatch.setattr(dk, "get_client", lambda: pytest.fail("client asked for"))
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


# ---- a swapped client ------------------------------------------------------------------------

class Recorder:
    """A client whose operations are recorded and can be made to raise."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail or {}

    def op(self, name, result=None):
        def call(*a, **k):
            self.calls.append((name, a, k))
            if name in self.fail:
                raise self.fail[name]
            return result
        return call

    def __getattr__(self, part):
        return types.SimpleNamespace(**{
            verb: self.op(f"{part}.{verb}", result)
            for verb, result in (("prune", {}), ("build", None), ("get", None),
                                 ("pull", None), ("run", None), ("list", []))})


@pytest.fixture
def swapped(monkeypatch):
    def install(client):
        monkeypatch.setattr(dk, "get_client", lambda: client)
        return client
    return install


CLEANUP_LINES = ["Cleaning up dangling Docker images...", "Cleaning up stopped Docker containers...",
                 "Cleaning up unused Docker networks...", "Cleaning up unused Docker volumes...",
                 "Docker cleanup completed successfully"]


def test_cleanup_stops_at_a_failing_prune(swapped, logs):
    c = swapped(Recorder(fail={"networks.prune": RuntimeError("net busy")}))
    assert dk.cleanup_docker_resources() is None
    assert [n for n, _, _ in c.calls] == ["images.prune", "containers.prune", "networks.prune"]
    assert c.calls[0][2] == {"filters": {"dangling": True}}
    assert logs(logging.INFO) == CLEANUP_LINES[:3]
    assert logs(logging.WARNING) == ["Docker cleanup encountered an issue: net busy"]


def test_cleanup_without_engine_only_warns(monkeypatch, logs):
    def broken():
        raise ConnectionError("no engine")
    monkeypatch.setattr(dk, "get_client", broken)
    assert dk.cleanup_docker_resources() is None
    assert logs() == ["Docker cleanup encountered an issue: no engine"]


@pytest.mark.parametrize("ci, gha, cleans", [
    ("TRUE", None, True), ("0", "yes", True), (None, None, False), ("false", "false", False),
    ("on", "y", False),
])
def test_build_prunes_first_under_ci(swapped, monkeypatch, logs, ci, gha, cleans):
    for var, value in (("CI", ci), ("GITHUB_ACTIONS", gha)):
        if value is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, value)
    c = swapped(Recorder(fail={"images.build": ValueError("stop here")}))
    with pytest.raises(ValueError):
        dk.build_image("img", "Dockerfile", "ctx")
    ci_line = "CI environment detected - cleaning up Docker resources before build"
    assert (ci_line in logs()) is cleans
    assert ([n for n, _, _ in c.calls][:1] == ["images.prune"]) is cleans


def test_build_out_of_space_cleans_up_and_reraises(swapped, monkeypatch, logs):
    monkeypatch.delenv("CI", raising=False)
    monkeypatch.delenv("GITHUB_ACTIONS", raising=False)
    full = OSError(28, "No space left on device")
    c = swapped(Recorder(fail={"images.build": full}))
    with pytest.raises(OSError) as ei:
        dk.build_image("img", "Dockerfile", "ctx")
    assert ei.value is full
    assert [n for n, _, _ in c.calls].count("images.build") == 1
    assert logs(logging.ERROR) == [
        "[red]Failed to build image 'img': No space left on device. Consider cleaning up Docker "
        "resources or increasing disk space.[/red]"]
    assert logs(logging.INFO)[-6:] == ["Attempting emergency cleanup..."] + CLEANUP_LINES


def test_build_other_os_error_line(swapped, logs):
    swapped(Recorder(fail={"images.build": PermissionError(13, "denied")}))
    with pytest.raises(PermissionError):
        dk.build_image("img", "Dockerfile", "ctx")
    assert logs(logging.ERROR) == ["[red]Failed to build image 'img': OSError: [Errno 13] "
                                   "denied[/red]"]


def test_get_client_made_once_and_kept_after_failed_ping(monkeypatch):
    made = []
    gate = threading.Event()

    class Client:
        def ping(self):
            raise ConnectionError("engine away")

    def from_env():
        gate.wait(5)
        made.append(Client())
        return made[-1]
    import docker
    monkeypatch.setattr(dk, "docker", types.SimpleNamespace(from_env=from_env,
                                                            errors=docker.errors))
    monkeypatch.setattr(dk, "_docker_client", None)
    outcomes = []

    def ask():
        try:
            outcomes.append(dk.get_client())
        except ConnectionError as e:
            outcomes.append(e)
    threads = [threading.Thread(target=ask) for _ in range(4)]
    for t in threads:
        t.start()
    gate.set()
    for t in threads:
        t.join(10)
    assert len(made) == 1 and dk._docker_client is made[0]
    assert sum(isinstance(o, ConnectionError) for o in outcomes) == 1
    assert dk.get_client() is made[0]  # no second ping
    assert dk.is_docker_running() is False


def test_unreachable_engine_raises_from_every_entry(monkeypatch):
    monkeypatch.setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock")
    monkeypatch.setattr(dk, "_docker_client", None)
    import docker
    for call in (dk.is_docker_running, lambda: dk.stop("x"), lambda: dk.is_container_running("x"),
                 lambda: dk.get_info_container("x"), dk.sim_list_images, cc.stop, cc.clean,
                 cc.ensure_containers_exist, cc.ensure_containers_do_not_exist, cc.start_emqx):
        monkeypatch.setattr(dk, "_docker_client", None)
        with pytest.raises(docker.errors.DockerException):
            call()
    assert cc.is_running() is False


# ---- registry stub ---------------------------------------------------------------------------

@pytest.fixture
def registry_api(monkeypatch):
    """A loopback stand-in for the registry's repository API; set .status / .results."""
    state = types.SimpleNamespace(status=200, results=[], paths=[])

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            state.paths.append(self.path)
            body = json.dumps({"results": state.results}).encode()
            self.send_response(state.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    from tarvo_core.settings import settings
    monkeypatch.setattr(settings, "TARVO_REGISTRY_API_URL",
                        f"http://127.0.0.1:{server.server_address[1]}/")
    yield state
    server.shutdown()
    server.server_close()


# ---- the real engine -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def engine(docker_engine):
    """The session engine with this module's images; the docker module's client reset to it."""
    e = docker_engine
    e.make_image("tarvo-test/idle")
    e.make_image("tarvo-test/exits", cmd=["/bin/true"])
    e.make_image("tarvo-test/chatty", cmd=["/bin/sh", "-c", "echo hello; echo world"])
    # Published on the mirror only: reached by pulls.
    e.make_image("quorvanel/sim-x")
    e.publish("quorvanel/sim-x", keep_local=False)
    e.make_image("tarvo-test/pulled")
    e.publish("tarvo-test/pulled", keep_local=False)
    e.make_image("tarvo-test/fallback:latest")
    fallback = e.publish("tarvo-test/fallback:latest", keep_local=False)
    dk._docker_client = None
    yield types.SimpleNamespace(env=e, client=dk.get_client(), fallback=fallback)
    dk._docker_client = None


@pytest.fixture
def containers(engine):
    """Removes every container a test leaves behind."""
    before = {c.id for c in engine.client.containers.list(all=True)}
    yield engine.client.containers
    for c in engine.client.containers.list(all=True):
        if c.id not in before:
            try:
                c.remove(force=True)
            except Exception:
                pass


def unique(prefix="t"):
    return f"{prefix}-{uuid.uuid4().hex[:6]}"


def test_engine_answers(engine):
    assert dk.is_docker_running() is True
    assert dk.get_client() is engine.client


def test_start_container_host_network_and_default_name(containers, logs):
    cid = dk.start_container("tarvo-test/idle", ports={1337: 5000})
    c = containers.get(cid)
    assert c.id == cid and c.status == "running"
    assert c.name.startswith("tarvo-test-idle-") and len(c.name) == len("tarvo-test-idle-") + 8
    int(c.name[-8:], 16)
    hc = c.attrs["HostConfig"]
    assert hc["NetworkMode"] == "host" and not hc["PortBindings"]
    assert hc["AutoRemove"] is False and c.attrs["Config"]["Tty"] is True
    assert logs(logging.DEBUG)[:2] == ["Image 'tarvo-test/idle:latest' found locally",
                                       "Image 'tarvo-test/idle' found, starting it"]
    assert dk.is_container_running(cid) is True
    assert dk.stop(cid) is None
    assert dk.is_container_running(cid) is False
    assert containers.get(cid).status == "exited"  # stopped, kept


def test_start_container_bridge_with_ports_env_and_links(containers):
    target = dk.start_container("tarvo-test/idle", name=unique("target"), try_host=None)
    target_name = containers.get(target).name
    name = unique("x/y")
    cid, [port] = on_drawn_ports(lambda port: dk.start_container(
        "tarvo-test/idle", "latest", name, {"A": 1, "B": None}, {1337: port},
        {"alias": target_name}, False))
    c = containers.get(cid)
    assert c.name == name.replace("/", "-")
    assert {"A=1", "B=None"} <= set(c.attrs["Config"]["Env"])
    assert c.attrs["HostConfig"]["PortBindings"] == {"1337/tcp": [{"HostIp": "",
                                                                   "HostPort": str(port)}]}
    assert c.attrs["HostConfig"]["Links"] == [f"/{target_name}:/{c.name}/alias"]
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        dk.start_container("tarvo-test/idle", links={1: target_name}, try_host=False)
    # A name that a container already holds fails in the engine and starts nothing else.
    import docker
    with pytest.raises(docker.errors.APIError):
        dk.start_container("tarvo-test/idle", name=c.name, try_host=False)
    assert len([x for x in containers.list(all=True) if x.name == c.name]) == 1


def test_start_container_on_a_taken_host_port_leaves_no_container(containers):
    """The engine makes the container, then cannot publish the port: the container goes (the
    caller never learns its id, and it would hold the name)."""
    import docker
    name = unique("taken")
    with taken_draw(dk) as taken:
        with pytest.raises(docker.errors.APIError, match="already in use"):
            dk.start_container("tarvo-test/idle", name=name, ports={1337: taken}, try_host=False)
    assert not [c for c in containers.list(all=True) if c.name == name]


def test_a_reserved_port_is_published_and_one_taken_first_is_drawn_again(containers):
    """The engine's proxy publishes a port that free_port keeps reserved, and no other program
    binds it plainly meanwhile; a drawn port that another program took first is drawn again."""
    import testkit
    with taken_draw(testkit, "free_port") as taken:
        cid, [port] = on_drawn_ports(lambda port: dk.start_container(
            "tarvo-test/idle", name=unique("pub"), ports={1337: port}, try_host=False))
    assert port != taken
    bindings = containers.get(cid).attrs["HostConfig"]["PortBindings"]
    assert bindings == {"1337/tcp": [{"HostIp": "", "HostPort": str(port)}]}
    assert not port_free(port)  # the engine listens there
    dk.stop(cid)
    with socket.socket() as s, pytest.raises(OSError) as held:
        s.bind(("127.0.0.1", port))
    assert held.value.errno == errno.EADDRINUSE


def test_start_container_pulls_from_the_registry(engine, containers, logs):
    cid = dk.start_container("tarvo-test/pulled", try_host=False)
    assert dk.is_container_running(cid)
    assert logs(logging.INFO) == [
        "Image 'tarvo-test/pulled:latest' not found locally, attempting to pull from registry",
        "Successfully pulled image 'tarvo-test/pulled:latest'"]


def test_start_container_falls_back_to_latest_and_runs_it(engine, containers, logs):
    repo = engine.fallback  # 127.0.0.1:<port>/tarvo-test/fallback: the port is not a tag
    cid = dk.start_container(repo, tag="v9", name=unique("fb"), try_host=False)
    assert containers.get(cid).attrs["Config"]["Image"] == f"{repo}:latest"
    assert logs(logging.INFO) == [
        f"Image '{repo}:v9' not found locally, attempting to pull from registry",
        f"Image '{repo}:v9' not found in registry, trying 'latest' tag",
        f"Successfully pulled image '{repo}:latest'"]


def test_start_container_missing_everywhere(engine, containers, logs):
    import docker
    repo = engine.fallback.replace("fallback", "nowhere")
    with pytest.raises(docker.errors.NotFound):
        dk.start_container(repo, try_host=False)
    assert logs(logging.INFO)[1:] == [f"Image '{repo}:latest' not found in registry, trying "
                                      "'latest' tag"]
    assert logs(logging.ERROR) == [
        f"[red]Image '{repo}' not found locally or in registry. Please build it locally or "
        "ensure it's available in a Docker registry.[/red]"]


def test_start_container_that_exits_times_out_and_is_removed(containers, monkeypatch):
    monkeypatch.setattr(dk, "time", types.SimpleNamespace(sleep=lambda s: None))
    waits = []
    real = dk.await_container_started

    def after_exit(cid, timeout=10):  # the first poll must not catch it still running
        waits.append(cid)
        containers.get(cid).wait(timeout=30)
        return real(cid, timeout)
    monkeypatch.setattr(dk, "await_container_started", after_exit)
    name = unique("exits")
    with pytest.raises(Exception, match="did not start within timeout period") as ei:
        dk.start_container("tarvo-test/exits", name=name, try_host=False)
    assert str(ei.value) == f"Container '{waits[0]}' did not start within timeout period"
    assert [c for c in containers.list(all=True) if c.name == name] == []


def test_await_container_started_edges(engine, monkeypatch):
    import docker
    with pytest.raises(Exception, match="^Container 'nope' did not start within timeout period$"):
        dk.await_container_started("nope", 0)
    with pytest.raises(Exception, match="^Container 'nope' not found$") as ei:
        dk.await_container_started("nope", 3.9)
    assert isinstance(ei.value.__context__, docker.errors.NotFound)


def test_stop_and_running_checks_on_missing_and_failing(engine, logs, monkeypatch):
    assert dk.stop("no-such-container") is None
    assert dk.is_container_running("no-such-container") is False
    assert logs() == []

    import docker

    class Refusing:
        def stop(self):
            raise docker.errors.APIError("refused")
    monkeypatch.setattr(dk, "get_client", lambda: types.SimpleNamespace(
        containers=types.SimpleNamespace(get=lambda cid: Refusing())))
    dk.stop("x")
    assert logs(logging.INFO) == ["[red]Error (<class 'docker.errors.APIError'>): refused[/red]"]


def test_build_image_leaves_no_step_containers(engine, containers, tmp_path, logs, monkeypatch):
    monkeypatch.delenv("CI", raising=False)
    monkeypatch.delenv("GITHUB_ACTIONS", raising=False)
    (tmp_path / "Dockerfile").write_text(
        "FROM tarvo-test/idle\nARG A\nRUN echo $A > /a.txt\nRUN echo two > /b.txt\n")
    before = {c.id for c in containers.list(all=True)}
    image = dk.build_image("tarvo-test/built:v1", "Dockerfile", str(tmp_path),
                           build_args={"A": "1", "B": "x"})
    assert image.id in {i.id for i in engine.client.images.list("tarvo-test/built")}
    assert {c.id for c in containers.list(all=True)} == before
    assert logs(logging.INFO) == [
        "Building the image 'tarvo-test/built:v1'",
        f"CMD: docker build -t tarvo-test/built:v1 -f Dockerfile --build-arg A=1 "
        f"--build-arg B=x {tmp_path}",
        f"Successfully built image 'tarvo-test/built:v1' with ID: {image.id}"]
    out = engine.client.containers.run("tarvo-test/built:v1", ["cat", "/a.txt"], remove=True)
    assert out == b"1\n"

    (tmp_path / "Dockerfile").write_text("FROM tarvo-test/idle\nRUN false\n")
    import docker
    with pytest.raises(docker.errors.BuildError):
        dk.build_image("tarvo-test/broken", "Dockerfile", str(tmp_path))
    assert logs(logging.ERROR)[0].startswith("[red]Failed to build image 'tarvo-test/broken': "
                                             "BuildError: ")
    assert f"-f Dockerfile  {tmp_path}" in logs(logging.INFO)[-1]


# ---- descriptions ----------------------------------------------------------------------------

def run_raw(engine, containers, **kw):
    return containers.run("tarvo-test/idle", detach=True, name=unique("raw"), **kw)


def test_get_info_container_of_a_service(engine, containers, tmp_path, logs):
    out = tmp_path / "hist"
    (out / "a.delta").mkdir(parents=True)
    (out / "b.delta").write_text("file")
    (out / "c").mkdir()
    c, _ = on_drawn_ports(lambda p1, p2: run_raw(
        engine, containers,
        environment=["TARVO_USER=admin", "TARVO_PASS=ab=cd", "TARVO_HOST=svc",
                     "TARVO_PORT=1883", "TARVO_MONIKER_TYPE=emqx", "OTHER=1"],
        ports={"1883/tcp": p1, "8080/tcp": p2},
        volumes={str(out): {"bind": "/data", "mode": "rw"}}), count=2)
    info = dk.get_info_container(c.name, is_docker_host=1)
    assert list(info) == ["name", "image", "version", "host", "ports", "moniker", "status",
                          "logs", "credentials", "env", "historian_output"]
    image_id = c.attrs["Image"]
    assert info["name"] == c.name and info["image"] == "tarvo-test/idle"
    assert info["version"] == image_id.split(":")[1][:12]
    assert info["host"] == "localhost" and info["status"] == "running"
    assert sorted(info["ports"].split(",")) == ["1883/tcp", "8080/tcp"]
    assert info["moniker"] == "tcp://admin:ab=cd@svc:1883"
    assert info["logs"] == f"docker logs -f {c.name}"
    assert info["credentials"] == {"user": "admin", "pass": "ab=cd"}
    assert "OTHER=1" in info["env"]
    assert info["historian_output"] == f"file://{out}/a.delta"
    assert dk.get_info_container(c.name)["moniker"] == "tcp://admin:ab=cd@localhost:1883"

    # The source directory vanished on this machine: error line, not-installed result.
    import shutil
    shutil.rmtree(out)
    assert dk.get_info_container(c.name) == NOT_INSTALLED
    assert logs(logging.INFO)[-1].startswith("Error (<class 'FileNotFoundError'>): ")


def test_get_info_container_ports_and_missing(engine, containers, logs):
    published, [port] = on_drawn_ports(lambda port: run_raw(engine, containers,
                                                            ports={"1337/tcp": port}))
    info = dk.get_info_container(published.name)
    assert (info["moniker"], info["ports"], info["historian_output"]) == (
        f"localhost:{port}", "1337/tcp", None)
    quiet = run_raw(engine, containers, environment=["TARVO_PORT=99"])
    assert dk.get_info_container(quiet.name)["moniker"] == "localhost:None"
    bad = run_raw(engine, containers, environment=["TARVO_PASS"])
    assert dk.get_info_container(bad.name) == NOT_INSTALLED
    assert len(logs(logging.INFO)) == 1
    assert dk.get_info_container("no-such-container") == NOT_INSTALLED
    assert len(logs(logging.INFO)) == 1


# ---- simulator commands ----------------------------------------------------------------------

def test_sim_list_images(engine, registry_api, logs):
    registry_api.results = [{"name": "sim-a", "extra": 1}, {"name": "demo"}, {"name": "SIM-b"},
                            {"name": "x-sim-c"}]
    assert dk.sim_list_images() == [{"name": "sim-a", "extra": 1}]
    assert registry_api.paths == ["/v2/repositories/quorvanel?page_size=100&ordering=last_updated"]
    registry_api.status = 404
    assert dk.sim_list_images() is None
    assert logs(logging.INFO) == [
        "[red]Error (<class 'Exception'>): Error getting the images from the Docker Hub[/red]"]


def sim_started(caplog, records, sim, **kw):
    """dk.sim_start(sim, **kw), whose container runs; the start's refusal of its given host port
    as taken raises OSError(EADDRINUSE) instead, with what it logged and the `records` (lists)
    of the start cleared."""
    name = dk.sim_start(sim, **kw)
    refusal = f"Host port {kw['port']} is already in use"
    if any(refusal in r.getMessage() for r in caplog.records):
        caplog.clear()
        for seen in records:
            seen.clear()
        raise OSError(errno.EADDRINUSE, refusal)
    return name


@pytest.mark.parametrize("enable, show", [(True, True), (True, False), (False, True)])
def test_sim_start_without_historian(engine, containers, registry_api, monkeypatch, logs, caplog,
                                     enable, show):
    registry_api.results = [{"name": "sim-x"}]
    console = []
    monkeypatch.setattr(dk.console, "log", lambda *a, **k: console.append(a[0]))
    asked = []
    monkeypatch.setattr(cc, "is_running", lambda: asked.append(1) or False)
    name, [port] = on_drawn_ports(lambda port: sim_started(
        caplog, [console, asked], "sim-x", enable_historian=enable, port=port, show_output=show))
    assert name.startswith("sim-x-") and len(name) == len("sim-x-") + 8
    c = containers.get(name)
    env = dict(e.split("=", 1) for e in c.attrs["Config"]["Env"])
    assert env["SIM_ID"] == name and env["IS_HISTORIAN_ENABLED"] == ("1" if enable else "0")
    assert "HISTORIAN_MONIKER_MQTT" not in env and not c.attrs["HostConfig"]["Links"]
    assert c.attrs["HostConfig"]["AutoRemove"] is True
    assert c.attrs["HostConfig"]["PortBindings"]["1337/tcp"][0]["HostPort"] == str(port)
    expected = []
    if enable and show:
        expected.append("[yellow]Historian is not running, so cannot enable it (you can enable "
                        "it with 'tarvo historian start'), continuing...[/yellow]")
    if show:
        expected.append("Starting Container (historian enabled? False)")
    assert console == expected
    assert asked == ([1] if enable else [])
    assert logs(logging.INFO) == []


def test_sim_start_on_a_taken_host_port(engine, containers, registry_api, monkeypatch, logs):
    """A drawn port that another program took first is drawn again and the container publishes
    the new one; a port the caller gave is refused, named, and nothing is left running."""
    registry_api.results = [{"name": "sim-x"}]
    monkeypatch.setattr(cc, "is_running", lambda: False)
    with taken_draw(dk) as taken:
        name = dk.sim_start("sim-x", port=None, show_output=False)
        published = containers.get(name).attrs["HostConfig"]["PortBindings"]["1337/tcp"]
        assert published[0]["HostPort"] not in ("", str(taken))
        assert logs(logging.INFO) == []
        given = dk.sim_start("sim-x", port=taken, show_output=False)
    assert logs(logging.INFO) == [
        f"[red]Error (<class 'Exception'>): Host port {taken} is already in use[/red]"]
    assert not [c for c in containers.list(all=True) if c.name == given]


def test_sim_start_failures_return_the_name(engine, containers, registry_api, monkeypatch, logs):
    registry_api.results = [{"name": "sim-x"}]
    ports = []
    monkeypatch.setattr(dk, "get_free_port", lambda: ports.append(1) or 1)
    name = dk.sim_start("sim-unknown", show_output=False, port=0)
    assert name.startswith("sim-unknown-") and ports == [1]
    assert logs(logging.INFO) == [
        "[red]Error (<class 'Exception'>): Sim 'sim-unknown' not found[/red]"]
    registry_api.status = 500
    dk.sim_start("sim-x", show_output=False, port=1)
    assert logs(logging.INFO)[1:] == [
        "[red]Error (<class 'Exception'>): Error getting the images from the Docker Hub[/red]",
        "[red]Error (<class 'TypeError'>): 'NoneType' object is not iterable[/red]"]
    assert not [c for c in containers.list(all=True) if c.name.startswith("sim-")]

    # Listed, but no image anywhere: the rich print line.
    registry_api.status = 200
    registry_api.results = [{"name": "sim-gone"}]
    import docker
    printed = []
    monkeypatch.setattr(dk, "print", printed.append)

    def pull(*a, **k):
        raise docker.errors.ImageNotFound("x")
    real = engine.client
    monkeypatch.setattr(dk, "get_client", lambda: types.SimpleNamespace(
        images=types.SimpleNamespace(pull=pull), containers=real.containers))
    name = dk.sim_start("sim-gone", show_output=False, port=1)
    assert printed == [f"[red]Error: sim {name} not found. It might not exist or it is not "
                       "available for your architecture[/red]"]


def test_sim_start_already_running(engine, monkeypatch, logs):
    monkeypatch.setattr(dk, "is_container_running", lambda name: True)
    monkeypatch.setattr(dk, "uuid", types.SimpleNamespace(
        uuid4=lambda: types.SimpleNamespace(hex="deadbeef" * 4)))
    assert dk.sim_start("sim-x", port=1) is None
    assert logs(logging.INFO) == ["[red]Error: sim 'sim-x-deadbeef' is already running[/red]"]


def test_sim_logs_and_list_running(engine, containers, logs, monkeypatch):
    chatty = containers.run("tarvo-test/chatty", detach=True, name=unique("chatty"))
    chatty.wait(timeout=30)
    dk.sim_logs(chatty.name)
    dk.sim_logs(chatty.name, stream=1)
    dk.sim_logs("no-such-sim")
    assert logs(logging.INFO) == ["hello\nworld", "hello", "world",
                                  "[red]Error: sim no-such-sim not found, is it running?[/red]"]

    engine.env.make_image("registry.example:5000/quorvanel/sim-y")
    sim = containers.run("registry.example:5000/quorvanel/sim-y", detach=True,
                         name=unique("sim-y"))
    other = run_raw(engine, containers)
    stopped = containers.run("registry.example:5000/quorvanel/sim-y", detach=True,
                             name=unique("sim-stopped"))
    stopped.stop()
    running = dk.sim_list_running()
    assert [r["name"] for r in running] == [sim.name]
    assert running[0]["status"] == "running" and other.name not in str(running)
