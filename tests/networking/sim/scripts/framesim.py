"""Test simulator script, served by the package's command line (tarvo_core.examples.simserve):
each step answers a new 4 MB frame, 1,000,000 float32 holding the step's number."""
import numpy as np

from tarvo_core.examples.simserve import main
from tarvo_core.networking.sim.hostbridge import ServerTarvo

FRAME_FLOATS = 1_000_000


class FrameSim(ServerTarvo):
    def __init__(self, *args, **kwargs):
        self.t = 0

    async def make(self, env_id, env_init): return None
    async def sensor_space_info(self): return None
    async def action_space_info(self): return None
    async def action_space_sample(self): return None
    async def reset(self): return np.zeros(FRAME_FLOATS, np.float32), {}

    async def step(self, action):
        self.t += 1
        return np.full(FRAME_FLOATS, self.t, np.float32), 1.0, False, False, {}

    async def close(self): return None
    async def set_scenario(self, scenario): return None
    async def get_scenario(self): return None
    async def get_render(self, render_mode=None): return None


if __name__ == "__main__":
    main(FrameSim)
