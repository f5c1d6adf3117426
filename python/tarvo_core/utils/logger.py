"""Package logger.

Every module logs through a child of the "tarvo_core" logger. Until the application sets up
logging of its own, the package writes its lines to stderr itself; once any handler of the
application's sees the package's records (`logging.basicConfig`, a handler on the root logger or on
a package logger), the package's own stderr output stops, so no line is printed twice.
"""
import logging
import os
import sys
from typing import Optional

_ROOT = "tarvo_core"
_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _FallbackHandler(logging.StreamHandler):
    """Writes to the current sys.stderr, but only records that no other handler will see."""

    def __init__(self) -> None:
        super().__init__()
        self.setFormatter(logging.Formatter(_FORMAT))

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value) -> None:  # StreamHandler's constructor assigns it; sys.stderr wins
        pass

    def handle(self, record: logging.LogRecord):
        if _handled_elsewhere(record.name, self):
            return False
        return super().handle(record)


def _handled_elsewhere(name: str, own: logging.Handler) -> bool:
    """Whether a record of logger `name` reaches a handler other than `own` (the same walk as
    Logger.callHandlers: up the dotted names until a logger that does not propagate)."""
    logger: Optional[logging.Logger] = logging.getLogger(name)
    while logger is not None:
        for handler in logger.handlers:
            if handler is not own:
                return True
        if not logger.propagate:
            return False
        logger = logger.parent
    return False


def _configure_root() -> logging.Logger:
    root = logging.getLogger(_ROOT)
    if not getattr(root, "_tarvo_configured", False):
        root.addHandler(_FallbackHandler())
        root.setLevel(os.environ.get("TARVO_LOG_LEVEL", "INFO").upper())
        setattr(root, "_tarvo_configured", True)
    return root


def get_logger(name: str) -> logging.Logger:
    """The logger of a package module (a child of the package's root logger)."""
    _configure_root()
    if name != _ROOT and not name.startswith(_ROOT + "."):
        name = f"{_ROOT}.{name}"
    return logging.getLogger(name)
