"""Simulator serving: one step round trip through our GrpcServer and Client against a raw
generic gRPC method that takes and answers the same bytes (a raw grpc.aio unary call with
prebuilt request bytes, the answer's bytes neither built nor read), for a Box(16) observation and
for a (256, 256, 3) float32 camera frame; and ServerBase.step alone against a Python async
handler over the same Serializer/Deserializer.

References: for the handler, an `async def` method reading the simulator from its server at each
request, as ours does, with the public Serializer/Deserializer; its reply message is checked equal
to ours before timing. For the round trips, the raw method is the transport's floor, not the same
work: it answers prebuilt bytes and its caller reads none, so its values (bytes) are not
comparable to ours (the decoded step); the check there is that our client's step returns the
simulator's values and that the raw reply carries at least the observation's bytes.

Why the round trips sit below 1.0 (ours does the step's decode, call and encode that the floor
skips; the frame's replies are fresh mappings): bench/profiles/below-one.md."""
import asyncio

import numpy as np

from benchutil import Looped, Sent, drive, same, serving_child
from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.networking.sim.hostcore import ServerBase
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb

from simserving_sim import FRAME, OBS, Sim

RAW_METHODS = {"small": "/bench.Raw/Step", "camera": "/bench.Raw/Camera"}
ACTION = np.array([0.5, 0.25], np.float32)

# The child process: our GrpcServer for each simulator on a port of its own, a raw generic
# method per simulator on one more port, one loop.
CHILD = r'''
import asyncio, sys
import grpc
from tarvo_core.networking.serializer import Serializer
from tarvo_core.networking.sim.server import GrpcServer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb

from simserving_sim import CameraSim, Sim


def answer(sim):
    return pb.StepResponse(sensors=Serializer.serialize(sim.OBS), reward=1.0, terminated=False,
                           truncated=False, info=Serializer.serialize({"t": 3})).SerializeToString()


def raw_method(sim):
    reply = answer(sim)

    async def step(request, context):
        return reply
    return grpc.unary_unary_rpc_method_handler(step)


async def main():
    servers = [GrpcServer(Sim, "127.0.0.1", 0), GrpcServer(CameraSim, "127.0.0.1", 0)]
    for server in servers:
        await server.start()
    plain = grpc.aio.server()
    plain.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "bench.Raw", {"Step": raw_method(Sim), "Camera": raw_method(CameraSim)}),))
    raw = plain.add_insecure_port("127.0.0.1:0")
    await plain.start()
    print("ready", *(server.port for server in servers), raw, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
'''


def _round_trip_cases():
    from tarvo_core.networking.sim.client import make

    _, (small, camera, raw) = serving_child(CHILD)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    import grpc
    channel = grpc.aio.insecure_channel(f"127.0.0.1:{raw}")
    loop.run_until_complete(channel.channel_ready())
    request = pb.StepRequest(action=Serializer.serialize(ACTION)).SerializeToString()
    rows = []
    for kind, port, obs, label in (
            ("small", small, OBS, "sim step round trip: Client+GrpcServer vs raw unary bytes"),
            ("camera", camera, FRAME, "sim step round trip, (256, 256, 3) float32 frame: "
                                      "Client+GrpcServer vs raw unary bytes")):
        client = make("bench", "bench", "bench", f"127.0.0.1:{port}", {})
        loop.run_until_complete(client.init())
        got = loop.run_until_complete(client.step(ACTION))
        assert np.array_equal(got[0], obs) and got[1:] == (1.0, False, False, {"t": 3})
        raw_step = channel.unary_unary(RAW_METHODS[kind])
        reply = loop.run_until_complete(raw_step(request))
        assert len(reply) > obs.nbytes
        rows.append((label, Looped(client.step, ACTION, loop=loop),
                     Looped(raw_step, request, loop=loop)))
    return rows


# ---- ServerBase.step alone ----------------------------------------------------------------------

class _Server(ServerBase):
    def init(self): pass
    async def start(self): pass
    async def stop(self): pass


for _name in ("make", "sensor_space_info", "action_space_info", "action_space_sample", "reset",
              "step", "close", "set_scenario", "get_scenario", "get_render", "get_mappings"):
    setattr(_Server, _name, getattr(ServerBase, _name))
_Server.__abstractmethods__ = frozenset()


class _PyServer:
    """The same handler written in Python, a method of a server holding the simulator as
    ServerBase does (it reads `hostbody` from the server at each request)."""

    def __init__(self, hostbody):
        self.hostbody = hostbody

    async def step(self, req):
        action = Deserializer.deserialize(req.action)
        result = await self.hostbody.step(action)
        return pb.StepResponse(sensors=Serializer.serialize(result[0]), reward=result[1],
                               terminated=result[2], truncated=result[3],
                               info=Serializer.serialize(result[4]))


_server = _Server(Sim, "127.0.0.1", 1)
_py_server = _PyServer(_server.hostbody)
_req = pb.StepRequest(action=Serializer.serialize(ACTION))
assert same(drive(_server.step(_req)), drive(_py_server.step(_req)))

CASES = [
    ("ServerBase.step handler (no transport) vs Python async handler",
     Sent(_server.step, _req), Sent(_py_server.step, _req)),
] + _round_trip_cases()
