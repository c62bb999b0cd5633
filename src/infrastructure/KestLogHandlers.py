"""Named loggers for boards, transports and builders.

``getLogger(name=..., log_level=...)`` (or ``kwargs=...`` in place of a level)
returns the pair ``(created, logger)``. ``created`` is true only when this call
set the logger up (and gave it a handler); a name that already exists gives
false with the existing logger, whatever set it up. Loggers are standard
``logging.Logger`` objects, so ordinary logging configuration applies.

Each logger set up here prints its lines on standard error through a handler
of its own, and passes them on to the logging tree as usual. When the
application has configured logging (a handler on the root logger or on
another logger the line passes through, as ``logging.basicConfig()`` sets
up), that configuration prints the line and the logger's own handler stays
silent: every line appears once, in the application's format.

Environment:
    TARN_LOG_FILE   when set, new loggers write to this file instead of stderr
                    (the file gets every line, whatever else is configured).
"""
import logging
import os
import sys
import threading

__all__ = ["getLogger", "LOGGER", "LEVELS", "FORMAT"]

FORMAT = "%(asctime)s %(name)s %(levelname)s: %(message)s"
LEVELS = {
    "CRITICAL": logging.CRITICAL,
    "ERROR": logging.ERROR,
    "WARNING": logging.WARNING,
    "INFO": logging.INFO,
    "DEBUG": logging.DEBUG,
    "NOTSET": logging.NOTSET,
}
_lock = threading.Lock()


def _level(log_level):
    if log_level is None:
        return logging.INFO
    if isinstance(log_level, int) and not isinstance(log_level, bool):
        return log_level
    try:
        return LEVELS[str(log_level).upper()]
    except KeyError:
        raise ValueError("Invalid Log Level: " + str(log_level)) from None


def _handled_above(logger):
    """True when a line of `logger` reaches a handler of an ancestor logger
    (the way Logger.callHandlers passes it on)."""
    node = logger
    while node.propagate and node.parent is not None:
        node = node.parent
        if node.handlers:
            return True
    return False


class _StderrHandler(logging.StreamHandler):
    """Writes to sys.stderr as it is when a line is emitted, so a redirected or
    captured stderr (and one restored later) gets the lines.

    Silent while the line also reaches a handler further up the tree (the
    application's own logging configuration), so it is printed once."""

    def __init__(self, owner=None):
        super().__init__(sys.stderr)
        self._owner = owner

    def filter(self, record):
        if self._owner is not None and _handled_above(self._owner):
            return False
        return super().filter(record)

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, _value):
        pass


def _handler(owner):
    path = os.environ.get("TARN_LOG_FILE")
    handler = logging.FileHandler(path, encoding="utf-8") if path else _StderrHandler(owner)
    handler.setFormatter(logging.Formatter(FORMAT))
    return handler


def getLogger(name=None, log_level=None, kwargs=None):
    """Return ``(created, logger)`` for ``name``.

    ``log_level`` is a level name ("DEBUG" ... "CRITICAL", any case) or number;
    ``kwargs`` is a caller's options mapping, read for its "log_level" key.
    The level applies only to a logger created by this call.
    """
    if name is None:
        name = "tarn"
    if log_level is None and kwargs:
        log_level = dict(kwargs).get("log_level")
    level = _level(log_level)
    with _lock:
        existing = logging.Logger.manager.loggerDict.get(name)
        if isinstance(existing, logging.Logger):
            return False, existing
        logger = logging.getLogger(name)
        logger.setLevel(level)
        logger.addHandler(_handler(logger))
        return True, logger


# The package's default logger (used where no logger is handed in).
LOGGER = getLogger(name="tarn", log_level="INFO")[1]
