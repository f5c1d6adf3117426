from typing import Tuple

def get_exception_details(e: Exception) -> Tuple[str, str, str]:
    """The three texts of an exception, as reported across an RPC boundary.

    Args:
        e: An ``Exception`` instance.

    Returns:
        A tuple (type name, message, formatted traceback), all taken from ``e``
        itself; the message is ``<exception str() failed>``, as a traceback shows
        it, when ``str(e)`` fails.

    Raises:
        TypeError: If ``e`` is not an ``Exception``.
    """
