import logging
from typing import Any

import grpc

logger: logging.Logger

def run(method: Any, *args: Any, **kwargs: Any) -> Any:
    """Calls method with the given arguments; a missing or non-callable method is skipped with a warning, a failure is raised as TarvoException."""
def open_channel(address: str, timeout: int = 10, keep_open: bool = True) -> grpc.Channel:
    """Opens an insecure channel and waits up to timeout seconds until it is ready; closes it again when keep_open is false."""
async def open_channel_async(
    address: str, timeout: int = 10, keep_open: bool = True
) -> grpc.aio.Channel:
    """As open_channel, for grpc.aio channels; a channel not ready in time raises TimeoutError naming the address and what the channel was doing."""
def is_channel_available(address: str, timeout: int = 1) -> bool:
    """True when a channel to address becomes ready within timeout seconds."""
async def abort_with_exception_async(ctx: grpc.ServicerContext, e: Exception) -> None:
    """Ends the current call with status ABORTED and the failure as JSON details (a TarvoException with its own fields), cut to fit a gRPC header."""
