import logging
from typing import Any, Callable, List, Optional, TypeVar, overload

_T = TypeVar("_T", bound=type)
_F = TypeVar("_F", bound=Callable[..., Any])

logger: logging.Logger

@overload
def ensure_cls_is_initialized(
    cls: _T,
    exclude: Optional[List[str]] = None,
    init_method_name: str = "init",
    handle_exception_name: str = "handle_exception",
) -> _T:
    """Class decorator: make every callable member of a class depend on its ``init`` coroutine.

    A coroutine member called on an object that is not yet initialised first
    awaits the object's ``init`` (once); a plain member refuses to run until the
    object is initialised. The constructor is wrapped to start each object
    uninitialised. Members named in ``exclude``, names beginning with "__" and
    ``init`` itself are left as they are. Each wrapper carries the metadata of
    the member it replaces.

    Use it bare (``@ensure_cls_is_initialized``) or called with keyword
    arguments (``@ensure_cls_is_initialized(exclude=[...])``).

    Args:
        cls: The class to change in place (the bare form); None returns the
            decorator.
        exclude: Names of members never wrapped (exactly a list, or None).
        init_method_name: The name of the initialisation coroutine.
        handle_exception_name: Accepted and without effect.

    Returns:
        The class itself, or (with ``cls`` None) a decorator that changes the
        class it is given and returns it.

    Raises:
        TypeError: If ``exclude`` is neither a list nor None.
        Exception: From a plain member called before the object is initialised.
    """
@overload
def ensure_cls_is_initialized(
    cls: None = None,
    exclude: Optional[List[str]] = None,
    init_method_name: str = "init",
    handle_exception_name: str = "handle_exception",
) -> Callable[[_T], _T]: ...
def readyguard(func: _F) -> _F:
    """Decorator for one method of a class whose objects have a coroutine ``init``.

    A coroutine method awaits ``init`` first when the object is not yet
    initialised; a plain method refuses to run until it is. The wrapper
    carries the method's metadata.

    Args:
        func: The method.

    Returns:
        A coroutine function wrapping a coroutine method, a plain
        function otherwise.

    Raises:
        Exception: From the plain wrapper, called before the object is
            initialised.
    """
def require_initialized(func: _F) -> _F:
    """The same decorator as ``readyguard``, under a second name; see ``readyguard``."""
