// LVeskLink: a property-style driver of one current DC bias board.
//
// Per channel (1..8) it keeps "Waveform", "Amplitude", "Offset" and "Output";
// only "Offset" (the channel's static level, clamped to +-max_v) and "Output"
// reach the board, each write playing twice (inside the board's setter and
// once more). Channels outside 1..8 raise IndexError before anything is
// stored or sent; an offset that is not finite (NaN, +-inf) raises
// ValueError before anything is stored or sent.
#include <tarn/py/py.hpp>
#include <tarn/py/readback_open.hpp>

#include <cmath>
#include <memory>
#include <optional>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

// Channel count. Valid channel numbers run from 1 to this value and map to list slots 0 to this
// value minus 1 through entry().
constexpr long long kChannels = 8;

struct LVeskLink {
    // The four per-channel lists each hold kChannels items and are indexed by entry(). The offsets
    // list holds the value after clamping, not the value the caller passed.
    pb::object host, logger, handle, srate, max_v, waves, amplitudes, offsets, outputs;
};

// Appends the same object v to every slot. Writes later replace a slot rather than change the
// shared object.
pb::list filled(pb::object v) {
    pb::list l;
    for (long long i = 0; i < kChannels; ++i) l.append(v);
    return l;
}

// The struct stays under unique_ptr until the end, so any failing import or constructor call frees
// it. On success the raw pointer is released to pybind11, which then owns the instance.
LVeskLink* make_link(pb::handle host, const pb::kwargs& options) {
    auto link = std::make_unique<LVeskLink>();
    link->host = pb::reinterpret_borrow<pb::object>(host);
    // Borrowed lookup that needs no Python error handling. A missing log_level falls back to
    // "INFO".
    PyObject* lv = PyDict_GetItemString(options.ptr(), "log_level");
    pb::object level = lv ? pb::reinterpret_borrow<pb::object>(lv) : pb::str("INFO");
    pb::object factory = pb::module_::import("src.slowvesklink").attr("getLogger");
    // The factory's result must unpack to exactly two items. The second item becomes the driver's
    // logger.
    pb::tuple pair = tpy::unpack(factory(pb::arg("name") = host, pb::arg("log_level") = level), 2);
    link->logger = pair[1];
    tpy::check_logger_pair(pair[0], link->logger, tpy::str(host));
    // A copy, so adding "logger" leaves the caller's kwargs unchanged. Every option, log_level
    // included, is passed on to the board constructor.
    pb::dict kw = tpy::dict_copy(options);
    kw["logger"] = link->logger;
    link->handle = pb::module_::import("src.vesk.veskboard").attr("veskboard")(host, **kw);
    link->srate = pb::float_(2e9);
    // The initial values below are only stored; nothing is sent to the board while the link is
    // built.
    link->max_v = pb::int_(5);
    link->waves = filled(pb::none());
    link->amplitudes = filled(pb::int_(5));
    link->offsets = filled(pb::int_(0));
    link->outputs = filled(pb::bool_(true));
    return link.release();
}

// Entry index of channel `ch` (1..8), with a list's errors for anything else.
pb::int_ entry(pb::handle ch) {
    // Exact ints, including bool (True selects channel 1), are taken as they are. Any other type
    // must offer __index__ or a TypeError is raised.
    auto idx = PyLong_Check(ch.ptr()) ? std::optional<pb::int_>(pb::reinterpret_borrow<pb::int_>(ch))
                                      : tpy::as_index(ch);
    if (!idx)
        tpy::raise(PyExc_TypeError,
                   std::string("list indices must be integers or slices, not ") + Py_TYPE(ch.ptr())->tp_name);
    auto v = tpy::to_i64(*idx);
    // Values that do not fit in 64 bits raise the same IndexError. For example, ch=8 gives slot 7,
    // while ch=0 and ch=9 are refused.
    if (!v || *v < 1 || *v > kChannels) tpy::raise(PyExc_IndexError, "list index out of range");
    return pb::int_(*v - 1);
}

// Reads max_v from the instance at call time and compares through Python's rich comparison, so any
// comparison error propagates. With max_v=5: 7 gives 5, -6 gives -5, and 3 is returned unchanged.
pb::object offset_check(pb::object self, pb::handle value) {
    pb::object max_v = self.attr("max_v");
    pb::object neg = max_v.attr("__neg__")();
    int below = PyObject_RichCompareBool(value.ptr(), neg.ptr(), Py_LT);
    if (below < 0) throw pb::error_already_set();
    if (below) return neg;
    int above = PyObject_RichCompareBool(value.ptr(), max_v.ptr(), Py_GT);
    if (above < 0) throw pb::error_already_set();
    if (above) return max_v;
    return pb::reinterpret_borrow<pb::object>(value);
}

// Waveform and amplitude are only recorded here; neither reaches the board.
void set_waver(LVeskLink& l, pb::handle wave, pb::handle ch) { l.waves[entry(ch)] = wave; }
void set_amplitude(LVeskLink& l, pb::handle value, pb::handle ch) { l.amplitudes[entry(ch)] = value; }

// A level that is not finite is refused, as the editors refuse it: the clamp
// would make an infinite offset full scale (+-max_v).
void refuse_not_finite(pb::handle value) {
    // Strings, bytes and anything without a float conversion pass through unchecked and are left
    // to the clamp's comparisons.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return;
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    if (std::isnan(v)) tpy::raise(PyExc_ValueError, "offset " + tpy::str(value) + " is not a number");
    if (std::isinf(v))
        tpy::raise(PyExc_ValueError, "offset " + tpy::str(value) + " V is not a finite level");
}

void set_offset(pb::object self, pb::handle value, pb::handle ch) {
    // Checked before the clamp because NaN compares false both ways and would pass through
    // offset_check unchanged.
    refuse_not_finite(value);
    // Called through the attribute so an override applies. Its result is checked again on the next
    // line.
    pb::object offset = self.attr("offset_check")(value);
    refuse_not_finite(offset);
    auto& l = self.cast<LVeskLink&>();
    // entry() runs before the store and the board call, so a bad channel changes nothing. A
    // non-finite offset is still reported before a bad channel is.
    l.offsets[entry(ch)] = offset;
    // The board receives the caller's 1-based channel, not the list slot.
    l.handle.attr("setBias")(ch, offset);
    self.attr("play")();
}

void set_output(pb::object self, pb::handle value, pb::handle ch) {
    auto& l = self.cast<LVeskLink&>();
    // The value is stored as given, with no type check.
    l.outputs[entry(ch)] = value;
    l.handle.attr("setOutput")(ch, value);
    self.attr("play")();
}

pb::object channel_option(const pb::kwargs& options) {
    PyObject* v = PyDict_GetItemString(options.ptr(), "ch");
    // A missing "ch" option selects channel 1.
    return v ? pb::reinterpret_borrow<pb::object>(v) : pb::int_(1);
}

bool is(pb::handle name, const char* text) {
    // Only str names can match. Bytes or other types never select a property.
    return PyUnicode_Check(name.ptr()) && tpy::str(name) == text;
}

}  // namespace

PYBIND11_MODULE(slowvesklink, m) {
    m.doc() = "Property-style DC bias driver: Waveform, Amplitude, Offset, Output per channel";
    pb::module_::import("src.vesk.veskboard");
    m.attr("getLogger") = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");

    pb::class_<LVeskLink> cls(m, "LVeskLink", pb::dynamic_attr(),
                              "LVeskLink(host, **options): a current DC bias board through named properties.");
    cls.attr("TOTAL_CHANNEL") = kChannels;
    cls.attr("MAX_AMP") = 690;
    cls.attr("SRATE") = 2e9;
    // Construction goes through make_link, whose returned pointer pybind11 adopts.
    cls.def(pb::init(&make_link), pb::arg("host"));
    tpy::def_fields(cls, {{"host", &LVeskLink::host},
                          {"logger", &LVeskLink::logger},
                          {"handle", &LVeskLink::handle},
                          {"srate", &LVeskLink::srate},
                          {"max_v", &LVeskLink::max_v},
                          {"waves", &LVeskLink::waves},
                          {"amplitudes", &LVeskLink::amplitudes},
                          {"offsets", &LVeskLink::offsets},
                          {"outputs", &LVeskLink::outputs}});
    cls.def(
           "open",
           [](pb::object self, pb::handle try_readback) {
               auto& l = self.cast<LVeskLink&>();
               // a single readback; a silent board closes the driver (two reset packets)
               if (tpy::open_and_readback(l.handle, l.logger, try_readback, [] { return 1LL; }) ==
                   tpy::Readback::silent)
                   tpy::refuse_connection([&] { self.attr("close")(); });
               // Switches off channels 1 to 8 on the board, then one play applies them all before
               // the reset packet.
               for (long long ch = 1; ch <= kChannels; ++ch) l.handle.attr("setOutput")(ch, false);
               l.handle.attr("play")();
               l.handle.attr("resetVesk")();
           },
           pb::arg("try_readback") = true, "Link test (one readback), every output off, one reset packet.")
        .def(
            "close",
            [](LVeskLink& l) {
                if (!tpy::board_closed(l.handle)) {  // closing again sends nothing
                    l.handle.attr("reset")();
                    l.handle.attr("resetVesk")();
                }
                // The transport close is requested every time, including on a board that is
                // already closed.
                l.handle.attr("close")();
            },
            "Two reset packets, then the transport is closed (a closed board: nothing more).")
        .def(
            "write",
            [](pb::object self, pb::handle name, pb::handle value, const pb::kwargs& options) {
                // The channel is read once and is not validated until a setter runs.
                pb::object ch = channel_option(options);
                for (const char* n : {"Waveform", "Amplitude", "Offset", "Output"}) {
                    // A name matching none of the four is ignored without error, and nothing is
                    // sent.
                    if (!is(name, n)) continue;
                    const std::string setter = std::string(n) == "Waveform"    ? "set_waver"
                                               : std::string(n) == "Amplitude" ? "set_amplitude"
                                               : std::string(n) == "Offset"    ? "set_offset"
                                                                               : "set_output";
                    // Dispatching by attribute lets overrides apply. For example, write("Offset",
                    // 7, ch=2) calls set_offset(7, 2), which stores 5 in slot 1, sends setBias(2,
                    // 5) and plays.
                    self.attr(setter.c_str())(value, ch);
                    return;
                }
            },
            pb::arg("name"), pb::arg("value"), "Write a property of channel `ch` (option, default 1).")
        .def(
            "read",
            [](LVeskLink& l, pb::handle name, const pb::kwargs& options) -> pb::object {
                pb::object ch = channel_option(options);
                // Returns the stored values, not board readings. A bad channel raises only when
                // the name matches one of the four properties.
                if (is(name, "Waveform")) return l.waves[entry(ch)];
                if (is(name, "Amplitude")) return l.amplitudes[entry(ch)];
                if (is(name, "Offset")) return l.offsets[entry(ch)];
                if (is(name, "Output")) return l.outputs[entry(ch)];
                return pb::none();
            },
            pb::arg("name"), "Read a property of channel `ch` (option, default 1); None for other names.")
        .def("set_waver", &set_waver, pb::arg("wave"), pb::arg("ch"))
        .def("set_amplitude", &set_amplitude, pb::arg("value"), pb::arg("ch"))
        .def("set_offset", &set_offset, pb::arg("value"), pb::arg("ch"))
        .def("set_output", &set_output, pb::arg("value"), pb::arg("ch"))
        .def(
            "play", [](LVeskLink& l) { l.handle.attr("play")(); }, "The board plays.")
        .def("offset_check", &offset_check, pb::arg("value"), "The offset clamped to -max_v..max_v.");
}
