import logging
import weakref
from typing import Any, Dict, List, Optional, Tuple

from tarvo_core.networking.deserializer import Deserializer as Deserializer
from tarvo_core.networking.serializer import Serializer as Serializer
from tarvo_core.networking.sim.client import Client as Client

logger: logging.Logger
_CONTAINER_START_CONCURRENCY: int
_CONTAINER_START_SEMAPHORE: Any
_gates: weakref.WeakKeyDictionary[Any, Any]

def _get_container_semaphore() -> Any: ...
def _published_container_host() -> str: ...
def _start_container(sim_image: str, port: int, container_name: str) -> Any: ...

class SimComponent:
    """One simulator as the simulator worker sees it: a client of the simulator at `env_init["sim_address"]`, or of one launched from the Docker image `env_init["sim_image"]`, identified by `sim_id`.

    Await `init` first. The simulator operations forward to the client, log a failure and re-raise it; before `init` they raise RuntimeError.
    """
    sim_id: str
    env_init: Dict[str, Any]
    sim_client: Optional[Client]
    def __init__(self, sim_id: str, env_init: Optional[Dict[str, Any]] = None) -> None: ...
    async def init(self) -> None:
        """Connect to the simulator (launching its container first when `sim_image` is given) and mark the component initialised.

        Raises ValueError when `env_init` names neither `sim_address` nor `sim_image`; a launched container that cannot be reached is stopped before the error is re-raised.
        """
    async def _init_sim_client(self) -> None: ...
    def get_sim_id(self) -> str:
        """The simulator id this component serves."""
    async def make(self, run_id: str, env_id: str, env_init: Dict[str, Any]) -> Dict[str, Any]:
        """Make the environment `env_id` for run `run_id` with `env_init`; returns the simulator's reply (a dict or None).

        Raises RuntimeError before `init`; a failure of the simulator is logged and re-raised.
        """
    async def reset(self) -> Tuple[Any, Dict[str, Any]]:
        """Reset the environment; returns (observation, info).

        Raises RuntimeError before `init`; a failure of the simulator is logged and re-raised.
        """
    async def step(self, action: Any) -> Tuple[Any, float, bool, bool, Dict[str, Any]]:
        """Apply `action`; returns (observation, reward, terminated, truncated, info).

        Raises RuntimeError before `init`; a failure of the simulator is logged and re-raised.
        """
    async def sensor_space_info(self) -> Any:
        """The simulator's sensor space.

        Raises RuntimeError before `init`; a failure of the simulator is logged and re-raised.
        """
    async def action_space_info(self) -> Any:
        """The simulator's action space.

        Raises RuntimeError before `init`; a failure of the simulator is logged and re-raised.
        """
    async def action_space_sample(self) -> Any:
        """A sample of the simulator's action space.

        Raises RuntimeError before `init`; a failure of the simulator is logged and re-raised.
        """
    async def set_scenario(self, scenario: Any) -> Any:
        """Hand `scenario` to the simulator; returns None.

        Raises RuntimeError before `init`; a failure of the simulator is logged and re-raised.
        """
    async def get_scenario(self) -> Any:
        """The simulator's current scenario.

        Raises RuntimeError before `init`; a failure of the simulator is logged and re-raised.
        """
    async def get_render(self) -> Any:
        """The simulator's current render.

        Raises RuntimeError before `init`; a failure of the simulator is logged and re-raised.
        """
    async def close(self) -> Any:
        """Close the client and stop the container this component launched, if any; errors are logged, not raised."""
    def get_sim_client(self) -> Optional[Client]:
        """The simulator client, or None before `init`."""
    def is_initialized(self) -> bool:
        """Whether `init` has completed."""
