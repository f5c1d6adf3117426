"""Simulator serving over HTTP: one step round trip through our HttpServer against a raw aiohttp
route that answers the same bytes, for a Box(16) observation, an 8-key Dict observation with an
(84, 84, 3) float32 image, and 64 KB and 256 KB float32 observations.

Two rows a size. The round trip: our Client and HttpServer against a raw aiohttp client posting
prebuilt request bytes to a raw aiohttp route answering prebuilt reply bytes (the transport's
floor, not the same work: the raw sides build and read no values, so their values are not
comparable; the check is that our client's step returns the simulator's values and that the raw
reply is the message our server sends, within a few bytes of its size). The server alone: the
same raw client posting the same bytes to our HttpServer and to the raw route, so the difference
is what our server does per request (the step's decode, the simulator's call and the reply's
encode included, as a user's server does them). Servers run in a process of their own, as a
user runs them.

Where the time goes: bench/profiles/httpserving.md."""
import asyncio
import atexit

import numpy as np

from benchutil import Looped, serving_child
from tarvo_core.networking.serializer import Serializer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb

ACTION = np.array([0.5, 0.25], np.float32)

# The simulators, one a size; the child process builds the same ones from this source.
SIMS = r'''
import numpy as np
from simserving_sim import Sim

_rng = np.random.default_rng(2)
OBS8 = {"image": _rng.random((84, 84, 3), dtype=np.float32),
        "position": _rng.random(3, dtype=np.float32), "velocity": _rng.random(3, dtype=np.float32),
        "heading": np.float32(0.5), "target": _rng.random(2, dtype=np.float32),
        "contacts": np.zeros(4, np.int64), "battery": 0.75, "mode": 2}


def sim_of(obs):
    return type("Sim_", (Sim,), {"OBS": obs})


SIZES = {"small": Sim.OBS, "obs8": OBS8,
         "64KB": _rng.random(16 * 1024, dtype=np.float32),
         "256KB": _rng.random(64 * 1024, dtype=np.float32)}
'''

CHILD = SIMS + r'''
import asyncio, sys
from aiohttp import web
from tarvo_core.networking.serializer import Serializer
from tarvo_core.networking.sim.server import HttpServer, start_app
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb


def answer(obs):
    return pb.StepResponse(sensors=Serializer.serialize(obs), reward=1.0, terminated=False,
                           truncated=False, info=Serializer.serialize({"t": 3})).SerializeToString()


def raw_route(reply):
    async def step(request):
        await request.read()
        return web.Response(body=reply)
    return step


async def main():
    ports = []
    for obs in SIZES.values():
        server = HttpServer(sim_of(obs), "127.0.0.1", 0)
        await server.start()
        ports.append(server.port)
    app = web.Application()
    for kind, obs in SIZES.items():
        app.router.add_post(f"/{kind}/step", raw_route(answer(obs)))
    runner = await start_app(app, "127.0.0.1", 0)
    print("ready", runner.addresses[0][1], *ports, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
'''

_sims = {}
exec(SIMS, _sims)
SIZES = _sims["SIZES"]


def _cases():
    import aiohttp

    from tarvo_core.networking.sim.client import make

    _, (raw, *ports) = serving_child(CHILD)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    session = aiohttp.ClientSession(loop=loop, auto_decompress=False)
    atexit.register(lambda: loop.run_until_complete(session.close()))
    request = pb.StepRequest(action=Serializer.serialize(ACTION)).SerializeToString()

    def poster(url):
        async def post(body):
            async with session.post(url, data=body) as r:
                return await r.read()
        return post

    rows = []
    for (kind, obs), port in zip(SIZES.items(), ports):
        client = make("bench", "bench", "bench", f"127.0.0.1:{port}", {}, protocol="http")
        loop.run_until_complete(client.init())
        atexit.register(lambda c=client: loop.run_until_complete(c.disconnect()))
        got = loop.run_until_complete(client.step(ACTION))
        assert got[1:] == (1.0, False, False, {"t": 3})
        if isinstance(obs, dict):
            assert got[0].keys() == obs.keys()
        else:
            assert np.array_equal(got[0], obs)
        ours_raw, floor = poster(f"http://127.0.0.1:{port}/step"), poster(
            f"http://127.0.0.1:{raw}/{kind}/step")
        ours_bytes = loop.run_until_complete(ours_raw(request))
        floor_bytes = loop.run_until_complete(floor(request))
        assert pb.StepResponse.FromString(ours_bytes) == pb.StepResponse.FromString(floor_bytes)
        assert abs(len(ours_bytes) - len(floor_bytes)) < 64
        rows.append((f"sim step over HTTP, {kind}: Client+HttpServer vs raw aiohttp bytes",
                     Looped(client.step, ACTION, loop=loop), Looped(floor, request, loop=loop)))
        rows.append((f"sim step over HTTP, {kind}: HttpServer vs raw aiohttp route (raw client)",
                     Looped(ours_raw, request, loop=loop), Looped(floor, request, loop=loop)))
    return rows


CASES = _cases()
