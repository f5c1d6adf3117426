"""A small example simulator and the command line that serves one."""
import argparse
import ast
import asyncio
import signal
import sys

import numpy as np
from gymnasium import spaces

from tarvo_core.networking.sim.hostbridge import ServerTarvo


class CounterSim(ServerTarvo):
    """Counts steps; an episode ends after `horizon` steps (env_init "horizon", default 10)."""

    def __init__(self, *args, **kwargs):
        self.horizon, self.t, self.scenario = 10, 0, {}

    async def make(self, env_id, env_init):
        self.horizon = int(env_init.get("horizon", 10))
        return {"id": env_id}

    async def sensor_space_info(self):
        return spaces.Box(0, np.inf, (1,), np.float32)

    async def action_space_info(self):
        return spaces.Discrete(2)

    async def action_space_sample(self):
        return int(np.random.randint(2))

    async def reset(self):
        self.t = 0
        return np.zeros(1, np.float32), {}

    async def step(self, action):
        self.t += 1
        return (np.full(1, self.t, np.float32), float(action), self.t >= self.horizon, False, {})

    async def close(self):
        return None

    async def set_scenario(self, scenario):
        self.scenario = scenario

    async def get_scenario(self):
        return self.scenario

    async def get_render(self, render_mode=None):
        return np.zeros((2, 2), np.uint8)


async def serve(sim_cls, host: str, port: int, protocol: str) -> None:
    from tarvo_core.networking.sim.server import GrpcServer, HttpServer
    server = (HttpServer if protocol == "http" else GrpcServer)(sim_cls, host, port)
    await server.start()
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    await done.wait()
    await server.stop()


def main(sim_cls=CounterSim, argv=None) -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="0.0.0.0")
    p.add_argument("--port", type=int, default=1337)
    p.add_argument("--protocol", default="grpc")
    p.add_argument("--env_init", default="{}")
    args = p.parse_args(argv)
    ast.literal_eval(args.env_init)
    print(f"Serving {sim_cls.__name__} on {args.host}:{args.port} over {args.protocol}",
          flush=True)
    asyncio.run(serve(sim_cls, args.host, args.port, args.protocol))
    sys.exit(0)
