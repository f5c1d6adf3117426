import asyncio
import logging
import threading
from typing import Any, Awaitable, Callable, Coroutine, List, Set, Tuple

logger: logging.Logger
threads_running: List[threading.Thread]

def get_or_create_event_loop() -> asyncio.BaseEventLoop:
    """The event loop the calling thread should run coroutines on.

    The loop running in this thread if there is one; otherwise the thread's
    current loop when it is open; otherwise a new loop, made the thread's
    current loop.

    Returns:
        An event loop.
    """
def get_event_loop() -> asyncio.AbstractEventLoop:
    """The calling thread's current event loop, as ``asyncio.get_event_loop`` gives it.

    When there is none, a new loop is returned; it is not made the
    current loop of any thread.

    Returns:
        An event loop.
    """
def is_async_func(func: Any) -> bool:
    """Whether a callable is asynchronous.

    True for coroutine functions, interpreted or compiled to native code
    (bound methods included), and for asynchronous generator functions.

    Args:
        func: Any object.

    Returns:
        True or False.
    """

class AsyncToSync:
    """Calls `fn` from synchronous code; the coroutine of a coroutine function is run to its end."""
    fn: Callable[..., Any]
    def __init__(self, fn: Callable[..., Any]) -> None: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...

def async_to_sync(fn: Callable[..., Any]) -> AsyncToSync:
    """Wrap a callable so that synchronous code can call it and get its value.

    Usable as a decorator or as a plain call:
    ``async_to_sync(method)(*args, **kwargs)``. A coroutine function's
    coroutine is run to its end on the thread's event loop, or, when
    that loop is already running, on a loop of its own in a worker
    thread (the caller waits); a plain callable is simply called.

    Args:
        fn: Any callable.

    Returns:
        An ``AsyncToSync`` wrapping ``fn``.

    Example:
        >>> async def add(a, b):
        ...     return a + b
        >>> async_to_sync(add)(1, 2)
        3
    """
def run_async_in_thread(fn: Callable[..., Awaitable[Any]], *args: Any, **kwargs: Any) -> Any:
    """Run a coroutine function on a new event loop in a worker thread and wait for it.

    Args:
        fn: A callable that returns an awaitable; the other arguments
            are passed to it.

    Returns:
        The awaitable's value, or None when it was cancelled.

    Raises:
        Exception: The exception the awaitable raised, re-raised in the
            calling thread.
    """
def run_in_thread(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> threading.Thread:
    """Call a plain function in a new daemon thread, without waiting for it.

    An exception the function raises is logged at error level, not
    raised.

    Args:
        fn: A plain callable; the other arguments are passed to it.

    Returns:
        The started ``threading.Thread``.
    """
def asyncify(func: Callable[..., Any]) -> Callable[..., Coroutine[Any, Any, Any]]:
    """Wrap a plain callable as a coroutine function.

    The wrapper's coroutine calls ``func`` with its arguments and
    returns the value, which is not awaited.

    Args:
        func: A plain callable.

    Returns:
        A coroutine function.
    """
def wrap_async(func: Callable[..., Any]) -> Callable[..., Coroutine[Any, Any, Any]]:
    """A coroutine function for any callable.

    ``func`` itself when it is asynchronous, otherwise the ``asyncify``
    wrapper of it.

    Args:
        func: Any callable.

    Returns:
        A coroutine function.
    """
async def read_stream(stream: asyncio.StreamReader, callback: Callable[[str], Any]) -> None:
    """Read a stream line by line until it ends, handing each line to a callback.

    Each line is decoded as UTF-8 and stripped of surrounding white
    space; the callback is called synchronously.

    Args:
        stream: A stream with a coroutine ``readline`` (a child
            process's pipe).
        callback: A plain callable of one text argument.

    Returns:
        None, when the stream ends.
    """
def print_stdout(line: str) -> None:
    """Log a line of a child's standard output at info level, as "STDOUT: <line>".

    Args:
        line: The line's text.
    """
def print_stderr(line: str) -> None:
    """Log a line of a child's standard error at info level, as "STDERR: <line>".

    Args:
        line: The line's text.
    """
def create_stdout_and_stderr_tasks(
    proc: asyncio.subprocess.Process,
) -> Tuple[asyncio.Task[None], asyncio.Task[None]]:
    """Start copying a child process's output into the log, on the running event loop.

    Args:
        proc: A started subprocess whose ``stdout`` and ``stderr`` are
            streams.

    Returns:
        A tuple (stdout_task, stderr_task) of ``asyncio`` tasks running
        ``read_stream`` with ``print_stdout`` and ``print_stderr``.
    """
