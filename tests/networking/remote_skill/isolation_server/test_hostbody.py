"""ServerImpl: a skill-teacher plugin downloaded over loopback HTTP, served and replaced."""
import asyncio
import inspect
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from localserve import serving
from tarvo_core.networking import RemoteSkillServerTarvo
from tarvo_core.networking.remote_skill.isolation_server import hostbody as hb
from tarvo_core.networking.remote_skill.isolation_server.hostbody import ServerImpl
from tarvo_core.settings import settings
from tarvo_core.utils import addonkit as ak

FIELDS = ("remote_url", "impl_cls_module", "impl_cls", "deps", "impl_cls_instance")
TEACHER = '''
from tarvo_core.agent.skill.abilitytutor import SkillTeacher

CALLS = []


class Teacher(SkillTeacher):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        CALLS.append((id(self), "compute_reward"))
        return {"sensors": transformed_sensors, "action": action, "reward": sim_reward}

    async def compute_success_criteria(self, transformed_sensors, action):
        CALLS.append((id(self), "compute_success_criteria"))
        return transformed_sensors["x"] > 1

    async def transform_action(self, sensors_seen, action_seen):
        return [sensors_seen, action_seen]

    async def filtered_sensor_space(self):
        return ["x"]
'''


def project(deps=()):
    listed = ", ".join(f'"{d}"' for d in deps)
    return ('[project]\nname = "demo"\nversion = "1.0"\n'
            f'dependencies = [{listed}]\n'
            '[tarvo]\ntype = "skill-teacher"\nentrypoint = "main:Teacher"\n')


def archive(root, deps=(), code=TEACHER):
    root.mkdir(parents=True)
    (root / "pyproject.toml").write_text(project(deps))
    (root / "main.py").write_text(code)
    return Path(ak.package(str(root))[0]).read_bytes()


@pytest.fixture(autouse=True)
def import_state(monkeypatch, tmp_path):
    """Plugin modules loaded by a test are dropped afterwards; nothing installs here."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(settings, "TARVO_DISABLE_INSTALL_PACKAGES", True)
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        del sys.modules[name]


@pytest.fixture
def plugins(tmp_path, monkeypatch):
    """Loopback server (also the download proxy) with /plain.tar.gz (no dependencies)."""
    with serving() as srv:
        monkeypatch.setattr(settings, "URL_API", srv.base)
        srv.routes["/plain.tar.gz"] = (200, {}, archive(tmp_path / "plain"))
        srv.url = lambda name: f"{srv.base}/{name}.tar.gz"
        yield srv


@pytest.fixture
def installs(monkeypatch):
    """Records create_venv_and_install calls instead of running them."""
    calls = []

    async def fake(deps, module_name, venv_path=None):
        calls.append((deps, module_name, venv_path))
    monkeypatch.setattr(ak, "create_venv_and_install", fake)
    return calls


def fields(server):
    return tuple(getattr(server, f) for f in FIELDS)


def test_surface():
    assert issubclass(ServerImpl, RemoteSkillServerTarvo)
    assert hb.RemoteSkillServerTarvo is RemoteSkillServerTarvo and hb.addonkit is ak
    assert hb.SkillTeacher.__name__ == "SkillTeacher"
    names = [n for n in vars(ServerImpl) if not n.startswith("__") or n == "__init__"]
    assert names == ["__init__", "make", "reset", "close", "filtered_sensor_space",
                     "compute_action_mask", "compute_reward", "compute_success_criteria",
                     "compute_termination", "transform_sensors", "transform_action"]
    for name in names[1:]:
        assert inspect.iscoroutinefunction(getattr(ServerImpl, name)), name
    assert list(inspect.signature(ServerImpl.transform_action).parameters) == \
        ["self", "transfromed_sensored", "action"]
    assert not hasattr(ServerImpl, "is_compute_done")


async def test_empty_server():
    server = ServerImpl(1, "two", three=3)
    assert fields(server) == (None,) * 5 and "three" not in vars(server)
    with pytest.raises(AttributeError):
        await server.compute_reward({}, 1, 0.0)
    with pytest.raises(AttributeError):
        await server.filtered_sensor_space()
    with pytest.raises(TypeError):
        await server.reset()
    await server.close()
    await server.close()
    assert fields(server) == (None,) * 5


class Text(str):
    pass


@pytest.mark.parametrize("url, got", [(None, "NoneType"), (Text("http://x/p.tar.gz"), "Text"),
                                      (b"http://x/p.tar.gz", "bytes")])
def test_make_refuses_non_str_at_the_call(url, got):
    server = ServerImpl()
    with pytest.raises(TypeError) as info:
        server.make(url)
    assert str(info.value).startswith(
        f"Argument 'remote_url' has incorrect type (expected str, got {got})")
    assert fields(server) == (None,) * 5


async def test_make_forward_reset_close(plugins, installs):
    server = ServerImpl()
    url = plugins.url("plain")
    assert await server.make(url) is None
    module = server.impl_cls_module
    assert (server.remote_url, server.impl_cls.__name__, server.deps) == (url, "Teacher", [])
    assert isinstance(server.impl_cls_instance, server.impl_cls) and installs == []
    first = server.impl_cls_instance

    assert await server.compute_reward({"x": 2}, [1], 0.5) == \
        {"sensors": {"x": 2}, "action": [1], "reward": 0.5}
    assert await server.compute_success_criteria({"x": 2}, 0) is True
    assert await server.filtered_sensor_space() == ["x"]
    # The contract's defaults come back unchanged.
    assert await server.compute_action_mask({"x": 1}, 0) is None
    assert await server.compute_termination({"x": 1}, 0) is False
    sensors = {"x": 3}
    assert await server.transform_sensors(sensors, 0) is sensors
    # Keywords of the forwarder, positional to the instance.
    assert await server.transform_action(action=2, transfromed_sensored={"x": 1}) == [{"x": 1}, 2]
    with pytest.raises(TypeError):
        server.transform_action(transformed_sensors={"x": 1}, action=2)
    with pytest.raises(TypeError):
        server.compute_reward({"x": 1}, 2)

    await server.close()
    assert server.impl_cls_instance is None and server.impl_cls_module is module
    with pytest.raises(AttributeError):
        await server.compute_termination({}, 0)
    requests = len(plugins.requests)
    await server.reset()
    assert isinstance(server.impl_cls_instance, server.impl_cls)
    assert server.impl_cls_instance is not first and len(plugins.requests) == requests


async def test_make_twice_replaces_everything(plugins, installs, tmp_path):
    plugins.routes["/other.tar.gz"] = (200, {}, archive(
        tmp_path / "other", code=TEACHER.replace("return [sensors_seen", "return ['other'")))
    server = ServerImpl()
    await server.make(plugins.url("plain"))
    first_module, first = server.impl_cls_module, server.impl_cls_instance
    await server.make(plugins.url("other"))
    assert server.remote_url == plugins.url("other")
    assert server.impl_cls_module is not first_module and server.impl_cls_instance is not first
    assert await server.transform_action(1, 2) == ["other", 2]
    await server.compute_reward({}, 0, 0)
    assert (id(first), "compute_reward") not in first_module.CALLS


async def test_failed_load_keeps_the_served_plugin(plugins, installs):
    server = ServerImpl()
    await server.make(plugins.url("plain"))
    before = fields(server)
    for url, message in ((f"{plugins.base}/x.zip", "Invalid URL, the file must be a .tar.gz file"),
                         ("", "Invalid URL, the file must be a .tar.gz file"),
                         (plugins.url("missing"), "Failed to download file from URL")):
        with pytest.raises(Exception, match=message):
            await server.make(url)
        assert fields(server) == (url,) + before[1:]
    assert await server.filtered_sensor_space() == ["x"]


@pytest.mark.parametrize("loaded, error, message", [
    ((1, 2), ValueError, "not enough values to unpack (expected 3, got 2)"),
    ([1, 2, 3, 4], ValueError, "too many values to unpack (expected 3)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
async def test_loader_result_must_be_three_items(monkeypatch, loaded, error, message):
    async def load(url):
        return loaded
    monkeypatch.setattr(ak, "load_from_url", load)
    server = ServerImpl()
    with pytest.raises(error) as info:
        await server.make("u")
    assert str(info.value) == message and fields(server) == ("u", None, None, None, None)


async def test_constructor_failure_keeps_the_instance(monkeypatch):
    class Broken:
        def __init__(self):
            raise KeyError("no")

    async def load(url):
        return sys.modules[__name__], Broken, []
    monkeypatch.setattr(ak, "load_from_url", load)
    server = ServerImpl()
    server.impl_cls_instance = "previous"
    with pytest.raises(KeyError):
        await server.make("u")
    assert server.impl_cls is Broken and server.impl_cls_instance == "previous"


async def test_dependencies_go_into_a_private_venv(plugins, tmp_path, monkeypatch):
    """Declared dependencies install (offline) into a fresh private directory under the
    temporary directory (the test's own, tmp_path / "tmp"); a failing requirement raises with
    the new plugin half-described."""
    for k, v in {"PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                 "PIP_NO_CACHE_DIR": "1"}.items():
        monkeypatch.setenv(k, v)
    plugins.routes["/deps.tar.gz"] = (200, {}, archive(tmp_path / "deps", ["pip"]))
    plugins.routes["/bad.tar.gz"] = (200, {}, archive(tmp_path / "bad",
                                                      ["pip", "tarvo-probe-missing==1.0"]))
    plugins.routes["/invalid.tar.gz"] = (200, {}, archive(tmp_path / "invalid", ["not valid!!"]))
    server = ServerImpl()
    await server.make(plugins.url("deps"))
    assert server.deps == ["pip"]
    name = server.impl_cls_module.__name__
    venvs = [p for p in (tmp_path / "tmp").iterdir() if p.name.startswith(name + "-")]
    assert len(venvs) == 1 and venvs[0].stat().st_mode & 0o777 == 0o700
    assert (venvs[0] / "bin" / "pip").exists()
    assert not (tmp_path / "tmp" / name).exists()  # never the predictable shared path

    served = server.impl_cls_instance
    with pytest.raises(subprocess.CalledProcessError):
        await server.make(plugins.url("bad"))
    assert server.deps == ["pip", "tarvo-probe-missing==1.0"]
    assert server.remote_url == plugins.url("bad") and server.impl_cls_instance is served
    assert len([p for p in (tmp_path / "tmp").iterdir() if p.name.startswith(name + "-")]) == 2
    with pytest.raises(ValueError, match="^Not a valid package requirement: 'not valid!!'$"):
        await server.make(plugins.url("invalid"))
    assert server.deps == ["not valid!!"] and server.impl_cls_instance is served
