// TarnPortal / RemoteDriver: a client that drives boards through the remote
// board service over RPyC (TCP port 9904 unless another is given).
//
// Each operation reads the member of its own name from the service's root and
// calls it; arguments and results pass unchanged except where noted below.
// Every failure of RPyC or of the service reaches the caller as RPyC raises it;
// the client catches nothing, logs nothing and never reconnects by itself.
//
// What the service sends back is outside input. The adcwrite reply is read by
// `read_reply`: the core's pickle reader (tarn/pickle_reader.hpp) turns it
// into a tree of plain values (numbers, text, bytes, containers, numeric
// NumPy arrays, scalars and dtypes) without running anything it names, under
// limits set by the reply's length; this file only builds the Python objects
// of that tree. Anything outside that subset is refused with ValueError.
#include <tarn/pickle_reader.hpp>
#include <tarn/py/py.hpp>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

constexpr const char* kModuleName = "src.tarnportal";
constexpr long kDefaultPort = 9904;

// ------------------------------------------------------------ reply reader

// What the reader builds with, looked up on first use and kept (no Python
// object may be released after the interpreter ends). Looked up under
// pybind11's GIL-safe once: an import may let another thread in.
struct PythonParts {
    pb::object unpickling_error;  // pickle.UnpicklingError
    pb::object int_from_bytes;    // int.from_bytes
};

struct NumpyParts {
    pb::object dtype;   // numpy.dtype
    pb::object empty;   // numpy.empty
    pb::object scalar;  // the function NumPy pickles its scalars with
};

const PythonParts& python_parts() {
    PYBIND11_CONSTINIT static pb::gil_safe_call_once_and_store<PythonParts*> storage;
    return *storage
                .call_once_and_store_result([] {
                    auto* p = new PythonParts();
                    p->unpickling_error = pb::module_::import("pickle").attr("UnpicklingError");
                    p->int_from_bytes =
                        pb::reinterpret_borrow<pb::object>(reinterpret_cast<PyObject*>(&PyLong_Type)).attr("from_bytes");
                    return p;
                })
                .get_stored();
}

const NumpyParts& numpy_parts() {
    PYBIND11_CONSTINIT static pb::gil_safe_call_once_and_store<NumpyParts*> storage;
    return *storage
                .call_once_and_store_result([] {
                    auto* p = new NumpyParts();
                    pb::module_ np = pb::module_::import("numpy");
                    p->dtype = np.attr("dtype");
                    p->empty = np.attr("empty");
                    // NumPy 2 keeps it in numpy._core, NumPy 1 in numpy.core
                    pb::object multiarray;
                    try {
                        multiarray = pb::module_::import("numpy._core.multiarray");
                    } catch (pb::error_already_set&) {
                        multiarray = pb::module_::import("numpy.core.multiarray");
                    }
                    p->scalar = multiarray.attr("scalar");
                    return p;
                })
                .get_stored();
}

using tpy::steal;

pb::bytes bytes_of(const std::uint8_t* p, std::size_t n) {
    return pb::reinterpret_steal<pb::bytes>(
        steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n))).release());
}

// A tuple of non-negative ints (an array's shape or axis order).
template <class Ints>
pb::tuple int_tuple(const Ints& ints) {
    pb::tuple t(ints.size());
    for (std::size_t i = 0; i < ints.size(); ++i)
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), steal(PyLong_FromUnsignedLongLong(ints[i])).release().ptr());
    return t;
}

// The Python objects of a read reply, each built once (a value the reply
// holds in several places is one object there too, as with pickle.loads),
// in the tree's order: every value after those it holds. A plain value held
// in one place only is built where it is held. The keys of a dict or set are
// hashed before any goes in, so that the comparisons CPython would make
// among keys of one hash are counted (and refused past the limit) first.
class TreeBuilder {
public:
    explicit TreeBuilder(tarn::PickleTree& t) : t_(t), built_(t.values.size()) {}

    pb::object run() {
        for (std::uint32_t id : t_.order) built_[id] = build(t_.at(id), id);
        return built_[t_.root];
    }

private:
    pb::object item(std::uint32_t id) {
        if (built_[id]) return built_[id];
        return build(t_.at(id), id);
    }

    pb::object dtype(const tarn::PickleDtype& d) {
        const std::string s = d.str();
        auto it = dtypes_.find(s);
        if (it == dtypes_.end()) it = dtypes_.emplace(s, numpy_parts().dtype(pb::str(s))).first;
        return it->second;
    }

    pb::object array(const tarn::PickleArray& a) {
        const pb::tuple shape = int_tuple(a.shape);
        const char* order = a.fortran ? "F" : "C";
        pb::object out;
        if (a.nbytes == 0) {
            // numpy.empty gives an empty array zero strides; NumPy's unpickling
            // gives the strides of its shape with every 0 taken as 1, as
            // reshaping an empty slice does
            pb::object one = numpy_parts().empty(1, dtype(a.dtype));
            out = steal(PySequence_GetSlice(one.ptr(), 0, 0)).attr("reshape")(shape, pb::arg("order") = order);
        } else {
            out = numpy_parts().empty(shape, dtype(a.dtype), pb::arg("order") = order);
        }
        if (a.nbytes) {
            auto* dst = static_cast<std::uint8_t*>(pb::reinterpret_borrow<pb::array>(out).mutable_data());
            // the reply's bytes object is immutable and held by the caller
            if (a.nbytes >= (std::size_t(1) << 20)) {
                tarn::py::gil_released nogil;
                tarn::copy_array_data(a, dst);
            } else {
                tarn::copy_array_data(a, dst);
            }
        }
        if (!a.axes.empty()) out = out.attr("transpose")(int_tuple(a.axes));
        if (!a.writeable) out.attr("setflags")(pb::arg("write") = false);
        return out;
    }

    // An insert failed: two keys of one hash that Python cannot compare (a
    // NumPy scalar and an int too wide for its type, say; pickle.loads fails
    // alike). The reply is refused, the comparison's error its cause.
    [[noreturn]] static void not_comparable(const char* container) {
        pb::error_already_set err;
        if (!err.matches(PyExc_Exception) || err.matches(PyExc_MemoryError)) throw err;
        const std::string what = std::string("adcwrite reply refused: ") + container +
                                 " keys that Python cannot compare (" +
                                 pb::str(err.type().attr("__name__")).cast<std::string>() + ": " +
                                 pb::str(err.value()).cast<std::string>() + ")";
        pb::raise_from(err, PyExc_ValueError, what.c_str());
        throw pb::error_already_set();
    }

    // The objects of the keys at `items[first]`, `items[first + step]`, ...
    // and their hashes, with the work of inserting them counted.
    std::vector<pb::object> keys(std::span<const std::uint32_t> items, std::size_t step) {
        const std::size_t n = (items.size() + step - 1) / step;
        std::vector<pb::object> objs(n);
        std::vector<std::uint32_t> ids(n);
        std::vector<std::int64_t> hashes(n);
        for (std::size_t i = 0; i < n; ++i) {
            ids[i] = items[i * step];
            objs[i] = item(ids[i]);
            const Py_hash_t h = PyObject_Hash(objs[i].ptr());
            if (h == -1 && PyErr_Occurred()) throw pb::error_already_set();
            hashes[i] = h;
        }
        tarn::charge_key_work(t_, ids, hashes);
        return objs;
    }

    pb::object build(const tarn::PickleValue& v, std::uint32_t id) {
        using K = tarn::PickleKind;
        switch (v.kind) {
            case K::None: return pb::none();
            case K::Bool: return pb::bool_(v.i != 0);
            case K::Int: return steal(PyLong_FromLongLong(v.i));
            case K::BigInt:
                return python_parts().int_from_bytes(bytes_of(v.bytes.p, v.bytes.n), "little", pb::arg("signed") = true);
            case K::Float: return steal(PyFloat_FromDouble(v.f[0]));
            case K::Complex: return steal(PyComplex_FromDoubles(v.f[0], v.f[1]));
            case K::Str:
                return steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(v.bytes.p),
                                                  static_cast<Py_ssize_t>(v.bytes.n), "surrogatepass"));
            case K::Bytes: return bytes_of(v.bytes.p, v.bytes.n);
            case K::ByteArray:
                return steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(v.bytes.p),
                                                           static_cast<Py_ssize_t>(v.bytes.n)));
            case K::Tuple:
            case K::List: {
                auto items = t_.items_of(id);
                const auto n = static_cast<Py_ssize_t>(items.size());
                pb::object o = steal(v.kind == K::Tuple ? PyTuple_New(n) : PyList_New(n));
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyObject* x = item(items[static_cast<std::size_t>(i)]).release().ptr();
                    if (v.kind == K::Tuple)
                        PyTuple_SET_ITEM(o.ptr(), i, x);
                    else
                        PyList_SET_ITEM(o.ptr(), i, x);
                }
                return o;
            }
            case K::Dict: {
                auto items = t_.items_of(id);
                const std::vector<pb::object> k = keys(items, 2);
                pb::object o = steal(PyDict_New());
                for (std::size_t i = 0; i < k.size(); ++i)
                    if (PyDict_SetItem(o.ptr(), k[i].ptr(), item(items[2 * i + 1]).ptr()) < 0) not_comparable("dict");
                return o;
            }
            case K::Set:
            case K::FrozenSet: {
                const std::vector<pb::object> k = keys(t_.items_of(id), 1);
                pb::object o = steal(v.kind == K::Set ? PySet_New(nullptr) : PyFrozenSet_New(nullptr));
                for (const pb::object& x : k)
                    if (PySet_Add(o.ptr(), x.ptr()) < 0) not_comparable(v.kind == K::Set ? "set" : "frozenset");
                return o;
            }
            case K::Array: return array(t_.arrays[v.ref]);
            case K::Scalar: return numpy_parts().scalar(dtype(t_.dtypes[v.ref]), bytes_of(v.bytes.p, v.bytes.n));
            case K::Dtype: return dtype(t_.dtypes[v.ref]);
            case K::Global: break;  // never part of a result
        }
        tpy::raise(PyExc_SystemError, "adcwrite reply: a value of no known kind");
    }

    tarn::PickleTree& t_;
    std::vector<pb::object> built_;
    std::map<std::string, pb::object> dtypes_;
};

// The object an adcwrite reply holds. The reply is read by the core's pickle
// reader (plain data only, limits fixed by the reply's length); a refusal
// is ValueError, damaged bytes are pickle.UnpicklingError.
pb::object read_reply(pb::handle data) {
    if (!tpy::is_exact_bytes(data))
        tpy::raise(PyExc_TypeError, "adcwrite reply must be bytes, not " + std::string(Py_TYPE(data.ptr())->tp_name));
    const std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    const PythonParts& py = python_parts();
    tarn::PickleTree tree;
    try {
        if (in.size() >= (std::size_t(1) << 20)) {
            // the bytes object is immutable and held by the caller
            tarn::py::gil_released nogil;
            tree = tarn::read_pickle(in, tarn::PickleLimits::for_input(in.size()));
        } else {
            tree = tarn::read_pickle(in, tarn::PickleLimits::for_input(in.size()));
        }
        // the keys' comparisons are counted as the result is built
        return TreeBuilder(tree).run();
    } catch (const tarn::PickleRefused& e) {
        tpy::raise(PyExc_ValueError, std::string("adcwrite reply refused: ") + e.what());
    } catch (const tarn::PickleDamaged& e) {
        tpy::raise(py.unpickling_error, e.what());
    }
}

// ------------------------------------------------------------------ client

struct TarnPortal {
    pb::object host;
    pb::object port;
    pb::object conn = pb::none();

    TarnPortal(pb::object h, pb::object p) {
        tpy::require_exact(h, &PyUnicode_Type, "host");
        tpy::require_exact_int(p, "port");
        host = std::move(h);
        port = std::move(p);
        connect();
    }

    // Opens a new connection and takes its root. The old connection is left
    // to whoever still holds a handle from it; a failure leaves `conn` as it was.
    void connect() {
        pb::module_ mod = pb::module_::import(kModuleName);
        pb::object rpyc_connect = mod.attr("rpyc_connect");
        pb::object config = pb::module_::import("builtins").attr("dict")(mod.attr("rpyc_config"));
        pb::object c = rpyc_connect(pb::arg("host") = host, pb::arg("port") = port, pb::arg("config") = config);
        pb::object root;
        try {
            root = c.attr("root");
        } catch (pb::error_already_set&) {
            // nobody can reach this connection any more: close it now
            try {
                c.attr("close")();
            } catch (pb::error_already_set&) {
            }
            throw;
        }
        conn = std::move(root);
    }

    pb::object member(const char* name) const { return conn.attr(name); }

    pb::object call_with(const char* name, const pb::tuple& args, const pb::dict& kwargs) const {
        pb::object m = member(name);
        return tpy::steal(PyObject_Call(m.ptr(), args.ptr(), kwargs.size() ? kwargs.ptr() : nullptr));
    }
    pb::object forward(const char* name, const pb::args& args, const pb::kwargs& kwargs) const {
        return call_with(name, args, kwargs);
    }

    // write(name, value, **named) / dcwrite(...): the two positional
    // parameters by position or by name, the rest to the service.
    pb::object name_value_call(const char* op, const pb::args& args, const pb::kwargs& kwargs, bool filters) const {
        tpy::BoundArgs b = tpy::bind_args(op, {"name", "value"}, args, kwargs);
        tpy::require_exact(b.values[0], &PyUnicode_Type, "name");
        pb::object value = b.values[1];
        if (filters && (tpy::text_is(b.values[0], "IIR_FILTER_COE") || tpy::text_is(b.values[0], "IIR")))
            value = tpy::module_attr("json", "dumps")(value);
        return call_with(op, pb::make_tuple(b.values[0], value), b.options);
    }

    pb::object run(const pb::args& args, const pb::kwargs& kwargs) const {
        if (kwargs.contains("jt_settings") && !kwargs["jt_settings"].is_none()) {
            pb::dict named = tpy::dict_copy(kwargs);
            named["jt_settings"] = tpy::module_attr("collections", "OrderedDict")(kwargs["jt_settings"]);
            return call_with("run", args, named);
        }
        return forward("run", args, kwargs);
    }

    pb::object adcwrite(const pb::args& args, const pb::kwargs& kwargs) const {
        pb::dict named;
        for (auto item : kwargs) named[item.first] = item.second;
        pb::object name;
        std::size_t first = 0;
        if (args.size() > 0) {
            if (named.contains("name"))
                tpy::raise(PyExc_TypeError, "adcwrite() got multiple values for argument 'name'");
            name = args[0];
            first = 1;
        } else if (named.contains("name")) {
            name = named["name"];
            PyDict_DelItemString(named.ptr(), "name");
        } else {
            tpy::raise(PyExc_TypeError, "adcwrite() missing 1 required positional argument: 'name'");
        }
        tpy::require_exact(name, &PyUnicode_Type, "name");
        pb::object dumps = tpy::module_attr("pickle", "dumps");
        pb::tuple sent(args.size() - first + 1);
        PyTuple_SET_ITEM(sent.ptr(), 0, name.inc_ref().ptr());
        for (std::size_t i = first; i < args.size(); ++i)
            PyTuple_SET_ITEM(sent.ptr(), static_cast<Py_ssize_t>(i - first + 1), dumps(args[i]).release().ptr());
        pb::object reply = call_with("adcwrite", sent, named);
        if (reply.is_none()) return pb::none();
        return read_reply(reply);
    }

    pb::object idelay(const pb::args& args, const pb::kwargs& kwargs) const {
        pb::object r = forward("idelay", args, kwargs);
        bool query = kwargs.contains("name") && tpy::text_is(kwargs["name"], "query");
        for (std::size_t i = 0; !query && i < args.size(); ++i) query = tpy::text_is(args[i], "query");
        if (!query) return r;
        if (tpy::is_instance(r, tpy::module_attr("collections.abc", "Mapping"))) return r;
        return progress_text(r);
    }

    // " 50% [=========================>_________________________]"
    static pb::object progress_text(pb::handle r) {
        pb::object percent = tpy::mul(pb::int_(100), r);
        pb::object head = tpy::steal(PyObject_Format(percent.ptr(), pb::str(" .0f").ptr()));
        pb::object left = tpy::to_int(tpy::mul(pb::int_(50), r));
        pb::object right = tpy::to_int(tpy::mul(pb::int_(50), tpy::sub(pb::int_(1), r)));
        pb::object bar_l = tpy::mul(pb::str("="), left);
        pb::object bar_r = tpy::mul(pb::str("_"), right);
        pb::list parts;
        parts.append(head);
        parts.append(pb::str("% ["));
        parts.append(bar_l);
        parts.append(pb::str(">"));
        parts.append(bar_r);
        parts.append(pb::str("]"));
        return pb::str("").attr("join")(parts);
    }

    // The member is read here, on the caller's thread (its errors reach the
    // caller); the call runs on a new thread that program exit waits for.
    void restart_service() const {
        pb::object m = member("restart_service");
        // named here: Thread() would otherwise ask the service for the
        // member's __name__ (one more request)
        pb::object thread = tpy::module_attr("threading", "Thread")(pb::arg("target") = m, pb::arg("name") = "restart_service",
                                                               pb::arg("daemon") = false);
        thread.attr("start")();
    }
};

struct RemoteDriver : TarnPortal {
    using TarnPortal::TarnPortal;
};

std::string text_form(const char* prefix, const TarnPortal& self) {
    return std::string(prefix) + tpy::str(self.host) + ":" + tpy::str(self.port) + "]>";
}

template <class Cls>
void define_members(Cls& cls) {
    using T = TarnPortal;
    auto fwd = [&cls](const char* name) {
        tpy::def_named(
            cls, name, [name](const T& self, const pb::args& a, const pb::kwargs& k) { return self.forward(name, a, k); },
            "self, *args, **kwargs", "Call the service's member of this name with the same arguments.");
    };
    cls.def_readwrite("host", &T::host)
        .def_readwrite("port", &T::port)
        .def_readwrite("conn", &T::conn)
        .def("connect", &T::connect, "Open a new connection to the service; the old one is not closed.")
        .def("restart_service", &T::restart_service,
             "Call the service's restart_service on a new thread and return at once.")
        .def("poweroff", [](const T& self) { self.member("poweroff")(); })
        .def("reboot", [](const T& self) { self.member("reboot")(); })
        .def_property_readonly("numpy", [](const T& self) { return self.member("numpy"); })
        .def_property_readonly("waveforms", [](const T& self) { return self.member("waveforms"); });
    tpy::def_named(cls, "idelay", &T::idelay, "self, *args, **kwargs",
                   "The service's idelay; a query's progress fraction comes back as a progress text.");
    tpy::def_named(
        cls, "write",
        [](const T& self, const pb::args& a, const pb::kwargs& k) { return self.name_value_call("write", a, k, true); },
        "self, name, value, **kwargs",
        "The service's write; the values of \"IIR\" and \"IIR_FILTER_COE\" go as JSON text.");
    tpy::def_named(cls, "run", &T::run, "self, *args, **kwargs",
                   "The service's run; a named jt_settings goes as an ordered mapping.");
    tpy::def_named(cls, "adcwrite", &T::adcwrite, "self, name, *args, **kwargs",
                   "The service's adcwrite, each positional argument after name serialised; "
                   "a reply is read back allowing only plain data.");
    tpy::def_named(
        cls, "dcwrite",
        [](const T& self, const pb::args& a, const pb::kwargs& k) { return self.name_value_call("dcwrite", a, k, false); },
        "self, name, value, **kwargs", "The service's dcwrite with the same arguments.");
    for (const char* name : {"readback", "read", "waveform", "adcread", "adcrun", "dcread"}) fwd(name);
}

}  // namespace

PYBIND11_MODULE(tarnportal, m) {
    m.doc() = "Remote access client: drives boards through the remote board service over RPyC.";

    // RPyC's connect, looked up here at each connection.
    m.attr("rpyc_connect") = pb::module_::import("src.rpyc6").attr("connect");
    // The RPyC settings of every connection, read at each connection. The
    // service hands client objects to the board code by reference and asks
    // for copies of them: it must be trusted (see the README).
    pb::dict config;
    config["allow_public_attrs"] = true;
    config["allow_pickle"] = true;
    config["sync_request_timeout"] = 600;
    m.attr("rpyc_config") = config;

    pb::class_<TarnPortal> portal(m, "TarnPortal", pb::dynamic_attr(),
                                  "Client of the remote board service; connects when built.");
    portal.def(pb::init<pb::object, pb::object>(), pb::arg("host"), pb::arg("port") = pb::int_(kDefaultPort))
        .def("__repr__", [](const TarnPortal& self) { return text_form("<Tarn Device [", self); });
    define_members(portal);

    pb::class_<RemoteDriver, TarnPortal> remote(m, "RemoteDriver", pb::dynamic_attr(),
                                                "The same client under another text form.");
    remote.def(pb::init<pb::object, pb::object>(), pb::arg("host"), pb::arg("port") = pb::int_(kDefaultPort))
        .def("__repr__", [](const TarnPortal& self) { return text_form("<Remote Device [", self); });

    for (const char* mode : {"raw_mode", "avg_mode", "demodulation_mode"}) {
        portal.attr(mode) = pb::str(mode);
        m.attr(mode) = portal.attr(mode);
    }

    m.def("read_reply", &read_reply, pb::arg("data"),
          "Read an adcwrite reply (pickle bytes) allowing only plain data; "
          "anything else raises ValueError before it is built.");
}
