"""The simulators served by the serving benchmark: a fixed Box(16) observation with info
{"t": 3}, and a (256, 256, 3) float32 camera frame with the same info."""
import numpy as np

from tarvo_core.networking.sim.hostbridge import ServerTarvo

OBS = np.random.default_rng(0).random(16, dtype=np.float32)
FRAME = np.random.default_rng(1).random((256, 256, 3), dtype=np.float32)


class Sim(ServerTarvo):
    OBS = OBS

    async def make(self, env_id, env_init): return None
    async def sensor_space_info(self): return None
    async def action_space_info(self): return None
    async def action_space_sample(self): return None
    async def reset(self): return self.OBS, {}
    async def step(self, action): return self.OBS, 1.0, False, False, {"t": 3}
    async def close(self): return None
    async def set_scenario(self, scenario): return None
    async def get_scenario(self): return None
    async def get_render(self, render_mode=None): return None


class CameraSim(Sim):
    OBS = FRAME
