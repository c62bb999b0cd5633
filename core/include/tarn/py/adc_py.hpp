// Python side of the ADC packets' time conversions (tarn/adc_packets.hpp):
// window times and periods arrive as Python numbers of any size and leave as
// cycle counts for the Generator setters, with the errors Python's own
// arithmetic raises (ZeroDivisionError, ValueError for NaN, OverflowError for
// infinity, TypeError for a value that is no number).
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <optional>
#include <string>

#include "tarn/adc_packets.hpp"
#include "tarn/py/py.hpp"

namespace tarn::adc::py {

namespace pb = pybind11;
namespace tpy = tarn::py;

// A Python number as the conversions take it. `huge`: an integer beyond 64
// bits, kept as the Python int in `big`.
struct PyNumber {
    Number n;
    bool huge = false;
    pb::object big;
};

inline std::optional<PyNumber> to_number(pb::handle h) {
    PyObject* o = h.ptr();
    if (PyFloat_Check(o)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
        return PyNumber{Number::of_real(d), false, {}};
    }
    if (PyLong_Check(o) || PyIndex_Check(o)) {
        auto idx = tpy::as_index(h);
        if (!idx) return std::nullopt;
        if (auto v = tpy::to_i64(*idx)) return PyNumber{Number::of_int(*v), false, {}};
        return PyNumber{Number::of_int(0), true, *idx};
    }
    if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) {
        PyObject* f = PyNumber_Float(o);
        if (!f) throw pb::error_already_set();
        double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return PyNumber{Number::of_real(d), false, {}};
    }
    return std::nullopt;
}

[[noreturn]] inline void operand_error(const char* op, pb::handle a, pb::handle b) {
    auto name = [](pb::handle x) { return std::string(Py_TYPE(x.ptr())->tp_name); };
    tpy::raise(PyExc_TypeError,
               std::string("unsupported operand type(s) for ") + op + ": '" + name(a) + "' and '" + name(b) + "'");
}

// The count for a Generator setter, or Python's error. A count beyond 64 bits
// becomes the nearest long long, which every setter refuses with its own
// range error, as it refuses the Python int itself.
inline long long count_or_raise(const Cycles& c) {
    switch (c.status) {
        case CycleStatus::ok: return c.value;
        case CycleStatus::nan: tpy::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        case CycleStatus::infinite: tpy::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        case CycleStatus::zero_division: tpy::raise(PyExc_ZeroDivisionError, "division by zero");
        case CycleStatus::huge: break;
    }
    return c.value > 0 ? LLONG_MAX : LLONG_MIN;
}

inline int sign_of(const PyNumber& x) {
    if (x.huge) return PyObject_RichCompareBool(x.big.ptr(), pb::int_(0).ptr(), Py_GT) == 1 ? 1 : -1;
    if (x.n.integer) return x.n.i > 0 ? 1 : (x.n.i < 0 ? -1 : 0);
    return x.n.d > 0 ? 1 : (x.n.d < 0 ? -1 : 0);
}

// math.ceil(t / period) in clock cycles.
inline long long ceil_cycles(pb::handle t, pb::handle period) {
    auto a = to_number(t);
    auto b = to_number(period);
    if (!a || !b) operand_error("/", t, period);
    const bool zero = !b->huge && (b->n.integer ? b->n.i == 0 : b->n.d == 0.0);
    if (zero) {
        tpy::raise(PyExc_ZeroDivisionError,
                   (a->n.integer && b->n.integer) ? "division by zero" : "float division by zero");
    }
    if (!a->huge && !b->huge) return count_or_raise(ceil_cycles(a->n, b->n));
    // An integer beyond 64 bits: Python's own division, whose quotient is
    // either a float or too large for one.
    auto obj = [](const PyNumber& x) -> pb::object {
        if (x.huge) return x.big;
        if (x.n.integer) return pb::int_(x.n.i);
        return pb::float_(x.n.d);
    };
    PyObject* q = PyNumber_TrueDivide(obj(*a).ptr(), obj(*b).ptr());
    if (!q) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw pb::error_already_set();
        PyErr_Clear();
        return count_or_raise({CycleStatus::huge, sign_of(*a) * sign_of(*b)});
    }
    double d = PyFloat_AsDouble(q);
    Py_DECREF(q);
    if (d == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    return count_or_raise(ceil_real(d));
}

// The old register layout's conversion to 4 ns cycles.
inline long long quarter_cycles(pb::handle t) {
    auto a = to_number(t);
    if (!a) operand_error("%", t, pb::int_(regmap::OLD_CYCLE_NS));
    if (a->huge) return count_or_raise({CycleStatus::huge, sign_of(*a)});
    return count_or_raise(quarter_cycles(a->n));
}

}  // namespace tarn::adc::py
