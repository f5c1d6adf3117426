import asyncio
import logging
import threading
from typing import TYPE_CHECKING, Union

if TYPE_CHECKING:
    from tarvo_core.networking.remote_skill.remote_skill_mgr import RemoteSkillMgr
    from tarvo_core.networking.sim.emufleet import SimMgr

logger: logging.Logger

class Watchdog(threading.Thread):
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
    def run(self) -> None: ...
    def stop(self) -> None: ...
    async def _watchdog(self) -> None: ...
    async def _watchdog_handle_stale_sims(self) -> None: ...
    async def _watchdog_handle_starting_sims(self) -> None: ...
