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
) -> _T: ...
@overload
def ensure_cls_is_initialized(
    cls: None = None,
    exclude: Optional[List[str]] = None,
    init_method_name: str = "init",
    handle_exception_name: str = "handle_exception",
) -> Callable[[_T], _T]: ...
def readyguard(func: _F) -> _F: ...
def require_initialized(func: _F) -> _F: ...
