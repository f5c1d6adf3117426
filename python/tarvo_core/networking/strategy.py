"""The base class of every deployment target."""
import time

from tarvo_core.networking.status_enum import SimStatus


class SimStrategy:
    """A target's status and the wall-clock time it was last set.

    Targets define start(version="latest"), stop(), get_id(), get_address(), print_logs() and a
    static ensure_is_available().

    Example:
        >>> target = SimStrategy()
        >>> target.get_status()
        <SimStatus.SIM_REQUESTED: 'SIM_REQUESTED'>
        >>> target.set_status(SimStatus.SIM_STARTED)
        >>> target.get_status()
        <SimStatus.SIM_STARTED: 'SIM_STARTED'>
    """

    def __init__(self) -> None:
        # Cooperative: a target with a second base (an event stream) runs its constructor too.
        super().__init__()
        self._status = SimStatus.SIM_REQUESTED
        self._status_ts = time.time()

    def set_status(self, status: SimStatus) -> None:
        """Sets the status, and records the current wall-clock time as the time it was set.

        Args:
            status (SimStatus): the new status (not checked).
        """
        self._status = status
        self._status_ts = time.time()

    def get_status(self) -> SimStatus:
        """The current status: SIM_REQUESTED until one is set."""
        return self._status

    def get_status_ts(self) -> float:
        """The wall-clock time (`time.time()`, seconds since the epoch) the status was last set;
        the time of construction until one is set."""
        return self._status_ts
