/*
 * PortBase gathers what a port needs from Python objects: the destination and interface objects,
 * the interface's MAC converted to source bytes, a timeout and a logger. build_frame then puts the
 * header made by frame_header from dst and src in front of a payload. Faults are raised as Python
 * exceptions, with packing faults using the PackingError class of the transcoding module.
 */
#include <tarn/portbase.hpp>
#include <tarn/py.hpp>
#include <tarn/udp.hpp>

#include <cstring>
#include <stdexcept>

namespace tarn {

namespace {

// options may be null or a dict; a null dict or a missing key gives the fallback, and a found
// value is borrowed into a new owning reference.
pb::object option(PyObject* options, const char* key, pb::object fallback) {
    if (!options) return fallback;
    PyObject* v = PyDict_GetItemString(options, key);  // borrowed
    if (!v) return fallback;
    return pb::reinterpret_borrow<pb::object>(v);
}

// Imports PackingError on every call and raises it, so this never returns.
[[noreturn]] void packing_error(const char* msg) {
    pb::object cls = pb::module_::import("src.infrastructure.transcoding").attr("PackingError");
    py::raise(cls.ptr(), msg);
}

// The view points into the bytes object's own buffer and is valid only while mac holds that
// object; anything other than bytes raises PackingError.
std::string_view mac_bytes(const pb::object& mac) {
    if (!PyBytes_Check(mac.ptr())) packing_error("argument for 's' must be a bytes object");
    return {PyBytes_AS_STRING(mac.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(mac.ptr()))};
}

}  // namespace

PortBase::PortBase(PyObject* dst_, PyObject* netif_, PyObject* options, PyObject* concrete_type_)
    : dst(pb::reinterpret_borrow<pb::object>(dst_)), netif(pb::reinterpret_borrow<pb::object>(netif_)) {
    pb::handle concrete_type(concrete_type_);
    pb::module_ nif = pb::module_::import("src.infrastructure.netif");
    pb::object mac = nif.attr("QueryMAC")(netif);
    // QueryMAC returning None means the interface has no usable MAC, and construction stops with
    // ValueError.
    if (mac.is_none()) py::raise(PyExc_ValueError, "网络设备状态异常");
    src = nif.attr("Mac2Byte")(mac);
    timeout = option(options, "timeout", pb::int_(3));
    logger = option(options, "logger", pb::none());
    // A falsy logger, including the None fallback, is replaced with a new one; IsTrue returns -1
    // with an error set when truth testing fails, and that error is rethrown.
    if (!PyObject_IsTrue(logger.ptr())) {
        if (PyErr_Occurred()) throw pb::error_already_set();
        pb::object level = option(options, "log_level", pb::str("INFO"));
        pb::object get = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");
        pb::object name = concrete_type.attr("__name__");
        // getLogger's result is indexed, and element 1 becomes the logger.
        logger = get(pb::arg("name") = name, pb::arg("log_level") = level)[pb::int_(1)];
    }
}

std::vector<std::uint8_t> PortBase::build_frame(const std::uint8_t* payload, std::size_t len) const {
    // Checked here as well, so an oversized payload raises PackingError rather than the
    // out_of_range that frame_header throws.
    if (len > 0xFFFF) packing_error("'H' format requires 0 <= number <= 65535");
    auto head = frame_header(mac_bytes(dst), mac_bytes(src), len);
    std::vector<std::uint8_t> frame(head.size() + len);
    std::memcpy(frame.data(), head.data(), head.size());
    if (len) std::memcpy(frame.data() + head.size(), payload, len);
    return frame;
}

}  // namespace tarn
