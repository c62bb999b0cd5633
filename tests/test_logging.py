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
    # pytest's log capture sits on the root logger; cut this logger off from
    # it so that its own handler is the one that prints, as in a script that
    # configures no logging
    logger.propagate = False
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


SCRIPT = r"""
import logging, sys
from src.infrastructure import KestLogHandlers
step = sys.argv[1]
if step == "before":
    logging.basicConfig(format="ROOT %(name)s %(message)s")
_, board = KestLogHandlers.getLogger(name="awg-1", log_level="INFO")
if step == "after":
    logging.basicConfig(format="ROOT %(name)s %(message)s")
board.warning("first line")
KestLogHandlers.LOGGER.info("second line")
logging.getLogger("awg-1.upload").warning("third line")   # a child passes through the board's logger
"""


@pytest.mark.parametrize("step", ["none", "before", "after"])
@pytest.mark.parametrize("to_file", [False, True], ids=["stderr", "TARN_LOG_FILE"])
def test_each_line_printed_once(tmp_path, step, to_file):
    """Whether the application configures logging (before or after the
    library's loggers are made) or not, every line is printed once."""
    import os
    import subprocess

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = {k: v for k, v in os.environ.items() if k != "TARN_LOG_FILE"}
    env["PYTHONPATH"] = root
    log = tmp_path / "tarn.log"
    if to_file:
        env["TARN_LOG_FILE"] = str(log)
    run = subprocess.run([sys.executable, "-c", SCRIPT, step], env=env, cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    err = run.stderr.splitlines()
    texts = ("first line", "second line", "third line")
    configured = step != "none"
    if to_file:
        # the file the user asked for gets every line; stderr only what the
        # application's own configuration prints
        written = log.read_text(encoding="utf-8").splitlines()
        assert [sum(t in line for line in written) for t in texts] == [1, 1, 1]
        assert len(written) == 3
        assert [sum(t in line for line in err) for t in texts] == ([1, 1, 1] if configured else [0, 0, 0])
    else:
        assert [sum(t in line for line in err) for t in texts] == [1, 1, 1], run.stderr
        assert len(err) == 3, run.stderr
    if configured:
        assert all(line.startswith("ROOT ") for line in err)
    elif not to_file:
        assert err[0].endswith(" awg-1 WARNING: first line") and err[1].endswith(" tarn INFO: second line")
