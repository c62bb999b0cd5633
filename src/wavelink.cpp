// WaveLink: the user-facing driver of one AWG board.
//
// The driver owns one awgboard in `handle` and keeps per-channel state in
// ordinary instance attributes (`waves`, `amplitudes`, `offsets`, `outputs`,
// `keep_mode`, `compiler`, `log_level`, `continuous_zeros_pts`, ...). Every
// operation reads them at call time, so a user (or a subclass) may assign
// them; the board, the image and compiler classes and the parameter keys are
// the names this module bound when it loaded, looked up at each call.
//
// What the driver guarantees beyond forwarding to the board:
//   - an SRAM image the board cannot hold is refused with ValueError before
//     anything is sent (run, flash_wave, set_waver_compressed), and before
//     any sample is computed where the sample count is known first
//     (set_envelope: duration x srate);
//   - every upload of samples (run, flash_wave and so set_waver,
//     set_waver_compressed) refuses, before anything is built or sent, an
//     array that is not one-dimensional and samples that are NaN or infinite;
//   - flash_wave uploads the whole image (waveform and its blank fragment),
//     so the sequencer never plays past what was uploaded;
//   - run refuses, before its first packet, an amplitude or offset that
//     gives no code, and run register values the board would refuse after
//     the channel's uploads;
//   - set_iir names the section that is not a pair of pairs;
//   - relay mode switched on by run is switched off on every way out;
//   - channel indexes of the setters and of read are checked (IndexError),
//     never wrapped around from the end of a list;
//   - zero runs become idle instructions counted in the board's own clock
//     cycles (samples per cycle = srate x clock).
// Arithmetic (codes, zero-run scan, idle counts) lives in tarn/wavelink.hpp.
#include <tarn/awg_upload.hpp>
#include <tarn/burstlink.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/readback_open.hpp>
#include <tarn/py/refuse.hpp>
#include <tarn/wavelink.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <complex>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace wl = tarn::wavelink;
using namespace pybind11::literals;

namespace {

// Default of the driver's log_level when no option names one; 40 is the number the logging module
// gives ERROR.
constexpr long long kErrorLevel = 40;
// below_warning compares the driver's level against this; levels under it, such as INFO (20) or
// DEBUG (10), make run and set_waver_compressed print their SRAM and jump tables.
constexpr long long kWarningLevel = 30;

// The C++ value behind each WaveLink instance carries no data: the class is bound with
// dynamic_attr, so every piece of driver state lives in the instance's Python attributes.
struct WaveLinkObj {};

// A name this module bound when it loaded.
constexpr tpy::Globals global{"src.wavelink"};

// `version == "v5"`, as Python compares it
bool is_v5(pb::handle version) { return tpy::eq(version, pb::str("v5")); }

// --------------------------------------------------------------- channels

// A setter's channel index: an integer in 0 .. n_channels-1, else IndexError
// naming it (no wrap-around from the end of the per-channel lists).
pb::int_ channel_index(pb::handle self, pb::handle c) {
    // An empty result means the value has no integer form, which is a TypeError naming its type
    // rather than an IndexError.
    auto idx = tpy::as_index(c);
    if (!idx)
        tpy::raise(PyExc_TypeError, std::string("channel index must be an integer, not ") + Py_TYPE(c.ptr())->tp_name);
    // n_channels is read at each call, so a value assigned after construction sets the bound.
    // Example with 4 channels: c = -1 gives "channel index -1 outside 0..3" instead of reaching
    // the last list element.
    pb::object n = self.attr("n_channels");
    if (tpy::compare(*idx, 0, Py_LT) || tpy::compare(*idx, n, Py_GE))
        tpy::raise(PyExc_IndexError, "channel index " + tpy::str(*idx) + " outside 0.." + tpy::str(tpy::sub(n, 1)));
    return *idx;
}

// The channel list of run/set_flowdeck: None -> every channel; one integer
// (NumPy integers too) -> that channel; anything else -> its items, in order.
pb::list channel_list(pb::handle self, pb::handle channel) {
    pb::list out;
    // None selects every board channel counted from 0, e.g. [0, 1, 2, 3] when n_channels is 4.
    if (channel.is_none()) {
        for (pb::handle c : tpy::builtin("range")(self.attr("n_channels"))) out.append(c);
        return out;
    }
    // A bool is kept out of the integer branch, so True is not taken as channel 1; it falls
    // through to the iteration probe and is refused there as a non-iterable.
    if (!PyBool_Check(channel.ptr())) {
        if (auto idx = tpy::as_index(channel)) {
            out.append(*idx);
            return out;
        }
    }
    // The iterator is only a probe, so a non-iterable gets this function's TypeError text instead
    // of a bare iteration error; it is released at once and the value is iterated again below.
    PyObject* it = PyObject_GetIter(channel.ptr());
    if (!it) {
        PyErr_Clear();
        tpy::raise(PyExc_TypeError, std::string("channel must be an integer, a list of integers or None, not ") +
                                        Py_TYPE(channel.ptr())->tp_name);
    }
    Py_DECREF(it);
    // Items are copied unchecked; list_channel checks each one only when the channel loop reaches
    // it, so channels before a bad item may already have been handled.
    for (pb::handle c : channel) out.append(c);
    return out;
}

// One element of a channel list, checked when the loop reaches it.
pb::int_ list_channel(pb::handle c) {
    // Bools stay refused here too, so [True] is a TypeError and not channel 1.
    std::optional<pb::int_> idx;
    if (!PyBool_Check(c.ptr())) idx = tpy::as_index(c);
    if (!idx) tpy::raise(PyExc_TypeError, std::string("channel must be an integer, not ") + Py_TYPE(c.ptr())->tp_name);
    return *idx;
}

// --------------------------------------------------------------- numbers

// int(x) of a double, with Python's errors for NaN and infinity.
pb::int_ int_of(double x) {
    // The texts and exception types are the ones Python's int() raises for float NaN and infinity,
    // so callers see the same errors as from the pure-Python conversion.
    if (std::isnan(x)) tpy::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(x)) tpy::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    // PyLong_FromDouble truncates toward zero like int(), so 2.9 gives 2 and -2.9 gives -2.
    return pb::int_(tpy::steal(PyLong_FromDouble(x)));
}

// Converts a fraction of full scale to the amplitude code that updateParameter sends.
pb::int_ amplitude_percent(pb::handle value) {
    double d = tpy::to_double(value);
    // The product's integer is discarded; the call only raises int()'s errors. Example: value inf
    // gives OverflowError here before wl::amplitude_code sees it.
    int_of(d * 32768.0);  // NaN / infinity refused as int() refuses them
    return pb::int_(wl::amplitude_code(d));
}

// Same shape as amplitude_percent, with wl::offset_code giving the code once NaN and infinity have
// been refused.
pb::int_ offset_percent(pb::handle value) {
    double d = tpy::to_double(value);
    int_of(d * 32768.0);
    return pb::int_(wl::offset_code(d));
}

// A max_v of zero is refused with Python's own float-division text before either deprecated volt
// conversion runs.
double max_v_of(pb::handle self) {
    double m = tpy::to_double(self.attr("max_v"));
    if (m == 0) tpy::raise(PyExc_ZeroDivisionError, "float division by zero");
    return m;
}

// The driver's level, as a number (a level given by name counts by its number).
bool below_warning(pb::handle self) {
    // log_level is read at each call, so an assigned level takes effect on the next run.
    pb::object level = self.attr("log_level");
    // A name is upper-cased and looked up with logging.getLevelName, e.g. "info" becomes "INFO"
    // and then 20, which is below 30. An unknown name returns a string, not an int, and counts as
    // not below.
    if (PyUnicode_Check(level.ptr())) {
        pb::object upper = level.attr("upper")();
        level = pb::module_::import("logging").attr("getLevelName")(upper);
        if (!PyLong_Check(level.ptr())) return false;  // an unknown name: not below
    }
    // An integer level is compared directly, e.g. 40 gives false and 10 gives true.
    return tpy::compare(level, kWarningLevel, Py_LT);
}

// srate x clock of the driver's board, and the samples per FPGA clock cycle
// it gives, round(srate x clock), when that is a count from 1 to 1e9.
struct CycleSamples {
    // The raw product is kept for the error text even when it gives no usable count.
    double product;
    // Empty when the rounded product is outside 1..1e9.
    std::optional<std::int64_t> count;
};

CycleSamples cycle_samples(pb::handle self) {
    const double product = tpy::to_double(self.attr("srate")) * tpy::to_double(self.attr("clock"));
    // NaN or infinity becomes 0 so the range test below refuses it. With the defaults the product
    // is 2e9 x 4e-9 = 8 samples per cycle on older boards, and 6.08e9 x (32 / 6.08e9) = 32 on v5.
    const double spc = std::isfinite(product) ? std::nearbyint(product) : 0;
    // Written as a negated range test so NaN also fails; the upper bound keeps the int64 cast in
    // range.
    if (!(spc >= 1 && spc <= 1e9)) return {product, std::nullopt};
    return {product, static_cast<std::int64_t>(spc)};
}

// Samples per FPGA clock cycle of the driver's board: round(srate x clock).
std::int64_t samples_per_cycle(pb::handle self) {
    // Example: srate 1e8 with clock 4e-9 gives 0.4, which rounds to 0 and is refused with "got
    // 0.4".
    const CycleSamples spc = cycle_samples(self);
    if (!spc.count)
        tpy::raise(PyExc_ValueError, "samples per clock cycle (srate x clock) must be at least 1, got " +
                                         tpy::str(pb::float_(spc.product)));
    return *spc.count;
}

// ------------------------------------------------------------ image checks

// The channel an image message names: the integer given, else 0 (the
// upload's own channel check speaks for the rest).
long long image_channel(pb::handle channel) {
    // Only the number in the message depends on this; a channel that is no integer, or does not
    // fit 64 bits, is named as 0.
    long long ch = 0;
    if (auto idx = tpy::as_index(channel))
        if (auto v = tpy::to_i64(*idx)) ch = *v;
    return ch;
}

// An image the board cannot hold (more than one upload of 2048 packets with
// the 1024-byte zero prefix): the uploads' own fit rule, raised here before
// anything is sent instead of logged by the upload.
void check_image_fits(pb::handle content, pb::handle channel) {
    // sram_fit_problem returns a message only for an image that does not fit; that message becomes
    // the ValueError, raised before any flush.
    if (auto problem = tarn::awg::sram_fit_problem(image_channel(channel), pb::len(content)))
        tpy::raise(PyExc_ValueError, *problem);
}

// The image run builds for one waveform of `n` samples (a Python int): the
// samples and the blank fragment behind them, each padded to whole
// addresses, zero-filled to whole packets, as the package's Sram lays them
// out. Refused by the image check's rule and text before a sample exists,
// with the duration and rate that asked for them. A count that is not
// positive, a rate the image itself refuses, and a readback-only run, which
// builds no image, are left to the steps that follow.
void refuse_generated_image(pb::handle self, pb::handle n, pb::handle duration, const pb::kwargs& kw) {
    // A count of zero or below is not refused here; linspace and the later steps deal with it.
    if (!tpy::compare(n, 0, Py_GT)) return;
    // A readback run returns before any image is built, so there is nothing to size.
    if (kw.contains("readback") && tpy::truthy(kw["readback"])) return;
    const auto per_address = cycle_samples(self).count;
    // A rate with no valid per-cycle count is not refused here.
    if (!per_address) return;
    // The channel is taken as run will see it; only the first channel is named, which is also the
    // channel run's own image check uses.
    pb::list channels = channel_list(self, kw.contains("channel") ? pb::object(kw["channel"]) : pb::object(pb::none()));
    // An empty channel list names channel 0.
    const long long ch = pb::len(channels) ? image_channel(channels[0]) : 0;
    const std::string asked = " (duration " + tpy::str(duration) + " s at srate " + tpy::str(self.attr("srate")) +
                              " S/s: " + tpy::str(n) + " samples)";
    // Above 2^48 samples no image size is computed; the request is refused outright with a message
    // built from the limits alone.
    constexpr long long kLargest = 1LL << 48;  // samples whose image size is computed exactly
    const auto count = tpy::to_i64(n);
    // An empty count means n does not fit in 64 bits, which is refused the same way as a count
    // above kLargest.
    if (!count || *count > kLargest) {
        // The bytes one upload can carry: every packet's 1024 bytes minus the zero prefix.
        const std::size_t limit = tarn::awg::kSramPacketsMax * 1024 - tarn::awg::kPrefixLength;
        tpy::raise(PyExc_ValueError, "SRAM image of channel " + std::to_string(ch) + " is more than " +
                                         std::to_string(2 * kLargest) + " bytes, more than the " +
                                         std::to_string(limit) + " bytes one upload holds" + asked);
    }
    // The image is planned as one waveform of `count` samples at per_address samples per address,
    // then padded to whole packets, so the size checked is the one the uploaded image would have.
    const auto plan = tarn::burst::plan_image({static_cast<std::size_t>(*count)},
                                              static_cast<std::size_t>(*per_address));
    // The fit message gets the duration, rate and sample count appended, so the caller sees which
    // request was too large.
    if (auto problem = tarn::awg::sram_fit_problem(ch, plan.size + tarn::burst::packet_fill(plan.size)))
        tpy::raise(PyExc_ValueError, *problem + asked);
}

// Samples an upload turns into an SRAM image: a one-dimensional array of
// finite numbers. ValueError naming the waveform for an array of another
// shape and for a sample that is NaN or infinite (the array waveform would
// clip an infinity to full scale and fail on NaN only while the image is
// built). Values that are no numeric array are left to the waveform.
void refuse_bad_samples(pb::handle samples, const std::string& name) {
    // NumPy is looked up at each call as the name the module bound.
    pb::object np = global("np");
    pb::object arr;
    try {
        arr = np.attr("asarray")(samples);
    } catch (pb::error_already_set& e) {
        // Only ordinary exceptions mean the value is not an array and is left to the waveform;
        // anything outside Exception, such as KeyboardInterrupt, propagates.
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    const std::string kind = pb::str(arr.attr("dtype").attr("kind"));
    // Only bool, signed, unsigned, float and complex arrays are checked; object and string arrays
    // are left to the waveform.
    if (kind.size() != 1 || std::string("biufc").find(kind[0]) == std::string::npos) return;
    // Any dimension count other than 1 is refused, e.g. an array of shape (2, 100) gives a message
    // naming that shape.
    if (pb::int_(arr.attr("ndim")).cast<long long>() != 1)
        tpy::raise(PyExc_ValueError, name + " must be a one-dimensional array of samples, not one of shape " +
                                         tpy::str(arr.attr("shape")));
    // Integer and bool samples are always finite, and an empty float array has no min or max to
    // take.
    if ((kind != "f" && kind != "c") || pb::int_(arr.attr("size")).cast<long long>() == 0) return;
    if (kind == "f") {
        // two reductions, no copy: NaN and the infinities show in the extremes
        const double lo = pb::float_(arr.attr("min")()).cast<double>();
        const double hi = pb::float_(arr.attr("max")()).cast<double>();
        if (std::isfinite(lo) && std::isfinite(hi)) return;
    }
    // Reached by complex arrays and by float arrays with a non-finite extreme. The first
    // non-finite position is found, e.g. [0, 0.5, nan] gives "nan at index 2".
    pb::object where = np.attr("flatnonzero")(tpy::steal(PyNumber_Invert(np.attr("isfinite")(arr).ptr())));
    // A complex array with every sample finite ends here without an error.
    if (pb::len(where) == 0) return;
    pb::object at = where[pb::int_(0)];
    tpy::raise(PyExc_ValueError, name + " holds a sample that is not finite (" +
                                     tpy::str(arr.attr("flat")[at]) + " at index " + tpy::str(at) +
                                     "): samples are fractions of full scale in [-1, 1]");
}

// ------------------------------------------------------------- construction

void init(pb::detail::value_and_holder& v_h, pb::object host, pb::kwargs options) {
    // The Python instance being built; its C++ value is a fresh empty WaveLinkObj.
    pb::handle self(reinterpret_cast<PyObject*>(v_h.inst));
    v_h.value_ptr() = new WaveLinkObj();
    self.attr("host") = host;
    // The log_level option is left in `options`, so the board constructor receives it as well.
    pb::object log_level = options.contains("log_level") ? pb::object(options["log_level"]) : pb::int_(kErrorLevel);
    self.attr("log_level") = log_level;
    // getLogger must return exactly two items; the second one becomes the driver's logger, and the
    // pair is checked against the host name.
    pb::tuple pair = tpy::unpack(global("getLogger")("name"_a = host, "log_level"_a = log_level), 2);
    pb::object logger = pair[1];
    self.attr("logger") = logger;
    tpy::check_logger_pair(pair[0], logger, tpy::str(host));

    // The driver's logger replaces any logger option the caller passed, so board and driver log
    // through one logger.
    options["logger"] = logger;
    pb::object handle = global("awgboard")(host, **options);
    self.attr("handle") = handle;

    pb::object version = handle.attr("version");
    self.attr("version") = version;
    const bool v5 = is_v5(version);
    // A falsy board value such as None or 0 falls back to the default for the board's version.
    auto either = [](pb::object value, pb::object fallback) { return tpy::truthy(value) ? value : fallback; };
    // Defaults: 6.08e9 S/s on v5, otherwise 2e9 S/s.
    pb::object srate = either(handle.attr("srate"), pb::float_(v5 ? 6.08e9 : 2e9));
    self.attr("srate") = srate;
    pb::object clock = either(handle.attr("clock"),
                              v5 ? tpy::true_div(pb::int_(32), srate) : pb::float_(4e-9));
    self.attr("clock") = clock;
    // Defaults to 8 channels on v5 and 4 otherwise.
    pb::object n = either(handle.attr("n_channels"), pb::int_(v5 ? 8 : 4));
    self.attr("n_channels") = n;

    self.attr("max_v") = pb::float_(0.408);
    auto filled = [&](pb::object value) {
        // Builds [value] * n, so each list holds n references to one immutable default, one entry
        // per board channel counted from 0.
        return tpy::mul(pb::list(pb::make_tuple(value)), n);
    };
    // None marks a channel with no waveform; flash_wave then only warns.
    self.attr("waves") = filled(pb::none());
    self.attr("amplitudes") = filled(pb::float_(0.816));
    self.attr("offsets") = filled(pb::int_(0));
    self.attr("outputs") = filled(pb::bool_(true));
    self.attr("keep_mode") = filled(pb::int_(0));
    self.attr("compiler") = pb::none();
    // This holds the channel count as it was at construction; assigning n_channels later does not
    // change it.
    self.attr("TOTAL_CHANNEL") = n;
    pb::float_ thrd(1e-6);
    self.attr("continuous_zeros_thrd") = thrd;
    // About one microsecond of samples, truncated by int(), e.g. roughly 2000 at 2e9 S/s. Zero
    // runs longer than this window are what split reports as idle pieces.
    self.attr("continuous_zeros_pts") = tpy::to_int(tpy::mul(thrd, srate));
}

// --------------------------------------------------------------- connection

// A silent board: the driver's own close (every channel reset), then ConnectionError.
void do_open(pb::object self, pb::handle try_readback, pb::handle retry) {
    // The close callback goes through self.close, so a subclass override is the one run when the
    // board stays silent.
    tpy::open_with_readback(self.attr("handle"), self.attr("logger"), try_readback, retry,
                            [&] { self.attr("close")(); });
}

// A closed board gets no resets: closing again does nothing more.
void do_close(pb::object self) {
    pb::object handle = self.attr("handle");
    // Reset every channel, 0 .. n_channels-1, only while the board is open; the transport's close
    // is called either way.
    if (!tpy::board_closed(handle))
        for (pb::handle c : tpy::builtin("range")(self.attr("n_channels"))) handle.attr("reset")(c);
    handle.attr("close")();
}

pb::object do_readback(pb::object self) {
    pb::object handle = self.attr("handle");
    pb::object reply = handle.attr("readback")();
    // No reply yields None instead of a parse error.
    if (reply.is_none()) return pb::none();
    return handle.attr("registry").attr("parseReadBack")(reply);
}

// ---------------------------------------------------------- run commands

void run_register(pb::object self, int mode, pb::handle ch, pb::handle trig_adr, pb::handle start_delay,
                  pb::handle cycles, pb::handle cycle_delay, pb::handle keep_mode) {
    // trig and play take channels counted from 1; the board register takes them from 0, e.g. ch=1
    // writes channel 0.
    pb::object channel = tpy::sub(ch, 1);
    self.attr("handle").attr("reg")("mode"_a = mode, "numcycles"_a = cycles, "numdelay"_a = cycle_delay,
                                    "sramAdrTrig"_a = trig_adr, "startdelay"_a = start_delay,
                                    "channel"_a = channel, "keep_mode"_a = keep_mode);
}

// Help text for the run register, returned by WaveLink.help; the empty first and last entries give
// the text a blank first line and an indented last one.
const char* const kHelp[] = {
    "",
    "        :param mode: int",
    "            reg模式,",
    "                0:不运行SRAM, 做菊花链传递信号",
    "                1: 作为主板运行SRAM, 并发出daisy chain信号",
    "                2: 测试模式",
    "                3: 从属模式, 接受daisy chain信号后运行SRAM",
    "        :param numcycles: int",
    "            Jump Table循环的次数",
    "        :param numdelay: 每次Jump Table执行前的delay",
    "        :param sramAdrTrig: int | bytes | str",
    "            触发trig的sram地址",
    "                int: 10进制表示的地址",
    "                bytes: 大端表示的地址存储在bytes中, 如b'\u00f2\u00e1\u00d0'表示地址0xf2e1d0",
    "                str: 大端表示的16进制字符串, 如'f2e1d0'表示地址0xf2e1d0",
    "        :param startdelay: trig信号发出(或接受到trig信号)后开始发出波形的等待时间",
    "        :param channel: int, 通道号, 默认为0通道",
    "        :param keep_mode: int, value in [0,1,2]",
    "            jump table结束, 电平输出值",
    "                0: 播放最后一个点的值；",
    "                1: 保持第一个点的值;",
    "                2: 输出0;",
    "            ATTENTISON: 2023/1/13: 如果sram的点太少，只有十几二十个点，那么keep_mode不为0时会失效！",
    "        :param marker_enable: int, value in [0,1], ",
    "            是否开启marker模式, 开启marker模式时, 波形数据的最低一个bit将作为marker输出",
    "                0: 不启用marker, 默认值；",
    "                1: 启用marker;",
    "        :param ping_pong: int, value in [0,1], ",
    "            ping-pong模式, 当硬件支持ping-pong模式时, 用于进行ping-pong片选",
    "                0: 输出ping;",
    "                1: 输出pong;",
    "        ",
};

// Joins the lines with newlines, with none after the last entry.
std::string help_text() {
    std::string out;
    bool first = true;
    for (const char* line : kHelp) {
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

// A one-wave image and table for the channel's stored waveform, then the run
// register (slave mode; once or endless).
void flash_wave(pb::object self, pb::handle channel, pb::handle mode) {
    pb::object handle = self.attr("handle");
    // The public channel is counted from 1; the board channel is one less, and the board checks it
    // before it indexes the stored waves.
    pb::object board_channel = tpy::sub(channel, 1);
    handle.attr("checkChannel")(board_channel);
    pb::object wave = self.attr("waves")[board_channel];
    // A channel with no stored waveform sends nothing; the warning and the return make this a
    // no-op.
    if (wave.is_none()) {
        tpy::log(self.attr("logger"), "warning",
                 "[" + tpy::str(self.attr("host")) + "]-通道[" + tpy::str(channel) + "]：尚未设置波形，无法烧写");
        return;
    }
    // Samples are checked only when the waveform object carries them in a `wave` attribute.
    if (pb::hasattr(wave, "wave")) refuse_bad_samples(wave.attr("wave"), tpy::str(wave.attr("name")));
    // A fresh Sram per call, with the driver's current srate, clock and logger.
    pb::object sram = global("Sram")("samplerate"_a = self.attr("srate"), "clock"_a = self.attr("clock"),
                                     "logger"_a = self.attr("logger"));
    sram.attr("addWave")(wave, 1);
    pb::object content = sram.attr("getSramContent")();
    // The size check runs before the flush, so an image the board cannot hold is never partly
    // sent.
    check_image_fits(content, board_channel);
    handle.attr("flushSramContent")(content, "channel"_a = board_channel);

    pb::dict segment;
    segment["type"] = "wave";
    segment["waveType"] = wave.attr("name");
    pb::dict description;
    description["wave1"] = segment;
    // The jump table plays the one stored waveform, referred to by its own name.
    pb::object flowdeck = global("Compiler")(sram).attr("compile")(description);
    // The first-wave index is set before the table upload.
    handle.attr("set_firstwave")(flowdeck.attr("_firstwave_index"));
    handle.attr("flushFlowdeckContent")(flowdeck.attr("getFlowdeckContent")(), "channel"_a = board_channel);

    pb::object keep = self.attr("keep_mode")[board_channel];
    // Mode 1 plays once (cycles 1) and mode 2 loops (cycles 0), both in slave mode with the
    // channel's stored keep_mode. Any other mode leaves the image and table uploaded but writes no
    // run register.
    if (tpy::eq(mode, pb::int_(1)))
        self.attr("play")(channel, "cycles"_a = 1, "keep_mode"_a = keep);
    else if (tpy::eq(mode, pb::int_(2)))
        self.attr("play")(channel, "cycles"_a = 0, "keep_mode"_a = keep);
    else
        tpy::log(self.attr("logger"), "warning", "无法识别的波形发送模式，跳过设置reg指令过程");
}

void flash_all(pb::object self, pb::handle mode) {
    // Channels 1 .. n_channels go through self.flash_wave, so an override applies to each.
    for (pb::handle c : tpy::builtin("range")(1, tpy::add(self.attr("n_channels"), 1))) self.attr("flash_wave")(c, mode);
}

// ---------------------------------------------------------- channel settings

void set_waver(pb::object self, pb::handle wave, pb::handle c_index) {
    // The channel is checked first, so a bad index changes no state.
    pb::int_ c = channel_index(self, c_index);
    pb::object waves = self.attr("waves");
    pb::object current = waves[c];
    // The first waveform of a channel creates a Samplecurve (rfsoc_flag 1 on v5, else 0); later
    // ones replace the samples of that same object.
    if (current.is_none()) {
        int flag = is_v5(self.attr("version")) ? 1 : 0;
        waves[c] = global("Samplecurve")(wave, "rfsoc_flag"_a = flag);
    } else {
        current.attr("setWave")(wave);
    }
    // flash_wave takes channels from 1 and uses its default mode 2, so the channel plays
    // endlessly.
    self.attr("flash_wave")(tpy::add(c, 1));
}

void set_output(pb::object self, pb::handle value, pb::handle c_index) {
    pb::int_ c = channel_index(self, c_index);
    pb::object outputs = self.attr("outputs");
    // A value equal to the stored one sends nothing.
    if (tpy::eq(outputs[c], value)) return;
    // Switching on plays the stored image endlessly in slave mode; switching off writes run mode 0
    // to the board channel. The new value is stored only after the board call returns.
    if (tpy::truthy(value))
        self.attr("play")(tpy::add(c, 1), "cycles"_a = 0);
    else
        self.attr("handle").attr("reg")("mode"_a = 0, "channel"_a = c);
    outputs[c] = value;
}

void set_keep_mode(pb::object self, pb::handle keep_mode, pb::handle c_index) {
    pb::int_ c = channel_index(self, c_index);
    self.attr("keep_mode")[c] = keep_mode;
}

void set_amplitude(pb::object self, pb::handle value, pb::handle c_index) {
    // The code is computed through the overridable method, so NaN and infinity are refused before
    // anything is sent; the stored value follows the board update.
    pb::object code = self.attr("amplitudePercent2DoubleBytes")(value);
    self.attr("handle").attr("updateParameter")(global("AMPLITUDE"), code, c_index);
    self.attr("amplitudes")[c_index] = value;
}

void set_offset(pb::object self, pb::handle value, pb::handle c_index) {
    // Same order as set_amplitude: code, board update, then the stored list.
    pb::object code = self.attr("offsetPercent2DoubleBytes")(value);
    self.attr("handle").attr("updateParameter")(global("OFFSET"), code, c_index);
    self.attr("offsets")[c_index] = value;
}

// ch defaults to 1, the first channel.
pb::object ch_of(const pb::kwargs& kw) { return kw.contains("ch") ? pb::object(kw["ch"]) : pb::int_(1); }

void do_write(pb::object self, pb::handle name, pb::handle value, const pb::kwargs& kw) {
    // write and read take ch counted from 1, and their setters take the board index, ch - 1.
    pb::object index = tpy::sub(ch_of(kw), 1);
    static const char* const setters[][2] = {{"Waveform", "set_waver"},  {"Amplitude", "set_amplitude"},
                                             {"Offset", "set_offset"},   {"Output", "set_output"},
                                             {"IIR", "set_iir"}};
    // Names are matched exactly, in table order; a name not in the table does nothing and returns
    // None.
    for (const auto& s : setters) {
        if (tpy::eq(name, pb::str(s[0]))) {
            self.attr(s[1])(value, index);
            return;
        }
    }
}

// Only what the driver stored is returned; the board is not asked.
pb::object do_read(pb::object self, pb::handle name, const pb::kwargs& kw) {
    pb::object ch = ch_of(kw);
    pb::object index = tpy::sub(ch, 1);
    if (tpy::eq(name, pb::str("Waveform"))) {
        // The index goes through channel_index, so ch=0 is an IndexError instead of reading the
        // last channel; a channel with no waveform is a ValueError.
        pb::object wave = self.attr("waves")[channel_index(self, index)];
        if (wave.is_none())
            tpy::raise(PyExc_ValueError, "[" + tpy::str(self.attr("host")) + "]-通道[" + tpy::str(ch) + "]：尚未设置波形");
        return wave.attr("getWave")();
    }
    static const char* const lists[][2] = {{"Amplitude", "amplitudes"}, {"Offset", "offsets"}, {"Output", "outputs"}};
    for (const auto& l : lists)
        if (tpy::eq(name, pb::str(l[0]))) return self.attr(l[1])[channel_index(self, index)];
    return pb::none();
}

// ------------------------------------------------------------ zero-run scan

template <class T>
std::vector<wl::Piece> scan_typed(const pb::array& a, std::int64_t n, std::int64_t P) {
    // Reads samples through the array's byte stride, for native arrays that are not contiguous.
    wl::StridedSamples<T> s{static_cast<const unsigned char*>(a.data()), a.strides(0)};
    // The GIL is released while raw memory is scanned; the array stays referenced by the caller
    // for the whole scan.
    tarn::py::gil_released nogil;
    return wl::split_zero_runs(s, n, P);
}

// Contiguous samples of `per` words of type W; `mask` leaves out the sign
// bit of floats (see WordSamples).
template <class W>
std::vector<wl::Piece> scan_words(const pb::array& a, std::int64_t n, std::int64_t P, int per, W mask) {
    // `per` words make one sample: 2 for complex, whose real and imaginary parts are both tested.
    wl::WordSamples<W> s{static_cast<const unsigned char*>(a.data()), per, mask};
    // The GIL is released as in scan_typed; only the array's memory is read.
    tarn::py::gil_released nogil;
    return wl::split_zero_runs(s, n, P);
}

// A view of a bool mask: first_nonzero returns the first true position in [b, e), or e when there
// is none.
struct BoolView {
    const unsigned char* p;
    std::int64_t first_nonzero(std::int64_t b, std::int64_t e) const {
        for (std::int64_t k = b; k < e; ++k)
            if (p[k]) return k;
        return e;
    }
};

std::vector<wl::Piece> scan(pb::handle wave, std::int64_t P) {
    pb::object np = global("np");
    // Anything array-like is converted; the typed paths below read its memory directly.
    pb::array a = np.attr("asarray")(wave);
    // A 0-d array is refused with the message len() gives for an unsized object.
    if (a.ndim() == 0) tpy::raise(PyExc_TypeError, "len() of unsized object");
    // Only the first axis counts: a row of a multi-dimensional array is one sample.
    const std::int64_t n = a.shape(0);
    // A waveform no longer than the window is handed to split_zero_runs with no data, before the
    // dtype dispatch.
    if (n <= P) return wl::split_zero_runs(BoolView{nullptr}, n, P);
    if (a.ndim() == 1) {
        const char kind = a.dtype().kind();
        const auto size = a.dtype().itemsize();
        const bool native = a.dtype().attr("isnative").cast<bool>();
        // Contiguous means a stride of exactly one item; reversed or stepped views take the
        // strided path.
        const bool contiguous = a.strides(0) == static_cast<pb::ssize_t>(size);
        // These masks clear the top bit of 64- and 32-bit words, the IEEE sign bit, so a negative
        // zero reads as zero.
        constexpr std::uint64_t f64 = ~(std::uint64_t(1) << 63);
        constexpr std::uint32_t f32 = ~(std::uint32_t(1) << 31);
        if (native && contiguous) {
            if (kind == 'f' && size == 8) return scan_words<std::uint64_t>(a, n, P, 1, f64);
            if (kind == 'f' && size == 4) return scan_words<std::uint32_t>(a, n, P, 1, f32);
            if (kind == 'c' && size == 16) return scan_words<std::uint64_t>(a, n, P, 2, f64);
            if (kind == 'c' && size == 8) return scan_words<std::uint32_t>(a, n, P, 2, f32);
            // Integer words keep every bit: any set bit makes the sample nonzero.
            if ((kind == 'i' || kind == 'u') && size == 8) return scan_words<std::uint64_t>(a, n, P, 1, ~0ULL);
            if ((kind == 'i' || kind == 'u') && size == 4) return scan_words<std::uint32_t>(a, n, P, 1, ~0U);
            if ((kind == 'i' || kind == 'u') && size == 2)
                return scan_words<std::uint16_t>(a, n, P, 1, std::uint16_t(0xFFFF));
            // Kind 'b' is NumPy's bool, one byte per sample.
            if ((kind == 'i' || kind == 'u' || kind == 'b') && size == 1)
                return scan_words<std::uint8_t>(a, n, P, 1, std::uint8_t(0xFF));
        } else if (native) {
            if (kind == 'f' && size == 8) return scan_typed<double>(a, n, P);
            if (kind == 'f' && size == 4) return scan_typed<float>(a, n, P);
            if (kind == 'c' && size == 16) return scan_typed<std::complex<double>>(a, n, P);
            if (kind == 'c' && size == 8) return scan_typed<std::complex<float>>(a, n, P);
            if ((kind == 'i' || kind == 'u') && size == 8) return scan_typed<std::uint64_t>(a, n, P);
            if ((kind == 'i' || kind == 'u') && size == 4) return scan_typed<std::uint32_t>(a, n, P);
            if ((kind == 'i' || kind == 'u') && size == 2) return scan_typed<std::uint16_t>(a, n, P);
            if ((kind == 'i' || kind == 'u' || kind == 'b') && size == 1) return scan_typed<std::uint8_t>(a, n, P);
        }
    }
    // Any other kind of array: NumPy decides what is nonzero, row by row.
    pb::object mask = tpy::steal(PyObject_RichCompare(a.ptr(), pb::int_(0).ptr(), Py_NE));
    mask = np.attr("asarray")(mask, "dtype"_a = np.attr("bool_"));
    // A row of a multi-dimensional array is nonzero when any element in it is, e.g. shape (n, 2)
    // becomes n flags.
    if (a.ndim() > 1) mask = mask.attr("reshape")(n, -1).attr("any")("axis"_a = 1);
    // The contiguous copy lets BoolView read one byte per sample; `m` keeps that memory alive
    // while the GIL is released.
    pb::array m = np.attr("ascontiguousarray")(mask);
    BoolView v{static_cast<const unsigned char*>(m.data())};
    tarn::py::gil_released nogil;
    return wl::split_zero_runs(v, n, P);
}

std::int64_t zero_window(pb::handle self) {
    // Read at each call, so an assigned window applies; a non-integer is a TypeError and a value
    // below 1 is a ValueError.
    pb::object pts = self.attr("continuous_zeros_pts");
    auto idx = tpy::as_index(pts);
    if (!idx)
        tpy::raise(PyExc_TypeError,
                   std::string("continuous_zeros_pts must be an integer, not ") + Py_TYPE(pts.ptr())->tp_name);
    auto v = tpy::to_i64(*idx);
    if (!v || *v < 1)
        tpy::raise(PyExc_ValueError, "continuous_zeros_pts must be at least 1, got " + tpy::str(*idx));
    return *v;
}

pb::list split(pb::object self, pb::handle wave) {
    const std::int64_t P = zero_window(self);
    pb::list out;
    for (const auto& piece : scan(wave, P))
        out.append(pb::make_tuple(piece.flag, pb::make_tuple(piece.start, piece.end)));
    return out;
}

void print_tables(pb::handle self, pb::handle sram, pb::handle flowdeck) {
    // Tables are printed only below WARNING, so the default ERROR level prints nothing.
    if (!below_warning(self)) return;
    sram.attr("printSramTable")();
    flowdeck.attr("print")();
}

void set_waver_compressed(pb::object self, pb::handle wave, pb::handle channel, pb::handle run_mode,
                          pb::handle startdelay, pb::handle jt_cycles) {
    // All four arguments are checked before any sample is read.
    tpy::require_exact_int(channel, "channel");
    tpy::require_exact_int(run_mode, "run_mode");
    tpy::require_exact_int(startdelay, "startdelay");
    tpy::require_exact_int(jt_cycles, "jt_cycles");
    pb::object np = global("np");
    pb::object lo = np.attr("min")(wave);
    pb::object hi = np.attr("max")(wave);
    // A waveform that is all zeros (min and max both 0) loads 320 zeros through set_waver, which
    // flashes them endlessly; run_mode, startdelay and jt_cycles are not used on that path.
    if (tpy::eq(hi, lo) && tpy::eq(lo, pb::int_(0))) {
        self.attr("set_waver")(np.attr("zeros")(320), channel);
        return;
    }
    // Samples are checked after the all-zero case, before any split or image work.
    refuse_bad_samples(wave, "wave");
    // Goes through self.split, so an override decides the pieces.
    pb::list pieces = self.attr("split")(wave);
    // The per-cycle count is checked before any waveform object is built.
    const std::int64_t per_cycle = samples_per_cycle(self);
    const int flag = is_v5(self.attr("version")) ? 1 : 0;
    pb::object sram = global("Sram")("samplerate"_a = self.attr("srate"), "clock"_a = self.attr("clock"),
                                     "logger"_a = self.attr("logger"));
    pb::dict description;
    const std::size_t count = pb::len(pieces);
    for (std::size_t k = 0; k < count; ++k) {
        pb::tuple piece = tpy::unpack(pieces[k], 2);
        pb::tuple span = tpy::unpack(piece[1], 2);
        // Positions count every piece from 1, so keys interleave. Example: pieces (T,(0,100)),
        // (F,(100,5000)), (T,(5000,5100)), (F,(5100,6000)) give wave1, blank2 and wave3.
        const std::string pos = std::to_string(k + 1);
        // Each nonzero piece becomes a Samplecurve of its slice, named by its key and added to the
        // image once.
        if (tpy::truthy(piece[0])) {
            const std::string key = "wave" + pos;
            pb::object curve = global("Samplecurve")(wave[pb::slice(pb::object(span[0]), pb::object(span[1]), pb::none())],
                                                     "name"_a = key, "rfsoc_flag"_a = flag);
            sram.attr("addWave")(curve, 1);
            pb::dict record;
            record["type"] = "wave";
            record["waveType"] = key;
            record["count"] = 1;
            description[pb::str(key)] = record;
        } else if (k + 1 != count) {
            const std::int64_t length = span[1].cast<std::int64_t>() - span[0].cast<std::int64_t>();
            pb::dict record;
            record["type"] = "idle";
            // The run length in samples is turned into an idle count in clock cycles by
            // wl::idle_count with the board's samples per cycle.
            record["count"] = wl::idle_count(length, per_cycle);
            description[pb::str("blank" + pos)] = record;
        }
    }
    pb::object flowdeck = global("Compiler")(sram).attr("compile")(description);
    pb::object table = flowdeck.attr("getFlowdeckContent")();
    pb::object content = sram.attr("getSramContent")();
    // Fit is checked before the first packet, with the channel exactly as the caller gave it.
    check_image_fits(content, channel);
    pb::object handle = self.attr("handle");
    // Send order: first-wave index, optional table print, SRAM image, jump table, then the run
    // register.
    handle.attr("set_firstwave")(flowdeck.attr("_firstwave_index"));
    print_tables(self, sram, flowdeck);
    handle.attr("flushSramContent")("content"_a = content, "channel"_a = channel);
    handle.attr("flushFlowdeckContent")(table, "channel"_a = channel);
    // keep_mode is read from the stored list at this channel index; set_keep_mode or run sets it.
    handle.attr("reg")("mode"_a = run_mode, "channel"_a = channel, "keep_mode"_a = self.attr("keep_mode")[channel],
                       "startdelay"_a = startdelay, "numcycles"_a = jt_cycles);
}

// ------------------------------------------------------------------- run

// run()'s arguments, by name.
struct RunArgs {
    // Defaults match the text signature bound for run below.
    pb::object wave = pb::none(), execute = pb::bool_(true), jt_settings = pb::none(), channel = pb::none(),
               amplitude = pb::none(), offset = pb::none(), rfsoc_flag = pb::none(), jt_cycles = pb::int_(0),
               run_mode = pb::int_(3), wave_cycles = pb::int_(1), ping_pong = pb::none(), keep_mode = pb::int_(0),
               transparent = pb::bool_(false), startdelay = pb::int_(0), readback = pb::bool_(false);
};

// The parameters in positional order (the text signature of `run` below),
// and which of them must be exactly int (ping_pong: or None).
struct RunParam {
    const char* name;
    // A pointer to the RunArgs member, so bind_run and run's exact-int check walk the same table.
    pb::object RunArgs::*field;
    bool exact_int;
};
// Order is the positional order: the i-th positional argument fills the i-th entry.
const RunParam kRunParams[] = {
    {"wave", &RunArgs::wave, false},           {"execute", &RunArgs::execute, false},
    {"jt_settings", &RunArgs::jt_settings, false}, {"channel", &RunArgs::channel, false},
    {"amplitude", &RunArgs::amplitude, false}, {"offset", &RunArgs::offset, false},
    {"rfsoc_flag", &RunArgs::rfsoc_flag, false}, {"jt_cycles", &RunArgs::jt_cycles, true},
    {"run_mode", &RunArgs::run_mode, true},    {"wave_cycles", &RunArgs::wave_cycles, true},
    {"ping_pong", &RunArgs::ping_pong, true},  {"keep_mode", &RunArgs::keep_mode, true},
    {"transparent", &RunArgs::transparent, false}, {"startdelay", &RunArgs::startdelay, true},
    {"readback", &RunArgs::readback, false},
};

// Bound as Python binds `run(self, wave=None, ..., readback=False, *args, **kwargs)`:
// further positional and keyword arguments are ignored.
RunArgs bind_run(const pb::args& args, const pb::kwargs& kw) {
    RunArgs a;
    std::size_t i = 0;
    for (const RunParam& p : kRunParams) {
        // Positional arguments beyond the fifteenth are ignored, as are unknown keywords.
        const bool positional = i++ < args.size();
        // A parameter given both positionally and by keyword is refused with Python's own message.
        if (positional && kw.contains(p.name))
            tpy::raise(PyExc_TypeError, std::string("run() got multiple values for argument '") + p.name + "'");
        if (positional)
            a.*p.field = args[i - 1];
        else if (kw.contains(p.name))
            a.*p.field = kw[p.name];
    }
    return a;
}

// A class name containing `word` (list elements are told apart by name).
bool class_named(pb::handle obj, const char* word) {
    // Matching is by substring of the class name, so a subclass such as MySamplecurve matches, and
    // any class named ndarray does too.
    std::string name = pb::str(pb::type::handle_of(obj).attr("__name__"));
    return name.find(word) != std::string::npos;
}

// What the channel loop would refuse only after packets left: amplitude and
// offset that give no code, and run register values the board refuses (the
// board's own texts; in test mode the cycle count and start delay are not
// written, so only their sign is checked).
void refuse_run_values(pb::object self, pb::handle amplitude, pb::handle offset, bool send, pb::handle run_mode,
                       pb::handle jt_cycles, pb::handle startdelay) {
    // The results are dropped; the calls only raise for values that give no code.
    self.attr("amplitudePercent2DoubleBytes")(amplitude);
    self.attr("offsetPercent2DoubleBytes")(offset);
    // With execute false no register is written, so its values are not checked.
    if (!send) return;
    if (tpy::int_below(jt_cycles, 0)) tpy::raise(PyExc_ValueError, "循环次数设置异常，应大于0");
    if (tpy::int_below(startdelay, 0)) tpy::raise(PyExc_ValueError, "启动延时设置异常，应为非负整数");
    // Test mode (2) skips the upper bound. Example: jt_cycles 70000 is refused in mode 3 and
    // passes in mode 2.
    if (!tpy::compare(run_mode, 2, Py_EQ) && (tpy::int_above(jt_cycles, 0xFFFF) || tpy::int_above(startdelay, 0xFFFF)))
        tpy::raise(PyExc_ValueError, "值超出范围(0~65535)");
}

pb::object run_body(pb::object self, RunArgs& a, pb::dict description, pb::object handle) {
    pb::object &wave = a.wave, &execute = a.execute, &channel = a.channel, &amplitude = a.amplitude,
               &offset = a.offset, &rfsoc_flag = a.rfsoc_flag, &jt_cycles = a.jt_cycles, &run_mode = a.run_mode,
               &ping_pong = a.ping_pong, &keep_mode = a.keep_mode, &startdelay = a.startdelay,
               &readback = a.readback;

    // A readback run returns the board's decoded record (or None) and touches no channel, waveform
    // or description.
    if (tpy::truthy(readback)) {
        pb::object reply = handle.attr("readback")();
        if (reply.is_none()) return pb::none();
        return handle.attr("registry").attr("parseReadBack")(reply);
    }
    pb::list channels = channel_list(self, channel);
    // Missing amplitude means full scale (1) and missing offset means 0; both are applied to every
    // selected channel.
    pb::object amp = amplitude.is_none() ? pb::object(pb::int_(1)) : amplitude;
    pb::object off = offset.is_none() ? pb::object(pb::int_(0)) : offset;
    const bool send = tpy::truthy(execute);
    // With no channels there is nothing to set, so nothing is checked.
    if (pb::len(channels)) refuse_run_values(self, amp, off, send, run_mode, jt_cycles, startdelay);
    // rfsoc_flag defaults to 1 on v5 and 0 otherwise.
    if (rfsoc_flag.is_none()) rfsoc_flag = pb::int_(is_v5(self.attr("version")) ? 1 : 0);
    pb::object np = global("np");
    // No waveform means 32 zero samples, named wave1 below.
    if (wave.is_none()) wave = np.attr("zeros")(32);
    // description is always a fresh dict built by run, so removing "counters" leaves the caller's
    // mapping unchanged.
    if (description.contains("counters")) PyDict_DelItemString(description.ptr(), "counters");

    pb::object sram = global("Sram")("samplerate"_a = self.attr("srate"), "clock"_a = self.attr("clock"),
                                     "logger"_a = self.attr("logger"));
    pb::object curve_type = global("Samplecurve");
    // Each list element is handled by its class name; unknown elements are printed and skipped,
    // not refused.
    if (PyList_Check(wave.ptr())) {
        pb::list items = pb::reinterpret_borrow<pb::list>(wave);
        for (std::size_t i = 0; i < pb::len(items); ++i) {
            pb::object item = items[i];
            if (class_named(item, "Samplecurve")) {
                if (pb::hasattr(item, "wave")) refuse_bad_samples(item.attr("wave"), tpy::str(item.attr("name")));
                sram.attr("addWave")(item, 1);
            } else if (class_named(item, "ndarray")) {
                refuse_bad_samples(item, "wave" + std::to_string(i + 1));
                // Array elements are named by their 1-based list position, counting skipped
                // elements too, e.g. the third element is wave3.
                sram.attr("addWave")(curve_type(item, "name"_a = "wave" + std::to_string(i + 1),
                                                "rfsoc_flag"_a = rfsoc_flag),
                                     1);
            } else {
                tpy::print("WaveLink.run: 不支持的波形类型" + tpy::type_str(item));
            }
        }
    } else if (pb::isinstance(wave, curve_type)) {
        if (pb::hasattr(wave, "wave")) refuse_bad_samples(wave.attr("wave"), tpy::str(wave.attr("name")));
        sram.attr("addWave")(wave, 1);
    } else {
        // Anything else is taken as samples named wave1, the name the default description plays.
        refuse_bad_samples(wave, "wave1");
        sram.attr("addWave")(curve_type(wave, "name"_a = "wave1", "rfsoc_flag"_a = rfsoc_flag), 1);
    }

    // The compiler is kept on the driver before compile runs, so set_flowdeck reuses this image's
    // compiler; it is replaced even when compile then fails.
    pb::object compiler = global("Compiler")(sram);
    self.attr("compiler") = compiler;
    pb::object flowdeck = compiler.attr("compile")(description);
    pb::object table = flowdeck.attr("getFlowdeckContent")();
    pb::object content = sram.attr("getSramContent")();
    // The image is sized against the first selected channel, or channel 0 when none is selected.
    check_image_fits(content, pb::len(channels) ? pb::object(channels[0]) : pb::object(pb::int_(0)));
    handle.attr("set_firstwave")(flowdeck.attr("_firstwave_index"));
    print_tables(self, sram, flowdeck);

    // Per channel: check, store keep_mode and set amplitude and offset even when execute is false;
    // only when execute is true are image, table, DDS and run register sent.
    for (pb::handle item : channels) {
        pb::int_ k = list_channel(item);
        handle.attr("checkChannel")(k);
        self.attr("keep_mode")[k] = keep_mode;
        self.attr("set_amplitude")(amp, k);
        self.attr("set_offset")(off, k);
        if (!send) continue;
        handle.attr("flushSramContent")(content, "channel"_a = k, "ping_pong"_a = ping_pong);
        handle.attr("flushFlowdeckContent")(table, "channel"_a = k, "ping_pong"_a = ping_pong);
        // The compiler loads the DDS settings through the board's dds_load for this channel, after
        // both uploads.
        compiler.attr("set_dds")(handle.attr("dds_load"), k);
        handle.attr("reg")("mode"_a = run_mode, "channel"_a = k, "numcycles"_a = jt_cycles,
                           "keep_mode"_a = self.attr("keep_mode")[k], "startdelay"_a = startdelay);
    }
    return pb::none();
}

pb::object run(pb::object self, const pb::args& args, const pb::kwargs& kw) {
    RunArgs a = bind_run(args, kw);
    // in positional order: jt_cycles, run_mode, wave_cycles, ping_pong (or None), keep_mode, startdelay
    for (const RunParam& p : kRunParams)
        if (p.exact_int && !(p.field == &RunArgs::ping_pong && a.ping_pong.is_none()))
            tpy::require_exact_int(a.*p.field, p.name);
    // A run_mode outside 0..3 or a keep_mode outside 0..2 is a bare AssertionError, raised before
    // any board call.
    if (tpy::outside(a.run_mode, 0, 3)) tpy::raise_bare(PyExc_AssertionError);
    if (tpy::outside(a.keep_mode, 0, 2)) tpy::raise_bare(PyExc_AssertionError);
    // ping_pong None skipped the exact-int check above and means 0 from here on.
    if (a.ping_pong.is_none()) a.ping_pong = pb::int_(0);

    pb::dict description;
    pb::object settings = a.jt_settings;
    // Without jt_settings the table plays wave1 wave_cycles times.
    if (settings.is_none()) {
        pb::dict record;
        record["type"] = "wave";
        record["waveType"] = "wave1";
        record["count"] = a.wave_cycles;
        description["wave1"] = record;
    } else {
        pb::object mapping = pb::module_::import("collections.abc").attr("Mapping");
        if (!pb::isinstance(settings, mapping))
            tpy::raise(PyExc_TypeError, std::string("jt_settings must be a mapping, not ") +
                                            Py_TYPE(settings.ptr())->tp_name);
        // A plain dict copy of the mapping, which run_body may change.
        description = tpy::builtin("dict")(settings);
    }

    pb::object handle = self.attr("handle");
    // The relay switch is built on every run, so the import must succeed even when relay mode
    // stays off.
    pb::object sw = pb::module_::import("src.infrastructure.transparent").attr("Transparent")(handle);
    const bool relay = tpy::truthy(a.transparent);
    // Without relay mode the body runs with no enable or disable.
    if (!relay) return run_body(self, a, description, handle);
    sw.attr("enable")();
    pb::object result;
    try {
        result = run_body(self, a, description, handle);
    } catch (...) {
        // Relay mode off again; the run's own failure is the one raised.
        try {
            // A failure to switch relay mode off is reported as unraisable, so the run's own
            // exception is the one that propagates.
            sw.attr("disable")();
        } catch (pb::error_already_set& e) {
            e.discard_as_unraisable("WaveLink.run: switching relay mode off");
        }
        throw;
    }
    // After success, a failure to switch relay mode off propagates instead of the result.
    sw.attr("disable")();
    return result;
}

void set_flowdeck(pb::object self, pb::handle jt_settings, pb::handle channel, pb::handle ping_pong) {
    // jt_settings must be exactly a dict, and ping_pong exactly an int or None, checked before any
    // channel.
    tpy::require_exact_dict(jt_settings, "jt_settings");
    if (!ping_pong.is_none()) tpy::require_exact_int(ping_pong, "ping_pong");
    pb::object pp = ping_pong.is_none() ? pb::object(pb::int_(0)) : pb::reinterpret_borrow<pb::object>(ping_pong);
    pb::list channels = channel_list(self, channel);
    pb::object handle = self.attr("handle");
    for (pb::handle item : channels) {
        pb::int_ k = list_channel(item);
        // The compiler is read inside the loop, so an empty channel list raises nothing, and each
        // channel compiles the description again.
        pb::object compiler = self.attr("compiler");
        if (compiler.is_none())
            tpy::raise(PyExc_RuntimeError, "set_flowdeck needs the compiler of a run: call run first");
        pb::object flowdeck = compiler.attr("compile")(jt_settings);
        handle.attr("flushFlowdeckContent")(flowdeck.attr("getFlowdeckContent")(), "channel"_a = k,
                                            "ping_pong"_a = pp);
    }
}

// ----------------------------------------------------- generated waveforms

void refuse_wave_option(const pb::kwargs& kw) {
    // These methods supply the waveform themselves, so a wave option would reach run twice.
    if (kw.contains("wave"))
        tpy::raise(PyExc_TypeError, "WaveLink.run() got multiple values for keyword argument 'wave'");
}

void set_envelope(pb::object self, pb::handle envelope, pb::handle duration, pb::handle phase, pb::handle freq,
                  const pb::kwargs& kw) {
    refuse_wave_option(kw);
    pb::object np = global("np");
    // The sample count is int(srate x duration), e.g. int(2e9 x 0.5) = 1000000000, refused if its
    // image cannot fit before linspace allocates it.
    pb::object n = tpy::to_int(tpy::mul(self.attr("srate"), duration));
    refuse_generated_image(self, n, duration, kw);
    // endpoint=False gives t_k = k x duration / n for k in 0 .. n-1.
    pb::object t = np.attr("linspace")(0, duration, n, "endpoint"_a = false);
    // ((2 pi) freq) t + phase, from the left
    pb::object arg = tpy::mul(pb::int_(2), np.attr("pi"));
    arg = tpy::mul(arg, freq);
    arg = tpy::mul(arg, t);
    arg = tpy::add(arg, phase);
    pb::object carrier = np.attr("sin")(arg);
    // The envelope multiplies the carrier, so it is a scalar or an array broadcastable to the n
    // samples.
    pb::object w = tpy::mul(envelope, carrier);
    // Remaining options, such as channel or amplitude, go to run unchanged.
    self.attr("run")("wave"_a = w, **kw);
}

void waveform(pb::object self, pb::handle mapping, pb::handle key, const pb::kwargs& kw) {
    refuse_wave_option(kw);
    // The table is shared by every driver in the process, so names added by one call stay for
    // later calls.
    pb::dict table = global("_waveforms");
    table.attr("update")(mapping);
    // A key that is not in the table gives None, which run plays as 32 zero samples.
    pb::object wave = table.attr("get")(key);
    self.attr("run")("wave"_a = wave, **kw);
}

constexpr const char* kIirSection = "an IIR section [[b0, b1], [a0, a1]]";

// part[i] of an IIR section read from `value`: TypeError naming the section
// (value[k]) when it is not a pair of pairs; other errors pass unchanged.
pb::object section_item(pb::handle part, long long i, pb::handle section, long long k) {
    // Any object that supports indexing with an integer can serve as a pair.
    PyObject* got = PyObject_GetItem(part.ptr(), pb::int_(i).ptr());
    if (got) return tpy::steal(got);
    // Only IndexError, TypeError and KeyError mean the section is not a pair of pairs; every other
    // error passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_IndexError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_KeyError))
        throw pb::error_already_set();
    PyErr_Clear();
    // k is the section's 0-based position in value, e.g. a bad second section is named value[1].
    tpy::raise(PyExc_TypeError, "value[" + std::to_string(k) + "] must be " + kIirSection + ", not " +
                                    tpy::str(pb::repr(section)));
}

void set_iir(pb::object self, pb::handle value, pb::handle c_index) {
    pb::object handle = self.attr("handle");
    // Checks that value is iterable; a TypeError here becomes the message naming the expected
    // sequence, while other errors pass through.
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pb::error_already_set();
        PyErr_Clear();
        tpy::raise(PyExc_TypeError, std::string("value must be a sequence of IIR sections [[b0, b1], [a0, a1]], not ") +
                                        Py_TYPE(value.ptr())->tp_name);
    }
    Py_DECREF(it);
    // Filters are numbered from 1 on the board; messages use the 0-based k.
    long long n = 1;
    for (pb::handle section : value) {
        const long long k = n - 1;
        pb::object num_part = section_item(section, 0, section, k);
        pb::object den_part = section_item(section, 1, section, k);
        // a0 is never read, and a1 is sent negated.
        pb::object b0 = section_item(num_part, 0, section, k), b1 = section_item(num_part, 1, section, k),
                   a1 = section_item(den_part, 1, section, k);
        // One load per section in order, so sections before a malformed one are already on the
        // board.
        handle.attr("iir_filter_coe_load")("channel"_a = c_index, "filter_num"_a = n, "coe_b0"_a = b0,
                                           "coe_b1"_a = b1, "coe_a1"_a = tpy::neg(a1));
        ++n;
    }
}

}  // namespace

// Binds the module's names at load time; each operation above looks them up by name when it runs.
PYBIND11_MODULE(wavelink, m) {
    m.doc() = "WaveLink: the user-facing AWG driver (waveforms, amplitude, offset, outputs, filters, "
              "run and trigger, waveform compression).";

    // Loaded now; loading fails when one is missing. The relay-mode switch is
    // imported by run itself.
    pb::module_::import("src.infrastructure.config");
    m.attr("awgboard") = pb::module_::import("src.awg.awgboard").attr("awgboard");
    m.attr("Sram") = pb::module_::import("src.sram.sram").attr("Sram");
    m.attr("Samplecurve") = pb::module_::import("src.wave.samplecurve").attr("Samplecurve");
    m.attr("Compiler") = pb::module_::import("src.flowdeck.compiler").attr("Compiler");
    m.attr("StraightBuilder") = pb::module_::import("src.flowdeck.straightbuilder").attr("StraightBuilder");
    m.attr("OptCommon") = pb::module_::import("src.flowdeck.common");
    pb::module_ parameter = pb::module_::import("src.awg.parameter");
    m.attr("AMPLITUDE") = parameter.attr("AMPLITUDE");
    m.attr("OFFSET") = parameter.attr("OFFSET");
    pb::module_ logs = pb::module_::import("src.infrastructure.KestLogHandlers");
    m.attr("getLogger") = logs.attr("getLogger");
    m.attr("np") = pb::module_::import("numpy");
    // Named waveforms of `WaveLink.waveform`, shared by every driver of the process.
    m.attr("_waveforms") = pb::dict();

    // dynamic_attr gives each instance an attribute dictionary, which holds all the driver's
    // state.
    pb::class_<WaveLinkObj> cls(m, "WaveLink", pb::dynamic_attr(),
                                "WaveLink(host, **options): the driver of the AWG board named `host`.\n\n"
                                "Options go to the board (timeout, netif, netif_ip, ...); `log_level`\n"
                                "sets the driver's logger level (default ERROR).");
    cls.attr("MAX_AMP") = 690;
    cls.attr("SRATE") = 2e9;
    cls.attr("bitsteps") = 16000;

    // A new-style constructor: init receives the instance's value holder and fills both the C++
    // value and the attributes.
    cls.def("__init__", &init, pb::detail::is_new_style_constructor(), pb::arg("host"));
    cls.def("open", &do_open, pb::arg("try_readback") = true, pb::arg("retry") = 3,
            "Open the board; with `try_readback`, ask for a readback up to `retry` times\n"
            "(ConnectionError, after closing, when none comes).");
    cls.def("close", &do_close, "Reset every channel and close the board's transport.");
    cls.def("readback", &do_readback, "The board's decoded readback record, or None without a reply.");
    cls.def("write", &do_write, pb::arg("name"), pb::arg("value"),
            "write(name, value, ch=1): set \"Waveform\", \"Amplitude\", \"Offset\", \"Output\" or \"IIR\"\n"
            "of channel `ch` (counted from 1); other names do nothing.");
    cls.def("set_iir", &set_iir, pb::arg("value"), pb::arg("c_index"),
            "Load first-order IIR sections [[b0, b1], [a0, a1]], numbered from 1, one packet each.");
    cls.def(
        "set_fir",
        [](pb::object self, pb::handle value, pb::handle c_index) {
            // The taps go to the board unchecked, in one call.
            self.attr("handle").attr("fir_filter_coe_load")("channel"_a = c_index, "coe_array"_a = value);
        },
        pb::arg("value"), pb::arg("c_index"), "Load the FIR taps (at most 65) of one channel.");
    cls.def("read", &do_read, pb::arg("name"),
            "read(name, ch=1): the stored \"Waveform\", \"Amplitude\", \"Offset\" or \"Output\" of\n"
            "channel `ch`; None for other names.");
    cls.def("set_envelope", &set_envelope, pb::arg("envelope"), pb::arg("duration"), pb::arg("phase") = 0,
            pb::arg("freq") = 1e9,
            "Play envelope x sin(2 pi freq t + phase) over `duration` seconds; options go to run.");
    cls.def("split", &split, pb::arg("wave"),
            "Wave segments and zero runs of a waveform: [(flag, (start, end)), ...].");
    cls.def("set_waver_compressed", &set_waver_compressed, pb::arg("wave"), pb::arg("channel") = 0,
            pb::arg("run_mode") = 3, pb::arg("startdelay") = 0, pb::arg("jt_cycles") = 0,
            "Load a waveform with its long zero runs played as idle instructions, then start the channel.");
    cls.def("waveform", &waveform, pb::arg("waveform"), pb::arg("key") = "wave",
            "Add named waveforms to the process-wide table and play the one named `key`; options go to run.");
    // Bound with a text signature because run takes *args and **kwargs and binds them itself.
    tpy::def_named(cls, "run", &run,
                   "self, wave=None, execute=True, jt_settings=None, channel=None, amplitude=None, offset=None, "
                   "rfsoc_flag=None, jt_cycles=0, run_mode=3, wave_cycles=1, ping_pong=None, keep_mode=0, "
                   "transparent=False, startdelay=0, readback=False, *args, **kwargs",
                   "Build one SRAM image and jump table and load and start the selected channels.\n"
                   "Further positional and keyword arguments are accepted and ignored.");
    cls.def("set_flowdeck", &set_flowdeck, pb::arg("jt_settings"), pb::arg("channel") = pb::none(),
            pb::arg("ping_pong") = pb::none(),
            "Compile another description with the last run's compiler and upload only the jump tables.");
    cls.def("set_waver", &set_waver, pb::arg("wave"), pb::arg("c_index"),
            "Store a waveform for a channel and flash it (endless, slave mode).");
    cls.def("set_amplitude", &set_amplitude, pb::arg("value"), pb::arg("c_index"),
            "Amplitude as a fraction of full scale (code 0..32768).");
    cls.def("set_offset", &set_offset, pb::arg("value"), pb::arg("c_index"),
            "Offset as a fraction of full scale (code -32768..32767).");
    cls.def("set_output", &set_output, pb::arg("value"), pb::arg("c_index"), "Switch a channel's output on or off.");
    cls.def("set_keep_mode", &set_keep_mode, pb::arg("keep_mode"), pb::arg("c_index"),
            "Level after playback (0 last point, 1 first point, 2 zero), used by the next flash.");
    cls.def(
        "amplitudePercent2DoubleBytes", [](pb::object, pb::handle v) { return amplitude_percent(v); },
        pb::arg("value"), "Amplitude code of a fraction of full scale (truncated, clamped to 0..32768).");
    cls.def(
        "offsetPercent2DoubleBytes", [](pb::object, pb::handle v) { return offset_percent(v); }, pb::arg("value"),
        "Offset code of a fraction of full scale (truncated, clamped to -32768..32767).");
    cls.def(
        "amplitudeVppToInt",
        [](pb::object self, pb::handle v) {
            double value = tpy::to_double(v);
            // int_of makes NaN and infinity raise Python's int() errors.
            return int_of(wl::amplitude_vpp_scaled(value, max_v_of(self)));
        },
        pb::arg("value"), "Deprecated: amplitude code of volts peak to peak.");
    cls.def(
        "offsetVToInt",
        [](pb::object self, pb::handle v) {
            double value = tpy::to_double(v);
            return int_of(wl::offset_v_scaled(value, max_v_of(self)));
        },
        pb::arg("value"), "Deprecated: offset code of volts.");
    cls.def("flash_all", &flash_all, pb::arg("mode") = 2, "flash_wave for channels 1 .. n_channels.");
    cls.def("flash_wave", &flash_wave, pb::arg("channel"), pb::arg("mode") = 2,
            "Upload the stored waveform of channel `channel` (from 1) and arm it: mode 1 once, 2 endless.");
    cls.def(
        "trig",
        [](pb::object self, pb::handle ch, pb::handle trig_adr, pb::handle start_delay, pb::handle cycles,
           pb::handle cycle_delay, pb::handle keep_mode) {
            // Trigger mode 1 (master); play below is the same call with mode 3 (slave).
            run_register(self, 1, ch, trig_adr, start_delay, cycles, cycle_delay, keep_mode);
        },
        pb::arg("ch") = 1, pb::arg("trig_adr") = pb::none(), pb::arg("start_delay") = 0, pb::arg("cycles") = 1,
        pb::arg("cycle_delay") = 0, pb::arg("keep_mode") = 0, "Run register of channel `ch` in master mode (1).");
    cls.def(
        "play",
        [](pb::object self, pb::handle ch, pb::handle trig_adr, pb::handle start_delay, pb::handle cycles,
           pb::handle cycle_delay, pb::handle keep_mode) {
            run_register(self, 3, ch, trig_adr, start_delay, cycles, cycle_delay, keep_mode);
        },
        pb::arg("ch"), pb::arg("trig_adr") = pb::none(), pb::arg("start_delay") = 0, pb::arg("cycles") = 1,
        pb::arg("cycle_delay") = 0, pb::arg("keep_mode") = 0, "Run register of channel `ch` in slave mode (3).");
    cls.def(
        "help", [](pb::object) { return help_text(); }, "The run register's parameters, described.");
}
