"""awgboard loads: the DDS table (dds_load), the DDS frequency and phase
parameters, FIR taps and IIR sections; against fake transports and end to end
against the fake AWG board (UDP and raw Ethernet)."""
import logging
import math

import numpy as np
import pytest

from src.awg import parameter as P
from src.awg.awgboard import awgboard
from src.flowdeck.compiler import Compiler
from tests.fakes.sram_image import AddressImage
from tests.helpers.awgboard import lines, sent

TYPE_MSG = "值类型异常，仅支持int或者bytes"
LEN_MSG = "dds_list元素个数需与dds_phases元素和entry_list元素个数相同"
PHASE_MSG = "相位设置错误，值需为0-360的整型"
SECTION_MSG = "通道设置错误，值需为1-10的整型"
FIR_LEN_MSG = "滤波器参数数组设置错误，长度需<=65"
PAD_NOTICE = "coe_array长度不足65个系数，向后补0"


def coe_msg(name):
    return f"{name}设置错误，值需为(-8.000 , 8.000)的浮点型"


def tap_msg(i):
    return f"coe_array[{i}]设置错误，值需为[-8.000 , 8.000)的浮点型"


def channel_msg(last):
    return f"通道设置错误，值需为0-{last}的整型"


@pytest.fixture
def make(awg_transports):
    """make(version="v7", channels=None) -> (board, fake transport); the board logs at INFO."""
    return awg_transports.using(log_level="INFO")


# ---------------------------------------------------------------- decoders

def dds_records(packet, n):
    assert len(packet) == 962
    return int.from_bytes(packet[0:2], "little"), [
        (packet[9 + 8 * i], int.from_bytes(packet[5 + 8 * i:9 + 8 * i], "little", signed=True),
         int.from_bytes(packet[2 + 8 * i:5 + 8 * i], "little")) for i in range(n)]


def fir_slots(packet):
    assert len(packet) == 294
    return packet[0], [int.from_bytes(packet[2 + 4 * i:5 + 4 * i], "little", signed=True) for i in range(73)]


def iir_fields(packet):
    assert len(packet) == 14
    w = lambda a: int.from_bytes(packet[a:a + 4], "little", signed=True)
    return packet[0], w(2), w(6), w(10)


def parameter_fields(packet):
    width = packet[3]
    return (int.from_bytes(packet[0:2], "little"), packet[2], width,
            int.from_bytes(packet[4:4 + width], "little"))


# ----------------------------------------------------------------- dds_load

@pytest.mark.parametrize("version,words", [
    ("v5", [0x0435E5, 0x2A1AF2, 0]), ("v7", [100000000, 1000000000, 0]), ("v3", [100000000, 1000000000, 0]),
    ("v9", [100000000, 1000000000, 0]),
])
@pytest.mark.parametrize("kind", [list, tuple])
def test_dds_load(make, caplog, version, words, kind):
    board, sock = make(version)
    with caplog.at_level(logging.INFO):
        board.dds_load(2, kind([3, 7, 255]), kind([100e6, 1e9, 0]), kind([0, 90, 360]))
    (packet,) = sent(sock)
    channel, records = dds_records(packet, 4)
    assert channel == 2
    assert records == [(3, words[0], 0), (7, words[1], 1 << 22), (255, words[2], 0), (0, 0, 0)]
    assert lines(caplog, board)[-1] == f"Send dds option to {board.host} ch-2"
    assert board.dds.payload == bytes(962)


def test_dds_load_by_keyword_in_any_order(make):
    board, sock = make()
    board.dds_load(1, [5], [10], [90])
    board.dds_load(dds_phases=[90], dds_list=[10], channel=1, entry_list=[5])
    board.dds_load(entry_list=[5], channel=1, dds_phases=[90], dds_list=[10])
    a, b, c = sent(sock)
    assert a == b == c


def test_dds_load_empty(make, caplog):
    board, sock = make()
    with caplog.at_level(logging.INFO):
        board.dds_load(3, [], (), [])
    assert sent(sock) == [b"\x03\x00" + bytes(960)]
    assert lines(caplog, board) == [f"Send dds option to {board.host} ch-3"]


BAD_DDS = [
    # (call arguments, exception, message)
    ((4, "x", "x", "x"), ValueError, channel_msg(3)),  # the channel first, lists not looked at
    ((-1, [], [], []), ValueError, channel_msg(3)),
    ((0, {1}, [1], [1]), TypeError, "entry_list仅限使用列表"),
    ((0, np.array([1]), "x", None), TypeError, "entry_list仅限使用列表"),
    ((0, [1], range(1), None), TypeError, "dds_list仅限使用列表"),
    ((0, [1], [1], None), TypeError, "dds_phases仅限使用列表"),
    ((0, [1], (1,), "a"), TypeError, "dds_phases仅限使用列表"),
    ((0, [1, 2, 3], [1, 2, 3], [1, 2]), ValueError, LEN_MSG),
    ((0, [1, 2, 3], [1, 2], [1, 2, 3]), ValueError, LEN_MSG),
    ((0, [1, 2], [1, 2, 3], [1, 2, 3]), ValueError, LEN_MSG),
    ((1.0, [1], [1], [1]), TypeError, TYPE_MSG),  # passes the channel check, not the setter
    ((True, [1], [1], [1]), TypeError, TYPE_MSG),
    ((0, [True], [1], [1]), TypeError, "entry序号仅限使用整型"),
    ((0, [1], [1], [90.0]), TypeError, "phase仅限使用整型"),
    ((0, [1], [1], [361]), ValueError, PHASE_MSG),
    ((0, [256], [1], [1]), AssertionError, "值超出范围(0~255)"),
    ((0, list(range(121)), [1] * 121, [0] * 121), AssertionError, "字段超出范围"),
]


@pytest.mark.parametrize("args,exc,msg", BAD_DDS)
def test_dds_load_errors_send_nothing(make, caplog, args, exc, msg):
    board, sock = make()
    with caplog.at_level(logging.INFO):
        with pytest.raises(exc) as info:
            board.dds_load(*args)
    assert info.value.args == (msg,)
    assert sent(sock) == [] and lines(caplog, board) == []


def test_dds_load_after_a_failed_load_sends_no_stale_record(make):
    board, sock = make()
    with pytest.raises(AssertionError):
        board.dds_load(1, [1, 2, 3, 256], [10, 20, 30, 40], [0, 0, 0, 0])
    board.dds_load(0, [9], [50], [180])
    (packet,) = sent(sock)
    channel, records = dds_records(packet, 120)
    assert channel == 0 and records[0] == (9, 50, 1 << 23)
    assert records[1:] == [(0, 0, 0)] * 119 and packet[10:] == bytes(952)


def test_dds_load_channel_edges(make):
    board, sock = make(channels=4)
    board.dds_load(3, [], [], [])
    board8, sock8 = make("v5")
    board8.dds_load(7, [], [], [])
    assert [p[0] for p in sent(sock) + sent(sock8)] == [3, 7]


def test_dds_load_send_failure_is_logged(make, caplog):
    board, sock = make()
    sock.fail_send = OSError("link down")
    with caplog.at_level(logging.INFO):
        board.dds_load(0, [1], [2], [3])
    got = lines(caplog, board)
    assert got[0].startswith(f"Send packet to board-{board.host} failed")
    assert got[1] == f"Send dds option to {board.host} ch-0"


# ------------------------------------------------------- DDS parameters

@pytest.mark.parametrize("version", ["v3", "v5", "v9"])
def test_dds_parameters(make, caplog, version):
    board, sock = make(version)
    with caplog.at_level(logging.INFO):
        board.dds_freq_setting(100000000, 1)
        board.dds_phase_setting(90, 2)
        board.dds_phase_setting(value=360, channel=0)
        board.dds_phase_setting(1, 0)
        board.dds_freq_setting(channel=3, value=0)
    got = [parameter_fields(p) for p in sent(sock)]
    assert got == [(P.DDS_FREQ, 1, 4, 100000000), (P.DDS_PHASE, 2, 4, 4194304), (P.DDS_PHASE, 0, 4, 16777216),
                   (P.DDS_PHASE, 0, 4, 46603), (P.DDS_FREQ, 3, 4, 0)]
    assert all(m.startswith(f"Send parameter option to {board.host}") for m in lines(caplog, board))
    assert len(lines(caplog, board)) == 5


BAD_SETTING = [
    ("dds_phase_setting", (-1, 0), ValueError, PHASE_MSG),
    ("dds_phase_setting", (361, 0), ValueError, PHASE_MSG),
    ("dds_phase_setting", (2**80, 0), ValueError, PHASE_MSG),
    ("dds_phase_setting", (90.0, 0), TypeError, "value仅限使用整型"),
    ("dds_phase_setting", (True, 0), TypeError, "value仅限使用整型"),
    ("dds_freq_setting", (1e8, 0), TypeError, "value仅限使用整型"),
    ("dds_freq_setting", (np.int64(5), 0), TypeError, "value仅限使用整型"),
    ("dds_freq_setting", (100, True), TypeError, "channel仅限使用整型"),
    ("dds_freq_setting", (100, "9"), TypeError, "channel仅限使用整型"),  # type before range
    ("dds_phase_setting", (361, 1.0), TypeError, "channel仅限使用整型"),  # before the phase range
    ("dds_freq_setting", (100, 4), ValueError, channel_msg(3)),
    ("dds_phase_setting", (361, 4), ValueError, channel_msg(3)),
    ("dds_freq_setting", (2**32, 0), ValueError, "值超出范围"),  # the parameter builder's field
]


@pytest.mark.parametrize("method,args,exc,msg", BAD_SETTING)
def test_dds_parameter_errors(make, method, args, exc, msg):
    board, sock = make(channels=4)
    with pytest.raises(exc) as info:
        getattr(board, method)(*args)
    assert info.value.args == (msg,)
    assert sent(sock) == []


# ---------------------------------------------------------------- FIR

def test_fir_short_array_is_padded(make, capsys, caplog):
    board, sock = make()
    taps = [(i + 1) / 64 for i in range(40)]
    with caplog.at_level(logging.INFO):
        board.fir_filter_coe_load(1, taps)
    assert capsys.readouterr().out == PAD_NOTICE + "\n65\n"
    channel, slots = fir_slots(sent(sock)[0])
    assert channel == 1
    assert slots[:25] == [0] * 25
    assert slots[25:65] == [round(t * 2**20) for t in reversed(taps)]
    assert slots[65:] == [0] * 8
    assert lines(caplog, board) == [f"Send tapbank option to {board.host} ch-1"]


@pytest.mark.parametrize("kind", [list, tuple, np.array])
def test_fir_full_array(make, capsys, kind):
    board, sock = make()
    taps = [math.sin(i) * 7.5 for i in range(65)]
    board.fir_filter_coe_load(coe_array=kind(taps), channel=0)
    assert capsys.readouterr().out == ""
    _, slots = fir_slots(sent(sock)[0])
    assert slots[0] == round(taps[64] * 2**20) and slots[64] == round(taps[0] * 2**20)
    assert slots[:65] == [round(t * 2**20) for t in reversed(taps)]


def test_fir_empty_array_sends_zero_taps(make, capsys):
    board, sock = make()
    board.fir_filter_coe_load(2, [])
    assert capsys.readouterr().out == PAD_NOTICE + "\n65\n"
    assert sent(sock) == [b"\x02" + bytes(293)]


@pytest.mark.parametrize("tap,code", [(-8.0, -8388608), (8 - 2**-20, 8388607), (-8, -8388608), (7, 7 << 20),
                                      (2.5 * 2**-20, 2), (np.float64(0.5), 1 << 19)])
def test_fir_edge_taps_accepted(make, tap, code):
    board, sock = make()
    board.fir_filter_coe_load(0, [0.0] * 64 + [tap])
    _, slots = fir_slots(sent(sock)[0])
    assert slots[0] == code and slots[1:65] == [0] * 64


BAD_FIR = [
    ((0, [0.0] * 66), ValueError, FIR_LEN_MSG, ""),
    ((0, [0.0] * 3 + [8.0]), ValueError, tap_msg(3), PAD_NOTICE + "\n65\n"),
    ((0, [0.0] * 65 + []), None, None, ""),
    ((0, [0.1, -9.0]), ValueError, tap_msg(1), PAD_NOTICE + "\n65\n"),
    ((0, [9.0] * 65), ValueError, tap_msg(0), ""),
    ((0, [8] * 65), ValueError, tap_msg(0), ""),
    ((0, [0.5, math.nan] + [0.0] * 63), ValueError, tap_msg(1), ""),
    ((0, [0.5] * 64 + [-math.inf]), ValueError, tap_msg(64), ""),
    ((0, [0.5, "x"] + [0.0] * 63), TypeError, None, ""),
    ((0, 5), TypeError, None, ""),
    ((True, [0.0] * 65), TypeError, "channel仅限使用整型", ""),
    ((1.0, [0.0] * 65), TypeError, "channel仅限使用整型", ""),
    ((4, [0.0] * 66), ValueError, channel_msg(3), ""),
]


@pytest.mark.parametrize("args,exc,msg,printed", [c for c in BAD_FIR if c[1] is not None])
def test_fir_errors_send_nothing(make, capsys, caplog, args, exc, msg, printed):
    board, sock = make(channels=4)
    with caplog.at_level(logging.INFO):
        with pytest.raises(exc) as info:
            board.fir_filter_coe_load(*args)
    if msg is not None:
        assert info.value.args == (msg,)
    assert capsys.readouterr().out == printed
    assert sent(sock) == [] and lines(caplog, board) == []
    assert board.tapbank.payload == bytes(294)  # nothing was written


# ---------------------------------------------------------------- IIR

def test_iir_loads(make, caplog):
    board, sock = make()
    with caplog.at_level(logging.INFO):
        board.iir_filter_coe_load(1, 3, 1.0, -1.0, 0.5)
        board.iir_filter_coe_load(channel=0, filter_num=10, coe_b0=-8.0, coe_b1=8 - 2**-28, coe_a1=0)
        board.iir_filter_coe_load(3, 1, 1, -8, 2.5 * 2**-28)
        board.iir_filter_coe_load(True, True, 0.0, 0.0, 0.0)  # passes the checks as Python compares
        with pytest.raises(TypeError):  # passes the channel check, fails in the block's OR
            board.iir_filter_coe_load(2.0, 1, 0.0, 0.0, 0.0)
    got = [iir_fields(p) for p in sent(sock)]
    assert got == [(0x0D, 1 << 28, -(1 << 28), 1 << 27), (0x28, -2**31, 2**31 - 1, 0),
                   (0x07, 1 << 28, -2**31, 2), (0x05, 0, 0, 0)]
    assert sent(sock)[1][2:6] == bytes.fromhex("00000080")
    assert lines(caplog, board) == [f"Send recurbank option to {board.host} ch-1 filternum-3",
                                    f"Send recurbank option to {board.host} ch-0 filternum-10",
                                    f"Send recurbank option to {board.host} ch-3 filternum-1",
                                    f"Send recurbank option to {board.host} ch-True filternum-True"]


BAD_IIR = [
    ((0, 0, 0.0, 0.0, 0.0), AssertionError, SECTION_MSG),
    ((0, 11, 0.0, 0.0, 0.0), AssertionError, SECTION_MSG),
    ((0, -1, 0.0, 0.0, 0.0), AssertionError, SECTION_MSG),
    ((0, 1, 8.0, 0.0, 0.0), ValueError, coe_msg("coe_b0")),
    ((0, 1, 0.0, 8.0, 0.0), ValueError, coe_msg("coe_b1")),
    ((0, 1, 0.0, 0.0, 8.0), ValueError, coe_msg("coe_a1")),
    ((0, 1, 0.0, -8.000001, 0.0), ValueError, coe_msg("coe_b1")),
    ((0, 1, 9.0, 0.0, 9.0), ValueError, coe_msg("coe_b0")),
    ((0, 1, 8, 0.0, 0.0), ValueError, coe_msg("coe_b0")),
    ((0, 1, math.nan, 0.0, 0.0), ValueError, coe_msg("coe_b0")),
    ((0, 1, 0.0, math.inf, 0.0), ValueError, coe_msg("coe_b1")),
    ((0, 1, 0.0, 0.0, -math.inf), ValueError, coe_msg("coe_a1")),
    ((0, 1, 9.0, "x", 0.0), TypeError, None),  # scaling comes before the range checks
    ((4, 1, 0.0, 0.0, 0.0), ValueError, channel_msg(3)),
    ((4, 1, 0.0, 0.0, 0.0, "v5"), ValueError, channel_msg(3)),  # eight channels: IIR only on 0..3
    ((8, 1, 0.0, 0.0, 0.0, "v5"), ValueError, channel_msg(7)),
    ((4, 11, 0.0, 0.0, 0.0), ValueError, channel_msg(3)),  # the channel before the section
]


@pytest.mark.parametrize("args,exc,msg", BAD_IIR)
def test_iir_errors_send_nothing(make, caplog, args, exc, msg):
    version = args[5] if len(args) > 5 else "v7"
    board, sock = make(version, channels=None if version == "v5" else 4)
    with caplog.at_level(logging.INFO):
        with pytest.raises(exc) as info:
            board.iir_filter_coe_load(*args[:5])
    if msg is not None:
        assert info.value.args == (msg,)
    assert sent(sock) == [] and lines(caplog, board) == []


def test_load_iir_filter_checks_nothing(make):
    board, sock = make()
    board._load_iir_filter(5, 2, 2**31, -1, 0)  # channel 5 lands on channel 1's bits
    assert iir_fields(sent(sock)[0]) == (5 | 8, -2**31, -1, 0)
    with pytest.raises(AssertionError) as info:
        board._load_iir_filter(0, 64, 0, 0, 0)
    assert info.value.args == ("值超出范围(0~255)",)
    with pytest.raises(TypeError):
        board._load_iir_filter(coe_a1_real=0.5, coe_b1_real=0, coe_b0_real=0, filter_num=1, channel=0)
    assert len(sent(sock)) == 1
    board._load_iir_filter(0, 1, 1, 2, 3)  # the block starts clean after a failure
    assert sent(sock)[-1] == bytes.fromhex("0400" "01000000" "02000000" "03000000")


def test_iir_send_failure_is_logged(make, caplog):
    board, sock = make()
    sock.fail_send = OSError("link down")
    with caplog.at_level(logging.INFO):
        board.iir_filter_coe_load(0, 1, 0.5, 0.5, 0.5)
    got = lines(caplog, board)
    assert got[0] == f"Send packet to board-{board.host} failed, because of link down"
    assert got[1] == f"Send recurbank option to {board.host} ch-0 filternum-1"


def test_python_subclass_override_of_the_iir_send(make, monkeypatch):
    board, sock = make()
    seen = []

    class Mine(awgboard):
        def _load_iir_filter(self, *args):
            seen.append(args)

    mine = Mine(board.host)
    try:
        mine.iir_filter_coe_load(1, 2, 0.5, 0.25, -0.5)
    finally:
        mine.close()
    assert seen == [(1, 2, 1 << 27, 1 << 26, -(1 << 27))]


# --------------------------------------------------------- end to end

def _end_to_end(fake):
    board = awgboard(fake.host)
    try:
        compiler = Compiler(AddressImage({"wa": [64, 70], "wb": [80, 90]}))
        compiler.compile({"A": {"type": "wave", "waveType": "wa", "dds": [100000000, 90]},
                          "B": {"type": "wave", "waveType": "wb", "dds": [2500000, 359]}})
        table = compiler._dds_parameters
        compiler.set_dds(board.dds_load, 1)
        board.fir_filter_coe_load(2, [0.5, -0.25] + [0.0] * 63)
        board.iir_filter_coe_load(3, 4, 0.5, -0.25, 0.125)
        board.dds_phase_setting(180, 0)
        (dds,) = fake.wait("dds")
        (fir,) = fake.wait("fir")
        (iir,) = fake.wait("iir")
        (par,) = fake.wait("parameter")
    finally:
        board.close()
    rfsoc = fake.version == "v5"
    want = []
    for entry, (freq, phase) in table.items():
        word = int(freq / board.srate * 2**24) if rfsoc else freq
        want.append((int(phase / 360 * 2**24), word, entry))
    assert dds.fields["channel"] == 1 and len(table) == 2
    assert dds.fields["records"][:2] == want and dds.fields["records"][2:] == [(0, 0, 0)] * 118
    assert fir.fields["channel"] == 2 and fir.fields["taps"][63:65] == [-(1 << 18), 1 << 19]
    assert fir.fields["taps"][:63] == [0] * 63
    assert iir.fields == {"channel": 3, "section": 4, "param": 3 | 16, "b0": 1 << 27, "b1": -(1 << 26),
                          "a1": 1 << 25}
    assert (par.fields["name"], par.fields["channel"], par.fields["value"]) == ("DDS_PHASE", 0, 1 << 23)


@pytest.mark.parametrize("fake_awg", [{"version": "v5"}, {"version": "v7"}], indirect=True)
def test_end_to_end_udp(fake_awg, capsys):
    _end_to_end(fake_awg)


def test_end_to_end_raw_ethernet(fake_awg_eth, capsys):
    _end_to_end(fake_awg_eth)
