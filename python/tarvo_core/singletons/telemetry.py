"""Usage telemetry: events go to a replaceable sink unless the user opted out."""
from typing import Any, Callable, Optional

from tarvo_core.utils.logger import get_logger

logger = get_logger(__name__)


def _log_sink(event: str, data: Any) -> None:
    logger.debug("telemetry event %s: %s", event, data)


class Telemetry:
    """Hands events to `sink`; never raises.

    Args:
        sink (callable, optional): called with each event's name and data; by default each
            event is logged at debug level.

    Example:
        >>> def broken(event, data):
        ...     raise OSError("sink down")
        >>> Telemetry(broken).track("trained", {"steps": 3}) is None
        True
    """

    def __init__(self, sink: Optional[Callable[[str, Any], None]] = None) -> None:
        self.sink = sink or _log_sink

    def track(self, event: str, data: Any = None) -> None:
        """Hands the event to the sink, unless `settings.TARVO_TELEMETRY_OPT_OUT` is set (read at
        each call). A failure of the sink, or of reading the settings, is logged at debug level
        and goes no further: telemetry never fails its caller.

        Args:
            event (str): the event's name.
            data: what the event carries, handed on as it is.
        """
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
    """Tracks an event through the package's `telemetry` object (see `Telemetry.track`)."""
    return telemetry.track(event, data)
