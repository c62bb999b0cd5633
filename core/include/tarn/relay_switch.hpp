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

#include <memory>

namespace tarn::relay {

// The boards of `device`, in order (see above); never fails for the kind of `device`.
__attribute__((visibility("default"))) pybind11::list collect(pybind11::handle device);
// Relay mode on for every board of `handles` that has a relay node. When a
// board fails (no `host_mac`, a failing lookup or transport), the transports
// this call switched on are switched back off and the failure is raised.
__attribute__((visibility("default"))) void enable(const pybind11::list& handles);
// Relay mode off for every board of `handles` (no lookup).
__attribute__((visibility("default"))) void disable(const pybind11::list& handles);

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
