import logging
from typing import Any, Dict, Optional, Type

from tarvo_core.agent.skill.abilitytutor import SkillTeacher
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.networking.config.abilityrunframe import SkillProcessorContext as SkillProcessorContext
from tarvo_core.networking.streamhub import EventBase as EventBase
from tarvo_core.networking.streamhub import EventMessage as EventMessage

logger: logging.Logger

class EventSkillProcessor(EventBase):
    """Stream worker of a skill: serves the skill requests read from `input_topic` with one skill processor component (of `skill_processor_component_cls`, built from `context`) per unique id, and publishes each reply to `output_topic`.

    "reset" and "step" go to the component of the message's unique id; "update_model", "set_action_space", "set_sensor_space" and "set_sensors" apply to every component. Await `init` before `start`.
    """
    context: SkillProcessorContext
    skill_processor_component_cls: Type[Any]
    skill_processors: Dict[str, Any]
    assigned_sim_id: Optional[str]
    def __init__(self, context: SkillProcessorContext, skill_processor_component_cls: Type[Any],
                 redis_url: str = "redis://localhost:6379",
                 input_topic: str = "tarvo.skill.input",
                 output_topic: str = "tarvo.skill.output",
                 consumer_group: str = "tarvo-skill-consumer-group",
                 consumer_name: Optional[str] = None, processor_idle_timeout: int = 300,
                 max_in_flight_messages: int = 256,
                 assigned_sim_id: Optional[str] = None) -> None: ...
    def _get_processing_lock(self, unique_id: str) -> Any: ...
    async def _try_begin_processing(self) -> bool: ...
    async def _end_processing(self) -> None: ...
    async def init(self) -> None:
        """Mark the worker initialised; the guarded operations refuse to run before it."""
    async def _get_or_create_skill_processor(self, unique_id: str) -> Any: ...
    async def _rebuild_shared_observation_schema_bundle(self) -> Any: ...
    async def _sync_shared_observation_schema_bundle(self) -> Any: ...
    async def process_message(self, message: EventMessage) -> Optional[Dict[str, Any]]:
        """Dispatch one request by its "type" and return the reply to publish.

        Messages without a type, or read before `init`, give None (no reply). While a model update is in progress, per-unit requests get a refusal reply; a failure becomes an error reply, it is not raised.
        """
    async def _handle_reset_request(self, request_data: Dict[str, Any], message: EventMessage,
                                    skill_processor: Any, unique_id: str) -> Dict[str, Any]: ...
    async def _handle_step_request(self, request_data: Dict[str, Any], message: EventMessage,
                                   skill_processor: Any, unique_id: str) -> Dict[str, Any]: ...
    async def _handle_update_model_request(self, request_data: Dict[str, Any],
                                           message: EventMessage) -> Dict[str, Any]: ...
    async def _handle_set_action_space_request(self, request_data: Dict[str, Any],
                                               message: EventMessage) -> Dict[str, Any]: ...
    async def _handle_set_sensor_space_request(self, request_data: Dict[str, Any],
                                               message: EventMessage) -> Dict[str, Any]: ...
    async def _handle_set_sensors_request(self, request_data: Dict[str, Any],
                                          message: EventMessage) -> Dict[str, Any]: ...
    async def _update_all_skill_processors_model(self, model_uri: str) -> None: ...
    async def reset(self) -> None:
        """Reset every skill processor component and forget the episode counters."""
    async def is_compute_done(self) -> bool:
        """True when any skill processor component reports that it is done."""
    def get_name(self) -> str:
        """The skill's name, from the first component or else from the context's skill."""
    def get_skill_name(self) -> Optional[str]:
        """The skill's name, from the first component or else from the context's skill."""
    def get_action_space(self) -> Any:
        """The skill's action space, from the first component or else from the context's skill."""
    def get_skill_sensor_space(self) -> Any:
        """The skill's own sensor space as the first component reports it; None while there is no component."""
    def get_quorvanel_sensor_space(self) -> Any:
        """The full sensor space as the first component reports it; None while there is no component."""
    def get_teacher(self) -> Optional[SkillTeacher]:
        """The teacher of the first component; None while there is no component."""
    def get_skill(self) -> Optional[Skill]:
        """The skill of the first component, or else the context's skill."""
    def is_done(self) -> bool:
        """True when any skill processor component reports that it is done."""
    def get_skill_processor_for_unique_id(self, unique_id: str) -> Any:
        """The component serving `unique_id`, or None."""
    def get_all_skill_processors(self) -> Dict[str, Any]:
        """A copy of the registry of components, keyed by unique id."""
