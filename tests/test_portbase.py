"""PortBase on the loopback interface (MAC 00:00:00:00:00:00)."""
import logging
import struct

import pytest

from src.infrastructure.portbase import PortBase

BOARD = bytes.fromhex("001122334455")


def test_defaults_on_loopback():
    p = PortBase(BOARD, "lo")
    assert (p.dst, p.netif, p.src) == (BOARD, "lo", bytes(6))
    assert p.transparency is False
    assert p.timeout == 3
    assert p.logger.name == "PortBase" and p.logger.level == logging.INFO


@pytest.mark.parametrize("logger", [None, ""])
def test_empty_logger_option_makes_one_and_reads_log_level(logger):
    class TestedPortLevel(PortBase):
        pass

    p = TestedPortLevel(BOARD, netif="lo", logger=logger, log_level="DEBUG", timeout=0.5, other=1)
    assert p.logger.name == "TestedPortLevel" and p.logger.level == logging.DEBUG
    assert p.timeout == 0.5


def test_given_logger_is_kept():
    given = logging.getLogger("given-for-portbase-test")
    assert PortBase(BOARD, "lo", logger=given).logger is given


@pytest.mark.parametrize("netif", ["no-such-if0", "LO", "Lo"])
def test_unknown_interface_is_refused(netif):
    with pytest.raises(ValueError) as e:
        PortBase(BOARD, netif)
    assert e.value.args == ("网络设备状态异常",)


@pytest.mark.parametrize("args,kwargs", [((BOARD,), {}), ((BOARD, "lo", 3), {}), ((BOARD, "lo"), {"dst": BOARD})])
def test_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        PortBase(*args, **kwargs)


def test_defaults_of_the_transport_operations_do_nothing():
    p = PortBase(BOARD, "lo")
    assert p.send(b"x", 1, timeout=2) is None
    assert p.recv_by_type(72) is None and p.recv_by_type(72, 1) is None
    assert p.recv_batch_by_type(72, 4) is None and p.recv_batch_by_type(72, 4, 1) is None


def test_open_and_close_go_through_the_objects_own_enter_and_exit():
    calls = []

    class Port(PortBase):
        def __enter__(self):
            calls.append("enter")
            return 42

        def __exit__(self, *exc):
            calls.append(("exit", exc))
            return "ignored"

    p = Port(BOARD, "lo")
    assert p.open() is None
    assert p.close() is None
    assert calls == ["enter", ("exit", (None, None, None))]
    base = PortBase(BOARD, "lo")
    assert base.open() is None and base.close() is None


def test_scoped_block_swallows_errors_and_keeps_the_port():
    p = PortBase(BOARD, "lo")
    with p as q:
        assert q is p
        raise RuntimeError("swallowed")
    assert p.__exit__(None, None, None) is True


def test_relay_flag_is_a_plain_flag():
    p = PortBase(BOARD, "lo")
    p.transparency = 1
    assert p.transparency is True
    p.transparency = []
    assert p.transparency is False


def test_frame_header():
    p = PortBase(BOARD, "lo")
    p.src = bytes.fromhex("66778899aabb")
    frame = p.build_frame(b"0123456789")
    assert frame == bytes.fromhex("00112233445566778899aabb000a") + b"0123456789"


@pytest.mark.parametrize("dst,head", [(b"\x01\x02", "010200000000"), (bytes(range(1, 9)), "010203040506")])
def test_frame_header_pads_or_cuts_macs(dst, head):
    p = PortBase(dst, "lo")
    assert p.build_frame(b"").hex() == head + "000000000000" + "0000"


def test_frame_length_field_limits():
    p = PortBase(BOARD, "lo")
    assert p.build_frame(bytes(65535))[12:14] == b"\xff\xff"
    with pytest.raises(struct.error):
        p.build_frame(bytes(65536))


def test_python_subclass_replaces_the_operations():
    sent = []

    class Loop(PortBase):
        def __init__(self, dst, netif, **options):
            super().__init__(dst, netif, **options)
            self.extra = "kept"

        def send(self, payload, *args, **kwargs):
            sent.append(self.build_frame(payload))

    p = Loop(BOARD, "lo")
    p.send(b"ab")
    assert sent == [BOARD + bytes(6) + b"\x00\x02ab"]
    assert p.logger.name == "Loop" and p.extra == "kept"
