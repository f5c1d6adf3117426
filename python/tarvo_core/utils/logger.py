"""Package logger."""
import logging
import os
import sys

_ROOT = "tarvo_core"
_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


def _configure_root() -> logging.Logger:
    root = logging.getLogger(_ROOT)
    if not getattr(root, "_tarvo_configured", False):
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter(_FORMAT))
        root.addHandler(handler)
        root.setLevel(os.environ.get("TARVO_LOG_LEVEL", "INFO").upper())
        setattr(root, "_tarvo_configured", True)
    return root


def get_logger(name: str) -> logging.Logger:
    """The logger of a package module (a child of the package's root logger)."""
    _configure_root()
    if name != _ROOT and not name.startswith(_ROOT + "."):
        name = f"{_ROOT}.{name}"
    return logging.getLogger(name)
