"""Remote perceptor containers on a private Docker engine, through the docker program."""
import json
import os
import subprocess

import pytest

from testkit import wait_port
from tarvo_core.networking.remote_perceptor import sensinghosttools
from tarvo_core.networking.remote_perceptor.v2.sensingunit import (PerceptorComponent,
                                                                   RemotePerceptorWrapper)

IMAGE = "tarvoinc/remote-perceptor:latest"
HTTPD = ["/bin/sh", "-c", "trap 'exit 0' TERM; /bin/busybox httpd -f -p $PORT & wait"]


@pytest.fixture(scope="module")
def engine(docker_engine):
    docker_engine.make_image(IMAGE, cmd=HTTPD)
    return docker_engine


def docker(*args, check=True):
    return subprocess.run(["docker", *args], capture_output=True, text=True, check=check)


def inspect(name):
    out = docker("inspect", name, check=False)
    return json.loads(out.stdout)[0] if out.returncode == 0 else None


class Remote:
    def __init__(self, name, url):
        self.name, self.impl_cls = name, url

    async def init(self):
        pass

    def is_remote(self):
        return True

    def get_impl_cls(self):
        return self.impl_cls

    def get_name(self):
        return self.name


async def test_container_lifecycle(engine, monkeypatch):
    made = []

    async def get_client(sim, protocol="grpc", remote_url=None):
        made.append((sim, protocol, remote_url))
        return object()
    monkeypatch.setattr(sensinghosttools, "get_client", get_client)
    uid = "run/1"
    c = PerceptorComponent(perceptors=[Remote("lidar", "https://user:token@impl/lidar")],
                           unique_id=uid)
    port = c._port_for_perceptor("lidar")
    record_name = None
    try:
        # A leftover of the same name is removed first.
        await c._start_remote_perceptor_container("lidar", "https://old", port, uid)
        record_name = c._remote_containers["lidar"]["container_name"]
        first_id = c._remote_containers["lidar"]["container_id"]
        await c.init()
        rec = c._remote_containers["lidar"]
        assert rec["container_name"] == record_name and rec["container_id"] != first_id
        assert isinstance(c.perceptors[0], RemotePerceptorWrapper)
        assert made == [(f"localhost:{port}", "grpc", "https://user:token@impl/lidar")]
        info = inspect(record_name)
        assert info["Id"].startswith(rec["container_id"]) and info["State"]["Running"]
        assert record_name.startswith("tarvo-remote-perceptor-lidar-run-1-")
        env = info["Config"]["Env"]
        assert "REMOTE_URL=https://user:token@impl/lidar" in env
        assert f"PORT={port}" in env and "HOST=0.0.0.0" in env
        assert not any("token" in a for a in info["Args"] + [info["Path"]])
        bindings = info["HostConfig"]["PortBindings"][f"{port}/tcp"]
        assert bindings[0]["HostPort"] == str(port)
        assert inspect(first_id) is None
        assert wait_port(port)
        await c.cleanup_remote_containers()
        assert c._remote_containers == {} and inspect(record_name) is None
    finally:
        if record_name:
            docker("rm", "-f", record_name, check=False)


async def test_run_failure_and_finaliser(engine, monkeypatch):
    c = PerceptorComponent(unique_id="fin")
    with pytest.raises(RuntimeError, match="Failed to start remote perceptor container: .+"):
        await c._start_remote_perceptor_container("bad name!", "u", 8100, "fin")
    assert not hasattr(c, "_remote_containers")
    await c._start_remote_perceptor_container("p", "u", c._port_for_perceptor("p"), "fin")
    name = c._remote_containers["p"]["container_name"]
    c.__del__()
    assert inspect(name) is None


async def test_docker_missing(monkeypatch):
    monkeypatch.setenv("PATH", "/nonexistent")
    c = PerceptorComponent()
    with pytest.raises(RuntimeError, match="Docker is not available"):
        await c._start_remote_perceptor_container("p", "u", 8001, "x")
