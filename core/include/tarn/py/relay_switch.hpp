// Relay-mode switch: the instance side of the class Transparent.
//
// A switch is built from a board (any BoardCore, subclasses included), an AWG
// driver (WaveLink: its `handle`), or a list of such objects (other items are
// skipped), and keeps the boards in `handles`. Switching on sets the relay flag
// `transparency` on the transport of every board whose MAC has a relay node in
// the configuration (QueryTransparent); switching off clears it on every board.
//
//     struct Transparent { pybind11::list handles; };
//     pybind11::class_<Transparent> cls(m, "Transparent", pybind11::dynamic_attr());
//     tarn::bind_relay_switch(cls);
//
// The board and driver classes are found through sys.modules when a switch is
// built: an instance of either can only exist once its module is loaded, so the
// switch never loads them itself (a program without AWG drivers never needs
// the driver module).
#pragma once

#include <pybind11/pybind11.h>

#include "tarn/py/py.hpp"

#include <memory>
#include <vector>

namespace tarn::relay {

namespace detail {

// A class of a module that is already loaded, or None.
inline pybind11::object loaded_class(const char* module, const char* name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* mod = PyDict_GetItemString(modules, module);
    if (!mod || mod == Py_None) return pybind11::none();
    return pybind11::getattr(mod, name, pybind11::none());
}

inline bool is_instance(pybind11::handle obj, const pybind11::object& cls) {
    return !cls.is_none() && tarn::py::is_instance(obj, cls);
}

}  // namespace detail

// The boards of `device`, in order (see above); never fails for the kind of `device`.
inline pybind11::list collect(pybind11::handle device) {
    pybind11::object board_cls = detail::loaded_class("src.infrastructure.boardcore", "BoardCore");
    pybind11::object driver_cls = detail::loaded_class("src.wavelink", "WaveLink");
    pybind11::list handles;
    auto take = [&](pybind11::handle item) {
        if (detail::is_instance(item, board_cls))
            handles.append(item);
        else if (detail::is_instance(item, driver_cls))
            handles.append(item.attr("handle"));
        else
            return false;
        return true;
    };
    if (!take(device) && PyList_Check(device.ptr())) {
        pybind11::list items = pybind11::reinterpret_borrow<pybind11::list>(device);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            take(pybind11::reinterpret_borrow<pybind11::object>(PyList_GET_ITEM(items.ptr(), i)));
    }
    return handles;
}

// Relay mode on for every board of `handles` that has a relay node. When a
// board fails (no `host_mac`, a failing lookup or transport), the transports
// this call switched on are switched back off and the failure is raised.
inline void enable(const pybind11::list& handles) {
    pybind11::object lookup = pybind11::module_::import("src.infrastructure.config").attr("QueryTransparent");
    std::vector<pybind11::object> switched;
    try {
        for (pybind11::handle board : handles) {
            pybind11::object relay = lookup(board.attr("host_mac"));
            if (relay.is_none()) continue;
            pybind11::object sock = board.attr("get_sock")();
            sock.attr("transparency") = true;
            switched.push_back(sock);
        }
    } catch (pybind11::error_already_set&) {
        // Leave no board of this call in relay mode; the first failure is the one raised.
        for (auto& sock : switched) {
            try {
                sock.attr("transparency") = false;
            } catch (pybind11::error_already_set&) {
            }
        }
        throw;
    }
}

// Relay mode off for every board of `handles` (no lookup).
inline void disable(const pybind11::list& handles) {
    for (pybind11::handle board : handles) board.attr("get_sock")().attr("transparency") = false;
}

}  // namespace tarn::relay

namespace tarn {

// Adds the switch's constructor Transparent(device), `handles`, __enter__,
// __exit__, enable, disable and __call__ to a class whose C++ type has a
// `pybind11::list handles` member.
template <class T, class... Options>
void bind_relay_switch(pybind11::class_<T, Options...>& cls) {
    namespace pb = pybind11;
    cls.def(pb::init([](pb::handle device) {
                auto sw = std::make_unique<T>();
                sw->handles = relay::collect(device);
                return sw;
            }),
            pb::arg("device"),
            "Relay-mode switch for a board, an AWG driver, or a list of them (other items are skipped).")
        .def_property(
            "handles", [](const T& sw) { return sw.handles; },
            [](T& sw, pb::list value) { sw.handles = std::move(value); })
        .def(
            "__enter__", [](T& sw) { relay::enable(sw.handles); },
            "Relay mode on for every board that has a relay node; binds no value.")
        .def(
            "__exit__", [](T& sw, pb::handle, pb::handle, pb::handle) { relay::disable(sw.handles); },
            pb::arg("exc_type") = pb::none(), pb::arg("exc_val") = pb::none(), pb::arg("exc_tb") = pb::none(),
            "Relay mode off for every board; an exception of the scope passes on.")
        .def(
            "enable", [](pb::object self) { self.attr("__enter__")(); }, "Same as entering the scope.")
        .def(
            "disable", [](pb::object self) { self.attr("__exit__")(pb::none(), pb::none(), pb::none()); },
            "Same as leaving the scope.")
        .def("__call__", [](T&, const pb::args&, const pb::kwargs&) {});
}

}  // namespace tarn
