// Python side of the jump table helpers: mapping core faults onto Python
// exceptions, and the argument conversions the encoders share.
#pragma once

#include <tarn/flowdeck.hpp>
#include <tarn/py/py.hpp>

#include <climits>
#include <string>

namespace tarn::flow::pyx {

namespace pb = pybind11;

// Sets the Python error for a core fault (use in an exception translator or
// before throwing error_already_set).
inline void set_python_error(const Error& e) {
    PyObject* type = PyExc_ValueError;
    switch (e.fault) {
        case Fault::Value: type = PyExc_ValueError; break;
        case Fault::Assertion: type = PyExc_AssertionError; break;
        case Fault::Overflow: type = PyExc_OverflowError; break;
        case Fault::Index: type = PyExc_IndexError; break;
    }
    PyErr_SetString(type, e.what());
}

// Register in a module: core faults thrown from its functions reach Python
// as their exception kinds.
inline void register_fault_translator() {
    pb::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Error& e) {
            set_python_error(e);
        }
    });
}

// An entry as the bytes object the encoders return, and any entry or
// address as the bytearray the compiler patches in place.
inline pb::bytes to_bytes(const Entry& e) { return pb::bytes(reinterpret_cast<const char*>(e.data()), e.size()); }
inline pb::bytearray to_bytearray(const std::uint8_t* d, std::size_t n) {
    PyObject* b = PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(d), static_cast<Py_ssize_t>(n));
    if (!b) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::bytearray>(b);
}

// An exact int saturated to int64 (values beyond fail every range test).
inline long long saturated(pb::handle exact_int) {
    if (auto v = tarn::py::to_i64(exact_int)) return *v;
    int sign = PyObject_RichCompareBool(exact_int.ptr(), pb::int_(0).ptr(), Py_LT);
    if (sign < 0) throw pb::error_already_set();
    return sign ? LLONG_MIN : LLONG_MAX;
}

// TypeError unless exactly int (bool refused).
inline long long need_int(pb::handle h, const char* func, const char* name) {
    if (!tarn::py::is_exact_int(h))
        tarn::py::raise(PyExc_TypeError, std::string(func) + "() argument '" + name + "' must be int, not " +
                                             tarn::py::type_name(h));
    return saturated(h);
}

}  // namespace tarn::flow::pyx
