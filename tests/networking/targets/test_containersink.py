"""Docker targets with the docker module's functions swapped: construction, start/stop calls,
the availability assertion and the log reader."""
import logging
import sys
import threading
from enum import Enum
from pathlib import Path

import pytest

import tarvo_core.utils.docker as dk
from tarvo_core.config.runbook import TrainerConfig, TrainerTargetConfig
from tarvo_core.config.trainer_target_docker import TrainerTargetDockerConfig
from tarvo_core.networking.remote_controller.targets import RemoteControllerDocker
from tarvo_core.networking.remote_perceptor.targets import RemotePerceptorDocker
from tarvo_core.networking.remote_skill.targets.abilitycontainer import RemoteSkillDocker
from tarvo_core.networking.remote_skill.targets.abilitystreamsink import RemoteSkillEventBase
from tarvo_core.networking.sim.targets.emucontainer import SimDocker
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.targets import BaseDockerTarget, containersink
from tarvo_core.settings import settings
from testkit import run_child

PYTHON_DIR = str(Path(dk.__file__).resolve().parents[2])


class SkillStream(RemoteSkillEventBase):
    async def process_message(self, message):
        return None


def docker_config(image="sim:1.0"):
    return TrainerConfig(target=TrainerTargetConfig(docker=TrainerTargetDockerConfig(image=image)))


# class, image after construction, has `network`, tag of start(), passes try_host
CLASSES = [
    (BaseDockerTarget, None, True, "latest", False),
    (SimDocker, "sim:1.0", True, "", False),
    (RemoteControllerDocker, "tarvoinc/remote-controller:latest", False, "latest", True),
    (RemotePerceptorDocker, "tarvoinc/remote-perceptor:latest", False, "latest", True),
    (RemoteSkillDocker, "tarvoinc/remote-skill:latest", False, "latest", True),
    (SkillStream, "tarvoinc/remote-skill:latest", False, "latest", True),
]
IDS = [c[0].__name__ for c in CLASSES]


@pytest.fixture
def calls(monkeypatch):
    """The docker module's start_container and stop recorded; start returns a fixed id."""
    log = []

    def start_container(**kw):
        log.append(("start", kw))
        return "cid-1"

    def stop(container_id):
        log.append(("stop", container_id))

    monkeypatch.setattr(dk, "start_container", start_container)
    monkeypatch.setattr(dk, "stop", stop)
    return log


@pytest.mark.parametrize("cls,image,network,tag,try_host", CLASSES, ids=IDS)
def test_construction_and_address(cls, image, network, tag, try_host):
    t = cls("res-1", docker_config(), 1337.0)
    assert isinstance(t, SimStrategy)
    assert (t.id, t.port, t.image, t.container_id) == ("res-1", 1337, image, None)
    assert type(t.port) is int
    assert hasattr(t, "network") is network and getattr(t, "network", None) is None
    assert not hasattr(t, "container_logs_thread")
    if cls is not SimDocker:
        assert not hasattr(t, "config")
    assert t.get_id() == "res-1"
    assert t.get_address() == "localhost:1337"


@pytest.mark.parametrize("cls", [c[0] for c in CLASSES], ids=IDS)
@pytest.mark.parametrize("args,name", [
    ((None, 1), "id"), ((b"x", 1), "id"), (("x", "1"), "port"), (("x", None), "port")])
def test_bad_arguments_name_the_argument(cls, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        cls(args[0], docker_config(), args[1])


@pytest.mark.parametrize("cls,image,network,tag,try_host", CLASSES, ids=IDS)
def test_start_and_stop(calls, refused_port, cls, image, network, tag, try_host):
    # The start refuses a host port that another program holds: this one is the test's own.
    port = refused_port
    t = cls("res-1", docker_config(), port)
    t.start()
    t.start(version="2.1")
    expected = {"image": image, "tag": tag, "name": "res-1", "ports": {port: port},
                "env_vars": {"TARVO_ENV": settings.TARVO_ENV.value, "HOST": "0.0.0.0",
                             "PORT": str(port)}}
    if try_host:
        expected["try_host"] = True
    (_, first), (_, second) = calls
    assert first == expected and list(first) == list(expected)
    assert list(first["env_vars"]) == ["TARVO_ENV", "HOST", "PORT"]
    assert second["tag"] == "2.1"
    assert t.container_id == "cid-1"
    with pytest.raises(TypeError, match="Argument 'version'"):
        t.start(version=None)
    t.stop()
    assert calls[-1] == ("stop", "cid-1") and t.container_id is None
    assert t.get_address() == f"localhost:{port}"


def test_second_stop_fails_in_the_docker_module():
    t = RemoteSkillDocker("res-1", None, 1)
    with pytest.raises(TypeError, match="container_id"):
        t.stop()
    assert t.container_id is None


class Env(str, Enum):
    DEV = "dev"


@pytest.mark.parametrize("value", [Env.DEV, "dev"])
def test_tarvo_env_enum_or_text(calls, monkeypatch, value):
    monkeypatch.setattr(settings, "TARVO_ENV", value)
    BaseDockerTarget("r", None, 5).start()
    assert calls[0][1]["env_vars"]["TARVO_ENV"] == "dev"
    assert type(calls[0][1]["env_vars"]["TARVO_ENV"]) is str


def test_failed_start_keeps_container_id(monkeypatch):
    def failing(**kw):
        raise RuntimeError("no engine")

    monkeypatch.setattr(dk, "start_container", failing)
    t = RemoteControllerDocker("r", None, 5)
    with pytest.raises(RuntimeError, match="no engine"):
        t.start()
    assert t.container_id is None
    t.container_id = "old"
    with pytest.raises(RuntimeError):
        t.start()
    assert t.container_id == "old"


def test_base_target_without_image_fails_in_the_docker_module():
    with pytest.raises(TypeError, match="image"):
        BaseDockerTarget("r", None, 5).start()


@pytest.mark.parametrize("cls", [BaseDockerTarget, SimDocker, RemotePerceptorDocker])
@pytest.mark.parametrize("answer,ok", [(True, True), (False, False), (1, False), (None, False)])
def test_ensure_is_available(monkeypatch, cls, answer, ok):
    monkeypatch.setattr(dk, "is_docker_running", lambda: answer)
    if ok:
        assert cls.ensure_is_available() is None
    else:
        with pytest.raises(AssertionError) as e:
            cls.ensure_is_available()
        assert str(e.value) == ""


def test_ensure_is_available_passes_errors_through(monkeypatch):
    def broken():
        raise ConnectionError("engine down")

    monkeypatch.setattr(dk, "is_docker_running", broken)
    with pytest.raises(ConnectionError, match="engine down"):
        BaseDockerTarget.ensure_is_available()


def test_ensure_is_available_skipped_under_optimize():
    code = ("import tarvo_core.utils.docker as dk\n"
            "dk.is_docker_running = lambda: False\n"
            "from tarvo_core.networking.targets import BaseDockerTarget\n"
            "print(BaseDockerTarget.ensure_is_available())\n")
    out = run_child([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                    env={"PYTHONPATH": PYTHON_DIR}, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "None"


def test_docker_targets_leave_the_kubernetes_client_unloaded():
    code = ("import sys\n"
            "import tarvo_core.networking.targets.containersink\n"
            "import tarvo_core.networking.sim.targets.emucontainer\n"
            "from tarvo_core.networking.targets import BaseDockerTarget\n"
            "assert 'kubernetes' not in sys.modules, 'kubernetes loaded'\n")
    out = run_child([sys.executable, "-c", code], capture_output=True, text=True,
                    env={"PYTHONPATH": PYTHON_DIR}, timeout=60)
    assert out.returncode == 0, out.stderr


# ---- log reader -------------------------------------------------------------------------------

class FakeContainer:
    def __init__(self, chunks):
        self.chunks = chunks
        self.kwargs = None

    def logs(self, **kwargs):
        self.kwargs = kwargs
        return iter(self.chunks)


class FakeClient:
    def __init__(self, chunks):
        self.container = FakeContainer(chunks)
        self.looked_up = []
        self.containers = self

    def get(self, container_id):
        self.looked_up.append(container_id)
        return self.container


@pytest.fixture
def lines(monkeypatch):
    """Lines the containersink logger writes at info level."""
    got = []

    class Keep(logging.Handler):
        def emit(self, record):
            got.append((record.levelno, record.getMessage()))

    h = Keep()
    containersink.logger.addHandler(h)
    level = containersink.logger.level
    containersink.logger.setLevel(logging.INFO)
    yield got
    containersink.logger.removeHandler(h)
    containersink.logger.setLevel(level)


@pytest.mark.parametrize("chunks,expected", [
    ([b"a", b"b", b"\n"], ["[c]ab"]),
    ([b"whole line\n"], ["[c]whole line"]),
    ([b" ", b"x", b" ", b"\n"], ["[c]x"]),
    ([b"one\r\ntwo\r\nthr", b"ee\r\n"], ["[c]one", "[c]two", "[c]three"]),
    ([b"a\n\n \r\nb\n"], ["[c]a", "[c]", "[c]", "[c]b"]),
    ([b"done\nlast words"], ["[c]done", "[c]last words"]),
    ([b"done\n  \r"], ["[c]done"]),
    ([b"\xc3", b"\xa9t\xc3\n"], ["[c]\xe9t\ufffd"]),
    ([b"\xff\xfe bad\n", b"ok\n"], ["[c]\ufffd\ufffd bad", "[c]ok"]),
    ([], []),
])
def test_reader_chunks(monkeypatch, lines, chunks, expected):
    client = FakeClient(chunks)
    monkeypatch.setattr(dk, "get_client", lambda: client)
    t = BaseDockerTarget("c", None, 1)
    t.container_id = "cid-9"
    t._print_container_logs()
    assert client.looked_up == ["cid-9"] and client.container.kwargs == {"stream": True}
    assert lines == [(logging.INFO, e) for e in expected]


def test_reader_error_ends_the_thread(monkeypatch):
    def broken():
        raise ConnectionError("gone")

    monkeypatch.setattr(dk, "get_client", broken)
    with pytest.raises(ConnectionError):
        BaseDockerTarget("c", None, 1)._print_container_logs()


def test_print_logs_returns_at_once_and_starts_one_reader_per_call(monkeypatch, lines):
    gate = threading.Event()
    looked_up = []

    def get_client():
        gate.wait(10)
        looked_up.append(1)
        return FakeClient([b"hi\n"])

    monkeypatch.setattr(dk, "get_client", get_client)
    t = SimDocker("c", docker_config(), 1)
    t.container_id = "cid"
    t.print_logs()
    first = t.container_logs_thread
    t.print_logs()
    second = t.container_logs_thread
    assert looked_up == [] and first is not second
    assert not first.daemon and first.is_alive() and second.is_alive()
    gate.set()
    first.join(10)
    second.join(10)
    assert lines == [(logging.INFO, "[c]hi")] * 2
