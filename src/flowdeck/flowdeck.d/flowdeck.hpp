// What the sources of the module src.flowdeck.flowdeck share: the Flowdeck
// object, the objects the module takes from others when it loads, and the
// conversions between entries and Python values. src/flowdeck/flowdeck.cpp
// binds the class (construction, counters, image and .jt files, the entry
// list); encoders.cpp the instruction encoders and address writers;
// tables.cpp the printed and mapped tables.
#pragma once

#include <tarn/flowdeck.hpp>
#include <tarn/py/flowdeck_py.hpp>
#include <tarn/py/py.hpp>

#include <pybind11/stl.h>

#include <cstdint>

namespace tarn::flowdeck_py {

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace fl = tarn::flow;
using fl::pyx::need_int;
using fl::pyx::saturated;
using fl::pyx::to_bytearray;
using fl::pyx::to_bytes;

inline PyObject* g_packing_error = nullptr;  // transcoding.PackingError
inline pb::object* g_list_type = nullptr;     // src.flowdeck.list.SingleLinkList
inline pb::object* g_config = nullptr;        // src.infrastructure.config
inline pb::object* g_logging = nullptr;       // src.infrastructure.KestLogHandlers
inline pb::object* g_prettytable = nullptr;   // prettytable.PrettyTable

struct Flowdeck {
    pb::object logger;
    pb::object counters;
    pb::object opcodeList;
    pb::object first_end;
    pb::object max_flowdeck_index;
    pb::object firstwave_index;
};

// uto3bLE / uto4bLE semantics: operator.index, unsigned 32 bits, PackingError.
inline std::uint32_t u32(pb::handle value) {
    auto idx = tpy::as_index(value);
    if (!idx) tpy::raise(g_packing_error, "required argument is not an integer");
    auto u = tpy::to_u64(*idx);
    if (!u || *u > 0xFFFFFFFFull) tpy::raise(g_packing_error, "argument out of range");
    return static_cast<std::uint32_t>(*u);
}

inline long long max_index(const Flowdeck& f) {
    pb::handle h = f.max_flowdeck_index;
    if (tpy::is_exact_int(h) || PyBool_Check(h.ptr())) return saturated(pb::int_(pb::reinterpret_borrow<pb::object>(h)));
    tpy::raise(PyExc_TypeError, "max_flowdeck_index must be an integer, not " + tpy::type_str(h));
}

inline pb::object new_list() { return (*g_list_type)(); }

// The bytes of a bytes-like value (or of anything bytes() accepts).
inline tarn::Bytes bytes_of(pb::handle h) {
    Py_buffer view;
    if (PyObject_GetBuffer(h.ptr(), &view, PyBUF_SIMPLE) == 0) {
        const auto* p = static_cast<const std::uint8_t*>(view.buf);
        tarn::Bytes out(p, p + view.len);
        PyBuffer_Release(&view);
        return out;
    }
    PyErr_Clear();
    PyObject* b = PyBytes_FromObject(h.ptr());
    if (!b) throw pb::error_already_set();
    pb::bytes keep = pb::reinterpret_steal<pb::bytes>(b);
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b));
    return tarn::Bytes(p, p + PyBytes_GET_SIZE(b));
}

// The position `first_end` names, or -1 when it names none.
inline long long first_end_position(pb::handle h) {
    if (h.is_none()) return -1;
    if (tpy::is_exact_int(h) || PyBool_Check(h.ptr())) {
        long long v = saturated(pb::int_(pb::reinterpret_borrow<pb::object>(h)));
        return v < 0 ? -1 : v;
    }
    if (PyFloat_Check(h.ptr())) {
        double d = PyFloat_AS_DOUBLE(h.ptr());
        if (d >= 0 && d < 9e15 && d == static_cast<double>(static_cast<long long>(d)))
            return static_cast<long long>(d);
    }
    return -1;
}

inline pb::list stored_entries(const Flowdeck& f) { return pb::list(f.opcodeList.attr("items")()); }

using Class = pb::class_<Flowdeck>;

void bind_encoders(Class& cls);  // encoders.cpp
void bind_tables(Class& cls);    // tables.cpp

}  // namespace tarn::flowdeck_py
