"""The main job's speed against its floor: the demo (python/tarvo_core/examples/demo/train.py)
beside a loop that does the least the same work can take.

The floor loop keeps the demo's stream topology on Redis (trainer -> "tarvo.sim.input" -> simulator
relay -> "tarvo.sim.output" -> skill relay -> "tarvo.skill.output" -> trainer), with consumer groups
and acknowledgements, redis.asyncio (with hiredis when it is installed) and blocking reads; the
simulator relay makes one raw grpc.aio unary call per request to the demo's simulator script, and
the skill relay runs the demo's own controller. Everything the runtime adds on top (the stream
workers, the simulator client, the trainer) is what the demo's figure pays for. The floor loads the
demo's module for its controller, so it runs with the demo's process settings too (one BLAS thread
unless the environment sets OPENBLAS_NUM_THREADS).

    python bench/demo_floor.py floor [--episodes 60] [--seed 0]
    python bench/demo_floor.py rounds [--rounds 3] [--tree LABEL=PATH[:nohiredis]] ...

`floor` prints the floor's summary line. `rounds` runs, round after round, the floor, this tree's
demo and the demo of every --tree (another checkout, e.g. main, with its built modules; ":nohiredis"
hides hiredis from it), each in a fresh process against a fresh private redis-server, and prints
each subject's steps/s per round, their medians and the ratios to this tree's demo.
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DEMO = Path("python") / "tarvo_core" / "examples" / "demo"
SIM_INPUT, SIM_OUTPUT, SKILL_OUTPUT = "tarvo.sim.input", "tarvo.sim.output", "tarvo.skill.output"
RATE = re.compile(r"steps/s=([\d.]+)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.02)
    return False


class PrivateRedis:
    """A redis-server of its own on a free loopback port, without persistence."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="tarvo-bench-redis-")
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_port(self.port):
            self.__exit__()
            raise RuntimeError("redis-server did not start")
        return f"redis://127.0.0.1:{self.port}/0"

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


# -- the floor loop ---------------------------------------------------------------------------

async def floor(redis_url, episodes, seed):
    sys.path[:0] = [str(ROOT / "python"), str(ROOT / DEMO)]
    import grpc
    import redis.asyncio as aredis

    import train as demo  # the demo's controller, so both sides do the same skill work
    from tarvo_core.networking.deserializer import Deserializer
    from tarvo_core.networking.serializer import Serializer
    from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb
    from tarvo_core.proto.quorvanel.v1 import main_pb2_grpc as pb_grpc

    port = free_port()
    sim = await asyncio.create_subprocess_exec(
        sys.executable, str(ROOT / DEMO / "sim" / "server.py"), "--host", "127.0.0.1",
        "--port", str(port), "--protocol", "grpc", "--env_init", repr({"seed": seed}),
        stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL,
        start_new_session=True)
    clients = []

    def client():
        c = aredis.Redis.from_url(redis_url, socket_timeout=None)
        clients.append(c)
        return c

    async def consume(r, stream, group, handle):
        try:
            await r.xgroup_create(stream, group, id="0", mkstream=True)
        except Exception:  # noqa: BLE001 - the group exists
            pass
        while True:
            got = await r.xreadgroup(group, "c", {stream: ">"}, count=10, block=1000)
            for _, entries in got or ():
                for entry_id, fields in entries:
                    reply = await handle(json.loads(fields[b"data"]))
                    await r.xadd(handle.output, {"data": json.dumps(reply),
                                                 "correlation_id": fields[b"correlation_id"]})
                    await r.xack(stream, group, entry_id)

    channel = None
    tasks = []
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                _, w = await asyncio.open_connection("127.0.0.1", port)
                w.close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("the simulator did not start") from None
                await asyncio.sleep(0.05)
        channel = grpc.aio.insecure_channel(f"127.0.0.1:{port}")
        stub = pb_grpc.SimulatorStub(channel)
        demo.DemoComponent.seed = seed
        component = demo.DemoComponent(None)

        def sensors(message):
            return {k: v.tolist() for k, v in Deserializer.deserialize(message).items()}

        async def simulate(request):
            if request["type"] == "reset":
                r = await stub.Reset(pb.ResetRequest())
                result = {"sim_sensors": sensors(r.sensors), "sim_reward": 0.0,
                          "sim_terminated": False, "truncated": False}
            else:
                r = await stub.Step(pb.StepRequest(action=Serializer.serialize(request["action"])))
                result = {"sim_sensors": sensors(r.sensors), "sim_reward": r.reward,
                          "sim_terminated": r.terminated, "truncated": r.truncated}
            return {"type": "step", "result": result}
        simulate.output = SIM_OUTPUT

        async def skill(request):
            result = request["result"]
            return {"type": "step", "result": await component.compute_step(
                result["sim_sensors"], result["sim_reward"], result["sim_terminated"],
                result["truncated"])}
        skill.output = SKILL_OUTPUT

        tasks = [asyncio.create_task(consume(client(), SIM_INPUT, "sim", simulate)),
                 asyncio.create_task(consume(client(), SIM_OUTPUT, "skill", skill))]
        r = client()
        last = "0-0"

        async def request(data):
            nonlocal last
            cid = os.urandom(8).hex().encode()
            await r.xadd(SIM_INPUT, {"data": json.dumps(data), "correlation_id": cid})
            while True:
                got = await r.xread({SKILL_OUTPUT: last}, count=16, block=1000)
                for _, entries in got or ():
                    for entry_id, fields in entries:
                        last = entry_id
                        if fields[b"correlation_id"] == cid:
                            return json.loads(fields[b"data"])

        steps_total, rewards, started = 0, [], time.perf_counter()
        for _ in range(episodes):
            reply = await request({"type": "reset"})
            steps, reward = 0, 0.0
            while True:
                result = reply["result"]
                if steps:
                    reward += result["teacher_reward"]
                if result["teacher_success"] or result["teacher_terminated"] or \
                        result["truncated"]:
                    break
                reply = await request({"type": "step", "action": result["action"]})
                steps += 1
            steps_total += steps
            rewards.append(reward)
        elapsed = time.perf_counter() - started
        print(f"floor episodes={episodes} steps={steps_total} "
              f"steps/s={steps_total / elapsed:.1f} "
              f"mean_reward={sum(rewards) / max(1, len(rewards)):.3f}", flush=True)
        return steps_total / elapsed
    finally:
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        if channel is not None:
            await channel.close()
        for c in clients:
            await c.aclose()
        if sim.returncode is None:
            sim.terminate()
            await sim.wait()


# -- alternating rounds -----------------------------------------------------------------------

def hidden_hiredis_dir():
    """A folder whose `hiredis` fails to import, so redis-py parses replies in Python."""
    d = Path(tempfile.mkdtemp(prefix="tarvo-bench-nohiredis-"))
    (d / "hiredis").mkdir()
    (d / "hiredis" / "__init__.py").write_text('raise ImportError("hidden for the benchmark")\n')
    return d


def run_subject(subject, episodes, seed, nohiredis):
    label, kind, tree, hide = subject
    with PrivateRedis() as url:
        env = dict(os.environ, REDIS_URL=url)
        paths = ([str(nohiredis)] if hide else []) + [str(tree / "python")]
        env["PYTHONPATH"] = os.pathsep.join(paths)
        if kind == "floor":
            cmd = [sys.executable, str(Path(__file__).resolve()), "floor"]
        else:
            cmd = [sys.executable, str(tree / DEMO / "train.py")]
        cmd += ["--episodes", str(episodes), "--seed", str(seed)]
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600,
                              cwd=tempfile.gettempdir())
    rates = RATE.findall(done.stdout)
    if done.returncode != 0 or not rates:
        raise RuntimeError(f"{label} failed (rc {done.returncode}):\n{done.stdout[-2000:]}\n"
                           f"{done.stderr[-2000:]}")
    return float(rates[-1])


def rounds(args):
    subjects = [("floor", "floor", ROOT, False), ("demo", "demo", ROOT, False)]
    for entry in args.tree:
        label, _, rest = entry.partition("=")
        path, _, flag = rest.partition(":")
        subjects.append((label, "demo", Path(path).resolve(), flag == "nohiredis"))
    nohiredis = hidden_hiredis_dir()
    try:
        table = {s[0]: [] for s in subjects}
        for n in range(args.rounds):
            order = subjects if n % 2 == 0 else subjects[::-1]
            for subject in order:
                rate = run_subject(subject, args.episodes, args.seed, nohiredis)
                table[subject[0]].append(rate)
                print(f"round {n + 1} {subject[0]:<12} steps/s={rate:.1f}", flush=True)
    finally:
        shutil.rmtree(nohiredis, ignore_errors=True)
    demo = statistics.median(table["demo"])
    print(f"\n{'subject':<12} {'median steps/s':>15} {'demo / subject':>15}   rounds")
    for label, rates in table.items():
        med = statistics.median(rates)
        print(f"{label:<12} {med:>15.1f} {demo / med:>14.2f}x   "
              + " ".join(f"{r:.1f}" for r in rates))
    # The same ratio within each round (the subjects of a round ran back to back): its spread.
    print(f"\n{'subject':<12} {'demo / subject, round by round (min median max)':>50}")
    for label, rates in table.items():
        if label == "demo":
            continue
        ratios = [d / r for d, r in zip(table["demo"], rates)]
        print(f"{label:<12} {min(ratios):>14.2f}x {statistics.median(ratios):>6.2f}x "
              f"{max(ratios):>6.2f}x   " + " ".join(f"{x:.2f}" for x in ratios))
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    f = sub.add_parser("floor", help="run the floor loop once (REDIS_URL, or a private server)")
    r = sub.add_parser("rounds", help="alternate the floor and the demos, fresh processes")
    for q in (f, r):
        q.add_argument("--episodes", type=int, default=60, help="episodes per run (default 60)")
        q.add_argument("--seed", type=int, default=0, help="seed of every run (default 0)")
    r.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    r.add_argument("--tree", action="append", default=[], metavar="LABEL=PATH[:nohiredis]",
                   help="another checkout whose demo runs in the same rounds")
    args = p.parse_args(argv)
    if args.command == "rounds":
        return rounds(args)
    if os.environ.get("REDIS_URL"):
        asyncio.run(floor(os.environ["REDIS_URL"], args.episodes, args.seed))
    else:
        with PrivateRedis() as url:
            asyncio.run(floor(url, args.episodes, args.seed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
