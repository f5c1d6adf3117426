"""Big step replies against the transport's floor: one step round trip through our Client and a
simulator server started as users start one (bench/bigreply_sim.py, the command line of
tarvo_core.examples.simserve, in a process of its own), over gRPC and over HTTP, for step replies
of 104 B to 4 MB (a float32 observation of 16 to 1,000,000 elements).

The reference is the floor of each transport: a raw server in a process of its own that imports
nothing of this package (grpc.aio with a generic unary method, or aiohttp with a POST route)
answering prebuilt bytes of the same length as our reply, called with the same request bytes by a
raw client that reads the reply's bytes and nothing else (grpc.aio unary call; aiohttp
`session.post` and `read()`). It is not the same work: our server writes the reply from the
simulator's values and our client reads the values back; the check is that our client's step
returns the simulator's values and that the raw reply has our reply's length.

No process here changes its allocator: the servers and this process run with what the package
sets for the processes it serves from; the largest reply is within the HTTP client's default
reply limit.

Beside them, what the package's allocator settings (Note [allocator settings] in
src/shared/alloctune.hpp) cost the rest of a user's process: the same threads' work in two
processes of their own, started alike, one of which loaded the value codec (as a trainer that
steps a simulator does) and the other not. Ours is the process with the codec; the reference
the one without, so a ratio under 1 is what loading the codec costs that work. The work is 8
native threads (tests/fixtures/_malloc_fixture.cpp, the GIL released) each freeing and
allocating blocks of 16 B to 4 KB, as an inference runtime's or an RPC stack's threads do; and 8
Python threads each making numpy arrays of 64 KB to 8 MB and filling them. A call starts the
threads, waits for them and returns the bytes they allocated, the same in both processes.

Where the time goes: bench/profiles/bigreplies.md.
"""
import asyncio
import atexit
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np

from benchutil import Call, Looped
from bigreply_sim import FLOATS, OBS
from tarvo_core.networking.serializer import _message_to_wire
from tarvo_core.networking.sim import client as client_mod
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
FIXTURES = ROOT / "tests" / "fixtures"
INFO = {"t": 3}
REPLY_BYTES = [len(_message_to_wire(pb.StepResponse, (obs, 1.0, False, False, INFO)))
               for obs in OBS]
SERVERS = {"grpc": "GrpcServer", "http": "HttpServer"}

# The floor's server: prebuilt replies of the given lengths, one method or route per length.
RAW = r'''
import asyncio, os, sys

protocol, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
replies = [os.urandom(n) for n in sizes]


async def main():
    if protocol == "grpc":
        import grpc

        def method(reply):
            async def step(request, context):
                return reply
            return grpc.unary_unary_rpc_method_handler(step)

        server = grpc.aio.server()
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
            "bench.Raw", {f"Step{i}": method(r) for i, r in enumerate(replies)}),))
        port = server.add_insecure_port("127.0.0.1:0")
        await server.start()
    else:
        from aiohttp import web

        def route(reply):
            async def step(request):
                await request.read()
                return web.Response(body=reply, content_type="application/octet-stream")
            return step

        app = web.Application()
        for i, r in enumerate(replies):
            app.router.add_post(f"/step{i}", route(r))
        runner = web.AppRunner(app)
        await runner.setup()
        await web.TCPSite(runner, "127.0.0.1", 0).start()
        port = runner.addresses[0][1]
    print("ready", port, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
'''


# A process whose threads allocate, with or without the codec loaded: each line it reads names a
# workload; it runs it and writes the bytes allocated.
THREADS = r'''
import sys
import threading

if sys.argv[1] == "codec":
    import tarvo_core.networking.serializer  # noqa: F401
import numpy as np
import _malloc_fixture

THREADS = 8


def arrays(seed, total):
    rng = np.random.default_rng(seed)
    for size in rng.integers(64 << 10, 8 << 20, 16, endpoint=True):
        np.empty(int(size), np.uint8).fill(1)
        total[seed] += int(size)


def run(kind):
    if kind == "native":
        return _malloc_fixture.churn(THREADS, 50_000, 16, 4096, 256)
    total = [0] * THREADS
    threads = [threading.Thread(target=arrays, args=(i, total)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(total)


print("ready", flush=True)
for line in sys.stdin:
    print(run(line.strip()), flush=True)
'''


class _Threads:
    """A process of THREADS, with the codec loaded or not; `run(kind)` runs one workload there."""

    def __init__(self, codec):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), str(FIXTURES)]))
        self.child = subprocess.Popen(
            [sys.executable, "-c", THREADS, "codec" if codec else "plain"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        atexit.register(self.stop)
        if self.child.stdout.readline().strip() != "ready":
            raise RuntimeError("the allocating process did not start")

    def run(self, kind):
        self.child.stdin.write(kind + "\n")
        self.child.stdin.flush()
        return int(self.child.stdout.readline())

    def stop(self):
        self.child.stdin.close()
        try:
            self.child.wait(10)
        except subprocess.TimeoutExpired:
            self.child.kill()


def _thread_cases():
    ours, ref = _Threads(codec=True), _Threads(codec=False)
    rows = []
    for kind, what in (("native", "8 native threads, malloc/free of 16 B-4 KB blocks"),
                       ("arrays", "8 Python threads, numpy arrays of 64 KB-8 MB filled")):
        assert ours.run(kind) == ref.run(kind) > 0
        rows.append((f"allocator settings: {what}, in a process that loaded the codec vs one "
                     f"that did not", Call(ours.run, kind), Call(ref.run, kind)))
    return rows


def _start_servers():
    """{protocol: (our server's port, the floor's port)}, their processes stopped at exit. Each
    server binds port 0 and says the port it listens on (a port drawn here and handed over may
    be another process's by then)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), str(HERE)]))
    started, children = {}, []
    for protocol in SERVERS:
        ours = subprocess.Popen(
            [sys.executable, str(HERE / "bigreply_sim.py"), "--port", "0", "--protocol",
             protocol], stdout=subprocess.PIPE, env=env)
        floor = subprocess.Popen([sys.executable, "-c", RAW, protocol, *map(str, REPLY_BYTES)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        children += [ours, floor]
        started[protocol] = ours, floor

    def stop():
        for child in children:
            if child.stdin is not None:
                child.stdin.close()
            else:
                child.send_signal(signal.SIGTERM)
        for child in children:
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()

    atexit.register(stop)
    ports = {}
    for protocol, (ours, floor) in started.items():
        # "Serving BigSim on 127.0.0.1:<port> over <protocol>", "ready <port>"
        serving, ready = ours.stdout.readline().split(), floor.stdout.readline().split()
        if serving[:1] != [b"Serving"] or ready[:1] != [b"ready"]:
            raise RuntimeError(f"the {protocol} servers did not start: {serving}, {ready}")
        ports[protocol] = int(serving[3].rpartition(b":")[2]), int(ready[1])
    return ports


def _cases():
    import aiohttp
    import grpc

    ports = _start_servers()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    rows = []
    for protocol, (ours_port, raw_port) in ports.items():
        client = client_mod.make("bench", "bench", "bench", f"127.0.0.1:{ours_port}", {},
                                 protocol=protocol)
        loop.run_until_complete(client.init())
        if protocol == "grpc":
            channel = grpc.aio.insecure_channel(f"127.0.0.1:{raw_port}")
            loop.run_until_complete(channel.channel_ready())
            raws = [channel.unary_unary(f"/bench.Raw/Step{i}") for i in range(len(FLOATS))]
        else:
            async def open_session():
                return aiohttp.ClientSession()
            session = loop.run_until_complete(open_session())
            atexit.register(lambda: loop.run_until_complete(session.close()))

            def raw_post(url):
                async def post(data):
                    async with session.post(url, data=data) as r:
                        return await r.read()
                return post
            raws = [raw_post(f"http://127.0.0.1:{raw_port}/step{i}") for i in range(len(FLOATS))]
        for i, (n, obs, size) in enumerate(zip(FLOATS, OBS, REPLY_BYTES)):
            step_request = _message_to_wire(pb.StepRequest, (i,))
            got = loop.run_until_complete(client.step(i))
            assert np.array_equal(got[0], obs) and got[1:] == (1.0, False, False, INFO)
            assert len(loop.run_until_complete(raws[i](step_request))) == size
            rows.append((f"big replies, {protocol}, {size:,} B step reply ({n:,} float32): "
                         f"Client+{SERVERS[protocol]} in a simulator script's process vs raw "
                         f"server answering prebuilt bytes",
                         Looped(client.step, i, loop=loop),
                         Looped(raws[i], step_request, loop=loop)))
    return rows


CASES = _cases() + _thread_cases()
