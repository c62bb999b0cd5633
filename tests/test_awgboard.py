"""awgboard: construction, channel check, run register, readback, parameters,
delays, pulse-width command and overflow watch; against fake transports and
end to end against the fake AWG board (UDP and raw Ethernet)."""
import logging
import uuid

import pytest

from src.awg import awgboard as mod
from src.awg import parameter as P
from src.awg import registry as R
from src.awg.awgboard import awgboard
from src.infrastructure.boardcore import BoardCore
from tests.fakes.awg_board import overflow_frame
from tests.helpers.awgboard import lines, sent


@pytest.fixture
def host():
    return "awg-" + uuid.uuid4().hex[:8]


@pytest.fixture
def make(awg_transports, host):
    """make(version, socket_type=None, channels=None, **options) -> (board, fake transport)."""
    return awg_transports.using(host=host)


# ------------------------------------------------------------------ module


def test_module_constants_and_bindings():
    assert (mod.REG_READBACK, mod.REG_READBACK_UDP, mod.PULSE_WIDTH, mod.SRAM_ADR_MAX, mod.OVER_FLOW_FLAG,
            mod.LEGECY_BASE, mod.RFSOC_BASE, mod.PREFIX_LENGTH, mod.RFSOC_VERSION) == \
        (70, 72, 113, 2048, 50, 8, 32, 1024, "v5")
    for name in R.__all__:  # the register module's names, as a star import binds them
        assert getattr(mod, name) is getattr(R, name)
    assert mod.parameter is P and mod.Parameter is P.Parameter
    assert mod.BoardCore is BoardCore and issubclass(awgboard, BoardCore)
    for name in ("uto2bLE", "uto3bLE", "digestcheck", "Strobetime", "Dds", "Tapbank", "Recurbank", "LOGGER",
                 "np", "Path"):
        assert hasattr(mod, name), name


# ------------------------------------------------------------ construction

@pytest.mark.parametrize("version,socket_type,kind,baselength,srate", [
    ("v3", None, "npcapport", 8, 2e9),
    ("v5", None, "npcapport", 32, 6.08e9),
    ("v5", "datagramport", "DatagramPort", 32, 6.08e9),
    ("v7", "managerport", "ManagerPort", 8, 2e9),
    ("v9", None, "DatagramPort", 8, 2e9),
    ("v9", "managerport", "DatagramPort", 8, 2e9),
    ("v11", "datagramport", "DatagramPort", 8, 2e9),
])
def test_construction(make, version, socket_type, kind, baselength, srate):
    board, sock = make(version, socket_type=socket_type)
    assert type(sock).__name__ == kind
    assert board.baselength == baselength and type(board.baselength) is int
    assert board._firstwave_index == 0
    assert board.dds.srate == srate == board.srate
    assert isinstance(board.registry, R.Registry) and isinstance(board.parameter, P.Parameter)
    for name, cls in (("recurbank", mod.Recurbank), ("dds", mod.Dds), ("tapbank", mod.Tapbank),
                      ("pulse_width", mod.Strobetime)):
        assert isinstance(getattr(board, name), cls)


def test_configured_sample_rate_reaches_dds(make):
    board, _ = make("v5", channels=4, samplerate=5e9)
    assert board.dds.srate == 5e9 and board.n_channels == 4


def test_options_reach_every_builder_but_not_the_base_logger(make):
    given = logging.getLogger("awg-test-given")
    board, _ = make("v7", logger=given)
    builders = [board.registry, board.parameter, board.recurbank, board.dds, board.tapbank, board.pulse_width]
    assert board.logger is given and all(b.logger is given for b in builders)
    board, _ = make("v7")
    assert all(b.logger is not board.logger for b in
               [board.registry, board.parameter, board.recurbank, board.dds, board.tapbank, board.pulse_width])


def test_failing_builder_closes_the_transport(make, monkeypatch):
    class Broken:
        def __init__(self, **kw):
            raise RuntimeError("no taps today")

    monkeypatch.setattr(mod, "Tapbank", Broken)
    with pytest.raises(RuntimeError, match="no taps today"):
        make("v7")
    sock = make.fakes.created[-1]
    assert sock.closed and ("close",) in sock.calls


def test_unknown_board(make, monkeypatch, tmp_path):
    make("v7")
    with pytest.raises(ValueError) as info:
        awgboard("nobody-" + uuid.uuid4().hex)
    assert info.value.args[0].startswith("无法识别的设备名：nobody-")


# ------------------------------------------------------ channel, first wave

@pytest.mark.parametrize("channel,ok", [
    (0, True), (3, True), (2.0, True), (True, True), (4, False), (-1, False), ("2", False),
    (float("nan"), False), (None, False), (3.5, False)])
def test_check_channel(make, channel, ok):
    board, _ = make("v7")
    if ok:
        assert board.checkChannel(channel) is None
    else:
        with pytest.raises(ValueError) as info:
            board.checkChannel(channel)
        assert info.value.args == ("通道设置错误，值需为0-3的整型",)


def test_check_channel_eight(make):
    board, _ = make("v5")
    board.checkChannel(7)
    with pytest.raises(ValueError, match="^通道设置错误，值需为0-7的整型$"):
        board.checkChannel(8)


def test_set_firstwave(make):
    board, _ = make("v7")
    board.set_firstwave(5)
    assert board._firstwave_index == 5
    for bad in (True, 5.0, "5", None):
        with pytest.raises(TypeError, match="addr"):
            board.set_firstwave(bad)
    assert board._firstwave_index == 5
    board.set_firstwave(addr=2 ** 70)
    assert board._firstwave_index == 2 ** 70


# ------------------------------------------------------------ run register

def run_register(channel=0, start=0, numcycles=1, numdelay=0, trigger=64, startdelay=0, marker=0, words=None):
    out = bytearray(32)
    out[0], out[1] = channel, start
    out[2:4] = numcycles.to_bytes(2, "little")
    out[4:6] = numdelay.to_bytes(2, "little")
    out[6:9] = trigger.to_bytes(3, "little")
    out[9:11] = startdelay.to_bytes(2, "little")
    out[11] = marker
    if words is not None:
        out[2:12] = bytes(10)
        for i, w in enumerate(words):
            out[12 + 4 * i:16 + 4 * i] = w.to_bytes(4, "little")
    return bytes(out)


@pytest.mark.parametrize("version,call,expected", [
    ("v7", dict(mode=0), run_register()),
    ("v5", dict(mode=0), run_register(trigger=16)),
    ("v7", dict(mode=1), run_register(start=0x01)),
    ("v7", dict(mode=3, keep_mode=2, ping_pong=1), run_register(start=0xC3)),
    ("v7", dict(mode=1, keep_mode=3), run_register(start=0x61)),
    ("v7", dict(mode=1, numcycles=0, numdelay=7, startdelay=513, channel=3, marker_enable=1),
     run_register(channel=3, start=1, numcycles=0, numdelay=7, startdelay=513, marker=1)),
    ("v7", dict(mode=1, sramAdrTrig=15917520), run_register(start=1, trigger=0xF2E1D0)),
    ("v7", dict(mode=1, sramAdrTrig=b"\xf2\xe1\xd0"), run_register(start=1, trigger=0xF2E1D0)),
    ("v7", dict(mode=1, sramAdrTrig="f2e1d0"), run_register(start=1, trigger=0xF2E1D0)),
    ("v7", dict(mode=1, sramAdrTrig="f2 e1 d0"), run_register(start=1, trigger=0xF2E1D0)),
    ("v7", dict(mode=1, sramAdrTrig=2 ** 24 - 1), run_register(start=1, trigger=0xFFFFFF)),
    ("v7", dict(mode=2, testWord1=1), run_register(start=2, words=[1, 0, 0, 0])),
    ("v7", dict(mode=2, testWord2=b"\x01\x02\x03\x04", testWord4="0a0b0c0d", other=9),
     run_register(start=2, words=[0, 0x04030201, 0, 0x0D0C0B0A])),
])
def test_reg_packets(make, caplog, version, call, expected):
    board, sock = make(version)
    caplog.set_level(logging.INFO, logger=board.host)
    assert board.reg(**call) is None
    assert sent(sock) == [expected]
    assert lines(caplog, board)[-1] == "Send registry option to %s-ch-%s, mode: %s, keepmode: %s" % (
        board.host, call.get("channel", 0), call["mode"], call.get("keep_mode", 0))


def test_reg_positional_and_first_wave(make):
    board, sock = make("v7")
    board.set_firstwave(1)
    board.reg(1, 2, 3, 4, 1, 0, 0, 0)
    board2, sock2 = make("v5")
    board2.set_firstwave(1)
    board2.reg(1)
    assert sent(sock) == [run_register(channel=1, start=1, numcycles=2, numdelay=3, startdelay=4, trigger=63)]
    assert sent(sock2) == [run_register(start=1, trigger=15)]


@pytest.mark.parametrize("call,exc,message", [
    (dict(mode=True), TypeError, "mode仅限使用整型"),
    (dict(mode=1.0), TypeError, "mode仅限使用整型"),
    (dict(mode=1, numcycles=True), TypeError, "numcycles仅限使用整型"),
    (dict(mode=1, numdelay=0.0), TypeError, "numdelay仅限使用整型"),
    (dict(mode=1, startdelay="0"), TypeError, "startdelay仅限使用整型"),
    (dict(mode=1, startdelay=None, channel=9), TypeError, "startdelay仅限使用整型"),  # type before channel
    (dict(mode=1, numdelay=-1, channel=9), ValueError, "通道设置错误，值需为0-3的整型"),  # channel before range
    (dict(mode=4), ValueError, "未知模式，模式仅支持0,1,2,3"),
    (dict(mode=-1, keep_mode=9), ValueError, "未知模式，模式仅支持0,1,2,3"),
    (dict(mode=1, keep_mode=4), ValueError, "未知模式，keep_mode仅支持0,1,2,3"),
    (dict(mode=1, marker_enable=2), ValueError, "未知模式，marker_enable仅支持0,1"),
    (dict(mode=1, ping_pong=-1), ValueError, "未知模式，ping_pong仅支持0,1"),
    (dict(mode=1, numcycles=-1), ValueError, "循环次数设置异常，应大于0"),
    (dict(mode=1, numdelay=-1), ValueError, "循环延时设置异常，应为非负整数"),
    (dict(mode=1, startdelay=-1), ValueError, "启动延时设置异常，应为非负整数"),
    (dict(mode=1, sramAdrTrig=-1), ValueError, "非法sram触发地址"),
    (dict(mode=1, sramAdrTrig=2 ** 24), ValueError, "非法sram触发地址"),
    (dict(mode=1, sramAdrTrig=2 ** 40), ValueError, "非法sram触发地址"),
    (dict(mode=2, sramAdrTrig=2 ** 24), ValueError, "非法sram触发地址"),  # refused in test mode too
    (dict(mode=1, sramAdrTrig=b"\x01\x02"), ValueError, "地址bytes长度异常，须为3"),
    (dict(mode=1, sramAdrTrig="0102"), ValueError, "地址bytes长度异常，须为3"),
    (dict(mode=1, sramAdrTrig="01020304"), ValueError, "地址bytes长度异常，须为3"),
    (dict(mode=1, sramAdrTrig="xyz123"), ValueError, None),  # the hex decoder's own error
    (dict(mode=1, sramAdrTrig=1.0), TypeError, None),
    (dict(mode=1, sramAdrTrig=True), TypeError, None),
    (dict(mode=1, sramAdrTrig=bytearray(3)), TypeError, None),
])
def test_reg_errors_send_nothing(make, call, exc, message):
    board, sock = make("v7")
    with pytest.raises(exc) as info:
        board.reg(**call)
    if message is not None:
        assert info.value.args == (message,)
    assert sent(sock) == []
    assert board.registry.payload == bytearray(32)  # no field touched


def test_reg_failures_after_the_checks(make):
    board, sock = make("v7")
    with pytest.raises(ValueError, match=r"^值超出范围\(0~65535\)$"):
        board.reg(1, numcycles=65536)
    with pytest.raises(ValueError):  # an unbounded int reaches the builder
        board.reg(1, numcycles=2 ** 64)
    board.registry.getPayload()
    with pytest.raises(TypeError):  # 1.5 passes the range check, fails forming the start byte
        board.reg(1, keep_mode=1.5)
    assert board.registry.payload[0] == 0 and sent(sock) == []
    board.registry.getPayload()
    board.set_firstwave(65)  # default address below zero: the converter refuses
    from src.infrastructure.transcoding import PackingError

    with pytest.raises(PackingError):
        board.reg(1)
    assert sent(sock) == []


def test_reg_default_address_too_big(make):
    board, sock = make("v7")
    board.set_firstwave(-(2 ** 24))
    with pytest.raises(ValueError, match="^非法sram触发地址$"):
        board.reg(1)
    assert sent(sock) == []


def test_reg_send_failure_is_logged(make, caplog):
    board, sock = make("v7")
    sock.fail_send = OSError("link down")
    caplog.set_level(logging.INFO, logger=board.host)
    board.reg(1)
    assert lines(caplog, board) == ["Send packet to board-%s failed, because of link down" % board.host,
                               "Send registry option to %s-ch-0, mode: 1, keepmode: 0" % board.host]


# -------------------------------------------------- reset, readback, params

# (version, socket_type) -> readback reply length, idelay (length, limit) with timeout=5
@pytest.mark.parametrize("version,socket_type,length,idelay_wait", [
    ("v3", "datagramport", 70, (70, 3)),
    ("v5", "datagramport", 72, (72, 3)),
    ("v7", "datagramport", 72, (72, 3)),
    ("v9", None, 72, (72, 3)),            # "v9" always builds the datagram transport
    ("v9", "managerport", 72, (72, 3)),
    ("v3", None, 70, (70, 5)),
    ("v5", None, 70, (70, 5)),
    ("v7", "managerport", 70, (70, 5)),
])
def test_reply_length_follows_the_transport(make, version, socket_type, length, idelay_wait):
    board, sock = make(version, socket_type=socket_type)
    sock.replies[length].append(b"r" * length)
    assert board.readback(2, 0.5) == b"r" * length
    assert sock.calls[0] == ("send", bytes([2]) + bytes(17), (), {"timeout": 0.5})
    assert sock.calls[1] == ("recv_by_type", length, 0.5)
    sock.calls.clear()
    assert board.readback() is None
    assert sock.calls[1] == ("recv_by_type", length, 1)
    sock.calls.clear()
    sock.replies[idelay_wait[0]].append(bytes(idelay_wait[0]))
    decoded = board.idelay(2, timeout=5)
    assert sock.calls[1] == ("recv_by_type",) + idelay_wait
    assert decoded["sync_ok"] == 0 and decoded["adelay"] == [0, 0, 0, 0]


def test_readback_logs_before_waiting(make, caplog):
    board, sock = make("v7")
    caplog.set_level(logging.INFO, logger=board.host)
    sock.fail_send = OSError("down")
    assert board.readback(timeout=0.1) is None
    assert lines(caplog, board) == ["Send packet to board-%s failed, because of down" % board.host,
                               "Send readback option to " + board.host]
    assert sock.calls[-1] == ("recv_by_type", 70, 0.1)


def test_reset(make, caplog):
    board, sock = make("v7")
    caplog.set_level(logging.INFO, logger=board.host)
    board.reset()
    board.reset(channel=9)  # no channel check
    sock.fail_send = OSError("down")
    board.reset(1)
    assert sent(sock) == [bytes(16), bytes([9]) + bytes(15), bytes([1]) + bytes(15)]
    assert lines(caplog, board).count("Send reset option to " + board.host) == 3


def parameter_packet(key, channel, width, value):
    out = bytearray(20)
    out[0:2] = key.to_bytes(2, "little")
    out[2], out[3] = channel, width
    out[4:4 + width] = value.to_bytes(width, "little", signed=value < 0)
    return bytes(out)


def test_update_parameter_and_fixed_forms(make, caplog):
    board, sock = make("v7")
    caplog.set_level(logging.INFO, logger=board.host)
    board.updateParameter(P.AMPLITUDE, 32768, 1)
    board.updateParameter(key=P.OFFSET, value=-2, channel=3, width=2)
    board.reset_trigger()
    board.nco_load(1_500_000_000)
    board.nco_load(2.5e8)
    assert sent(sock) == [parameter_packet(P.AMPLITUDE, 1, 2, 32768), parameter_packet(P.OFFSET, 3, 2, -2),
                          parameter_packet(P.RESET_TRIGGER, 0, 2, 1),
                          parameter_packet(P.OUTPUT_FREQ, 0, 8, 1_500_000_000),
                          parameter_packet(P.OUTPUT_FREQ, 0, 8, 250_000_000)]
    prefix = "Send parameter option to %s, parameter address offset: " % board.host
    assert lines(caplog, board) == [prefix + n for n in
                               ("AMPLITUDE", "OFFSET", "RESET_TRIGGER", "OUTPUT_FREQ", "OUTPUT_FREQ")]


def test_update_parameter_channel_checked_first(make):
    board, sock = make("v7")
    with pytest.raises(ValueError, match="0-3的整型"):
        board.updateParameter(P.AMPLITUDE, 1, 4)
    assert board.parameter.payload == bytearray(20) and sent(sock) == []


def test_parameter_keys_read_at_call(make, monkeypatch):
    board, sock = make("v7")
    monkeypatch.setattr(P, "RESET_TRIGGER", P.AMPLITUDE)
    board.reset_trigger()
    assert sent(sock) == [parameter_packet(P.AMPLITUDE, 0, 2, 1)]


def test_python_subclass_overrides_are_used(make):
    board, _ = make("v7")

    class Watched(awgboard):
        def send(self, payload, *args, **kwargs):
            self.seen = getattr(self, "seen", []) + [payload]

        def updateParameter(self, key, value, channel, width=2):
            self.params = (key, value, channel, width)

    b = Watched(board.host)
    b.reset(1)
    b.reset_trigger()
    assert b.seen == [bytes([1]) + bytes(15)]
    assert b.params == (P.RESET_TRIGGER, 1, 0, 2)


# ----------------------------------------------------------- overflow watch

def test_overflow_watch(make, capsys):
    board, sock = make("v7")
    sock.replies[50] += [None, overflow_frame({}), overflow_frame({1: 3}), overflow_frame({0: 5, 2: 70000}),
                         KeyboardInterrupt()]
    with pytest.raises(KeyboardInterrupt):
        board.recv_overflow()
    lines = capsys.readouterr().out.splitlines()
    frame = "*" * 27
    assert lines[:2] == [frame, "正在监听AWG输出波形的溢出情况..."]
    assert lines[2:4] == [frame, "出现溢出情况！请降低输入波形的幅度！"]
    float(lines[4])
    assert lines[5:7] == ["通道1输出溢出，溢出样点数：3", frame]
    assert lines[7:9] == [frame, "出现溢出情况！请降低输入波形的幅度！"]
    float(lines[9])
    assert lines[10:] == ["通道0输出溢出，溢出样点数：5", "通道2输出溢出，溢出样点数：70000", frame]
    assert all(c == ("recv_by_type", 50, None) for c in sock.calls)
    assert len(sock.calls) == 5


def test_overflow_watch_start_and_failures(make, capsys):
    board, sock = make("v7")
    sock.replies[50] += [OSError("capture ended")]
    with pytest.raises(OSError):
        board.recv_overflow()
    assert capsys.readouterr().out == "*" * 27 + "\n正在监听AWG输出波形的溢出情况...\n"
    sock.replies[50] += [b"short"]
    with pytest.raises(ValueError):  # the decoder refuses a frame of another length
        board.recv_overflow()


# ------------------------------------------------- idelay, udp ip, adelay

def test_idelay_modes(make, caplog):
    board, sock = make("v7")
    caplog.set_level(logging.INFO, logger=board.host)
    for mode in (0, 4, 3):
        assert board.idelay(mode) is None
    board.idelay_reset()
    idle = [c for c in sock.calls if c[0] == "recv_by_type"]
    assert idle == []
    req = sent(sock)
    assert req[3] == req[0] == bytes([0]) + (10000).to_bytes(4, "little") + bytes([200]) + bytes(18)
    assert req[1][0] == 4 and req[2][0] == 3
    assert lines(caplog, board)[-1] == "Send idelay to %s, mode: 0" % board.host
    sock.calls.clear()
    board.idelay(sync_idelay=1, cnt=5, idelay_width=7, idelay_download=300, test_cnt=9, timeout=10)
    assert sent(sock) == [bytes([1, 5, 0, 0, 0, 7, 0x2C, 0x01, 9, 0, 0, 0]) + bytes(12)]
    assert sock.calls[-1] == ("recv_by_type", 70, 10)


@pytest.mark.parametrize("ip,result", [
    ("192.168.1.10", [192, 168, 1, 10]),
    ("192.168.001.010", [192, 168, 1, 10]),
    (" 10. +1.0.255", [10, 1, 0, 255]),
    ("192.168.1", AssertionError),
    ("192.168.1.256", AssertionError),
    ("1.2.3.-1", AssertionError),
    ("1.2.3.4.5", AssertionError),
    ("192.168.1.x", ValueError),
    (b"192.168.1.10", TypeError),
    (None, TypeError),
])
def test_set_udp_ip(make, caplog, ip, result):
    board, sock = make("v7")
    caplog.set_level(logging.INFO, logger=board.host)
    if isinstance(result, list):
        board.set_udp_ip(ip)
        assert sent(sock) == [bytes(result) + bytes(8)]
        assert lines(caplog, board) == ["Send udp ip to " + board.host]
    else:
        with pytest.raises(result) as info:
            board.set_udp_ip(ip)
        if result is AssertionError:
            assert info.value.args == ()
        assert sent(sock) == []


def test_adelay_load_and_adelay(make, caplog):
    board, sock = make("v7")
    caplog.set_level(logging.INFO, logger=board.host)
    board.adelay_load([])
    board.adelay_load([9, 8])
    for bad in ((1, 2), None, "ab"):
        with pytest.raises(TypeError, match="adelay"):
            board.adelay_load(bad)
    reply = bytearray(70)
    reply[38:42] = b"\x01\x02\x03\x04"
    sock.replies[70].append(bytes(reply))
    assert board.adelay() == [4, 3, 2, 1]
    assert board.adelay(timeout=0.2) is None
    assert sock.calls[-1] == ("recv_by_type", 70, 0.2)
    assert sent(sock) == [bytes(36), bytes([2, 9, 8]) + bytes(33), bytes(44), bytes(44)]
    assert lines(caplog, board) == ["Send adelay_load to " + board.host] * 2 + ["Send adelay to " + board.host] * 2


# ----------------------------------------------------------- pulse width

def test_strobetime_command(make, caplog):
    board, sock = make("v7")
    caplog.set_level(logging.INFO, logger=board.host)
    assert board.strobetime(0) is None
    assert board.strobetime(4, idelay_download=300) is None
    assert [c[0] for c in sock.calls] == ["send", "send"]
    first, second = sent(sock)
    assert len(first) == 58 and first[5] == 0 and first[37:47] == b"\x0a\x00" * 5
    assert second[11:13] == b"\x2c\x01"
    assert lines(caplog, board) == ["Send strobetime to %s, mode: 0" % board.host,
                               "Send strobetime to %s, mode: 4" % board.host]
    sock.calls.clear()
    assert board.strobetime(2, 10000, 200, 0, 5) is None  # timeout is the fifth
    assert sock.calls[-1] == ("recv_by_type", 113, 5)
    assert sent(sock)[0][13:17] == bytes(4)
    sock.replies[113].append(bytes(113))
    table = board.strobetime(1, clkout5_8_freq_Hz=125e6, clkout17_20_freq_Hz=2.5e9, timeout=1)
    assert len(table.rows) == 46
    assert sent(sock)[-1][37:47] == b"\x0a\x00\x14\x00\x0a\x00\x0a\x00\x01\x00"
    sock.calls.clear()
    with pytest.raises(ValueError):
        board.strobetime(1, clkout1_4_freq_Hz=2e6)
    with pytest.raises(TypeError):
        board.strobetime(1, freq_Hz=[1, 2, 3, 4, 5])
    with pytest.raises(TypeError):
        board.strobetime()
    assert sock.calls == []


# ------------------------------------------------------------ end to end

def _end_to_end(fake, caplog, reply_len):
    board = awgboard(fake.host)
    try:
        reply = board.readback(1, timeout=2)
        assert reply is not None and len(reply) == reply_len and reply[0] == 1
        assert board.registry.parseReadBack(reply)["firmware"] == 0x0107
        decoded = board.idelay(1, cnt=1234, timeout=2)
        assert decoded["sync_count"] == 1234 and decoded["sync_ok"] == 1
        board.adelay_load([10, 20, 30, 40])
        assert board.adelay(timeout=2) == [40, 30, 20, 10]
        table = board.strobetime(1, timeout=2)
        assert len(table.rows) == 46
        board.reset(2)
        board.reg(3, numcycles=7, channel=1, keep_mode=2, ping_pong=1, sramAdrTrig="000100")
        board.updateParameter(P.AMPLITUDE, 1000, 1)
        regs = fake.wait("reg")
        assert fake.wait("reset")[-1].fields == {"channel": 2}
        assert {k: regs[-1].fields[k] for k in ("channel", "mode", "keep_mode", "ping_pong", "numcycles",
                                                "trigger")} == dict(channel=1, mode=3, keep_mode=2, ping_pong=1,
                                                                    numcycles=7, trigger=256)
        p = fake.wait("parameter")[-1].fields
        assert (p["name"], p["channel"], p["value"]) == ("AMPLITUDE", 1, 1000)
        assert [r.kind for r in fake.requests()] == ["readback", "idelay", "adelay_load", "adelay", "strobetime",
                                                     "reset", "reg", "parameter"]
        # a silent board: None after the limit, one warning
        fake.fault("readback", silent=True)
        caplog.set_level(logging.WARNING, logger=board.host)  # the capture transport logs there
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            assert board.readback(timeout=0.3) is None
        timeouts = [r for r in caplog.records if r.getMessage().startswith("recvByType timeout")]
        assert len(timeouts) == 1 and timeouts[0].levelno == logging.WARNING
        fake.clear_faults()
        assert board.readback(timeout=2) is not None
    finally:
        board.close()


@pytest.mark.parametrize("fake_awg,reply_len", [({"version": "v7"}, 72), ({"version": "v3"}, 70),
                                                ({"version": "v5"}, 72)], indirect=["fake_awg"])
def test_end_to_end_udp(fake_awg, caplog, reply_len):
    _end_to_end(fake_awg, caplog, reply_len)


@pytest.mark.parametrize("fake_awg_eth", [{"relay": True}], indirect=True)
def test_end_to_end_raw_ethernet(fake_awg_eth, caplog):
    from src.infrastructure.transparent import Transparent

    _end_to_end(fake_awg_eth, caplog, 70)
    board = awgboard(fake_awg_eth.host)
    try:
        with Transparent(board):  # through the relay node
            assert board.adelay(timeout=2) == [40, 30, 20, 10]
    finally:
        board.close()


def test_overflow_watch_end_to_end(fake_awg, capsys):
    board = awgboard(fake_awg.host)
    try:
        board.get_sock().timeout = 0.2  # the transport's own limit for a receive without one
        fake_awg.push_overflow({3: 9})
        fake_awg.push_overflow({})
        from tests.fakes.interrupt import interrupt_after

        with interrupt_after(1.0), pytest.raises(KeyboardInterrupt):   # Ctrl-C, however pytest was launched
            board.recv_overflow()
    finally:
        board.close()
    out = capsys.readouterr().out.splitlines()
    assert out[:4] == ["*" * 27, "正在监听AWG输出波形的溢出情况...", "*" * 27, "出现溢出情况！请降低输入波形的幅度！"]
    assert out[5:7] == ["通道3输出溢出，溢出样点数：9", "*" * 27] and len(out) == 7
