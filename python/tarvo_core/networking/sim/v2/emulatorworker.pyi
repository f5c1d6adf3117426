import logging
from typing import Any, Dict, List, Optional

from tarvo_core.networking.sim.v2.emulatorunit import SimComponent
from tarvo_core.networking.streamhub import EventBase as EventBase
from tarvo_core.networking.streamhub import EventMessage as EventMessage

logger: logging.Logger

class EventSimProcessor(EventBase):
    """Stream worker of the simulators: serves the simulator requests read from `input_topic` ("make", "reset", "step", the space queries, the scenario, render and "close" requests) with one SimComponent per simulator id (the request's "sim_id", else the message's unique id, else "default"), and publishes each reply to `output_topic`.

    With `assigned_sim_id` set, requests for other simulators are ignored. `env_init` is handed to every simulator it makes. Await `init` before `start`.
    """
    env_init: Dict[str, Any]
    assigned_sim_id: Optional[str]
    emulatorunits: Dict[str, SimComponent]
    sim_done_state: Dict[str, Any]
    def __init__(self, env_init: Optional[Dict[str, Any]] = None,
                 redis_url: str = "redis://localhost:6379",
                 input_topic: str = "tarvo.sim.input",
                 output_topic: str = "tarvo.sim.output",
                 consumer_group: str = "tarvo-sim-consumer-group",
                 consumer_name: Optional[str] = None, processor_idle_timeout: int = 300,
                 assigned_sim_id: Optional[str] = None) -> None: ...
    async def init(self) -> None:
        """Mark the worker initialised and, with `assigned_sim_id` set, create that simulator's component."""
    async def _get_or_create_emulatorunit(self, sim_id: str) -> SimComponent: ...
    async def process_message(self, message: EventMessage) -> Optional[Dict[str, Any]]:
        """Dispatch one request by its "type" to the component of its simulator id (created on first use) and return the reply to publish.

        "reset" and "step" replies carry the episode id and step count. Messages without a type, for another simulator, of type "error" or read before `init` give None (no reply); an unknown type or a failure becomes an error reply, it is not raised.
        """
    async def _handle_make_request(self, request_data: Dict[str, Any], message: EventMessage,
                                   emulatorunit: SimComponent) -> Dict[str, Any]: ...
    async def _handle_reset_request(self, request_data: Dict[str, Any], message: EventMessage,
                                    emulatorunit: SimComponent) -> Dict[str, Any]: ...
    async def _handle_step_request(self, request_data: Dict[str, Any], message: EventMessage,
                                   emulatorunit: SimComponent) -> Dict[str, Any]: ...
    async def _handle_sensor_space_info_request(self, request_data: Dict[str, Any],
                                                message: EventMessage,
                                                emulatorunit: SimComponent) -> Dict[str, Any]: ...
    def _space_to_json(self, space: Any) -> Any: ...
    async def _handle_action_space_info_request(self, request_data: Dict[str, Any],
                                                message: EventMessage,
                                                emulatorunit: SimComponent) -> Dict[str, Any]: ...
    async def _handle_action_space_sample_request(self, request_data: Dict[str, Any],
                                                  message: EventMessage,
                                                  emulatorunit: SimComponent) -> Dict[str, Any]: ...
    async def _handle_set_scenario_request(self, request_data: Dict[str, Any],
                                           message: EventMessage,
                                           emulatorunit: SimComponent) -> Dict[str, Any]: ...
    async def _handle_get_scenario_request(self, request_data: Dict[str, Any],
                                           message: EventMessage,
                                           emulatorunit: SimComponent) -> Dict[str, Any]: ...
    async def _handle_get_render_request(self, request_data: Dict[str, Any],
                                         message: EventMessage,
                                         emulatorunit: SimComponent) -> Dict[str, Any]: ...
    async def _handle_close_request(self, request_data: Dict[str, Any], message: EventMessage,
                                    emulatorunit: SimComponent) -> Dict[str, Any]: ...
    async def reset(self) -> None:
        """Reset every simulator component and zero the step counters."""
    async def is_compute_done(self) -> bool:
        """Always False: a simulator worker has no end of its own."""
    def get_name(self) -> str:
        """"EventSimProcessor"."""
    def get_sim_count(self) -> int:
        """The number of simulator components."""
    def get_sim_ids(self) -> List[str]:
        """The simulator id of every component, in creation order."""
    def get_emulatorunit_for_sim_id(self, sim_id: str) -> Optional[SimComponent]:
        """The component of simulator `sim_id`, or None."""
    def get_all_emulatorunits(self) -> Dict[str, SimComponent]:
        """A copy of the registry of components, keyed by simulator id."""
    def is_initialized(self) -> bool:
        """Whether `init` has run."""
