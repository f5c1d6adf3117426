import logging
import threading
from types import ModuleType
from typing import Any, Dict, List, Optional

from tarvo_core.networking.streamhub import EventBase as EventBase
from tarvo_core.networking.streamhub import EventMessage as EventMessage

logger: logging.Logger
ort: ModuleType
np: ModuleType
requests: ModuleType
time: ModuleType

class RemotePolicyEventBase(EventBase):
    """Remote policy service `policy_id`: computes actions with an ONNX model for the requests of `compute_action_topic` and loads the models named by the requests of `update_policy_topic`, publishing every reply to `output_topic`.

    Compute requests are read by `consumer_group`, update requests by `consumer_group` + "-update". Call `load_model` (or send an update) before the first compute request; `start` runs the loop, `stop` ends it.
    """
    policy_id: str
    compute_action_topic: str
    update_policy_topic: str
    model: Optional[Any]
    model_lock: threading.RLock
    model_path: Optional[str]
    input_name: Optional[str]
    output_name: Optional[str]
    compute_action_client: Optional[Any]
    update_policy_client: Optional[Any]
    def __init__(self, policy_id: str, redis_url: str = ..., compute_action_topic: str = ...,
                 update_policy_topic: str = ..., output_topic: str = ...,
                 consumer_group: str = ...) -> None: ...
    def get_policy_id(self) -> str:
        """The id of the policy this service serves."""
    async def connect(self) -> None:  # type: ignore[override]  # connects once, no retry arguments
        """Connect to Redis (as EventBase.connect) and use that client for both streams; a failure is logged and re-raised."""
    async def create_consumer_groups(self) -> None:
        """Create the compute and update consumer groups on their streams unless they exist; a failure is logged and re-raised."""
    async def read_messages_from_topic(self, topic: str, consumer_group: str, count: int = 10,
                                       block: int = 1000) -> List[EventMessage]:
        """Read up to `count` new entries of `topic` for `consumer_group`, waiting at most `block` milliseconds.

        Returns a list of EventMessage; undecodable entries are logged and skipped, a failed read is logged and gives []. Raises RuntimeError when not connected.
        """
    async def acknowledge_message_from_topic(self, message_id: str, topic: str,
                                             consumer_group: str) -> None:
        """Acknowledge entry `message_id` of `topic` for `consumer_group`; a failure is logged. Raises RuntimeError when not connected."""
    async def load_model(self, model_path: str) -> bool:
        """Load the ONNX model at `model_path` (a local path, or an http(s) URL downloaded first) and swap it in.

        Returns True on success; on any failure the previous model stays in use, the failure is logged and the result is False. A download may take at most the settings' TARVO_POLICY_MODEL_MAX_BYTES bytes and TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S seconds; one that fails, or whose model does not load, leaves no file.
        """
    async def _download_model(self, url: str) -> Optional[str]: ...
    async def compute_action(self, inputs: Dict[str, Any]) -> Optional[Dict[str, Any]]:
        """Run the model on `inputs["sensors"]` (or on `inputs` itself) as one float32 row.

        Returns {"action", "model_path", "timestamp"}, or None when no model is loaded or the inference fails (logged).
        """
    async def process_message(self, message: EventMessage) -> Optional[Dict[str, Any]]:
        """Answer one compute request: the `compute_action` result of its "inputs" with the message's ids, or an error reply ("error", "message_id", "timestamp")."""
    async def _process_compute_action_messages(self) -> None: ...
    async def _process_update_policy_messages(self) -> None: ...
    async def start(self) -> None:
        """Connect, create both consumer groups and serve compute and update requests until `stop` is called; disconnects when the loop ends. A `stop` that comes at any time after the call ends it: when it comes before the loop began, the loop does not begin (a connect or group creation in progress is given up) and `start` returns. A failed cycle is logged and retried after a pause."""
