/*
 * Switches boards into and out of relay mode through their socket's transparency attribute.
 * collect turns a device, or a list of devices, into board handles; enable sets transparency on
 * each board that has a relay configured and undoes its own changes if one fails; disable clears
 * it on every board given. Classes are looked up only in modules that are already loaded, so
 * nothing matches a class whose module has not been imported.
 */
#include "tarn/relay_switch.hpp"

#include <vector>

namespace pb = pybind11;

namespace tarn::relay {

namespace {

// A class of a module that is already loaded, or None.
pb::object loaded_class(const char* module, const char* name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* mod = PyDict_GetItemString(modules, module);
    // A module that is absent, or present as None in the module dict, gives None, and is_instance
    // then answers false for it.
    if (!mod || mod == Py_None) return pb::none();
    return pb::getattr(mod, name, pb::none());
}

bool is_instance(pb::handle obj, const pb::object& cls) {
    if (cls.is_none()) return false;
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    // A failing isinstance check leaves a Python error set, which is rethrown as a C++ exception.
    if (r < 0) throw pb::error_already_set();
    return r != 0;
}

}  // namespace

// The device itself is tried first; only when it matches neither class and is a list are its items
// tried, one level deep, and items matching neither class are skipped without error.
pb::list collect(pb::handle device) {
    pb::object board_cls = loaded_class("src.infrastructure.boardcore", "BoardCore");
    pb::object driver_cls = loaded_class("src.wavelink", "WaveLink");
    pb::list handles;
    auto take = [&](pb::handle item) {
        if (is_instance(item, board_cls))
            handles.append(item);
        else if (is_instance(item, driver_cls))
            handles.append(item.attr("handle"));
        else
            return false;
        return true;
    };
    if (!take(device) && PyList_Check(device.ptr())) {
        pb::list items = pb::reinterpret_borrow<pb::list>(device);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            take(pb::reinterpret_borrow<pb::object>(PyList_GET_ITEM(items.ptr(), i)));
    }
    return handles;
}

void enable(const pb::list& handles) {
    pb::object lookup = pb::module_::import("src.infrastructure.config").attr("QueryTransparent");
    std::vector<pb::object> switched;
    try {
        for (pb::handle board : handles) {
            pb::object relay = lookup(board.attr("host_mac"));
            // Boards with no relay entry for their host MAC are left as they are.
            if (relay.is_none()) continue;
            pb::object sock = board.attr("get_sock")();
            sock.attr("transparency") = true;
            switched.push_back(sock);
        }
    } catch (pb::error_already_set&) {
        // Leave no board of this call in relay mode; the first failure is the one raised.
        for (auto& sock : switched) {
            // Reset errors are swallowed so they cannot replace the error that is being rethrown.
            try {
                sock.attr("transparency") = false;
            } catch (pb::error_already_set&) {
            }
        }
        throw;
    }
}

void disable(const pb::list& handles) {
    // Nothing is rolled back here: the first failure propagates and the boards after it keep their
    // setting.
    for (pb::handle board : handles) board.attr("get_sock")().attr("transparency") = false;
}

}  // namespace tarn::relay
