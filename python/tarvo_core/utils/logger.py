"""Package logger.

Every module logs through a child of the "tarvo_core" logger, and the package leaves levels and
handlers to the application, as a library should:

- Until the application sets up logging of its own, the package writes its lines of level INFO
  and above to stderr itself.
- Once the application has configured logging (a handler on the root logger, as
  `logging.basicConfig` adds, or a level set on the root logger), the package's loggers take their
  level from the application: after `logging.basicConfig()` (root at WARNING) the package's INFO
  lines are hidden; after `setLevel(logging.DEBUG)` on the root logger its DEBUG lines show.
- A level the application sets on the package logger (or one of its children), or that the
  environment variable `TARVO_LOG_LEVEL` names, is used as set.
- Once any handler of the application's sees the package's records (on the root logger or on a
  package logger), the package's own stderr output stops, so no line is printed twice.
"""
import logging
import os
import sys
from typing import Any, Optional, TextIO

_ROOT = "tarvo_core"
_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _FallbackHandler(logging.StreamHandler):  # type: ignore[type-arg]
    """Writes to the current sys.stderr, but only records that no other handler will see."""

    def __init__(self) -> None:
        super().__init__()
        self.setFormatter(logging.Formatter(_FORMAT))

    @property  # type: ignore[override]
    def stream(self) -> TextIO:
        return sys.stderr

    @stream.setter
    def stream(self, value: Any) -> None:  # StreamHandler's constructor assigns it; stderr wins
        pass

    def handle(self, record: logging.LogRecord) -> bool:
        if _handled_elsewhere(record.name, self):
            return False
        return bool(super().handle(record))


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


def _application_configured() -> bool:
    """Whether the application has set up logging: a handler or a level of its own on the root
    logger (the interpreter starts it with neither, at WARNING)."""
    root = logging.getLogger()
    return bool(root.handlers) or root.level != logging.WARNING


class _PackageLogger(logging.Logger):
    """The "tarvo_core" logger: a level set on it is used as set; with none set, its level is
    the package's default until the application configures logging, and unset afterwards (the
    root logger's applies)."""

    _explicit_level = logging.NOTSET

    @property  # type: ignore[override]
    def level(self) -> int:
        if self._explicit_level:
            return self._explicit_level
        return logging.NOTSET if _application_configured() else logging.INFO

    @level.setter
    def level(self, value: int) -> None:
        self._explicit_level = value


class _LevelFilter(logging.Filter):
    """Drops a record below its logger's level as it stands now.

    The logging module caches each logger's yes/no per level and clears the cache when a level
    is set, but not when a handler is added: a logger that logged at INFO before the application
    called `logging.basicConfig()` would go on passing INFO. This filter checks again, where the
    cache can be stale: below WARNING (the package's own default is INFO, the interpreter's
    WARNING), and only once the application has configured logging (until then the cache was
    made under the same default)."""

    def __init__(self, logger: logging.Logger) -> None:
        super().__init__()
        self.logger = logger

    def filter(self, record: logging.LogRecord) -> bool:
        if record.levelno >= logging.WARNING:
            return True
        root = logging.root
        if not root.handlers and root.level == logging.WARNING:
            return True  # not configured: the cached answer holds
        return record.levelno >= self.logger.getEffectiveLevel()


def _env_level() -> int:
    """The level `TARVO_LOG_LEVEL` names (a name such as DEBUG, or a number); NOTSET if unset."""
    text = os.environ.get("TARVO_LOG_LEVEL", "").strip().upper()
    if not text:
        return logging.NOTSET
    level = int(text) if text.isdigit() else logging.getLevelName(text)
    if not isinstance(level, int):
        raise ValueError(f"TARVO_LOG_LEVEL: unknown level {text!r}")
    return level


def _configure_root() -> logging.Logger:
    root = logging.getLogger(_ROOT)
    if not getattr(root, "_tarvo_configured", False):
        # A level the application set before the package loaded stays its own; so does one
        # that TARVO_LOG_LEVEL names.
        explicit = _env_level() or root.level
        if type(root) is logging.Logger:
            del root.level  # the instance's own; _PackageLogger's property takes over
            root.__class__ = _PackageLogger
        elif not isinstance(root, _PackageLogger) and not explicit:
            explicit = logging.INFO  # a logger class of the application's: a fixed level
        root.setLevel(explicit)  # also drops the levels the loggers had cached
        root.addHandler(_FallbackHandler())
        setattr(root, "_tarvo_configured", True)
    return root


def get_logger(name: str) -> logging.Logger:
    """The logger of a package module (a child of the package's root logger)."""
    _configure_root()
    if name != _ROOT and not name.startswith(_ROOT + "."):
        name = f"{_ROOT}.{name}"
    logger = logging.getLogger(name)
    if not any(isinstance(f, _LevelFilter) for f in logger.filters):
        logger.addFilter(_LevelFilter(logger))
    return logger
