"""A small simulator for the serving tests."""
import numpy as np
from gymnasium import spaces

from tarvo_core.networking.sim.hostbridge import ServerTarvo

ABSTRACT = ["make", "sensor_space_info", "action_space_info", "action_space_sample", "reset",
            "step", "close", "set_scenario", "get_scenario", "get_render"]


class DemoSim(ServerTarvo):
    """Records every call; results can be replaced per operation through `results`."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.calls = []
        self.results = {}

    async def _answer(self, name, *args, default=None):
        self.calls.append((name, args))
        r = self.results.get(name, default)
        if isinstance(r, BaseException):
            raise r
        return r

    async def make(self, env_id, env_init):
        return await self._answer("make", env_id, env_init, default={"id": env_id})

    async def sensor_space_info(self):
        return await self._answer("sensor_space_info",
                                  default=spaces.Box(0, 1, (16,), np.float32))

    async def action_space_info(self):
        return await self._answer("action_space_info", default=spaces.Discrete(3))

    async def action_space_sample(self):
        return await self._answer("action_space_sample", default=1)

    async def reset(self):
        return await self._answer("reset", default=(np.zeros(2), {"r": 1}))

    async def step(self, action):
        return await self._answer("step", action, default=(np.ones(2), 0.5, False, True,
                                                           {"t": 3}))

    async def close(self):
        return await self._answer("close", default="ignored")

    async def set_scenario(self, scenario):
        return await self._answer("set_scenario", scenario, default="ignored")

    async def get_scenario(self):
        return await self._answer("get_scenario", default={"v": 2})

    async def get_render(self, render_mode=None):
        return await self._answer("get_render", render_mode, default=np.zeros((2, 2), np.uint8))
