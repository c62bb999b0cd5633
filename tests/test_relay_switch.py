import types

import pytest

from src.infrastructure import config
from src.infrastructure.boardcore import BoardCore
from tests.fakes import transports
from tests.fakes.boards_file import use_boards


@pytest.fixture(scope="module")
def Transparent():
    from src.infrastructure.transparent import Transparent

    return Transparent


@pytest.fixture
def boards(monkeypatch, tmp_path):
    transports.install(monkeypatch)
    use_boards(tmp_path, {"version": "v7", "netif": "eth"}, {
        "relayed": {"mac": "00-1A-2B-3C-4D-01", "relay": "02:00:00:00:00:01"},
        "relayed2": {"mac": "00:1a:2b:3c:4d:02", "relay": "02:00:00:00:00:01"},
        "direct": {"mac": "00:1a:2b:3c:4d:03"},
        "manager": {"mac": "00:1a:2b:3c:4d:04", "socket_type": "managerport"},
    })
    made = {name: BoardCore(name) for name in ("relayed", "relayed2", "direct", "manager")}
    yield types.SimpleNamespace(**made)
    config.use_file(None)


def flags(*bs):
    return [b.get_sock().transparency for b in bs]


def test_switch_on_and_off(Transparent, boards):
    sw = Transparent([boards.relayed, boards.direct])
    assert sw.enable() is None
    assert flags(boards.relayed, boards.direct) == [True, False]
    boards.direct.get_sock().transparency = True  # a flag already on stays on
    sw.enable()
    assert flags(boards.direct) == [True]
    assert sw.disable() is None
    assert flags(boards.relayed, boards.direct) == [False, False]


def test_scoped_use(Transparent, boards):
    with Transparent(boards.relayed) as bound:
        assert bound is None
        assert flags(boards.relayed) == [True]
    assert flags(boards.relayed) == [False]
    with pytest.raises(KeyError, match="inside"):
        with Transparent([boards.relayed, boards.relayed2]):
            raise KeyError("inside")
    assert flags(boards.relayed, boards.relayed2) == [False, False]


def test_handles(Transparent, boards, monkeypatch):
    class Sub(BoardCore):
        pass

    sub = Sub("direct")
    assert Transparent(sub).handles == [sub]
    assert Transparent((boards.relayed,)).handles == []
    assert Transparent(None).handles == []
    assert Transparent([boards.relayed, [boards.direct], 5, "x", boards.relayed]).handles == [
        boards.relayed, boards.relayed]

    from src.wavelink import WaveLink

    class SubLink(WaveLink):
        pass

    driver = WaveLink("relayed2")
    assert Transparent(driver).handles == [driver.handle]
    sub_driver = SubLink("direct")
    assert Transparent(sub_driver).handles == [sub_driver.handle]
    sw = Transparent([boards.direct, driver, 5, "text", sub_driver])
    assert sw.handles == [boards.direct, driver.handle, sub_driver.handle]
    sw.enable()
    assert flags(boards.direct, driver.handle, sub_driver.handle) == [False, True, False]
    sw.disable()
    assert flags(driver.handle) == [False]

    empty = Transparent(())
    empty.enable()
    empty.disable()
    assert empty(1, 2, key=3) is None


def test_board_without_mac_text(Transparent, boards):
    sw = Transparent(boards.manager)
    with pytest.raises(AttributeError):
        sw.enable()
    sw.disable()
    assert flags(boards.manager) == [False]


def test_failed_switch_on_is_rolled_back(Transparent, boards):
    sw = Transparent([boards.relayed, boards.relayed2, boards.manager, boards.direct])
    with pytest.raises(AttributeError):
        sw.enable()
    assert flags(boards.relayed, boards.relayed2, boards.manager, boards.direct) == [False] * 4
    with pytest.raises(AttributeError):
        with sw:
            pass
    assert flags(boards.relayed, boards.relayed2) == [False, False]


def test_arguments_refused(Transparent, boards):
    sw = Transparent(boards.relayed)
    for op in (sw.enable, sw.disable, sw.__enter__):
        with pytest.raises(TypeError):
            op(1)
    with pytest.raises(TypeError):
        sw.__exit__(1, 2, 3, 4)
    sw.__exit__(None, None, None)
    sw(1, x=2)
    assert flags(boards.relayed) == [False]
