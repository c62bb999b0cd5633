// Shared Python-side helpers of the AWG parameter blocks (strobetime.hpp,
// dds.hpp, tapbank.hpp, recurbank.hpp): integers from the core conversions
// with the errors Python's int()/round() raise, and the field setters called
// with Python values, so unbounded ints, bytes and hex text keep the base's
// checks and messages.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarn/awgblocks.hpp"
#include "tarn/py/generator.hpp"
#include "tarn/py/py.hpp"

namespace tarn::awgpy {

namespace pb = pybind11;

// The integer of a conversion result; NaN raises ValueError and infinity
// OverflowError with Python's own texts (int(float("nan")) and so on).
inline pb::int_ int_of(const awg::IntResult& r) {
    switch (r.status) {
        case awg::Conv::nan: py::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        case awg::Conv::inf: py::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        case awg::Conv::ok: break;
    }
    PyObject* v = PyLong_FromDouble(r.value);
    if (!v) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::int_>(v);
}

// A Python number as a double (float(x) for anything with __float__ or
// __index__, ints converted exactly as Python converts them).
inline double double_of(pb::handle x) {
    double d = PyFloat_AsDouble(x.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    return d;
}

// a / b with Python's operator (its ZeroDivisionError, TypeError and int rules).
inline pb::object true_divide(pb::handle a, pb::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(r);
}

// Field setters of the base with a Python value, little-endian.
inline void put(Generator& g, int width, long long key, pb::handle value) {
    const pb::int_ k(key);
    const pb::str little("little");
    switch (width) {
        case 1: g.setField(k, value); return;
        case 2: g.setDoubleBytes(k, value, little); return;
        case 3: g.setThreeBytes(k, value, little); return;
        default: g.setWord(k, value, little); return;
    }
}

// obj[i] with Python's indexing (its IndexError and TypeError).
inline pb::object item(pb::handle seq, Py_ssize_t i) {
    PyObject* idx = PyLong_FromSsize_t(i);
    if (!idx) throw pb::error_already_set();
    PyObject* r = PyObject_GetItem(seq.ptr(), idx);
    Py_DECREF(idx);
    if (!r) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(r);
}

// len(obj), with Python's TypeError for an object without a length.
inline Py_ssize_t length(pb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw pb::error_already_set();
    return n;
}

// round(x * 2**shift) of one Python number, as the blocks and the board's
// loads compute it: ints (bool and NumPy integers too) scale exactly, any
// other number goes through a double and rounds half to even (`conv`, one of
// the core's code functions). `fits`: the code lies within lo..hi; NaN and
// infinity never fit and leave `value` None (`status` says which). A value
// that is not a number raises TypeError.
struct Scaled {
    pb::object value;
    bool fits = false;
    awg::Conv status = awg::Conv::ok;
};

inline Scaled scale_number(pb::handle x, int shift, long long lo, long long hi,
                           awg::IntResult (*conv)(double)) {
    Scaled out;
    if (PyLong_Check(x.ptr()) || PyIndex_Check(x.ptr())) {
        PyObject* i = PyNumber_Index(x.ptr());
        if (!i) throw pb::error_already_set();
        pb::object exact = pb::reinterpret_steal<pb::object>(i);
        PyObject* r = PyNumber_Lshift(exact.ptr(), pb::int_(shift).ptr());
        if (!r) throw pb::error_already_set();
        out.value = pb::reinterpret_steal<pb::object>(r);
        auto v = py::to_i64(out.value);
        out.fits = v && *v >= lo && *v <= hi;
        return out;
    }
    if (!PyFloat_Check(x.ptr()) && !PyNumber_Check(x.ptr()))
        py::raise(PyExc_TypeError, "unsupported operand type(s) for *: '" + std::string(Py_TYPE(x.ptr())->tp_name) +
                                       "' and 'int'");
    awg::IntResult r = conv(double_of(x));
    out.status = r.status;
    if (r.status != awg::Conv::ok) {
        out.value = pb::none();
        return out;
    }
    out.value = int_of(r);
    out.fits = r.value >= lo && r.value <= hi;
    return out;
}

// A scaled FIR tap (2**20, the hardware's 24 bits) and IIR coefficient (2**28, 32 bits).
inline Scaled fir_code(pb::handle x) {
    return scale_number(x, 20, awg::kFirCodeMin, awg::kFirCodeMax, awg::fir_tap_code);
}
inline Scaled iir_code(pb::handle x) {
    return scale_number(x, 28, awg::kIirCodeMin, awg::kIirCodeMax, awg::iir_coe_code);
}

}  // namespace tarn::awgpy
