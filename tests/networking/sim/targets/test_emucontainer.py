"""The simulator Docker target: image from the run configuration; containers on a real engine."""
import errno
import http.server
import logging
import sys
import threading
import time
import types
import urllib.request
import uuid
from pathlib import Path

import pytest

import tarvo_core.utils.docker as dk
from tarvo_core.config.runbook import TrainerConfig, TrainerTargetConfig
from tarvo_core.config.trainer_target_docker import TrainerTargetDockerConfig
from tarvo_core.networking.remote_skill.targets.abilitystreamsink import RemoteSkillEventBase
from tarvo_core.networking.sim.targets.emucontainer import SimDocker
from tarvo_core.networking.targets import BaseDockerTarget, containersink

from testkit import free_port, taken_draw

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from poolfixtures import events, pools  # noqa: E402,F401

NO_IMAGE = "Docker strategy requires an 'image' to be provided in the config."
WEB = "tarvo-test/web-sim:1.0"
LATE_WEB = "tarvo-test/late-web-sim:1.0"
REMOTE_IMAGES = ["tarvoinc/remote-controller", "tarvoinc/remote-perceptor",
                 "tarvoinc/remote-skill"]
# Two lines, then an HTTP server on $PORT; leaves at once on SIGTERM.
WEB_CMD = ["/bin/sh", "-c",
           "trap 'exit 0' TERM; echo first line; echo second line; "
           "/bin/busybox httpd -f -p $PORT -h /data & wait"]
# The same server, listening only 3 s after the container runs.
LATE_WEB_CMD = ["/bin/sh", "-c",
                "trap 'exit 0' TERM; sleep 3; /bin/busybox httpd -f -p $PORT -h /data & wait"]


def docker_config(image):
    return TrainerConfig(target=TrainerTargetConfig(docker=TrainerTargetDockerConfig(image=image)))


@pytest.mark.parametrize("image", [None, ""])
def test_image_required(image):
    cfg = docker_config(image)
    with pytest.raises(Exception, match="'image' to be provided") as e:
        SimDocker("s", cfg, 1)
    assert type(e.value) is Exception and str(e.value) == NO_IMAGE


def test_config_is_the_docker_record():
    cfg = docker_config("sim:1.0")
    t = SimDocker("s", cfg, 1)
    assert isinstance(t, BaseDockerTarget)
    assert t.config is cfg.target.docker and t.image == "sim:1.0"


def test_no_docker_record():
    with pytest.raises(AttributeError):
        SimDocker("s", TrainerConfig(), 1)


# ---- the real engine -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def engine(docker_engine):
    e = docker_engine
    files = {"/data/index.html": "sim answers\n"}
    e.make_image(WEB, cmd=WEB_CMD, files=files)
    e.make_image(LATE_WEB, cmd=LATE_WEB_CMD, files=files)
    for ref in REMOTE_IMAGES:
        e.make_image(ref + ":latest", cmd=WEB_CMD, files=files)
    dk._docker_client = None
    client = dk.get_client()
    yield types.SimpleNamespace(env=e, client=client)
    dk._docker_client = None


@pytest.fixture
def containers(engine):
    before = {c.id for c in engine.client.containers.list(all=True)}
    yield engine.client.containers
    for c in engine.client.containers.list(all=True):
        if c.id not in before:
            try:
                c.remove(force=True)
            except Exception:
                pass


@pytest.fixture
def logged():
    got = []

    class Keep(logging.Handler):
        def emit(self, record):
            got.append(record.getMessage())

    h = Keep()
    level = containersink.logger.level
    containersink.logger.setLevel(logging.INFO)
    containersink.logger.addHandler(h)
    yield got
    containersink.logger.removeHandler(h)
    containersink.logger.setLevel(level)


def get(address, timeout=20.0):
    deadline = time.time() + timeout
    while True:
        try:
            with urllib.request.urlopen(f"http://{address}/index.html", timeout=2) as r:
                return r.read().decode()
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.1)


def test_sim_container_answers_logs_and_stops(engine, containers, logged):
    assert SimDocker.ensure_is_available() is None
    name = f"sim-{uuid.uuid4().hex[:10]}"
    t = SimDocker(name, docker_config(WEB), free_port())
    t.start(version="1.0")
    cid = t.container_id
    assert containers.get(name).id == cid
    assert get(t.get_address()) == "sim answers\n"
    t.print_logs()
    t.stop()
    assert t.container_id is None
    t.container_logs_thread.join(20)
    assert not t.container_logs_thread.is_alive()
    assert logged[:2] == [f"[{name}]first line", f"[{name}]second line"]
    stopped = containers.get(name)
    assert stopped.id == cid and stopped.status == "exited"


def test_stream_target_subclass_starts_a_container(engine, containers):
    class Skill(RemoteSkillEventBase):
        async def process_message(self, message):
            return None

    name = f"skill-{uuid.uuid4().hex[:10]}"
    t = Skill(name, None, free_port())
    t.start()
    try:
        assert containers.get(name).id == t.container_id
        assert get(t.get_address()) == "sim answers\n"
        assert t.redis_client is None  # the stream loop was not started
    finally:
        t.stop()
    assert t.container_id is None


@pytest.mark.parametrize("network", ["published", "host"])
async def test_pool_draws_again_a_drawn_port_taken_first(
        network, engine, containers, pools, events, monkeypatch):
    """The pool's drawn port that another program took first is drawn again, and the target
    uses, reports and announces the new one. Where the docker module publishes the port (off
    Linux), the engine refuses the taken one. On the host network the engine publishes nothing:
    the container's server cannot listen while the port still answers, and the pool counts only
    the container's own server as ready, removes that container and starts another."""
    from tarvo_core.networking import wiretools
    if network == "published":
        monkeypatch.setattr(dk, "platform", types.SimpleNamespace(system=lambda: "Darwin"))
    cfg = TrainerConfig(target=TrainerTargetConfig(
        docker=TrainerTargetDockerConfig(image=WEB, protocol="http")))
    pool = pools(cfg)
    pool.resource_cls = SimDocker
    with taken_draw(wiretools) as taken:
        sim_id = await pool.create(version="1.0")
    t = pool.sims[sim_id]
    try:
        assert t.port != taken and t.get_address() == f"localhost:{t.port}"
        host_config = containers.get(t.container_id).attrs["HostConfig"]
        if network == "published":
            assert host_config["PortBindings"] == {
                f"{t.port}/tcp": [{"HostIp": "", "HostPort": str(t.port)}]}
        else:
            assert host_config["NetworkMode"] == "host"
            assert t._serves_port() is True
        assert get(t.get_address()) == "sim answers\n"
        assert [d["port"] for sub, d in events if sub == "create-new"] == [t.port]
        if network == "host":
            assert [c.name for c in containers.list(all=True)].count(sim_id) == 1
    finally:
        await pool.sim_stop(sim_id)


def test_given_port_another_program_holds_is_refused_by_name(engine, containers):
    name = f"sim-{uuid.uuid4().hex[:10]}"
    with taken_draw(types.SimpleNamespace(get_free_port=free_port)) as taken:
        t = SimDocker(name, docker_config(WEB), taken)
        with pytest.raises(OSError, match=f"Host port {taken} is already in use$") as e:
            t.start(version="1.0")
    assert e.value.errno == errno.EADDRINUSE and t.container_id is None
    assert name not in [c.name for c in containers.list(all=True)]


class _Stranger(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"a stranger answers\n")

    def log_message(self, *args):
        pass


async def test_pool_counts_only_its_own_container_as_ready(engine, containers, pools, events):
    """A program that takes the port after the container started, before its server listens,
    and answers there is not the pool's simulator: the pool starts again on a fresh port."""
    strangers = []

    class TakenAfterStart(SimDocker):
        def start(self, version=""):
            super().start(version)
            if not strangers:
                s = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), _Stranger)
                threading.Thread(target=s.serve_forever, daemon=True).start()
                strangers.append(s)

    cfg = TrainerConfig(target=TrainerTargetConfig(
        docker=TrainerTargetDockerConfig(image=LATE_WEB, protocol="http")))
    pool = pools(cfg)
    pool.resource_cls = TakenAfterStart
    try:
        sim_id = await pool.create(version="1.0")
        t = pool.sims[sim_id]
        try:
            assert t.port != strangers[0].server_address[1]
            assert get(t.get_address()) == "sim answers\n"
            assert [d["port"] for sub, d in events if sub == "create-new"] == [t.port]
        finally:
            await pool.sim_stop(sim_id)
    finally:
        for s in strangers:
            s.shutdown()
            s.server_close()
