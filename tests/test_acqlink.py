"""AcqLink, the ADC driver, against the fake ADC board on loopback UDP:
construction and the logger rule, the readback check of open, readback, reset
and close, the direct board calls, the channel filter, and the result
selection and plots (a recording target for the call order, real Agg figures
saved as PNG)."""
import logging
import uuid

import numpy as np
import pytest

from src.acqlink import AcqLink
from tests.fakes.plot_target import RecordingTarget

pytestmark = pytest.mark.fake_adc(version="v5", samplerate=4e9, period=4.0)


# ------------------------------------------------------------ construction

def test_construction_attributes(acq_link, fake_adc):
    import matplotlib.pyplot as plt
    from concurrent.futures import ThreadPoolExecutor
    from src.adc.acqboard import acqboard

    assert acq_link.host == fake_adc.host
    assert isinstance(acq_link.handle, acqboard)
    assert acq_link._avg_fig is plt and acq_link._demo_fig is plt and acq_link._raw_fig is plt
    assert acq_link.f is None and acq_link.last_iqparams == {}
    assert isinstance(acq_link.executor, ThreadPoolExecutor) and acq_link.executor._max_workers == 4
    assert acq_link.logger.name == fake_adc.host and acq_link.logger.level == logging.INFO
    assert acq_link.handle.logger is acq_link.logger


@pytest.mark.parametrize("case", ["plain", "callers_logger", "second_driver", "handlerless", "level"])
def test_construction_options_and_logger(case, fake_adc, caplog):
    if case == "plain":
        lk = AcqLink(fake_adc.host)
        assert lk.handle.logger is lk.logger
    elif case == "callers_logger":
        mine = logging.getLogger("mine-" + uuid.uuid4().hex[:6])
        lk = AcqLink(host=fake_adc.host, logger=mine)
        assert lk.handle.logger is lk.logger and lk.logger is not mine
    elif case == "level":
        lk = AcqLink(fake_adc.host, log_level="DEBUG", demod_freq=7.0)
        assert lk.logger.level == logging.DEBUG and lk.handle.demod_freq == 7.0
    elif case == "second_driver":
        first = AcqLink(fake_adc.host)
        with caplog.at_level(logging.WARNING, logger=fake_adc.host):
            lk = AcqLink(fake_adc.host)
        assert "Logger for %s already exists" % fake_adc.host in caplog.messages
        assert lk.handle is not first.handle
        first.handle.close()
    else:
        name = "bare-" + uuid.uuid4().hex[:6]
        logging.getLogger(name)  # exists, no handler
        with pytest.raises(ValueError) as err:
            AcqLink(name)
        assert err.value.args == ("Problem creating logger for " + name,)
        return
    lk.handle.close()


def test_unknown_host_propagates():
    with pytest.raises(Exception):
        AcqLink("no-such-board-" + uuid.uuid4().hex[:6])


# ------------------------------------------------------------ connection

def test_open_answered_at_second_request(acq_link, fake_adc, caplog):
    fake_adc.fault("readback", silent=1)
    with caplog.at_level(logging.INFO, logger=fake_adc.host):
        acq_link.open()
    assert len(fake_adc.requests("readback")) == 2
    assert caplog.messages.count("设备初始化成功，可以连接至设备") == 1


def test_open_silent_board(acq_link, fake_adc, caplog):
    fake_adc.fault("readback", silent=True)
    with caplog.at_level(logging.INFO, logger=fake_adc.host):
        with pytest.raises(ConnectionError) as err:
            acq_link.open()
    assert err.value.args == ("无法连接至设备, 驱动程序关闭",)
    assert len(fake_adc.requests("readback")) == 4
    assert "设备初始化成功，可以连接至设备" not in caplog.messages
    with pytest.raises(Exception):
        acq_link.handle.blindsend(b"\x00" * 58)  # transport closed


def test_open_without_check_and_retry_zero(acq_link, fake_adc, caplog):
    with caplog.at_level(logging.INFO, logger=fake_adc.host):
        acq_link.open(try_readback=False)
    assert fake_adc.requests() == [] and caplog.messages == []
    with pytest.raises(TypeError):
        acq_link.open(retry=1.5)
    assert fake_adc.requests() == []
    with pytest.raises(TypeError):
        acq_link.open(tries=2)
    with pytest.raises(ConnectionError):
        acq_link.open(retry=0)
    assert len(fake_adc.requests("readback")) == 1  # only close's


def test_readback_decoded_and_no_reply(acq_link, fake_adc):
    rb = acq_link.readback()
    assert rb["TRIGGER_CNT"] == 4660 and rb["BUILD"] == 7 and rb["LED_SHIN_CNT"] == 9
    assert list(rb) == ["UDP_IP", "TRIGGER_CNT", "BUILD", "SYNC_FAIL", "FAIL_TIME", "CNT_VALUE_OUT",
                        "MEM_OUT_CNTA", "MEM_OUT_CNTB", "MEM_OUT_CNTC", "MEM_OUT_CNTD", "LED_SHIN_CNT"]
    fake_adc.fault("readback", silent=True)
    with pytest.raises(TypeError, match="no readback reply from " + fake_adc.host + " within the time limit"):
        acq_link.readback()
    with pytest.raises(TypeError):
        acq_link.readback(timeout=2)


def test_reset_and_close(acq_link, fake_adc):
    acq_link.reset()
    assert fake_adc.wait("reset")[0].kind == "reset"
    acq_link.close()
    assert len(fake_adc.wait("readback")) == 1


# ------------------------------------------------------------ direct calls

def test_raw_and_avg_end_to_end(acq_link, fake_adc):
    avg = acq_link.avg_mode(0, 100, 1000, channel=2, timeout=99)
    reg = fake_adc.requests("register")[-1]
    assert reg.channel == 2 and reg.fields["mode"] == "avg"
    assert reg.fields["trig_count"] == 100 and reg.fields["n"] == 100
    assert (avg == fake_adc.expected_avg(len(avg), channel=2)).all()
    raw = acq_link.raw_mode(0, 1000)
    assert raw.shape[0] == 8
    assert fake_adc.requests("register")[-1].fields["mode"] == "raw"


@pytest.mark.parametrize("call,kind", [
    (lambda lk: lk.raw_mode_reg(0, 10, 1000, 1, channel=3, extra=1), "register"),
    (lambda lk: lk.avg_mode_reg(start_delay=0, trig_count=10, width=1000, n=10, channel=3), "register"),
    (lambda lk: lk.demodulation_mode_reg(0, 100, [(1000, 200)], channel=3, timeout=9), "window"),
    (lambda lk: lk.write_mixtable(lk.handle._generate_mixtable([lk.handle.mixer_table(0.1, 0, 100)]), 3, x=1),
     "mixtable"),
    (lambda lk: lk.write_feedback([1], [2], [3], [4], [5], channel=3, extra=None), "feedback"),
])
def test_direct_calls_return_nothing(acq_link, fake_adc, call, kind):
    assert call(acq_link) is None
    got = fake_adc.wait(kind)
    assert got and got[-1].channel == 3


@pytest.mark.parametrize("call,name", [
    (lambda lk: lk.raw_mode(0, 1000, channel=1.0), "channel"),
    (lambda lk: lk.raw_mode(0, 1000, channel=True), "channel"),
    (lambda lk: lk.raw_mode_reg(0, 1, 1000, 1, None), "channel"),
    (lambda lk: lk.avg_mode(0, 1, 1000, np.int64(1)), "channel"),
    (lambda lk: lk.avg_mode_reg(0, 1, 1000, 1, channel=2.0), "channel"),
    (lambda lk: lk.write_mixtable([], channel=False), "channel"),
    (lambda lk: lk.demodulation_mode_reg(0, 1, [(0, 20)], channel="1"), "channel"),
    (lambda lk: lk.demodulation_mode_receive(1, 1, freq_cnt=16.0), "freq_cnt"),
    (lambda lk: lk.write_feedback([0], [0], (0,), [0], [0]), "cos"),
    (lambda lk: lk.write_feedback(np.zeros(2), [0], [0], [0], [0]), "center_i"),
])
def test_type_refusals_send_nothing(acq_link, fake_adc, call, name):
    with pytest.raises(TypeError, match="^" + name + " must be "):
        call(acq_link)
    assert fake_adc.requests() == []


def test_demodulation_mode_receive_forwards(acq_link, fake_adc):
    fake_adc.set_demod(channels=(2,))
    acq_link.demodulation_mode_reg(0, 3, [(1000, 200)], channel=2)
    data = acq_link.demodulation_mode_receive(3, 1, freq_cnt=16, timeout=0.01)  # the board's 3 s apply
    assert data.shape == (1, 16, 8, 2, 3) and (data == fake_adc.expected_demod(3, 1)).all()


def test_amendchannels(acq_link):
    acq_link.handle.channelnumber = 6
    assert acq_link._amendchannels([0, 7, 3, 3, -1]) == [0, 3, 3, -1]
    assert acq_link._amendchannels(7) == []
    assert acq_link._amendchannels(2) == [2]
    assert acq_link._amendchannels([]) == []


# ------------------------------------------------------------ selection

def demo_array(w=2, f=2, c=8, m=5):
    a = np.zeros((w, f, c, 2, m))
    for idx in np.ndindex(w, f, c, 2):
        a[idx] = 1000 * idx[0] + 100 * idx[1] + 10 * idx[2] + idx[3] + np.arange(m) / 10
    return a


def test_parsers(acq_link):
    raw = np.arange(8 * 4).reshape(8, 4)
    assert (acq_link.raw_mode_parse(raw) == raw[[0]]).all() and acq_link.raw_mode_parse(raw).shape == (1, 4)
    assert (acq_link.raw_mode_parse(raw, [5, 1, 5]) == raw[[5, 1, 5]]).all()
    acq_link.handle.channelnumber = 6
    assert acq_link.raw_mode_parse(raw, 7).shape == (0, 4)
    avg = np.arange(3.0)
    assert acq_link.avg_mode_parse(avg) is avg
    assert acq_link.avg_mode_parse() is acq_link.handle._avg_mode_data
    with pytest.raises(TypeError):
        acq_link.avg_mode_parse(avg, channel=1)
    d = demo_array()
    assert (acq_link.demodulation_mode_parse(d) == d[0, 0, 0]).all()
    assert (acq_link.demodulation_mode_parse(d, IQ=1) == d[0, 0, 0, 1]).all()
    assert (acq_link.demodulation_mode_parse(d, IQ=(1, 0)) == d[0, 0, 0, ::-1]).all()
    two = acq_link.demodulation_mode_parse(d, channel=[1, 2])  # positions paired
    assert (two[0] == d[0, 0, 1, 0]).all() and (two[1] == d[0, 0, 2, 1]).all()
    with pytest.raises(IndexError):
        acq_link.demodulation_mode_parse(d, channel=[0, 1, 2])
    with pytest.raises(TypeError):  # the default sources are never filled
        acq_link.raw_mode_parse()


# ------------------------------------------------------------ drawers

def test_raw_draw_order_labels_legend_show(acq_link):
    raw = np.arange(8 * 4).reshape(8, 4)
    t = RecordingTarget()
    assert acq_link.raw_mode_draw(raw, fig=t, channel=[3, 0], legend_parameters={"loc": 1}, show=1) is t
    assert t.names() == ["plot", "plot", "legend", "show"]
    assert t.labels() == ["channel=3", "channel=0"]
    assert (t.calls[0][1][0] == raw[3]).all() and t.calls[2][2] == {"loc": 1}
    t2 = RecordingTarget()
    acq_link.handle.channelnumber = 6
    acq_link.raw_mode_draw(raw, t2, 7, {}, True)  # nothing left: legend and show still
    assert t2.names() == ["legend", "show"]
    t3 = RecordingTarget()
    acq_link.raw_mode_draw(raw, fig=t3)
    assert t3.names() == ["plot"]


def test_default_target_cleared_given_target_not(acq_link):
    t = RecordingTarget()
    acq_link._raw_fig = acq_link._demo_fig = acq_link._avg_fig = t
    acq_link.raw_mode_draw(np.zeros((8, 3)))
    acq_link.demodulation_mode_draw(demo_array())
    acq_link.avg_mode_draw(np.zeros(3), show=True)
    assert t.names() == ["clf", "plot", "clf", "scatter", "clf", "plot", "show"]
    assert "label" not in t.calls[-2][2]
    assert acq_link.raw_mode_showplot() is t and t.names()[-1] == "show"
    assert acq_link.avg_mode_showplot(extra=1) is t
    assert acq_link.demodulation_mode_savefigure("x.png", dpi=50) is None
    assert t.calls[-1] == ("savefig", ("x.png",), {"dpi": 50})
    import pathlib
    before = len(t.calls)
    with pytest.raises(TypeError):
        acq_link.raw_mode_savefigure(pathlib.Path("x.png"))
    with pytest.raises(TypeError):
        acq_link.avg_mode_savefigure(None)
    with pytest.raises(TypeError):
        acq_link.avg_mode_savefigure()
    assert len(t.calls) == before


def test_demodulation_draw_order(acq_link):
    d = demo_array()
    t = RecordingTarget()
    acq_link.demodulation_mode_draw(d, t, window=[0, 1], channel=[0, 2], legend_parameters={})
    assert t.labels() == ["w=0, f=0, c=0", "w=0, f=0, c=2", "w=1, f=0, c=0", "w=1, f=0, c=2"]
    assert t.names()[-1] == "legend"
    x, y = t.calls[1][1]
    assert (x == d[0, 0, 2, 0]).all() and (y == d[0, 0, 2, 1]).all()
    with pytest.raises(ValueError):
        acq_link.demodulation_mode_draw(np.zeros((1, 1, 8, 3, 4)), fig=RecordingTarget())


def test_real_figures_saved(acq_link, fake_adc, tmp_path):
    import matplotlib.image as mpimg
    import matplotlib.pyplot as plt

    raw = acq_link.raw_mode(0, 1000)
    fig = acq_link.raw_mode_draw(raw, channel=[0, 1], legend_parameters={})
    assert fig is plt
    lines = plt.gca().get_lines()
    assert [ln.get_label() for ln in lines] == ["channel=0", "channel=1"]
    assert (lines[1].get_ydata() == raw[1]).all()
    assert [t.get_text() for t in plt.gca().get_legend().get_texts()] == ["channel=0", "channel=1"]
    acq_link.raw_mode_savefigure(str(tmp_path / "raw.png"), dpi=40)
    img = mpimg.imread(tmp_path / "raw.png")
    assert img.ndim == 3 and img.shape[0] > 50 and img.std() > 0

    avg = acq_link.avg_mode(0, 10, 1000)
    acq_link.avg_mode_draw(avg)
    assert len(plt.gca().get_lines()) == 1 and (plt.gca().get_lines()[0].get_ydata() == avg).all()
    acq_link.avg_mode_savefigure(str(tmp_path / "avg.png"))
    assert mpimg.imread(tmp_path / "avg.png").std() > 0

    d = demo_array()
    acq_link.demodulation_mode_draw(d, window=[0, 1], legend_parameters={"loc": "upper left"})
    cols = plt.gca().collections
    assert len(cols) == 2
    assert (cols[1].get_offsets() == np.column_stack([d[1, 0, 0, 0], d[1, 0, 0, 1]])).all()
    acq_link.demodulation_mode_savefigure(str(tmp_path / "iq.png"))
    assert mpimg.imread(tmp_path / "iq.png").std() > 0
