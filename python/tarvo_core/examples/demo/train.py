"""Local training demo: one simulator, the simulator and skill stream workers on Redis, and a
trainer that relays the skill's actions to the simulator for a number of episodes.

    REDIS_URL=redis://127.0.0.1:6379 python train.py [--episodes N] [--port P] [--seed S]

The simulator worker reads "tarvo.sim.input" and answers on "tarvo.sim.output"; the skill worker
reads "tarvo.sim.output" and answers on "tarvo.skill.output"; the trainer sends "reset" and then
each skill reply's action as a "step" until the episode is done. SIGINT stops after the current
step. With TARVO_FLAGS_DRY_RUN_ENABLED set, the job description is written and nothing is trained.
"""
import argparse
import asyncio
import json
import os
import socket
import sys
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
try:
    import tarvo_core  # noqa: F401
except ImportError:  # run from a source tree
    sys.path.insert(0, str(HERE.parents[2]))

import numpy as np
import redis.asyncio as aredis

from tarvo_core.agent.agent import Agent
from tarvo_core.agent.skill.goals.nearaim import ApproachGoal
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.drillcore import TrainerBase
from tarvo_core.networking.config.abilityrunframe import SkillProcessorContext
from tarvo_core.networking.remote_skill.v2.abilityworker import EventSkillProcessor
from tarvo_core.networking.sim import emutools
from tarvo_core.networking.sim.v2.emulatorworker import EventSimProcessor
from tarvo_core.networking.wirefleet import NetworkMgr
from tarvo_core.settings import settings

SIM_INPUT, SIM_OUTPUT, SKILL_OUTPUT = "tarvo.sim.input", "tarvo.sim.output", "tarvo.skill.output"
SIM_ID = "demo-sim"
AGENT_FILE = HERE / "agent.json"
SERVER_FILE = HERE / "sim" / "server.py"
REPLY_TIMEOUT_S = 30.0


def load_agent_description(path=AGENT_FILE):
    with open(path) as f:
        return json.load(f)


class DemoComponent:
    """The skill's component: reward, success and termination come from the skill's goal; the
    action moves proportionally towards the target, with a little noise."""

    gain, noise = 0.6, 0.05

    def __init__(self, context, observation_schema_bundle=None):
        self.context = context
        self.bundle = observation_schema_bundle
        skill = load_agent_description()["skills"][0]
        self.goal = ApproachGoal.from_json(skill["goal"])
        self.rng = np.random.default_rng(int(os.environ.get("DEMO_SEED", "0")))
        self.done = False

    async def init(self):
        return None

    async def reset(self):
        self.done = False

    def is_done(self):
        return self.done

    async def update_model(self, model_uri):
        return None

    async def set_observation_schema_bundle(self, bundle):
        self.bundle = bundle

    def get_name(self):
        return "reach"

    async def compute_step(self, sim_sensors, sim_reward=0.0, sim_terminated=False,
                           truncated=False, info=None, previous_action=None):
        sensors = {k: float(np.asarray(v, np.float64).reshape(-1)[0])
                   for k, v in sim_sensors.items()}
        seen = {"distance": sensors["distance"]}
        reward = float(await self.goal.compute_reward(seen, previous_action, sim_reward))
        success = bool(await self.goal.compute_success_criteria(seen, previous_action))
        terminated = bool(await self.goal.compute_termination(seen, previous_action))
        error = sensors["target"] - sensors["position"]
        move = self.gain * error + self.rng.normal(0.0, self.noise)
        action = [float(np.clip(move, -1.0, 1.0))]
        self.done = success or terminated or bool(sim_terminated) or bool(truncated)
        return {"action": action, "sensors_filtered": seen, "tarvo_obs": sensors,
                "teacher_reward": reward, "teacher_success": success,
                "teacher_terminated": terminated or bool(sim_terminated),
                "truncated": bool(truncated)}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DemoTrainer(TrainerBase):
    """Trains the demo agent against one local simulator through the stream workers."""

    def __init__(self, redis_url, port=None, seed=0):
        self.port = port or free_port()
        super().__init__({"target": {"local": {"address": f"127.0.0.1:{self.port}",
                                               "protocol": "grpc"}}})
        self.redis_url = redis_url
        self.seed = seed
        self.workers, self.tasks = [], []
        self.sim_process = None
        self.stopping = False
        self.results = []

    # -- entry point ------------------------------------------------------------------------
    def train(self, agent, train_cycles):
        return asyncio.run(self._run(agent, train_cycles))

    async def _run(self, agent, episodes):
        try:
            await self.init(agent, episodes)
            return await self._train(agent, episodes)
        finally:
            await self._shutdown()

    # -- start-up steps ---------------------------------------------------------------------
    async def init_cluster(self, trainer_custom_modules=None, trainer_custom_dependencies=None):
        sim_worker = EventSimProcessor(
            env_init={"sim_address": f"127.0.0.1:{self.port}", "seed": self.seed},
            redis_url=self.redis_url)
        context = SkillProcessorContext(agent=Agent("reach-agent"),
                                        skill=Skill("reach", ApproachGoal))
        skill_worker = EventSkillProcessor(context, DemoComponent, redis_url=self.redis_url,
                                           input_topic=SIM_OUTPUT)
        for worker in (sim_worker, skill_worker):
            self.workers.append(worker)
            self.tasks.append(asyncio.create_task(worker.start()))
        deadline = time.monotonic() + REPLY_TIMEOUT_S
        while not all(w._is_running for w in self.workers):
            for t in self.tasks:
                if t.done():
                    t.result()
            if time.monotonic() > deadline:
                raise TimeoutError("stream workers did not start")
            await asyncio.sleep(0.01)

    async def init_simulator(self):
        self.sim_process = await emutools.create_server(
            protocol="grpc", host="127.0.0.1", port=self.port, env_init={"seed": self.seed},
            path_to_server=str(SERVER_FILE))
        self.wirefleet = self._init_wirefleet(self.config)
        self.wirefleet.call_emufleet("create", "")

    def _init_wirefleet(self, config):
        return NetworkMgr(config)

    def _init_env_mgr(self, actor_wirefleet):
        return actor_wirefleet

    # -- training ---------------------------------------------------------------------------
    async def _train(self, agent, train_cycles):
        client = aredis.from_url(self.redis_url)
        last = (await client.xinfo_stream(SKILL_OUTPUT))["last-generated-id"] \
            if await client.exists(SKILL_OUTPUT) else "0-0"
        total_steps, started = 0, time.perf_counter()
        try:
            for episode in range(int(train_cycles)):
                if self.stopping:
                    break
                episode_id = f"ep-{episode}-{uuid.uuid4().hex[:6]}"
                await self._send(client, {"type": "reset", "sim_id": SIM_ID,
                                          "episode_id": episode_id})
                reward, steps, success = 0.0, 0, False
                while True:
                    reply, last = await self._next_step_reply(client, last)
                    result = reply["result"]
                    if steps:
                        reward += float(result["teacher_reward"])
                    success = bool(result["teacher_success"])
                    done = success or result["teacher_terminated"] or result["truncated"]
                    if done or self.stopping:
                        break
                    await self._send(client, {"type": "step", "sim_id": SIM_ID,
                                              "episode_id": episode_id,
                                              "action": result["action"]})
                    steps += 1
                total_steps += steps
                self.results.append((steps, reward, success))
                print(f"episode={episode + 1} steps={steps} reward={reward:.3f} "
                      f"success={success}", flush=True)
        finally:
            await client.aclose()
        elapsed = time.perf_counter() - started
        n = len(self.results)
        rate = total_steps / elapsed if elapsed > 0 else 0.0
        mean_reward = sum(r for _, r, _ in self.results) / n if n else 0.0
        success_pct = 100.0 * sum(1 for *_, s in self.results if s) / n if n else 0.0
        print(f"episodes={n} steps={total_steps} steps/s={rate:.1f} "
              f"mean_reward={mean_reward:.3f} success={success_pct:.0f}%", flush=True)
        return {"episodes": n, "steps": total_steps, "steps_per_s": rate,
                "mean_reward": mean_reward, "success_pct": success_pct}

    async def _send(self, client, data):
        await client.xadd(SIM_INPUT, {"data": json.dumps(data),
                                      "correlation_id": uuid.uuid4().hex, "unique_id": SIM_ID})

    async def _next_step_reply(self, client, last):
        deadline = time.monotonic() + REPLY_TIMEOUT_S
        while time.monotonic() < deadline:
            for t in self.tasks:
                if t.done():
                    t.result()
            got = await client.xread({SKILL_OUTPUT: last}, count=1, block=1000)
            for _, entries in got or []:
                for entry_id, fields in entries:
                    last = entry_id
                    reply = json.loads(fields[b"data"])
                    if reply.get("type") == "error" or "error" in (reply.get("result") or {}):
                        raise RuntimeError(f"skill worker error: {reply}")
                    if reply.get("type") == "step" and reply.get("result"):
                        return reply, last
        raise TimeoutError("no reply from the skill worker")

    # -- shut-down --------------------------------------------------------------------------
    async def _close(self):
        flags = self.config.flags
        print(f"Dry run: job description written to "
              f"{flags.dry_run_output_dir}/{flags.dry_run_output_file}", flush=True)
        raise SystemExit(0)

    async def _shutdown(self):
        for worker in self.workers:
            try:
                await worker.stop()
            except Exception:  # noqa: BLE001 - best effort at exit
                pass
        for task in self.tasks:
            try:
                await asyncio.wait_for(task, 10)
            except BaseException:  # noqa: BLE001
                pass
        if self.sim_process is not None:
            await emutools.stop_sim(self.sim_process, cleanup=False)
            self.sim_process = None

    def _handle_signal_interrupt(self, signal, frame):
        self.stopping = True

    def is_running(self):
        return bool(self.tasks) and not self.stopping

    def close(self):
        self.stopping = True

    async def _create_executable_agent(self, agent, top_skill):
        return None

    def postprocess(self, agent, postprocess_config):
        return None


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--episodes", type=int, default=20)
    p.add_argument("--port", type=int, default=None)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--dry-run", action="store_true")
    args = p.parse_args(argv)
    if args.dry_run:
        os.environ["TARVO_FLAGS_DRY_RUN_ENABLED"] = "true"
    redis_url = os.environ.get("REDIS_URL")
    if not redis_url:
        p.error("REDIS_URL is not set")
    os.environ.setdefault("DEMO_SEED", str(args.seed))
    if settings.RUN_ID is None:
        settings.RUN_ID = f"demo-{uuid.uuid4().hex[:8]}"
    description = load_agent_description()
    agent = Agent(description["name"], [s["name"] for s in description["skills"]])
    trainer = DemoTrainer(redis_url, port=args.port, seed=args.seed)
    trainer.train(agent, args.episodes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
