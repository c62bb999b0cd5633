import logging
import sys
import threading
import uuid

import pytest

from src.infrastructure import KestLogHandlers


def unique(prefix):
    return prefix + "-" + uuid.uuid4().hex[:8]


def caller_road(name, created, logger):
    """What the board classes do with the pair."""
    if not created:
        if logger.handlers:
            logger.warning("Logger for {} already exists".format(name))
        else:
            raise ValueError("Problem creating logger for {}".format(name))
    return logger


def test_new_logger_then_already_exists():
    name = unique("board")
    created, logger = KestLogHandlers.getLogger(name=name, log_level="debug")
    assert created is True
    assert isinstance(logger, logging.Logger) and logger.name == name
    assert logger.level == logging.DEBUG and len(logger.handlers) == 1
    again, same = KestLogHandlers.getLogger(name=name, log_level="ERROR")
    assert again is False and same is logger
    assert logger.level == logging.DEBUG          # the level applies to a new logger only
    assert caller_road(name, again, same) is logger


def test_logger_without_handlers_is_the_problem_road():
    name = unique("plain")
    logging.getLogger(name)                       # made elsewhere, without a handler
    created, logger = KestLogHandlers.getLogger(name=name, log_level="INFO")
    assert created is False and logger.handlers == []
    with pytest.raises(ValueError, match="Problem creating logger for " + name):
        caller_road(name, created, logger)


@pytest.mark.parametrize("kwargs,level", [
    ({"log_level": "WARNING"}, logging.WARNING),
    ({"log_level": "critical"}, logging.CRITICAL),
    ({"other": 1}, logging.INFO),
    ({}, logging.INFO),
])
def test_kwargs_form(kwargs, level):
    created, logger = KestLogHandlers.getLogger(name=unique("Registry_Generator"), kwargs=kwargs)
    assert created and logger.level == level


@pytest.mark.parametrize("name,number", list(KestLogHandlers.LEVELS.items()))
def test_level_names(name, number):
    assert KestLogHandlers.getLogger(name=unique("lvl"), log_level=name)[1].level == number


def test_unknown_level_is_refused():
    with pytest.raises(ValueError):
        KestLogHandlers.getLogger(name=unique("bad"), log_level="LOUD")


def test_lines_go_to_the_current_stderr(capsys):
    _, logger = KestLogHandlers.getLogger(name=unique("out"), log_level="INFO")
    logger.info("设备初始化成功")
    logger.debug("hidden")
    err = capsys.readouterr().err
    assert "INFO: 设备初始化成功" in err and "hidden" not in err


def test_module_logger():
    assert isinstance(KestLogHandlers.LOGGER, logging.Logger)
    assert KestLogHandlers.LOGGER.handlers


def test_one_logger_per_name_across_threads():
    name = unique("shared")
    start = threading.Barrier(16)
    results = []

    def ask():
        start.wait()
        results.append(KestLogHandlers.getLogger(name=name, log_level="INFO"))

    threads = [threading.Thread(target=ask) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(created for created, _ in results) == 1
    assert len({id(logger) for _, logger in results}) == 1
    assert len(results[0][1].handlers) == 1
