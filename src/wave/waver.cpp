// Waver: the base class of every waveform generator.
//
// A waveform has a name, knows its concrete class name (`cls`), and gives its
// samples for a number of repetitions as a count (getTicks), an int16 array
// (getArray) and little-endian bytes (getContent). Those three are abstract:
// the constructor refuses a class that does not define all of them.
// getWaverClassbyName finds a waveform class by (part of) its name in the
// tree of classes derived from the class it is called on.
#include <tarn/py/py.hpp>
#include <tarn/py/wave_py.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
using tarn::wave::WaverObj;

namespace {

PyObject* g_waver_type = nullptr;  // the Waver class, alive as long as the process

const char* const kAbstract[] = {"getArray", "getContent", "getTicks"};

// Names of the abstract operations that `cls` leaves undefined: an operation
// counts as defined when a class before Waver in the MRO has it in its dict.
std::vector<std::string> missing_operations(pb::handle cls) {
    std::vector<std::string> missing;
    pb::tuple mro = cls.attr("__mro__");
    for (const char* name : kAbstract) {
        bool found = false;
        for (pb::handle k : mro) {
            if (k.ptr() == g_waver_type) break;
            pb::object d = k.attr("__dict__");
            if (PySequence_Contains(d.ptr(), pb::str(name).ptr()) == 1) {
                found = true;
                break;
            }
        }
        if (!found) missing.emplace_back(name);
    }
    return missing;
}

void check_concrete(pb::handle self) {
    pb::handle cls = pb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    auto missing = missing_operations(cls);
    if (missing.empty()) return;
    std::string msg = "Can't instantiate abstract class " +
                      tpy::str(cls.attr("__name__")) +
                      " without an implementation for abstract method";
    msg += missing.size() > 1 ? "s " : " ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i) msg += ", ";
        msg += "'" + missing[i] + "'";
    }
    tpy::raise(PyExc_TypeError, msg);
}

// Depth-first pre-order walk of the classes derived from `k`, in the order of
// their definition; the first whose name contains `name` wins.
pb::object find_class(pb::handle k, pb::handle name) {
    pb::list subs = pb::handle(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__subclasses__")(k);
    for (pb::handle d : subs) {
        pb::object dn = d.attr("__name__");
        int r = PySequence_Contains(dn.ptr(), name.ptr());
        if (r < 0) throw pb::error_already_set();
        if (r == 1) return pb::reinterpret_borrow<pb::object>(d);
        pb::object found = find_class(d, name);
        if (!found.is_none()) return found;
    }
    return pb::none();
}

[[noreturn]] void abstract_call(const char* name) {
    tpy::raise(PyExc_NotImplementedError, std::string("Waver.") + name + " is abstract");
}

}  // namespace

PYBIND11_MODULE(waver, m) {
    m.doc() = "Waver, the base class of the waveform generators";

    pb::class_<WaverObj> cls(m, "Waver", pb::dynamic_attr(),
                             "Base class of every waveform generator (abstract).");
    g_waver_type = cls.inc_ref().ptr();

    cls.def(
        "__init__",
        [](pb::detail::value_and_holder& v_h, pb::object name) {
            pb::handle self = tarn::wave::pyw::self_of(v_h);
            check_concrete(self);
            v_h.value_ptr() = new WaverObj();
            self.attr("cls") = pb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
            self.attr("name") = name;
        },
        pb::detail::is_new_style_constructor(), pb::arg("name"));

    pb::cpp_function lookup(
        [](pb::object klass, pb::object name) { return find_class(klass, name); },
        pb::name("getWaverClassbyName"), pb::arg("cls"), pb::arg("name"),
        "Class derived from this one whose name contains `name` (pre-order), or None.");
    cls.attr("getWaverClassbyName") =
        pb::reinterpret_steal<pb::object>(PyClassMethod_New(lookup.ptr()));

    cls.def("getContent", [](pb::object, pb::object) -> pb::object { abstract_call("getContent"); },
            pb::arg("cycle") = 1, "Samples for `cycle` repetitions as int16 little-endian bytes.");
    cls.def("getArray", [](pb::object, pb::object) -> pb::object { abstract_call("getArray"); },
            pb::arg("cycle") = 1, "Samples for `cycle` repetitions as an int16 array.");
    cls.def("getTicks", [](pb::object, pb::object) -> pb::object { abstract_call("getTicks"); },
            pb::arg("cycle"), "Number of samples that `cycle` repetitions hold.");
}
