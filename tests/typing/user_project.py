"""A small user project written against the package's documented API, fully annotated.

tests/typing/test_stubs.py type-checks it as a user would (the package imported from the path,
as if installed), checks that copies with a deliberate mistake fail, and runs it: the README's
examples, annotated: a simulator served over gRPC and over HTTP on loopback, checked and driven by
a client (its scenario set through the server), the example simulator checked and its report
logged, a custom goal next to a ready-made one read back from its record, and a minimal trainer.
"""
import asyncio
import os
from typing import Any, Dict, List, Optional, SupportsFloat, Tuple

import numpy as np
from gymnasium import Space

from tarvo_core.agent.agent import Agent
from tarvo_core.agent.scenario.scenario import Scenario
from tarvo_core.agent.skill.goals.goal import Goal
from tarvo_core.agent.skill.goals.nearaim import ApproachGoal
from tarvo_core.agent.skill.goals.utils import from_json
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.drillcore import TrainerBase
from tarvo_core.networking.sim.client import Client, make
from tarvo_core.networking.sim.hostbridge import ServerTarvo
from tarvo_core.examples.simserve import CounterSim
from tarvo_core.networking.sim.server import GrpcServer, HttpServer
from tarvo_core.settings import settings
from tarvo_core.spaces import Box, Dict as DictSpace
from tarvo_core.utils.emuvettools import print_issues, validate


class LineSim(ServerTarvo):
    """A point on a line that the action pushes towards zero."""

    def __init__(self) -> None:
        self.position = 0.0
        self.start = 3.0
        self.steps = 0
        self.scenario: Dict[str, Any] = {}

    async def make(self, env_id: str, env_init: Dict[str, Any]) -> Any:
        self.start = float(env_init.get("start", 3.0))
        return {"id": env_id}

    async def sensor_space_info(self) -> Space[Any]:
        return DictSpace({"distance": Box(0.0, 10.0, (1,), np.float32)})

    async def action_space_info(self) -> Space[Any]:
        return Box(-1.0, 1.0, (1,), np.float32)

    async def action_space_sample(self) -> Any:
        return np.zeros(1, np.float32)

    async def reset(self) -> Tuple[Any, Dict[str, Any]]:
        self.position, self.steps = self.start, 0
        return self._sensors(), {}

    async def step(self, action: Any) -> Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]:
        self.position -= float(np.asarray(action).reshape(-1)[0])
        self.steps += 1
        done = abs(self.position) < 0.5
        return self._sensors(), -abs(self.position), done, self.steps >= 20, {}

    async def close(self) -> None:
        return None

    async def set_scenario(self, scenario: Scenario) -> None:
        self.scenario = scenario.sample()
        self.start = float(self.scenario.get("start", self.start))

    async def get_scenario(self) -> Any:
        return self.scenario

    async def get_render(self, render_mode: Any = None) -> Any:
        return np.zeros((1, 1), np.uint8)

    def _sensors(self) -> Dict[str, Any]:
        return {"distance": np.array([abs(self.position)], np.float32)}


class BelowGoal(Goal):
    """Succeeds once the sensor is at or below its target."""

    async def compute_reward(self, transformed_sensors: Dict[str, Any], action: Any,
                             sim_reward: Any) -> float:
        await super().compute_reward(transformed_sensors, action, sim_reward)
        return -float(await self.compute_error(transformed_sensors))

    async def compute_success_criteria(self, transformed_sensors: Dict[str, Any],
                                       action: Any) -> bool:
        value = await self.get_sensor_value(transformed_sensors)
        return float(value) <= float(await self.get_target_value(transformed_sensors))

    def can_terminate(self) -> bool:
        return True

    def to_json(self) -> Dict[str, Any]:
        return {"type": "BelowGoal", "sensor": self.sensor_name, "target": self.target}

    @staticmethod
    def from_json(json_data: Dict[str, Any]) -> "BelowGoal":
        return BelowGoal(json_data["sensor"], target=json_data["target"])


class LocalTrainer(TrainerBase):
    """Counts episodes; the smallest trainer the start-up accepts."""

    def __init__(self) -> None:
        super().__init__({})
        self.running = False
        self.episodes = 0

    def train(self, agent: Agent, train_cycles: int) -> int:
        return asyncio.run(self._train(agent, train_cycles))

    async def _train(self, agent: Agent, train_cycles: int) -> int:
        await self.init(agent, train_cycles)
        self.running = True
        self.episodes += train_cycles
        self.running = False
        return self.episodes

    async def init_cluster(self, trainer_custom_modules: Optional[List[Any]] = None,
                           trainer_custom_dependencies: Optional[List[Any]] = None) -> None:
        return None

    async def init_simulator(self) -> None:
        return None

    def _init_wirefleet(self, config: TrainerConfig) -> Any:
        return None

    def _init_env_mgr(self, actor_wirefleet: Any) -> Any:
        return None

    async def _create_executable_agent(self, agent: Agent, top_skill: Skill) -> Any:
        return agent

    def is_running(self) -> bool:
        return self.running

    def close(self) -> None:
        self.running = False

    def _handle_signal_interrupt(self, signal: int, frame: Any) -> None:
        self.close()

    def postprocess(self, agent: Agent, postprocess_config: Any) -> None:
        return None


async def drive(protocol: str = "grpc") -> int:
    # Port 0: the system picks a free port as the server binds; `port` is then that port.
    server = (HttpServer if protocol == "http" else GrpcServer)(LineSim, "127.0.0.1", 0)
    await server.start()
    port = server.port
    client: Client = make("run-1", "sim-1", "env-1", f"127.0.0.1:{port}", {"start": 3.0},
                          protocol=protocol)
    try:
        ok, _calls = await validate(f"127.0.0.1:{port}", protocol=protocol)
        assert ok
        await client.init()
        await client.make()
        await client.set_scenario({"start": 2.0})
        await client.reset()
        steps = 0
        terminated = truncated = False
        while not (terminated or truncated):
            _obs, _reward, terminated, truncated, _info = await client.step([1.0])
            steps += 1
        return steps
    finally:
        await client.disconnect()
        await server.stop()


async def check_counter() -> bool:
    server = GrpcServer(CounterSim, "127.0.0.1", 0)
    await server.start()
    try:
        ok, calls = await validate(f"127.0.0.1:{server.port}")
    finally:
        await server.stop()
    print_issues(calls)
    return ok


async def goals() -> Tuple[bool, float, float]:
    mine = BelowGoal("distance", target=0.5)
    ready = from_json(ApproachGoal("distance", target=0.0, tolerance=0.1).to_json())
    assert isinstance(ready, ApproachGoal)
    sensors = {"distance": 0.25}
    again = BelowGoal.from_json(mine.to_json())
    return (await again.compute_success_criteria(sensors, None),
            float(await ready.compute_reward(sensors, None, 0.0)),
            float(await again.compute_reward(sensors, None, 0.0)))


def main() -> None:
    steps = asyncio.run(drive())
    assert asyncio.run(drive("http")) == steps
    assert asyncio.run(check_counter())
    success, reward, below = asyncio.run(goals())
    assert below == -0.0625
    settings.RUN_ID = settings.RUN_ID or "user-project"
    episodes = LocalTrainer().train(Agent("line", [Skill("line", ApproachGoal)]), 2)
    print(f"steps={steps} success={success} reward={reward:.3f} episodes={episodes}")


if __name__ == "__main__":
    os.environ.setdefault("TARVO_TELEMETRY_OPT_OUT", "1")
    main()
