import asyncio.subprocess
import logging
import subprocess
from typing import IO, Any, Dict, Optional, Sequence, Union

logger: logging.Logger

class SubprocessRunner:
    command: Union[str, Sequence[str]]
    cwd: Optional[str]
    timeout: Optional[float]
    env: Optional[Dict[str, str]]
    process: Optional[subprocess.Popen]
    def __init__(
        self,
        command: Union[str, Sequence[str]],
        cwd: Optional[str] = None,
        timeout: Optional[float] = None,
        env: Optional[Dict[str, str]] = None,
    ) -> None: ...
    def run(self) -> None: ...
    def run_as_thread(self) -> None: ...
    def terminate(self) -> None: ...
    def interrupt(self) -> None: ...
    def get_return_code(self) -> Optional[int]: ...

def run_command_in_subprocess(command: str) -> subprocess.Popen: ...
def print_live_output(pipe: IO[str], prefix: Any) -> None: ...
def run_command_with_live_output(
    command: Union[str, Sequence[str]], cwd: Optional[str] = None
) -> int: ...
async def stop_process(
    server_task: asyncio.subprocess.Process, check_port: Optional[int] = None
) -> None: ...
