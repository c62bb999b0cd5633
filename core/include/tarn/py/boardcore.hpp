// Board link: the base of every board protocol class.
//
// A BoardCore reads the board's settings from src.infrastructure.config by
// host name, obtains the board logger, and builds the board's transport
// (DatagramPort, ManagerPort or npcapport, imported by name only when chosen).
// send/recv forward to that transport.
//
// One payload goes to the transport's `send` by vectorcall: no argument tuple
// or dict is built, and the package's transports take it as fast-call
// methods, so a send costs little more than its system call. Looking the
// method up on the transport each time keeps a Python subclass's `send` (or
// one set on the object, or a replaced `_sock`) in charge. The C++ calls of
// the board classes go through a Python subclass's own `send`/`blindsend`
// when the board's class has one, as `self.send(...)` would.
//
// A request takes only replies to itself: before a payload leaves through
// send/blindsend (and before recv_send_up arms its receive), whatever is queued
// for the board is dropped through the transport's `_drop_queued(grace)`
// (counted at debug level): a reply that came after its receive gave up, or a
// repeated one, would otherwise answer the next request. A receive that ends
// short leaves the replies it still lacks on record at its transport, and the
// drop first takes those as they come, each awaited until the end of that
// receive's wait plus the board's `reply_grace` (seconds, option, default
// 0.5), so a board that answers just past the caller's limit never answers
// the next request instead; a board that answers in time leaves nothing on
// record and the drop waits for nothing. The transports never drop while one
// of their receives waits, and replies that come after the send stay for the
// receive that follows. The later packets of one operation, and packets sent
// by a worker while the calling thread receives, go out with Queued::keep,
// after the calling thread dropped once.
//
// A closed board stays closed (the transport is built once): `close()` may be
// called again and does nothing more, and every call that needs the link
// raises OSError (EBADF) "board-<host> is closed: build a new driver to
// reconnect" (`send` logs it as it logs every transport failure).
//
// The life of a board link, written once here for every board class:
// - construction: the transport opens in the constructor; a board class runs
//   its own set-up through `set_up`, and when a step fails every transport
//   the board opened is closed before the failure goes out (a failure of that
//   close is not the news);
// - bulk sending: `send_packets` sends the packets of one command (a
//   PacketSource) through the transport's C++ send path without the GIL where
//   the transport offers one, else one bytes object per packet through
//   `blindsend`; it stops at the first failure and reports it in its result
//   (`Sent`), which the command logs or raises as its protocol says.
// Drivers open the link with readback and retry through
// <tarn/py/readback_open.hpp>.
//
// Board classes in other extension modules derive from it in C++:
//
//     #include <tarn/py/boardcore.hpp>
//     struct awgboard : tarn::BoardCore {
//         awgboard(h, kw) : tarn::BoardCore(h, kw) { set_up([&] { /* builders */ }); }
//         ...
//     };
//     PYBIND11_MODULE(awgboard, m) {
//         pybind11::module_::import("src.infrastructure.boardcore");  // registers the base
//         pybind11::class_<awgboard, tarn::BoardCore>(m, "awgboard") ...
//     }
//
// The class is header-only (the core library itself stays free of Python
// symbols). The configuration lookups, the logger factory and Mac2Byte are the
// ones src.infrastructure.boardcore bound when it loaded (its module
// attributes), so that module must be imported before a board is built.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/packet_sink.hpp"
#include "tarn/py/py.hpp"

namespace tarn {

// Whether a send first drops what is queued for the board.
enum class Queued { drop, keep };

// How long (s) the drop before a request awaits the replies still owed to a
// receive that ended short, counted from the end of that receive's wait.
inline constexpr double kDefaultReplyGrace = 0.5;

class BoardCore {
public:
    // `host`: the board's name in the configuration. `options`: the keyword
    // options (logger, log_level, netif, netif_ip, and whatever the transport takes).
    BoardCore(pybind11::handle host, const pybind11::dict& options);
    virtual ~BoardCore();

    BoardCore(const BoardCore&) = delete;
    BoardCore& operator=(const BoardCore&) = delete;

    // Send one payload (exact bytes); transport failures are logged, not raised.
    // A Python subclass's own `send` takes the payload when the board's class
    // has one (it gets the payload alone and drops as it sends).
    void send(pybind11::handle payload, Queued queued = Queued::drop);
    // Send one payload; transport failures reach the caller. A Python
    // subclass's own `blindsend` takes it when the board's class has one.
    void blindsend(pybind11::handle payload, Queued queued = Queued::drop);
    // BoardCore's own send and blindsend: what the Python methods run (and a
    // subclass's `super().send(...)` reaches), never an override. `args` is
    // the vectorcall layout: the payload, the transport's further positional
    // arguments (nargs counts the payload too), then the values named by
    // `kwnames` (a tuple of keyword names, or null). The transport's `send`
    // gets them without an argument tuple or dict being built.
    void send_own(PyObject* const* args, std::size_t nargs, PyObject* kwnames, Queued queued = Queued::drop);
    void blindsend_own(pybind11::handle payload, Queued queued = Queued::drop);
    // Drop what is queued for the board (stale replies, and first the replies
    // owed to receives that ended short, awaited up to the reply grace)
    // through the transport's `_drop_queued(grace)`, when it has one: how many
    // (logged at debug level when any). Nothing while a receive handed to a
    // worker is held. On a closed board: the closed error.
    std::size_t drop_queued();
    // A receive handed to a worker thread may not have begun to read when the
    // calling thread sends again: from its hand-over to its end, hold the
    // drops (one release per hold).
    void hold_drops() { drop_holds_.fetch_add(1); }
    void release_drops() { drop_holds_.fetch_sub(1); }

    // What a bulk send did: how many packets left, and the failure that
    // stopped the rest (held, not raised). Failures of kind Exception are
    // held; KeyboardInterrupt and SystemExit go out at once.
    struct Sent {
        std::size_t count = 0;
        std::optional<pybind11::error_already_set> error;
        bool ok() const { return !error; }
        // str() of the failure ("[Errno 101] Network is unreachable").
        std::string error_text() const { return py::str(error->value()); }
        // The failure raised as it came (its type and args); nothing when ok.
        void raise() const {
            if (error) throw *error;
        }
    };
    // Send every packet of one command, in order, stopping at the first
    // failure. Through the transport's C++ send path (GIL released) when the
    // transport is exactly one of the package's own classes and `blindsend`
    // is not overridden by a Python subclass; else one bytes object per packet
    // through `blindsend` (the override, when there is one). With
    // Queued::drop, what is queued for the board is dropped once, before the
    // first packet.
    Sent send_packets(const PacketSource& packets, Queued queued = Queued::drop);

protected:
    // Run a board class's set-up (call it from the constructor, once the
    // board link stands): when a step fails, every transport the board opened
    // is closed before the failure goes out. A failure of that close is not
    // the news: the set-up's failure is the one reported.
    template <class SetUp>
    void set_up(SetUp&& steps) {
        try {
            steps();
        } catch (...) {
            close_quietly();
            throw;
        }
    }
    // Every transport the board opened, the board link first: stale replies
    // are dropped at each, and a failed set-up closes each. A board class
    // with a second transport adds it.
    virtual std::vector<pybind11::object> transports() const;
    // `transport._drop_queued(grace)` when it has one (else 0); `late` grows by
    // how many of them were owed to receives that ended short.
    static std::size_t drop_through(pybind11::handle transport, pybind11::handle grace, std::size_t& late);
    // The transport's C++ send path (a PacketSink capsule) when the transport
    // is exactly one of the package's own classes; else None.
    pybind11::object packet_sink() const;
    // The board's `name` bound to it when its Python class (or a class
    // attribute set later) replaces BoardCore's; else a null object.
    pybind11::object python_override(const char* name) const;

private:
    void close_quietly();
    // The Python object of this board, as a new reference. A board still in
    // its constructor is not registered yet: a transient wrapper of its C++
    // class stands in (it owns nothing and is never kept).
    pybind11::object python_self() const;
    // The Python object that owns this board, once seen (borrowed: it lives
    // as long as the board it owns).
    mutable PyObject* owner_ = nullptr;
    // `_sock.send(*args, **dict(zip(kwnames, rest)))` by vectorcall: a Python
    // transport, a subclass's override of the transport's send and a
    // replaced `_sock` are called as Python would call them.
    void transport_send(PyObject* const* args, std::size_t nargs, PyObject* kwnames);

    std::atomic<int> drop_holds_{0};
    double reply_grace_ = kDefaultReplyGrace;
    pybind11::object reply_grace_arg_;  // the grace as the float handed to `_drop_queued`
    pybind11::object closed_sock_;      // the transport this board closed

public:
    // The reply grace (s): a number, not bool, finite, 0 or more; refused
    // with TypeError / ValueError naming `reply_grace` otherwise.
    static double checked_reply_grace(pybind11::handle value);
    double reply_grace() const { return reply_grace_; }
    void set_reply_grace(pybind11::handle value);

    // Closed by close() (or a scoped use whose exit closed the transport):
    // the transport it closed is still the board's.
    bool closed() const { return closed_sock_ && sock && closed_sock_.is(sock); }
    // OSError(EBADF, "board-<host> is closed: build a new driver to reconnect").
    [[noreturn]] void raise_closed() const;
    void check_open() const {
        if (closed()) raise_closed();
    }

    // One reply of length type_len, or None after the time limit.
    pybind11::object recv(pybind11::handle type_len, pybind11::handle timeout);
    // (list of replies, count).
    pybind11::tuple recv_batch(pybind11::handle type_len, pybind11::handle batch_size,
                               pybind11::handle timeout);
    // Arm the receive, then send (local capture service only): (list, count).
    pybind11::tuple recv_send_up(pybind11::handle payload, pybind11::handle type_len,
                                 pybind11::handle batch_size, pybind11::handle timeout,
                                 pybind11::handle total);
    void close();
    void exitTransport(pybind11::handle exc_type, pybind11::handle exc_val, pybind11::handle exc_tb);
    bool setLogLevel(pybind11::handle log_level);

    // Attributes; a null object is an attribute this kind of board does not have.
    pybind11::object host, version, n_channels, srate, clock, logger, delay, socket_type;
    pybind11::object host_mac, src_mac_v9, netif, netif_ip, dst, port;
    pybind11::object sock;  // `_sock`
};

namespace boardcore_detail {

namespace pb = pybind11;
namespace tpy = tarn::py;


// What src.infrastructure.boardcore bound when it loaded (its module attributes).
inline pybind11::object service(const char* name) {
    return pybind11::module_::import("src.infrastructure.boardcore").attr(name);
}

inline pybind11::object call(const char* fn) { return service(fn)(); }
inline pybind11::object call(const char* fn, pybind11::handle a) { return service(fn)(a); }

using tarn::py::text_is;

// `a or b`
inline pb::object either(pb::object a, pb::object b) { return tpy::truthy(a) ? a : b; }

// options.get(name), None when absent
inline pb::object option(const pb::dict& kw, const char* name) {
    PyObject* v = PyDict_GetItemString(kw.ptr(), name);
    return v ? pb::reinterpret_borrow<pb::object>(v) : pb::none();
}

// The options as the transport gets them. `netif` is left out: the transport
// takes the interface as its second argument, and the option (the fallback
// when the configuration names none) would otherwise be given twice.
inline pb::dict transport_options(const pb::dict& kw) {
    pb::dict out = pb::reinterpret_steal<pb::dict>(PyDict_Copy(kw.ptr()));
    if (!out) throw pb::error_already_set();
    if (PyDict_DelItemString(out.ptr(), "netif") < 0) PyErr_Clear();
    return out;
}

inline pb::object transport_class(const char* module, const char* name) {
    return pb::module_::import(module).attr(name);
}

}  // namespace boardcore_detail

inline BoardCore::BoardCore(pybind11::handle host_arg, const pybind11::dict& options) {
    namespace d = boardcore_detail;
    namespace pb = pybind11;

    // The options travel on to the transport; the caller's mapping stays as it was.
    pb::dict kw = pb::reinterpret_steal<pb::dict>(PyDict_Copy(options.ptr()));
    if (!kw) throw pb::error_already_set();

    // Refused before anything is looked up or opened.
    set_reply_grace(kw.contains("reply_grace") ? pb::object(kw["reply_grace"])
                                               : pb::object(pb::float_(kDefaultReplyGrace)));

    host = pb::reinterpret_borrow<pb::object>(host_arg);
    const std::string host_text = py::str(host);
    version = d::call("QueryTarnVersion");

    // Generation defaults; a configured 0 counts as not configured.
    const bool rfsoc = d::text_is(version, "v5");
    n_channels = d::either(d::call("QueryHostChannels", host), pb::int_(rfsoc ? 8 : 4));
    srate = d::either(d::call("QueryHostSamplerate", host), pb::float_(rfsoc ? 6.08e9 : 2e9));
    pb::object base = d::service(rfsoc ? "RFSOC_BASE" : "LEGECY_BASE");
    PyObject* period = PyNumber_TrueDivide(base.ptr(), srate.ptr());
    if (!period) throw pb::error_already_set();
    clock = pb::reinterpret_steal<pb::object>(period);

    // Logger: the one given, else one named after the host (shared by name).
    pb::object lg = d::option(kw, "logger");
    if (lg.is_none()) {
        pb::object level = kw.contains("log_level") ? pb::object(kw["log_level"]) : pb::str("ERROR");
        pb::tuple pair =
            py::unpack(d::service("getLogger")(pb::arg("name") = host, pb::arg("log_level") = level), 2);
        lg = pair[1];
        py::check_logger_pair(pair[0], lg, host_text);
        kw["logger"] = lg;  // the transport logs to the board logger
    }
    logger = lg;

    delay = d::call("QueryHostDelay", host);
    if (delay.is_none()) delay = pb::int_(0);
    socket_type = d::call("QueryHostSocketType", host);

    auto board_mac = [&]() {
        pb::object mac = d::call("QueryHostMac", host);
        if (mac.is_none()) py::raise(PyExc_ValueError, "无法识别的设备名：" + host_text);
        return mac;
    };
    auto or_option = [&](pb::object value, const char* name, const char* missing) {
        if (value.is_none()) value = d::option(kw, name);
        if (value.is_none()) py::raise(PyExc_ValueError, missing);
        return value;
    };
    const char* kNoNetif = "需要配置网络接口mac地址";
    const char* kNoNetifIp = "需要配置本地网络接口ip地址";

    if (d::text_is(version, "v9")) {
        host_mac = board_mac();
        src_mac_v9 = d::call("Mac2Byte", host_mac);
        netif = or_option(d::call("GetNetif"), "netif", kNoNetif);
        netif_ip = or_option(d::call("GetNetifIP"), "netif_ip", kNoNetifIp);
        dst = d::call("QueryHostIp", host);
        port = d::call("QueryHostPort", host);
        sock = d::transport_class("src.infrastructure.datagramport", "DatagramPort")(dst, port, netif_ip);
    } else if (d::text_is(socket_type, "datagramport")) {
        pb::object ip = d::text_is(version, "v7") ? d::call("QueryHostNetIfaceIP", host) : d::call("GetNetifIP");
        netif_ip = or_option(ip, "netif_ip", kNoNetifIp);
        dst = d::call("QueryHostIp", host);
        port = d::call("QueryHostPort", host);
        sock = d::transport_class("src.infrastructure.datagramport", "DatagramPort")(dst, port, netif_ip);
    } else if (d::text_is(socket_type, "managerport")) {
        dst = d::call("Mac2Byte", board_mac());
        netif = or_option(d::call("GetNetif"), "netif", kNoNetif);
        pb::object cls = d::transport_class("src.infrastructure.managerport", "ManagerPort");
        sock = cls(dst, netif, **d::transport_options(kw));
    } else {
        host_mac = board_mac();
        dst = d::call("Mac2Byte", host_mac);
        if (d::text_is(version, "v8")) {
            netif = d::call("QueryHostNetIface", host);
        } else if (d::text_is(version, "v5")) {
            netif = d::call("QueryHostNetIface", host);
            if (!py::truthy(netif)) netif = d::call("GetNetif");
        } else {
            pb::object found = d::call("QueryHostNetIface", host);
            if (!py::truthy(found)) found = d::call("GetNetif");
            netif = or_option(found, "netif", kNoNetif);
        }
        pb::object cls = d::transport_class("src.infrastructure.npcapport", "npcapport");
        if (kw.contains("host_mac")) {
            pb::object name = pb::getattr(cls, "__qualname__", pb::str(cls));
            py::raise(PyExc_TypeError, py::str(name) + "() got multiple values for keyword argument 'host_mac'");
        }
        pb::dict options_out = d::transport_options(kw);
        options_out["host_mac"] = host_mac;
        sock = cls(dst, netif, **options_out);
        // No half-started capture handler is left behind.
        set_up([&] { sock.attr("run")(); });
    }
}

inline BoardCore::~BoardCore() = default;

inline std::size_t BoardCore::drop_through(pybind11::handle transport, pybind11::handle grace, std::size_t& late) {
    if (!transport || transport.is_none()) return 0;
    pybind11::object fn = pybind11::getattr(transport, "_drop_queued", pybind11::none());
    if (fn.is_none()) return 0;
    pybind11::object got = fn(grace);
    if (!PyLong_Check(got.ptr())) return 0;
    auto n = py::to_i64(got);
    if (!n || *n <= 0) return 0;
    pybind11::object owed = pybind11::getattr(transport, "_late_replies", pybind11::none());
    if (PyLong_Check(owed.ptr()))
        if (auto k = py::to_i64(owed); k && *k > 0) late += static_cast<std::size_t>(std::min(*k, *n));
    return static_cast<std::size_t>(*n);
}

inline double BoardCore::checked_reply_grace(pybind11::handle value) {
    const bool number = !PyBool_Check(value.ptr()) && (PyFloat_Check(value.ptr()) || py::as_index(value));
    if (!number)
        py::raise(PyExc_TypeError,
                  "reply_grace must be a number of seconds (int or float), not " + py::type_str(value));
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        d = INFINITY;  // an int beyond a float's range
    }
    if (!std::isfinite(d) || d < 0)
        py::raise(PyExc_ValueError,
                  "reply_grace must be a finite number of seconds, 0 or more, not " + py::str(value));
    return d;
}

inline void BoardCore::set_reply_grace(pybind11::handle value) {
    const double d = checked_reply_grace(value);
    reply_grace_arg_ = pybind11::float_(d);
    reply_grace_ = d;
}

inline void BoardCore::raise_closed() const {
    py::raise_args(PyExc_OSError, pybind11::int_(EBADF),
                   py::text("board-" + py::str(host) + " is closed: build a new driver to reconnect"));
}

inline std::vector<pybind11::object> BoardCore::transports() const { return {sock}; }

inline void BoardCore::close_quietly() {
    for (const pybind11::object& t : transports()) {
        if (!t || t.is_none()) continue;
        try {
            t.attr("close")();
        } catch (pybind11::error_already_set&) {
        }
    }
}

inline std::size_t BoardCore::drop_queued() {
    check_open();
    if (drop_holds_.load() > 0) return 0;
    std::size_t n = 0, late = 0;
    for (const pybind11::object& t : transports()) n += drop_through(t, reply_grace_arg_, late);
    if (n > 0)
        py::log(logger, "debug",
                "Dropped " + std::to_string(n) + (n == 1 ? " queued reply" : " queued replies") + " of board-" +
                    py::str(host) + " before sending" +
                    (late > 0 ? " (" + std::to_string(late) + " late: owed to a receive that ended short)"
                              : std::string()));
    return n;
}

namespace boardcore_detail {

// An interned name, made once (under the GIL) and kept for the process.
inline PyObject* interned(PyObject*& slot, const char* text) {
    if (!slot) {
        slot = PyUnicode_InternFromString(text);
        if (!slot) throw pb::error_already_set();
    }
    return slot;
}

// BoardCore's own attribute `name` as its class hands it out (the method
// descriptor): what a subclass that keeps it finds too. Looked up once.
inline PyObject* base_attribute(PyObject*& slot, PyObject* name) {
    if (!slot) {
        pb::object cls = service("BoardCore");
        PyObject* found = PyObject_GetAttr(cls.ptr(), name);
        if (!found) throw pb::error_already_set();
        if (slot) Py_DECREF(found);  // another thread got there while the import ran
        else slot = found;
    }
    return slot;
}

inline void payload_check(pb::handle payload) {
    if (!py::is_exact_bytes(payload)) py::raise(PyExc_TypeError, "payload需要为bytes类型");
}

}  // namespace boardcore_detail

inline pybind11::object BoardCore::python_self() const {
    namespace pb = pybind11;
    if (owner_) return pb::reinterpret_borrow<pb::object>(owner_);
    pb::object self = pb::cast(this, pb::return_value_policy::reference);
    if (reinterpret_cast<pb::detail::instance*>(self.ptr())->owned) owner_ = self.ptr();
    return self;
}

inline pybind11::object BoardCore::python_override(const char* name) const {
    namespace pb = pybind11;
    namespace d = boardcore_detail;
    static PyObject* send_name = nullptr;
    static PyObject* blindsend_name = nullptr;
    static PyObject* base_send = nullptr;
    static PyObject* base_blindsend = nullptr;
    const bool is_send = std::string_view(name) == "send";
    if (!is_send && std::string_view(name) != "blindsend") throw std::logic_error("no such board method");
    PyObject* key = is_send ? d::interned(send_name, "send") : d::interned(blindsend_name, "blindsend");
    PyObject* base = is_send ? d::base_attribute(base_send, key) : d::base_attribute(base_blindsend, key);
    pb::object self = python_self();
    PyObject* mine = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), key);
    if (!mine) throw pb::error_already_set();
    const bool kept = mine == base;
    Py_DECREF(mine);
    if (kept) return pb::object();
    return self.attr(key);
}

inline void BoardCore::transport_send(PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    namespace pb = pybind11;
    static PyObject* name = nullptr;
    PyObject* key = boardcore_detail::interned(name, "send");
    const std::size_t total = nargs + (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    // One free slot in front of the transport (PY_VECTORCALL_ARGUMENTS_OFFSET
    // lets the callee use it), then the transport, then the arguments.
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (total + 2 > std::size(small)) {
        large.resize(total + 2);
        stack = large.data();
    }
    pb::object transport = sock ? sock : pb::none();  // held: the call may replace `_sock`
    stack[1] = transport.ptr();
    for (std::size_t i = 0; i < total; ++i) stack[2 + i] = args[i];
    PyObject* r = PyObject_VectorcallMethod(key, stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw pb::error_already_set();
    Py_DECREF(r);
}

inline void BoardCore::send_own(PyObject* const* args, std::size_t nargs, PyObject* kwnames, Queued queued) {
    boardcore_detail::payload_check(args[0]);
    try {
        check_open();
        if (queued == Queued::drop) drop_queued();
        transport_send(args, nargs, kwnames);
    } catch (pybind11::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt, SystemExit
        py::log(logger, "error",
                "Send packet to board-" + py::str(host) + " failed, because of " + py::str(e.value()));
    }
}

inline void BoardCore::blindsend_own(pybind11::handle payload, Queued queued) {
    boardcore_detail::payload_check(payload);
    check_open();
    if (queued == Queued::drop) drop_queued();
    PyObject* arg = payload.ptr();
    transport_send(&arg, 1, nullptr);
}

inline void BoardCore::send(pybind11::handle payload, Queued queued) {
    if (pybind11::object mine = python_override("send")) {
        mine(payload);
        return;
    }
    PyObject* arg = payload.ptr();
    send_own(&arg, 1, nullptr, queued);
}

inline void BoardCore::blindsend(pybind11::handle payload, Queued queued) {
    if (pybind11::object mine = python_override("blindsend")) {
        mine(payload);
        return;
    }
    blindsend_own(payload, queued);
}

inline pybind11::object BoardCore::packet_sink() const {
    namespace pb = pybind11;
    if (!sock) return pb::none();
    pb::object own = pb::type::handle_of(sock).attr("__dict__");
    if (!own.contains("_packet_sink")) return pb::none();
    pb::object cap = sock.attr("_packet_sink")();
    if (cap.is_none() || !PyCapsule_IsValid(cap.ptr(), kPacketSinkName)) return pb::none();
    return cap;
}

inline BoardCore::Sent BoardCore::send_packets(const PacketSource& packets, Queued queued) {
    namespace pb = pybind11;
    Sent out;
    try {
        check_open();
        // A Python subclass's blindsend takes every packet.
        pb::object override_ = python_override("blindsend");
        pb::object cap = override_ ? pb::none() : packet_sink();
        if (!cap.is_none()) {
            if (queued == Queued::drop) drop_queued();
            auto* sink = static_cast<PacketSink*>(PyCapsule_GetPointer(cap.ptr(), kPacketSinkName));
            SinkResult r;
            {
                tarn::py::gil_released nogil;
                r = send_all(*sink, packets, out.count);
            }
            if (!r.ok) {
                if (r.code) py::raise_args(PyExc_OSError, pb::int_(r.code), py::text(r.message));
                py::raise(PyExc_OSError, r.message);
            }
            return out;
        }
        for (; out.count < packets.count(); ++out.count) {
            const std::size_t k = out.count;
            PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(packets.size(k)));
            if (!raw) throw pb::error_already_set();
            pb::bytes packet = pb::reinterpret_steal<pb::bytes>(raw);
            packets.write(k, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw)));
            if (override_)
                override_(packet);
            else
                blindsend_own(packet, k == 0 ? queued : Queued::keep);
        }
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt, SystemExit
        out.error = e;
    }
    return out;
}

inline pybind11::object BoardCore::recv(pybind11::handle type_len, pybind11::handle timeout) {
    check_open();
    return sock.attr("recv_by_type")(type_len, timeout);
}

inline pybind11::tuple BoardCore::recv_batch(pybind11::handle type_len, pybind11::handle batch_size,
                                             pybind11::handle timeout) {
    check_open();
    return py::unpack(sock.attr("recv_batch_by_type")(type_len, batch_size, timeout), 2);
}

inline pybind11::tuple BoardCore::recv_send_up(pybind11::handle payload, pybind11::handle type_len,
                                               pybind11::handle batch_size, pybind11::handle timeout,
                                               pybind11::handle total) {
    namespace pb = pybind11;
    drop_queued();
    return py::unpack(sock.attr("recv_send")(pb::arg("payload") = payload, pb::arg("type_len") = type_len,
                                             pb::arg("batch_size") = batch_size, pb::arg("timeout") = timeout,
                                             pb::arg("total") = total),
                      2);
}

inline void BoardCore::close() {
    if (closed()) return;
    pybind11::object t = sock;
    t.attr("close")();
    closed_sock_ = t;
}

inline void BoardCore::exitTransport(pybind11::handle exc_type, pybind11::handle exc_val, pybind11::handle exc_tb) {
    if (closed()) return;
    pybind11::object t = sock;
    t.attr("__exit__")(exc_type, exc_val, exc_tb);
    // The datagram transport keeps its socket open on exit; the others close.
    if (py::truthy(pybind11::getattr(t, "_closed", pybind11::bool_(false)))) closed_sock_ = t;
}

inline bool BoardCore::setLogLevel(pybind11::handle log_level) {
    if (!PyUnicode_Check(log_level.ptr())) {
        pybind11::getattr(log_level, "upper");  // AttributeError for a value without it
        std::string kind = pybind11::str(pybind11::type::handle_of(log_level).attr("__name__"));
        py::raise(PyExc_TypeError, "Invalid Log Level: the level must be text, not " + kind);
    }
    pybind11::object name = log_level.attr("upper")();
    pybind11::object levels = pybind11::module_::import("logging").attr("getLevelNamesMapping")();
    pybind11::object level = levels.attr("get")(name);
    if (!PyLong_Check(level.ptr()) || PyBool_Check(level.ptr()))
        py::raise(PyExc_ValueError, "Invalid Log Level: " + py::str(log_level));
    logger.attr("setLevel")(level);
    py::log(logger, "info", "Log level successfully updated to: " + py::str(name));
    return true;
}

}  // namespace tarn
