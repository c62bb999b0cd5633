/*
 * Builds and drives one board's Python transport. bindServices must run first: it keeps
 * configuration query callables, a logger factory, a MAC converter and the logging module in
 * file-level storage for the process's lifetime, and the constructor refuses to run until it has.
 * The constructor reads the board's version, channel count, sample rate, delay and socket type
 * from the configuration, then picks a logger. It then builds a DatagramPort, ManagerPort or
 * npcapport, chosen by version first and socket type second. The send, receive and close methods
 * forward to that transport, and Python errors surface as error_already_set.
 */
#include "tarn/boardcore.hpp"

#include <string>

#include "tarn/py.hpp"

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace tarn {

namespace {

// Bound by the boardcore module at load; never released (process lifetime).
struct Services {
    // The boardcore module itself. The constructor reads the RFSOC_BASE or LEGECY_BASE constant
    // from it, and tests it for null to know bindServices ran.
    PyObject* module = nullptr;
    PyObject* QueryTarnVersion = nullptr;
    PyObject* QueryHostChannels = nullptr;
    PyObject* QueryHostSamplerate = nullptr;
    PyObject* QueryHostDelay = nullptr;
    PyObject* QueryHostSocketType = nullptr;
    PyObject* QueryHostMac = nullptr;
    PyObject* QueryHostIp = nullptr;
    PyObject* QueryHostPort = nullptr;
    PyObject* QueryHostNetIface = nullptr;
    PyObject* QueryHostNetIfaceIP = nullptr;
    PyObject* GetNetif = nullptr;
    PyObject* GetNetifIP = nullptr;
    PyObject* getLogger = nullptr;
    PyObject* Mac2Byte = nullptr;
    PyObject* logging = nullptr;
};
Services S;

// Borrows the stored pointer, so calling consumes none of the kept references.
pb::object call(PyObject* fn) { return pb::reinterpret_borrow<pb::object>(fn)(); }
pb::object call(PyObject* fn, pb::handle a) { return pb::reinterpret_borrow<pb::object>(fn)(a); }

// Exact, case-sensitive text comparison; anything that is not text matches nothing.
bool text_is(pb::handle h, std::string_view want) {
    // A null handle or a non-str value never matches, so bytes such as b"v5" do not count as "v5".
    if (!h || !PyUnicode_Check(h.ptr())) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    // Text that cannot be encoded to UTF-8 clears the Python error and counts as no match instead
    // of raising.
    if (!s) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(s, static_cast<std::size_t>(n)) == want;
}

// `a or b`
pb::object either(pb::object a, pb::object b) { return tpy::truthy(a) ? a : b; }

// options.get(name), None when absent
pb::object option(const pb::dict& kw, const char* name) {
    // A key holding None is indistinguishable from an absent key.
    PyObject* v = PyDict_GetItemString(kw.ptr(), name);
    return v ? pb::reinterpret_borrow<pb::object>(v) : pb::none();
}

// The options as the transport gets them. `netif` is left out: the transport
// takes the interface as its second argument, and the option (the fallback
// when the configuration names none) would otherwise be given twice.
pb::dict transport_options(const pb::dict& kw) {
    pb::dict out = pb::reinterpret_steal<pb::dict>(PyDict_Copy(kw.ptr()));
    if (!out) throw pb::error_already_set();
    // Deleting an absent key sets KeyError, which is cleared so that absence is harmless.
    if (PyDict_DelItemString(out.ptr(), "netif") < 0) PyErr_Clear();
    return out;
}

pb::object transport_class(const char* module, const char* name) {
    return pb::module_::import(module).attr(name);
}

}  // namespace

void BoardCore::bindServices(pb::handle module, pb::handle config, pb::handle get_logger, pb::handle mac2byte,
                             pb::handle logging) {
    // Each attribute is fetched from config and its reference released into S, where it is kept
    // for the process's lifetime.
    auto bind = [&](const char* name) { return pb::object(config.attr(name)).release().ptr(); };
    S.module = module.inc_ref().ptr();
    S.QueryTarnVersion = bind("QueryTarnVersion");
    S.QueryHostChannels = bind("QueryHostChannels");
    S.QueryHostSamplerate = bind("QueryHostSamplerate");
    S.QueryHostDelay = bind("QueryHostDelay");
    S.QueryHostSocketType = bind("QueryHostSocketType");
    S.QueryHostMac = bind("QueryHostMac");
    S.QueryHostIp = bind("QueryHostIp");
    S.QueryHostPort = bind("QueryHostPort");
    S.QueryHostNetIface = bind("QueryHostNetIface");
    S.QueryHostNetIfaceIP = bind("QueryHostNetIfaceIP");
    S.GetNetif = bind("GetNetif");
    S.GetNetifIP = bind("GetNetifIP");
    S.getLogger = get_logger.inc_ref().ptr();
    S.Mac2Byte = mac2byte.inc_ref().ptr();
    S.logging = logging.inc_ref().ptr();
}

BoardCore::BoardCore(pb::handle host_arg, const pb::dict& options) {
    if (!S.module) tpy::raise(PyExc_RuntimeError, "src.infrastructure.boardcore is not loaded");
    // The options travel on to the transport; the caller's mapping stays as it was.
    pb::dict kw = pb::reinterpret_steal<pb::dict>(PyDict_Copy(options.ptr()));
    if (!kw) throw pb::error_already_set();

    host = pb::reinterpret_borrow<pb::object>(host_arg);
    const std::string host_text = tpy::str(host);
    // The version is queried without the host, unlike the per-host settings below.
    version = call(S.QueryTarnVersion);

    // Generation defaults; a configured 0 counts as not configured.
    const bool rfsoc = text_is(version, "v5");
    pb::module_ self_module = pb::reinterpret_borrow<pb::module_>(S.module);
    // either replaces a configured None or 0 with the generation default, e.g. 8 channels when the
    // version is "v5".
    n_channels = either(call(S.QueryHostChannels, host), pb::int_(rfsoc ? 8 : 4));
    srate = either(call(S.QueryHostSamplerate, host), pb::float_(rfsoc ? 6.08e9 : 2e9));
    pb::object base = self_module.attr(rfsoc ? "RFSOC_BASE" : "LEGECY_BASE");
    // True division, so an integer base still gives a float period: for example, a base of 8 over
    // a rate of 2e9 gives 4e-9.
    PyObject* period = PyNumber_TrueDivide(base.ptr(), srate.ptr());
    if (!period) throw pb::error_already_set();
    clock = pb::reinterpret_steal<pb::object>(period);

    // Logger: the one given, else one named after the host (shared by name).
    pb::object lg = option(kw, "logger");
    if (lg.is_none()) {
        // A log_level key that is present is passed as it stands, even when it is None.
        pb::object level = kw.contains("log_level") ? pb::object(kw["log_level"]) : pb::str("ERROR");
        pb::tuple pair = tpy::unpack(pb::reinterpret_borrow<pb::object>(S.getLogger)(
                                         pb::arg("name") = host, pb::arg("log_level") = level),
                                     2);
        lg = pair[1];
        // A false first item means the named logger already existed. With handlers it is reused
        // after a warning; without handlers the constructor raises ValueError.
        if (!tpy::truthy(pair[0])) {
            if (tpy::truthy(lg.attr("handlers")))
                tpy::log(lg, "warning", "Logger for " + host_text + " already exists");
            else
                tpy::raise(PyExc_ValueError, "Problem creating logger for " + host_text);
        }
        // Written into the copy, so transport_options forwards it to ManagerPort or npcapport.
        kw["logger"] = lg;  // the transport logs to the board logger
    }
    logger = lg;

    delay = call(S.QueryHostDelay, host);
    // Only None becomes 0. Other false values are kept, unlike the either defaults above.
    if (delay.is_none()) delay = pb::int_(0);
    socket_type = call(S.QueryHostSocketType, host);

    auto board_mac = [&]() {
        pb::object mac = call(S.QueryHostMac, host);
        if (mac.is_none()) tpy::raise(PyExc_ValueError, "无法识别的设备名：" + host_text);
        return mac;
    };
    // The configured value wins, then the keyword option. Only None counts as missing, so a false
    // but non-None value is accepted.
    auto or_option = [&](pb::object value, const char* name, const char* missing) {
        if (value.is_none()) value = option(kw, name);
        if (value.is_none()) tpy::raise(PyExc_ValueError, missing);
        return value;
    };
    const char* kNoNetif = "需要配置网络接口mac地址";
    const char* kNoNetifIp = "需要配置本地网络接口ip地址";

    // Version v9 is tested before the socket type, so a v9 board gets a DatagramPort whatever its
    // socket type is.
    if (text_is(version, "v9")) {
        host_mac = board_mac();
        src_mac_v9 = call(S.Mac2Byte, host_mac);
        netif = or_option(call(S.GetNetif), "netif", kNoNetif);
        netif_ip = or_option(call(S.GetNetifIP), "netif_ip", kNoNetifIp);
        dst = call(S.QueryHostIp, host);
        port = call(S.QueryHostPort, host);
        // The keyword options are not forwarded to the datagram transport.
        sock = transport_class("src.infrastructure.datagramport", "DatagramPort")(dst, port, netif_ip);
    } else if (text_is(socket_type, "datagramport")) {
        // v7 takes the interface IP configured for this host; other versions take the global
        // GetNetifIP.
        netif_ip = or_option(text_is(version, "v7") ? call(S.QueryHostNetIfaceIP, host) : call(S.GetNetifIP),
                             "netif_ip", kNoNetifIp);
        dst = call(S.QueryHostIp, host);
        port = call(S.QueryHostPort, host);
        sock = transport_class("src.infrastructure.datagramport", "DatagramPort")(dst, port, netif_ip);
    } else if (text_is(socket_type, "managerport")) {
        // This branch leaves host_mac unset.
        dst = call(S.Mac2Byte, board_mac());
        netif = or_option(call(S.GetNetif), "netif", kNoNetif);
        pb::object cls = transport_class("src.infrastructure.managerport", "ManagerPort");
        sock = cls(dst, netif, **transport_options(kw));
    } else {
        host_mac = board_mac();
        dst = call(S.Mac2Byte, host_mac);
        // v8 takes the host's interface with no fallback or check. v5 falls back to GetNetif but
        // may still end up false. Other versions fall back to GetNetif, then to the option, and
        // raise if none is set.
        if (text_is(version, "v8")) {
            netif = call(S.QueryHostNetIface, host);
        } else if (text_is(version, "v5")) {
            netif = call(S.QueryHostNetIface, host);
            if (!tpy::truthy(netif)) netif = call(S.GetNetif);
        } else {
            pb::object found = call(S.QueryHostNetIface, host);
            if (!tpy::truthy(found)) found = call(S.GetNetif);
            netif = or_option(found, "netif", kNoNetif);
        }
        pb::object cls = transport_class("src.infrastructure.npcapport", "npcapport");
        // Reproduces Python's duplicate-keyword TypeError, because host_mac is added to the
        // options below.
        if (kw.contains("host_mac")) {
            pb::object name = pb::getattr(cls, "__qualname__", pb::str(cls));
            tpy::raise(PyExc_TypeError,
                       tpy::str(name) + "() got multiple values for keyword argument 'host_mac'");
        }
        pb::dict options_out = transport_options(kw);
        options_out["host_mac"] = host_mac;
        pb::object transport = cls(dst, netif, **options_out);
        try {
            // If run() fails, close is tried and its own error ignored, and the run() error is
            // rethrown. sock is set only after run() succeeds.
            transport.attr("run")();
        } catch (pb::error_already_set&) {
            // Do not leave a half-started capture handler behind; the run()
            // failure stays the one reported.
            try {
                transport.attr("close")();
            } catch (pb::error_already_set&) {
            }
            throw;
        }
        sock = transport;
    }
}

BoardCore::~BoardCore() = default;

void BoardCore::send(pb::handle payload, const pb::tuple& args, const pb::dict& kwargs) {
    // Only exact bytes pass: bytearray and bytes subclasses are rejected.
    if (!tpy::is_exact_bytes(payload)) tpy::raise(PyExc_TypeError, "payload需要为bytes类型");
    try {
        // Puts the payload first, followed by the caller's extra positional arguments.
        pb::tuple all(PyTuple_GET_SIZE(args.ptr()) + 1);
        all[0] = payload;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) all[i + 1] = args[i];
        sock.attr("send")(*all, **kwargs);
    } catch (pb::error_already_set& e) {
        // An ordinary send failure is logged to the board logger and swallowed, so the caller sees
        // no error.
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt, SystemExit
        tpy::log(logger, "error",
                 "Send packet to board-" + tpy::str(host) + " failed, because of " + tpy::str(e.value()));
    }
}

void BoardCore::send(pb::handle payload) { send(payload, pb::tuple(), pb::dict()); }

// Unlike send, passes no extra arguments and lets every transport error propagate.
void BoardCore::blindsend(pb::handle payload) {
    if (!tpy::is_exact_bytes(payload)) tpy::raise(PyExc_TypeError, "payload需要为bytes类型");
    sock.attr("send")(payload);
}

pb::object BoardCore::recv(pb::handle type_len, pb::handle timeout) {
    return sock.attr("recv_by_type")(type_len, timeout);
}

pb::tuple BoardCore::recv_batch(pb::handle type_len, pb::handle batch_size, pb::handle timeout) {
    // The transport's result must unpack into exactly two items.
    return tpy::unpack(sock.attr("recv_batch_by_type")(type_len, batch_size, timeout), 2);
}

pb::tuple BoardCore::recv_send_up(pb::handle payload, pb::handle type_len, pb::handle batch_size,
                                  pb::handle timeout, pb::handle total) {
    // Every argument is passed by keyword to the transport's recv_send.
    return tpy::unpack(sock.attr("recv_send")(pb::arg("payload") = payload, pb::arg("type_len") = type_len,
                                              pb::arg("batch_size") = batch_size, pb::arg("timeout") = timeout,
                                              pb::arg("total") = total),
                       2);
}

void BoardCore::close() { sock.attr("close")(); }

void BoardCore::exitTransport(pb::handle exc_type, pb::handle exc_val, pb::handle exc_tb) {
    // Whatever the transport's __exit__ returns is discarded here.
    sock.attr("__exit__")(exc_type, exc_val, exc_tb);
}

bool BoardCore::setLogLevel(pb::handle log_level) {
    if (!PyUnicode_Check(log_level.ptr())) {
        // A non-text value lacking upper raises AttributeError first. Any other non-text value
        // gets a TypeError naming its type.
        pb::getattr(log_level, "upper");  // AttributeError for a value without it
        tpy::raise(PyExc_TypeError, "Invalid Log Level: the level must be text, not " +
                                        pb::str(pb::type::handle_of(log_level).attr("__name__")).cast<std::string>());
    }
    pb::object name = log_level.attr("upper")();
    // Looks up the upper-cased name in the logging module's name-to-number map: for example,
    // "debug" becomes "DEBUG" and maps to 10.
    pb::object levels = pb::reinterpret_borrow<pb::object>(S.logging).attr("getLevelNamesMapping")();
    pb::object level = levels.attr("get")(name);
    // An unknown name comes back as None and is rejected. bool is refused because it is an int
    // subclass.
    if (!PyLong_Check(level.ptr()) || PyBool_Check(level.ptr()))
        tpy::raise(PyExc_ValueError, "Invalid Log Level: " + tpy::str(log_level));
    logger.attr("setLevel")(level);
    tpy::log(logger, "info", "Log level successfully updated to: " + tpy::str(name));
    // The result is true whenever no exception was raised.
    return true;
}

}  // namespace tarn
