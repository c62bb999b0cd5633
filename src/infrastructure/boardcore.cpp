// BoardCore: the base of every board protocol class (configuration, transport
// choice, send, receive, logging). C++ board classes derive through
// <tarn/py/boardcore.hpp>.
#include <tarn/py/boardcore.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;
using tarn::BoardCore;

namespace {

// An attribute that exists only on the kinds of board that set it.
template <pb::object BoardCore::*Member>
void board_attribute(pb::class_<BoardCore>& cls, const char* name) {
    // A read-write property over one BoardCore member: the getter copies the member out through
    // the pointer-to-member, and the setter moves the new object into it, so a board gains the
    // attribute the first time anything assigns it.
    cls.def_property(
        name,
        [name](pb::object self) {
            pb::object value = self.cast<BoardCore&>().*Member;
            // This tests for a null object, not a falsy one: a member holding None, 0 or an empty
            // string is still returned, and only a never-set member makes hasattr() false.
            if (!value) {
                std::string type = tpy::type_name(self);
                tpy::raise(PyExc_AttributeError, "'" + type + "' object has no attribute '" + name + "'");
            }
            return value;
        },
        [](BoardCore& b, pb::object value) { b.*Member = std::move(value); });
}

// The C++ board behind `self` (the method descriptor has checked its type).
BoardCore& board_of(PyObject* self) { return pb::cast<BoardCore&>(pb::handle(self)); }

// send(payload, *args, **kwargs)
PyObject* board_send(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tpy::c_method([&] {
        // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag, leaving only the
        // count of positional arguments.
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // A negative index means no keyword named 'payload' was passed; an index of 0 or more is
        // its position in kwnames.
        const Py_ssize_t named = tpy::keyword_index(kwnames, "payload");
        if (nargs >= 1 && named >= 0) tpy::raise(PyExc_TypeError, "send() got multiple values for argument 'payload'");
        BoardCore& b = board_of(self);
        // A positional payload already sits first in the vectorcall layout, with positionals
        // followed by keyword values, so the arguments pass through unchanged.
        if (nargs >= 1) {
            b.send_own(args, static_cast<std::size_t>(nargs), kwnames);
            return;
        }
        if (named < 0) tpy::raise(PyExc_TypeError, "send() missing 1 required positional argument: 'payload'");
        // payload by name: it goes first, the other names stay names
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // Here nargs is 0, so keyword values start at args[0]. Example: send(port=5, payload=b'x')
        // gives kwnames ('port','payload'), args [5, b'x'] and named 1, which become moved [b'x',
        // 5] with rest ('port',).
        std::vector<PyObject*> moved{args[named]};
        pb::tuple rest(nkw - 1);
        for (Py_ssize_t i = 0, j = 0; i < nkw; ++i) {
            if (i == named) continue;
            moved.push_back(args[i]);
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            // PyTuple_SET_ITEM steals a reference, and kwnames only lends its keys, so each key
            // gets its own reference first.
            Py_INCREF(key);
            PyTuple_SET_ITEM(rest.ptr(), j++, key);
        }
        // When 'payload' was the only keyword, null kwnames marks the call as having no keywords,
        // and the empty rest tuple is discarded.
        b.send_own(moved.data(), 1, nkw > 1 ? rest.ptr() : nullptr);
    });
}

// blindsend(payload)
PyObject* board_blindsend(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tpy::c_method([&] {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        // The message counts self, as CPython's own does: blindsend(a, b) reports "takes 2
        // positional arguments but 3 were given".
        if (nargs > 1)
            tpy::raise(PyExc_TypeError,
                       "blindsend() takes 2 positional arguments but " + std::to_string(nargs + 1) + " were given");
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            if (PyUnicode_CompareWithASCIIString(key, "payload") != 0)
                tpy::raise(PyExc_TypeError, "blindsend() got an unexpected keyword argument '" + tpy::str(key) + "'");
            // Reached only for a 'payload' key, which clashes with a positional payload.
            if (nargs == 1) tpy::raise(PyExc_TypeError, "blindsend() got multiple values for argument 'payload'");
        }
        // Past this check there is exactly one value. Any keyword must be 'payload', and a call
        // cannot repeat a keyword, so args[0] is the payload whichever way it came.
        if (nargs + nkw == 0)
            tpy::raise(PyExc_TypeError, "blindsend() missing 1 required positional argument: 'payload'");
        board_of(self).blindsend_own(args[0]);
    });
}

// The "$self, ...\n--\n\n" head of the docstring is CPython's text-signature form, which
// inspect.signature reads for this C method.
PyMethodDef g_send_def = {
    "send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(board_send)), METH_FASTCALL | METH_KEYWORDS,
    "send($self, payload, *args, **kwargs)\n--\n\nSend one payload (bytes); further arguments go to the transport's "
    "send. A transport failure is logged, not raised."};
PyMethodDef g_blindsend_def = {
    "blindsend", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(board_blindsend)),
    METH_FASTCALL | METH_KEYWORDS,
    "blindsend($self, payload)\n--\n\nSend one payload (bytes); a transport failure reaches the caller."};

}  // namespace

PYBIND11_MODULE(boardcore, m) {
    m.doc() = "Board link: configuration lookups, transport choice, send and receive";

    // Samples per FPGA clock cycle (= per SRAM address): older boards, and "v5" (RFSoC).
    m.attr("LEGECY_BASE") = 8;
    m.attr("RFSOC_BASE") = 32;

    // Bound by name now; loading fails when one is missing. The constructor
    // reads them from this module.
    pb::module_ config = pb::module_::import("src.infrastructure.config");
    for (const char* name : {"QueryTarnVersion", "QueryHostChannels", "QueryHostSamplerate", "QueryHostDelay",
                             "QueryHostSocketType", "QueryHostMac", "QueryHostIp", "QueryHostPort",
                             "QueryHostNetIface", "QueryHostNetIfaceIP", "GetNetif", "GetNetifIP"})
        m.attr(name) = config.attr(name);
    m.attr("getLogger") = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");
    m.attr("Mac2Byte") = pb::module_::import("src.infrastructure.netif").attr("Mac2Byte");

    // dynamic_attr gives instances a __dict__, so board subclasses can set attributes that
    // BoardCore does not declare.
    pb::class_<BoardCore> cls(m, "BoardCore", pb::dynamic_attr(),
                              "BoardCore(host, **options): one board, named by its configured host name.\n\n"
                              "Options: logger, log_level (default \"ERROR\"), netif, netif_ip, reply_grace\n"
                              "(seconds the drop before a request awaits replies still owed to a receive that\n"
                              "ended short, default 0.5); all of them also go to the ManagerPort and npcapport\n"
                              "transports.");
    // __enter__ returns the board itself, so "with BoardCore(...) as b" binds the board.
    cls.def("__enter__", [](pb::object self) { return self; })
        .def(
            "__exit__",
            [](BoardCore& b, pb::handle exc_type, pb::handle exc_val, pb::handle exc_tb) {
                b.exitTransport(exc_type, exc_val, exc_tb);
                // A true return from __exit__ suppresses any exception raised inside the with
                // block once the transport has seen it.
                return true;
            },
            pb::arg("exc_type"), pb::arg("exc_val"), pb::arg("exc_tb"))
        .def(pb::init([](pb::handle host, const pb::kwargs& options) { return new BoardCore(host, options); }),
             pb::arg("host"))
        .def("get_sock", [](BoardCore& b) { return b.sock; }, "The transport object.")
        .def(
            "test", [](pb::object self) { self.attr("send")(pb::bytes("hello, world!")); },
            "Send the payload b'hello, world!'.")
        .def(
            "recv", [](BoardCore& b, pb::handle type_len, pb::handle timeout) { return b.recv(type_len, timeout); },
            pb::arg("type_len"), pb::arg("timeout") = 3, "One reply of this length, or None after the time limit.")
        .def(
            "recv_batch",
            [](BoardCore& b, pb::handle type_len, pb::handle batch_size, pb::handle timeout) {
                return b.recv_batch(type_len, batch_size, timeout);
            },
            pb::arg("type_len"), pb::arg("batch_size"), pb::arg("timeout") = 3,
            "(list of replies of this length, count); a shortfall is logged by the transport.")
        .def(
            "recv_send_up",
            [](BoardCore& b, pb::handle payload, pb::handle type_len, pb::handle batch_size, pb::handle timeout,
               pb::handle total) { return b.recv_send_up(payload, type_len, batch_size, timeout, total); },
            pb::arg("payload"), pb::arg("type_len"), pb::arg("batch_size"), pb::arg("timeout") = 3,
            pb::arg("total") = 1, "Arm the receive, then send (local capture service transport only).")
        .def(
            "open",
            [](pb::object self) {
                // check_open raises before __enter__ runs, so a closed board never re-enters its
                // scope. __enter__ is looked up on the instance so subclass overrides apply, and
                // its result is dropped: open() returns None.
                self.cast<BoardCore&>().check_open();
                self.attr("__enter__")();
            },
            "Enter the board's scope (the link is live since construction); a closed board raises OSError.")
        .def("close", [](BoardCore& b) { b.close(); },
             "Close the transport; a closed board stays closed, and closing it again does nothing.")
        .def_property_readonly("closed", [](const BoardCore& b) { return b.closed(); },
                               "Whether close() (or a scoped use that closed the transport) closed the link.")
        .def_property(
            "reply_grace", [](const BoardCore& b) { return b.reply_grace(); },
            [](BoardCore& b, pb::handle value) { b.set_reply_grace(value); },
            "Seconds the drop before a request awaits the replies still owed to a receive that ended "
            "short, from the end of its wait (option `reply_grace`, default 0.5).")
        .def(
            "setLogLevel", [](BoardCore& b, pb::handle level) { return b.setLogLevel(level); },
            pb::arg("log_level") = "DEBUG", "Set the board logger's level by name (any case).");

    // send and blindsend take their arguments as they come (vectorcall): no
    // argument tuple or dict is built on the way to the transport.
    for (PyMethodDef* def : {&g_send_def, &g_blindsend_def}) {
        // The method descriptor belongs to this type, and Python checks each call's self against
        // it before board_send or board_blindsend runs. This check is what board_of relies on.
        PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
        if (!descr) throw pb::error_already_set();
        // PyDescr_NewMethod returned a new reference; reinterpret_steal takes ownership of it
        // without adding another.
        cls.attr(def->ml_name) = pb::reinterpret_steal<pb::object>(descr);
    }

    board_attribute<&BoardCore::host>(cls, "host");
    board_attribute<&BoardCore::version>(cls, "version");
    board_attribute<&BoardCore::n_channels>(cls, "n_channels");
    board_attribute<&BoardCore::srate>(cls, "srate");
    board_attribute<&BoardCore::clock>(cls, "clock");
    board_attribute<&BoardCore::logger>(cls, "logger");
    board_attribute<&BoardCore::delay>(cls, "delay");
    board_attribute<&BoardCore::socket_type>(cls, "socket_type");
    board_attribute<&BoardCore::host_mac>(cls, "host_mac");
    board_attribute<&BoardCore::src_mac_v9>(cls, "src_mac_v9");
    board_attribute<&BoardCore::netif>(cls, "netif");
    board_attribute<&BoardCore::netif_ip>(cls, "netif_ip");
    board_attribute<&BoardCore::dst>(cls, "dst");
    board_attribute<&BoardCore::port>(cls, "port");
    // The transport is exposed both as _sock here and through get_sock(); the underscore name is
    // also assignable.
    board_attribute<&BoardCore::sock>(cls, "_sock");
}
