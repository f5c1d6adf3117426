from types import ModuleType
from typing import Any, List, Optional

from tarvo_core.agent.skill.abilitytutor import SkillTeacher as SkillTeacher
from tarvo_core.networking import RemoteSkillServerTarvo as RemoteSkillServerTarvo
from tarvo_core.utils import addonkit as addonkit

class ServerImpl(RemoteSkillServerTarvo):
    """Serves a skill-teacher plugin loaded from a URL: `make` loads it, installs its
    dependencies and creates the instance the teacher operations are forwarded to.
    """
    remote_url: Optional[str]
    impl_cls_module: Optional[ModuleType]
    impl_cls: Optional[type]
    deps: Optional[List[str]]
    impl_cls_instance: Any
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Create an empty server implementation; any arguments are ignored."""
    async def make(self, remote_url: str) -> None:
        """Load the plugin at `remote_url`, install its dependencies and create its instance."""
    async def reset(self) -> None:
        """Replace the instance by a fresh one of the loaded class."""
    async def close(self) -> None:
        """Drop the instance; the loaded plugin stays known."""
    async def filtered_sensor_space(self) -> Any:
        """The sensor space the teacher keeps of the full one.

        Forwarded to the plugin instance's operation of the same name; awaits and returns its result.
        """
    async def compute_action_mask(self, transformed_sensors: Any, action: Any) -> Any:
        """The action mask for `transformed_sensors` after `action`.

        Forwarded to the plugin instance's operation of the same name; awaits and returns its result.
        """
    async def compute_reward(self, transformed_sensors: Any, action: Any, sim_reward: Any) -> Any:
        """The teacher's reward for `transformed_sensors` and `action`, given the simulator's `sim_reward`.

        Forwarded to the plugin instance's operation of the same name; awaits and returns its result.
        """
    async def compute_success_criteria(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the teacher's success criteria hold for `transformed_sensors` after `action`.

        Forwarded to the plugin instance's operation of the same name; awaits and returns its result.
        """
    async def compute_termination(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the episode ends for `transformed_sensors` after `action`.

        Forwarded to the plugin instance's operation of the same name; awaits and returns its result.
        """
    async def transform_sensors(self, sensors: Any, action: Any) -> Any:
        """The skill's view of the simulator's `sensors` after `action`.

        Forwarded to the plugin instance's operation of the same name; awaits and returns its result.
        """
    async def transform_action(self, transfromed_sensored: Any, action: Any) -> Any:
        """The simulator's action for the skill's `action`, given the transformed sensors.

        Forwarded to the plugin instance's operation of the same name; awaits and returns its result.
        """
