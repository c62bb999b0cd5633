"""ADC frame decoding speed and memory: acq_frames beside a bare C++ memcpy of
the same frames into one fresh buffer and the NumPy reference decoders
(tests/reference/frames_reference.py), all in one run.

    python3 bench/decode_bench.py [scale]     # scale 1: the full sizes below

Cases: average (10,000 x 1024 B), raw (13,000 x 1280 B), demodulation
(10,000 frames of 1090 B, w 2, f 16, c 8, offset 2) and "v5" average
ordering plus decoding (10,000 x 1026 B, shuffled). Reports input MB/s and
the ratio to memcpy (goal >= 0.5) and to NumPy (goal >= 5), each the best of
7 calls, and the slowest case of each against its goal, met or NOT met. A
large decode runs on up to 4 threads (core/src/frames.cpp, decode_threads):
the memcpy baseline runs on as many threads as the decoder uses for the case
(the goal's ratio), and on one (shown beside it); the NumPy reference runs on
one, and the thread counts stand beside the ratios. BLAS runs on one thread
(OPENBLAS_NUM_THREADS=1 unless set), so no idle BLAS thread spins meanwhile.

Every side writes fresh memory on every call, as a decode does whose results
are kept: malloc serves every block of 128 KiB and more from new pages
(mallopt M_MMAP_THRESHOLD, which also stops glibc from raising that limit to
the size of a block once freed, up to 32 MiB: a result under it would come
back as warm heap memory from the third call on, one over it never).

Memory: the peak of one decode over the size of the array it returns (goal:
at most 1.05, within a few percent). Measured in a fresh child process per case, which
builds the frames, returns freed heap to the system (malloc_trim), resets the
resident-set high-water mark (/proc/self/clear_refs) and reads it after the
decode: every allocation counts, the library's own C++ buffers and its
threads' stacks too, not only what Python and NumPy allocate. The tracemalloc
peak (Python and NumPy only) is shown beside it.
"""
import ctypes
import json
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin and skew the timings
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import tracemalloc  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import best, goal_text, ratio_text  # noqa: E402

from src.adc.acq_frames import AvgData, DemodulationData, RawData  # noqa: E402
from tests.reference import frames_reference as ref  # noqa: E402
from tests.fakes.cxxmodule import build_module  # noqa: E402

MEMCPY_SOURCE = r"""
#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <tarn/frames.hpp>
#include <cstring>
#include <thread>
#include <vector>
namespace py = pybind11;

// The frames one after another into one fresh NumPy buffer: the least any
// decoder that reads every byte and writes one result has to do. With
// threads > 1 the frames are split into that many runs, each copied by a
// thread of its own (this thread takes the first), as decode_slots splits.
py::array concat(py::list frames, std::size_t threads) {
    std::vector<Py_buffer> views(frames.size());
    std::vector<std::size_t> at(frames.size() + 1, 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (PyObject_GetBuffer(frames[i].ptr(), &views[i], PyBUF_SIMPLE) != 0) throw py::error_already_set();
        at[i + 1] = at[i] + static_cast<std::size_t>(views[i].len);
    }
    py::array_t<std::uint8_t> out(static_cast<py::ssize_t>(at.back()));
    std::uint8_t* dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        auto run = [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i)
                std::memcpy(dst + at[i], views[i].buf, static_cast<std::size_t>(views[i].len));
        };
        const std::size_t n = views.size();
        const std::size_t parts = std::max<std::size_t>(1, std::min(threads, n));
        const std::size_t step = (n + parts - 1) / std::max<std::size_t>(parts, 1);
        std::vector<std::thread> helpers;
        for (std::size_t first = step; first < n; first += step)
            helpers.emplace_back(run, first, std::min(first + step, n));
        run(0, std::min(step, n));
        for (auto& t : helpers) t.join();
    }
    for (auto& v : views) PyBuffer_Release(&v);
    return out;
}

PYBIND11_MODULE(decode_memcpy, m) {
    m.def("concat", &concat, py::arg("frames"), py::arg("threads") = 1);
    m.def("decode_threads", &tarn::frames::decode_threads);
}
"""


GOAL_MEMCPY, GOAL_NUMPY, GOAL_PEAK = 0.5, 5.0, 1.05
M_MMAP_THRESHOLD = -3  # glibc's mallopt parameter


def fresh_memory():
    """From here on every block of 128 KiB and more is mapped when allocated and unmapped when freed
    (a fixed threshold: glibc no longer raises it as blocks are freed)."""
    if ctypes.CDLL(None).mallopt(M_MMAP_THRESHOLD, 128 << 10) != 1:
        raise SystemExit("mallopt(M_MMAP_THRESHOLD) refused: the sides' memory would differ")


def tracemalloc_ratio(fn):
    """tracemalloc peak of one call (Python and NumPy allocations), over the size of the array it returns."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    before = tracemalloc.get_traced_memory()[0]
    out = fn()
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    base = out if out.base is None else out.base
    return peak / base.nbytes


def _status_kb(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/self/status" % field)


def resident_peak_ratio(fn):
    """Peak of the resident set during one call over the size of the array it returns
    (every allocation: Python, NumPy, the library's own, thread stacks)."""
    import gc
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")  # the high-water mark starts again from the current resident set
    before = _status_kb("VmRSS")
    out = fn()
    peak = _status_kb("VmHWM") - before
    base = out if out.base is None else out.base
    return peak * 1024.0 / base.nbytes


def make_case(label, scale):
    """(frames, ours, numpy reference) of one case; the same frames every time (seeded)."""
    rng = np.random.default_rng(7)

    def count(n):
        return max(1, int(n * scale))

    n_avg, n_raw, n_dmo = count(10_000), count(13_000), count(10_000)
    # totals that take every frame: average 512 per frame (width 128 ns), raw 80 points per frame (20 ns)
    if label == "average":
        avg = [ref.avg_frame(ref.samples(rng, 512)) for _ in range(n_avg)]
        return avg, lambda: AvgData(avg).get_list(n_avg, 128, 1), lambda: ref.ref_avg(avg, n_avg, 128, 1)
    if label == "raw":
        raw = [ref.raw_frame_v5(i, ref.samples(rng, 640))[2:] for i in range(n_raw)]
        return raw, lambda: RawData(raw).get_list(n_raw, 20, 1), lambda: ref.ref_raw(raw, n_raw, 20, 1)
    if label == "demodulation":
        dmo = [ref.demod_frame(ref.samples(rng, 512).reshape(2, 16, 8, 2), offset=2, tail=64)
               for _ in range(n_dmo)]
        return (dmo, lambda: DemodulationData(dmo).get_list(n_dmo, 2, 16, 8, 2),
                lambda: ref.ref_demod(dmo, n_dmo, 2, 16, 8, 2))
    v5 = [ref.avg_frame_v5(i, ref.samples(rng, 512)) for i in range(n_avg)]
    v5 = [v5[i] for i in rng.permutation(n_avg)]
    return v5, lambda: order_and_decode(v5, n_avg), lambda: ref.ref_avg(ref.ref_order(v5), n_avg, 128, 1)


LABELS = ["average", "raw", "demodulation", "v5 order + average"]
REPEAT = 7


def peaks(label, scale):
    """In a fresh child process: (resident-set peak, tracemalloc peak), each over the result's size."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--peak", label, str(scale)],
                         check=True, capture_output=True, text=True).stdout
    got = json.loads(out.strip().splitlines()[-1])
    return got["rss"], got["tracemalloc"]


def main():
    fresh_memory()
    if len(sys.argv) == 4 and sys.argv[1] == "--peak":
        _, ours, _ = make_case(sys.argv[2], float(sys.argv[3]))
        ours()  # warm: the module's first call loads what it needs
        rss = resident_peak_ratio(ours)
        print(json.dumps({"rss": rss, "tracemalloc": tracemalloc_ratio(ours)}))
        return
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    memcpy = build_module("decode_memcpy", MEMCPY_SOURCE, tempfile.mkdtemp(prefix="decode_bench_"))
    print(f"load {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}, "
          f"{os.cpu_count()} processors; best of {REPEAT} calls on every side; NumPy on 1 thread")
    print(f"{'case':20} {'MB in':>7} {'ours MB/s':>10} {'thr':>4} {'memcpy MB/s':>12} {'1-thr memcpy':>13} "
          f"{'numpy MB/s':>11} {'vs memcpy':>10} {'vs 1-thr':>9} {'vs numpy':>9} "
          f"{'peak RSS':>9} {'tracemalloc':>12}")
    worst = {}  # goal -> (figure, case, decoder threads)
    for label in LABELS:
        frames, ours, theirs = make_case(label, scale)
        mb = sum(len(f) for f in frames) / 1e6
        t_ours, a = best(ours, REPEAT)
        threads = memcpy.decode_threads(len(frames), max(1, a.size // len(frames)), a.size)
        t_copy, _ = best(lambda: memcpy.concat(frames, threads), REPEAT)
        t_copy1, _ = best(lambda: memcpy.concat(frames, 1), REPEAT)
        t_ref, b = best(theirs, REPEAT)
        if not (a.shape == b.shape and np.array_equal(a, b)):
            raise SystemExit(f"MISMATCH in {label}")
        del frames, a, b
        rss, traced = peaks(label, scale)
        vs_copy, vs_copy1, vs_ref = t_copy / t_ours, t_copy1 / t_ours, t_ref / t_ours
        print(f"{label:20} {mb:7.1f} {mb / t_ours:10.0f} {threads:4d} {mb / t_copy:12.0f} {mb / t_copy1:13.0f} "
              f"{mb / t_ref:11.0f} {ratio_text(vs_copy, GOAL_MEMCPY):>9}x {vs_copy1:8.2f}x "
              f"{ratio_text(vs_ref, GOAL_NUMPY):>8}x "
              f"{ratio_text(rss, GOAL_PEAK, at_least=False):>9} {traced:12.3f}")
        if label.startswith("v5"):
            continue  # ordering makes new frames by design; its peak and memcpy ratio are for information
        for key, v, worse in (("memcpy", vs_copy, min), ("numpy", vs_ref, min), ("peak", rss, max)):
            if key not in worst or worse(worst[key][0], v) == v:
                worst[key] = (v, label, threads)
    (c, c_case, c_thr), (r, r_case, r_thr), (p, p_case, _) = worst["memcpy"], worst["numpy"], worst["peak"]
    print("decoders (the v5 ordering case for information only):")
    print(f"  slowest against memcpy on as many threads ({c_case}, both on {c_thr}): {goal_text(c, GOAL_MEMCPY)}")
    print(f"  slowest against NumPy ({r_case}, ours on {r_thr} threads, NumPy on 1): {goal_text(r, GOAL_NUMPY)}")
    print(f"  highest resident peak over the result ({p_case}): {goal_text(p, GOAL_PEAK, at_least=False)}")


def order_and_decode(frames, n):
    dec = AvgData(None)
    dec.set_data(dec.parse_unordered_data(frames))
    return dec.get_list(n, 128, 1)


if __name__ == "__main__":
    main()
