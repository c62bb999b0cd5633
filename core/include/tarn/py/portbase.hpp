// The transport base shared by the Ethernet and local-service transports.
//
// Other extension modules derive from it in C++: import
// "src.infrastructure.portbase" first (it registers the class), then
//     pybind11::class_<MyPort, tarn::PortBase>(m, "MyPort", pybind11::dynamic_attr())
// and give MyPort an __init__ made with tarn::def_port_init, so the base part is
// built with the Python class actually being built (its name names the logger).
#pragma once

#include <pybind11/pybind11.h>
#include <tarn/py/py.hpp>
#include <tarn/udp.hpp>

#include <cstring>
#include <string_view>

#include <atomic>
#include <string>
#include <vector>

namespace tarn {

namespace pb = pybind11;

// Members of pybind11 types (which pybind11 keeps hidden) draw a visibility
// warning when a module exports the class; they are fine here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
class PortBase {
public:
    // dst: board MAC (bytes, kept as given); netif: host interface name.
    // options: timeout (default 3), logger, log_level (default "INFO"); others ignored.
    // options: a dict (or null); concrete_type: the Python class being built.
    // Raises ValueError "网络设备状态异常" when the interface has no MAC address.
    // Needs the GIL.
    PortBase(PyObject* dst, PyObject* netif, PyObject* options, PyObject* concrete_type);
    virtual ~PortBase() = default;
    PortBase(const PortBase&) = delete;
    PortBase& operator=(const PortBase&) = delete;

    pb::object dst;
    pb::object netif;
    pb::object src;
    // Relay mode; a plain flag any thread may read without the GIL.
    std::atomic<bool> transparency{false};
    pb::object timeout;
    pb::object logger;

    // 802.3 frame: header of (dst, src, payload length) then the payload.
    // Raises PackingError when a MAC is not bytes or the payload exceeds 65535
    // bytes. Needs the GIL.
    std::vector<std::uint8_t> build_frame(const std::uint8_t* payload, std::size_t len) const;
};
#pragma GCC diagnostic pop

// The Python class of the instance being built inside a new-style __init__.
inline pb::handle instance_type(pb::detail::value_and_holder& vh) {
    return reinterpret_cast<PyObject*>(Py_TYPE(reinterpret_cast<PyObject*>(vh.inst)));
}

// cls.def("__init__", ...) for a class whose constructor wants the concrete
// Python type: make(type, args...) returns a new T*. `params` names what make
// binds, for help() and the type stubs.
template <class T, class... Opts, class Make>
void def_port_init(pb::class_<T, Opts...>& cls, Make make, std::string_view params = "self, dst, netif, **options") {
    tarn::py::def_named(
        cls, "__init__",
        [make](pb::detail::value_and_holder& vh, pb::args args, pb::kwargs kwargs) {
            vh.value_ptr() = make(instance_type(vh), args, kwargs);
        },
        params, "", pb::detail::is_new_style_constructor());
}

// ------------------------------------------------------------ definitions
// Header-only, so the core library itself stays free of Python.

namespace portbase_detail {

inline pb::object option(PyObject* options, const char* key, pb::object fallback) {
    if (!options) return fallback;
    PyObject* v = PyDict_GetItemString(options, key);  // borrowed
    if (!v) return fallback;
    return pb::reinterpret_borrow<pb::object>(v);
}

[[noreturn]] inline void packing_error(const char* msg) {
    pb::object cls = pb::module_::import("src.infrastructure.transcoding").attr("PackingError");
    py::raise(cls.ptr(), msg);
}

inline std::string_view mac_bytes(const pb::object& mac) {
    if (!PyBytes_Check(mac.ptr())) packing_error("argument for 's' must be a bytes object");
    return {PyBytes_AS_STRING(mac.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(mac.ptr()))};
}

}  // namespace portbase_detail

inline PortBase::PortBase(PyObject* dst_, PyObject* netif_, PyObject* options, PyObject* concrete_type_)
    : dst(pb::reinterpret_borrow<pb::object>(dst_)), netif(pb::reinterpret_borrow<pb::object>(netif_)) {
    pb::handle concrete_type(concrete_type_);
    pb::module_ nif = pb::module_::import("src.infrastructure.netif");
    pb::object mac = nif.attr("QueryMAC")(netif);
    if (mac.is_none()) py::raise(PyExc_ValueError, "网络设备状态异常");
    src = nif.attr("Mac2Byte")(mac);
    timeout = portbase_detail::option(options, "timeout", pb::int_(3));
    logger = portbase_detail::option(options, "logger", pb::none());
    if (!PyObject_IsTrue(logger.ptr())) {
        if (PyErr_Occurred()) throw pb::error_already_set();
        pb::object level = portbase_detail::option(options, "log_level", pb::str("INFO"));
        pb::object get = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");
        pb::object name = concrete_type.attr("__name__");
        logger = get(pb::arg("name") = name, pb::arg("log_level") = level)[pb::int_(1)];
    }
}

inline std::vector<std::uint8_t> PortBase::build_frame(const std::uint8_t* payload, std::size_t len) const {
    if (len > 0xFFFF) portbase_detail::packing_error("'H' format requires 0 <= number <= 65535");
    auto head = frame_header(portbase_detail::mac_bytes(dst), portbase_detail::mac_bytes(src), len);
    std::vector<std::uint8_t> frame(head.size() + len);
    std::memcpy(frame.data(), head.data(), head.size());
    if (len) std::memcpy(frame.data() + head.size(), payload, len);
    return frame;
}

}  // namespace tarn
