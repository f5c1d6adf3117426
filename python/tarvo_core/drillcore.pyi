import logging
from abc import ABC, abstractmethod
from typing import Any, Coroutine, List, Optional

from tarvo_api import APIVelmora as APIVelmora
from tarvo_core.agent import Skill as Skill
from tarvo_core.agent.agent import Agent as Agent
from tarvo_core.config.runbook import PostProcessingConfig as PostProcessingConfig
from tarvo_core.config.runbook import TrainerConfig as TrainerConfig
from tarvo_core.networking import podstraighttools as podstraighttools
from tarvo_core.networking.wirefleet import NetworkMgr as NetworkMgr
from tarvo_core.settings import TrainerMode as TrainerMode
from tarvo_core.settings import settings as settings
from tarvo_core.singletons.metricchronicle import metricchronicle as metricchronicle
from tarvo_core.singletons.telemetry import telemetry as telemetry
from tarvo_core.trainer_target_enum import TrainerTargetEnum as TrainerTargetEnum
from tarvo_core.utils import cautiontools as cautiontools
from tarvo_core.utils import debug as debug_util
from tarvo_core.utils import validate_util as validate_agent_util

logger: logging.Logger

class TrainerBase(ABC):
    """The interface all trainers implement: a concrete trainer creates the distributed environment of a run and its skill trainers, and goes through `init` first."""
    config: TrainerConfig
    _is_initialized: bool
    wirefleet: Optional[NetworkMgr]
    env_mgr: Any
    def __init__(self, config: dict = {}) -> None: ...
    async def handle_kubernetes(self, agent: Agent, train_cycles: int) -> bool:
        """Hand the whole run to a Kubernetes cluster or the hosted service; true when submitted."""
    async def init(self, agent: Agent, train_cycles: int) -> None:
        """Run the six start-up steps: system, agent, cluster, simulator, historian, trainer."""
    async def init_system(self) -> None:
        """Decide on standard output and print the banner, run and debug information."""
    async def init_simulator(self) -> None:
        """Start the run's simulators; concrete trainers override it."""
    async def init_trainer(self, trainer_custom_modules: Optional[List[Any]] = None,
                           train_cycles: int = 1) -> None:
        """Pre-checks, the environment manager and the initialised-trainer events."""
    async def init_agent(self, agent: Agent) -> Any:
        """Initialise, place, validate and order the agent; write the job in a dry run."""
    async def init_historian(self) -> None:
        """Enable the telemetry historian for the run."""
    @abstractmethod
    def train(self, agent: Agent, train_cycles: int) -> Any:
        """Start the training process of the agent."""
    @abstractmethod
    async def _train(self, agent: Agent, train_cycles: int) -> Any: ...
    @abstractmethod
    async def init_cluster(self, trainer_custom_modules: Optional[List[Any]] = None,
                           trainer_custom_dependencies: Optional[List[Any]] = None) -> Any:
        """Init Distributed Cluster."""
    @abstractmethod
    def _init_wirefleet(self, config: TrainerConfig) -> Optional[NetworkMgr]: ...
    @abstractmethod
    def _init_env_mgr(self, actor_wirefleet: Optional[NetworkMgr]) -> Any: ...
    def get_run_id(self) -> Any:
        """The run's id, as the settings hold it."""
    def print_log_line(self, header: Optional[str] = None, length: int = 80) -> None:
        """Log a ruled line of `length` characters, centring the upper-cased header."""
    def _print_run_info(self) -> None: ...
    def _print_header(self, length: int = 80) -> None: ...
    def _print_debug_info(self) -> None: ...
    @abstractmethod
    async def _create_executable_agent(self, agent: Agent, top_skill: Skill) -> Any: ...
    @abstractmethod
    def is_running(self) -> bool:
        """Whether the trainer is running. Abstract: a concrete trainer answers it.

        Returns:
            True while the trainer runs.

        Raises:
            NotImplementedError: In the base.
        """
    @abstractmethod
    def close(self) -> None:
        """Close the trainer and release what it holds.

        Abstract: a concrete trainer closes itself.

        Raises:
            NotImplementedError: In the base.
        """
    @abstractmethod
    def _handle_signal_interrupt(self, signal: int, frame: Any) -> None:
        """The SIGTERM and SIGINT handler."""
    @abstractmethod
    def postprocess(self, agent: Agent, postprocess_config: PostProcessingConfig) -> None:
        """Run the post-processing of a trained agent (recording, benchmark).

        Abstract: a concrete trainer provides it.

        Args:
            agent: The trained agent.
            postprocess_config: A ``PostProcessingConfig``.

        Raises:
            NotImplementedError: In the base.
        """
