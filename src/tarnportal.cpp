// TarnPortal / RemoteDriver: a client that drives boards through the remote
// board service over RPyC (TCP port 9904 unless another is given).
//
// Each operation reads the member of its own name from the service's root and
// calls it; arguments and results pass unchanged except where noted below.
// Every failure of RPyC or of the service reaches the caller as RPyC raises it;
// the client catches nothing, logs nothing and never reconnects by itself.
//
// What the service sends back is outside input. The adcwrite reply is read by
// `read_reply`, a pickle reader whose global look-up allows only plain data
// (numbers, text, bytes, containers, numeric NumPy arrays and scalars): any
// other global, any persistent id and any non-numeric dtype is refused with
// ValueError before anything of it is built.
#include <tarn/pickle_scan.hpp>
#include <tarn/py/py.hpp>

#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <cstdio>
#include <unordered_set>
#include <vector>
#include <string>
#include <string_view>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

constexpr const char* kModuleName = "src.tarnportal";
constexpr long kDefaultPort = 9904;

// ------------------------------------------------------------ reply reader

[[noreturn]] void refuse(const std::string& what) {
    tpy::raise(PyExc_ValueError, "adcwrite reply refused: " + what);
}

// repr() of a value for a refusal message, without calling anything the
// reply may have defined (only plain values reach the checks below).
std::string short_repr(pb::handle h) {
    std::string r = tpy::utf8(pb::repr(h));
    if (r.size() > 80) r = r.substr(0, 77) + "...";
    return r;
}

bool is_str_equal(pb::handle h, const char* text) {
    return PyUnicode_Check(h.ptr()) && PyUnicode_CompareWithASCIIString(h.ptr(), text) == 0;
}

pb::object import_attr(const char* module, const char* name) {
    return pb::module_::import(module).attr(name);
}

// NumPy's own functions behind the pickled names; NumPy 2 keeps them in
// numpy._core, NumPy 1 in numpy.core.
pb::object numpy_core_attr(const char* sub, const char* name) {
    pb::object mod;
    try {
        mod = pb::module_::import((std::string("numpy._core.") + sub).c_str());
    } catch (pb::error_already_set&) {
        mod = pb::module_::import((std::string("numpy.core.") + sub).c_str());
    }
    return mod.attr(name);
}

// The dtype strings NumPy writes for booleans, integers, floats and complex
// numbers, with an optional byte order in front.
bool allowed_dtype_text(std::string_view s) {
    if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '=' || s[0] == '|')) s.remove_prefix(1);
    static constexpr std::array<std::string_view, 19> ok = {
        "b1", "?",  "i1", "i2",  "i4",  "i8", "u1",  "u2",  "u4", "u8",
        "f2", "f4", "f8", "f12", "f16", "c8", "c16", "c24", "c32"};
    for (auto a : ok)
        if (s == a) return true;
    return false;
}

// A dtype object the reply may use: a plain numeric one (no fields, no
// sub-array, no objects).
void check_dtype_object(pb::handle d) {
    pb::object np_dtype = import_attr("numpy", "dtype");
    if (!pb::isinstance(d, np_dtype)) refuse("a dtype argument that is no dtype");
    std::string kind = tpy::str(d.attr("kind"));
    if (kind.size() != 1 || std::string_view("biufc").find(kind[0]) == std::string_view::npos ||
        !d.attr("fields").is_none() || !d.attr("subdtype").is_none() || tpy::truthy(d.attr("hasobject")) ||
        tpy::truthy(d.attr("flags")))
        refuse("dtype " + short_repr(d.attr("str")));
}

void no_keywords(const pb::kwargs& kw, const char* what) {
    if (kw.size() != 0) refuse(std::string("named arguments to ") + what);
}

pb::object checked_dtype(const pb::args& a, const pb::kwargs& kw) {
    no_keywords(kw, "numpy.dtype");
    if (a.size() < 1 || a.size() > 3) refuse("numpy.dtype with " + std::to_string(a.size()) + " arguments");
    if (!tpy::is_exact_str(a[0])) refuse("numpy.dtype of " + short_repr(a[0]));
    std::string text = tpy::utf8(a[0]);
    if (!allowed_dtype_text(text)) refuse("dtype " + short_repr(a[0]));
    for (std::size_t i = 1; i < a.size(); ++i)
        if (!PyBool_Check(a[i].ptr())) refuse("numpy.dtype flag " + short_repr(a[i]));
    return import_attr("numpy", "dtype")(*a);
}

pb::object checked_reconstruct(const pb::args& a, const pb::kwargs& kw, pb::handle ndarray_marker) {
    no_keywords(kw, "_reconstruct");
    if (a.size() != 3 || a[0].ptr() != ndarray_marker.ptr()) refuse("_reconstruct of anything but numpy.ndarray");
    // NumPy always writes an empty shell, (0,) of int8; the state fills it.
    pb::handle shape = a[1];
    if (!PyTuple_CheckExact(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != 1 ||
        !tpy::is_exact_int(PyTuple_GET_ITEM(shape.ptr(), 0)) ||
        tpy::to_i64(PyTuple_GET_ITEM(shape.ptr(), 0)) != 0LL)
        refuse("_reconstruct shape " + short_repr(shape));
    pb::handle code = a[2];
    const bool code_ok = (tpy::is_exact_str(code) && is_str_equal(code, "b")) ||
                         (tpy::is_exact_bytes(code) && PyBytes_GET_SIZE(code.ptr()) == 1 &&
                          PyBytes_AS_STRING(code.ptr())[0] == 'b');
    if (!code_ok) refuse("_reconstruct type code " + short_repr(code));
    return numpy_core_attr("multiarray", "_reconstruct")(import_attr("numpy", "ndarray"), shape, code);
}

pb::object checked_scalar(const pb::args& a, const pb::kwargs& kw) {
    no_keywords(kw, "scalar");
    if (a.size() != 2) refuse("numpy scalar with " + std::to_string(a.size()) + " arguments");
    check_dtype_object(a[0]);
    if (!tpy::is_exact_bytes(a[1])) refuse("numpy scalar data of " + tpy::type_str(a[1]));
    return numpy_core_attr("multiarray", "scalar")(a[0], a[1]);
}

pb::object checked_frombuffer(const pb::args& a, const pb::kwargs& kw) {
    no_keywords(kw, "_frombuffer");
    if (a.size() != 4) refuse("_frombuffer with " + std::to_string(a.size()) + " arguments");
    if (!tpy::is_exact_bytes(a[0]) && !PyByteArray_CheckExact(a[0].ptr()))
        refuse("_frombuffer of " + tpy::type_str(a[0]));
    check_dtype_object(a[1]);
    if (!PyTuple_CheckExact(a[2].ptr())) refuse("_frombuffer shape " + short_repr(a[2]));
    for (pb::handle d : pb::reinterpret_borrow<pb::tuple>(a[2]))
        if (!tpy::is_exact_int(d)) refuse("_frombuffer shape " + short_repr(a[2]));
    if (!is_str_equal(a[3], "C") && !is_str_equal(a[3], "F")) refuse("_frombuffer order " + short_repr(a[3]));
    return numpy_core_attr("numeric", "_frombuffer")(*a);
}

// _codecs.encode(text, "latin1"): how bytes travel at protocol 2.
pb::object checked_encode(const pb::args& a, const pb::kwargs& kw) {
    no_keywords(kw, "_codecs.encode");
    if (a.size() != 2 || !tpy::is_exact_str(a[0]) || !tpy::is_exact_str(a[1]) || !is_str_equal(a[1], "latin1"))
        refuse("_codecs.encode other than of text to latin1");
    PyObject* b = PyUnicode_AsLatin1String(a[0].ptr());
    if (!b) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(b);
}

// set(list) / frozenset(list), as protocols 2 and 3 write them.
pb::object checked_set(const pb::args& a, const pb::kwargs& kw, bool frozen) {
    const char* what = frozen ? "frozenset" : "set";
    no_keywords(kw, what);
    if (a.size() > 1 || (a.size() == 1 && !PyList_CheckExact(a[0].ptr())))
        refuse(std::string(what) + " of anything but a list");
    PyObject* r = frozen ? PyFrozenSet_New(a.size() ? a[0].ptr() : nullptr)
                         : PySet_New(a.size() ? a[0].ptr() : nullptr);
    if (!r) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(r);
}

// bytearray(), bytearray(bytes) or bytearray(text, "latin-1"): never a size.
pb::object checked_bytearray(const pb::args& a, const pb::kwargs& kw) {
    no_keywords(kw, "bytearray");
    pb::object ba = pb::reinterpret_borrow<pb::object>(reinterpret_cast<PyObject*>(&PyByteArray_Type));
    if (a.size() == 0) return ba();
    if (a.size() == 1 && tpy::is_exact_bytes(a[0])) return ba(a[0]);
    if (a.size() == 2 && tpy::is_exact_str(a[0]) && is_str_equal(a[1], "latin-1")) return ba(a[0], a[1]);
    refuse("bytearray of anything but bytes or latin-1 text");
}

// bytes(): the empty byte string at protocol 2.
pb::object checked_bytes(const pb::args& a, const pb::kwargs& kw) {
    no_keywords(kw, "bytes");
    if (a.size() != 0) refuse("bytes with arguments");
    return pb::bytes("");
}

// Two readers share one allow-list. Replies without NumPy dtypes (numbers,
// text, containers) go through the C unpickler. A dtype is an object whose
// pickled state (BUILD) can set NumPy's internal flags, e.g. mark a float
// dtype as holding object pointers; the C unpickler offers no hook on BUILD.
// So a reply that names numpy.dtype is read again by the pure-Python
// unpickler with its BUILD step replaced: a dtype takes only the state NumPy
// writes for plain numeric dtypes (a byte order, nothing else), an array only
// a shape, a checked dtype, an order flag and its bytes.
struct ReplyReader {
    pb::object fast_cls;     // pickle.Unpickler subclass, refuses numpy.dtype
    pb::object checked_cls;  // pickle._Unpickler subclass with a checked BUILD
    pb::object dtype_seen;   // raised by the fast reader when it meets numpy.dtype
    pb::object dtype_factory;
    pb::object bytes_io;
    PyTypeObject* ndarray = nullptr;
    PyTypeObject* generic = nullptr;  // numpy scalars
    PyTypeObject* dtype = nullptr;
};

ReplyReader& reply_reader();

bool is_exact_int_value(pb::handle h, long long v) {
    return tpy::is_exact_int(h) && tpy::to_i64(h) == v;
}

// BUILD of the checked reader.
void checked_build(pb::handle self) {
    ReplyReader& r = reply_reader();
    pb::list stack = self.attr("stack");
    const Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n < 2) tpy::raise(import_attr("pickle", "UnpicklingError"), "unpickling stack underflow");
    pb::object state = stack[n - 1];
    pb::object inst = stack[n - 2];
    if (PyList_SetSlice(stack.ptr(), n - 1, n, nullptr) < 0) throw pb::error_already_set();
    PyObject* st = state.ptr();
    if (PyObject_TypeCheck(inst.ptr(), r.dtype)) {
        // (3, byte order, None, None, None, -1, -1, 0)
        const bool ok = PyTuple_CheckExact(st) && PyTuple_GET_SIZE(st) == 8 &&
                        is_exact_int_value(PyTuple_GET_ITEM(st, 0), 3) &&
                        (is_str_equal(PyTuple_GET_ITEM(st, 1), "<") || is_str_equal(PyTuple_GET_ITEM(st, 1), ">") ||
                         is_str_equal(PyTuple_GET_ITEM(st, 1), "|") || is_str_equal(PyTuple_GET_ITEM(st, 1), "=")) &&
                        tpy::is_exact_str(PyTuple_GET_ITEM(st, 1)) && PyTuple_GET_ITEM(st, 2) == Py_None &&
                        PyTuple_GET_ITEM(st, 3) == Py_None && PyTuple_GET_ITEM(st, 4) == Py_None &&
                        is_exact_int_value(PyTuple_GET_ITEM(st, 5), -1) &&
                        is_exact_int_value(PyTuple_GET_ITEM(st, 6), -1) &&
                        is_exact_int_value(PyTuple_GET_ITEM(st, 7), 0);
        if (!ok) refuse("dtype state " + short_repr(state));
        inst.attr("__setstate__")(state);
        return;
    }
    if (Py_TYPE(inst.ptr()) == r.ndarray) {
        // (1, shape, dtype, Fortran order, data bytes)
        bool ok = PyTuple_CheckExact(st) && PyTuple_GET_SIZE(st) == 5 &&
                  is_exact_int_value(PyTuple_GET_ITEM(st, 0), 1) && PyTuple_CheckExact(PyTuple_GET_ITEM(st, 1)) &&
                  PyBool_Check(PyTuple_GET_ITEM(st, 3)) && tpy::is_exact_bytes(PyTuple_GET_ITEM(st, 4));
        if (ok) {
            for (pb::handle d : pb::reinterpret_borrow<pb::tuple>(PyTuple_GET_ITEM(st, 1))) {
                auto v = tpy::is_exact_int(d) ? tpy::to_i64(d) : std::nullopt;
                ok = ok && v && *v >= 0;
            }
        }
        if (!ok) refuse("array state of another form");
        check_dtype_object(PyTuple_GET_ITEM(st, 2));
        inst.attr("__setstate__")(state);
        return;
    }
    refuse(std::string("state for an object of type ") + Py_TYPE(inst.ptr())->tp_name);
}

// BYTEARRAY8 of the checked reader: never more than the reply holds, and no
// zero fill before the bytes arrive.
void checked_bytearray8(pb::handle self) {
    pb::object head = self.attr("read")(8);
    if (!tpy::is_exact_bytes(head) || PyBytes_GET_SIZE(head.ptr()) != 8)
        tpy::raise(import_attr("pickle", "UnpicklingError"), "pickle data was truncated");
    unsigned long long n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(PyBytes_AS_STRING(head.ptr())[i]);
    if (n > pb::cast<unsigned long long>(self.attr("_reply_size")))
        tpy::raise(import_attr("pickle", "UnpicklingError"), "pickle data was truncated");
    PyObject* b = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b) throw pb::error_already_set();
    pb::object buf = pb::reinterpret_steal<pb::object>(b);
    self.attr("readinto")(buf);
    self.attr("append")(buf);
}

[[noreturn]] void refuse_extension(pb::handle) { refuse("an extension code"); }

ReplyReader& reply_reader() {
    // Built once, on first use, never destroyed (no Python object may be
    // released after the interpreter ends). Built under pybind11's GIL-safe
    // once: the build imports modules, which may let another thread in.
    PYBIND11_CONSTINIT static pb::gil_safe_call_once_and_store<ReplyReader*> storage;
    return *storage.call_once_and_store_result([] {
        auto* r = new ReplyReader();
        pb::object type = pb::reinterpret_borrow<pb::object>(reinterpret_cast<PyObject*>(&PyType_Type));
        pb::module_ pickle = pb::module_::import("pickle");
        auto make_class = [&](const char* name, pb::object base, pb::dict ns) {
            ns["__module__"] = kModuleName;
            ns["__doc__"] = "Unpickler for adcwrite replies: plain data only.";
            return type(name, pb::make_tuple(base), ns);
        };

        pb::object marker = pb::cpp_function(
            [](const pb::args&, const pb::kwargs&) -> pb::object { refuse("a call of numpy.ndarray"); },
            pb::name("ndarray"));
        pb::dict table;
        auto add = [&](std::initializer_list<const char*> modules, const char* name, pb::object fn) {
            for (const char* m : modules) table[pb::make_tuple(m, name)] = fn;
        };
        const auto builtins = {"builtins", "__builtin__"};
        const auto np_top = {"numpy", "numpy.core.multiarray", "numpy._core.multiarray"};
        const auto np_multi = {"numpy.core.multiarray", "numpy._core.multiarray"};
        const auto np_numeric = {"numpy.core.numeric", "numpy._core.numeric"};
        // complex stays the type itself: protocols 2+ build it with NEWOBJ.
        add(builtins, "complex",
            pb::reinterpret_borrow<pb::object>(reinterpret_cast<PyObject*>(&PyComplex_Type)));
        add(builtins, "set",
            pb::cpp_function([](const pb::args& a, const pb::kwargs& k) { return checked_set(a, k, false); }));
        add(builtins, "frozenset",
            pb::cpp_function([](const pb::args& a, const pb::kwargs& k) { return checked_set(a, k, true); }));
        add(builtins, "bytearray", pb::cpp_function(&checked_bytearray));
        add(builtins, "bytes", pb::cpp_function(&checked_bytes));
        add({"_codecs"}, "encode", pb::cpp_function(&checked_encode));
        add(np_top, "ndarray", marker);
        r->dtype_factory = pb::cpp_function(&checked_dtype);
        add(np_top, "dtype", r->dtype_factory);
        add(np_multi, "_reconstruct", pb::cpp_function([marker](const pb::args& a, const pb::kwargs& k) {
                return checked_reconstruct(a, k, marker);
            }));
        add(np_multi, "scalar", pb::cpp_function(&checked_scalar));
        add(np_numeric, "_frombuffer", pb::cpp_function(&checked_frombuffer));

        r->dtype_seen = type("_DtypeSeen", pb::make_tuple(pb::handle(PyExc_Exception)), pb::dict());
        auto find_class = [table](pb::handle module, pb::handle name) -> pb::object {
            PyObject* fn = nullptr;
            if (PyUnicode_CheckExact(module.ptr()) && PyUnicode_CheckExact(name.ptr())) {
                pb::tuple key = pb::make_tuple(module, name);
                fn = PyDict_GetItemWithError(table.ptr(), key.ptr());
                if (!fn && PyErr_Occurred()) throw pb::error_already_set();
            }
            if (!fn) {
                // names are built as Python text: they may hold lone surrogates
                auto clip = [](pb::handle t) {
                    pb::str s = pb::str(t);
                    return pb::len(s) > 80 ? pb::str(s[pb::slice(0, 77, 1)]) + pb::str("...") : s;
                };
                pb::str msg = pb::str("adcwrite reply refused: global ") + clip(module) + pb::str(".") + clip(name);
                tpy::raise_args(PyExc_ValueError, msg);
            }
            return pb::reinterpret_borrow<pb::object>(fn);
        };

        pb::object fast = make_class("ReplyUnpickler", pickle.attr("Unpickler"), pb::dict());
        pb::object seen = r->dtype_seen, factory = r->dtype_factory;
        pb::setattr(fast, "find_class",
                    pb::cpp_function(
                        [find_class, seen, factory](pb::handle, pb::handle module, pb::handle name) {
                            pb::object fn = find_class(module, name);
                            if (fn.is(factory)) {
                                PyErr_SetNone(seen.ptr());
                                throw pb::error_already_set();
                            }
                            return fn;
                        },
                        pb::name("find_class"), pb::is_method(fast)));
        pb::setattr(fast, "persistent_load",
                    pb::cpp_function([](pb::handle, pb::handle) -> pb::object { refuse("a persistent id"); },
                                     pb::name("persistent_load"), pb::is_method(fast)));

        pb::dict dispatch = pb::dict(pickle.attr("_Unpickler").attr("dispatch")).attr("copy")();
        auto opcode = [&](const char* name) { return pb::int_(pickle.attr(name).cast<std::string>()[0] & 0xff); };
        dispatch[opcode("BUILD")] = pb::cpp_function(&checked_build);
        dispatch[opcode("BYTEARRAY8")] = pb::cpp_function(&checked_bytearray8);
        for (const char* ext : {"EXT1", "EXT2", "EXT4"}) dispatch[opcode(ext)] = pb::cpp_function(&refuse_extension);
        pb::dict ns;
        ns["dispatch"] = dispatch;
        pb::object checked = make_class("CheckedReplyUnpickler", pickle.attr("_Unpickler"), ns);
        pb::setattr(checked, "find_class",
                    pb::cpp_function([find_class](pb::handle, pb::handle module,
                                                  pb::handle name) { return find_class(module, name); },
                                     pb::name("find_class"), pb::is_method(checked)));
        pb::setattr(checked, "persistent_load",
                    pb::cpp_function([](pb::handle, pb::handle) -> pb::object { refuse("a persistent id"); },
                                     pb::name("persistent_load"), pb::is_method(checked)));
        r->fast_cls = fast;
        r->checked_cls = checked;
        r->bytes_io = import_attr("io", "BytesIO");
        auto type_of = [](const char* name) {
            return reinterpret_cast<PyTypeObject*>(import_attr("numpy", name).release().ptr());
        };
        r->ndarray = type_of("ndarray");
        r->generic = type_of("generic");
        r->dtype = type_of("dtype");
        return r;
    }).get_stored();
}

// Everything the reply holds must be plain data. The allowed globals build
// nothing else, but a pickle may also hold a global itself (the class
// `complex`, one of the checked builders) as a value: refused here.
void check_plain(const ReplyReader& r, pb::handle top) {
    std::vector<PyObject*> todo{top.ptr()};
    std::unordered_set<PyObject*> seen;
    while (!todo.empty()) {
        PyObject* o = todo.back();
        todo.pop_back();
        PyTypeObject* t = Py_TYPE(o);
        if (o == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type ||
            t == &PyComplex_Type || t == &PyUnicode_Type || t == &PyBytes_Type || t == &PyByteArray_Type)
            continue;
        if (t == r.ndarray || PyObject_TypeCheck(o, r.generic) || PyObject_TypeCheck(o, r.dtype)) continue;
        const bool container = t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type ||
                               t == &PySet_Type || t == &PyFrozenSet_Type;
        if (!container) refuse(std::string("an object of type ") + t->tp_name);
        if (!seen.insert(o).second) continue;
        if (t == &PyList_Type) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) todo.push_back(PyList_GET_ITEM(o, i));
        } else if (t == &PyTuple_Type) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) todo.push_back(PyTuple_GET_ITEM(o, i));
        } else if (t == &PyDict_Type) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(o, &pos, &k, &v)) {
                todo.push_back(k);
                todo.push_back(v);
            }
        } else {
            // the set holds its items, so the walk keeps borrowed pointers
            pb::object it = pb::reinterpret_steal<pb::object>(PyObject_GetIter(o));
            if (!it) throw pb::error_already_set();
            while (PyObject* k = PyIter_Next(it.ptr())) {
                todo.push_back(k);
                Py_DECREF(k);
            }
            if (PyErr_Occurred()) throw pb::error_already_set();
        }
    }
}

// The object an adcwrite reply holds, read with the allow-list.
pb::object read_reply(pb::handle data) {
    if (!tpy::is_exact_bytes(data))
        tpy::raise(PyExc_TypeError, "adcwrite reply must be bytes, not " + std::string(Py_TYPE(data.ptr())->tp_name));
    ReplyReader& r = reply_reader();
    const auto scan = tarn::scan_pickle(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                                        static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    const std::string where = " at offset " + std::to_string(scan.offset);
    switch (scan.status) {
        case tarn::PickleScan::Ok:
            break;
        case tarn::PickleScan::MemoIndex:
            refuse("a memo index beyond the reply's length" + where);
        case tarn::PickleScan::UnknownOpcode: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", scan.opcode);
            tpy::raise(import_attr("pickle", "UnpicklingError"), std::string("invalid load key ") + hex + where);
        }
        case tarn::PickleScan::NegativeLength:
            tpy::raise(import_attr("pickle", "UnpicklingError"), "negative byte count" + where);
        case tarn::PickleScan::Truncated:
            tpy::raise(import_attr("pickle", "UnpicklingError"), "pickle data was truncated" + where);
    }
    pb::object value;
    try {
        value = r.fast_cls(r.bytes_io(data)).attr("load")();
    } catch (pb::error_already_set& e) {
        if (!e.matches(r.dtype_seen)) throw;
        pb::object reader = r.checked_cls(r.bytes_io(data));
        reader.attr("_reply_size") = pb::int_(PyBytes_GET_SIZE(data.ptr()));
        value = reader.attr("load")();
    }
    check_plain(r, value);
    return value;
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

    pb::object forward(const char* name, const pb::args& args, const pb::kwargs& kwargs) const {
        pb::object m = member(name);
        PyObject* r = PyObject_Call(m.ptr(), args.ptr(), kwargs.size() ? kwargs.ptr() : nullptr);
        if (!r) throw pb::error_already_set();
        return pb::reinterpret_steal<pb::object>(r);
    }

    pb::object call_with(const char* name, const pb::tuple& args, const pb::dict& kwargs) const {
        pb::object m = member(name);
        PyObject* r = PyObject_Call(m.ptr(), args.ptr(), kwargs.size() ? kwargs.ptr() : nullptr);
        if (!r) throw pb::error_already_set();
        return pb::reinterpret_steal<pb::object>(r);
    }

    // write(name, value, **named) / dcwrite(...): the two positional
    // parameters by position or by name, the rest to the service.
    pb::object name_value_call(const char* op, const pb::args& args, const pb::kwargs& kwargs, bool filters) const {
        tpy::BoundArgs b = tpy::bind_args(op, {"name", "value"}, args, kwargs);
        tpy::require_exact(b.values[0], &PyUnicode_Type, "name");
        pb::object value = b.values[1];
        if (filters && (is_str_equal(b.values[0], "IIR_FILTER_COE") || is_str_equal(b.values[0], "IIR")))
            value = import_attr("json", "dumps")(value);
        return call_with(op, pb::make_tuple(b.values[0], value), b.options);
    }

    pb::object run(const pb::args& args, const pb::kwargs& kwargs) const {
        if (kwargs.contains("jt_settings") && !kwargs["jt_settings"].is_none()) {
            pb::dict named;
            for (auto item : kwargs) named[item.first] = item.second;
            named["jt_settings"] = import_attr("collections", "OrderedDict")(kwargs["jt_settings"]);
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
        pb::object dumps = import_attr("pickle", "dumps");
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
        bool query = kwargs.contains("name") && is_str_equal(kwargs["name"], "query");
        for (std::size_t i = 0; !query && i < args.size(); ++i) query = is_str_equal(args[i], "query");
        if (!query) return r;
        pb::object mapping = import_attr("collections.abc", "Mapping");
        int is_map = PyObject_IsInstance(r.ptr(), mapping.ptr());
        if (is_map < 0) throw pb::error_already_set();
        if (is_map) return r;
        return progress_text(r);
    }

    // " 50% [=========================>_________________________]"
    static pb::object progress_text(pb::handle r) {
        auto num = [](PyObject* o) {
            if (!o) throw pb::error_already_set();
            return pb::reinterpret_steal<pb::object>(o);
        };
        pb::object percent = num(PyNumber_Multiply(pb::int_(100).ptr(), r.ptr()));
        pb::object head = num(PyObject_Format(percent.ptr(), pb::str(" .0f").ptr()));
        pb::object left = num(PyNumber_Long(num(PyNumber_Multiply(pb::int_(50).ptr(), r.ptr())).ptr()));
        pb::object rest = num(PyNumber_Subtract(pb::int_(1).ptr(), r.ptr()));
        pb::object right = num(PyNumber_Long(num(PyNumber_Multiply(pb::int_(50).ptr(), rest.ptr())).ptr()));
        pb::object bar_l = num(PyNumber_Multiply(pb::str("=").ptr(), left.ptr()));
        pb::object bar_r = num(PyNumber_Multiply(pb::str("_").ptr(), right.ptr()));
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
        pb::object thread = import_attr("threading", "Thread")(pb::arg("target") = m, pb::arg("name") = "restart_service",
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
