// PortBase: the transport base class. Records the board and host addresses,
// the relay flag, a default time limit and a logger; gives scoped use, open and
// close, and do-nothing defaults of the transport operations that every
// transport replaces.
#include <tarn/py/portbase.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

// dst and netif by position or by name; every other named argument is an option.
tarn::PortBase* make_port(pb::handle type, pb::args args, pb::kwargs kwargs) {
    auto bound = tpy::bind_args("__init__", {"dst", "netif"}, args, kwargs);
    auto& vals = bound.values;
    auto& options = bound.options;
    return new tarn::PortBase(vals[0].ptr(), vals[1].ptr(), options.ptr(), type.ptr());
}

pb::bytes frame_of(const tarn::PortBase& self, pb::handle payload) {
    Py_buffer view;
    if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) != 0) throw pb::error_already_set();
    std::vector<std::uint8_t> frame;
    try {
        frame = self.build_frame(static_cast<const std::uint8_t*>(view.buf),
                                 static_cast<std::size_t>(view.len));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return pb::bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
}

}  // namespace

PYBIND11_MODULE(portbase, m) {
    m.doc() = "Transport base class PortBase and the 802.3 frame header.";

    pb::class_<tarn::PortBase> cls(m, "PortBase", pb::dynamic_attr());
    cls.def("__enter__", [](pb::object self) { return self; })
        .def("__exit__",
             [](pb::object, pb::object, pb::object, pb::object) { return true; },
             pb::arg("exc_type"), pb::arg("exc_val"), pb::arg("exc_tb"));
    tarn::def_port_init(cls, make_port);
    cls.def("send", [](pb::object, pb::object, pb::args, pb::kwargs) {}, pb::arg("payload"))
        .def("recv_by_type", [](pb::object, pb::object, pb::object) { return pb::none(); },
             pb::arg("type_len"), pb::arg("timeout") = pb::none())
        .def("recv_batch_by_type",
             [](pb::object, pb::object, pb::object, pb::object) { return pb::none(); },
             pb::arg("type_len"), pb::arg("batch_size"), pb::arg("timeout") = pb::none())
        // open/close go through the object's own __enter__/__exit__, so any
        // subclass (C++ or Python) that replaces them is honoured.
        .def("open", [](pb::object self) { self.attr("__enter__")(); })
        .def("close", [](pb::object self) {
            self.attr("__exit__")(pb::none(), pb::none(), pb::none());
        })
        .def("build_frame", &frame_of, pb::arg("payload"),
             "The 802.3 frame for `payload`: dst, src, big-endian payload length, payload.")
        .def_readwrite("dst", &tarn::PortBase::dst)
        .def_readwrite("netif", &tarn::PortBase::netif)
        .def_readwrite("src", &tarn::PortBase::src)
        .def_property(
            "transparency", [](const tarn::PortBase& p) { return p.transparency.load(); },
            [](tarn::PortBase& p, pb::handle v) {
                int t = PyObject_IsTrue(v.ptr());
                if (t < 0) throw pb::error_already_set();
                p.transparency.store(t != 0);
            })
        .def_readwrite("timeout", &tarn::PortBase::timeout)
        .def_readwrite("logger", &tarn::PortBase::logger);
}
