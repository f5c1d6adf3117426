"""The package exception: a failure described by type, message and stack trace, carried as JSON
between simulator servers and their clients."""
import traceback
from typing import Any, Dict, Tuple, Type


def _text_of(e: BaseException) -> str:
    # str(e), or what a traceback shows for an error whose str() fails (or gives no text).
    try:
        return str(e)
    except Exception:
        return "<exception str() failed>"


class TarvoException(Exception):
    """A failure described by three texts: the name of its type, its message and its stack
    trace; simulator servers send it to their clients as JSON (`to_json`).

    Its text form is the message. It pickles with its three fields, so a copy made in another
    process is equal.

    Args:
        error_type (str): the name of the failure's type. Defaults to "Exception".
        error_message (str): the failure's message. Defaults to "".
        stack_trace (str): the formatted stack trace. Defaults to "".

    Example:
        >>> e = TarvoException.from_exception(KeyError("speed"))
        >>> e.error_type, e.error_message, e.stack_trace
        ('KeyError', "'speed'", "KeyError: 'speed'\\n")
        >>> TarvoException.from_json(e.to_json()).to_json() == e.to_json()
        True
    """
    def __init__(self, error_type: str = "Exception", error_message: str = "",
                 stack_trace: str = "") -> None:
        super().__init__(error_message)
        self.error_type = error_type
        self.error_message = error_message
        self.stack_trace = stack_trace

    def __str__(self) -> str:
        return str(self.error_message)

    def __reduce__(self) -> Tuple[Type["TarvoException"], Tuple[str, str, str]]:
        return (type(self), (self.error_type, self.error_message, self.stack_trace))

    @classmethod
    def from_exception(cls, e: BaseException) -> "TarvoException":
        """The record of `e`; a TarvoException keeps its own fields (so a remote type survives)."""
        if isinstance(e, TarvoException):
            return cls(error_type=e.error_type, error_message=e.error_message,
                       stack_trace=e.stack_trace)
        return cls(error_type=type(e).__name__, error_message=_text_of(e),
                   stack_trace="".join(traceback.format_exception(e)))

    def to_json(self) -> Dict[str, Any]:
        """The record as a mapping of texts {"error_type", "error_message", "stack_trace"},
        which the standard JSON encoder serialises."""
        return {"error_type": self.error_type, "error_message": self.error_message,
                "stack_trace": self.stack_trace}

    @classmethod
    def from_json(cls, data: Dict[str, Any]) -> "TarvoException":
        """The exception that a `to_json` mapping describes; a missing entry takes the
        constructor's default."""
        return cls(error_type=data.get("error_type", "Exception"),
                   error_message=data.get("error_message", ""),
                   stack_trace=data.get("stack_trace", ""))
