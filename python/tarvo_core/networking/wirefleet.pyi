from typing import Any, Callable

from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.remote_controller.steerfleet import RemoteControllerMgr as RemoteControllerMgr
from tarvo_core.networking.remote_perceptor.sensingfleet import RemotePerceptorMgr as RemotePerceptorMgr
from tarvo_core.networking.remote_skill.remote_skill_mgr import RemoteSkillMgr as RemoteSkillMgr
from tarvo_core.networking.sim.emufleet import SimMgr as SimMgr
from tarvo_core.networking.status_enum import SimStatus as SimStatus
from tarvo_core.utils import coroutinetools as coroutinetools

class NetworkMgr:
    """Starts and stops the run's simulators and remote components through one manager per kind; `call_<manager>(method_name, ...)` runs any manager method to completion."""
    config: TrainerConfig
    emufleet: SimMgr
    remote_skill_mgr: RemoteSkillMgr
    sensingfleet: RemotePerceptorMgr
    steerfleet: RemoteControllerMgr
    def __init__(self, config: TrainerConfig) -> None: ...
    def call_emufleet(self, method_name: str, *args: Any, **kwargs: Any) -> Any:
        """Call `method_name` of the run's SimMgr with the other arguments and return its result; a coroutine method is run to completion.

        Raises ValueError when the manager has no such method.
        """
    def call_remote_skill_mgr(self, method_name: str, *args: Any, **kwargs: Any) -> Any:
        """Call `method_name` of the run's RemoteSkillMgr with the other arguments and return its result; a coroutine method is run to completion.

        Raises ValueError when the manager has no such method.
        """
    def call_sensingfleet(self, method_name: str, *args: Any, **kwargs: Any) -> Any:
        """Call `method_name` of the run's RemotePerceptorMgr with the other arguments and return its result; a coroutine method is run to completion.

        Raises ValueError when the manager has no such method.
        """
    def call_steerfleet(self, method_name: str, *args: Any, **kwargs: Any) -> Any:
        """Call `method_name` of the run's RemoteControllerMgr with the other arguments and return its result; a coroutine method is run to completion.

        Raises ValueError when the manager has no such method.
        """
    def _call_method(self, attr: Callable[..., Any], *args: Any, **kwargs: Any) -> Any: ...
    def set_status_all(self, status: SimStatus) -> None:
        """Set `status` on every resource of every manager."""
    def stop_all(self) -> None:
        """Stop every resource of every manager; every manager is tried, and the first failure is raised afterwards."""
    def stop_watchdogs(self) -> None:
        """Stop the watchdog thread of every manager; every manager is tried, and the first failure is raised afterwards."""
