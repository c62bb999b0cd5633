"""End to end: "v5" average and raw frames from the raw-Ethernet bench, received
by npcapport and decoded as the ADC board does it (root, veth bench)."""
import logging
import secrets
import threading

import numpy as np
import pytest

from src.adc.acq_frames import AVG_MODE_DATA_LEN_V5, RAW_MODE_DATA_LEN_V5, AvgData, RawData
from src.infrastructure import pcap
from src.infrastructure.npcapport import npcapport
from tests.reference import frames_reference as ref

pytestmark = pytest.mark.skipif(not pcap.HAVE_PCAP, reason="built without libpcap")


def ether(bench, payload):
    """A board-to-host frame in the length form (the length selects the reply)."""
    return bench.host_mac + bench.board_mac + len(payload).to_bytes(2, "big") + payload


def average_case(rng, count):
    values = [ref.samples(rng, 512) for _ in range(count)]
    frames = [ref.avg_frame_v5(i, v) for i, v in enumerate(values)]
    # 512 samples per trigger: width 128 ns at 4 samples per ns
    return AvgData, AVG_MODE_DATA_LEN_V5, frames, (count, 128, 1), np.concatenate(values).astype(np.float64)


def raw_case(rng, count):
    points = [ref.samples(rng, 640).reshape(80, 8) for _ in range(count)]
    frames = [ref.raw_frame_v5(i, p) for i, p in enumerate(points)]
    # 80 time points per trigger: width 20 ns
    return RawData, RAW_MODE_DATA_LEN_V5, frames, (count, 20, 1), np.concatenate(points).T.astype(np.float64)


@pytest.mark.parametrize("case", [average_case, raw_case])
def test_v5_frames_out_of_order_decode_in_order(eth_bench, caplog, case):
    bench = eth_bench
    logger = logging.getLogger("acqtest-" + secrets.token_hex(3))
    port = npcapport(bench.board_mac, bench.host_if, host_mac=bench.board_mac_text, logger=logger)
    port.run()
    try:
        rng = np.random.default_rng(5)
        count = 12
        cls, length, frames, args, want = case(rng, count)
        assert all(len(f) == length for f in frames)
        frames = [frames[i] for i in rng.permutation(count)]

        got = {}
        receiver = threading.Thread(target=lambda: got.update(r=port.recv_batch_by_type(length, count, 5)))
        receiver.start()
        key = bench.board_mac + length.to_bytes(2, "big")
        for _ in range(200):  # the receive has registered its key
            if key in port.task_scheduler._task_dict:
                break
            threading.Event().wait(0.01)
        bench.inject([ether(bench, f) for f in frames])
        receiver.join(10)
        payloads, received = got["r"]
        assert received == count and sorted(payloads) == sorted(frames)

        caplog.set_level(logging.WARNING, logger="tarn")
        dec = cls(None)
        dec.set_period(4)
        dec.set_data(dec.parse_unordered_data(payloads))
        result = dec.get_list(*args)
        assert result.shape == want.shape and np.array_equal(result, want)
        reference = ref.ref_avg if cls is AvgData else ref.ref_raw
        assert np.array_equal(result, reference(ref.ref_order(payloads), *args))
        assert [r for r in caplog.records if r.name == "tarn"] == []
    finally:
        port.close()
