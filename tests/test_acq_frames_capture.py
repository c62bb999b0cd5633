"""End to end: "v5" average frames from the raw-Ethernet bench, received by
npcapport and decoded by AvgData as the ADC board does it (root, veth bench)."""
import logging
import secrets
import threading

import numpy as np
import pytest

from src.adc.acq_frames import AVG_MODE_DATA_LEN_V5, AvgData
from src.infrastructure import pcap
from src.infrastructure.npcapport import npcapport
from tests.fakes import frames_reference as ref
from tests.fakes.ethbench import eth_bench  # noqa: F401  (fixture)

pytestmark = pytest.mark.skipif(not pcap.HAVE_PCAP, reason="built without libpcap")


def ether(bench, payload):
    """A board-to-host frame in the length form (the length selects the reply)."""
    return bench.host_mac + bench.board_mac + len(payload).to_bytes(2, "big") + payload


def test_v5_average_frames_out_of_order_decode_in_order(eth_bench, caplog):
    bench = eth_bench
    logger = logging.getLogger("acqtest-" + secrets.token_hex(3))
    port = npcapport(bench.board_mac, bench.host_if, host_mac=bench.board_mac_text, logger=logger)
    port.run()
    try:
        rng = np.random.default_rng(5)
        count = 12
        values = [ref.samples(rng, 512) for _ in range(count)]
        order = rng.permutation(count)
        frames = [ref.avg_frame_v5(int(i), values[i]) for i in order]
        assert all(len(f) == AVG_MODE_DATA_LEN_V5 for f in frames)

        got = {}
        receiver = threading.Thread(
            target=lambda: got.update(r=port.recv_batch_by_type(AVG_MODE_DATA_LEN_V5, count, 5)))
        receiver.start()
        key = bench.board_mac + AVG_MODE_DATA_LEN_V5.to_bytes(2, "big")
        for _ in range(200):  # the receive has registered its key
            if key in port.task_scheduler._task_dict:
                break
            threading.Event().wait(0.01)
        bench.inject([ether(bench, f) for f in frames])
        receiver.join(10)
        payloads, received = got["r"]
        assert received == count and sorted(payloads) == sorted(frames)

        caplog.set_level(logging.WARNING, logger="tarn")
        dec = AvgData(None)
        dec.set_period(4)
        dec.set_data(dec.parse_unordered_data(payloads))
        result = dec.get_list(count, 128, 1)  # 512 samples per trigger
        assert result.shape == (count * 512,)
        assert np.array_equal(result, np.concatenate(values).astype(np.float64))
        assert np.array_equal(result, ref.ref_avg(ref.ref_order(payloads), count, 128, 1))
        assert [r for r in caplog.records if r.name == "tarn"] == []
    finally:
        port.close()
