// Dds: the 962-byte DDS table block of one AWG channel, up to 120 records of
// (phase word, frequency word, jump table entry number).
//
//   offset     width  field
//   0            2    channel, unsigned 16-bit
//   2 + 8i       3    phase word of record i: phase/360 * 2**24, truncated
//   5 + 8i       4    frequency word of record i: f/srate * 2**24 truncated
//                     on RFSoC boards, else int(f)
//   9 + 8i       1    jump table entry number of record i, 0..255
//   (i = 0..119; every multi-byte field little-endian)
//
// Checks per record run before any of its bytes are written; the setters'
// range checks run as each field is written (frequency, phase, then entry),
// so an entry of 256 fails with that record's words already in the buffer.
// A full turn (360 degrees) is the phase word 0. Header-only so that the board
// module uses the class from C++ (import src.awg.dds first).
#pragma once

#include <pybind11/pybind11.h>

#include "tarn/awgblocks.hpp"
#include "tarn/py/awgblock.hpp"
#include "tarn/py/generator.hpp"
#include "tarn/py/py.hpp"

namespace tarn {

class Dds : public Generator {
public:
    static constexpr long long kLen = 962;
    static constexpr long long CHANNEL = 0, PHASE = 2, DDS = 5, ENTRY = 9;
    static constexpr long long kStride = 8;
    static constexpr long long kMaxRecords = 120;

    Dds(pybind11::object srate_, const pybind11::dict& options)
        : Generator(pybind11::int_(kLen), options), srate(std::move(srate_)) {}

    // The channel number, two bytes (the setter's range only).
    void set_channel(pybind11::handle channel) { awgpy::put(*this, 2, CHANNEL, channel); }

    // One record per element of `dds_list` (its length is the record count);
    // `entry_list` and `dds_phases` are read at the same positions.
    void set_params(pybind11::handle entry_list, pybind11::handle dds_list, pybind11::handle dds_phases,
                    bool rfsoc) {
        const Py_ssize_t n = awgpy::length(dds_list);
        for (Py_ssize_t i = 0; i < n; ++i) {
            pybind11::object entry = awgpy::item(entry_list, i);
            if (!py::is_exact_int(entry)) py::raise(PyExc_TypeError, "entry序号仅限使用整型");
            pybind11::object word = freq_word(awgpy::item(dds_list, i), rfsoc);
            pybind11::object phase = awgpy::item(dds_phases, i);
            if (!py::is_exact_int(phase)) py::raise(PyExc_TypeError, "phase仅限使用整型");
            auto p = py::to_i64(phase);
            if (!p || *p < 0 || *p > 360) py::raise(PyExc_ValueError, "相位设置错误，值需为0-360的整型");
            const long long base = kStride * i;
            awgpy::put(*this, 4, DDS + base, word);
            setThreeBytes(PHASE + base, awg::dds_table_phase_word(*p));
            awgpy::put(*this, 1, ENTRY + base, entry);
        }
    }

    // The frequency word of one frequency, an int (unbounded; the four-byte
    // setter checks its range).
    pybind11::object freq_word(pybind11::handle f, bool rfsoc) const {
        if (rfsoc) {
            pybind11::object q = awgpy::true_divide(f, srate);  // quotient first
            return awgpy::int_of(awg::rfsoc_freq_word(awgpy::double_of(q)));
        }
        if (py::is_exact_int(f)) return pybind11::reinterpret_borrow<pybind11::object>(f);
        if (PyFloat_Check(f.ptr())) return awgpy::int_of(awg::truncate(PyFloat_AS_DOUBLE(f.ptr())));
        PyObject* v = PyNumber_Long(f.ptr());  // int(f) for every other kind
        if (!v) throw pybind11::error_already_set();
        return pybind11::reinterpret_steal<pybind11::object>(v);
    }

    pybind11::object srate;  // samples per second, the RFSoC word's divisor
};

}  // namespace tarn
