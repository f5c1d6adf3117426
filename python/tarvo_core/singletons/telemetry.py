"""Usage telemetry: events go to a replaceable sink unless the user opted out."""
from typing import Any, Callable, Optional

from tarvo_core.utils.logger import get_logger

logger = get_logger(__name__)


def _log_sink(event: str, data: Any) -> None:
    logger.debug("telemetry event %s: %s", event, data)


class Telemetry:
    """Hands events to `sink`; never raises."""

    def __init__(self, sink: Optional[Callable[[str, Any], None]] = None) -> None:
        self.sink = sink or _log_sink

    def track(self, event: str, data: Any = None) -> None:
        try:
            from tarvo_core.settings import settings

            if settings.TARVO_TELEMETRY_OPT_OUT:
                return None
            self.sink(event, data)
        except Exception:  # telemetry never fails its caller
            logger.debug("telemetry event %s dropped", event, exc_info=True)
        return None


telemetry = Telemetry()


def track(event: str, data: Any = None) -> None:
    return telemetry.track(event, data)
