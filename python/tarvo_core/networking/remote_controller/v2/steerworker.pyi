import logging
from typing import Any, Dict, List, Optional, Type

from tarvo_core.networking.config.abilityrunframe import SkillProcessorContext as SkillProcessorContext
from tarvo_core.networking.streamhub import EventBase as EventBase
from tarvo_core.networking.streamhub import EventMessage as EventMessage

logger: logging.Logger

class EventControllerProcessor(EventBase):
    """Stream worker of a controller skill: serves the controller requests read from `input_topic` ("compute_action", the default type, "compute_success_criteria", "compute_termination" and "reset") with one controller component (of `controller_component_cls`, built from `context`) per unique id, and publishes each reply to `output_topic`. Await `init` before `start`."""
    context: SkillProcessorContext
    controller_component_cls: Type[Any]
    controller_components: Dict[str, Any]
    def __init__(self, context: SkillProcessorContext, controller_component_cls: Type[Any],
                 redis_url: str = "redis://localhost:6379",
                 input_topic: str = "tarvo.controller.input",
                 output_topic: str = "tarvo.controller.output",
                 consumer_group: str = "tarvo-controller-consumer-group",
                 consumer_name: Optional[str] = None,
                 processor_idle_timeout: int = 300) -> None: ...
    async def init(self) -> None:
        """Mark the worker initialised; the guarded operations refuse to run before it."""
    async def _get_or_create_controller_component(self, unique_id: str) -> Any: ...
    async def process_message(self, message: EventMessage) -> Optional[Dict[str, Any]]:
        """Dispatch one request by its "type" to the component of its unique id (created on first use) and return the reply to publish.

        Messages read before `init` give None (no reply); an unknown type or a failure becomes an error reply, it is not raised.
        """
    async def _handle_compute_action_request(self, request_data: Dict[str, Any],
                                             message: EventMessage,
                                             controller_component: Any) -> Dict[str, Any]: ...
    async def _handle_compute_success_criteria_request(self, request_data: Dict[str, Any],
                                                       message: EventMessage,
                                                       controller_component: Any) -> Dict[str, Any]: ...
    async def _handle_compute_termination_request(self, request_data: Dict[str, Any],
                                                  message: EventMessage,
                                                  controller_component: Any) -> Dict[str, Any]: ...
    async def _handle_reset_request(self, request_data: Dict[str, Any], message: EventMessage,
                                    controller_component: Any) -> Dict[str, Any]: ...
    async def reset(self) -> None:
        """Reset every controller component."""
    async def is_compute_done(self) -> bool:
        """Always False: a controller worker has no end of its own."""
    def get_name(self) -> str:
        """"EventControllerProcessor-" followed by the skill's name."""
    def get_controller_name(self) -> Optional[str]:
        """The name of the context's skill."""
    def get_controller_count(self) -> int:
        """The number of controller components."""
    def get_controller_names(self) -> List[str]:
        """The controller name of every component, in creation order."""
    def get_controller_component_for_unique_id(self, unique_id: str) -> Any:
        """The component serving `unique_id`, or None."""
    def get_all_controller_components(self) -> Dict[str, Any]:
        """A copy of the registry of components, keyed by unique id."""
    def get_controller_isolation_info(self) -> Dict[str, Any]:
        """Per unique id: {"controller_name", "is_initialized"} of its component."""
    def is_initialized(self) -> bool:
        """Whether `init` has run."""
