"""ADC frame decoding speed and memory: acq_frames beside a bare C++ memcpy of
the same frames into one fresh buffer and the NumPy reference decoders
(tests/reference/frames_reference.py), all in one run.

    python3 bench/decode_bench.py [scale]     # scale 1: the full sizes below

Cases: average (10,000 x 1024 B), raw (13,000 x 1280 B), demodulation
(10,000 frames of 1090 B, w 2, f 16, c 8, offset 2) and "v5" average
ordering plus decoding (10,000 x 1026 B, shuffled). Reports input MB/s, the
ratio to memcpy (goal >= 0.5) and to NumPy (goal >= 5), and the tracemalloc
peak of one decode against the result's size (goal: within a few percent).
"""
import os
import sys
import tempfile
import time
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from src.adc.acq_frames import AvgData, DemodulationData, RawData  # noqa: E402
from tests.reference import frames_reference as ref  # noqa: E402
from tests.fakes.cxxmodule import build_module  # noqa: E402

MEMCPY_SOURCE = r"""
#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <cstring>
#include <vector>
namespace py = pybind11;

// The frames one after another into one fresh NumPy buffer: the least any
// decoder that reads every byte and writes one result has to do.
py::array concat(py::list frames) {
    std::vector<Py_buffer> views(frames.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (PyObject_GetBuffer(frames[i].ptr(), &views[i], PyBUF_SIMPLE) != 0) throw py::error_already_set();
        total += static_cast<std::size_t>(views[i].len);
    }
    py::array_t<std::uint8_t> out(static_cast<py::ssize_t>(total));
    std::uint8_t* dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (auto& v : views) {
            std::memcpy(dst, v.buf, static_cast<std::size_t>(v.len));
            dst += v.len;
        }
    }
    for (auto& v : views) PyBuffer_Release(&v);
    return out;
}

PYBIND11_MODULE(decode_memcpy, m) { m.def("concat", &concat); }
"""


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        out = None
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def peak_ratio(fn):
    """tracemalloc peak of one call, over the size of the array it returns."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    before = tracemalloc.get_traced_memory()[0]
    out = fn()
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    base = out if out.base is None else out.base
    return peak / base.nbytes


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    memcpy = build_module("decode_memcpy", MEMCPY_SOURCE, tempfile.mkdtemp(prefix="decode_bench_"))
    rng = np.random.default_rng(7)

    def count(n):
        return max(1, int(n * scale))

    n_avg, n_raw, n_dmo = count(10_000), count(13_000), count(10_000)
    avg = [ref.avg_frame(ref.samples(rng, 512)) for _ in range(n_avg)]
    raw = [ref.raw_frame_v5(i, ref.samples(rng, 640))[2:] for i in range(n_raw)]
    dmo = [ref.demod_frame(ref.samples(rng, 512).reshape(2, 16, 8, 2), offset=2, tail=64) for _ in range(n_dmo)]
    v5 = [ref.avg_frame_v5(i, ref.samples(rng, 512)) for i in range(n_avg)]
    v5 = [v5[i] for i in rng.permutation(n_avg)]
    # totals that take every frame: average 512 per frame (width 128 ns), raw 80 points per frame (20 ns)
    cases = [
        ("average", avg, lambda: AvgData(avg).get_list(n_avg, 128, 1),
         lambda: ref.ref_avg(avg, n_avg, 128, 1)),
        ("raw", raw, lambda: RawData(raw).get_list(n_raw, 20, 1),
         lambda: ref.ref_raw(raw, n_raw, 20, 1)),
        ("demodulation", dmo, lambda: DemodulationData(dmo).get_list(n_dmo, 2, 16, 8, 2),
         lambda: ref.ref_demod(dmo, n_dmo, 2, 16, 8, 2)),
        ("v5 order + average", v5, lambda: order_and_decode(v5, n_avg),
         lambda: ref.ref_avg(ref.ref_order(v5), n_avg, 128, 1)),
    ]
    print(f"{'case':20} {'MB in':>7} {'ours MB/s':>10} {'memcpy MB/s':>12} {'numpy MB/s':>11} "
          f"{'vs memcpy':>10} {'vs numpy':>9} {'peak/result':>12}")
    worst = {"memcpy": None, "numpy": None, "peak": None}
    for label, frames, ours, theirs in cases:
        mb = sum(len(f) for f in frames) / 1e6
        t_ours, a = best(ours, 7)
        t_copy, _ = best(lambda: memcpy.concat(frames), 7)
        t_ref, b = best(theirs, 3)
        if not (a.shape == b.shape and np.array_equal(a, b)):
            raise SystemExit(f"MISMATCH in {label}")
        peak = peak_ratio(ours)
        vs_copy, vs_ref = t_copy / t_ours, t_ref / t_ours
        print(f"{label:20} {mb:7.1f} {mb / t_ours:10.0f} {mb / t_copy:12.0f} {mb / t_ref:11.0f} "
              f"{vs_copy:9.2f}x {vs_ref:8.1f}x {peak:12.3f}")
        if label.startswith("v5"):
            continue  # ordering makes new frames by design; its peak and memcpy ratio are for information
        for key, v, better in (("memcpy", vs_copy, min), ("numpy", vs_ref, min), ("peak", peak, max)):
            worst[key] = v if worst[key] is None else better(worst[key], v)
    print(f"decoders: slowest {worst['memcpy']:.2f}x memcpy (goal >= 0.5x), "
          f"{worst['numpy']:.1f}x NumPy (goal >= 5x), peak {worst['peak']:.3f} x result (goal <= ~1.05)")


def order_and_decode(frames, n):
    dec = AvgData(None)
    dec.set_data(dec.parse_unordered_data(frames))
    return dec.get_list(n, 128, 1)


if __name__ == "__main__":
    main()
