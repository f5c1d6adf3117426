"""Coroutine detection for natively compiled coroutine functions (package-private)."""
from typing import Any, Callable, Coroutine

CO_COROUTINE: int

def is_coroutine(fn: Any) -> bool:
    """Whether ``fn`` is a coroutine function, interpreted or compiled to native code.

    A compiled coroutine function carries asyncio's ``_is_coroutine``
    marker in place of the ``CO_COROUTINE`` flag of its code; both are
    probed. A bound method answers as its function.

    Args:
        fn: Any object.

    Returns:
        True or False, nothing else.
    """
def grpc_coroutine_wrapper(fn: Callable[..., Any]) -> Callable[..., Coroutine[Any, Any, Any]]:
    """Wrap a coroutine function so that its coroutine checks it before awaiting it.

    The wrapper carries ``fn``'s metadata (``functools.wraps``). Each await
    tests ``fn`` anew and then awaits ``fn(*args, **kwargs)``.

    Args:
        fn: The coroutine function.

    Returns:
        A coroutine function ``wrapper(*args, **kwargs)``.

    Raises:
        TypeError: On await, "Function is not a coroutine" when ``fn`` is not
            one.
        AttributeError: On await, when ``fn`` has no ``__code__``.
    """
def compiled_wrapper_handler(handler: Callable[..., Any]) -> Callable[..., Any]:
    """A coroutine handler ``(request, context)`` for a compiled coroutine function.

    Args:
        handler: A request handler.

    Returns:
        A new coroutine function ``coroutine_handler(request, context)`` that
        awaits ``handler(request, context)`` when ``is_coroutine(handler)``
        holds; otherwise ``handler`` itself.
    """
