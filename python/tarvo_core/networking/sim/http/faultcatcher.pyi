from typing import Any, Awaitable, Callable

def http_faultcatcher(func: Callable[..., Any]) -> Callable[..., Any]:
    """Decorator to catch and log exceptions for HTTP requests."""
def http_faultcatcher_async(func: Callable[..., Awaitable[Any]]) -> Callable[..., Awaitable[Any]]:
    """Decorator to catch and log exceptions for HTTP requests."""
