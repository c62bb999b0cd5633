// The transport base shared by the Ethernet and local-service transports.
//
// Other extension modules derive from it in C++: import
// "src.infrastructure.portbase" first (it registers the class), then
//     pybind11::class_<MyPort, tarn::PortBase>(m, "MyPort", pybind11::dynamic_attr())
// and give MyPort an __init__ made with tarn::def_port_init, so the base part is
// built with the Python class actually being built (its name names the logger).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>
#include <vector>

namespace tarn {

namespace pb = pybind11;

// The class is exported from the core library while pybind11 keeps its own
// types hidden; members of pybind11 types are fine here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
class PortBase {
public:
    // dst: board MAC (bytes, kept as given); netif: host interface name.
    // options: timeout (default 3), logger, log_level (default "INFO"); others ignored.
    // options: a dict (or null); concrete_type: the Python class being built.
    // Raises ValueError "网络设备状态异常" when the interface has no MAC address.
    // Needs the GIL. (Plain PyObject* in the signature: pybind11's types are
    // hidden symbols, and this constructor is called from other modules.)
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
// Python type: make(type, args...) returns a new T*.
template <class T, class... Opts, class Make>
void def_port_init(pb::class_<T, Opts...>& cls, Make make) {
    cls.def(
        "__init__",
        [make](pb::detail::value_and_holder& vh, pb::args args, pb::kwargs kwargs) {
            vh.value_ptr() = make(instance_type(vh), args, kwargs);
        },
        pb::detail::is_new_style_constructor());
}

}  // namespace tarn
