// BurstLink: the user-facing driver of the four-channel AWG board, and the
// channel check that guards its per-channel operations.
//
// The driver is built from options alone; connect(host) builds the awgboard
// in `handle`. Per-channel state lives in ordinary instance attributes (real
// lists: `waves`, `srmaers`, `delays`, `run_counts`, `run_modes`), read and
// written at call time. Channels are 1..TOTAL_CHANNEL here and 0..3 towards
// the board.
//
// What the driver guarantees:
//   - build, check, commit, send: write_wave and setTriggerDelays build the
//     SRAM image and, when it will be sent, the instruction list; check them
//     (image fits one upload, list fits the entry memory, samples and delays
//     finite, delays not negative, no empty segment); only then store
//     waves/srmaers/delays together and send the image, then the list. A
//     refused call changes nothing and sends nothing;
//   - an operation that would send needs a successful connect: before it,
//     after a refused one or after disconnect it raises ConnectionError;
//   - connect never leaves an open board behind: the board it held is closed
//     before a new one is built, and a new one is closed when open or a
//     readback raises or no readback is answered;
//   - the board gets plain int channels, all converted before the first send.
// Arithmetic (scaling, offset codes, idle plan) lives in tarn/burstlink.hpp.
#include <tarn/awg_upload.hpp>
#include <tarn/burstlink.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/readback_open.hpp>
#include <tarn/py/wave_py.hpp>
#include <tarn/sram.hpp>

#include <pybind11/numpy.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace tb = tarn::burst;
namespace wv = tarn::wave;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "src.burstlink";
constexpr double kDefaultFactor = 2.355072463768116e-05;

// A name this module bound when it loaded (so tests and users may replace it).
constexpr tpy::Globals global{kModule};

struct NumpyTypes {
    pb::object ndarray, int32, uint32;
};
NumpyTypes* g_np = nullptr;

pb::object numpy() { return pb::module_::import("numpy"); }

using tpy::compare;

bool is_type(pb::handle h, const pb::object& type) { return Py_TYPE(h.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()); }

// ------------------------------------------------------------ channel check

// A single channel number: exactly int, or a NumPy int32/uint32 element.
bool is_scalar_channel(pb::handle ch) {
    return tpy::is_exact_int(ch) || is_type(ch, g_np->int32) || is_type(ch, g_np->uint32);
}

// A 1-D array of real numbers (the numeric arrays a channel list may be).
bool is_channel_array(pb::handle ch) {
    if (!pb::isinstance(ch, g_np->ndarray)) return false;
    pb::array a = pb::reinterpret_borrow<pb::array>(ch);
    if (a.ndim() != 1) return false;
    const char kind = a.dtype().kind();
    return kind == 'i' || kind == 'u' || kind == 'f';
}

// `1 <= e <= total`, as Python evaluates the chain.
bool in_range(pb::handle e, pb::handle total) {
    return compare(pb::int_(1), e, Py_LE) && compare(e, total, Py_LE);
}

pb::tuple channel_check(pb::handle func_name, pb::handle total_count, pb::handle ch) {
    std::string message = "[" + tpy::str(func_name) + "]: 通道值参数值[" + tpy::str(ch) + "]超出范围[1," +
                          tpy::str(total_count) + "]，跳过过本次设置";
    bool valid;
    if (is_scalar_channel(ch)) {
        valid = in_range(ch, total_count);
    } else if (PyList_Check(ch.ptr()) || is_channel_array(ch)) {
        valid = true;
        for (pb::handle e : ch)  // every element is compared
            if (!in_range(e, total_count)) valid = false;
    } else {
        valid = false;
        message = "[" + tpy::str(func_name) + "]: 通道参数类型[" + tpy::type_str(ch) + "]异常，跳过本次设置";
    }
    return pb::make_tuple(pb::bool_(valid), tpy::text(message));
}

// The operation a channel guard wraps, with the position of its channel.
struct ChannelGuard {
    pb::object func;
    Py_ssize_t arg_index = 1;
};

pb::object guard_call(pb::object self, const pb::args& args, const pb::kwargs& kwargs) {
    auto& g = self.cast<ChannelGuard&>();
    pb::object name = pb::getattr(self, "__name__", pb::getattr(g.func, "__name__", pb::str("?")));
    if (static_cast<Py_ssize_t>(args.size()) <= g.arg_index) {
        if (kwargs.size())
            tpy::raise(PyExc_TypeError, tpy::str(name) + "() takes the channel by position (argument " +
                                            std::to_string(g.arg_index) + ", the driver being 0), not by keyword");
        tpy::raise(PyExc_TypeError, tpy::str(name) + "() missing its channel (argument " +
                                        std::to_string(g.arg_index) + ", the driver being 0)");
    }
    pb::object driver = args[0];
    pb::object ch = args[static_cast<std::size_t>(g.arg_index)];
    pb::object logger = driver.attr("logger");
    pb::tuple result = channel_check(name, driver.attr("TOTAL_CHANNEL"), ch);
    if (!tpy::truthy(result[0])) {
        logger.attr("info")(result[1]);
        return pb::none();
    }
    g.func(*args, **kwargs);
    return pb::none();
}

pb::object* g_guard_type = nullptr;

pb::object make_guard(pb::object func, Py_ssize_t arg_index) {
    pb::object guard = (*g_guard_type)(func, arg_index);
    pb::module_::import("functools").attr("update_wrapper")(guard, func);
    return guard;
}

pb::object channel_check_wrapper(pb::handle arg_index) {
    tpy::require_exact_int(arg_index, "arg_index");
    auto v = tpy::to_i64(arg_index);
    if (!v || *v < 0 || *v > 1000000)
        tpy::raise(PyExc_ValueError, "arg_index must be a position from 0 on, not " + tpy::str(arg_index));
    const Py_ssize_t index = static_cast<Py_ssize_t>(*v);
    return pb::cpp_function([index](pb::object func) { return make_guard(func, index); }, pb::name("wrapper"),
                            pb::arg("func"), "Guard `func` with the channel check.");
}

// --------------------------------------------------------------- the driver

enum class Link { never, connected, refused, disconnected };

struct BurstLinkObj {
    Link state = Link::never;
};

BurstLinkObj& me(pb::handle self) { return self.cast<BurstLinkObj&>(); }

void require_connected(pb::handle self, const char* op) {
    if (me(self).state != Link::connected)
        tpy::raise(PyExc_ConnectionError, std::string(op) +
                                              ": the driver is not connected to a board; call connect(host) first");
}

long long total_channels(pb::handle self) {
    auto n = tpy::as_index(self.attr("TOTAL_CHANNEL"));
    if (!n) tpy::raise(PyExc_TypeError, "TOTAL_CHANNEL must be an integer");
    auto v = tpy::to_i64(*n);
    if (!v || *v < 0 || *v > 1 << 20) tpy::raise(PyExc_ValueError, "TOTAL_CHANNEL out of range");
    return *v;
}

pb::list filled(long long n, pb::object value) {
    pb::list out;
    for (long long i = 0; i < n; ++i) out.append(value);
    return out;
}

void reset_lists(pb::handle self) {
    const long long n = total_channels(self);
    self.attr("waves") = filled(n, pb::none());
    self.attr("srmaers") = filled(n, pb::none());
    self.attr("delays") = filled(n, pb::none());
    self.attr("run_counts") = filled(n, pb::int_(1));
    self.attr("run_modes") = filled(n, pb::int_(2));
}

// A channel number as a plain int (NumPy integers too); TypeError otherwise.
long long channel_number(const char* op, pb::handle ch) {
    std::optional<pb::int_> idx;
    if (!PyBool_Check(ch.ptr())) idx = tpy::as_index(ch);
    if (!idx)
        tpy::raise(PyExc_TypeError, std::string(op) + "(): channel " + tpy::str(ch) +
                                        " is not a whole channel number but " + tpy::type_str(ch));
    auto v = tpy::to_i64(*idx);
    if (!v) tpy::raise(PyExc_ValueError, std::string(op) + "(): channel " + tpy::str(ch) + " out of range");
    return *v;
}

// The one channel of a single-channel operation (it passed the check).
long long single_channel(const char* op, pb::handle ch) {
    if (!is_scalar_channel(ch))
        tpy::raise(PyExc_TypeError, std::string(op) + "() takes one channel number, not " + tpy::type_str(ch));
    return channel_number(op, ch);
}

// Every channel of a channel list, converted before anything is sent.
std::vector<long long> channel_list(const char* op, pb::handle channels) {
    if (!PyList_Check(channels.ptr()) && !pb::isinstance(channels, g_np->ndarray))
        tpy::raise(PyExc_TypeError, std::string(op) + "() takes a list of channel numbers, not " +
                                        tpy::type_str(channels));
    std::vector<long long> out;
    for (pb::handle c : channels) out.push_back(channel_number(op, c));
    return out;
}

double factor_of(pb::handle self) {
    double f = tpy::to_double(self.attr("amp_trans_factor"));
    if (!std::isfinite(f))
        tpy::raise(PyExc_ValueError, "amp_trans_factor must be a finite number, not " + tpy::str(pb::float_(f)));
    return f;
}

pb::object item(pb::handle list, long long i) { return list[pb::int_(i)]; }
void set_item(pb::handle list, long long i, pb::handle value) {
    if (PyObject_SetItem(list.ptr(), pb::int_(i).ptr(), value.ptr()) != 0) throw pb::error_already_set();
}

std::string channel_text(long long c) { return "channel " + std::to_string(c); }

// ------------------------------------------------------------ construction

void init(pb::detail::value_and_holder& v_h, const pb::args& args, const pb::kwargs& kwargs) {
    pb::handle self(reinterpret_cast<PyObject*>(v_h.inst));
    pb::dict options;
    for (auto kv : kwargs) options[kv.first] = kv.second;
    pb::object factor;
    if (args.size() > 0) {
        if (options.contains("amp_trans_factor"))
            tpy::raise(PyExc_TypeError, "BurstLink() got multiple values for argument 'amp_trans_factor'");
        factor = args[0];
    } else if (options.contains("amp_trans_factor")) {
        factor = options["amp_trans_factor"];
        PyDict_DelItemString(options.ptr(), "amp_trans_factor");
    } else {
        factor = pb::float_(kDefaultFactor);
    }
    if (!PyFloat_Check(factor.ptr()) && !PyLong_Check(factor.ptr()))
        tpy::raise(PyExc_TypeError, "amp_trans_factor must be a number, not " + tpy::type_str(factor));
    const double f = tpy::to_double(factor);
    if (!std::isfinite(f))
        tpy::raise(PyExc_ValueError, "amp_trans_factor must be a finite number, not " + tpy::str(factor));
    v_h.value_ptr() = new BurstLinkObj();
    self.attr("amp_trans_factor") = pb::float_(f);
    reset_lists(self);
    self.attr("kwargs") = options;
    pb::object level = options.contains("log_level") ? pb::object(options["log_level"]) : pb::str("INFO");
    self.attr("log_level") = level;
    pb::tuple pair = tpy::unpack(global("getLogger")("name"_a = "temp", "log_level"_a = level), 2);
    self.attr("logger") = pair[1];
}

// -------------------------------------------------------------- connection

void close_quietly(pb::handle board) {
    try {
        board.attr("close")();
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void connect(pb::object self, pb::object host, pb::object try_readback, pb::object retry, const pb::args&) {
    if (!PyUnicode_Check(host.ptr()))
        tpy::raise(PyExc_TypeError, "host must be str, not " + tpy::type_str(host));
    auto& o = me(self);
    self.attr("host") = host;
    pb::tuple pair = tpy::unpack(global("getLogger")("name"_a = host, "log_level"_a = self.attr("log_level")), 2);
    pb::object logger = pair[1];
    self.attr("logger") = logger;
    tpy::check_logger_pair(pair[0], logger, tpy::str(host));
    // `retry` is refused before the board held so far is closed.
    const bool test = tpy::truthy(try_readback);
    const long long attempts = test ? tpy::readback_attempts(retry) : 0;
    pb::object options = self.attr("kwargs");
    options["logger"] = logger;

    // The board held so far is closed before another is built.
    if (o.state == Link::connected) self.attr("handle").attr("close")();
    o.state = Link::refused;  // until the new board has answered
    pb::dict kw(options);
    pb::object board = global("awgboard")(host, **kw);
    self.attr("handle") = board;
    tpy::Readback check;
    try {
        check = tpy::open_and_readback(board, logger, pb::bool_(test), [&] { return attempts; });
    } catch (pb::error_already_set&) {
        // a failed open or request: the new board is not left open behind it
        close_quietly(board);
        throw;
    }
    if (check != tpy::Readback::silent) {
        o.state = Link::connected;
        return;
    }
    // the board object's own close (the driver's disconnect would stop channels)
    tpy::refuse_connection([&] { board.attr("close")(); });
}

void stop_channels(pb::object self, pb::object channels);

void disconnect(pb::object self, const pb::args&) {
    auto& o = me(self);
    if (o.state == Link::disconnected || o.state == Link::refused) return;  // no open board
    require_connected(self, "disconnect");
    pb::list all;
    for (long long c = 1; c <= total_channels(self); ++c) all.append(pb::int_(c));
    self.attr("stop")(all);
    self.attr("handle").attr("close")();
    o.state = Link::disconnected;
}

void write_offset(pb::object self, pb::object offset, pb::object channel);

void initDAC(pb::object self) {
    reset_lists(self);
    const long long n = total_channels(self);
    for (long long i = 0; i < n; ++i) {
        try {
            require_connected(self, "initDAC");
            self.attr("handle").attr("reset")(pb::int_(i));
            self.attr("write_offset")(pb::int_(0), pb::int_(i + 1));
        } catch (pb::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string what = tpy::str(pb::type::handle_of(e.value()).attr("__name__")) + ": " + tpy::str(e.value());
            tpy::log(self.attr("logger"), "error",
                     "[initDAC]: " + channel_text(i + 1) + " not initialised, " + what);
            return;
        }
    }
}

// ----------------------------------------------------------------- offsets

void write_offset(pb::object self, pb::object offset, pb::object channel) {
    require_connected(self, "write_offset");
    const long long c = single_channel("write_offset", channel);
    const double t = tpy::to_double(offset) * factor_of(self);
    if (std::isnan(t)) tpy::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    const long long code = tb::offset_code(t);
    self.attr("handle").attr("updateParameter")(global("parameter").attr("OFFSET"), pb::int_(code),
                                                 pb::int_(c - 1));
}

// ------------------------------------------------------ run modes and counts

// Channel 0 of setRunMode/setCount: every channel.
bool is_all_channels(pb::handle ch) {
    return is_scalar_channel(ch) && compare(ch, pb::int_(0), Py_EQ);
}

void set_per_channel(pb::object self, const char* op, const char* attr, pb::object value, pb::object channel) {
    if (is_all_channels(channel)) {
        self.attr(attr) = filled(total_channels(self), value);
        return;
    }
    pb::tuple result = channel_check(pb::str(op), self.attr("TOTAL_CHANNEL"), channel);
    if (!tpy::truthy(result[0])) {
        self.attr("logger").attr("info")(result[1]);
        return;
    }
    const long long c = single_channel(op, channel);
    set_item(self.attr(attr), c - 1, value);
}

void setRunMode(pb::object self, pb::object mode, pb::object channel) {
    if (compare(mode, pb::int_(5), Py_GT) || compare(mode, pb::int_(0), Py_LT))
        tpy::log(self.attr("logger"), "info", "[setRunMode]-未知模式码: " + tpy::str(mode));
    set_per_channel(self, "setRunMode", "run_modes", mode, channel);
}

void setCount(pb::object self, pb::object n, pb::object channel) {
    if (compare(n, pb::int_(1), Py_LT) || compare(n, pb::int_(65535), Py_GT))
        tpy::log(self.attr("logger"), "info", "[setCount]-运行次数" + tpy::str(n) + "设置异常");
    set_per_channel(self, "setCount", "run_counts", n, channel);
}

// The run register of board channel `ch` from its stored mode and count.
void send_reg(pb::object self, long long ch) {
    pb::object count = item(self.attr("run_counts"), ch);
    pb::object mode = item(self.attr("run_modes"), ch);
    pb::object reg = self.attr("handle").attr("reg");
    pb::int_ channel(ch);
    auto is = [&](long long m) { return compare(mode, pb::int_(m), Py_EQ); };
    if (is(0)) reg("mode"_a = 0, "channel"_a = channel);
    else if (is(1)) reg("mode"_a = 1, "numcycles"_a = count, "channel"_a = channel);
    else if (is(2)) reg("mode"_a = 3, "numcycles"_a = count, "channel"_a = channel);
    else if (is(3)) reg("mode"_a = 1, "numcycles"_a = 0, "channel"_a = channel);
    else if (is(4)) reg("mode"_a = 3, "numcycles"_a = 0, "channel"_a = channel);
    else if (is(5)) reg("mode"_a = 3, "numcycles"_a = 1, "channel"_a = channel);
}

void start_channels(pb::object self, pb::object channels) {
    require_connected(self, "start");
    for (long long c : channel_list("start", channels)) send_reg(self, c - 1);
}

void stop_channels(pb::object self, pb::object channels) {
    require_connected(self, "stop");
    pb::object reg = self.attr("handle").attr("reg");
    for (long long c : channel_list("stop", channels)) reg("mode"_a = 0, "channel"_a = pb::int_(c - 1));
}

// ----------------------------------------------------------- image and list

std::string segment_text(long long c, std::size_t i) {
    return "segment " + std::to_string(i) + " of " + channel_text(c);
}

// Runs `fn` (which must not throw) with the GIL released (the package's
// release, safe for daemon threads at interpreter exit).
template <class F>
void without_gil(F&& fn) {
    tpy::gil_released nogil;
    fn();
}

// The segments of one write_wave: each the caller's samples as a contiguous
// float64 array (a view where it already is one), checked for shape and kind.
std::vector<pb::array> read_segments(pb::handle waves, long long c) {
    std::vector<pb::array> inputs;
    pb::object asarray = numpy().attr("asarray");
    for (pb::handle seg : waves) {
        const std::string where = segment_text(c, inputs.size() + 1);
        pb::array a = pb::reinterpret_steal<pb::array>(asarray(seg).release());
        if (a.ndim() != 1)
            tpy::raise(PyExc_ValueError, where + " must be a one-dimensional array of samples, not " +
                                             std::to_string(a.ndim()) + "-dimensional");
        const char kind = a.dtype().kind();
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
            tpy::raise(PyExc_TypeError, where + " must hold real numbers, not " + tpy::str(a.dtype()));
        if (a.shape(0) == 0) tpy::raise(PyExc_ValueError, where + " is empty");
        auto in = pb::array_t<double, pb::array::c_style | pb::array::forcecast>::ensure(a);
        if (!in) throw pb::error_already_set();
        inputs.push_back(std::move(in));
    }
    return inputs;
}

// What one write_wave converts: per segment the caller's samples, the view
// of the unit image (clamp(x * factor, -1, 1), float64) that the segment's
// Samplecurve holds, and where its words go.
struct Conversion {
    std::vector<pb::array> inputs;
    pb::array block;               // the unit image: one block for every segment
    std::vector<pb::array> units;  // each segment's view into it
    std::vector<tb::Segment> segments;
    double factor = 0;

    std::size_t samples() const {
        std::size_t n = 0;
        for (const auto& s : segments) n += s.n;
        return n;
    }
    // The segment with the first bad sample, once the pass finished, or npos.
    std::size_t first_bad() const {
        for (std::size_t k = 0; k < segments.size(); ++k)
            if (segments[k].bad != tb::npos) return k;
        return tb::npos;
    }
    [[noreturn]] void refuse(long long c, std::size_t k) const {
        const tb::Segment& s = segments[k];
        tpy::raise(PyExc_ValueError, segment_text(c, k + 1) + " holds " + tpy::str(pb::float_(s.in[s.bad])) +
                                         " at index " + std::to_string(s.bad) + ": samples must be finite");
    }
};

Conversion prepare_conversion(std::vector<pb::array> inputs, double factor) {
    Conversion cv;
    cv.factor = factor;
    cv.inputs = std::move(inputs);
    pb::ssize_t total = 0;
    for (const auto& in : cv.inputs) total += in.shape(0);
    // One block for every segment (large NumPy blocks get huge pages, far
    // fewer first-touch faults); each segment's unit array is a view into it.
    cv.block = pb::array_t<double>(total);
    auto* base = static_cast<double*>(cv.block.mutable_data());
    pb::ssize_t at = 0;
    for (const auto& in : cv.inputs) {
        const pb::ssize_t n = in.shape(0);
        cv.units.push_back(pb::array(pb::dtype::of<double>(), {n}, {static_cast<pb::ssize_t>(sizeof(double))},
                                     base + at, cv.block));
        tb::Segment s;
        s.in = static_cast<const double*>(in.data());
        s.unit = base + at;
        s.n = static_cast<std::size_t>(n);
        cv.segments.push_back(s);
        at += n;
    }
    return cv;
}

// ------------------------------------------------- the image in one pass
//
// The image is laid out as Sram.getSramContent lays it out: every segment of
// the image in order, each padded to whole SRAM addresses with its last word,
// then zero bytes to whole packets (with its warning). The segments of this
// call get their words straight from the pass; the blank segments are
// rendered as Sram renders them. The layout is only taken when the image is
// exactly what write_wave built (the package's Sram and ClipSegment, plain
// Samplecurves, this call's arrays at the default amplitude, offset and
// sample form, no marker table); otherwise Sram.getSramContent makes the
// bytes from the unit arrays. The tests hold the two equal.

struct ImageKinds {
    pb::object sram, samplecurve, clipsegment;
};
ImageKinds* g_kinds = nullptr;

struct Layout {
    std::vector<tarn::sram::Segment> parts;   // this call's segments: size 0 (filled by the pass)
    std::vector<wv::pyw::CurvePlan> plans;    // the blank segments' arrays, kept alive
    tb::ImagePlan ours;                       // where this call's segments are, and the size
};

// Samples per SRAM address, as the image computes it; 0 where the image
// would refuse it (its own error comes from the Sram's path).
std::size_t words_per_address(pb::handle sram) {
    const long long v = wv::pyw::samples_per_address(sram);
    return v <= 0 ? 0 : static_cast<std::size_t>(v);
}

// A Samplecurve of this call, as write_wave made it.
bool our_curve(pb::handle waver, const pb::array& unit) {
    return is_type(waver, g_kinds->samplecurve) && pb::object(waver.attr("wave")).is(unit) &&
           tpy::eq(waver.attr("amplitude"), pb::int_(32767)) &&
           tpy::eq(waver.attr("offset"), pb::int_(0)) &&
           tpy::eq(waver.attr("rfsoc_flag"), pb::int_(0)) && waver.attr("marker").is_none() &&
           tpy::eq(waver.attr("len"), pb::int_(unit.shape(0)));
}

std::optional<Layout> lay_out(pb::handle sram, const std::vector<pb::object>& curves, const Conversion& cv) {
    if (!is_type(sram, g_kinds->sram)) return std::nullopt;
    if (tpy::truthy(sram.attr("_marker_settings"))) return std::nullopt;
    const std::size_t wpa = words_per_address(sram);
    if (wpa == 0) return std::nullopt;
    Layout L;
    std::size_t ours = 0;
    std::size_t at = 0;
    for (pb::handle seg : pb::list(sram.attr("wavelist"))) {
        // segments the Sram would not render from their curves: its own path
        if (!wv::pyw::plain_clipsegment(seg, g_kinds->clipsegment, g_kinds->samplecurve)) return std::nullopt;
        pb::object waver = seg.attr("waver");
        tarn::sram::Segment p;
        if (ours < curves.size() && waver.is(curves[ours])) {
            if (!our_curve(waver, cv.units[ours]) || !tpy::eq(seg.attr("cycle"), pb::int_(1)))
                return std::nullopt;
            p.padded = tarn::sram::padded_size(2 * cv.segments[ours].n, wpa);  // p.size 0: the pass fills it
            L.ours.offsets.push_back(at);
            L.ours.padded.push_back(p.padded);
            ++ours;
        } else {
            L.plans.push_back(wv::pyw::plan_curve(waver, seg.attr("cycle"), true));
            p.rendered = true;
            p.curve = L.plans.back().c;
            p.size = L.plans.back().bytes();
            p.padded = tarn::sram::padded_size(p.size, wpa);
        }
        at += p.padded;
        L.parts.push_back(p);
    }
    if (ours != curves.size()) return std::nullopt;
    L.ours.size = at;
    return L;
}

// Where the pass writes this call's words: into the image bytes at the
// places Sram will give the segments (predicted from the lengths: see
// tb::plan_image; Sram.appendBlank's default blank and getSramContent's
// default packet size), or into scratch memory where the image is not the
// package's plain Sram.
struct Target {
    pb::object bytes;  // the image, or None
    std::vector<std::uint8_t> scratch;
    tb::ImagePlan plan;
};

Target aim(pb::handle sram, Conversion& cv) {
    Target t;
    const std::size_t wpa = is_type(sram, g_kinds->sram) ? words_per_address(sram) : 0;
    if (wpa == 0) {
        t.scratch.resize(2 * cv.samples());
        std::size_t at = 0;
        for (auto& s : cv.segments) {
            s.words = t.scratch.data() + at;
            s.padded = 0;
            at += 2 * s.n;
        }
        return t;
    }
    std::vector<std::size_t> samples;
    for (const auto& s : cv.segments) samples.push_back(s.n);
    t.plan = tb::plan_image(samples, wpa);
    const std::size_t size = t.plan.size + tb::packet_fill(t.plan.size);
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) tpy::raise(PyExc_MemoryError, "image too large");
    t.bytes = tpy::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    auto* buf = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(t.bytes.ptr()));
    for (std::size_t k = 0; k < cv.segments.size(); ++k) {
        cv.segments[k].words = buf + t.plan.offsets[k];
        cv.segments[k].padded = t.plan.padded[k];
    }
    return t;
}

// The image's layout once the Sram holds this call's segments, where it is
// the one predicted (the words are then where the pass writes them).
std::optional<Layout> layout_as_aimed(pb::handle sram, const std::vector<pb::object>& curves, const Conversion& cv,
                                      const Target& t) {
    if (!t.bytes) return std::nullopt;
    std::optional<Layout> L = lay_out(sram, curves, cv);
    if (!L || L->ours != t.plan) return std::nullopt;
    return L;
}

// The one pass of write_wave, with the building of the image's objects done
// meanwhile: the pass starts (the last sample of every segment at once: the
// blank segments repeat it), the Sram gets its Samplecurves while the
// workers convert, the blank segments and the zero fill go into the image,
// then the pass is finished. Errors come in the order of a call that
// converts first: a bad sample before anything the building raised. Returns
// the image bytes (Sram.getSramContent's where the layout is not the one
// predicted).
pb::object convert_and_build(pb::handle sram, pb::handle add_wave, pb::handle curve, Conversion& cv, Target& t,
                             long long c, std::vector<pb::object>& curves) {
    std::optional<tb::Pass> pass;
    // Only the package's own classes are built while the workers write the
    // unit arrays (they read nothing of them but the last samples); a
    // replaced class may read them as it gets them, so it gets them finished.
    const bool overlap = is_type(sram, g_kinds->sram) && curve.is(g_kinds->samplecurve);
    if (!overlap || (cv.samples() >= wv::pyw::kReleaseGilSamples && cv.samples() < tb::kParallelSamples)) {
        without_gil([&] {
            pass.emplace(cv.segments.data(), cv.segments.size(), cv.factor);
            pass->finish();
        });
    } else {
        pass.emplace(cv.segments.data(), cv.segments.size(), cv.factor);  // starts the workers
    }
    std::exception_ptr built_error;
    std::optional<Layout> L;
    std::size_t blank_bad = tarn::sram::npos;
    try {
        for (std::size_t k = 0; k < cv.units.size(); ++k) {
            curves.push_back(curve(cv.units[k], pb::str("wave" + std::to_string(k + 1))));
            add_wave(curves.back(), 1);
        }
        L = layout_as_aimed(sram, curves, cv, t);
    } catch (...) {
        built_error = std::current_exception();
    }
    auto* buf = t.bytes ? reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(t.bytes.ptr())) : nullptr;
    const std::size_t fill = L ? tb::packet_fill(L->ours.size) : 0;
    without_gil([&] {  // the arrays and the plans are held here
        if (L) blank_bad = tarn::sram::assemble(L->parts, buf, L->ours.size + fill);  // not where the pass writes
        pass->finish();
    });
    if (const std::size_t bad = cv.first_bad(); bad != tb::npos) cv.refuse(c, bad);
    if (built_error) std::rethrow_exception(built_error);
    if (!L) return sram.attr("getSramContent")();
    if (fill)
        tpy::log(sram.attr("logger"), "warning",
                 "Sram文件大小不是" + std::to_string(tb::kImagePacket) + "的倍数, 填充" + std::to_string(fill) +
                     "个字节的'\\x00'");
    if (blank_bad != tarn::sram::npos) wv::pyw::raise_nan();
    return t.bytes;
}

// Delays in whole nanoseconds: finite, not negative, truncated toward zero.
std::vector<std::int64_t> parse_delays(pb::handle delays, long long c) {
    const std::string where = "delays of " + channel_text(c);
    pb::array a = pb::reinterpret_steal<pb::array>(numpy().attr("asarray")(delays).release());
    if (a.ndim() != 1)
        tpy::raise(PyExc_ValueError, where + " must be a sequence of numbers (one per segment)");
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        tpy::raise(PyExc_TypeError, where + " must be real numbers, not " + tpy::str(a.dtype()));
    auto d = pb::array_t<double, pb::array::c_style | pb::array::forcecast>::ensure(a);
    if (!d) throw pb::error_already_set();
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(d.size()));
    const double* p = d.data();
    for (pb::ssize_t k = 0; k < d.size(); ++k) {
        const double v = p[k];
        const std::string text = "delay " + tpy::str(pb::float_(v)) + " ns (index " + std::to_string(k) + ") of " +
                                 channel_text(c);
        if (!std::isfinite(v)) tpy::raise(PyExc_ValueError, text + " is not a finite number");
        if (v < 0) tpy::raise(PyExc_ValueError, text + " is negative");
        if (v >= 9.2233720368547758e18) tpy::raise(PyExc_ValueError, text + " is too long");
        out.push_back(static_cast<std::int64_t>(v));  // truncated toward zero
    }
    return out;
}

pb::object delays_array(const std::vector<std::int64_t>& d) {
    pb::array_t<std::int64_t> out(static_cast<pb::ssize_t>(d.size()));
    if (!d.empty()) std::memcpy(out.mutable_data(), d.data(), d.size() * sizeof(std::int64_t));
    return out;
}

// The linear instruction list of one channel: per segment the idles of its
// delay, then the segment; in run mode 5 a jump back to the image start; the
// end. Refused (ValueError) before it is built when it would not fit the
// entry memory.
pb::object build_list(pb::object self, long long c, pb::object sram, std::size_t n_waves,
                      const std::vector<std::int64_t>& delays, pb::object mode) {
    pb::dict kw(self.attr("kwargs"));
    pb::object builder = global("StraightBuilder")(sram, **kw);
    auto max_index = tpy::as_index(builder.attr("_optTable").attr("max_flowdeck_index"));
    const long long limit = (max_index ? tpy::to_i64(*max_index).value_or(255) : 255) + 1;
    const bool loop = compare(mode, pb::int_(5), Py_EQ);
    long long entries = (loop ? 1 : 0) + 1;
    for (std::size_t k = 0; k < n_waves && entries <= limit; ++k)
        entries += tb::idle_entries(tb::delay_cycles(delays[k]));
    if (entries > limit)
        tpy::raise(PyExc_ValueError, "instruction list of " + channel_text(c) + " needs " +
                                         (entries > 2 * limit ? "more than " + std::to_string(2 * limit)
                                                              : std::to_string(entries)) +
                                         " entries, more than the " + std::to_string(limit) +
                                         " the board holds: shorten the delays");
    pb::object common = global("OptCommon");
    pb::object op_idle = common.attr("OP_IDLE");
    pb::object add = builder.attr("addOpt");
    pb::object add_wave = builder.attr("addWave");
    for (std::size_t k = 0; k < n_waves; ++k) {
        for (std::int64_t count : tb::idle_counts(tb::delay_cycles(delays[k]))) add(op_idle, pb::int_(count));
        add_wave(pb::str("wave" + std::to_string(k + 1)));
    }
    if (loop) add(common.attr("OP_JUMP"), sram.attr("BaseAddress"));
    add(common.attr("OP_END"));
    return builder.attr("compile")();
}

void check_image_fits(long long c, pb::handle content) {
    if (auto problem = tarn::awg::sram_fit_problem(c, pb::len(content))) tpy::raise(PyExc_ValueError, *problem);
}

void write_wave(pb::object self, pb::object waves, pb::object channel) {
    const tpy::python_work counted;  // builds Python objects while the workers convert
    if (pb::len(waves) == 0) {
        tpy::log(self.attr("logger"), "warning", "[write_wave]:传入的波形数据为空，跳过设置");
        return;
    }
    require_connected(self, "write_wave");
    const long long c = single_channel("write_wave", channel);
    const long long ch = c - 1;
    const double factor = factor_of(self);

    // build
    pb::dict kw(self.attr("kwargs"));
    pb::object sram = global("Sram")(**kw);
    pb::object curve = global("Samplecurve");
    pb::object add_wave = sram.attr("addWave");
    Conversion cv = prepare_conversion(read_segments(waves, c), factor);
    Target target = aim(sram, cv);
    std::vector<pb::object> curves;
    pb::object content = convert_and_build(sram, add_wave, curve, cv, target, c, curves);
    const long long i = static_cast<long long>(cv.units.size());
    check_image_fits(c, content);
    pb::object list_content;
    std::vector<std::int64_t> delays;
    bool padded = false;
    pb::object stored = item(self.attr("delays"), ch);
    if (!stored.is_none()) {
        delays = parse_delays(stored, c);
        if (delays.size() < static_cast<std::size_t>(i)) {
            delays.resize(static_cast<std::size_t>(i), 0);
            padded = true;
        }
        pb::object table = build_list(self, c, sram, static_cast<std::size_t>(i), delays,
                                      item(self.attr("run_modes"), ch));
        list_content = table.attr("getFlowdeckContent")();
    }

    // commit
    set_item(self.attr("waves"), ch, waves);
    set_item(self.attr("srmaers"), ch, sram);
    if (padded) set_item(self.attr("delays"), ch, delays_array(delays));

    // send
    pb::object handle = self.attr("handle");
    handle.attr("flushSramContent")(content, pb::int_(ch));
    if (list_content) handle.attr("flushFlowdeckContent")("content"_a = list_content, "channel"_a = pb::int_(ch));
}

void setTriggerDelays(pb::object self, pb::object delays_in, pb::object channel) {
    if (pb::len(delays_in) == 0) {
        tpy::log(self.attr("logger"), "warning", "[setTriggerDelays]:传入的波形数据为空，跳过设置");
        return;
    }
    const long long c = single_channel("setTriggerDelays", channel);
    const long long ch = c - 1;
    std::vector<std::int64_t> delays = parse_delays(delays_in, c);
    pb::object sram = item(self.attr("srmaers"), ch);
    if (sram.is_none()) {
        set_item(self.attr("delays"), ch, delays_array(delays));  // sent with the next write_wave
        return;
    }
    require_connected(self, "setTriggerDelays");
    const std::size_t n_waves = pb::len(item(self.attr("waves"), ch));
    if (delays.size() < n_waves) delays.resize(n_waves, 0);
    pb::object table = build_list(self, c, sram, n_waves, delays, item(self.attr("run_modes"), ch));
    pb::object list_content = table.attr("getFlowdeckContent")();
    set_item(self.attr("delays"), ch, delays_array(delays));
    self.attr("handle").attr("flushFlowdeckContent")("content"_a = list_content, "channel"_a = pb::int_(ch));
}

}  // namespace

PYBIND11_MODULE(burstlink, m) {
    m.doc() = "BurstLink: the four-channel AWG driver, and its channel checks";
    pb::module_ np = pb::module_::import("numpy");
    g_np = new NumpyTypes{np.attr("ndarray"), np.attr("int32"), np.attr("uint32")};
    pb::module_::import("src.infrastructure.config");  // the board's lookups need it present
    m.attr("awgboard") = pb::module_::import("src.awg.awgboard").attr("awgboard");
    m.attr("parameter") = pb::module_::import("src.awg.parameter");
    m.attr("Sram") = pb::module_::import("src.sram.sram").attr("Sram");
    m.attr("Samplecurve") = pb::module_::import("src.wave.samplecurve").attr("Samplecurve");
    g_kinds = new ImageKinds{m.attr("Sram"), m.attr("Samplecurve"),
                             pb::module_::import("src.wave.clipsegment").attr("ClipSegment")};
    m.attr("StraightBuilder") = pb::module_::import("src.flowdeck.straightbuilder").attr("StraightBuilder");
    m.attr("OptCommon") = pb::module_::import("src.flowdeck.common");
    m.attr("getLogger") = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");

    m.def("channel_check", &channel_check, pb::arg("func_name"), pb::arg("total_count"), pb::arg("ch"),
          "(valid, message): `ch` (an int, a NumPy int32/uint32, or a list or 1-D array of them)\n"
          "lies in 1..total_count; the message is the one to log when it does not.");
    m.def("channel_check_wrapper", &channel_check_wrapper, pb::arg("arg_index") = 1,
          "A decorator guarding an operation with the channel check; the channel is the\n"
          "positional argument at `arg_index` (the driver being 0). An invalid channel is\n"
          "logged at info level on the driver's logger and the operation is skipped.");

    pb::class_<ChannelGuard> guard(m, "ChannelGuard", pb::dynamic_attr(),
                                   "An operation guarded by the channel check (see channel_check_wrapper).");
    g_guard_type = new pb::object(guard);
    guard.def(pb::init([](pb::object func, Py_ssize_t arg_index) { return ChannelGuard{func, arg_index}; }),
             pb::arg("func"), pb::arg("arg_index"))
        .def("__call__", &guard_call)
        .def("__get__",
             [](pb::object self, pb::object obj, pb::object) -> pb::object {
                 if (obj.is_none()) return self;
                 return pb::module_::import("types").attr("MethodType")(self, obj);
             },
             pb::arg("obj"), pb::arg("type") = pb::none());

    pb::class_<BurstLinkObj> cls(
        m, "BurstLink", pb::dynamic_attr(),
        "BurstLink(amp_trans_factor=2.355072463768116e-05, **options): the four-channel AWG driver.\n\n"
        "connect(host) builds the board; options go to the board, the SRAM image and the\n"
        "instruction list builder. Channels are 1..4.");
    cls.attr("TOTAL_CHANNEL") = 4;
    cls.attr("MAX_AMP") = 690;
    cls.attr("SRATE") = 2e9;
    tpy::def_named(cls, "__init__", &init, "self, amp_trans_factor=2.355072463768116e-05, **options", "",
                   pb::detail::is_new_style_constructor());
    cls.def("connect", &connect, pb::arg("host"), pb::arg("try_readback") = true, pb::arg("retry") = 3,
            "Build the board named `host` and test it with up to `retry` readbacks;\n"
            "ConnectionError (board closed) when none is answered.");
    cls.def("disconnect", &disconnect, "Stop every channel and close the board.");
    cls.def("initDAC", &initDAC, "Reset every channel and its offset; forget waves, delays, modes and counts.");
    cls.def("setRunMode", &setRunMode, pb::arg("mode") = 3, pb::arg("channel") = 0,
            "Run mode 0..5 of one channel (0: every channel); sent by start.");
    cls.def("setCount", &setCount, pb::arg("n"), pb::arg("channel") = 0,
            "Play count 1..65535 of one channel (0: every channel); sent by start.");

    auto guarded = [&](const char* name, pb::cpp_function raw, Py_ssize_t index) {
        pb::object guard = make_guard(raw, index);
        guard.attr("__qualname__") = pb::str(std::string("BurstLink.") + name);
        guard.attr("__module__") = pb::str(kModule);
        cls.attr(name) = guard;
    };
    guarded("write_offset",
            pb::cpp_function(&write_offset, pb::name("write_offset"), pb::is_method(cls), pb::arg("offset"),
                             pb::arg("channel"), "Offset of one channel, in the caller's units (x amp_trans_factor)."),
            2);
    guarded("write_wave",
            pb::cpp_function(&write_wave, pb::name("write_wave"), pb::is_method(cls), pb::arg("waves"),
                             pb::arg("channel"),
                             "Upload the segments (1-D sample arrays, in the caller's units) of one channel\n"
                             "and, once its delays are set, its instruction list."),
            2);
    guarded("setTriggerDelays",
            pb::cpp_function(&setTriggerDelays, pb::name("setTriggerDelays"), pb::is_method(cls),
                             pb::arg("delays"), pb::arg("channel"),
                             "Idle wait before each segment, in ns; the list is sent once the channel has waves."),
            2);
    guarded("start",
            pb::cpp_function(&start_channels, pb::name("start"), pb::is_method(cls), pb::arg("channels"),
                             "Send the run register of each channel (a list) from its run mode and count."),
            1);
    guarded("stop",
            pb::cpp_function(&stop_channels, pb::name("stop"), pb::is_method(cls), pb::arg("channels"),
                             "Switch each channel (a list) off; modes and counts stay stored."),
            1);
}
