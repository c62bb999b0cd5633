// Argument checks that board commands and drivers run before their first
// packet, so that a value the host knows is wrong never reaches a board: a
// time limit that is not a number, and integers that the packet builders
// would accept only by wrapping them (a negative count written as its two's
// complement, -1 becoming 65535 or 4294967295).
//
// Values of other kinds are left alone here: the packet builders keep their
// own type rules and messages for them.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <string_view>

#include "tarn/py/py.hpp"

namespace tarn::py {

// A receive time limit in seconds: None (the transport's own), or a real
// number that is not NaN (negative limits poll once, infinity waits without
// limit, as the transports take them). TypeError / ValueError naming `name`.
inline void check_timeout(pybind11::handle timeout, std::string_view name = "timeout") {
    if (timeout.is_none()) return;
    PyObject* o = timeout.ptr();
    const bool number = PyFloat_Check(o) || PyLong_Check(o) || PyIndex_Check(o) ||
                        (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) &&
                         Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float);
    if (!number)
        raise(PyExc_TypeError, std::string(name) + " must be a number of seconds or None, not " +
                                   Py_TYPE(o)->tp_name);
    const double s = PyFloat_AsDouble(o);
    if (s == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
    if (std::isnan(s)) raise(PyExc_ValueError, std::string(name) + " must be a number of seconds or None, not nan");
}

// Python's value < bound for an int `value` (bool excluded); false for every
// other kind, which the builders judge themselves.
inline bool int_below(pybind11::handle value, long long bound) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    int r = PyObject_RichCompareBool(value.ptr(), pybind11::int_(bound).ptr(), Py_LT);
    if (r < 0) throw pybind11::error_already_set();
    return r == 1;
}

// Python's value > bound for an int `value` (bool excluded).
inline bool int_above(pybind11::handle value, long long bound) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    int r = PyObject_RichCompareBool(value.ptr(), pybind11::int_(bound).ptr(), Py_GT);
    if (r < 0) throw pybind11::error_already_set();
    return r == 1;
}

// An int that must lie in lo..hi: ValueError "<name> <value> is outside
// <lo>..<hi> (<meaning>)". Other kinds pass (the builder's rules apply).
inline void require_int_range(pybind11::handle value, long long lo, long long hi, std::string_view name,
                              std::string_view meaning) {
    if (!int_below(value, lo) && !int_above(value, hi)) return;
    raise(PyExc_ValueError, std::string(name) + " " + str(value) + " is outside " + std::to_string(lo) + ".." +
                                std::to_string(hi) + " (" + std::string(meaning) + ")");
}

// An int that must not be negative (the builder would write its two's
// complement): ValueError "<name> <value> is negative: <what>". Other kinds
// pass (the builder's rules apply).
inline void refuse_negative(pybind11::handle value, std::string_view name, std::string_view what) {
    if (int_below(value, 0))
        raise(PyExc_ValueError, std::string(name) + " " + str(value) + " is negative: " + std::string(what));
}

// Python's value < 0 for any real number (ints, floats, NumPy numbers); false
// for values that do not compare with 0 (left to the later steps).
inline bool number_negative(pybind11::handle value) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return false;
    int r = PyObject_RichCompareBool(value.ptr(), pybind11::int_(0).ptr(), Py_LT);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

}  // namespace tarn::py
