// Recurbank: the 14-byte block of one IIR filter section of one AWG channel.
//
//   offset  width  field
//   0         1    channel | (section << 2), unmasked
//   1         1    zero
//   2         4    b0 word, signed 32-bit (coefficient * 2**28, scaled by the caller)
//   6         4    b1 word
//   10        4    a1 word
//
// No scaling and no range checks of its own beyond the setters'. Header-only
// so that the board module uses the class from C++ (import src.awg.recurbank
// first).
#pragma once

#include <pybind11/pybind11.h>

#include "tarn/py/awgblock.hpp"
#include "tarn/py/generator.hpp"

namespace tarn {

class Recurbank : public Generator {
public:
    static constexpr long long kLen = 14;
    static constexpr long long SET_PARAM = 0, B0_QUAN = 2, B1_QUAN = 6, A1_QUAN = 10;

    explicit Recurbank(const pybind11::dict& options) : Generator(pybind11::int_(kLen), options) {}

    // channel | (filter_num << 2) with Python's operators on the given objects.
    void set_param(pybind11::handle channel, pybind11::handle filter_num) {
        PyObject* shifted = PyNumber_Lshift(filter_num.ptr(), pybind11::int_(2).ptr());
        if (!shifted) throw pybind11::error_already_set();
        pybind11::object s = pybind11::reinterpret_steal<pybind11::object>(shifted);
        PyObject* both = PyNumber_Or(channel.ptr(), s.ptr());
        if (!both) throw pybind11::error_already_set();
        awgpy::put(*this, 1, SET_PARAM, pybind11::reinterpret_steal<pybind11::object>(both));
    }

    // The three scaled coefficient words, in the order b0, b1, a1.
    void set_coe(pybind11::handle b0, pybind11::handle b1, pybind11::handle a1) {
        awgpy::put(*this, 4, B0_QUAN, b0);
        awgpy::put(*this, 4, B1_QUAN, b1);
        awgpy::put(*this, 4, A1_QUAN, a1);
    }
};

}  // namespace tarn
