// Fixed-length command payload builder, the base of every packet class.
//
// A builder owns one Python `bytearray` of `pkt_len` bytes (the attribute
// `payload`, which packet classes may also slice-assign into), writes fields of
// 1, 2, 3, 4 or 8 bytes at byte offsets and hands the finished bytes out with
// getPayload(), which leaves a fresh zero buffer behind.
//
// The class lives in the core library so that packet classes in other
// extension modules can derive from it in C++:
//
//     #include <tarn/py/generator.hpp>
//     struct Strobetime : tarn::Generator { ... };
//     PYBIND11_MODULE(strobetime, m) {
//         pybind11::module_::import("src.infrastructure.generator");  // registers the base
//         pybind11::class_<Strobetime, tarn::Generator>(m, "Strobetime") ...
//     }
//
// The class is header-only (the core library itself stays free of Python
// symbols); the logger factory is the one src.infrastructure.generator bound
// when it loaded, so that module must be imported before a builder is built.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarn/bytes.hpp"
#include "tarn/py/py.hpp"

namespace tarn {

class Generator {
public:
    // `pkt_len`: a non-negative integer (operator.index). `options`: the
    // keyword options of the packet class; only "logger" is read, and without
    // it the whole mapping goes to the logger factory.
    Generator(pybind11::handle pkt_len, const pybind11::dict& options);
    virtual ~Generator();

    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    // Replace `payload` by a new buffer of `pkt_len` zero bytes.
    void clear();

    // Field setters. `key` is the byte offset, `value` an exact int, exact
    // bytes or hexadecimal text. `byteorder`: exactly "little" keeps the
    // little-endian field order, anything else reverses it.
    void setField(pybind11::handle key, pybind11::handle value);
    void setDoubleBytes(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder);
    void setThreeBytes(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder);
    void setWord(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder);
    void setLongLong(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder);

    // Conveniences for C++ packet classes (same checks and errors).
    void setField(long long key, long long value);
    void setDoubleBytes(long long key, long long value, bool little = true);
    void setThreeBytes(long long key, long long value, bool little = true);
    void setWord(long long key, long long value, bool little = true);
    void setLongLong(long long key, long long value, bool little = true);

    // The payload as immutable bytes, without clearing.
    pybind11::bytes payloadBytes() const;
    // payloadBytes(), then clear(): the builder is ready for the next packet.
    pybind11::bytes getPayload();

    std::int64_t pkt_len = 0;
    pybind11::object payload;  // normally a bytearray
    pybind11::object logger;

private:
    void setWidth(int width, pybind11::handle key, pybind11::handle value, bool little);
};

namespace generator_detail {

namespace pb = pybind11;
namespace tpy = tarn::py;

// What src.infrastructure.generator bound when it loaded.
inline pybind11::object service(const char* name) {
    return pybind11::module_::import("src.infrastructure.generator").attr(name);
}

inline constexpr const char* kTypeMsg = "值类型异常，仅支持int或者bytes";

inline const char* length_message(int width) {
    switch (width) {
        case 1: return "值长度异常，仅限一个字节";
        case 2: return "值长度异常，仅限两个字节";
        case 3: return "值长度异常，仅限三个字节";
        case 4: return "值长度异常，仅限四个字节";
        default: return "值长度异常，仅限8个字节";
    }
}

inline bool is_little(pb::handle byteorder) {
    if (!PyUnicode_Check(byteorder.ptr())) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(byteorder.ptr(), &n);
    if (!s) {  // lone surrogates: not "little"
        PyErr_Clear();
        return false;
    }
    return std::string_view(s, static_cast<std::size_t>(n)) == "little";
}

// The offset test 0 <= key <= pkt_len - width.
inline std::size_t checked_offset(pb::handle key, std::int64_t pkt_len, int width) {
    auto idx = tpy::as_index(key);
    if (!idx) {
        tpy::raise(PyExc_TypeError,
                   "bytearray indices must be integers or slices, not " +
                       tpy::type_name(key));
    }
    auto k = tpy::to_i64(*idx);
    if (!k || *k < 0 || *k > pkt_len - width) tpy::raise(PyExc_AssertionError, "字段超出范围");
    return static_cast<std::size_t>(*k);
}

// Little-endian field bytes of an exact int, by the setter's ranges.
inline void int_field(int width, pb::handle value, std::uint8_t* out) {
    auto v = tpy::to_i64(value);  // nullopt: far outside every range
    const long long x = v.value_or(0);
    const bool have = v.has_value();
    switch (width) {
        case 1:
            if (!have || x < 0 || x > 255) tpy::raise(PyExc_AssertionError, "值超出范围(0~255)");
            out[0] = static_cast<std::uint8_t>(x);
            return;
        case 2:
            if (!have || x < -32768 || x > 65535) tpy::raise(PyExc_ValueError, "值超出范围(0~65535)");
            break;
        case 3:
            if (!have || x < -16777215 || x > 16777215) tpy::raise(PyExc_ValueError, "值超出范围");
            break;
        case 4:
            if (!have || x < -4294967295LL || x > 4294967295LL) tpy::raise(PyExc_ValueError, "值超出范围");
            // The signed converter packs 32 bits: below -2**31 it refuses.
            if (x < -2147483648LL) {
                tpy::raise(service("PackingError"), "argument out of range");
            }
            break;
        default:
            if (!have || x < 0 || x > (1LL << 48)) tpy::raise(PyExc_ValueError, "值超出范围");
            break;
    }
    put_le(out, static_cast<std::uint64_t>(x), static_cast<std::size_t>(width));
}

inline pb::object zero_buffer(std::int64_t n) {
    if (n < 0) tpy::raise(PyExc_ValueError, "negative count");
    PyObject* b = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b) throw pb::error_already_set();
    if (n > 0) std::memset(PyByteArray_AS_STRING(b), 0, static_cast<std::size_t>(n));
    return pb::reinterpret_steal<pb::object>(b);
}

}  // namespace generator_detail


inline Generator::Generator(pybind11::handle pkt_len_arg, const pybind11::dict& options) {
    PyObject* idx = PyNumber_Index(pkt_len_arg.ptr());
    if (!idx) throw pybind11::error_already_set();
    pybind11::int_ n = pybind11::reinterpret_steal<pybind11::int_>(idx);
    auto v = py::to_i64(n);
    if (!v) py::raise(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
    pkt_len = *v;
    payload = generator_detail::zero_buffer(pkt_len);

    if (options.contains("logger")) {
        logger = options["logger"];
        return;
    }
    pybind11::object pair = generator_detail::service("getLogger")(
        pybind11::arg("name") = "Registry_Generator", pybind11::arg("kwargs") = options);
    pybind11::tuple two = py::unpack(pair, 2);
    logger = two[1];
    py::check_logger_pair(two[0], logger, "registry");
}

inline Generator::~Generator() = default;

inline void Generator::clear() { payload = generator_detail::zero_buffer(pkt_len); }

inline void Generator::setWidth(int width, pybind11::handle key, pybind11::handle value, bool little) {
    const std::size_t k = generator_detail::checked_offset(key, pkt_len, width);

    std::uint8_t field[8];
    if (py::is_exact_int(value)) {
        generator_detail::int_field(width, value, field);
    } else if (py::is_exact_bytes(value) || py::is_exact_str(value)) {
        // text: decoded exactly as bytes.fromhex does, errors included
        pybind11::handle bytes_type(reinterpret_cast<PyObject*>(&PyBytes_Type));
        pybind11::bytes raw = py::is_exact_bytes(value) ? pybind11::reinterpret_borrow<pybind11::bytes>(value)
                                                        : pybind11::bytes(bytes_type.attr("fromhex")(value));
        if (PyBytes_GET_SIZE(raw.ptr()) != width)
            py::raise(PyExc_AssertionError, generator_detail::length_message(width));
        std::memcpy(field, PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(width));
    } else {
        py::raise(PyExc_TypeError, generator_detail::kTypeMsg);
    }

    const std::size_t n = static_cast<std::size_t>(width);
    if (PyByteArray_Check(payload.ptr())) {
        // The buffer may have been resized by a slice assignment: write all or nothing.
        if (k + n > static_cast<std::size_t>(PyByteArray_GET_SIZE(payload.ptr())))
            py::raise(PyExc_IndexError, "bytearray index out of range");
        auto* dst = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(payload.ptr())) + k;
        for (std::size_t i = 0; i < n; ++i) dst[i] = little ? field[i] : field[n - 1 - i];
        return;
    }
    // Some other buffer object a packet class put in place: its own item assignment.
    for (std::size_t i = 0; i < n; ++i)
        payload[pybind11::int_(k + i)] = pybind11::int_(little ? field[i] : field[n - 1 - i]);
}

inline void Generator::setField(pybind11::handle key, pybind11::handle value) { setWidth(1, key, value, true); }
inline void Generator::setDoubleBytes(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder) {
    setWidth(2, key, value, generator_detail::is_little(byteorder));
}
inline void Generator::setThreeBytes(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder) {
    setWidth(3, key, value, generator_detail::is_little(byteorder));
}
inline void Generator::setWord(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder) {
    setWidth(4, key, value, generator_detail::is_little(byteorder));
}
inline void Generator::setLongLong(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder) {
    setWidth(8, key, value, generator_detail::is_little(byteorder));
}

inline void Generator::setField(long long key, long long value) {
    setWidth(1, pybind11::int_(key), pybind11::int_(value), true);
}
inline void Generator::setDoubleBytes(long long key, long long value, bool little) {
    setWidth(2, pybind11::int_(key), pybind11::int_(value), little);
}
inline void Generator::setThreeBytes(long long key, long long value, bool little) {
    setWidth(3, pybind11::int_(key), pybind11::int_(value), little);
}
inline void Generator::setWord(long long key, long long value, bool little) {
    setWidth(4, pybind11::int_(key), pybind11::int_(value), little);
}
inline void Generator::setLongLong(long long key, long long value, bool little) {
    setWidth(8, pybind11::int_(key), pybind11::int_(value), little);
}

inline pybind11::bytes Generator::payloadBytes() const {
    if (PyByteArray_Check(payload.ptr()))
        return pybind11::bytes(PyByteArray_AS_STRING(payload.ptr()),
                         static_cast<std::size_t>(PyByteArray_GET_SIZE(payload.ptr())));
    PyObject* b = PyBytes_FromObject(payload.ptr());
    if (!b) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::bytes>(b);
}

inline pybind11::bytes Generator::getPayload() {
    pybind11::bytes out = payloadBytes();
    clear();
    return out;
}

// ------------------------------------------------------------ packet modules

// The start of a packet module: the base class loaded (it must be registered
// before a subclass is), exported as the module's `Generator` when
// `export_base`, and the layout's offsets as module constants.
inline void packet_module(pybind11::module_& m, bool export_base,
                          std::initializer_list<std::pair<const char*, long long>> constants = {}) {
    pybind11::object generator = pybind11::module_::import("src.infrastructure.generator").attr("Generator");
    if (export_base) m.attr("Generator") = generator;
    for (const auto& [name, value] : constants) m.attr(name) = value;
}

// The Python class of packet builder T (a Generator subclass, instance dict
// for attributes set from outside); constructed as T(**options) when T takes
// its options alone, else the caller defines the constructor.
template <class T>
pybind11::class_<T, Generator> packet_class(pybind11::module_& m, const char* name, const char* doc) {
    pybind11::class_<T, Generator> cls(m, name, pybind11::dynamic_attr(), doc);
    if constexpr (std::is_constructible_v<T, const pybind11::dict&>)
        cls.def(pybind11::init([](const pybind11::kwargs& options) { return new T(options); }));
    return cls;
}

}  // namespace tarn
