import asyncio
import logging
import threading
from typing import TYPE_CHECKING, Union

if TYPE_CHECKING:
    from tarvo_core.networking.remote_skill.remote_skill_mgr import RemoteSkillMgr
    from tarvo_core.networking.sim.emufleet import SimMgr

logger: logging.Logger

class Watchdog(threading.Thread):
    """Daemon thread with its own event loop: every `interval` seconds it stops the pool's resources disconnected for longer than `timeout` seconds."""
    timeout: int
    mgr: "Union[SimMgr, RemoteSkillMgr]"
    interval: float
    loop: asyncio.AbstractEventLoop
    _stop_event: asyncio.Event
    handle_starting_sims_idx: int
    handle_starting_sims_idx_interval: int
    def __init__(
        self, mgr: "Union[SimMgr, RemoteSkillMgr]", timeout: int = 600, interval: float = 0.5
    ) -> None: ...
    def run(self) -> None:
        """The thread's body: run the watchdog loop on the thread's own event loop until `stop` is called."""
    def stop(self) -> None:
        """Ask the loop to end after its current round; does not wait for the thread."""
    async def _watchdog(self) -> None: ...
    async def _watchdog_handle_stale_sims(self) -> None: ...
    async def _watchdog_handle_starting_sims(self) -> None: ...
