"""The trainer's start-up sequence `init` with no-op concrete steps (no historian broker, log
records going to a null handler), against a Python transcription of the same six steps.

Reference: the six steps as Python methods, the log records passed as %-style arguments (the
logging module formats nothing until a handler asks), the banner padded once, one null output
kept for the process. Info is on for the trainer's logger (the package's default level for its
loggers), so both sides make their 40 records per init and the null handler drops them: the
logging module's time is about three quarters of each side, which keeps the row near 1.0
(bench/profiles/below-one.md). Before timing, both sides run with info on into a collecting
handler and the logged texts are checked equal, as are the trainers' states after init."""
import logging
import os
import sys
from abc import ABC

from benchutil import drive, logged, same
from tarvo_core import drillcore as dc
from tarvo_core.agent.agent import Agent
from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.settings import settings
from tarvo_core.singletons.metricchronicle import metricchronicle
from tarvo_core.singletons.telemetry import telemetry
from tarvo_core.trainer_target_enum import TrainerTargetEnum
from tarvo_core.utils import debug as debug_util
from tarvo_core.utils import validate_util as validate_agent_util

settings.RUN_ID = settings.RUN_ID or "bench-run"
settings.TARVO_HISTORIAN_MONIKER = None
for name in ("tarvo_core.drillcore", "tarvo_core.singletons.metricchronicle"):
    lg = logging.getLogger(name)
    lg.handlers[:] = [logging.NullHandler()]
    lg.propagate = False
# The transcription logs through the trainer's own logger (same level, filters and handler).
_log = logging.getLogger("tarvo_core.drillcore")

CONFIG = {"target": {"local": {"address": "localhost:1"}}}
BANNER = """
                                                       _
  __ _  _   _   ___   _ __ __   __  __ _  _ __    ___ | |
 / _` || | | | / _ \\ | '__|\\ \\ / / / _` || '_ \\  / _ \\| |
| (_| || |_| || (_) || |    \\ V / | (_| || | | ||  __/| |
 \\__, | \\__,_| \\___/ |_|     \\_/   \\__,_||_| |_| \\___||_|
    |_|
        """
_LINES = BANNER.split("\n")
_LONGEST = max(len(line) for line in _LINES)
BANNER_LINES = tuple(line.ljust(_LONGEST) for line in _LINES)
_devnull = None


def _null_output():
    global _devnull
    if _devnull is None or _devnull.closed:
        _devnull = open(os.devnull, "w")
    return _devnull


class _Concrete:
    async def init_cluster(self, trainer_custom_modules=None, trainer_custom_dependencies=None):
        pass

    async def init_simulator(self):
        pass

    def _init_env_mgr(self, actor_wirefleet):
        return None

    def train(self, agent, train_cycles):
        pass

    async def _train(self, agent, train_cycles):
        pass

    def _init_wirefleet(self, config):
        return None

    async def _create_executable_agent(self, agent, top_skill):
        pass

    def is_running(self):
        return False

    def close(self):
        pass

    def _handle_signal_interrupt(self, signal, frame):
        pass

    def postprocess(self, agent, postprocess_config):
        pass


class NativeTrainer(_Concrete, dc.TrainerBase):
    pass


class PyTrainerBase(ABC):
    """The six start-up steps written in Python."""

    def __init__(self, config: dict = {}):
        import signal
        self.config = TrainerConfig(**config)
        self._is_initialized = False
        self.wirefleet = None
        signal.signal(signal.SIGTERM, self._handle_signal_interrupt)
        signal.signal(signal.SIGINT, self._handle_signal_interrupt)

    async def init(self, agent, train_cycles: int):
        if self._is_initialized:
            raise RuntimeError("Trainer already initialized")
        self.print_log_line("Init System")
        await self.init_system()
        self.print_log_line("Init Agent")
        await self.init_agent(agent)
        self.print_log_line("Init Distributed Cluster")
        await self.init_cluster(agent.get_remote_loaded_modules(), agent.get_remote_dependencies())
        self.print_log_line("Init Simulator")
        await self.init_simulator()
        self.print_log_line("Init Historian")
        await self.init_historian()
        self.print_log_line("Init Trainer")
        await self.init_trainer(agent.get_remote_loaded_modules(), int(train_cycles))
        self._is_initialized = True

    async def init_system(self):
        if settings.TARVO_PRINTS_ENABLED:
            sys.stdout = sys.__stdout__
        else:
            sys.stdout = _null_output()
        self._print_header()
        self._print_run_info()
        self._print_debug_info()

    def print_log_line(self, header=None, length=80):
        if not header:
            _log.info("=" * length)
            return
        _log.info(f" {header.upper()} ".center(length, "="))

    def _print_header(self, length=80):
        for line in BANNER_LINES:
            _log.info(line.center(length))
        self.print_log_line()

    def _print_run_info(self):
        row = "%-22s : %s"
        _log.info(row, "Compiled Modules", True)
        _log.info(row, "Run ID", settings.RUN_ID)
        _log.info(row, "PID", os.getpid())
        _log.info(row, "Tarvo environment", settings.TARVO_ENV)
        _log.info("%-22s : Main=%s, Core=%s, Train=%s, CLI=%s", "Version",
                  debug_util.get_tarvo_version(), debug_util.get_tarvo_core_version(),
                  debug_util.get_tarvo_train_version(), debug_util.get_tarvo_cli_version())
        target = self.config.target
        _log.info(row, "Target", target.type)
        _log.info(row, "Sim Info", target.sim_info)
        _log.info(row, "Sim Protocol", target.protocol)
        _log.info(row, "Telemetry Enabled", not settings.TARVO_TELEMETRY_OPT_OUT)
        self.print_log_line()

    def _print_debug_info(self):
        if not self.config.flags.print_debug_info:
            return
        info = debug_util.get_debug_info()
        for key in list(info):
            _log.info("%-22s : %s", key, info[key])
        self.print_log_line()

    async def init_agent(self, agent):
        _log.info("Agent - Initializing...")
        await agent.init()
        kind = self.config.target.type
        if kind not in (TrainerTargetEnum.KUBERNETES, TrainerTargetEnum.KUBERNETES_JOB,
                        TrainerTargetEnum.TARVO):
            self.config.active_working_directory = (
                self.config.active_working_directory + "/" + str(agent.get_id()))
        agent.set_active_directory(self.config.active_working_directory)
        is_valid, errors = await validate_agent_util.validate_agent(agent)
        if not is_valid:
            _log.error("Agent is not valid, cannot train, received the following errors: ")
            for e in errors:
                _log.error(f"- {e}")
            raise RuntimeError("Agent is not valid, cannot train")
        _log.info("Agent - Running PreChecks")
        _log.info("- Validate Agent: OK")
        _log.info("- Agent Dependency Graph: OK")
        agent.build_graph()
        agent.get_training_order()
        _log.info("- Training Order: OK")
        _log.info("Agent Loaded")
        _log.info(agent)

    async def init_trainer(self, trainer_custom_modules=None, train_cycles=1):
        if self._is_initialized:
            raise RuntimeError("Trainer already initialized")
        _log.info("Trainer: Initializing")
        _log.info("- Performing PreChecks")
        if train_cycles <= 0:
            _log.info("    - Train Iters > 0: NOK")
            raise Exception(
                f"Not training any skills as the number of training cycles is {train_cycles}.")
        _log.info("    - Train Iters > 0: OK")
        _log.info("- Loading Trainer System")
        _log.info(f"    - Core Trainer: OK (target: '{self.config.target.type!s}')")
        self.env_mgr = self._init_env_mgr(self.wirefleet)
        _log.info("    - Env Manager: OK")
        telemetry.track("trainer_initialized", {"target": self.config.target.type,
                                                "debug": debug_util.get_debug_info()})
        metricchronicle.sink(category="trainer", category_sub="initialized",
                             data={"target": self.config.target.type})
        _log.info("Trainer: initialized")

    async def init_historian(self):
        settings._enable_historian()
        moniker = settings.TARVO_HISTORIAN_MONIKER
        metricchronicle.enable(run_id=settings.RUN_ID, moniker_mqtt=moniker,
                               topic=settings.TARVO_HISTORIAN_TOPIC, source="sdk-trainer")
        if moniker is None:
            _log.warning("To enable the historian, set TARVO_HISTORIAN_MONIKER (a setting of "
                         "tarvo_core.settings, or the environment variable) to the URL of its "
                         "MQTT broker; `tarvo historian start` starts one")


class PyTrainer(_Concrete, PyTrainerBase):
    pass


def _runner(cls):
    import signal
    saved = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    trainer = cls(CONFIG)
    for s, h in saved.items():
        signal.signal(s, h)
    agent = Agent("bench-agent", ["s1", "s2"])
    base_dir = trainer.config.active_working_directory

    def run():
        trainer._is_initialized = False
        trainer.config.active_working_directory = base_dir
        drive(trainer.init(agent, 10))
    run.trainer = trainer
    return run


def _checked(ours, ref):
    """Both sides' log lines with info on, and the trainers' states after init, equal."""
    level = _log.level
    _log.setLevel(logging.INFO)
    try:
        texts = logged(_log, ours)
        assert len(texts) > 20 and same(texts, logged(_log, ref)), "the logged texts differ"
    finally:
        _log.setLevel(level)
    ours(), ref()
    for name in ("_is_initialized", "env_mgr"):
        assert same(getattr(ours.trainer, name), getattr(ref.trainer, name)), name
    assert same(ours.trainer.config.model_dump(), ref.trainer.config.model_dump())
    return ours, ref


CASES = [
    ("drillcore: init, six no-op steps", *_checked(_runner(NativeTrainer), _runner(PyTrainer))),
]
