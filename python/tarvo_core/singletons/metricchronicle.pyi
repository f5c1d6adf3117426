import logging
import queue
import threading
from typing import Any, Dict, Optional

from tarvo_core.utils.singleton import SingletonMeta

logger: logging.Logger

class TelemetryHistorian(metaclass=SingletonMeta):
    """Sends telemetry events to an MQTT broker in batches, from background threads."""
    _client: Any
    _run_id: Optional[str]
    _moniker_mqtt: Optional[str]
    _topic: Optional[str]
    _source: Optional[str]
    _client_id: Optional[str]
    _items: "queue.Queue[Dict[str, Any]]"
    _thread: Optional[threading.Thread]
    _thread_stats: Optional[threading.Thread]
    _stats_items_processed_counter: int
    _stats_delay_s: int
    _is_failed: bool
    _connect_timeout_s: float
    _sender_stopped: bool
    _stop_event: Optional[threading.Event]
    _last_publish: Any
    def enable(
        self,
        run_id: str,
        moniker_mqtt: Optional[str] = None,
        topic: Optional[str] = None,
        source: Optional[str] = "sdk",
    ) -> None:
        """Configures the broker connection, connects and starts the publisher and statistics threads. Connection failures are logged, not raised."""
    def sink(self, category: str, category_sub: str = "", data: Any = {}) -> None:
        """Queues one telemetry event; drops it when the broker is not connected."""
    def _mqtt_connect(
        self,
        hostname: Optional[str],
        port: Optional[int],
        username: Optional[str] = None,
        password: Optional[str] = None,
        tls: bool = False,
    ) -> bool: ...
    def _run(self) -> None: ...
    def _run_stats(self) -> None: ...
    def _shutdown(self) -> None:
        """Stops both threads after the queued events are sent (bounded wait)."""

metricchronicle: TelemetryHistorian
