// Tapbank: the 294-byte FIR tap block of one AWG channel.
//
//   offset   width  field
//   0          1    channel
//   1          1    zero
//   2 + 4i     3    tap i: round(x * 2**20), 24-bit two's complement (i = 0..72)
//   5 + 4i     1    zero (the fourth byte of each slot is never written)
//
// The block writes what it is given: taps of 8.0 or more in magnitude go out
// as their low 24 bits (the board's FIR load refuses them before they get
// here). Header-only so that the board module uses the class from C++
// (import src.awg.tapbank first).
#pragma once

#include <pybind11/pybind11.h>

#include "tarn/awgblocks.hpp"
#include "tarn/py/awgblock.hpp"
#include "tarn/py/generator.hpp"
#include "tarn/py/py.hpp"

namespace tarn {

class Tapbank : public Generator {
public:
    static constexpr long long kLen = 294;
    static constexpr long long SET_PARAM = 0, COE_ARRAY = 2;
    static constexpr long long kSlots = 73;

    explicit Tapbank(const pybind11::dict& options) : Generator(pybind11::int_(kLen), options) {}

    void set_param(pybind11::handle channel) { awgpy::put(*this, 1, SET_PARAM, channel); }

    // Element i into slot i, for every element of `coe_array` (a sequence with
    // a length: list, tuple, 1-D array).
    void set_coe(pybind11::handle coe_array) {
        const Py_ssize_t n = awgpy::length(coe_array);
        for (Py_ssize_t i = 0; i < n; ++i)
            awgpy::put(*this, 3, COE_ARRAY + 4 * i, tap_code(awgpy::item(coe_array, i)));
    }

    // round(x * 2**20) as a Python int: integers scale exactly, floats round
    // half to even (NaN and infinity raise as round() does).
    static pybind11::object tap_code(pybind11::handle x) {
        awgpy::Scaled s = awgpy::fir_code(x);
        if (s.status != awg::Conv::ok) awgpy::int_of({s.status, 0});  // raises
        return s.value;
    }
};

}  // namespace tarn
