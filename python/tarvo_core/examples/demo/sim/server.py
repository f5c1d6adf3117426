"""Demo simulator: a point on a line reaches for a target.

Sensors: `position`, `target` and `distance` (each one float); the action moves the point by up to
`max_move` (Box(-1, 1, (1,)) scaled); an episode ends when the point is within `tolerance` of the
target, or after `max_steps` steps (at most 200). The "seed" of --env_init seeds the targets and
starting points; a `make` with a seed of its own seeds them again.

    python server.py --host H --port P --protocol grpc|http --env_init "{'seed': 1}"

Started with a pipe as its standard input (as the demo's trainer starts it), it stops when the
pipe closes: its starter has gone, however it ended.
"""
import argparse
import ast
import contextlib
import os
import signal
import stat
import sys
import threading
import time
from pathlib import Path

try:
    import tarvo_core  # noqa: F401
except ImportError:  # run from a source tree
    sys.path.insert(0, str(Path(__file__).resolve().parents[4]))

import numpy as np
from gymnasium import spaces

from tarvo_core.examples.simserve import main
from tarvo_core.networking.sim.hostbridge import ServerTarvo

LIMIT = 10.0
MAX_STEPS = 200


class ReachSim(ServerTarvo):
    """A point at `position` moves towards `target` on [-10, 10]."""

    seed = None  # from --env_init when this script serves the simulator

    def __init__(self, *args, **kwargs):
        self.rng = np.random.default_rng(self.seed)
        self.max_move, self.tolerance, self.max_steps = 0.5, 0.1, MAX_STEPS
        self.position = self.target = 0.0
        self.t = 0
        self.scenario = {}

    async def make(self, env_id, env_init):
        env_init = env_init or {}
        self.rng = np.random.default_rng(env_init.get("seed"))
        self.max_move = float(env_init.get("max_move", 0.5))
        self.tolerance = float(env_init.get("tolerance", 0.1))
        self.max_steps = min(int(env_init.get("max_steps", MAX_STEPS)), MAX_STEPS)
        return {"id": env_id}

    async def sensor_space_info(self):
        box = spaces.Box(-LIMIT, LIMIT, (1,), np.float32)
        return spaces.Dict({"position": box, "target": box,
                            "distance": spaces.Box(0.0, 2 * LIMIT, (1,), np.float32)})

    async def action_space_info(self):
        return spaces.Box(-1.0, 1.0, (1,), np.float32)

    async def action_space_sample(self):
        return self.rng.uniform(-1.0, 1.0, (1,)).astype(np.float32)

    def _sensors(self):
        f = lambda v: np.array([v], np.float32)  # noqa: E731
        return {"position": f(self.position), "target": f(self.target),
                "distance": f(abs(self.target - self.position))}

    async def reset(self):
        self.t = 0
        self.target = float(self.scenario.get("target", self.rng.uniform(-LIMIT / 2, LIMIT / 2)))
        # Start at least one unit away, so every episode has something to reach.
        offset = self.rng.uniform(1.0, LIMIT / 2) * self.rng.choice([-1.0, 1.0])
        self.position = float(np.clip(self.target + offset, -LIMIT, LIMIT))
        if abs(self.target - self.position) < 1.0:
            self.position = float(np.clip(self.target - offset, -LIMIT, LIMIT))
        return self._sensors(), {}

    async def step(self, action):
        move = float(np.clip(np.asarray(action, np.float32).reshape(-1)[0], -1.0, 1.0))
        self.position = float(np.clip(self.position + move * self.max_move, -LIMIT, LIMIT))
        self.t += 1
        distance = abs(self.target - self.position)
        terminated = distance <= self.tolerance
        truncated = not terminated and self.t >= self.max_steps
        return self._sensors(), -distance, terminated, truncated, {"steps": self.t}

    async def close(self):
        return None

    async def set_scenario(self, scenario):
        self.scenario = dict(scenario or {})

    async def get_scenario(self):
        return self.scenario

    async def get_render(self, render_mode=None):
        row = np.zeros((1, 21), np.uint8)
        row[0, int(round(self.position + LIMIT))] = 255
        return row


Simulator = ReachSim

STOP_GRACE_S = 5.0  # after the stop request, how long the server may take to stop


def stop_when_the_pipe_closes(fd=0):
    """When `fd` is a pipe, a daemon thread waits for its end and then stops the server as SIGTERM
    does (killing the process if that takes longer than STOP_GRACE_S)."""
    if not stat.S_ISFIFO(os.fstat(fd).st_mode):
        return

    def watch():
        with contextlib.suppress(OSError):
            while os.read(fd, 4096):
                pass
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(STOP_GRACE_S)
        os._exit(1)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def env_init_seed(argv):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--env_init", default="{}")
    env_init = ast.literal_eval(parser.parse_known_args(argv)[0].env_init)
    return env_init.get("seed") if isinstance(env_init, dict) else None


if __name__ == "__main__":
    Simulator.seed = env_init_seed(sys.argv[1:])
    stop_when_the_pipe_closes()
    main(Simulator)
