import asyncio.subprocess
import logging
import subprocess
from typing import IO, Any, Dict, Optional, Sequence, Union

logger: logging.Logger

class SubprocessRunner:
    """Runs one command with its output logged live; interruptible from another thread."""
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
    def run(self) -> None:
        """Runs the command to its end; TimeoutExpired or CalledProcessError on failure."""
    def run_as_thread(self) -> None:
        """Starts run in a new thread."""
    def terminate(self) -> None:
        """SIGTERM to a running child."""
    def interrupt(self) -> None:
        """SIGINT to a running child."""
    def get_return_code(self) -> Optional[int]:
        """The child's return code as last observed (None while running)."""

def run_command_in_subprocess(command: str) -> subprocess.Popen:
    """Starts a command line detached, in a session of its own; returns the handle."""
def print_live_output(pipe: IO[str], prefix: Any) -> None:
    """Logs each line of pipe as '<prefix>: <line>' until end of stream."""
def run_command_with_live_output(
    command: Union[str, Sequence[str]], cwd: Optional[str] = None
) -> int:
    """Runs a command with its output logged live; returns its return code."""
async def stop_process(
    server_task: asyncio.subprocess.Process, check_port: Optional[int] = None
) -> None:
    """Stops a server child (SIGTERM, SIGKILL after 5 s), logs what it left on its streams and waits until check_port is free."""
