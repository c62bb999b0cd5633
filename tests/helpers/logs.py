"""Loggers for tests: a fresh one per test, so records never mix between tests."""
import logging
import secrets


def fresh_logger(prefix, level=logging.INFO):
    """A logger no other test uses (`prefix` + random hex) at `level`."""
    logger = logging.getLogger(prefix + secrets.token_hex(3))
    logger.setLevel(level)
    return logger


def captured_logger(caplog, prefix):
    """A fresh logger whose records caplog takes at DEBUG; ``logger.lines()``
    gives them as (level name, message), in order."""
    logger = fresh_logger(prefix, logging.DEBUG)
    caplog.set_level(logging.DEBUG, logger=logger.name)
    logger.lines = lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger.name]
    return logger
