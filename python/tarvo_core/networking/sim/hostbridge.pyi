from abc import ABC, abstractmethod
from typing import Any, Dict, List, SupportsFloat, Tuple, Union

from gymnasium import Space
from gymnasium.envs.registration import EnvSpec as EnvSpec

class ServerTarvo(ABC):
    @abstractmethod
    async def make(self, env_id: str, env_init: Dict[str, Any]) -> Any:
        """Make the environment

        Args:
            env_id (str): Environment ID
            env_init (Dict[str, Any]): Environment Initialization

        Returns:
            EnvSpec: Environment Specification
        """
    @abstractmethod
    async def sensor_space_info(self) -> Space:
        """Get the sensor space information

        Returns:
            Space: Sensor Space in Gymnasium Specification
        """
    @abstractmethod
    async def action_space_info(self) -> Space:
        """Get the action space information

        Returns:
            Space: Action Space in Gymnasium Specification
        """
    @abstractmethod
    async def action_space_sample(self) -> Union[Any, List[Any]]:
        """Get the action space sample

        Returns:
            A list of samples
        """
    @abstractmethod
    async def reset(self) -> Tuple[Any, Dict[str, Any]]:
        """Reset the environment

        Returns:
            The observation and the info
        """
    @abstractmethod
    async def step(self, action: Any) -> Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]:
        """Step the environment

        Args:
            action: The action to take
        """
    @abstractmethod
    async def close(self) -> None:
        """Close the environment"""
    @abstractmethod
    async def set_scenario(self, scenario: Any) -> None:
        """Set the scenario"""
    @abstractmethod
    async def get_scenario(self) -> Any:
        """Get the scenario"""
    @abstractmethod
    async def get_render(self, render_mode: Any = None) -> Any:
        """Get the render

        Args:
            render_mode: The render mode
        """
    async def get_mappings(self) -> Dict[str, Any]: ...
