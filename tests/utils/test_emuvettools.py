"""Simulator validation: the eleven checked calls, the routes and the report."""
import logging

import numpy as np
import pytest
from gymnasium import spaces

from testkit import run_child, taken_draw
from tarvo_core.networking.exception import TarvoException
from tarvo_core.networking.sim import client as sim_client
from tarvo_core.utils import emuvettools

ORDER = ["init", "make", "sensor_space_info", "action_space_info", "reset",
         "action_space_sample", "step", "set_scenario", "get_scenario", "get_render", "close"]


class FakeSim(sim_client.Client):
    """A client whose operations answer from `answers` (a value, an exception or a callable)."""

    def __init__(self, **answers):
        self.answers = {"init": None, "make": None, "sensor_space_info": spaces.Discrete(2),
                        "action_space_info": spaces.Discrete(2), "reset": (1, {}),
                        "action_space_sample": [1], "step": (1, 0.0, False, False, {}),
                        "set_scenario": None, "get_scenario": {"s": 1}, "get_render": "r",
                        "close": None, "disconnect": None}
        self.answers.update(answers)
        self.seen = []

    def __getattribute__(self, name):
        answers = object.__getattribute__(self, "answers")
        if name not in answers:
            return object.__getattribute__(self, name)
        a = answers[name]
        if a is AttributeError:
            raise AttributeError(name)
        if callable(a) and not isinstance(a, type):
            return a
        seen = object.__getattribute__(self, "seen")

        async def op(*args):
            seen.append((name, args))
            if isinstance(a, BaseException):
                raise a
            return a
        return op


def test_annotations_are_text():
    result = "Tuple[bool, Dict]"
    assert {name: getattr(emuvettools, name).__annotations__ for name in (
        "validate", "_validate_by_path", "_validate_by_address", "_validate_by_client",
        "print_issues")} == {
        "validate": {"sim": "Union[str, Client]", "protocol": "str", "return": result},
        "_validate_by_path": {"path": "str", "protocol": "str", "return": result},
        "_validate_by_address": {"address": "str", "protocol": "str", "return": result},
        "_validate_by_client": {"c": "Client", "return": result},
        "print_issues": {"issues": "Dict"}}


async def test_clean_run():
    sim = FakeSim()
    ok, calls = await emuvettools.validate(sim, protocol="ignored")
    assert ok is True and list(calls) == ORDER
    assert all(r["issues"] == [] for r in calls.values())
    assert calls["step"]["expected_params_out"] == ["obs", "reward", "is_terminated",
                                                     "is_truncated", "info"]
    assert "is_print_result" in calls["sensor_space_info"]
    assert "is_none_allowed" in calls["init"] and "is_print_result" not in calls["init"]
    assert ("step", (1,)) in sim.seen
    assert ("set_scenario", ({"demo": {"scenario": 1}},)) in sim.seen
    assert calls["action_space_sample"]["result"] == [1]


async def step_two(a, b):
    return (1,)


async def step_none():
    return (1,)


def plain_init():
    return 5


@pytest.mark.parametrize("answers, op, issues, ok", [
    ({"get_render": AttributeError}, "get_render",
     ["Unable to call 'get_render', is it defined? (exception: get_render)"], True),
    ({"reset": AttributeError}, "reset",
     ["Unable to call 'reset', is it defined? (exception: reset)"], False),
    ({"get_scenario": None}, "get_scenario", ["Method 'get_scenario' should not return None"],
     True),
    ({"sensor_space_info": None}, "sensor_space_info",
     ["'sensor_space_info' did not return a gym space, got <class 'NoneType'>",
      "Method 'sensor_space_info' should not return None"], False),
    ({"reset": [1, {}]}, "reset", ["'reset' did not return a tuple"], False),
    ({"reset": (1, None)}, "reset", ["'reset' returned None for 'info' at position 1"], False),
    ({"reset": (None, 1, 2, None)}, "reset",
     ["'reset' returned None for 'obs' at position 0", "'reset' returned None for 'None' at "
      "position 3"], False),
    ({"step": (1, 2, 3)}, "step", [], True),
    ({"step": step_two}, "step",
     ["`step` is missing 1 argument: 'b', check your sim implementation"], False),
    ({"action_space_sample": {"a": 1}}, "step",
     ["Unable to call 'step', is it defined? (exception: 0)"], False),
    ({"reset": TarvoException("E", "boom", "trace")}, "reset",
     ["boom\n\n**Stacktrace:**\n\n```text\ntrace```"], False),
    ({"reset": RuntimeError("did not return None here")}, "reset",
     ["did not return None here"], False),
    ({"reset": TypeError("f() missing required positional argument")}, "reset",
     ["Unable to call 'reset', is it defined? (exception: f() missing required positional "
      "argument)"], False),
])
async def test_issues(answers, op, issues, ok):
    got_ok, calls = await emuvettools._validate_by_client(FakeSim(**answers))
    assert list(calls) == ORDER
    assert calls[op]["issues"] == issues
    assert got_ok is ok


async def test_init_not_awaitable_is_non_blocking():
    ok, calls = await emuvettools.validate(FakeSim(init=plain_init))
    assert ok and calls["init"]["issues"][0].startswith("Unable to call 'init'")


async def test_routes(monkeypatch, tmp_path):
    made, terminated = [], []

    def fake_make(**kw):
        made.append(kw)
        return FakeSim()

    class Handle:
        def terminate(self):
            terminated.append(1)

    async def fake_server(path, host, port, env_init, protocol):
        assert (host, env_init, protocol) == ("localhost", {}, "http")
        return Handle()
    monkeypatch.setattr(emuvettools, "client_make", fake_make)
    monkeypatch.setattr(emuvettools, "make_in_process", fake_server)
    ok, _ = await emuvettools.validate("C:\\sim\\server.py", "http")
    assert ok and made[0]["address"] == "C:\\sim\\server.py"
    assert list(made[0]) == ["run_id", "sim_id", "env_id", "address", "env_init", "protocol"]
    script = tmp_path / "server.py"
    script.write_text("")
    ok, _ = await emuvettools.validate(str(script), "http")
    assert ok and made[1]["address"].startswith("localhost:") and terminated == [1]

    def broken_make(**kw):
        raise ValueError("no client")
    monkeypatch.setattr(emuvettools, "client_make", broken_make)
    with pytest.raises(ValueError):
        await emuvettools.validate(str(script), "http")
    assert terminated == [1, 1]
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception, match=f"^Path '{tmp_path}/nothing' does not exist$"):
        await emuvettools.validate("nothing")


@pytest.mark.parametrize("failure", [None, RuntimeError("lost")])
async def test_the_address_route_disconnects_the_client_it_made(monkeypatch, failure):
    made = []

    def fake_make(**kw):
        made.append(FakeSim())
        return made[-1]

    async def broken_run(c):
        raise failure
    monkeypatch.setattr(emuvettools, "client_make", fake_make)
    if failure is not None:
        monkeypatch.setattr(emuvettools, "_validate_by_client", broken_run)
        with pytest.raises(RuntimeError, match="^lost$"):
            await emuvettools.validate("127.0.0.1:1")
    else:
        ok, _ = await emuvettools.validate("127.0.0.1:1")
        assert ok
    assert [name for name, _ in made[0].seen][-1:] == ["disconnect"]


@pytest.mark.parametrize("protocol, failure", [
    ("grpc", "gRPC channel to {address} not ready within 0 s"),
    ("http", "HTTP connection to {address} not made within 0 s"),
])
async def test_an_unreachable_address_is_named_in_the_issues(protocol, failure, refused_port):
    # A zero wait takes the path of the default 10 s one without its wait.
    address = f"127.0.0.1:{refused_port}"
    c = sim_client.Client("r", "s", "e", address, {}, protocol=protocol, timeout=0)
    ok, calls = await emuvettools.validate(c)
    assert not ok
    issue = calls["init"]["issues"][0]
    prefix = "Unable to call 'init', is it defined? (exception: "
    assert issue.startswith(prefix + failure.format(address=address))
    # every call tries to connect again and says so
    assert all(failure.format(address=address) in calls[op]["issues"][-1] for op in ORDER)
    await c.disconnect()


async def test_a_ready_client_stays_connected():
    sim = FakeSim()
    await emuvettools.validate(sim)
    assert "disconnect" not in [name for name, _ in sim.seen]


CHECK_A_SERVER = """
import asyncio, gc, sys
from tarvo_core.examples.simserve import CounterSim
from tarvo_core.networking.sim.server import GrpcServer, HttpServer
from tarvo_core.utils.emuvettools import validate

async def check(protocol):
    # On a port the system picks as the server binds (its port once it listens).
    server = (HttpServer if protocol == "http" else GrpcServer)(CounterSim, "127.0.0.1", 0)
    await server.start()
    try:
        print((await validate(f"127.0.0.1:{server.port}", protocol=protocol))[0])
    finally:
        await server.stop()

asyncio.run(check(sys.argv[1]))
gc.collect()
"""


@pytest.mark.parametrize("protocol", ["grpc", "http"])
def test_checking_a_server_leaves_nothing_open(protocol):
    import os
    import sys
    from pathlib import Path
    env = dict(os.environ, PYTHONPATH=str(Path(emuvettools.__file__).parents[2]),
               TARVO_TELEMETRY_OPT_OUT="1")
    done = run_child([sys.executable, "-W", "default", "-c", CHECK_A_SERVER, protocol], env=env)
    assert done.stdout.split() == ["True"], done.stderr[-3000:]
    assert "Unclosed" not in done.stderr, done.stderr[-3000:]


@pytest.mark.parametrize("drawn", ["free", "taken"])
async def test_validates_the_demo_simulator_by_path(drawn):
    """A drawn port that another program took before the server bound it is drawn again."""
    import contextlib
    import os
    demo = os.path.join(os.path.dirname(emuvettools.__file__), "../examples/demo/sim/server.py")
    with taken_draw(emuvettools) if drawn == "taken" else contextlib.nullcontext():
        ok, calls = await emuvettools.validate(demo)
    assert ok, {k: v["issues"] for k, v in calls.items() if v["issues"]}


def test_print_issues(caplog, capsys):
    caplog.set_level(logging.INFO)
    emuvettools.print_issues({
        "reset": {"is_blocking": True, "issues": ["a", "b"]},
        "get_render": {"is_blocking": False, "issues": ["c"]},
        "sensor_space_info": {"is_blocking": True, "issues": [], "is_print_result": True,
                              "result": "Box"},
        "action_space_sample": {"is_blocking": True, "issues": [], "result": None},
    })
    assert [r.getMessage() for r in caplog.records] == [
        "# Validation Results\n",
        "## `reset`\n", "- \u274c  a\n", "- \u274c  b\n",
        "## `get_render`\n", "- \u26a0\ufe0f  c\n",
        "## `sensor_space_info`\n", "\u2705  No issues found\n",
        "**Result:**\n\n```python\nBox\n```\n",
        "## `action_space_sample`\n", "\u2705  No issues found\n",
        "## Sample Values\n", "### Action\n", "```python", "```\n", "### Sensors\n",
        "```python", "```\n"]
    assert capsys.readouterr().out.split() == ["None", "()"]
    for bad in ([], None):
        with pytest.raises(TypeError, match="issues"):
            emuvettools.print_issues(bad)
