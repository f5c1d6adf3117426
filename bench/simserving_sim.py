"""The simulator served by the serving benchmark: a fixed Box(16) observation, info {"t": 3}."""
import numpy as np

from tarvo_core.networking.sim.hostbridge import ServerTarvo

OBS = np.random.default_rng(0).random(16, dtype=np.float32)


class Sim(ServerTarvo):
    async def make(self, env_id, env_init): return None
    async def sensor_space_info(self): return None
    async def action_space_info(self): return None
    async def action_space_sample(self): return None
    async def reset(self): return OBS, {}
    async def step(self, action): return OBS, 1.0, False, False, {"t": 3}
    async def close(self): return None
    async def set_scenario(self, scenario): return None
    async def get_scenario(self): return None
    async def get_render(self, render_mode=None): return None
