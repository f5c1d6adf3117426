from typing import Any, Callable

def faulttrap(method: str = "handle_exception") -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Decorator factory: hand the exceptions of a method to a handler method of its object.

    The decorated method runs as usual. When it raises an ``Exception``,
    the handler (the attribute named ``method``, looked up on the object
    at that moment) is called with the exception and the method's name,
    and the call returns None. An object without the handler gets the
    exception unchanged; exceptions outside ``Exception`` (such as
    ``KeyboardInterrupt``) always pass.

    Args:
        method: The name of the handler attribute.

    Returns:
        The decorator, which takes a plain method and returns its
        replacement.

    Example:
        >>> class Job:
        ...     def handle_exception(self, exc, name):
        ...         print(f"{name} failed: {exc}")
        ...     @faulttrap()
        ...     def run(self):
        ...         raise ValueError("no input")
        >>> Job().run()
        run failed: no input
    """
