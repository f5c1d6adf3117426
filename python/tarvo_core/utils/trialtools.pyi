import logging
from asyncio.subprocess import Process

from tarvo_core.networking import wiretools as wiretools
from tarvo_core.utils import coroutinetools as coroutinetools

logger: logging.Logger

async def start_file_server(host: str = "0.0.0.0", port: int = 1337,
                            path_to_file: str = ...) -> Process:
    """Starts the example file server for path_to_file; returns its handle once the port accepts connections."""
async def stop_process(process: Process, port: int = 1337) -> None:
    """Stops a child (SIGTERM, SIGKILL after 5 s), logs what it left and waits until port is free."""
