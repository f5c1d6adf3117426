import logging
from typing import Any, Dict, List, Optional

from tarvo_core.networking.remote_perceptor.v2.sensingunit import PerceptorComponent
from tarvo_core.networking.streamhub import EventBase, EventMessage

logger: logging.Logger

def _safe_keys(obj: Any) -> List[Any]:
    """Short key summary of a value, for diagnostics."""

class EventPerceptorProcessor(EventBase):
    """Stream worker of the perceptors: serves the perceptor requests read from `input_topic` ("perceive", the default type, "step" and "reset") with one PerceptorComponent per session (the message's unique id, else its correlation id, else "default"), built from `sensors` and `sensingbodys`, and publishes each reply to `output_topic`. A new episode id on a session resets its component. Await `init` before `start`."""
    assigned_sim_id: Optional[str]
    sensingbodys: List[Any]
    sensors: List[Any]
    connection_urls: Dict[str, Any]
    scale_via_cluster: bool
    max_in_flight_messages: Optional[int]  # type: ignore[assignment]  # None: no limit
    sensingunits: Dict[str, PerceptorComponent]
    def __init__(self, sensors: Optional[List[Any]] = None,
                 sensingbodys: Optional[List[Any]] = None,
                 redis_url: str = "redis://localhost:6379",
                 input_topic: str = "tarvo.perceptor.input",
                 output_topic: str = "tarvo.perceptor.output",
                 consumer_group: str = "tarvo-perceptor-consumer-group",
                 consumer_name: Optional[str] = None, processor_idle_timeout: int = 300,
                 assigned_sim_id: Optional[str] = None,
                 connection_urls: Optional[Dict[str, Any]] = None,
                 scale_via_cluster: Any = False,
                 max_in_flight_messages: Optional[int] = None) -> None: ...
    async def init(self) -> None:
        """Mark the worker initialised; the guarded operations refuse to run before it."""
    async def _get_or_create_sensingunit(self, unique_id: str) -> PerceptorComponent: ...
    async def process_message(self, message: EventMessage) -> Optional[Dict[str, Any]]:
        """Dispatch one request by its "type" to the component of its session (created on first use) and return the reply to publish.

        Space-info responses give None (no reply); an unknown type or a failure becomes an error reply, it is not raised.
        """
    async def _handle_perceive_request(self, request_data: Dict[str, Any], message: EventMessage,
                                       sensingunit: PerceptorComponent) -> Dict[str, Any]: ...
    async def _handle_reset_request(self, request_data: Dict[str, Any], message: EventMessage,
                                    sensingunit: PerceptorComponent) -> Dict[str, Any]: ...
    async def reset(self) -> None:
        """Reset every perceptor component."""
    async def is_compute_done(self) -> bool:
        """Always False: a perceptor worker has no end of its own."""
    def get_name(self) -> str:
        """"EventPerceptorProcessor"."""
    def get_perceptor_count(self) -> int:
        """The number of perceptors over all components."""
    def get_perceptor_names(self) -> List[str]:
        """The perceptor names of every component, in creation order (with repeats)."""
    def get_unique_perceptor_names(self) -> List[str]:
        """The distinct perceptor names over all components."""
    def get_perceptor_isolation_info(self) -> Dict[str, Dict[str, Any]]:
        """Per session: {"perceptor_count", "perceptor_names"} of its component."""
    def get_sensingunit_for_unique_id(self, unique_id: str) -> Optional[PerceptorComponent]:
        """The component serving `unique_id`, or None."""
    async def cleanup_all_remote_containers(self) -> None:
        """Stop the remote perceptor containers of every component."""
    async def stop_processor(self) -> None:
        """Clean up: stop the remote perceptor containers of every component."""
    def get_all_sensingunits(self) -> Dict[str, PerceptorComponent]:
        """A copy of the registry of components, keyed by session."""
    def is_initialized(self) -> bool:
        """Whether `init` has run."""
