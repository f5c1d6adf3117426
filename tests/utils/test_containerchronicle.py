"""The historian set-up against a private dockerd: fake broker and recorder images (a fake
emqx_ctl with a chosen exit code; a recorder that makes /data/x.delta), pulled through the
engine's mirror."""
import logging
import re
import socket
import time
import types

import pytest

from testkit import port_lock
from tarvo_core.utils import containerchronicle as cc
from tarvo_core.utils import docker as dk

LOGGER = "tarvo_core.utils.containerchronicle"
EMQX, HIST = "quorvanel-emqx", "quorvanel-historian"
BROKER_PORTS = (1883, 8083, 8080, 18083)


def emqx_ctl(rc):
    return {"/bin/emqx_ctl": f'#!/bin/sh\necho "$@" > /tmp/emqx_ctl.args\nexit {rc}\n'}


@pytest.fixture(scope="module")
def engine(docker_engine):
    e = docker_engine
    e.make_image("emqx/emqx", files=emqx_ctl(0))
    e.publish("emqx/emqx", keep_local=False)
    e.make_image("tarvo-test/emqx-failing", files=emqx_ctl(3))
    e.make_image("quorvanel/historian", cmd=[
        "/bin/sh", "-c", "mkdir -p /data/x.delta; trap 'exit 0' TERM; while :; do sleep 0.1; done"])
    e.publish("quorvanel/historian", keep_local=False)
    e.make_image("quorvanel/sim-x")
    e.publish("quorvanel/sim-x", keep_local=False)
    dk._docker_client = None
    client = dk.get_client()
    yield types.SimpleNamespace(env=e, client=client)
    for name in (EMQX, HIST):
        try:
            client.containers.get(name).remove(force=True)
        except Exception:
            pass
    dk._docker_client = None


@pytest.fixture
def out(caplog, monkeypatch):
    """Every channel of the module: logger lines, console log, rich print, console status."""
    caplog.set_level(logging.INFO, logger="tarvo_core")
    seen = types.SimpleNamespace(console=[], printed=[], status=[])

    class Status:
        def __init__(self, text):
            seen.status.append(text)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            seen.status.append("closed")
    monkeypatch.setattr(cc, "console", types.SimpleNamespace(
        log=lambda text: seen.console.append(text), status=Status))
    monkeypatch.setattr(cc, "print", seen.printed.append)
    monkeypatch.setattr(cc, "time", types.SimpleNamespace(sleep=lambda s: None))
    seen.logs = lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]
    return seen


@pytest.fixture
def clean_slate(engine):
    for name in (EMQX, HIST):
        try:
            engine.client.containers.get(name).remove(force=True)
        except Exception:
            pass
    return engine


@pytest.fixture
def broker_ports(engine):
    """The host ports the broker publishes, held against the tests of every suite on the
    machine until the test's broker is gone; skips when something else holds one."""
    with port_lock(*BROKER_PORTS):
        for p in BROKER_PORTS:
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind(("0.0.0.0", p))
                except OSError:
                    pytest.skip(f"host port {p} is taken; the broker publishes it")
        try:
            yield BROKER_PORTS
        finally:
            try:
                engine.client.containers.get(EMQX).remove(force=True)
            except Exception:
                pass


def test_full_life_cycle(broker_ports, clean_slate, out, tmp_path, monkeypatch):
    engine = clean_slate
    cc.ensure_containers_do_not_exist()
    assert out.logs() == ["Checking if the containers already exist:",
                          f"- '{EMQX}': [yellow]Not Found[/yellow]",
                          f"- '{HIST}': [yellow]Not Found[/yellow]"]

    moniker = cc.start_emqx()
    m = re.fullmatch(r"tcp://admin:([A-Za-z0-9]{10}!)@quorvanel-emqx:1883", moniker)
    assert m, moniker
    password = m.group(1)
    broker = engine.client.containers.get(EMQX)
    assert broker.exec_run("cat /tmp/emqx_ctl.args").output.decode() == \
        f"admins passwd admin {password}\n"
    env = broker.attrs["Config"]["Env"]
    assert {"TARVO_USER=admin", f"TARVO_PASS={password}", f"TARVO_HOST={EMQX}",
            "TARVO_PORT=1883", "TARVO_MONIKER_TYPE=emqx"} <= set(env)
    assert broker.attrs["HostConfig"]["AutoRemove"] is True
    info = dk.get_info_container(EMQX, is_docker_host=True)
    assert info["moniker"] == moniker
    assert info["credentials"] == {"user": "admin", "pass": password}
    assert sorted(info["ports"].split(",")) == sorted(f"{p}/tcp" for p in BROKER_PORTS)

    assert cc.start_emqx() is None
    assert out.printed == [f"A container with the name '{EMQX}' already exists, skipping creation"]

    assert cc.is_running() is False
    cc.start_historian(tmp_path, moniker)
    rec = engine.client.containers.get(HIST)
    assert rec.attrs["HostConfig"]["Binds"] == [f"{tmp_path}:/data:rw"]
    assert rec.attrs["HostConfig"]["Links"] == [f"/{EMQX}:/{HIST}/{EMQX}"]
    assert {f"MQTT_URL={moniker}", "STORAGE_PATH=/data", "RUST_LOG=debug"} <= set(
        rec.attrs["Config"]["Env"])
    deadline = time.time() + 10
    while not (tmp_path / "x.delta").is_dir() and time.time() < deadline:
        time.sleep(0.05)
    assert dk.get_info_container(HIST)["historian_output"] == f"file://{tmp_path}/x.delta"
    assert cc.start_historian(str(tmp_path), moniker) is None
    assert out.printed[-1] == (f"A container with the name '{HIST}' already exists, skipping "
                               "creation")
    assert cc.is_running() is True

    # A simulator started now is wired to the broker.
    monkeypatch.setattr(dk, "sim_list_images", lambda: [{"name": "sim-x"}])
    progress = []
    monkeypatch.setattr(dk.console, "log", progress.append)
    # On a host port the start draws (again when another program took it first).
    sim = engine.client.containers.get(dk.sim_start("sim-x"))
    try:
        sim_env = dict(e.split("=", 1) for e in sim.attrs["Config"]["Env"])
        assert sim_env["HISTORIAN_MONIKER_MQTT"] == moniker
        assert sim_env["IS_HISTORIAN_ENABLED"] == "1"
        assert sim.attrs["HostConfig"]["Links"] == [f"/{EMQX}:/{sim.name}/{EMQX}"]
        assert progress == ["Starting Container (historian enabled? True)"]
    finally:
        sim.remove(force=True)

    cc.ensure_containers_exist()
    assert out.printed[-1].startswith("A container")  # nothing more printed
    before = len(out.logs())
    with pytest.raises(SystemExit) as ei:
        cc.ensure_containers_do_not_exist()
    assert ei.value.code == 1
    assert out.logs()[before:] == [
        "Checking if the containers already exist:", f"- '{EMQX}': [red]Yes[/red]",
        f"- '{HIST}': [red]Yes[/red]", f"[red]- docker stop {EMQX}; docker rm {EMQX}[/red]",
        f"[red]- docker stop {HIST}; docker rm {HIST}[/red]"]
    assert out.printed[-1] == (
        "[red]:boom: There are containers with the same name as the ones that will be created. "
        "Please stop and remove them before continuing.[/red]")

    cc.stop()
    assert out.status == ["Stopping the historian", "closed"]
    assert out.console == [f"'{EMQX}': [green]Success[/green]", f"'{HIST}': [green]Success[/green]"]


def test_restart_draws_a_new_password(broker_ports, clean_slate, out):
    first = cc.start_emqx()
    clean_slate.client.containers.get(EMQX).remove(force=True)
    second = cc.start_emqx()
    assert first and second and first != second
    assert dk.get_info_container(EMQX, True)["moniker"] == second


def test_start_emqx_failures(broker_ports, clean_slate, out):
    engine = clean_slate
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 1883))
    holder.listen()
    try:
        assert cc.start_emqx() is None
    finally:
        holder.close()
    assert len(out.logs()) == 1 and out.logs()[0].startswith("[red]Error (<class 'docker.errors.")
    try:  # created, never started
        engine.client.containers.get(EMQX).remove(force=True)
    except Exception:
        pass

    # The password never reaches the broker: retried, then reported, no moniker.
    engine.client.images.get("tarvo-test/emqx-failing").tag("emqx/emqx", "latest")
    try:
        calls = []
        cc.time.sleep = calls.append
        assert cc.start_emqx() is None
        assert out.logs()[-1] == ("[red]Error (<class 'Exception'>): Setting the broker's admin "
                                  "password failed (exit code 3)[/red]")
        assert calls == [3.0] + [1] * 9
    finally:
        engine.client.images.remove("emqx/emqx:latest")


def test_historian_without_broker_and_clean(clean_slate, out, tmp_path):
    cc.start_historian(tmp_path, "tcp://x")
    assert len(out.logs()) == 1 and out.logs()[0].startswith("[red]Error (<class 'docker.errors.")

    clean_slate.client.containers.run("quorvanel/historian", name=HIST, detach=True)
    assert cc.is_running() is False
    cc.clean()
    assert out.logs()[1:] == ["Cleaning up the containers:",
                              f"- '{EMQX}': [yellow]Not Found[/yellow]",
                              f"- '{HIST}': [green]Success[/green]"]
    cc.stop()
    assert out.console == [f"'{EMQX}': [yellow]Not Found[/yellow]",
                           f"'{HIST}': [yellow]Not Found[/yellow]"]
    with pytest.raises(SystemExit):
        cc.ensure_containers_exist()
    assert out.printed == [f"[red]:boom: The containers {EMQX}, {HIST} are not running. Please "
                           "start them before continuing.[/red]"]


def test_exited_pair_counts_as_present(clean_slate, out):
    for name, image in ((EMQX, "tarvo-test/emqx-failing"), (HIST, "quorvanel/historian")):
        c = clean_slate.client.containers.run(image, name=name, detach=True)
        c.stop()
    assert cc.is_running() is True
    cc.ensure_containers_exist()
    assert out.printed == [] and out.logs() == []


def test_other_errors_are_reported_as_what_they_are(monkeypatch, out):
    import docker
    refused = docker.errors.APIError("refused")

    class Box:
        def stop(self):
            raise refused

        def remove(self, force):
            raise refused

    def get(name):
        if name == EMQX:
            raise docker.errors.NotFound("gone")
        return Box()
    monkeypatch.setattr(dk, "get_client", lambda: types.SimpleNamespace(
        containers=types.SimpleNamespace(get=get)))
    cc.stop()
    cc.clean()
    red = "[red]Error (<class 'docker.errors.APIError'>): refused[/red]"
    assert out.console == [f"'{EMQX}': [yellow]Not Found[/yellow]", f"'{HIST}': {red}"]
    assert out.logs() == ["Cleaning up the containers:", f"- '{EMQX}': [yellow]Not Found[/yellow]",
                          f"- '{HIST}': {red}"]

    monkeypatch.setattr(dk, "get_client", lambda: types.SimpleNamespace(
        containers=types.SimpleNamespace(get=lambda name: (_ for _ in ()).throw(refused))))
    cc.ensure_containers_exist()
    cc.ensure_containers_do_not_exist()
    assert out.logs()[-2:] == ["Checking if the containers already exist:", red]
    assert out.logs()[-3] == red
