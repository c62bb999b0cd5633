// Python behaviour for the extension modules.
//
// pybind11's defaults differ from what a Python user expects in a few places
// (exact ints, unbounded ints, exception classes and their args, sys.stdout,
// Ctrl-C during blocking waits). Every module goes through these helpers
// instead of re-deriving the rules.
#pragma once

#include <pybind11/pybind11.h>

#include <tarn/exit_gate.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tarn::py {

namespace pb = pybind11;

// ------------------------------------------------------------ interpreter

// True once the interpreter has begun to shut down. Callable from any thread
// without the GIL (capture threads and destructors ask it before taking the
// GIL). The public name exists from Python 3.13; 3.11 and 3.12 export the
// same function under its earlier name.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// ------------------------------------------------------------ GIL release

namespace detail {

[[noreturn]] inline void park_for_good() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The identity of the interpreter's main thread (the one that finalizes it),
// asked of threading once per module; 0 while unknown.
inline std::atomic<unsigned long> main_thread_id{0};

inline void learn_main_thread() noexcept {  // with the GIL held
    if (main_thread_id.load(std::memory_order_relaxed) != 0 || interpreter_finalizing() || PyErr_Occurred())
        return;
    if (PyObject* threading = PyImport_ImportModule("threading")) {
        if (PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr)) {
            if (PyObject* ident = PyObject_GetAttrString(main, "ident")) {
                unsigned long id = PyLong_AsUnsignedLong(ident);
                if (!PyErr_Occurred()) main_thread_id.store(id, std::memory_order_relaxed);
                Py_DECREF(ident);
            }
            Py_DECREF(main);
        }
        Py_DECREF(threading);
    }
    PyErr_Clear();
}

// Taking the GIL back while the interpreter finalizes ends any thread but the
// finalizing one with pthread_exit. Its unwinding would leave a destructor
// (the process aborts: "terminate called without an active exception") or run
// our frames' cleanups without the GIL into a heap being torn down. Such a
// thread parks for good instead, as CPython 3.14 does with it; the process
// ends around it. The main thread, finalizing, takes the GIL back as usual.
inline void take_gil_back(PyThreadState* state) noexcept {
    const unsigned long main = main_thread_id.load(std::memory_order_relaxed);
    const bool other_thread = main != 0 && PyThread_get_thread_ident() != main;
    if (other_thread && interpreter_finalizing()) park_for_good();
#if defined(__GLIBCXX__)
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_for_good();  // never leaves the handler: the unwinding stops here
    }
#else
    PyEval_RestoreThread(state);
#endif
}

// The interpreter's main thread (or the thread is unknown): the one that
// finalizes, never stopped at the exit gate.
inline bool on_main_thread() noexcept {
    const unsigned long main = main_thread_id.load(std::memory_order_relaxed);
    return main == 0 || PyThread_get_thread_ident() == main;
}

// The exit handler that closes the gate (tarn/exit_gate.hpp), registered with
// atexit by the first counted call of the process (with the GIL held).
inline void arm_exit_gate() noexcept {
    if (!exit_gate::claim_closer()) return;
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* closer = nullptr;
    if (atexit) {
        static PyMethodDef def{"_tarn_close_exit_gate",
                               [](PyObject*, PyObject*) -> PyObject* {
                                   PyThreadState* state = PyEval_SaveThread();
                                   exit_gate::close(std::chrono::seconds(5));
                                   PyEval_RestoreThread(state);
                                   Py_RETURN_NONE;
                               },
                               METH_NOARGS, nullptr};
        closer = PyCFunction_New(&def, nullptr);
    }
    if (closer) Py_XDECREF(PyObject_CallMethod(atexit, "register", "O", closer));
    Py_XDECREF(closer);
    Py_XDECREF(atexit);
    PyErr_Clear();  // without the handler, exit goes on as it would without the gate
}

}  // namespace detail

// The GIL released for the life of the object (pybind11's scoped release,
// but safe for daemon threads at interpreter exit: see take_gil_back and
// python_work).
class gil_released {
public:
    gil_released() noexcept {
        detail::learn_main_thread();
        exit_gate::pause();
        state_ = PyEval_SaveThread();
    }
    ~gil_released() {
        if (!exit_gate::resume()) detail::park_for_good();  // the exit gate closed meanwhile
        detail::take_gil_back(state_);
    }
    gil_released(const gil_released&) = delete;
    gil_released& operator=(const gil_released&) = delete;

private:
    PyThreadState* state_;
};

// A receive inside a gate (tarn::ReceiveGate) for the guard's life, entered
// with the GIL released: a drop in progress, which the receive waits for, may
// want the GIL for its own waits. `then()` runs inside, in the same release.
template <class Gate>
class gate_entered {
public:
    explicit gate_entered(Gate& g) : gate_entered(g, [] {}) {}
    template <class Then>
    gate_entered(Gate& g, Then&& then) : g_(g) {
        gil_released nogil;
        g_.enter();
        try {
            then();
        } catch (...) {
            g_.leave();
            throw;
        }
    }
    ~gate_entered() { g_.leave(); }
    gate_entered(const gate_entered&) = delete;
    gate_entered& operator=(const gate_entered&) = delete;

private:
    Gate& g_;
};

// A library call that runs Python code for a while (building images, calling
// the caller's objects), made from a thread other than the main one, counted
// at the exit gate for its life: interpreter exit waits until it has left or
// waits with the GIL released. Made at the call's entry, with the GIL held;
// once the interpreter exits, a new call from such a thread stops here for
// good, before it holds anything.
class python_work {
public:
    python_work() noexcept {
        detail::learn_main_thread();
        if (detail::on_main_thread()) return;
        detail::arm_exit_gate();
        if (!exit_gate::enter()) {
            PyEval_SaveThread();
            detail::park_for_good();
        }
        counted_ = true;
    }
    ~python_work() {
        if (counted_) exit_gate::leave();
    }
    python_work(const python_work&) = delete;
    python_work& operator=(const python_work&) = delete;

private:
    bool counted_ = false;
};

// The instance dictionary of `obj` (new reference), or nullptr when its type
// keeps none. Never leaves a Python error set.
inline PyObject* instance_dict(pb::handle obj) {
    if (Py_TYPE(obj.ptr())->tp_dictoffset == 0) return nullptr;
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) PyErr_Clear();
    return d;
}

// ---------------------------------------------------------------- integers

// Exactly `int`: bool, numpy integers and other __index__ objects are refused.
inline bool is_exact_int(pb::handle h) { return PyLong_CheckExact(h.ptr()); }

// Exactly `bytes` (not bytearray, not a bytes subclass).
inline bool is_exact_bytes(pb::handle h) { return PyBytes_CheckExact(h.ptr()); }
inline bool is_exact_str(pb::handle h) { return PyUnicode_CheckExact(h.ptr()); }

// operator.index(h): bool and numpy integers convert, 1.0 and "1" do not.
// Returns nullopt (no Python error pending) when the value has no __index__.
inline std::optional<pb::int_> as_index(pb::handle h) {
    PyObject* r = PyNumber_Index(h.ptr());
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw pb::error_already_set();
    }
    return pb::reinterpret_steal<pb::int_>(r);
}

// An exact Python int (any size) to int64; nullopt when it does not fit.
// The caller has checked the type already (is_exact_int or as_index).
inline std::optional<long long> to_i64(pb::handle pyint) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(pyint.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw pb::error_already_set();
    return v;
}

// An exact Python int (any size) to uint64; nullopt when negative or too big.
inline std::optional<unsigned long long> to_u64(pb::handle pyint) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(pyint.ptr(), &overflow);
    if (overflow < 0) return std::nullopt;
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw pb::error_already_set();
        if (v < 0) return std::nullopt;
        return static_cast<unsigned long long>(v);
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(pyint.ptr());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return u;
}

// Python's round() / numpy.round: half to even (default FP rounding mode).
inline double round_half_even(double x) { return std::nearbyint(x); }

// ------------------------------------------------------------------- text
//
// The one rule for user text (names, keys, paths, descriptions) in C++.
// A Python str may hold lone surrogates ("\udc80": what os.fsdecode and the
// surrogateescape handler make of bytes that are not UTF-8), which plain
// UTF-8 cannot carry, and pybind11's std::string cast then fails with a
// RuntimeError. So:
// - text that only passes through C++ (a name in a message, keys joined into
//   a new key, a name compared or printed) goes through `utf8(h)` and back
//   through `text(s)`: UTF-8 with surrogates passed through, an exact round
//   trip; the text behaves as it would in Python;
// - text whose bytes leave the process (an address or interface name for the
//   operating system) goes through `utf8_strict(h)`, which raises Python's
//   UnicodeEncodeError for text that has no UTF-8 form, as Python would.
// Never call cast<std::string>() on a str that came from a user.

// A str's text as UTF-8, lone surrogates passed through (3-byte forms that
// valid UTF-8 never holds, so nothing is confused). `h` must be a str.
inline std::string utf8(pb::handle h) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(h.ptr(), &n)) return std::string(p, static_cast<std::size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw pb::error_already_set();
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogatepass");
    if (!b) throw pb::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

// A str's text as UTF-8 for the world outside: UnicodeEncodeError (the
// Python error, not a cast error) when it holds lone surrogates.
inline std::string utf8_strict(pb::handle h) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!p) throw pb::error_already_set();
    return std::string(p, static_cast<std::size_t>(n));
}

// An argument that goes to the operating system as text (host, address,
// interface): a str through utf8_strict(), bytes as they are; other kinds
// keep pybind11's conversion.
inline std::string os_text(pb::handle h) {
    if (PyUnicode_Check(h.ptr())) return utf8_strict(h);
    return h.cast<std::string>();
}

// Back to a Python str: the inverse of utf8() (surrogates passed through).
inline pb::str text(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::str>(o);
}

// str(x), as Python prints it ("3", "0.5", "3.0").
inline std::string str(pb::handle h) { return utf8(pb::str(h)); }

// type(x).__name__, e.g. "float".
inline std::string type_name(pb::handle h) {
    return utf8(pb::str(pb::type::handle_of(h).attr("__name__")));
}

// str(type(x)), e.g. "<class 'float'>".
inline std::string type_str(pb::handle h) { return utf8(pb::str(pb::type::handle_of(h))); }

// Write to sys.stdout as looked up now (redirection and capture see it).
inline void write_stdout(std::string_view s) {
    pb::module_::import("sys").attr("stdout").attr("write")(text(s));
}
// print(text)
inline void print(std::string_view s) { pb::print(text(s)); }

// ------------------------------------------------------------------ errors

// Raise `type` with exactly these args: raise_args(PyExc_SystemError, "a", x)
// gives SystemError('a', x). One argument gives a one-element args tuple.
template <class... A>
[[noreturn]] void raise_args(PyObject* type, A&&... args) {
    pb::tuple t = pb::make_tuple(std::forward<A>(args)...);
    PyObject* exc = PyObject_Call(type, t.ptr(), nullptr);
    if (!exc) throw pb::error_already_set();
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw pb::error_already_set();
}

// Raise with one message argument.
[[noreturn]] inline void raise(PyObject* type, std::string_view msg) { raise_args(type, text(msg)); }
[[noreturn]] inline void raise(pb::handle type, std::string_view msg) {
    raise(type.ptr(), msg);
}

// Raise with no arguments at all (a bare `assert` gives AssertionError()).
[[noreturn]] inline void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw pb::error_already_set();
}

// OSError for an errno value, as Python's socket and os functions raise it:
// the matching subclass (ConnectionRefusedError, BrokenPipeError, ...) with
// args (errno, strerror).
[[noreturn]] inline void raise_errno(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw pb::error_already_set();
}

// `a, b = obj` for `n` targets: a tuple of exactly n items, with Python's
// errors (TypeError for a non-iterable, ValueError for a wrong count).
inline pb::tuple unpack(pb::handle obj, std::size_t n) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                       type_name(obj) +
                                       " object");
        }
        throw pb::error_already_set();
    }
    pb::object iter = pb::reinterpret_steal<pb::object>(it);
    pb::tuple out(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw pb::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                        ", got " + std::to_string(i) + ")");
        }
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw pb::error_already_set();
    return out;
}

// Python truthiness (`bool(obj)`), errors of __bool__/__len__ passed on.
inline bool truthy(pb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw pb::error_already_set();
    return r != 0;
}

// -------------------------------------------------- operators and built-ins
//
// Python's operators on the objects given, as the interpreter evaluates them
// (the operands' own methods run; their errors reach the caller). One set for
// every module, so that "a < b" means the same everywhere.

// A new reference from a C API call, or its pending Python error raised.
inline pb::object steal(PyObject* r) {
    if (!r) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(r);
}

inline pb::object add(pb::handle a, pb::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline pb::object sub(pb::handle a, pb::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline pb::object mul(pb::handle a, pb::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline pb::object true_div(pb::handle a, pb::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline pb::object floor_div(pb::handle a, pb::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
inline pb::object mod(pb::handle a, pb::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline pb::object neg(pb::handle a) { return steal(PyNumber_Negative(a.ptr())); }
// int(a): truncation toward zero for floats, __int__/__index__ otherwise.
inline pb::object to_int(pb::handle a) { return steal(PyNumber_Long(a.ptr())); }
// operator.index(a): integers only ("'float' object cannot be interpreted as an integer").
inline pb::object index(pb::handle a) { return steal(PyNumber_Index(a.ptr())); }
// the same with a plain integer on the right
inline pb::object add(pb::handle a, long long b) { return add(a, pb::int_(b)); }
inline pb::object sub(pb::handle a, long long b) { return sub(a, pb::int_(b)); }

// Python's `a <op> b` (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE) as a bool.
inline bool compare(pb::handle a, pb::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw pb::error_already_set();
    return r != 0;
}
inline bool compare(pb::handle a, long long b, int op) { return compare(a, pb::int_(b), op); }
// `a == b`, as Python evaluates it (the operands' __eq__ runs)
inline bool eq(pb::handle a, pb::handle b) { return compare(a, b, Py_EQ); }
// `v < lo or v > hi`
inline bool outside(pb::handle v, long long lo, long long hi) {
    return compare(v, lo, Py_LT) || compare(v, hi, Py_GT);
}

// isinstance(obj, cls) / issubclass(cls, base)
inline bool is_instance(pb::handle obj, pb::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw pb::error_already_set();
    return r != 0;
}
inline bool is_subclass(pb::handle cls, pb::handle base) {
    const int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw pb::error_already_set();
    return r != 0;
}

// float(v) as a C double: a float, an int or anything with __float__ or
// __index__; TypeError for text and other kinds (float("7") would pass).
inline double to_double(pb::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    return d;
}

// A built-in (`builtin("round")`) and a module's attribute, looked up at the
// call, as a Python function's globals are (tests and users may replace them).
inline pb::object builtin(const char* name) { return pb::module_::import("builtins").attr(name); }
inline pb::object module_attr(const char* module, const char* name) {
    return pb::module_::import(module).attr(name);
}

// A shallow copy of a dict (dict(d)).
inline pb::dict dict_copy(pb::handle d) {
    PyObject* c = PyDict_Copy(d.ptr());
    if (!c) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::dict>(c);
}

// list(mapping.values())[0]: IndexError for an empty mapping.
inline pb::object first_value(pb::handle mapping) {
    pb::list values(mapping.attr("values")());
    if (values.empty()) raise(PyExc_IndexError, "list index out of range");
    return values[0];
}

// The attributes of one module, looked up at each call as a Python
// function's globals are (tests and users may replace them):
//     constexpr tpy::Globals global{"src.wavelink"};  ...  global("np")
struct Globals {
    const char* module;
    pb::object operator()(const char* name) const { return module_attr(module, name); }
};

// Exactly this text, compared without running Python code (a version or
// transport name, a file extension): anything that is not a str, or a str
// with no UTF-8 form, matches nothing. Never raises.
inline bool text_is(pb::handle h, std::string_view want) {
    if (!h || !PyUnicode_Check(h.ptr())) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(s, static_cast<std::size_t>(n)) == want;
}

// ------------------------------------------------------- argument binding

// The arguments of a call bound the way Python binds `func(a, b, **options)`:
// the named parameters by position or by name, all required; every other
// named argument goes to `options`.
struct BoundArgs {
    std::vector<pb::object> values;
    pb::dict options;
};

// `func` is the name Python would print ("__init__", "npcapport.__init__");
// `self_counted` adds the bound instance to the positional count of messages.
inline BoundArgs bind_args(std::string_view func, std::initializer_list<const char*> names,
                           const pb::args& args, const pb::kwargs& kwargs, bool self_counted = true) {
    const std::size_t n = names.size();
    const std::size_t extra = self_counted ? 1 : 0;
    const std::string f(func);
    if (args.size() > n)
        raise(PyExc_TypeError, f + "() takes " + std::to_string(n + extra) + " positional arguments but " +
                                   std::to_string(args.size() + extra) + " were given");
    BoundArgs b;
    b.values.resize(n);
    for (auto item : kwargs) b.options[item.first] = item.second;
    std::size_t i = 0;
    for (const char* name : names) {
        if (i < args.size()) {
            if (b.options.contains(name))
                raise(PyExc_TypeError, f + "() got multiple values for argument '" + name + "'");
            b.values[i] = args[i];
        } else if (b.options.contains(name)) {
            b.values[i] = b.options[name];
            PyDict_DelItemString(b.options.ptr(), name);
        } else {
            raise(PyExc_TypeError, f + "() missing 1 required positional argument: '" + name + "'");
        }
        ++i;
    }
    return b;
}

// ------------------------------------------------------------------- files

namespace detail {
inline pb::object open_file(pb::handle path, const char* mode, const char* encoding) {
    pb::object open = pb::module_::import("io").attr("open");
    if (encoding) return open(path, mode, pb::arg("encoding") = encoding);
    return open(path, mode);
}
template <class F>
auto with_file(pb::object fh, F&& f) {
    try {
        auto r = f(fh);
        fh.attr("close")();
        return r;
    } catch (...) {
        fh.attr("close")();
        throw;
    }
}
}  // namespace detail

// The whole content of a file, through Python's open() (its errors reach the
// caller unchanged); the file is closed whatever happens.
inline pb::object read_file(pb::handle path, const char* mode = "rb", const char* encoding = nullptr) {
    return detail::with_file(detail::open_file(path, mode, encoding),
                             [](pb::object& fh) { return pb::object(fh.attr("read")()); });
}

// Write `data` to a file through Python's open(), closing it whatever happens.
inline void write_file(pb::handle path, pb::handle data, const char* mode = "wb",
                       const char* encoding = nullptr) {
    detail::with_file(detail::open_file(path, mode, encoding),
                      [&](pb::object& fh) { return pb::object(fh.attr("write")(data)); });
}

// ---------------------------------------------------------- blocking waits

// Wait for `step` with the GIL released, in slices, answering Ctrl-C between
// slices. `step(slice)` runs without the GIL, blocks at most `slice` and returns
// true once done. `timeout_s` empty: wait without limit. Returns true when the
// step finished, false when the limit passed. Call with the GIL held.
template <class Step>
bool wait_sliced(Step&& step, std::optional<double> timeout_s,
                 std::chrono::milliseconds slice = std::chrono::milliseconds(50)) {
    using clock = std::chrono::steady_clock;
    const bool bounded = timeout_s.has_value();
    clock::time_point deadline{};
    if (bounded) {
        double t = *timeout_s;
        if (!(t > 0)) t = 0;  // NaN and negative limits poll once
        deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(std::min(t, 1e9)));
    }
    for (;;) {
        auto this_slice = std::chrono::duration_cast<std::chrono::nanoseconds>(slice);
        if (bounded) {
            auto left = deadline - clock::now();
            if (left < this_slice) this_slice = std::max(left, clock::duration::zero());
        }
        bool done;
        {
            tarn::py::gil_released nogil;
            done = step(this_slice);
        }
        if (done) return true;
        if (PyErr_CheckSignals() != 0) throw pb::error_already_set();
        if (bounded && clock::now() >= deadline) return false;
    }
}

// Optional float limit from a Python value: None gives no limit.
inline std::optional<double> opt_seconds(pb::handle h) {
    if (h.is_none()) return std::nullopt;
    return pb::cast<double>(h);
}

// --------------------------------------------------------------- loggers

// Log through a Python logger object (a logging.Logger or anything with the
// same methods), so standard logging configuration and capture see it.
inline void log(pb::handle logger, const char* level, std::string_view text) {
    logger.attr(level)(tarn::py::text(text));
}

// The rule for a logger factory's (created, logger) answer when `created` is
// false: a logger that already has handlers is reused with a warning; one
// without handlers means the factory failed. `what` names the logger's owner
// in both texts ("Logger for {what} already exists").
inline void check_logger_pair(pb::handle created, pb::handle logger, std::string_view what) {
    if (truthy(created)) return;
    if (truthy(logger.attr("handlers")))
        log(logger, "warning", "Logger for " + std::string(what) + " already exists");
    else
        raise(PyExc_ValueError, "Problem creating logger for " + std::string(what));
}

// ------------------------------------------------------------ signatures

// cls.def(name, f, extra...) for a binding that takes *args/**kwargs and binds
// them itself (so that its errors read as Python's own), with the parameters
// it binds named for help(), inspect.signature and the type stubs. `params` is
// the Python parameter list, e.g. "self, name, value, **kwargs".
template <class Cls, class F, class... Extra>
Cls& def_named(Cls& cls, const char* name, F&& f, std::string_view params, std::string_view doc,
               const Extra&... extra) {
    const std::string text = std::string(name) + "(" + std::string(params) + ")\n--\n\n" + std::string(doc);
    pb::options options;  // this one definition only: the text above is its signature
    options.disable_function_signatures();
    cls.def(name, std::forward<F>(f), text.c_str(), extra...);
    return cls;
}

// The same for a static method.
template <class Cls, class F, class... Extra>
Cls& def_static_named(Cls& cls, const char* name, F&& f, std::string_view params, std::string_view doc,
                      const Extra&... extra) {
    const std::string text = std::string(name) + "(" + std::string(params) + ")\n--\n\n" + std::string(doc);
    pb::options options;
    options.disable_function_signatures();
    cls.def_static(name, std::forward<F>(f), text.c_str(), extra...);
    return cls;
}

// ---------------------------------------------------------------- fields

// Read/write properties over a bound class's object fields, one per
// (name, member) pair: def_fields(cls, {{"host", &Link::host}, ...}).
template <class T, class... Options>
void def_fields(pb::class_<T, Options...>& cls,
                std::initializer_list<std::pair<const char*, pb::object T::*>> fields) {
    for (const auto& [name, member] : fields)
        cls.def_property(
            name, [member](const T& t) { return t.*member; },
            [member](T& t, pb::object v) { t.*member = std::move(v); });
}

// ------------------------------------------------------- exact-kind checks

// Argument `value` must be exactly of `type` (a subclass does not count, and
// bool is not an int). Otherwise TypeError "<name> must be <type>, not <given>",
// e.g. "channel must be int, not bool".
inline void require_exact(pb::handle value, PyTypeObject* type, std::string_view name) {
    if (Py_TYPE(value.ptr()) == type) return;
    raise(PyExc_TypeError, std::string(name) + " must be " + type->tp_name + ", not " +
                               Py_TYPE(value.ptr())->tp_name);
}
inline void require_exact_int(pb::handle value, std::string_view name) {
    require_exact(value, &PyLong_Type, name);
}
inline void require_exact_list(pb::handle value, std::string_view name) {
    require_exact(value, &PyList_Type, name);
}
inline void require_exact_dict(pb::handle value, std::string_view name) {
    require_exact(value, &PyDict_Type, name);
}

// ------------------------------------------------- plain C-level methods
// For the few methods bound as C functions (METH_FASTCALL, tp_iternext)
// where pybind11's dispatcher would cost more than the call itself.

// Runs `body` as the C function of a Python method: its result (None for a
// body that returns nothing; a null with no error set ends an iterator), or,
// when it fails in C++, the Python exception pybind11 would raise for the
// failure and null.
template <class Body>
PyObject* c_method(Body&& body) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            Py_RETURN_NONE;
        } else {
            return body();
        }
    } catch (pb::error_already_set& e) {
        e.restore();
    } catch (const pb::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ failure");
    }
    return nullptr;
}

// Where keyword `name` stands among a fast call's keyword names; -1 when it
// is not there (or there are none).
inline Py_ssize_t keyword_index(PyObject* kwnames, const char* name) {
    if (!kwnames) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), name) == 0) return i;
    return -1;
}

// The arguments of a c_method (METH_FASTCALL | METH_KEYWORDS) bound to its
// parameter names as Python binds them, positional first, then by name:
// borrowed, null where not given (its default applies). TypeError as Python
// words it for too many positional arguments, an unknown or repeated name,
// or a missing one of the first `required`.
template <std::size_t N>
std::array<PyObject*, N> bind_fast(const char* fn, const std::array<const char*, N>& names, std::size_t required,
                                   PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, N> out{};
    const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    if (nargs > N)
        raise(PyExc_TypeError, std::string(fn) + "() takes at most " + std::to_string(N) + " argument" +
                                   (N == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
    for (std::size_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        std::size_t j = 0;
        while (j < N && PyUnicode_CompareWithASCIIString(name, names[j]) != 0) ++j;
        if (j == N)
            raise(PyExc_TypeError, std::string(fn) + "() got an unexpected keyword argument '" + str(name) + "'");
        if (out[j])
            raise(PyExc_TypeError, std::string(fn) + "() got multiple values for argument '" + names[j] + "'");
        out[j] = args[nargs + static_cast<std::size_t>(k)];
    }
    for (std::size_t j = 0; j < required && j < N; ++j)
        if (!out[j])
            raise(PyExc_TypeError, std::string(fn) + "() missing required argument '" + names[j] + "' (pos " +
                                       std::to_string(j + 1) + ")");
    return out;
}

}  // namespace tarn::py

// PYBIND11_MODULE, except that an error raised while the module initialises
// reaches the importer as it is (PYBIND11_MODULE wraps it in ImportError
// "initialization failed"). For modules whose loading failure is part of their
// interface, e.g. an OSError from loading a platform library. Built with
// public pybind11 and CPython calls only: a single-phase module, initialised
// once per process (an import after a failed one runs the initialisation
// again).
#define TARN_PYBIND11_MODULE(name, variable)                                              \
    static void PYBIND11_CONCAT(tarn_init_, name)(::pybind11::module_&);                  \
    extern "C" PYBIND11_EXPORT PyObject* PYBIND11_CONCAT(PyInit_, name)() {               \
        static PyModuleDef def;                                                           \
        try {                                                                             \
            auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), \
                                                                  nullptr, &def);         \
            PYBIND11_CONCAT(tarn_init_, name)(m);                                         \
            return m.release().ptr();                                                     \
        } catch (::pybind11::error_already_set & e) {                                     \
            e.restore();                                                                  \
        } catch (const std::exception& e) {                                               \
            PyErr_SetString(PyExc_ImportError, e.what());                                 \
        }                                                                                 \
        return nullptr;                                                                   \
    }                                                                                     \
    void PYBIND11_CONCAT(tarn_init_, name)(::pybind11::module_ & variable)
