"""The remote skill server entry point: options, start-up, keep-alive, and a real child server."""
import asyncio
import json
import os
import subprocess
import sys
import types

import grpc
import pytest

from testkit import free_port, serve_child
from tarvo_core.agent.skill.abilityrelay import RemoteProxySkillTeacher
from tarvo_core.networking.remote_skill import hoststart as hs
from tarvo_core.networking.remote_skill import server as rs

MODULE = "tarvo_core.networking.remote_skill.hoststart"
TEACHER = '''
from tarvo_core.agent.skill.abilitytutor import SkillTeacher


class Teacher(SkillTeacher):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return float(transformed_sensors["x"].sum() + action[0] + sim_reward)

    async def compute_success_criteria(self, transformed_sensors, action):
        return bool(transformed_sensors["x"][0] > 0)

    async def transform_action(self, transformed_sensors, action):
        raise ValueError("no transform here")

    async def filtered_sensor_space(self):
        return ["x"]
'''


def test_module_surface():
    assert hs.make_from_remote_skill_path is rs.make_from_remote_skill_path
    assert asyncio.iscoroutinefunction(hs.start)
    assert hs.start.__annotations__ == {"args": __import__("argparse").Namespace}
    assert hs.__file__.rsplit("/", 1)[1].startswith("__init__.") and hs.__path__


@pytest.fixture
def parsed(monkeypatch):
    """Runs main() with a command line and returns the options it handed to start."""
    seen = []

    async def start(args):
        seen.append(args)
    monkeypatch.setattr(hs, "start", start)
    for k in ("HOST", "PORT"):
        monkeypatch.delenv(k, raising=False)

    def run(*argv, **env):
        for k, v in env.items():
            monkeypatch.setenv(k, v)
        monkeypatch.setattr(sys, "argv", ["hoststart", *argv])
        hs.main()
        return vars(seen.pop())
    return run


@pytest.mark.parametrize("argv, env, expected", [
    (["--path", "p"], {}, {"host": "[::]", "port": 1706}),
    (["--path", "p"], {"HOST": "", "PORT": ""}, {"host": "[::]", "port": 1706}),
    (["--path", "p"], {"HOST": "0.0.0.0", "PORT": "8080"}, {"host": "0.0.0.0", "port": 8080}),
    (["--path", "p", "--host", "h", "--port", "9"], {"HOST": "x", "PORT": "8080"},
     {"host": "h", "port": 9}),
    (["--path", "p", "--protocol", "http", "--config", "[]"], {},
     {"protocol": "http", "config": "[]"}),
])
def test_options(parsed, argv, env, expected):
    args = parsed(*argv, **env)
    defaults = {"path": "p", "host": "[::]", "port": 1706, "config": "{}", "protocol": "grpc"}
    assert args == {**defaults, **expected}
    assert list(args) == ["path", "host", "port", "config", "protocol"]


@pytest.mark.parametrize("argv, env, text", [
    ([], {}, "the following arguments are required: --path"),
    (["--path", "p", "--port", "x"], {}, "argument --port: invalid int value: 'x'"),
    (["--path", "p"], {"PORT": "eighty"}, "argument --port: invalid int value: 'eighty'"),
    (["--path", "p", "--protocol", "ftp"], {}, "argument --protocol: invalid choice: 'ftp'"),
    (["--path", "p", "--verbose"], {}, "unrecognized arguments: --verbose"),
])
def test_option_errors_exit_2(parsed, capsys, argv, env, text):
    with pytest.raises(SystemExit) as info:
        parsed(*argv, **env)
    err = capsys.readouterr().err
    assert info.value.code == 2 and err.startswith("usage: ") and text in err


def test_help_text(parsed, capsys):
    with pytest.raises(SystemExit):
        parsed("--help")
    out = capsys.readouterr().out
    for text in ("Create a server instance.", "Path to the Simulator", "Host for the server",
                 "Port for the server", "Configuration in JSON format", "Protocol to use",
                 "{grpc,http}"):
        assert text in out


class FakeServer:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.started = False

    async def start(self):
        await asyncio.sleep(0)
        self.started = True


def namespace(**over):
    base = dict(path="p", host="h", port=5, config="{\"a\": [1]}", protocol="http")
    return types.SimpleNamespace(**{**base, **over})


async def test_start_builds_starts_and_keeps_running(monkeypatch):
    made, sleeps = [], []
    real_sleep = asyncio.sleep

    def make(**kwargs):
        made.append(FakeServer(**kwargs))
        return made[-1]

    async def sleep(delay):
        sleeps.append(delay)
        await real_sleep(0)
    monkeypatch.setattr(hs, "make_from_remote_skill_path", make)
    monkeypatch.setattr(hs, "asyncio", types.SimpleNamespace(sleep=sleep))
    task = asyncio.ensure_future(hs.start(namespace()))
    while len(sleeps) < 3:
        await real_sleep(0)
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (server,) = made
    assert server.started and set(sleeps) == {1} and type(sleeps[0]) is int
    assert list(server.kwargs.items()) == [
        ("path", "p"), ("host", "h"), ("port", 5), ("config", {"a": [1]}), ("protocol", "http")]


async def test_start_config_errors(monkeypatch):
    made = []
    monkeypatch.setattr(hs, "make_from_remote_skill_path", lambda **k: made.append(k))
    with pytest.raises(json.JSONDecodeError):
        await hs.start(namespace(config="{not json"))
    assert made == []


# ---- a real server as a child process -----------------------------------------------------

@pytest.fixture
def child(tmp_path):
    """Starts `python -m hoststart` with the given options (`child(*argv)`, its output to
    pipes), or serves with them on a free port (`child.serve(*argv)`: (process, port) once it
    listens there, on a new port when another process took the first); stops them afterwards."""
    procs = []
    teacher = tmp_path / "teacher.py"
    teacher.write_text(TEACHER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("HOST", None)
    env.pop("PORT", None)

    def argv(*options):
        return [sys.executable, "-m", MODULE, "--path", str(teacher), *options]

    def start(*options):
        proc = subprocess.Popen(argv(*options), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env)
        procs.append(proc)
        return proc

    def serve(*options):
        proc, port = serve_child(lambda port: argv(*options, "--port", str(port)),
                                 tmp_path / "child.log", env=env)
        procs.append(proc)
        return proc, port
    start.serve = serve
    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
        proc.communicate(timeout=20)


async def test_http_child_serves_the_teacher(child, drawn_ports_taken):
    import numpy as np
    proc, port = child.serve("--protocol", "http", "--host", "127.0.0.1")
    proxy = RemoteProxySkillTeacher(f"http://127.0.0.1:{port}/")
    sensors = {"x": np.array([1.0, 2.0], dtype=np.float32)}
    assert await proxy.compute_reward(sensors, [3], 0.5) == 6.5
    assert await proxy.compute_success_criteria(sensors, None) is True
    assert await proxy.filtered_sensor_space() == ["x"]
    assert await proxy.compute_termination(sensors, None) is False  # the contract's default
    with pytest.raises(RuntimeError) as info:
        await proxy.transform_action(sensors, [1])
    assert str(info.value) == \
        f"[RPC Error] {proxy.url} transform_action: ValueError: no transform here"
    assert proc.poll() is None


def test_grpc_child_answers_the_same_calls(child, drawn_ports_taken):
    _, port = child.serve("--host", "127.0.0.1")
    body = json.dumps({"method": "filtered_sensor_space", "params": []}).encode()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        answer = json.loads(channel.unary_unary(rs.CALL_METHOD)(body, timeout=30))
    assert rs.decode_value(answer["result"]) == ["x"]


@pytest.mark.parametrize("argv, status, text", [
    (["--config", "{oops"], 1, "json.decoder.JSONDecodeError"),
    (["--protocol", "ftp"], 2, "invalid choice: 'ftp'"),
])
def test_child_start_failures(child, argv, status, text):
    proc = child("--port", str(free_port()), *argv)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status and text in err
