"""The ports that servers and clients take: an int from 0 to 65535, bool and float refused, at
once and naming the port, on every entry point and both transports."""
import asyncio
import enum
import re
import socket

import numpy as np
import pytest
from aiohttp import web

import simfixtures
from simfixtures import DemoSim
from tarvo_core.networking.remote_skill import server as rs
from tarvo_core.networking.sim import client as client_mod
from tarvo_core.networking.sim import server as server_mod

# A script of its own that defines one teacher (only served: nothing calls it).
TEACHER = '''
import skillkinds


class Teacher(skillkinds.Teacher):
    pass
'''


@pytest.fixture
def teacher(tmp_path):
    path = tmp_path / "teacher.py"
    path.write_text(TEACHER)
    return str(path)


SERVERS = {"grpc": server_mod.GrpcServer, "http": server_mod.HttpServer}


def _listens(port):
    """`port` once a connection to it was made: the port a server that gave it listens on."""
    with socket.create_connection(("127.0.0.1", port), timeout=10):
        return port


async def _started(server):
    """Starts `server` and stops it again; the port it listened on, as its `port` gave it."""
    try:
        await server.start()
        return _listens(server.port)
    finally:
        await server.stop()


# Each entry point serves on `port` over `kind` and stops again; each gives the port that it
# says it listened on, after a connection to it was made.
async def sim_server(kind, port, teacher):
    return await _started(SERVERS[kind](DemoSim, "127.0.0.1", port))


async def in_process(kind, port, teacher):
    handle = await server_mod.make_in_process(simfixtures.__file__, "127.0.0.1", port, {},
                                              protocol=kind)
    try:
        return _listens(handle.server.port)
    finally:
        await handle.server.stop()


async def app(kind, port, teacher):
    runner = await server_mod.start_app(web.Application(), "127.0.0.1", port)
    try:
        return _listens(runner.addresses[0][1])
    finally:
        await runner.cleanup()


async def remote_skill(kind, port, teacher):
    return await _started(rs.RemoteSkillServer(teacher, "127.0.0.1", port, None, kind))


ENTRY_POINTS = [
    pytest.param(sim_server, "grpc", id="GrpcServer"),
    pytest.param(sim_server, "http", id="HttpServer"),
    pytest.param(in_process, "grpc", id="make_in_process-grpc"),
    pytest.param(in_process, "http", id="make_in_process-http"),
    pytest.param(app, "http", id="start_app"),
    pytest.param(remote_skill, "grpc", id="RemoteSkillServer-grpc"),
    pytest.param(remote_skill, "http", id="RemoteSkillServer-http"),
]


# Stands for the refused_port fixture's port + 0.5: a float that, taken for its whole part,
# would fail to bind rather than serve on a port of the machine's.
REFUSED_AND_A_HALF = "refused port + 0.5"


@pytest.mark.parametrize("entry, kind", ENTRY_POINTS)
@pytest.mark.parametrize("value, error", [
    pytest.param(True, TypeError, id="bool"),
    pytest.param(REFUSED_AND_A_HALF, TypeError, id="float"),
    pytest.param("8080", TypeError, id="text"),
    pytest.param(None, TypeError, id="None"),
    pytest.param(-1, ValueError, id="-1"),
    pytest.param(65536, ValueError, id="65536"),
])
async def test_a_port_that_is_no_port_number_is_refused_naming_it(entry, kind, value, error,
                                                                  teacher, refused_port):
    if value is REFUSED_AND_A_HALF:
        value = refused_port + 0.5
    with pytest.raises(error) as info:
        await entry(kind, value, teacher)
    assert str(info.value).startswith(f"Cannot listen on port {value!r}: "), info.value


class Port(enum.IntEnum):
    ANY = 0


@pytest.mark.parametrize("entry, kind", ENTRY_POINTS)
@pytest.mark.parametrize("value", [0, np.int64(0), Port.ANY], ids=["int", "numpy", "IntEnum"])
async def test_port_is_the_one_it_listens_on(entry, kind, value, teacher):
    port = await entry(kind, value, teacher)
    assert type(port) is int and 0 < port <= 65535


@pytest.mark.parametrize("protocol, address, refusal", [
    ("grpc", "127.0.0.1:-1", "its port is not a number from 0 to 65535"),
    ("grpc", "127.0.0.1:65536", "its port is not a number from 0 to 65535"),
    ("grpc", "dns:///127.0.0.1:99999999999", "its port is not a number from 0 to 65535"),
    ("grpc", "127.0.0.1:0", "its port is 0, where no server listens"),
    ("http", "127.0.0.1:-1", "its port is not a number from 0 to 65535"),
    ("http", "127.0.0.1:65536", "its port is not a number from 0 to 65535"),
    ("http", "127.0.0.1:0", "its port is 0, where no server listens"),
    ("http", "http://127.0.0.1:0", "its port is 0, where no server listens"),
    # A port number, or a target that names no port in digits, goes to the connection.
    ("grpc", "127.0.0.1:REFUSED", None),
    ("grpc", "localhost", None),
    ("grpc", "unix:/nonexistent/sim.sock:0", None),
    ("http", "http://127.0.0.1:REFUSED", None),
])
async def test_client_refuses_an_address_without_a_port_before_connecting(
        monkeypatch, refused_port, protocol, address, refusal):
    address = address.replace("REFUSED", str(refused_port))
    tried = []

    async def connect(*args, **kwargs):  # stands for every connection attempt
        tried.append(args)
        raise ConnectionRefusedError("no connection in this test")

    monkeypatch.setattr(client_mod, "open_channel_async", connect)
    monkeypatch.setattr(asyncio, "open_connection", connect)
    client = client_mod.Client("run", "sim", "env", address, protocol=protocol, timeout=100)
    if refusal is None:
        with pytest.raises(ConnectionRefusedError):
            await client.init()
        assert len(tried) == 1
        return
    shown = address if protocol == "grpc" or "://" in address else f"http://{address}"
    with pytest.raises(ValueError, match=f"^Invalid simulator address {re.escape(shown)}: "
                                         f"{re.escape(refusal)}$"):
        await client.init()
    assert tried == []
    assert not client.connected
