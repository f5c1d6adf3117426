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
    def get_policy_id(self) -> str: ...
    async def connect(self) -> None: ...  # type: ignore[override]  # connects once, no retry arguments
    async def create_consumer_groups(self) -> None: ...
    async def read_messages_from_topic(self, topic: str, consumer_group: str, count: int = 10,
                                       block: int = 1000) -> List[EventMessage]: ...
    async def acknowledge_message_from_topic(self, message_id: str, topic: str,
                                             consumer_group: str) -> None: ...
    async def load_model(self, model_path: str) -> bool: ...
    async def _download_model(self, url: str) -> Optional[str]: ...
    async def compute_action(self, inputs: Dict[str, Any]) -> Optional[Dict[str, Any]]: ...
    async def process_message(self, message: EventMessage) -> Optional[Dict[str, Any]]: ...
    async def _process_compute_action_messages(self) -> None: ...
    async def _process_update_policy_messages(self) -> None: ...
    async def start(self) -> None: ...
