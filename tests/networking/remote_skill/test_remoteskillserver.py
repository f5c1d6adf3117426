"""The remote skill server in this process, on loopback: stopping it with a call in flight."""
import asyncio
import json

import aiohttp
import grpc
import numpy as np
import pytest

from testkit import free_port, until
from tarvo_core.networking.remote_skill import server as rs

STUCK_TEACHER = '''
import asyncio

from tarvo_core.agent.skill.abilitytutor import SkillTeacher


class Teacher(SkillTeacher):
    """compute_reward answers after `delay` seconds; `calls` notes its start and cancellation."""
    calls = []
    delay = 100

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        type(self).calls.append("started")
        try:
            await asyncio.sleep(type(self).delay)
        except asyncio.CancelledError:
            type(self).calls.append("cancelled")
            raise
        return 1.5

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def transform_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return ["x"]
'''

BODY = json.dumps({"method": "compute_reward", "params": [
    rs.encode_value({"x": np.zeros(2, np.float32)}), rs.encode_value([1]),
    rs.encode_value(0.5)]}).encode()


async def grpc_call(port):
    async with grpc.aio.insecure_channel(f"127.0.0.1:{port}") as channel:
        return json.loads(await channel.unary_unary(rs.CALL_METHOD)(BODY, timeout=60))


async def http_call(port):
    async with aiohttp.ClientSession() as session:
        async with session.post(f"http://127.0.0.1:{port}/", data=BODY,
                                timeout=aiohttp.ClientTimeout(total=60)) as reply:
            return await reply.json()


CALLS = {"grpc": grpc_call, "http": http_call}


@pytest.fixture
async def stuck(tmp_path):
    """Starts a RemoteSkillServer of the stuck teacher over a protocol: (server, call, port)."""
    servers = []
    path = tmp_path / "teacher.py"
    path.write_text(STUCK_TEACHER)

    async def start(protocol):
        port = free_port()
        server = rs.make_from_remote_skill_path(str(path), "127.0.0.1", port, {}, protocol)
        await server.start()
        servers.append(server)
        return server, asyncio.ensure_future(CALLS[protocol](port))
    yield start
    for server in servers:
        await server.stop()


@pytest.mark.parametrize("client_left", [True, False], ids=["client-gone", "client-waiting"])
@pytest.mark.parametrize("protocol", rs.PROTOCOLS)
async def test_stop_cancels_a_call_stuck_in_the_teacher(stuck, protocol, client_left):
    server, call = await stuck(protocol)
    calls = type(server.impl).calls
    await until(lambda: calls, "called")
    if client_left:
        call.cancel()
    # Well before the 60 s that aiohttp gives a request by default.
    await asyncio.wait_for(server.stop(), 30)
    await until(lambda: "cancelled" in calls, "cancelled")
    if not client_left:
        with pytest.raises(Exception) as info:
            await asyncio.wait_for(call, 30)
        assert not isinstance(info.value, asyncio.TimeoutError)


@pytest.mark.parametrize("protocol", rs.PROTOCOLS)
async def test_stop_lets_a_call_finish_within_its_grace(stuck, protocol):
    server, call = await stuck(protocol)
    teacher = type(server.impl)
    teacher.delay = 0.3
    await until(lambda: teacher.calls, "called")
    await asyncio.wait_for(server.stop(grace=20), 30)
    answer = await asyncio.wait_for(call, 30)
    assert rs.decode_value(answer["result"]) == 1.5
    assert "cancelled" not in teacher.calls


@pytest.mark.parametrize("protocol", rs.PROTOCOLS)
async def test_an_address_another_server_listens_on_is_refused(tmp_path, protocol):
    path = tmp_path / "teacher.py"
    path.write_text(STUCK_TEACHER)
    port = free_port()
    first = rs.make_from_remote_skill_path(str(path), "127.0.0.1", port, {}, protocol)
    await first.start()
    try:
        second = rs.make_from_remote_skill_path(str(path), "127.0.0.1", port, {}, protocol)
        with pytest.raises((OSError, RuntimeError)):
            await second.start()
        await second.stop()
    finally:
        await first.stop()


@pytest.mark.parametrize("protocol", rs.PROTOCOLS)
async def test_a_number_that_is_no_port_is_refused_naming_it(tmp_path, protocol):
    path = tmp_path / "teacher.py"
    path.write_text(STUCK_TEACHER)
    port = free_port() + 65536  # the port it would wrap to is free
    with pytest.raises(ValueError, match=f"^Cannot listen on port {port}: not a port "
                                         "number from 0 to 65535$"):  # refused as it is made
        server = rs.make_from_remote_skill_path(str(path), "127.0.0.1", port, {}, protocol)
        try:
            await server.start()
        finally:
            await server.stop()
