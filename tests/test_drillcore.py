"""Trainer base: construction, start-up sequence, console, agent and trainer steps, historian
and run submission."""
import asyncio
import inspect
import logging
import os
import signal
import stat
import sys

import pytest

from tarvo_core import drillcore as dc
from tarvo_core.agent.agent import Agent
from tarvo_core.config.runbook import TrainerConfig, TrainerJobConfig
from tarvo_core.settings import settings
from tarvo_core.trainer_target_enum import TrainerTargetEnum
from testkit import type_msg

LOGGER = "tarvo_core.drillcore"
ABSTRACT = {"train", "_train", "init_cluster", "_init_wirefleet", "_init_env_mgr",
            "_create_executable_agent", "is_running", "close", "_handle_signal_interrupt",
            "postprocess"}


@pytest.fixture(autouse=True)
def keep_process_state(monkeypatch):
    """Signal handlers and sys.stdout as they were before each test."""
    handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    stdout = sys.stdout
    monkeypatch.setattr(settings, "TARVO_PRINTS_ENABLED", True)
    monkeypatch.setattr(settings, "RUN_ID", "run-1")
    yield
    sys.stdout = stdout
    for s, h in handlers.items():
        signal.signal(s, h)


class Trainer(dc.TrainerBase):
    """Implements the abstract contract and records what the sequence asks of it."""

    def __init__(self, config=None, **kw):
        super().__init__(config if config is not None else {})
        self.calls = []
        self.signals = []

    def train(self, agent, train_cycles):
        pass

    async def _train(self, agent, train_cycles):
        pass

    async def init_cluster(self, trainer_custom_modules=None, trainer_custom_dependencies=None):
        self.calls.append(("init_cluster", trainer_custom_modules, trainer_custom_dependencies))

    async def init_simulator(self):
        self.calls.append(("init_simulator",))

    def _init_wirefleet(self, config):
        return None

    def _init_env_mgr(self, actor_wirefleet):
        self.calls.append(("_init_env_mgr", actor_wirefleet))
        return "env"

    async def _create_executable_agent(self, agent, top_skill):
        pass

    def is_running(self):
        return False

    def close(self):
        pass

    def _handle_signal_interrupt(self, signal, frame):
        self.signals.append((signal, frame))

    def postprocess(self, agent, postprocess_config):
        pass

    async def _close(self):
        self.calls.append(("_close",))
        return "closed"


class CountingAgent(Agent):
    def __init__(self, name="a1", **kw):
        super().__init__(name, **kw)
        self.asked = []

    def get_remote_loaded_modules(self):
        self.asked.append("modules")
        return ["m"]

    def get_remote_dependencies(self):
        self.asked.append("dependencies")
        return ["d"]


def local(**extra):
    return {"target": {"local": {"address": "localhost:1"}}, **extra}


@pytest.fixture
def quiet(monkeypatch):
    """No historian connection and no telemetry sink during the sequence."""
    sunk, enabled, tracked = [], [], []
    monkeypatch.setattr(dc, "metricchronicle", type("H", (), {
        "sink": staticmethod(lambda **kw: sunk.append(kw)),
        "enable": staticmethod(lambda **kw: enabled.append(kw))})())
    monkeypatch.setattr(dc, "telemetry", type("T", (), {
        "track": staticmethod(lambda e, d: tracked.append((e, d)))})())
    return sunk, enabled, tracked


# ---- class and constructor --------------------------------------------------------------------

def test_class_shape():
    assert dc.TrainerBase.__mro__[1].__name__ == "ABC"
    assert dc.TrainerBase.__abstractmethods__ == ABSTRACT
    with pytest.raises(TypeError):
        dc.TrainerBase()
    for name in ("init", "init_system", "init_simulator", "init_trainer", "init_agent",
                 "init_historian", "handle_kubernetes", "_train", "init_cluster",
                 "_create_executable_agent"):
        assert inspect.iscoroutinefunction(getattr(dc.TrainerBase, name)), name
    assert str(inspect.signature(dc.TrainerBase.print_log_line)) == \
        "(self, header=None, length=80)"
    assert "env_mgr" in dc.TrainerBase.__annotations__


def test_constructor_defaults_and_config_copy():
    t = Trainer()
    assert t.config == TrainerConfig()
    assert t._is_initialized is False and t.wirefleet is None
    with pytest.raises(AttributeError):
        t.env_mgr
    given = local(extra_key=1)
    t = Trainer(given)
    assert given == local(extra_key=1)
    for s in (signal.SIGINT, signal.SIGTERM):
        handler = signal.getsignal(s)
        assert handler.__self__ is t and handler.__func__ is Trainer._handle_signal_interrupt


@pytest.mark.parametrize("config, error", [
    (None, type_msg("config", "dict", "NoneType")),
    ([], type_msg("config", "dict", "list")),
])
def test_constructor_refuses_non_dict(config, error):
    before = signal.getsignal(signal.SIGINT)
    with pytest.raises(TypeError) as e:
        dc.TrainerBase.__init__(Trainer.__new__(Trainer), config)
    assert str(e.value) == error
    assert signal.getsignal(signal.SIGINT) is before


def test_constructor_refuses_bad_entries_without_registering():
    before = signal.getsignal(signal.SIGTERM)
    with pytest.raises(TypeError):
        Trainer({1: "x"})
    with pytest.raises(Exception) as e:
        Trainer({"active_working_directory": object()})
    assert type(e.value).__name__ == "ValidationError"
    assert signal.getsignal(signal.SIGTERM) is before


def test_latest_trainer_takes_the_signals():
    first, second = Trainer(), Trainer()
    os.kill(os.getpid(), signal.SIGINT)
    os.kill(os.getpid(), signal.SIGTERM)
    assert first.signals == []
    assert [s for s, _ in second.signals] == [signal.SIGINT, signal.SIGTERM]
    assert all(inspect.isframe(f) for _, f in second.signals)


async def test_abstract_bodies_raise_their_messages():
    t = Trainer()
    for name, args in [("train", (None, 1)), ("_init_wirefleet", (None,)),
                       ("_init_env_mgr", (None,)), ("is_running", ()), ("close", ()),
                       ("_handle_signal_interrupt", (2, None)), ("postprocess", (None, None))]:
        with pytest.raises(NotImplementedError, match=f"^{name} not implemented but is required$"):
            getattr(dc.TrainerBase, name)(t, *args)
    for name, args in [("_train", (None, 1)), ("init_cluster", ([], None)),
                       ("_create_executable_agent", (None, None)), ("init_simulator", ())]:
        awaitable = getattr(dc.TrainerBase, name)(t, *args)
        with pytest.raises(NotImplementedError, match=f"^{name} not implemented but is required$"):
            await awaitable
    with pytest.raises(TypeError, match="trainer_custom_modules"):
        dc.TrainerBase.init_cluster(t, ())


# ---- start-up sequence ------------------------------------------------------------------------

async def test_init_runs_six_steps_in_order(log_lines, quiet):
    lines = log_lines(LOGGER)
    t = Trainer(local())
    agent = CountingAgent()
    seen = []
    orig = t.init_trainer

    async def init_trainer(modules, cycles):
        seen.append((modules, cycles))
        await orig(modules, cycles)
        return "ignored"
    t.init_trainer = init_trainer
    assert await t.init(agent, 2.9) is None
    assert t._is_initialized is True
    titles = [l.strip("= ") for l in lines() if l.startswith("=") and l.strip("= ")]
    assert titles == ["INIT SYSTEM", "INIT AGENT", "INIT DISTRIBUTED CLUSTER", "INIT SIMULATOR",
                      "INIT HISTORIAN", "INIT TRAINER"]
    assert agent.asked == ["modules", "dependencies", "modules"]
    assert seen == [(["m"], 2)] and type(seen[0][1]) is int
    assert t.calls[:2] == [("init_cluster", ["m"], ["d"]), ("init_simulator",)]
    count = len(lines())
    with pytest.raises(RuntimeError, match="^Trainer already initialized$"):
        await t.init(agent, 1)
    assert len(lines()) == count


@pytest.mark.parametrize("cycles", ["3", None])
def test_init_checks_cycles_at_the_call(cycles, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(TypeError, match="train_cycles"):
        Trainer().init(Agent(), cycles)
    assert lines() == []


async def test_init_stops_at_the_base_simulator_step(log_lines, quiet):
    class NoSim(Trainer):
        init_simulator = dc.TrainerBase.init_simulator
    lines = log_lines(LOGGER)
    t = NoSim(local())
    with pytest.raises(NotImplementedError, match="^init_simulator not implemented but is required$"):
        await t.init(Agent(), 1)
    titles = [l.strip("= ") for l in lines() if l.startswith("=") and l.strip("= ")]
    assert titles[-1] == "INIT SIMULATOR" and "INIT HISTORIAN" not in titles
    assert t._is_initialized is False


async def test_step_returning_a_non_awaitable_fails_init(quiet):
    t = Trainer(local())
    t.init_simulator = lambda: 5
    with pytest.raises(TypeError):
        await t.init(Agent(), 1)
    assert t._is_initialized is False


# ---- console ----------------------------------------------------------------------------------

@pytest.mark.parametrize("header, length, expected", [
    (None, 80, "=" * 80),
    ("", 80, "=" * 80),
    ("Init System", 80, "=" * 33 + " INIT SYSTEM " + "=" * 34),
    ("a", 81, "=" * 39 + " A " + "=" * 39),
    ("ab", 81, "=" * 39 + " AB " + "=" * 38),
    ("straße", 20, "=====" + " STRASSE " + "======"),
    ("x" * 78, 80, " " + "X" * 78 + " "),
    (None, 0, ""),
    (None, -4, ""),
    (None, 3.7, "==="),
])
def test_print_log_line(header, length, expected, log_lines):
    lines = log_lines(LOGGER)
    Trainer().print_log_line(header, length)
    assert lines("INFO") == [expected]


@pytest.mark.parametrize("args, error", [
    ((5,), type_msg("header", "str", "int")),
    ((None, "x"), type_msg("length", "int", "str")),
])
def test_print_log_line_refuses(args, error, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(TypeError) as e:
        Trainer().print_log_line(*args)
    assert str(e.value).startswith(error)
    assert lines() == []


def test_print_log_line_refuses_str_subclass():
    class S(str):
        pass
    with pytest.raises(TypeError, match="header"):
        Trainer().print_log_line(S("x"))


def test_header_banner_width(log_lines):
    lines = log_lines(LOGGER)
    Trainer()._print_header(100)
    out = lines()
    assert len(out) == 9
    assert all(len(l) == 100 for l in out[:-1])
    assert out[0].strip() == "" and out[-2].strip() == ""
    assert out[-1] == "=" * 80
    margins = {len(l) - len(l.lstrip(" ")) for l in out[1:-2] if l.strip()}
    assert len({len(l) for l in out[:-1]}) == 1 and len(margins) >= 1


@pytest.mark.parametrize("opt_out, shown", [(True, "False"), (False, "True")])
def test_run_info_rows(opt_out, shown, monkeypatch, log_lines):
    lines = log_lines(LOGGER)
    run_id = object()
    monkeypatch.setattr(settings, "RUN_ID", run_id)
    monkeypatch.setattr(settings, "TARVO_TELEMETRY_OPT_OUT", opt_out)
    monkeypatch.setattr(dc, "debug_util", type("D", (), {
        "get_tarvo_version": staticmethod(lambda: "1"),
        "get_tarvo_core_version": staticmethod(lambda: "2"),
        "get_tarvo_train_version": staticmethod(lambda: None),
        "get_tarvo_cli_version": staticmethod(lambda: 4)})())
    t = Trainer({"target": {"docker": {}}})
    assert t.get_run_id() is run_id
    t._print_run_info()
    rows = dict(l.split(" : ", 1) for l in lines()[:-1])
    assert rows["Run ID                "] == str(run_id)
    assert rows["PID                   "] == str(os.getpid())
    assert rows["Version               "] == "Main=1, Core=2, Train=None, CLI=4"
    assert rows["Target                "] == str(TrainerTargetEnum.DOCKER)
    assert rows["Sim Info              "] == "None"
    assert rows["Telemetry Enabled     "] == shown
    assert len(lines()) == 10 and lines()[-1] == "=" * 80


def test_run_info_stops_at_a_missing_target(log_lines):
    lines = log_lines(LOGGER)
    t = Trainer()
    t.config.target.local = None
    with pytest.raises(Exception, match="No compute type specified"):
        t._print_run_info()
    assert len(lines()) == 5


@pytest.mark.parametrize("enabled, info, expected", [
    (False, {"k": "v"}, []),
    (True, {}, ["=" * 80]),
    (True, {"k": 1, "a-key-longer-than-22-chars": None},
     ["k" + " " * 21 + " : 1", "a-key-longer-than-22-chars : None", "=" * 80]),
])
def test_debug_info(enabled, info, expected, monkeypatch, log_lines):
    lines = log_lines(LOGGER)
    monkeypatch.setattr(dc, "debug_util", type("D", (), {
        "get_debug_info": staticmethod(lambda: info)})())
    t = Trainer()
    t.config.flags.print_debug_info = enabled
    t._print_debug_info()
    assert lines() == expected


async def test_init_system_standard_output(monkeypatch):
    t = Trainer(local())
    monkeypatch.setattr(settings, "TARVO_PRINTS_ENABLED", False)
    await t.init_system()
    first = sys.stdout
    assert first.name == os.devnull and not first.closed
    await t.init_system()
    assert sys.stdout is first  # one null-device handle per process
    monkeypatch.setattr(settings, "TARVO_PRINTS_ENABLED", True)
    await t.init_system()
    assert sys.stdout is sys.__stdout__


class Shown:
    """A value that records each time its text form is taken."""

    def __init__(self, seen, name):
        self.seen, self.name = seen, name

    def __str__(self):
        self.seen.append(("str", self.name))
        return self.name


@pytest.fixture
def traced(monkeypatch):
    """Settings and debug getters that record their calls and text forms, in order."""
    seen = []
    monkeypatch.setattr(settings, "RUN_ID", Shown(seen, "run"))
    monkeypatch.setattr(settings, "TARVO_ENV", Shown(seen, "env"))

    def getter(name, value=None):
        return staticmethod(lambda: seen.append(name) or Shown(seen, value or name))

    monkeypatch.setattr(dc, "debug_util", type("D", (), {
        "get_tarvo_version": getter("main"), "get_tarvo_core_version": getter("core"),
        "get_tarvo_train_version": getter("train"), "get_tarvo_cli_version": getter("cli"),
        "get_debug_info": staticmethod(lambda: seen.append("debug") or {"k": Shown(seen, "v")}),
    })())
    return seen


async def test_console_with_info_off_formats_nothing(traced, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    t = Trainer(local())
    t.config.flags.print_debug_info = True
    await t.init_system()
    t.print_log_line("Title", 100)
    # The values are still computed, in order; none is turned into text.
    assert traced == ["main", "core", "train", "cli", "debug"]
    assert [r for r in caplog.records if r.name == LOGGER] == []
    t.config.target.local = None
    with pytest.raises(Exception, match="No compute type specified"):
        t._print_run_info()


TRACED_WITH_INFO_ON = [("str", "run"), ("str", "env"), "main", "core", "train", "cli",
                       ("str", "main"), ("str", "core"), ("str", "train"), ("str", "cli"),
                       "debug", ("str", "v")]


@pytest.mark.parametrize("before, after, logged", [
    (logging.WARNING, logging.INFO, ["Version", "Target", "Sim Info", "Sim Protocol",
                                     "Telemetry Enabled", "=" * 80]),
    (logging.INFO, logging.WARNING, ["Compiled Modules", "Run ID", "PID", "Tarvo environment"]),
])
def test_run_info_follows_a_level_changed_while_the_table_is_built(before, after, logged,
                                                                    caplog, monkeypatch):
    caplog.set_level(before, logger=LOGGER)
    monkeypatch.setattr(dc, "debug_util", type("D", (), {
        "get_tarvo_version": staticmethod(lambda: caplog.set_level(after, logger=LOGGER)),
        "get_tarvo_core_version": staticmethod(lambda: 2),
        "get_tarvo_train_version": staticmethod(lambda: 3),
        "get_tarvo_cli_version": staticmethod(lambda: 4)})())
    Trainer(local())._print_run_info()
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert [l.split(" : ")[0].rstrip() for l in lines] == logged


class Recorder:
    """A stand-in logger with nothing but info."""

    def __init__(self):
        self.lines = []

    def info(self, text):
        self.lines.append(text)


class LoudLogger(logging.Logger):
    def info(self, msg, *args, **kw):
        self.lines.append(msg)


def loud_logger():
    logger = LoudLogger(LOGGER + ".loud")
    logger.setLevel(logging.ERROR)
    logger.lines = []
    return logger


@pytest.mark.parametrize("make", [Recorder, loud_logger], ids=["recorder", "logger-subclass"])
async def test_console_lines_reach_every_other_logger(make, traced, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger=LOGGER)
    t = Trainer(local())
    t.config.flags.print_debug_info = True
    await t.init_system()
    t.print_log_line("Title", 100)
    expected = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert len(expected) == 9 + 10 + 2 + 1 and "Run ID                 : run" in expected
    assert traced == TRACED_WITH_INFO_ON
    traced.clear()
    caplog.set_level(logging.WARNING, logger=LOGGER)
    other = make()
    monkeypatch.setattr(dc, "logger", other)
    await t.init_system()
    t.print_log_line("Title", 100)
    assert other.lines == expected
    assert traced == TRACED_WITH_INFO_ON


def test_console_widths_that_cannot_be_formatted_fail_with_info_off(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    for call in (lambda t: t.print_log_line(None, 10**30), lambda t: t.print_log_line("x", 10**30),
                 lambda t: t._print_header(10**30)):
        with pytest.raises(OverflowError):
            call(Trainer())


# ---- agent step -------------------------------------------------------------------------------

class IdAgent(Agent):
    def __init__(self, agent_id):
        super().__init__("x")
        self.agent_id = agent_id
        self.id_calls = 0

    def get_id(self):
        self.id_calls += 1
        return self.agent_id


@pytest.mark.parametrize("target, directory, agent_id, expected", [
    ({"docker": {}}, "/tmp/w", "a1", "/tmp/w/a1"),
    ({"docker": {}}, "/tmp/w/", "a1", "/tmp/w//a1"),
    ({"local": {}}, "/tmp/w", 7, "/tmp/w/7"),
    ({"kubernetes": {}}, "/tmp/w", "a1", "/tmp/w"),
    ({"kubernetes_job": {}}, "/tmp/w", "a1", "/tmp/w"),
    ({"tarvo": {}}, "/tmp/w", "a1", "/tmp/w"),
])
async def test_agent_working_directory(target, directory, agent_id, expected, monkeypatch):
    async def valid(agent):
        return True, []
    monkeypatch.setattr(dc, "validate_agent_util", type("V", (), {
        "validate_agent": staticmethod(valid)}))
    t = Trainer({"target": target, "active_working_directory": directory})
    agent = IdAgent(agent_id)
    assert await t.init_agent(agent) is None
    assert t.config.active_working_directory == expected
    assert agent.active_directory == expected
    assert agent.id_calls == (0 if expected == directory else 1)


async def test_agent_directory_appended_on_each_run():
    t = Trainer({"target": {"local": {}}, "active_working_directory": "/tmp/w"})
    await t.init_agent(Agent("a"))
    await t.init_agent(Agent("a"))
    assert t.config.active_working_directory == "/tmp/w/a/a"


def errors_gen():
    yield "bad"
    yield 3


@pytest.mark.parametrize("errors, logged", [
    (["e1", "e2"], ["- e1", "- e2"]),
    ([], []),
    (("t1",), ["- t1"]),
    (errors_gen(), ["- bad", "- 3"]),
])
async def test_invalid_agent_is_refused(errors, logged, monkeypatch, log_lines):
    lines = log_lines(LOGGER)

    async def invalid(agent):
        return False, errors
    monkeypatch.setattr(dc, "validate_agent_util", type("V", (), {
        "validate_agent": staticmethod(invalid)}))
    agent = Agent("a")
    agent.build_graph = lambda: pytest.fail("graph built for an invalid agent")
    with pytest.raises(RuntimeError, match="^Agent is not valid, cannot train$"):
        await Trainer(local()).init_agent(agent)
    assert lines("ERROR") == [
        "Agent is not valid, cannot train, received the following errors: "] + logged
    assert "Agent - Running PreChecks" not in lines()


@pytest.mark.parametrize("outcome, error", [
    ((True,), ValueError), ((True, [], 1), ValueError), (None, TypeError)])
async def test_validation_result_must_be_a_pair(outcome, error, monkeypatch):
    async def odd(agent):
        return outcome
    monkeypatch.setattr(dc, "validate_agent_util", type("V", (), {
        "validate_agent": staticmethod(odd)}))
    with pytest.raises(error):
        await Trainer(local()).init_agent(Agent("a"))


async def test_training_order_failure(capsys, log_lines):
    lines = log_lines(LOGGER)
    agent = Agent("a")

    def no_order():
        raise ValueError("cycle")
    agent.get_training_order = no_order
    with pytest.raises(Exception) as e:
        await Trainer(local()).init_agent(agent)
    assert type(e.value) is Exception
    assert str(e.value) == "Could not get the training order: cycle"
    assert isinstance(e.value.__context__, ValueError)
    assert "ValueError: cycle" in capsys.readouterr().out
    assert lines("ERROR") == ["- Training Order: NOK (cycle)"]
    assert "- Training Order: OK" not in lines()


async def test_training_order_lets_keyboard_interrupt_through():
    agent = Agent("a")

    def stop():
        raise KeyboardInterrupt
    agent.get_training_order = stop
    with pytest.raises(KeyboardInterrupt):
        await Trainer(local()).init_agent(agent)


async def test_agent_loaded_without_dry_run(log_lines):
    lines = log_lines(LOGGER)
    assert await Trainer(local()).init_agent(Agent("a")) is None
    assert lines()[-2:] == ["Agent Loaded", "Agent(a)"]


def dry_trainer(out_dir, name="output.json"):
    t = Trainer(local())
    t.config.flags.dry_run_enabled = True
    t.config.flags.dry_run_output_dir = str(out_dir)
    t.config.flags.dry_run_output_file = name
    return t


async def test_dry_run_writes_the_job(tmp_path, log_lines):
    lines = log_lines(LOGGER)
    out = tmp_path / "a" / "b"
    t = dry_trainer(out)
    agent = Agent("a", ["s"])
    assert await t.init_agent(agent) == "closed"
    assert t.calls.count(("_close",)) == 1
    path = out / "output.json"
    data = path.read_bytes()
    assert b"\n" not in data
    job = TrainerJobConfig.model_validate_json(data)
    assert job.agent == agent.to_json() and job.flags.dry_run_enabled is False
    assert f"- Dry Run Enabled, Skipping Training, sinking it to {out}/output.json" in lines()
    assert "Agent Loaded" not in lines()
    for d in (out, out.parent):
        assert stat.S_IMODE(d.stat().st_mode) & 0o077 == 0
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert [p.name for p in out.iterdir()] == ["output.json"]


async def test_dry_run_replaces_a_file_and_never_follows_a_link(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    out = tmp_path / "out"
    out.mkdir()
    (out / "output.json").symlink_to(victim)
    await dry_trainer(out).init_agent(Agent("a"))
    assert victim.read_text() == "keep me"
    assert not (out / "output.json").is_symlink()
    first = (out / "output.json").read_text()
    await dry_trainer(out).init_agent(Agent("a"))
    assert (out / "output.json").read_text() == first


async def test_dry_run_failure_leaves_no_temporary(tmp_path):
    out = tmp_path / "out"
    (out / "output.json").mkdir(parents=True)  # a directory at the path: rename fails
    t = dry_trainer(out)
    with pytest.raises(OSError):
        await t.init_agent(Agent("a"))
    assert [p.name for p in out.iterdir()] == ["output.json"]
    assert ("_close",) not in t.calls


# ---- trainer step -----------------------------------------------------------------------------

@pytest.mark.parametrize("cycles, message", [
    (0, "Not training any skills as the number of training cycles is 0."),
    (-2, "Not training any skills as the number of training cycles is -2."),
])
async def test_trainer_refuses_no_cycles(cycles, message, log_lines, quiet):
    lines = log_lines(LOGGER)
    t = Trainer(local())
    with pytest.raises(Exception) as e:
        await t.init_trainer(None, cycles)
    assert type(e.value) is Exception and str(e.value) == message
    assert lines() == ["Trainer: Initializing", "- Performing PreChecks",
                       "    - Train Iters > 0: NOK"]
    assert t.calls == [] and quiet[2] == []


async def test_trainer_step(log_lines, quiet, monkeypatch):
    sunk, _, tracked = quiet
    lines = log_lines(LOGGER)
    info = {"k": "v"}
    monkeypatch.setattr(dc, "debug_util", type("D", (), {
        "get_debug_info": staticmethod(lambda: info)})())
    t = Trainer(local())
    t.wirefleet = "fleet"
    t._init_env_mgr = lambda w: t.calls.append(("_init_env_mgr", w))
    assert await t.init_trainer(None, 2.5) is None
    assert lines() == [
        "Trainer: Initializing", "- Performing PreChecks", "    - Train Iters > 0: OK",
        "- Loading Trainer System",
        "    - Core Trainer: OK (target: '" + str(TrainerTargetEnum.LOCAL) + "')",
        "    - Env Manager: OK", "Trainer: initialized"]
    assert t.calls == [("_init_env_mgr", "fleet")] and t.env_mgr is None
    assert tracked == [("trainer_initialized", {"target": TrainerTargetEnum.LOCAL, "debug": info})]
    assert list(tracked[0][1]) == ["target", "debug"] and tracked[0][1]["debug"] is info
    assert sunk == [{"category": "trainer", "category_sub": "initialized",
                     "data": {"target": TrainerTargetEnum.LOCAL}}]


@pytest.mark.parametrize("args, name", [
    (((), 1), "trainer_custom_modules"), ((None, "3"), "train_cycles")])
def test_trainer_step_checks_at_the_call(args, name, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(TypeError, match=name):
        Trainer().init_trainer(*args)
    assert lines() == []


async def test_trainer_step_guard(log_lines):
    lines = log_lines(LOGGER)
    t = Trainer(local())
    t._is_initialized = 1
    with pytest.raises(RuntimeError, match="^Trainer already initialized$"):
        await t.init_trainer()
    assert lines() == []


# ---- historian and submission -----------------------------------------------------------------

async def test_init_historian(monkeypatch, quiet):
    _, enabled, _ = quiet
    order = []
    monkeypatch.setattr(settings, "TARVO_HISTORIAN_MONIKER", "mqtt://h:1")
    monkeypatch.setattr(settings, "TARVO_HISTORIAN_TOPIC", None)
    monkeypatch.setattr(type(settings), "_enable_historian",
                        lambda self: order.append(len(enabled)))
    assert await Trainer().init_historian() is None
    assert order == [0]
    assert enabled == [{"run_id": "run-1", "moniker_mqtt": "mqtt://h:1", "topic": None,
                        "source": "sdk-trainer"}]


async def test_init_historian_without_broker():
    assert await Trainer().init_historian() is None


HISTORIAN_SETTING = (
    "To enable the historian, set TARVO_HISTORIAN_MONIKER (a setting of tarvo_core.settings, or "
    "the environment variable) to the URL of its MQTT broker; `tarvo historian start` starts one")


@pytest.mark.parametrize("moniker", [None, "mqtt://127.0.0.1:1"])
async def test_a_trainer_without_a_broker_names_the_setting(monkeypatch, quiet, caplog, moniker):
    monkeypatch.setattr(settings, "TARVO_HISTORIAN_MONIKER", moniker)
    monkeypatch.setattr(type(settings), "_enable_historian", lambda self: None)
    with caplog.at_level("WARNING"):
        assert await Trainer().init_historian() is None
    shown = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert shown == ([HISTORIAN_SETTING] if moniker is None else [])


async def test_the_historians_own_warning_stays_as_it_is(monkeypatch, caplog):
    monkeypatch.setattr(settings, "TARVO_HISTORIAN_MONIKER", None)
    monkeypatch.setattr(type(settings), "_enable_historian", lambda self: None)
    with caplog.at_level("WARNING"):
        assert await Trainer().init_historian() is None
    shown = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert shown[-2:] == ["Could not enable the historian as the moniker_mqtt (None) was missing",
                          HISTORIAN_SETTING]


async def test_default_settings_pass_the_historian_step(monkeypatch, caplog):
    from tarvo_core.settings import Settings
    monkeypatch.delenv("RUN_ID", raising=False)
    defaults = Settings()
    for name in ("RUN_ID", "TARVO_HISTORIAN_MONIKER", "TARVO_HISTORIAN_TOPIC"):
        monkeypatch.setattr(settings, name, getattr(defaults, name))
    assert await Trainer().init_historian() is None
    assert any(r.levelname == "WARNING" for r in caplog.records)


class FakeApi:
    made = []

    def __init__(self, base_url):
        FakeApi.made.append(base_url)
        self.jobs = self
        self.submitted = []

    async def submit_kubernetes(self, *args):
        FakeApi.submitted.append(("kubernetes", args))

    async def submit_tarvo(self, *args):
        FakeApi.submitted.append(("tarvo", args))


@pytest.fixture
def api(monkeypatch):
    FakeApi.made, FakeApi.submitted = [], []
    direct = []

    async def submit_job(*args):
        direct.append(args)
    monkeypatch.setattr(dc, "APIVelmora", FakeApi)
    monkeypatch.setattr(dc.podstraighttools, "submit_job", submit_job)
    monkeypatch.setattr(settings, "URL_API", "https://api.example")
    return direct


@pytest.mark.parametrize("target, result, submitted, made, log", [
    ({"kubernetes": {"is_dev": True}}, True, [], [],
     "Development mode enabled. Submitting the job directly - logs will only be available "
     "inside the cluster."),
    ({"kubernetes": {}}, True, ["kubernetes"], ["https://api.example/v1"],
     "Submitting the agent to remote Kubernetes cluster. Logs will be streamed to the velmora "
     "app."),
    ({"tarvo": {}}, True, ["tarvo"], ["https://api.example/v1"], "Submitting job to Tarvo"),
    ({"local": {}}, False, [], [], None),
    ({"docker": {}}, False, [], [], None),
    ({"kubernetes_job": {}}, False, [], [], None),
    ({"v2": {}}, False, [], [], None),
])
async def test_handle_kubernetes(target, result, submitted, made, log, api, log_lines):
    lines = log_lines(LOGGER)
    t = Trainer({"target": target})
    agent = Agent("a")
    assert await t.handle_kubernetes(agent, 3.0) is result
    assert [k for k, _ in FakeApi.submitted] == submitted
    assert FakeApi.made == made
    assert lines() == ([log] if log else [])
    for _, args in FakeApi.submitted:
        assert args[0] is t.config and args[1] is agent and args[2] == 3 and type(args[2]) is int
    if target.get("kubernetes", {}).get("is_dev"):
        assert api == [(t.config, agent, 3)]


async def test_handle_kubernetes_errors(api, monkeypatch, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(TypeError, match="train_cycles"):
        Trainer({"target": {"tarvo": {}}}).handle_kubernetes(Agent(), "3")
    assert lines() == []

    async def boom(self, *args):
        raise RuntimeError("refused")
    monkeypatch.setattr(FakeApi, "submit_kubernetes", boom)
    with pytest.raises(RuntimeError, match="refused"):
        await Trainer({"target": {"kubernetes": {}}}).handle_kubernetes(Agent(), 1)


def test_module_surface():
    for name in ("settings", "TrainerMode", "telemetry", "TrainerTargetEnum",
                 "validate_agent_util", "debug_util", "APIVelmora", "Agent", "logger",
                 "NetworkMgr", "Skill", "cautiontools", "podstraighttools", "metricchronicle"):
        assert hasattr(dc, name), name
    assert asyncio.iscoroutinefunction(dc.TrainerBase.init)
