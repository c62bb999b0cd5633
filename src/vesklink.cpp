// VeskLink: the user-facing driver of one DC bias board.
//
// It obtains the board's logger (named after the host), builds the board
// protocol object in `handle` (veskboard; veskboard_first when the
// installation's generation is "v6", the first board being closed before), and
// forwards every call to it by name with the arguments unchanged. `open` tests
// the link with up to `retry` readbacks and closes the driver when none is
// answered.
#include <tarn/py/py.hpp>
#include <tarn/py/readback_open.hpp>

#include <memory>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

struct VeskLink {
    pb::object host, logger, handle;
};

pb::object option(const pb::dict& kw, const char* name, pb::object fallback) {
    PyObject* v = PyDict_GetItemString(kw.ptr(), name);
    return v ? pb::reinterpret_borrow<pb::object>(v) : fallback;
}

VeskLink* make_link(pb::handle host, const pb::kwargs& options) {
    auto link = std::make_unique<VeskLink>();
    link->host = pb::reinterpret_borrow<pb::object>(host);
    pb::object level = option(options, "log_level", pb::str("INFO"));
    pb::object factory = pb::module_::import("src.vesklink").attr("getLogger");
    pb::tuple pair = tpy::unpack(factory(pb::arg("name") = host, pb::arg("log_level") = level), 2);
    link->logger = pair[1];
    tpy::check_logger_pair(pair[0], link->logger, tpy::str(host));

    pb::dict kw = pb::reinterpret_steal<pb::dict>(PyDict_Copy(options.ptr()));
    kw["logger"] = link->logger;
    pb::object board = pb::module_::import("src.vesk.veskboard").attr("veskboard")(host, **kw);
    pb::object version = pb::getattr(board, "version", pb::none());
    if (PyUnicode_Check(version.ptr()) && tpy::str(version) == "v6") {
        board.attr("close")();
        board = pb::object();
        board = pb::module_::import("src.vesk.veskboard_first").attr("veskboard_first")(host, **kw);
    }
    link->handle = board;
    return link.release();
}

void close_link(VeskLink& l) {
    l.handle.attr("close")();
    tpy::log(l.logger, "info", "设备[" + tpy::str(l.host) + "]关闭");
}

// A silent board: the driver's own close (its "设备[{host}]关闭" line), then ConnectionError.
void open_link(pb::object self, pb::handle try_readback, pb::handle retry) {
    auto& l = self.cast<VeskLink&>();
    tpy::open_with_readback(l.handle, l.logger, try_readback, retry, [&] { self.attr("close")(); });
}

// handle.<name>(*args, **kwargs), the result dropped or returned.
pb::object forward(VeskLink& l, const char* name, const pb::args& args, const pb::kwargs& kwargs) {
    return l.handle.attr(name)(*args, **kwargs);
}

}  // namespace

PYBIND11_MODULE(vesklink, m) {
    m.doc() = "DC bias driver: one board by host name, calls forwarded to its board protocol object";
    pb::module_::import("src.vesk.veskboard");
    pb::module_::import("src.vesk.veskboard_first");
    m.attr("getLogger") = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");

    pb::class_<VeskLink> cls(m, "VeskLink", pb::dynamic_attr(),
                             "VeskLink(host, **options): a DC bias board of either generation.\n\n"
                             "Options travel to the board (netif, netif_ip, timeout, log_level, ...); `logger`\n"
                             "is replaced by the driver's logger named after the host (level log_level, \"INFO\").");
    cls.def(pb::init(&make_link), pb::arg("host"))
        .def_property(
            "host", [](const VeskLink& l) { return l.host; }, [](VeskLink& l, pb::object v) { l.host = std::move(v); })
        .def_property(
            "logger", [](const VeskLink& l) { return l.logger; },
            [](VeskLink& l, pb::object v) { l.logger = std::move(v); })
        .def_property(
            "handle", [](const VeskLink& l) { return l.handle; },
            [](VeskLink& l, pb::object v) { l.handle = std::move(v); })
        .def("open", &open_link, pb::arg("try_readback") = true, pb::arg("retry") = 3,
             "Test the link with up to `retry` readbacks; ConnectionError (after close) when none is answered.")
        .def("close", &close_link, "Close the board's transport.")
        .def(
            "readback", [](VeskLink& l) { return l.handle.attr("readback")(); },
            "The board's readback record, or None.")
        .def(
            "setOutput",
            [](VeskLink& l, pb::handle ch, pb::handle output) { l.handle.attr("setOutput")(ch, output); },
            pb::arg("channel"), pb::arg("output") = true)
        .def(
            "setBias", [](VeskLink& l, pb::handle ch, pb::handle bias) { l.handle.attr("setBias")(ch, bias); },
            pb::arg("channel"), pb::arg("bias") = 0.0)
        .def(
            "setDynamicBias",
            [](VeskLink& l, const pb::args& args, const pb::kwargs& kwargs) {
                // (channel, biases=(), timeLens=(), *more, **more): the board takes what it takes
                pb::tuple a = args;
                if (pb::len(a) == 0 && !kwargs.contains("channel"))
                    tpy::raise(PyExc_TypeError, "setDynamicBias() missing 1 required positional argument: 'channel'");
                forward(l, "setDynamicBias", args, kwargs);
            })
        .def(
            "setRunMode", [](VeskLink& l, pb::handle ch, pb::handle mode) { l.handle.attr("setRunMode")(ch, mode); },
            pb::arg("channel"), pb::arg("mode"))
        .def(
            "play", [](VeskLink& l) { l.handle.attr("play")(); }, "Send what the board's editor holds.")
        .def(
            "reset", [](VeskLink& l) { l.handle.attr("reset")(); }, "Send the board's reset command.");
}
