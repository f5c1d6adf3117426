"""The simulator of the big-reply benchmark, served as users serve a simulator script (the command
line of tarvo_core.examples.simserve): its step answers the observation whose index the action
names, float32 arrays of FLOATS[i] elements, with reward 1.0 and info {"t": 3}.

    python bench/bigreply_sim.py --port 50051 --protocol grpc
"""
import numpy as np

from tarvo_core.examples.simserve import main
from tarvo_core.networking.sim.hostbridge import ServerTarvo

# Step replies of 104 B, 4 KB, 66 KB, 262 KB, 1 MB and 4 MB (the last two in decimal megabytes:
# within the HTTP client's default limit of 1 MiB and gRPC's default of 4 MiB a message).
FLOATS = (16, 1024, 16384, 65536, 250_000, 1_000_000)
OBS = tuple(np.random.default_rng(i).random(n, dtype=np.float32) for i, n in enumerate(FLOATS))


class BigSim(ServerTarvo):
    async def make(self, env_id, env_init): return None
    async def sensor_space_info(self): return None
    async def action_space_info(self): return None
    async def action_space_sample(self): return None
    async def reset(self): return OBS[0], {}
    async def step(self, action): return OBS[action], 1.0, False, False, {"t": 3}
    async def close(self): return None
    async def set_scenario(self, scenario): return None
    async def get_scenario(self): return None
    async def get_render(self, render_mode=None): return None


if __name__ == "__main__":
    main(BigSim)
