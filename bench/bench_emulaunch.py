"""Benchmark loop and validation run on an in-memory client that never suspends, against Python
implementations of the same steps.

Reference: `async def` functions awaiting the client's coroutines in the same order, the progress
record formatted only when info is on (it is off), the validation records built from one table.
The validation results are checked equal before timing. The benchmark loop returns a rate
measured with the clock, a value no two runs share: the check there is that both sides return a
positive float after the same calls. Both rows are mostly awaits of the client's Python
coroutines (two per sample in the loop)."""
import logging
import time

from gymnasium import spaces

from benchutil import Sent, drive, same
from tarvo_core.networking.sim import emuhosttools
from tarvo_core.networking.sim.client import Client
from tarvo_core.utils import emuvettools

SAMPLES = 10_000
SPACE = spaces.Discrete(2)
STEP = (0, 0.0, False, False, {})


class FakeClient(Client):
    def __init__(self):
        pass

    async def init(self):
        return None

    async def make(self):
        return None

    async def reset(self):
        return (0, {})

    async def action_space_sample(self):
        return [1]

    async def step(self, action):
        return STEP

    async def sensor_space_info(self):
        return SPACE

    async def action_space_info(self):
        return SPACE

    async def set_scenario(self, scenario):
        return None

    async def get_scenario(self):
        return {}

    async def get_render(self):
        return b""

    async def close(self):
        return None


CLIENT = FakeClient()
log = emuhosttools.logger


async def py_benchmark(c, samples):
    await c.init()
    await c.make()
    await c.reset()
    start = time.perf_counter()
    for i in range(samples):
        sample = await c.action_space_sample()
        await c.step(sample[0])
        if (i + 1) % 100 == 0 and log.isEnabledFor(logging.INFO):
            rate = round((i + 1) / (time.perf_counter() - start), 3)
            log.info("Benchmarking the sim: %d/%d @ %s samples/s", i + 1, samples, rate)
    return samples / (time.perf_counter() - start)


OPS = [("init", [], False, "is_none_allowed"), ("make", ["spec"], True, "is_none_allowed"),
       ("sensor_space_info", ["result"], True, "is_print_result"),
       ("action_space_info", ["result"], True, "is_print_result"),
       ("reset", ["obs", "info"], True, None), ("action_space_sample", ["action"], True, None),
       ("step", ["obs", "reward", "is_terminated", "is_truncated", "info"], True, None),
       ("set_scenario", [], False, "is_none_allowed"), ("get_scenario", ["scenario"], False, None),
       ("get_render", ["render"], False, None), ("close", [], True, "is_none_allowed")]


async def py_validate(c):
    calls = {}
    for name, outs, blocking, key in OPS:
        rec = {"issues": [], "result": None, "expected_params_out": list(outs),
               "is_blocking": blocking}
        if key:
            rec[key] = True
        calls[name] = rec
    for name, rec in calls.items():
        try:
            fn = getattr(c, name)
            none_ok = rec.get("is_none_allowed", False)
            if name == "step":
                sample = await c.action_space_sample()
                try:
                    iter(sample)
                    action = sample[0]
                except TypeError:
                    action = sample
                result = await fn(action)
            elif name == "set_scenario":
                result = await fn({"demo": {"scenario": 1}})
            else:
                result = await fn()
                if name in ("sensor_space_info", "action_space_info") and not isinstance(
                        result, spaces.Space):
                    rec["issues"].append(f"'{name}' did not return a gym space, got {type(result)}")
            if result is None and not none_ok:
                raise Exception(f"Method '{name}' should not return None")
            rec["result"] = result
            if len(rec["expected_params_out"]) > 1:
                if isinstance(result, tuple):
                    for i, v in enumerate(result):
                        if v is None:
                            rec["issues"].append(f"'{name}' returned None at position {i}")
                else:
                    rec["issues"].append(f"'{name}' did not return a tuple")
        except Exception as e:
            rec["issues"].append(f"Unable to call '{name}', is it defined? (exception: {e})")
    ok = all(not r["issues"] or not r["is_blocking"] for r in calls.values())
    return ok, calls


emuhosttools.logger.setLevel("WARNING")
assert same(drive(emuvettools._validate_by_client(CLIENT)), drive(py_validate(CLIENT)))
_rates = drive(emuhosttools.benchmark(CLIENT, samples=300)), drive(py_benchmark(CLIENT, 300))
assert all(type(r) is float and r > 0 for r in _rates)
CASES = [
    ("emuhosttools.benchmark 10k samples",
     Sent(emuhosttools.benchmark, CLIENT, samples=SAMPLES), Sent(py_benchmark, CLIENT, SAMPLES)),
    ("emuvettools._validate_by_client",
     Sent(emuvettools._validate_by_client, CLIENT), Sent(py_validate, CLIENT)),
]
