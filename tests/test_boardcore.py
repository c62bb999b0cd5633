import logging
import sys
import uuid

import pytest

from src.infrastructure import config
from src.infrastructure import boardcore
from src.infrastructure.boardcore import BoardCore
from tests.fakes import transports
from tests.fakes.boards_file import use_boards

MAC = "00:1A:2b:3C:4D:5e"
MAC_BYTES = bytes.fromhex("001a2b3c4d5e")


@pytest.fixture
def boards(tmp_path):
    def make(installation=None, **records):
        return use_boards(tmp_path, installation, records)

    yield make
    config.use_file(None)


@pytest.fixture
def host():
    """A board name of its own, so every test makes its own board logger."""
    return "board-" + uuid.uuid4().hex[:8]


def test_constants():
    assert boardcore.LEGECY_BASE == 8 and boardcore.RFSOC_BASE == 32


# (installation, board record, options) -> transport, its constructor arguments, attributes.
# "{host}" stands for the test's board name; options carry no logger unless given.
CASES = [
    pytest.param(
        {"version": "v7", "netif": "eth-def"}, {"mac": MAC}, {},
        "npcapport", (MAC_BYTES, "eth-def"),
        dict(version="v7", n_channels=4, srate=2e9, clock=4e-9, delay=0, socket_type=None,
             host_mac=MAC, dst=MAC_BYTES, netif="eth-def"),
        id="v7-capture-defaults"),
    pytest.param(
        {"version": "v5"}, {"mac": MAC, "channels": 0, "samplerate": 0, "delay": 0}, {"netif": "opt"},
        "npcapport", (MAC_BYTES, None),
        dict(n_channels=8, srate=6.08e9, clock=32 / 6.08e9, delay=0, netif=None),
        id="v5-zero-means-default-no-netif"),
    pytest.param(
        {"version": "v5", "netif": "eth-def"}, {"mac": MAC, "channels": 2, "samplerate": 5e9, "delay": 7},
        {}, "npcapport", (MAC_BYTES, "eth-def"),
        dict(n_channels=2, srate=5e9, clock=32 / 5e9, delay=7),
        id="v5-configured"),
    pytest.param(
        {"version": "v8", "netif": "eth-def"}, {"mac": MAC, "socket_type": "other"}, {"netif": "opt"},
        "npcapport", (MAC_BYTES, None), dict(socket_type="other", netif=None),
        id="v8-board-netif-only"),
    pytest.param(
        {"version": "v7"}, {"mac": MAC, "netif": "eth-board"}, {"netif": "opt"},
        "npcapport", (MAC_BYTES, "eth-board"), dict(netif="eth-board"),
        id="v7-board-netif"),
    pytest.param(
        {"version": "v7"}, {"mac": MAC}, {"netif": "opt"},
        "npcapport", (MAC_BYTES, "opt"), dict(netif="opt"),
        id="v7-netif-option"),
    pytest.param(
        {"version": "v9", "netif": "eth-def", "netif_ip": "10.0.0.1"},
        {"mac": MAC, "socket_type": "managerport", "ip": "10.0.0.2", "port": 10001, "netif_ip": "x"}, {},
        "datagramport", ("10.0.0.2", 10001, "10.0.0.1"),
        dict(host_mac=MAC, src_mac_v9=MAC_BYTES, netif="eth-def", netif_ip="10.0.0.1",
             dst="10.0.0.2", port=10001, socket_type="managerport"),
        id="v9-always-udp"),
    pytest.param(
        {"version": "v9"}, {"mac": MAC, "ip": "10.0.0.2", "port": 7}, {"netif": "o-if", "netif_ip": "o-ip"},
        "datagramport", ("10.0.0.2", 7, "o-ip"), dict(netif="o-if", netif_ip="o-ip"),
        id="v9-options"),
    pytest.param(
        {"version": "v7", "netif_ip": "10.9.9.9"},
        {"socket_type": "datagramport", "ip": "10.0.0.2", "port": 9, "netif_ip": "10.0.0.1"}, {},
        "datagramport", ("10.0.0.2", 9, "10.0.0.1"), dict(netif_ip="10.0.0.1", dst="10.0.0.2", port=9),
        id="v7-datagram-board-ip"),
    pytest.param(
        {"version": "v8", "netif_ip": "10.9.9.9"},
        {"socket_type": "datagramport", "ip": "10.0.0.2", "port": 9, "netif_ip": "10.0.0.1"}, {},
        "datagramport", ("10.0.0.2", 9, "10.9.9.9"), dict(netif_ip="10.9.9.9"),
        id="v8-datagram-installation-ip"),
    pytest.param(
        {"version": "v7", "netif": "eth-def"}, {"mac": MAC, "socket_type": "managerport"}, {"extra": 1},
        "managerport", (MAC_BYTES, "eth-def"), dict(dst=MAC_BYTES, netif="eth-def"),
        id="managerport"),
]

UDP = {"ip": "10.0.0.2", "port": 7}   # what a UDP board's table must hold in any case

ABSENT = {
    "npcapport": ("src_mac_v9", "netif_ip", "port"),
    "managerport": ("host_mac", "src_mac_v9", "netif_ip", "port"),
}


@pytest.mark.parametrize("installation,record,options,kind,args,attrs", CASES)
def test_construction(monkeypatch, boards, host, installation, record, options, kind, args, attrs):
    fakes = transports.install(monkeypatch, only=kind)  # the other transport modules cannot load
    boards(installation, **{host: record})
    board = BoardCore(host, **options)
    sock = board.get_sock()
    assert fakes.created == [sock] and board._sock is sock
    assert isinstance(sock, getattr(fakes, transports.MODULES[kind][1]))
    assert sock.args == args
    assert board.host == host
    for name, value in attrs.items():
        got = getattr(board, name)
        assert got == value and type(got) is type(value), name
    for name in ABSENT.get(kind, ()):
        assert not hasattr(board, name)
    if not record.get("samplerate"):
        assert board.clock == (32 if installation["version"] == "v5" else 8) / board.srate
    if kind == "datagramport":
        assert sock.kwargs == {}
    else:  # the options, with the board logger added; the interface goes by position only
        expected = dict(options, logger=board.logger)
        expected.pop("netif", None)
        if kind == "npcapport":
            expected["host_mac"] = MAC
            assert sock.running
        assert sock.kwargs == expected


@pytest.mark.parametrize("installation,record,options,message", [
    ({"version": "v9"}, {"ip": "1.2.3.4", "port": 7}, {}, "无法识别的设备名：{host}"),
    ({"version": "v7"}, {"socket_type": "managerport"}, {"netif": "x"}, "无法识别的设备名：{host}"),
    ({"version": "v7"}, {}, {"netif": "x"}, "无法识别的设备名：{host}"),
    ({"version": "v9", "netif_ip": "1.1.1.1"}, {"mac": MAC, **UDP}, {}, "需要配置网络接口mac地址"),
    ({"version": "v9", "netif": "eth"}, {"mac": MAC, **UDP}, {"netif_ip": None}, "需要配置本地网络接口ip地址"),
    ({"version": "v7"}, {"mac": MAC, "socket_type": "managerport"}, {}, "需要配置网络接口mac地址"),
    ({"version": "v7"}, {"mac": MAC}, {}, "需要配置网络接口mac地址"),
    ({"version": "v7", "netif_ip": "1.1.1.1"}, {"socket_type": "datagramport", **UDP}, {}, "需要配置本地网络接口ip地址"),
    ({"version": "v8"}, {"socket_type": "datagramport", "netif_ip": "1.1.1.1", **UDP}, {},
     "需要配置本地网络接口ip地址"),
])
def test_construction_errors(monkeypatch, boards, host, installation, record, options, message):
    fakes = transports.install(monkeypatch)
    boards(installation, **{host: record})
    with pytest.raises(ValueError) as info:
        BoardCore(host, **options)
    assert info.value.args == (message.format(host=host),)
    assert fakes.created == []


@pytest.mark.parametrize("version,record,missing", [
    ("v7", {"socket_type": "datagramport", "ip": "127.0.0.1", "netif_ip": "127.0.0.1"}, "port"),
    ("v7", {"socket_type": "datagramport", "port": 10000, "netif_ip": "127.0.0.1"}, "ip"),
    ("v9", {"mac": MAC, "ip": "127.0.0.1"}, "port"),
])
def test_udp_board_without_its_address_names_board_and_key(boards, host, version, record, missing):
    # with the real transports: the board never reaches the UDP socket's
    # constructor with None for its address
    boards({"version": version, "netif": "lo", "netif_ip": "127.0.0.1"}, **{host: record})
    with pytest.raises(config.ConfigError) as info:
        BoardCore(host)
    assert "boards." + host + " needs " + missing + " (" in str(info.value)


def test_host_mac_option_on_capture_board(monkeypatch, boards, host):
    fakes = transports.install(monkeypatch)
    boards({"version": "v7", "netif": "eth"}, **{host: {"mac": MAC}})
    with pytest.raises(TypeError, match="host_mac"):
        BoardCore(host, host_mac="x")
    assert fakes.created == []


def test_malformed_mac_and_failing_run(monkeypatch, boards, host):
    fakes = transports.install(monkeypatch)
    boards({"version": "v7", "netif": "eth"}, **{host: {"mac": MAC}})

    class Failing(fakes.npcapport):
        def run(self):
            raise OSError("capture device busy")

    sys.modules["src.infrastructure.npcapport"].npcapport = Failing
    with pytest.raises(OSError, match="capture device busy"):
        BoardCore(host)
    assert fakes.created[0].closed  # the half-started transport is released


def test_logger_given_or_made(monkeypatch, boards, host, caplog):
    fakes = transports.install(monkeypatch)
    boards({"version": "v7", "netif": "eth"}, **{host: {"mac": MAC}})
    mine = logging.getLogger("mine-" + host)
    board = BoardCore(host, logger=mine, log_level="DEBUG")
    assert board.logger is mine and fakes.created[-1].kwargs["logger"] is mine
    assert host not in logging.Logger.manager.loggerDict  # the factory was not asked

    first = BoardCore(host, log_level="WARNING")
    assert first.logger.name == host and first.logger.level == logging.WARNING
    assert fakes.created[-1].kwargs == {"logger": first.logger, "log_level": "WARNING", "host_mac": MAC}
    with caplog.at_level(logging.WARNING, logger=host):
        second = BoardCore(host)  # same name: the existing logger, with a warning
    assert second.logger is first.logger
    assert caplog.messages == ["Logger for " + host + " already exists"]

    bare = "bare-" + host
    logging.getLogger(bare)  # exists, without handlers
    boards({"version": "v7", "netif": "eth"}, **{bare: {"mac": MAC}})
    with pytest.raises(ValueError) as info:
        BoardCore(bare)
    assert info.value.args == ("Problem creating logger for " + bare,)


@pytest.fixture
def capture_board(monkeypatch, boards, host):
    transports.install(monkeypatch)
    boards({"version": "v7", "netif": "eth"}, **{host: {"mac": MAC}})
    board = BoardCore(host)
    sock = board.get_sock()
    assert sock.calls == [("run",)]
    sock.calls.clear()
    return board, sock


def test_send_and_blindsend(capture_board, caplog):
    board, sock = capture_board
    assert board.send(b"abc") is None
    board.send(b"def", 2, timeout=1)
    board.test()
    board.blindsend(b"ghi")
    assert sock.calls == [("send", b"abc", (), {}), ("send", b"def", (2,), {"timeout": 1}),
                          ("send", b"hello, world!", (), {}), ("send", b"ghi", (), {})]
    for bad in (bytearray(b"abc"), "abc", None):
        for op in (board.send, board.blindsend):
            with pytest.raises(TypeError) as info:
                op(bad)
            assert info.value.args == ("payload需要为bytes类型",)
    assert len(sock.calls) == 4

    sock.fail_send = OSError("link down")
    with caplog.at_level(logging.ERROR, logger=board.host):
        assert board.send(b"abc") is None
    assert caplog.messages == ["Send packet to board-" + board.host + " failed, because of link down"]
    with pytest.raises(OSError, match="link down"):
        board.blindsend(b"abc")


@pytest.mark.parametrize("call,sent", [
    (lambda b: b.send(payload=b"p", timeout=2), ("send", b"p", (), {"timeout": 2})),
    (lambda b: b.send(b"p", *range(12), a=1, b=2), ("send", b"p", tuple(range(12)), {"a": 1, "b": 2})),
    (lambda b: b.send(timeout=2, payload=b"p", total=3), ("send", b"p", (), {"timeout": 2, "total": 3})),
    (lambda b: b.blindsend(payload=b"p"), ("send", b"p", (), {})),
    (lambda b: BoardCore.send(b, b"p", 1), ("send", b"p", (1,), {})),
])
def test_send_arguments_reach_the_transport_as_given(capture_board, call, sent):
    board, sock = capture_board
    assert call(board) is None
    assert sock.calls == [sent]


@pytest.mark.parametrize("call,message", [
    (lambda b: b.send(), "send() missing 1 required positional argument: 'payload'"),
    (lambda b: b.send(timeout=1), "send() missing 1 required positional argument: 'payload'"),
    (lambda b: b.send(b"p", payload=b"q"), "send() got multiple values for argument 'payload'"),
    (lambda b: b.blindsend(), "blindsend() missing 1 required positional argument: 'payload'"),
    (lambda b: b.blindsend(b"p", 1), "blindsend() takes 2 positional arguments but 3 were given"),
    (lambda b: b.blindsend(b"p", timeout=1), "blindsend() got an unexpected keyword argument 'timeout'"),
    (lambda b: b.blindsend(b"p", payload=b"q"), "blindsend() got multiple values for argument 'payload'"),
    (lambda b: BoardCore.send(object(), b"p"), None),
    (lambda b: BoardCore.blindsend(object(), b"p"), None),
])
def test_send_argument_errors_send_nothing(capture_board, call, message):
    board, sock = capture_board
    with pytest.raises(TypeError) as info:
        call(board)
    if message is not None:
        assert info.value.args == (message,)
    assert sock.calls == []


def test_receive_forwarding(capture_board):
    board, sock = capture_board
    sock.replies[8] += [b"r" * 8, b"s" * 8, b"t" * 8]
    assert board.recv(8) == b"r" * 8
    assert board.recv(type_len=9, timeout=0.1) is None
    assert board.recv_batch(8, 5, 1) == ([b"s" * 8, b"t" * 8], 2)
    assert sock.calls == [("recv_by_type", 8, 3), ("recv_by_type", 9, 0.1), ("recv_batch_by_type", 8, 5, 1)]
    sock.batch_result = [[b"x"], 1]
    assert board.recv_batch(8, 1) == ([b"x"], 1)
    sock.batch_result = None  # what the capture transport gives after a receive failure
    with pytest.raises(TypeError):
        board.recv_batch(8, 1)
    sock.batch_result = ([], 0, 0)
    with pytest.raises(ValueError):
        board.recv_batch(8, 1)
    with pytest.raises(AttributeError):  # only the local-service transport has recv_send
        board.recv_send_up(b"q", 8, 1)


def test_recv_send_up_on_local_service(monkeypatch, boards, host):
    transports.install(monkeypatch)
    boards({"version": "v7", "netif": "eth"}, **{host: {"mac": MAC, "socket_type": "managerport"}})
    board = BoardCore(host)
    sock = board.get_sock()
    sock.replies[4] += [b"1234", b"5678"]
    assert board.recv_send_up(b"rb", 4, 2, total=3) == ([b"1234", b"5678"], 2)
    assert sock.calls[0] == ("recv_send", b"rb", 4, 2, 3, 3)


def test_scoped_use_open_close(capture_board):
    board, sock = capture_board
    with board as entered:
        assert entered is board
        raise RuntimeError("inside")  # suppressed after the transport's exit
    exc_type, exc_val, _ = sock.exit_args
    assert exc_type is RuntimeError and str(exc_val) == "inside"
    assert board.open() is None and board.close() is None
    assert sock.closed


def test_set_log_level(capture_board, caplog):
    board, _ = capture_board
    logger = board.logger
    caplog.set_level(logging.NOTSET, logger=board.host)
    assert board.setLogLevel("warning") is True
    assert logger.level == logging.WARNING
    assert board.setLogLevel() is True
    assert logger.level == logging.DEBUG
    assert caplog.messages == ["Log level successfully updated to: DEBUG"]
    with pytest.raises(ValueError) as info:
        board.setLogLevel("verbose")
    assert info.value.args == ("Invalid Log Level: verbose",)
    with pytest.raises((TypeError, AttributeError)):
        board.setLogLevel(10)
    assert logger.level == logging.DEBUG


def test_python_subclass(capture_board):
    board, _ = capture_board

    class Board(BoardCore):
        def __init__(self, host, **kw):
            super().__init__(host, **kw)
            self.extra = "x"

        def send(self, payload, *args, **kwargs):  # test() goes through the override
            self.seen = payload

    b = Board(board.host)
    b.test()
    assert b.seen == b"hello, world!" and b.extra == "x" and b.host == board.host


def test_cpp_subclass_from_another_module(capture_board):
    from tests.fakes.cxxmodule import probe

    board, _ = capture_board
    b = probe().ProbeBoard(board.host)
    sock = b.get_sock()
    sock.replies[6].append(b"pong!!")
    assert isinstance(b, BoardCore) and b.host_mac == MAC
    assert b.ping(6) == b"pong!!"
    assert sock.sent == [b"ping"] and sock.calls[-1] == ("recv_by_type", 6, 1)


@pytest.mark.parametrize("version", ["v7", "v9"])
def test_end_to_end_over_udp(boards, host, version):
    from tests.fakes.udp_board import FakeUdpBoard, local_endpoint

    with FakeUdpBoard() as fake:
        host_ip, host_port = local_endpoint()
        boards({"version": version, "netif": "lo", "netif_ip": host_ip},
               **{host: {"mac": MAC, "ip": fake.ip, "port": host_port,
                         "socket_type": "datagramport", "netif_ip": host_ip}})
        board = BoardCore(host)
        try:
            assert type(board.get_sock()).__name__ == "DatagramPort"
            fake.on(13, b"r" * 72)
            fake.on(4, [b"a" * 16, b"b" * 16])
            board.test()
            assert board.recv(72, 2) == b"r" * 72
            board.blindsend(b"bulk")
            assert board.recv_batch(16, 2, 2) == ([b"a" * 16, b"b" * 16], 2)
            assert board.recv(99, 0.1) is None  # a time-out is logged, not raised
            assert fake.payloads() == [b"hello, world!", b"bulk"]
            with pytest.raises(TypeError):
                board.send(bytearray(b"x"))
        finally:
            board.close()


def test_end_to_end_over_local_capture_service(boards, host):
    # imported as the transport's own tests import it: one shared namespace per process
    from fakes import capture_service as cs
    from fakes import netns

    if not netns.available():
        pytest.skip("needs permission to make network namespaces")
    net = cs.shared_net()
    boards({"version": "v7", "netif": "lo"}, **{host: {"mac": "00:11:22:33:44:55", "socket_type": "managerport"}})
    with cs.CaptureService(net) as service:
        board = cs.InNet(net, net.call(lambda: BoardCore(host)))
        try:
            assert type(board.get_sock()).__name__ == "ManagerPort"
            assert board.get_sock().logger is board.logger
            header = bytes.fromhex("001122334455") + bytes(6)
            board.send(b"cmd")
            assert service.wait_sent(1) == [[header + b"\x00\x03cmd"]]
            service.script(cs.answer([b"r" * 70, b"s" * 70], after_send=True))
            assert board.recv_send_up(b"rb", 70, 2, timeout=2) == ([b"r" * 70, b"s" * 70], 2)
        finally:
            board.close()


def test_end_to_end_over_raw_ethernet(eth_bench, tmp_path, host):
    from src.infrastructure.transparent import Transparent

    bench = eth_bench
    config.use_file(bench.write_boards_file(tmp_path / "bench.toml", host=host, relay=True))
    try:
        board = BoardCore(host)
        try:
            assert type(board.get_sock()).__name__ == "npcapport"
            bench.rules({13: {"length": 64, "delay": 0.3}, 20: {"length": 50, "count": 3, "delay": 0.3}})
            board.test()
            reply = board.recv(64, 3)
            assert reply is not None and reply[:4] == b"hell" and len(reply) >= 64
            board.blindsend(b"b" * 20)
            got, count = board.recv_batch(50, 3, 3)
            assert count == 3 and [p[4:8] for p in got] == [i.to_bytes(4, "big") for i in range(3)]
            with Transparent(board):  # through the relay node and back
                assert board.get_sock().transparency
                board.test()
                reply = board.recv(64, 3)
            assert reply is not None and reply[:4] == b"hell"
            assert not board.get_sock().transparency
            frames = bench.frames()
            assert [f[:6] for f in frames if f[6:12] == bench.host_mac][-1] == bench.relay_mac
        finally:
            board.close()
    finally:
        config.use_file(None)
