// acqboard: the ADC board protocol over BoardCore: readback and reset, raw and
// average acquisition (register write, frame receive and decoding), and the
// demodulation window and register packets.
//
// Guarantees beyond the plain protocol:
// - Every packet is built whole before anything of it is sent: a builder is
//   held (one lock per builder, taken without the GIL) from a clear() before
//   its fill to the getPayload() after it, so concurrent calls never mix two
//   fills and a fill that failed part-way leaves nothing for the next packet.
// - raw_mode / avg_mode build and check the register packet on the calling
//   thread; only its send runs on the board's pool, and a failed send is
//   raised after the receive instead of a short or empty result.
// - demodulation_mode_reg builds both packets before sending either.
// - What is queued for the board (a late or repeated reply, result frames of
//   an earlier acquisition) is dropped on the calling thread before a
//   command's first packet leaves; packets the pool sends while the calling
//   thread receives never drop anything, so the receive keeps every frame.
// - A construction failing after the board link opened closes the link and,
//   on "v9", the result capture (BoardCore's set-up guard).
// - Mix tables go out through BoardCore's bulk send; its failure is raised.
// Attributes live in the instance dict and are read at each use, so a caller
// may replace a builder, the period or the rate between calls.
#include <tarn/adc_packets.hpp>
#include <tarn/frames.hpp>
#include <tarn/mixtable.hpp>
#include <tarn/packet_sink.hpp>
#include <tarn/py/adc_py.hpp>
#include <tarn/py/boardcore.hpp>
#include <tarn/py/payload_consumer.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/refuse.hpp>

#include <pybind11/numpy.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <memory>
#include <vector>
#include <mutex>
#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace bd = tarn::adc::board;

namespace {

enum Builder { kRegmap, kSettings, kMix, kReadback, kVerdict, kBuilders };

using tpy::add;
using tpy::first_value;
using tpy::module_attr;
using tpy::mul;
using tpy::text_is;

// float(x) for a number; text and other kinds are refused (float("7") would pass).
pb::float_ real_number(pb::handle x, const char* name) {
    PyObject* o = x.ptr();
    const bool number = PyFloat_Check(o) || PyIndex_Check(o) ||
                        (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) &&
                         Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float);
    if (!number)
        tpy::raise(PyExc_TypeError, std::string(name) + " must be a real number, not " + Py_TYPE(o)->tp_name);
    PyObject* f = PyNumber_Float(o);
    if (!f) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::float_>(f);
}

// The channel prefix: (channel << 8).to_bytes(2, "big"), with Python's errors.
pb::bytes channel_prefix(pb::handle channel) {
    auto v = tpy::to_i64(channel);
    if (v && *v < 0) tpy::raise(PyExc_OverflowError, "can't convert negative int to unsigned");
    if (!v || *v > 0xFF) tpy::raise(PyExc_OverflowError, "int too big to convert");
    const char two[2] = {static_cast<char>(*v), 0};
    return pb::bytes(two, 2);
}

pb::bytes join(const pb::bytes& a, const pb::bytes& b) {
    std::string s = a;
    s += std::string(b);
    return pb::bytes(s);
}

long long count_of(const tarn::adc::Cycles& c) { return tarn::adc::py::count_or_raise(c); }

struct Arguments;

struct acqboard : tarn::BoardCore {
    // The board link, then the set-up of the construction (a failed step
    // closes every transport opened so far).
    acqboard(pb::handle host, const Arguments& a, const pb::dict& options);

    // "v9" boards hold a second capture transport for their result frames:
    // stale frames are dropped there too before a request, and a failed
    // set-up closes it with the board link.
    std::vector<pb::object> transports() const override {
        if (snifport) return {sock, snifport};
        return {sock};
    }

    std::array<std::mutex, kBuilders> locks;

    // Attributes (properties; a null object is one this board does not have).
    pb::object acq_regmap, mix_table_generator, readback_generator, acq_settings, acq_verdict;
    pb::object windowsnumber, channelnumber, snifport, sampling_rate, period;
    pb::object avg_mode_data, demo_mode_data, raw_mode_data;
    pb::object demod_freq, demod_phase, window_len, executor;

    // Run `fn` holding one builder (the lock is taken without the GIL).
    template <class Fn>
    auto locked(Builder which, Fn&& fn) {
        {
            tarn::py::gil_released nogil;
            locks[which].lock();
        }
        std::lock_guard<std::mutex> hold(locks[which], std::adopt_lock);
        return fn();
    }

    // Fill one builder and take its packet, holding it throughout; a failed
    // fill leaves the builder zeroed.
    template <class Fill>
    pb::bytes build(Builder which, pb::handle builder, Fill&& fill) {
        return locked(which, [&] {
            try {
                builder.attr("clear")();
                fill();
                pb::object out = builder.attr("getPayload")();
                return pb::reinterpret_borrow<pb::bytes>(out);
            } catch (...) {
                try {
                    builder.attr("clear")();
                } catch (pb::error_already_set&) {
                }
                throw;
            }
        });
    }
};

pb::object attr(pb::handle self, const char* name) { return self.attr(name); }
bool is_v5(pb::handle self) { return text_is(attr(self, "version"), "v5"); }
bool is_v9(pb::handle self) { return text_is(attr(self, "version"), "v9"); }
tarn::frames::Generation frame_generation(pb::handle self) {
    return is_v5(self) ? tarn::frames::Generation::v5 : is_v9(self) ? tarn::frames::Generation::v9
                                                                    : tarn::frames::Generation::other;
}
acqboard& board_of(pb::handle self) { return self.cast<acqboard&>(); }

void info(pb::handle self, const std::string& text) { tpy::log(attr(self, "logger"), "info", text); }
std::string host_text(pb::handle self) { return tpy::str(attr(self, "host")); }

// ------------------------------------------------------------- construction

struct Arguments {
    pb::float_ freq, phase, rate;
    pb::object window_len, period, windowsnumber;
};

// Step 1 of the construction: before anything is built.
Arguments check_arguments(pb::handle demod_freq, pb::handle demod_phase, pb::handle window_len,
                          pb::handle sampling_rate, pb::handle period, pb::handle windowsnumber) {
    Arguments a;
    a.freq = real_number(demod_freq, "demod_freq");
    a.phase = real_number(demod_phase, "demod_phase");
    a.rate = real_number(sampling_rate, "sampling_rate");
    tpy::require_exact_int(window_len, "window_len");
    a.window_len = pb::reinterpret_borrow<pb::object>(window_len);
    a.period = pb::reinterpret_borrow<pb::object>(period);
    a.windowsnumber = pb::reinterpret_borrow<pb::object>(windowsnumber);
    return a;
}

// Steps 3 to 9, once the board link stands (run by the constructor's set-up).
void construct(acqboard& b, const Arguments& a, const pb::dict& options) {
    pb::float_ freq = a.freq, phase = a.phase, rate = a.rate;
    pb::object window_len = a.window_len, period = a.period, windowsnumber = a.windowsnumber;
    auto set = [&](const char* name, pb::handle value) {
        pb::object v = pb::reinterpret_borrow<pb::object>(value);
        const std::string_view n(name);
        if (n == "acq_regmap") b.acq_regmap = v;
        else if (n == "mix_table_generator") b.mix_table_generator = v;
        else if (n == "readback_generator") b.readback_generator = v;
        else if (n == "acq_settings") b.acq_settings = v;
        else if (n == "acq_verdict") b.acq_verdict = v;
        else if (n == "windowsnumber") b.windowsnumber = v;
        else if (n == "channelnumber") b.channelnumber = v;
        else if (n == "snifport") b.snifport = v;
        else if (n == "sampling_rate") b.sampling_rate = v;
        else if (n == "period") b.period = v;
        else if (n == "_avg_mode_data") b.avg_mode_data = v;
        else if (n == "_demo_mode_data") b.demo_mode_data = v;
        else if (n == "_raw_mode_data") b.raw_mode_data = v;
        else if (n == "demod_freq") b.demod_freq = v;
        else if (n == "demod_phase") b.demod_phase = v;
        else if (n == "window_len") b.window_len = v;
        else if (n == "executor") b.executor = v;
    };
    auto make = [&](const char* module, const char* cls) { return module_attr(module, cls)(**tpy::dict_copy(options)); };
    set("acq_regmap", make("src.adc.acq_regmap", "ADCRegistry"));
    set("mix_table_generator", make("src.adc.acq_demodcoef", "MixTable"));
    set("readback_generator", make("src.adc.acq_echo", "ADCReadBack"));
    set("acq_settings", make("src.adc.acq_settings", "ADCParameter"));
    set("acq_verdict", make("src.adc.acq_verdict", "FeedBack"));
    set("windowsnumber", windowsnumber);
    set("channelnumber", pb::int_(bd::CHANNEL_NUMBER));

    if (text_is(b.version, "v9")) {
        pb::dict kw = tpy::dict_copy(options);
        if (kw.contains("host_mac"))
            tpy::raise(PyExc_TypeError, "Snifport() got multiple values for keyword argument 'host_mac'");
        kw["host_mac"] = b.host_mac;
        pb::object sniffer = module_attr("src.infrastructure.snifport", "Snifport")(b.src_mac_v9, b.netif, **kw);
        set("snifport", sniffer);
        sniffer.attr("run")();
    }

    if (text_is(b.version, "v5")) {
        pb::module_ config = pb::module_::import("src.infrastructure.config");
        pb::object configured = config.attr("QueryHostSamplerate")(b.host);
        pb::object sr = rate;
        if (!configured.is_none()) {
            pb::float_ quotient = real_number(tpy::true_div(configured, pb::float_(1e9)), "sample rate");
            if (tpy::to_double(quotient) != 0.0) sr = quotient;
        }
        set("sampling_rate", sr);
        pb::object p = config.attr("QueryHostPeriod")(b.host);
        set("period", p.is_none() ? pb::reinterpret_borrow<pb::object>(period) : p);
    } else {
        set("sampling_rate", rate);
        set("period", period);
    }

    for (const char* name : {"_avg_mode_data", "_demo_mode_data", "_raw_mode_data"}) {
        pb::list entries;
        for (int i = 0; i < bd::CHANNEL_NUMBER; ++i) entries.append(pb::none());
        set(name, entries);
    }
    set("demod_freq", freq);
    set("demod_phase", phase);
    set("window_len", window_len);
    set("executor", module_attr("concurrent.futures", "ThreadPoolExecutor")(pb::arg("max_workers") = b.n_channels));
}

acqboard::acqboard(pb::handle host, const Arguments& a, const pb::dict& options)
    : tarn::BoardCore(host, tpy::dict_copy(options)) {
    set_up([&] { construct(*this, a, options); });
}

// ----------------------------------------------------------- readback, reset

// A request of the request builder, taken while holding it.
pb::bytes request(pb::object self, const char* op) {
    pb::object gen = attr(self, "readback_generator");
    return board_of(self).locked(kReadback, [&] {
        gen.attr("clear")();
        return pb::reinterpret_borrow<pb::bytes>(gen.attr(op)());
    });
}

pb::object readback(pb::object self, pb::handle timeout, pb::handle readdata) {
    tpy::check_timeout(timeout);
    int zero = PyObject_RichCompareBool(readdata.ptr(), pb::int_(0).ptr(), Py_EQ);
    if (zero < 0) throw pb::error_already_set();
    pb::bytes packet = request(self, zero ? "readback" : "readdata");
    if (is_v5(self)) packet = join(pb::bytes("\0\0", 2), packet);
    board_of(self).blindsend(packet);
    info(self, "Send readback option to " + host_text(self));
    // The reply length follows the link built: the datagram transport (every
    // "v9" board, whatever its configured kind) gets the 72-byte reply.
    const bool datagram = is_v9(self) || text_is(attr(self, "socket_type"), "datagramport");
    const char* len_name = datagram ? "READBACK_RECV_UDP" : "READBACK_RECV";
    pb::object length = module_attr("src.adc.acq_echo", len_name);
    return self.attr("recv")(length, pb::arg("timeout") = timeout);
}

void reset(pb::object self) {
    board_of(self).blindsend(request(self, "reset"));
    info(self, "Send reset option to " + host_text(self));
}

// -------------------------------------------------------- raw and average

// The register packet of a raw or average acquisition, ready for the wire.
pb::bytes mode_register(pb::object self, bool raw, pb::handle start_delay, pb::handle trig_count,
                        pb::handle width, pb::handle n, pb::handle channel) {
    tpy::require_exact_int(channel, "channel");
    pb::object period = attr(self, "period");
    const long long width_time = tarn::adc::py::ceil_cycles(width, period);
    const long long start_time = tarn::adc::py::ceil_cycles(start_delay, period);
    // Values the register fields would take only by wrapping (a negative
    // count as its two's complement) or that no acquisition can use.
    if (tpy::number_negative(start_delay))
        tpy::raise(PyExc_ValueError, "start_delay " + tpy::str(start_delay) +
                                         " ns is negative: the start delay is 0 to 65535 clock cycles");
    if (tpy::number_negative(width))
        tpy::raise(PyExc_ValueError,
                   "width " + tpy::str(width) + " ns is negative: a window is 0 to 65535 clock cycles long");
    tpy::refuse_negative(trig_count, "trig_count", "the board counts 0 to 65535 triggers");
    if (PyLong_Check(n.ptr()) && !PyBool_Check(n.ptr()) && !tpy::int_below(n, 0) && !tpy::int_above(n, 0))
        tpy::raise(PyExc_ValueError, "n 0 sums no acquisition: n is 1 to 255 acquisitions summed into one");
    pb::object reg = attr(self, "acq_regmap");
    pb::bytes packet = board_of(self).build(kRegmap, reg, [&] {
        reg.attr(raw ? "raw_mode" : "average_mode")(start_time, trig_count, width_time, n);
    });
    pb::bytes prefix = channel_prefix(channel);  // built on every generation
    return is_v5(self) ? join(prefix, packet) : packet;
}

void send_mode_register(pb::object self, bool raw, const pb::bytes& packet, tarn::Queued queued) {
    board_of(self).blindsend(packet, queued);
    info(self, raw ? "Send raw_mode adc registry option to " + host_text(self)
                   : "Send average_mode adc registry option to " + host_text(self));
}

void mode_reg(pb::object self, bool raw, pb::handle start_delay, pb::handle trig_count, pb::handle width,
              pb::handle n, pb::handle channel) {
    send_mode_register(self, raw, mode_register(self, raw, start_delay, trig_count, width, n, channel),
                       tarn::Queued::drop);
}

// What a short receive passed over for its length, as its transport tells
// (None when the batch came whole, or the transport does not say).
pb::object passed_over(pb::handle transport, const pb::tuple& got, pb::handle wanted) {
    int whole = PyObject_RichCompareBool(pb::object(got[1]).ptr(), wanted.ptr(), Py_GE);
    if (whole < 0) throw pb::error_already_set();
    if (whole) return pb::none();
    pb::object note = pb::getattr(transport, "_passed_over", pb::none());
    return PyUnicode_Check(note.ptr()) ? note : pb::none();
}

// decode(); a ValueError it raises gets `note` added (what the receive passed
// over), so that "no frames came" and "frames of another length came" read apart.
template <class Decode>
pb::object decode_noting(pb::handle note, Decode&& decode) {
    try {
        return decode();
    } catch (pb::error_already_set& e) {
        if (note.is_none() || !e.matches(PyExc_ValueError)) throw;
        pb::object first = e.value();
        pb::object again = pb::reinterpret_steal<pb::object>(
            PyObject_CallOneArg(PyExc_ValueError, pb::str(tpy::str(first) + "; " + tpy::str(note)).ptr()));
        if (!again) throw pb::error_already_set();
        PyException_SetContext(again.ptr(), first.inc_ref().ptr());
        PyErr_SetObject(PyExc_ValueError, again.ptr());
        throw pb::error_already_set();
    }
}

pb::object mode_receive(pb::object self, bool raw, pb::handle trig_count, pb::handle width, pb::handle n,
                        pb::handle timeout) {
    const double w = tpy::to_double(width);
    const double rate = tpy::to_double(attr(self, "sampling_rate"));
    const long long count = count_of(raw ? tarn::adc::raw_frame_count(w, rate) : tarn::adc::avg_frame_count(w, rate));
    const bool v5 = is_v5(self);
    pb::module_ frames_mod = pb::module_::import("src.adc.acq_frames");
    namespace fr = tarn::frames;
    pb::int_ length(fr::frame_length(frame_generation(self), raw ? fr::Mode::raw : fr::Mode::average));
    pb::tuple got;
    pb::object transport;
    if (!raw && is_v9(self)) {
        transport = attr(self, "snifport");
        got = tpy::unpack(transport.attr("recv_batch_by_type")(length, count, pb::arg("timeout") = timeout), 2);
    } else {
        transport = board_of(self).sock;
        got = tpy::unpack(self.attr("recv_batch")(length, count, pb::arg("timeout") = timeout), 2);
    }
    pb::object note = passed_over(transport, got, pb::int_(count));
    pb::object frames = got[0];
    if (raw && !v5) {
        tpy::raise(PyExc_ValueError,
                   "raw frames of generation " + tpy::str(attr(self, "version")) + " are " + tpy::str(length) +
                       " bytes; the raw decoder lays out " + std::to_string(fr::kRawBody) +
                       "-byte frame bodies (\"v5\" frames of " + std::to_string(fr::RAW_MODE_DATA_LEN_V5) + " bytes)");
    }
    return decode_noting(note, [&] {
        pb::object decoder = frames_mod.attr(raw ? "RawData" : "AvgData")(pb::none());
        if (v5) {
            decoder.attr("set_period")(attr(self, "period"));
            decoder.attr("set_data")(decoder.attr("parse_unordered_data")(frames));
        } else {
            decoder.attr("set_data")(frames);
        }
        return pb::object(decoder.attr("get_list")(trig_count, width, n));
    });
}

// Register packet built here, its send on the pool, the receive here; a failed
// send is raised after the receive (a receive error chained to it).
pb::object combined(pb::object self, bool raw, pb::handle start_delay, pb::handle trig_count, pb::handle width,
                    pb::handle n, pb::handle channel, pb::handle timeout) {
    tpy::check_timeout(timeout);
    pb::bytes packet = mode_register(self, raw, start_delay, trig_count, width, n, channel);
    board_of(self).drop_queued();  // here, before the receive starts: the pool's send keeps what comes
    pb::object weak_self = self;
    pb::cpp_function task(
        [weak_self, raw, packet]() { send_mode_register(weak_self, raw, packet, tarn::Queued::keep); });
    pb::object future = attr(self, "executor").attr("submit")(task);
    pb::object result;
    pb::object receive_error;
    try {
        result = mode_receive(self, raw, trig_count, width, n, timeout);
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        receive_error = e.value();
    }
    pb::object send_error = future.attr("exception")();
    if (!send_error.is_none()) {
        if (receive_error) PyException_SetContext(send_error.ptr(), receive_error.inc_ref().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(send_error.ptr())), send_error.ptr());
        throw pb::error_already_set();
    }
    if (receive_error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(receive_error.ptr())), receive_error.ptr());
        throw pb::error_already_set();
    }
    return result;
}

// ------------------------------------------------------------ demodulation

long long wid_count(pb::handle dmo_settings) {
    PyObject* it = PyObject_GetIter(dmo_settings.ptr());
    if (!it) throw pb::error_already_set();
    pb::object iter = pb::reinterpret_steal<pb::object>(it);
    long long count = 0;
    while (PyObject* item = PyIter_Next(it)) {
        pb::object window = pb::reinterpret_steal<pb::object>(item);
        pb::tuple pair = tpy::unpack(window, 2);
        int nonzero = PyObject_RichCompareBool(pair[1].ptr(), pb::int_(0).ptr(), Py_NE);
        if (nonzero < 0) throw pb::error_already_set();
        count += nonzero;
    }
    if (PyErr_Occurred()) throw pb::error_already_set();
    return count;
}

// Values the demodulation packets would take only by wrapping them (a
// negative count or time written as its two's complement).
void refuse_negative_demod(pb::handle M, pb::handle start_delay, pb::handle dmo_settings, bool three) {
    tpy::refuse_negative(M, "M", three ? "the board counts 0 to 65535 triggers in the three-window layout"
                                       : "the board counts 0 to 4294967295 triggers");
    if (tpy::number_negative(start_delay))
        tpy::raise(PyExc_ValueError, "start_delay " + tpy::str(start_delay) +
                                         " ns is negative: the start delay is 0 to 65535 clock cycles");
    long long i = 0;
    for (pb::handle window : dmo_settings) {
        pb::tuple pair = tpy::unpack(window, 2);
        const char* part[] = {"delay", "length"};
        for (int k = 0; k < 2; ++k)
            if (tpy::number_negative(pair[k]))
                tpy::raise(PyExc_ValueError, "window " + std::to_string(i) + ": " + part[k] + " " +
                                                 tpy::str(pair[k]) + " ns is negative");
        ++i;
    }
}

// One channel's window packet (none in the three-window layout) and register
// packet, built and ready for the wire.
struct DemodPackets {
    pb::bytes window;
    pb::bytes reg;
    bool has_window = false;
};

DemodPackets demod_reg_packets(pb::object self, pb::handle start_delay, pb::handle M, pb::handle dmo_settings,
                               pb::handle feedback, pb::handle channel, pb::handle feedback_id,
                               pb::handle test_feedback, pb::handle test_cnt, pb::handle readout_delay) {
    tpy::require_exact_int(channel, "channel");
    auto& b = board_of(self);
    const long long windows = wid_count(dmo_settings);
    pb::object period = attr(self, "period");
    const long long start_time = tarn::adc::py::ceil_cycles(start_delay, period);
    pb::object windowsnumber = attr(self, "windowsnumber");
    const bool v5 = is_v5(self);
    pb::object reg = attr(self, "acq_regmap");

    int three = PyObject_RichCompareBool(windowsnumber.ptr(), pb::int_(3).ptr(), Py_EQ);
    if (three < 0) throw pb::error_already_set();
    refuse_negative_demod(M, start_delay, dmo_settings, three != 0);
    pb::bytes window_packet;
    pb::bytes register_packet;
    if (three) {
        register_packet = b.build(kRegmap, reg, [&] {
            reg.attr("demodulation_mode_old")(start_time, M, dmo_settings, feedback, feedback_id);
        });
    } else {
        pb::object settings = attr(self, "acq_settings");
        window_packet = b.build(kSettings, settings, [&] {
            settings.attr("set_dmo_settings")(dmo_settings, period, windowsnumber);
        });
        if (v5) {
            auto c = tpy::to_i64(channel);
            if (!c || *c < 0 || *c > bd::V5_MAX_CHANNEL) tpy::raise_bare(PyExc_AssertionError);
            window_packet = join(channel_prefix(channel), window_packet);
        }
        register_packet = b.build(kRegmap, reg, [&] {
            reg.attr("demodulation_mode")(start_time, M, windows, feedback, feedback_id, test_feedback, test_cnt,
                                          pb::arg("readout_delay") = readout_delay);
        });
    }
    if (v5) register_packet = join(channel_prefix(channel), register_packet);
    DemodPackets out;
    out.window = window_packet;
    out.reg = register_packet;
    out.has_window = !three;
    return out;
}

// The window packet (when there is one), then the register packet: one
// command, so only its first packet drops what is queued (with `queued`).
void send_demod_packets(pb::object self, const DemodPackets& p, tarn::Queued queued) {
    auto& b = board_of(self);
    if (p.has_window) {
        b.blindsend(p.window, queued);
        queued = tarn::Queued::keep;
    }
    b.blindsend(p.reg, queued);
}

void demodulation_mode_reg(pb::object self, pb::handle start_delay, pb::handle M, pb::handle dmo_settings,
                           pb::handle feedback, pb::handle channel, pb::handle feedback_id,
                           pb::handle test_feedback, pb::handle test_cnt, pb::handle readout_delay) {
    send_demod_packets(self,
                       demod_reg_packets(self, start_delay, M, dmo_settings, feedback, channel, feedback_id,
                                         test_feedback, test_cnt, readout_delay),
                       tarn::Queued::drop);
}

// ------------------------------------------- demodulated acquisition, mix tables, feedback
// Mix tables are computed in the core (tarn/mixtable.hpp) over whole arrays;
// an upload builds all of its packets before the first one leaves, in its own
// buffer (the shared mix_table_generator is not needed for that).


pb::object given_or_attr(pb::handle self, pb::handle value, const char* name) {
    return value.is_none() ? attr(self, name) : pb::reinterpret_borrow<pb::object>(value);
}

// The window and rate of a mix table that give it no entries, named: a rate
// of 0 (ZeroDivisionError, as dividing by it would), NaN or infinite values,
// a negative rate or window, a window shorter than one sample period.
[[noreturn]] void refuse_mix_window(pb::handle window_len, pb::handle sampling_rate, double length, double rate) {
    const std::string rate_text = "sampling_rate must be a positive number of GS/s (samples per ns), not ";
    if (rate == 0.0) tpy::raise(PyExc_ZeroDivisionError, rate_text + tpy::str(sampling_rate));
    const std::string length_text = "window_len must be a positive number of ns, not ";
    if (std::isnan(rate) || std::isinf(rate)) tpy::raise(PyExc_ValueError, rate_text + tpy::str(sampling_rate));
    if (std::isnan(length)) tpy::raise(PyExc_ValueError, length_text + tpy::str(window_len));
    if (std::isinf(length))
        tpy::raise(PyExc_OverflowError, "window_len must be a finite number of ns, not " + tpy::str(window_len));
    if (rate < 0) tpy::raise(PyExc_ValueError, rate_text + tpy::str(sampling_rate));
    if (length < 0) tpy::raise(PyExc_ValueError, length_text + tpy::str(window_len));
    tpy::raise(PyExc_ValueError, "window_len " + tpy::str(window_len) + " ns holds no sample at sampling_rate " +
                                     tpy::str(sampling_rate) + " GS/s: it must last at least one sample period (" +
                                     tpy::str(pb::float_(1.0 / rate)) + " ns)");
}

pb::tuple mixer_table(pb::object self, pb::handle demod_freq, pb::handle demod_phase, pb::handle window_len,
                      pb::handle sampling_rate) {
    namespace mx = tarn::adc::mix;
    const double freq = tpy::to_double(real_number(given_or_attr(self, demod_freq, "demod_freq"), "demod_freq"));
    const double phase = tpy::to_double(real_number(given_or_attr(self, demod_phase, "demod_phase"), "demod_phase"));
    pb::object length_given = given_or_attr(self, window_len, "window_len");
    pb::object rate_given = given_or_attr(self, sampling_rate, "sampling_rate");
    const double length = tpy::to_double(real_number(length_given, "window_len"));
    const double rate = tpy::to_double(real_number(rate_given, "sampling_rate"));
    if (rate == 0.0) refuse_mix_window(length_given, rate_given, length, rate);
    const double step = 1.0 / rate;
    long long n = 0;
    const mx::EntryCount counted = mx::entry_count(length, step, n);
    if (counted == mx::EntryCount::not_finite_nan || counted == mx::EntryCount::not_finite_inf ||
        (counted == mx::EntryCount::too_large && length / step < 0) || (counted == mx::EntryCount::ok && n <= 0))
        refuse_mix_window(length_given, rate_given, length, rate);
    // A table the board cannot take is refused before anything is allocated.
    if (counted == mx::EntryCount::too_large || n > static_cast<long long>(mx::MAX_PAIRS)) {
        const bool huge = counted == mx::EntryCount::too_large;
        tpy::raise(PyExc_ValueError,
                   "mix table of window_len " + tpy::str(pb::float_(length)) + " ns at sampling_rate " +
                       tpy::str(pb::float_(rate)) + " GS/s holds " +
                       (huge ? std::string("more than 2**63") : std::to_string(n)) +
                       " pairs; a frequency point takes at most " + std::to_string(mx::MAX_PAIRS) + " pairs");
    }
    pb::array_t<std::int64_t> i_values(static_cast<pb::ssize_t>(n));
    pb::array_t<std::int64_t> q_values(static_cast<pb::ssize_t>(n));
    std::int64_t* ip = i_values.mutable_data();
    std::int64_t* qp = q_values.mutable_data();
    bool ok;
    {
        tarn::py::gil_released nogil;
        ok = mx::compute_table(freq, phase, step, static_cast<std::size_t>(n), ip, qp);
    }
    if (!ok)
        tpy::raise(PyExc_ValueError, "mix table of demod_freq " + std::to_string(freq) + " and demod_phase " +
                                         std::to_string(phase) + " is not finite");
    return pb::make_tuple(i_values, q_values);
}

pb::list generate_mixtable(pb::handle mt_list) {
    tpy::require_exact_list(mt_list, "_mt_list");
    pb::list out;
    pb::list items = pb::reinterpret_borrow<pb::list>(mt_list);
    for (Py_ssize_t e = 0; e < PyList_GET_SIZE(items.ptr()); ++e) {
        pb::tuple iq = tpy::unpack(PyList_GET_ITEM(items.ptr(), e), 2);
        pb::handle I = iq[0], Q = iq[1];
        const Py_ssize_t n = PyObject_Length(I.ptr());
        if (n < 0) throw pb::error_already_set();
        pb::list table(n);
        for (Py_ssize_t k = 0; k < n; ++k) {
            pb::object a = tpy::steal(PySequence_GetItem(I.ptr(), k));
            pb::object b = tpy::steal(PySequence_GetItem(Q.ptr(), k));
            pb::list pair(2);
            PyList_SET_ITEM(pair.ptr(), 0, a.release().ptr());
            PyList_SET_ITEM(pair.ptr(), 1, b.release().ptr());
            PyList_SET_ITEM(table.ptr(), k, pair.release().ptr());
        }
        pb::list entry(1);
        PyList_SET_ITEM(entry.ptr(), 0, table.release().ptr());
        out.append(entry);
    }
    return out;
}

// NumPy's 64-bit integer scalar (np.int64 on this platform): its value follows
// the object header, as in NumPy's own scalar struct. The tables of
// _generate_mixtable hold these, so the image reads them without a call.
struct Int64Scalar {
    PyObject_HEAD
    std::int64_t value;
};
// Set when the module loads; null (no fast path) if np.int64 is not laid out so.
PyTypeObject* g_numpy_int64 = nullptr;
void find_numpy_int64() {
    pb::object t = module_attr("numpy", "int64");
    auto* type = reinterpret_cast<PyTypeObject*>(t.ptr());
    if (PyType_Check(t.ptr()) && type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(Int64Scalar)) &&
        pb::int_(module_attr("numpy", "dtype")(t).attr("itemsize")).cast<int>() == 8)
        g_numpy_int64 = reinterpret_cast<PyTypeObject*>(t.release().ptr());  // kept for the process
}
PyTypeObject* numpy_int64_type() { return g_numpy_int64; }

// The coefficient image of one frequency entry: its integers, row-major (all
// nesting flattened, every branch as deep and as long as its siblings), one
// signed byte each. Non-integers, values outside -128..127 and entries beyond
// a frequency point's 12,288 pairs are refused.
struct ImageWalk {
    std::string where;
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(tarn::adc::mix::MAX_IMAGE);
    std::size_t len = 0;
    std::vector<Py_ssize_t> shape;  // length met first at each depth
    int leaf_depth = -1;
    PyTypeObject* np_int64 = numpy_int64_type();

    [[noreturn]] void uneven() {
        tpy::raise(PyExc_ValueError, where + " is not a regular table (its rows differ in length or depth)");
    }
    [[noreturn]] void out_of_range(PyObject* o) {
        tpy::raise(PyExc_ValueError,
                   where + " holds values outside -128..127 (" + tpy::str(o) + "); the board takes signed bytes");
    }
    [[noreturn]] void too_long() {
        tpy::raise(PyExc_ValueError, where + " holds more than " + std::to_string(tarn::adc::mix::MAX_PAIRS) +
                                         " pairs; a frequency point takes at most " +
                                         std::to_string(tarn::adc::mix::MAX_PAIRS) + " pairs");
    }

    void put(long long v, PyObject* o, int depth) {
        if (depth != leaf_depth) {
            if (leaf_depth >= 0) uneven();
            leaf_depth = depth;
        }
        if (v < -128 || v > 127) out_of_range(o);
        if (len == image.size()) too_long();
        image[len++] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
    }

    // An int or NumPy int64 (the usual values): true when handled.
    bool plain(PyObject* o, int depth) {
        if (Py_TYPE(o) == np_int64) {
            put(reinterpret_cast<Int64Scalar*>(o)->value, o, depth);
            return true;
        }
        if (PyLong_CheckExact(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow) out_of_range(o);
            put(v, o, depth);
            return true;
        }
        return false;
    }

    void leaf(PyObject* o, int depth) {
        long long v;
        if (PyLong_Check(o) && !PyBool_Check(o)) {
            int overflow = 0;
            v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow) out_of_range(o);
            if (v == -1 && PyErr_Occurred()) throw pb::error_already_set();
        } else if (PyFloat_Check(o)) {
            const double d = PyFloat_AS_DOUBLE(o);
            if (!std::isfinite(d) || d != std::trunc(d))
                tpy::raise(PyExc_ValueError, where + " holds values that are not whole numbers (" +
                                                 tpy::str(o) + ")");
            if (d < -128 || d > 127) out_of_range(o);
            v = static_cast<long long>(d);
        } else if (PyIndex_Check(o) && !PyBool_Check(o)) {
            auto idx = tpy::as_index(o);
            auto x = idx ? tpy::to_i64(*idx) : std::nullopt;
            if (!x) out_of_range(o);
            v = *x;
        } else {
            tpy::raise(PyExc_TypeError,
                       where + " holds values that are not integers (" + Py_TYPE(o)->tp_name + ")");
        }
        put(v, o, depth);
    }

    void node(PyObject* o, int depth) {
        if (plain(o, depth)) return;
        const bool sequence = PyList_Check(o) || PyTuple_Check(o) ||
                              (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) &&
                               !PyNumber_Check(o) && PyObject_HasAttrString(o, "__iter__"));
        if (!sequence) return leaf(o, depth);
        if (leaf_depth >= 0 && depth >= leaf_depth) uneven();
        pb::object fast = tpy::steal(PySequence_Fast(o, "mix table entry is not iterable"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        if (static_cast<std::size_t>(depth) == shape.size()) shape.push_back(n);
        else if (shape[depth] != n) uneven();
        PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* item = items[k];
            if (plain(item, depth + 1)) continue;
            // a row of values ([i, q]) whose shape is known: read in place
            if (PyList_CheckExact(item) && leaf_depth == depth + 2 &&
                shape.size() > static_cast<std::size_t>(depth + 1) &&
                shape[depth + 1] == PyList_GET_SIZE(item)) {
                PyObject** row = reinterpret_cast<PyListObject*>(item)->ob_item;
                const Py_ssize_t m = PyList_GET_SIZE(item);
                Py_ssize_t j = 0;
                while (j < m && plain(row[j], depth + 2)) ++j;
                if (j == m) continue;
                // something else inside: let the general walk judge the rest
                for (; j < m; ++j) node(row[j], depth + 2);
                continue;
            }
            node(item, depth + 1);
        }
    }
};

std::string coefficient_image(pb::handle entry, long long point) {
    ImageWalk walk;
    walk.where = "mix table entry " + std::to_string(point);
    PyObject* o = entry.ptr();
    // an array: NumPy does the walk (its integer kinds only)
    if (!PyList_Check(o) && !PyTuple_Check(o) && PyObject_HasAttrString(o, "__array_interface__")) {
        pb::module_ np = pb::module_::import("numpy");
        pb::object arr = np.attr("asarray")(entry);
        const std::string kind = pb::str(arr.attr("dtype").attr("kind"));
        if (kind != "i" && kind != "u")
            tpy::raise(PyExc_TypeError, walk.where + " holds values that are not integers (dtype " +
                                            tpy::str(arr.attr("dtype")) + ")");
        if (pb::int_(arr.attr("size")).cast<long long>() > 0) {
            pb::object lo = arr.attr("min")(), hi = arr.attr("max")();
            if (tpy::compare(pb::int_(-128), lo, Py_GT) || tpy::compare(hi, pb::int_(127), Py_GT))
                tpy::raise(PyExc_ValueError, walk.where + " holds values outside -128..127 (" + tpy::str(lo) +
                                                 " to " + tpy::str(hi) + "); the board takes signed bytes");
        }
        std::string image = pb::bytes(arr.attr("astype")(np.attr("int8")).attr("tobytes")());
        if (image.size() > tarn::adc::mix::MAX_IMAGE)
            tpy::raise(PyExc_ValueError, walk.where + " holds more than " +
                                             std::to_string(tarn::adc::mix::MAX_PAIRS) +
                                             " pairs; a frequency point takes at most " +
                                             std::to_string(tarn::adc::mix::MAX_PAIRS) + " pairs");
        return image;
    }
    walk.node(o, 0);
    return std::string(reinterpret_cast<const char*>(walk.image.data()), walk.len);
}

using Packets = std::shared_ptr<const std::vector<std::uint8_t>>;

Packets mixtable_packets(pb::object self, pb::handle mix_table, pb::handle channel) {
    namespace mx = tarn::adc::mix;
    tpy::require_exact_int(channel, "channel");
    PyObject* it = PyObject_GetIter(mix_table.ptr());
    if (!it) throw pb::error_already_set();
    pb::object iter = pb::reinterpret_steal<pb::object>(it);
    unsigned channel_part = 0;
    if (is_v5(self)) {
        auto c = tpy::to_i64(channel);
        if (!c || *c > bd::V5_MAX_CHANNEL) tpy::raise(PyExc_ValueError, "值超出范围(0~65535)");
        if (*c < 0)
            tpy::raise(PyExc_ValueError,
                       "channel " + std::to_string(*c) + " is out of range: \"v5\" boards have channels 0 to 7");
        channel_part = static_cast<unsigned>(*c);
    }
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    long long point = 0;
    while (PyObject* item = PyIter_Next(it)) {
        pb::object entry = pb::reinterpret_steal<pb::object>(item);
        if (point >= mx::MAX_POINTS)
            tpy::raise(PyExc_ValueError, "mix table holds more than " + std::to_string(mx::MAX_POINTS) +
                                             " frequency points; the board takes points 0 to 19");
        const std::string image = coefficient_image(entry, point);
        mx::append_point_packets(*out, channel_part, static_cast<unsigned>(point),
                                 reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
        ++point;
    }
    if (PyErr_Occurred()) throw pb::error_already_set();
    return out;
}

// Every packet, back to back (BoardCore's bulk send). A failure is raised at
// its packet; the later packets are not sent. With Queued::drop, what is
// queued for the board is dropped once, before the first packet.
void send_packets(pb::object self, const Packets& packets, tarn::Queued queued) {
    namespace mx = tarn::adc::mix;
    const tarn::FixedPackets each(packets->data(), packets->size(), mx::PACKET_LEN);
    board_of(self).send_packets(each, queued).raise();
}

void write_mixtable(pb::object self, pb::handle mix_table, pb::handle channel) {
    send_packets(self, mixtable_packets(self, mix_table, channel), tarn::Queued::drop);
}

void write_feedback(pb::object self, pb::handle center_i, pb::handle center_q, pb::handle cos, pb::handle sin,
                    pb::handle dis_value, pb::handle channel) {
    const std::pair<const char*, pb::handle> lists[] = {
        {"center_i", center_i}, {"center_q", center_q}, {"cos", cos}, {"sin", sin}, {"dis_value", dis_value}};
    for (const auto& [name, value] : lists) {
        const Py_ssize_t n = PyObject_Length(value.ptr());
        if (n < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pb::error_already_set();
            PyErr_Clear();
            tpy::raise(PyExc_TypeError, std::string(name) + " must be a sequence of at most 20 integers, not " +
                                            Py_TYPE(value.ptr())->tp_name);
        }
        if (n > tarn::adc::verdict::ENTRIES) tpy::raise(PyExc_ValueError, std::string(name) + " 数量需要<=20");
    }
    pb::object gen = attr(self, "acq_verdict");
    pb::bytes block = board_of(self).build(kVerdict, gen, [&] {
        gen.attr("set_feedback")(center_i, center_q, cos, sin, dis_value);
    });
    // assert 0 <= channel < 8
    int low = PyObject_RichCompareBool(pb::int_(0).ptr(), channel.ptr(), Py_LE);
    if (low < 0) throw pb::error_already_set();
    if (low) {
        int high = PyObject_RichCompareBool(channel.ptr(), pb::int_(bd::ADC_N_CHANNELS).ptr(), Py_LT);
        if (high < 0) throw pb::error_already_set();
        low = high;
    }
    if (!low) tpy::raise_bare(PyExc_AssertionError);
    pb::object shifted = tpy::steal(PyNumber_Lshift(channel.ptr(), pb::int_(bd::CHANNEL).ptr()));
    pb::object prefix = pb::int_(tpy::index(shifted))
                            .attr("to_bytes")(bd::PKTNUM_LENGTH, "big");
    board_of(self).blindsend(join(pb::reinterpret_borrow<pb::bytes>(prefix), block));
    info(self, "Send feedback option to " + host_text(self));
}

// Decodes each demodulation frame into its trigger's slot as it arrives.
class DemodInto final : public tpy::PayloadConsumer {
public:
    DemodInto(double* dst, std::size_t slots, std::size_t offset, std::size_t per_frame)
        : writer_(dst, slots, offset, per_frame) {}
    void take(const std::uint8_t* data, std::size_t n) override { writer_.put(data, n); }

private:
    tarn::frames::SlotWriter writer_;
};

// A plain non-negative int (exactly int) as a size; nullopt otherwise.
std::optional<std::size_t> plain_size(pb::handle v) {
    if (!tpy::is_exact_int(v)) return std::nullopt;
    auto n = tpy::to_i64(v);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

// The readout with the frames decoded into the result as they arrive: the
// transport hands each frame to the decoder while the batch is still coming
// (no list of frames, no decode pass after the last one). Taken when the
// transport is one of the package's own and the board's recv_batch is
// BoardCore's, for the ordinary layout and plain arguments the decoder
// takes; nullopt leaves the readout to the list road, which behaves the same.
std::optional<pb::object> demod_streamed(pb::object self, bool v9, pb::handle M, pb::handle wid_count,
                                         std::size_t freq_cnt, std::size_t channel_cnt, pb::handle length,
                                         std::size_t offset, pb::handle timeout) {
    pb::object transport = v9 ? attr(self, "snifport") : board_of(self).sock;
    if (!tpy::offers_batch_into(transport)) return std::nullopt;
    if (!v9) {
        pb::object base = tarn::boardcore_detail::service("BoardCore").attr("recv_batch");
        pb::object mine = pb::type::handle_of(self).attr("recv_batch");
        if (!mine.is(base)) return std::nullopt;
    }
    const auto m = plain_size(M), w = plain_size(wid_count), len = plain_size(length);
    if (!m || !w || !len || *m == 0) return std::nullopt;
    std::size_t values = 0, cells = 0;
    if (__builtin_mul_overflow(freq_cnt, channel_cnt, &values) || __builtin_mul_overflow(values, *w, &values) ||
        __builtin_mul_overflow(values, std::size_t(2), &values) || values == 0 ||
        __builtin_mul_overflow(values, *m, &cells) || cells > static_cast<std::size_t>(PY_SSIZE_T_MAX) / 8)
        return std::nullopt;
    if (offset > *len || (*len - offset) / 2 < values) return std::nullopt;
    // The result, (M, wid_count, freq_cnt, channel_cnt, 2) in C order: one
    // trigger's values together, as its frame holds them.
    pb::array_t<double> out;
    try {
        out = pb::array_t<double>(std::vector<pb::ssize_t>{static_cast<pb::ssize_t>(*m), static_cast<pb::ssize_t>(*w),
                                                           static_cast<pb::ssize_t>(freq_cnt),
                                                           static_cast<pb::ssize_t>(channel_cnt), 2});
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_MemoryError)) throw;
        return std::nullopt;  // the list road fails only if the frames come
    }
    DemodInto decode(out.mutable_data(), *m, offset, values);
    pb::object count;
    {
        // the result's pages faulted in ahead of the frames, off this thread
        tarn::frames::Prefault ahead(out.mutable_data(), cells * sizeof(double));
        count = transport.attr("_recv_batch_into")(length, M, timeout, tpy::consumer_capsule(decode));
    }
    if (count.is_none()) tpy::unpack(count, 2);  // the failure the list road meets
    pb::tuple got = pb::make_tuple(pb::none(), count);
    pb::object note = passed_over(transport, got, M);
    const auto n = tpy::to_i64(count);
    if (!n || static_cast<std::size_t>(*n) != *m)
        return decode_noting(note, [&]() -> pb::object {
            tpy::raise(PyExc_ValueError,
                       tarn::frames::demod_count_message(n ? static_cast<std::size_t>(*n) : 0, *m));
        });
    return pb::object(out.attr("transpose")(1, 2, 3, 4, 0));
}

pb::object demodulation_mode_receive(pb::object self, pb::handle M, pb::handle wid_count, pb::handle freq_cnt,
                                     pb::handle channel_cnt, pb::handle timeout) {
    tpy::require_exact_int(freq_cnt, "freq_cnt");
    tpy::require_exact_int(channel_cnt, "channel_cnt");
    const bool v9 = is_v9(self);
    if (!v9) board_of(self).check_open();  // the streamed road reads the board link itself
    // The core's layout, evaluated on the caller's numbers: a wid_count the
    // decoder refuses is refused there, after the receive.
    const auto layout = tarn::frames::demod_layout(frame_generation(self));
    pb::object per_window = add(mul(pb::int_(layout.per_window_point), freq_cnt), pb::int_(layout.per_window));
    pb::object length = add(mul(wid_count, per_window), pb::int_(layout.fixed));
    const auto offset = static_cast<long long>(layout.offset);
    int three = PyObject_RichCompareBool(attr(self, "windowsnumber").ptr(), pb::int_(3).ptr(), Py_EQ);
    if (three < 0) throw pb::error_already_set();
    const auto f = plain_size(freq_cnt), c = plain_size(channel_cnt);
    if (!three && f && c) {
        if (auto r = demod_streamed(self, v9, M, wid_count, *f, *c, length, static_cast<std::size_t>(offset), timeout))
            return *r;
    }
    pb::tuple got;
    pb::object transport;
    if (v9) {
        transport = attr(self, "snifport");
        got = tpy::unpack(transport.attr("recv_batch_by_type")(length, M, pb::arg("timeout") = timeout), 2);
    } else {
        transport = board_of(self).sock;
        got = tpy::unpack(self.attr("recv_batch")(length, M, pb::arg("timeout") = timeout), 2);
    }
    pb::object note = passed_over(transport, got, M);
    const std::string generation = tpy::str(attr(self, "version"));
    if (three) {
        if (tpy::compare(wid_count, pb::int_(1), Py_GT))
            tpy::raise(PyExc_ValueError,
                       "the three-window layout decodes one window per frame: " + tpy::str(wid_count) +
                           " windows per trigger cannot be collected from the " + tpy::str(length) +
                           "-byte frames of generation " + generation);
    } else {
        pb::object needed =
            add(pb::int_(offset), mul(mul(mul(pb::int_(4), freq_cnt), channel_cnt), wid_count));
        if (tpy::compare(needed, length, Py_GT))
            tpy::raise(PyExc_ValueError,
                       "demodulation frames of generation " + generation + " are " + tpy::str(length) +
                           " bytes; " + tpy::str(wid_count) + " windows x " + tpy::str(freq_cnt) +
                           " frequency points x " + tpy::str(channel_cnt) + " channels need " + tpy::str(needed) +
                           " bytes from byte " + std::to_string(offset));
    }
    return decode_noting(note, [&] {
        pb::object decoder = module_attr("src.adc.acq_frames", "DemodulationData")(pb::none());
        decoder.attr("set_data")(got[0]);
        if (three) return pb::object(decoder.attr("get_list_old")(M, wid_count));
        return pb::object(decoder.attr("get_list")(M, wid_count, pb::arg("freq_cnt") = freq_cnt,
                                                   pb::arg("channel_cnt") = channel_cnt, pb::arg("offset") = offset));
    });
}

// Every channel's packets are built here before anything is handed to the
// pool (a bad argument raises at once, nothing sent); the pool sends, two
// tasks per channel; the frames are received here; a failed send is raised
// after the receive (a receive error chained to it).
pb::object demodulation_mode(pb::object self, pb::handle mix_table, pb::handle start_delays, pb::handle M,
                             pb::handle dmo_settings, pb::handle wid_count, pb::handle freq_cnt,
                             pb::handle channel_cnt, pb::handle feedback, pb::handle feedback_id,
                             pb::handle test_feedback, pb::handle test_cnt, pb::handle readout_delay,
                             pb::handle timeout) {
    tpy::require_exact_dict(start_delays, "start_delays");
    tpy::require_exact_dict(dmo_settings, "dmo_settings");
    // what the receive would refuse, refused before the first packet
    tpy::check_timeout(timeout);
    tpy::require_exact_int(freq_cnt, "freq_cnt");
    pb::object first_table = first_value(mix_table);
    struct Channel {
        Packets mix;
        DemodPackets reg;
    };
    std::vector<Channel> plan;
    pb::object channels = pb::module_::import("builtins").attr("range")(channel_cnt);
    pb::dict delays = pb::reinterpret_borrow<pb::dict>(start_delays);
    pb::dict settings = pb::reinterpret_borrow<pb::dict>(dmo_settings);
    for (pb::handle ch : channels) {
        Channel c;
        c.mix = mixtable_packets(self, mix_table.attr("get")(ch, first_table), ch);
        pb::object delay = delays.attr("get")(ch, first_value(delays));
        pb::object windows = settings.attr("get")(ch, first_value(settings));
        c.reg = demod_reg_packets(self, delay, M, windows, feedback, ch, feedback_id, test_feedback, test_cnt,
                                  readout_delay);
        plan.push_back(std::move(c));
    }
    pb::object executor = attr(self, "executor");
    pb::list futures;
    pb::object board = self;
    // Dropped here, once, before the receive starts: the pool's sends keep
    // whatever comes while the frames are received.
    board_of(self).drop_queued();
    for (const Channel& c : plan) {
        Packets mix = c.mix;
        DemodPackets reg = c.reg;
        futures.append(executor.attr("submit")(
            pb::cpp_function([board, mix]() { send_packets(board, mix, tarn::Queued::keep); })));
        futures.append(executor.attr("submit")(
            pb::cpp_function([board, reg]() { send_demod_packets(board, reg, tarn::Queued::keep); })));
    }
    pb::object result, receive_error;
    try {
        result = demodulation_mode_receive(self, M, wid_count, freq_cnt, pb::int_(bd::ADC_N_CHANNELS), timeout);
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        receive_error = e.value();
    }
    for (pb::handle future : futures) {
        pb::object send_error = future.attr("exception")();
        if (send_error.is_none()) continue;
        if (receive_error) PyException_SetContext(send_error.ptr(), receive_error.inc_ref().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(send_error.ptr())), send_error.ptr());
        throw pb::error_already_set();
    }
    if (receive_error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(receive_error.ptr())), receive_error.ptr());
        throw pb::error_already_set();
    }
    return result;
}
// ------------------------------------- end of demodulated acquisition, mix tables, feedback

// An attribute as a property over a member; absent while the member is null.
template <pb::object acqboard::*Member>
void board_attribute(pb::class_<acqboard, tarn::BoardCore>& cls, const char* name) {
    cls.def_property(
        name,
        [name](pb::object self) {
            pb::object value = self.cast<acqboard&>().*Member;
            if (!value) {
                std::string type = pb::str(pb::type::handle_of(self).attr("__name__"));
                tpy::raise(PyExc_AttributeError, "'" + type + "' object has no attribute '" + name + "'");
            }
            return value;
        },
        [](acqboard& b, pb::object value) { b.*Member = std::move(value); });
}

}  // namespace

PYBIND11_MODULE(acqboard, m) {
    m.doc() = "ADC board protocol: readback, reset, raw and average acquisition, demodulation packets";
    pb::module_::import("src.infrastructure.boardcore");
    // Loading needs every neighbour present (a missing one fails the import).
    for (const char* name : {"src.infrastructure.snifport", "src.adc.acq_verdict", "src.adc.acq_regmap",
                             "src.adc.acq_settings", "src.adc.acq_demodcoef", "src.adc.acq_echo", "numpy",
                             "concurrent.futures"})
        pb::module_::import(name);
    find_numpy_int64();
    pb::module_ config = pb::module_::import("src.infrastructure.config");
    m.attr("QueryHostSamplerate") = config.attr("QueryHostSamplerate");
    m.attr("QueryHostPeriod") = config.attr("QueryHostPeriod");
    m.attr("PKT_NUM") = module_attr("src.adc.acq_demodcoef", "PKT_NUM");
    m.attr("READBACK_RECV") = module_attr("src.adc.acq_echo", "READBACK_RECV");
    m.attr("READBACK_RECV_UDP") = module_attr("src.adc.acq_echo", "READBACK_RECV_UDP");
    // every public name of the result decoders
    pb::module_ frames = pb::module_::import("src.adc.acq_frames");
    for (pb::handle name : pb::list(frames.attr("__dir__")())) {
        std::string key = pb::str(name);
        if (!key.empty() && key[0] != '_') m.attr(name) = frames.attr(name);
    }

    m.attr("CHANNEL") = bd::CHANNEL;
    m.attr("CHANNEL_MIXTABLE") = bd::CHANNEL_MIXTABLE;
    m.attr("PKTNUM_LENGTH") = bd::PKTNUM_LENGTH;
    m.attr("FREQ_WIDTH") = bd::FREQ_WIDTH;
    m.attr("AVG_MODE_PKT_LENGTH") = bd::AVG_MODE_PKT_LENGTH;
    m.attr("RAW_MODE_PKT_LENGTH") = bd::RAW_MODE_PKT_LENGTH;
    m.attr("ADC_N_CHANNELS") = bd::ADC_N_CHANNELS;

    pb::class_<acqboard, tarn::BoardCore> cls(m, "acqboard", pb::dynamic_attr(),
                                          "acqboard(host, demod_freq=6.5, demod_phase=0.0, window_len=1000,\n"
                                          "         sampling_rate=2.56, period=4.0, windowsnumber=50, **options)\n\n"
                                          "One ADC board, named by its configured host name.");
    cls.def(pb::init([](pb::handle host, pb::handle demod_freq, pb::handle demod_phase, pb::handle window_len,
                         pb::handle sampling_rate, pb::handle period, pb::handle windowsnumber,
                         const pb::kwargs& kwargs) {
                 pb::dict options = tpy::dict_copy(kwargs);
                 Arguments a = check_arguments(demod_freq, demod_phase, window_len, sampling_rate, period,
                                               windowsnumber);
                 return new acqboard(host, a, options);
             }),
             pb::arg("host"), pb::arg("demod_freq") = 6.5, pb::arg("demod_phase") = 0.0, pb::arg("window_len") = 1000,
             pb::arg("sampling_rate") = 2.56, pb::arg("period") = 4.0, pb::arg("windowsnumber") = 50)
        .def("readback", &readback, pb::arg("timeout") = 1, pb::arg("readdata") = 0,
             "Ask for the status (readdata != 0: the data); the reply bytes, or None after the time limit.")
        .def("reset", &reset, "Send the reset request.")
        .def("raw_mode",
             [](pb::object self, pb::handle start_delay, pb::handle width, pb::handle channel, pb::handle timeout,
                const pb::kwargs&) {
                 pb::int_ one(1);
                 return combined(self, true, start_delay, one, width, one, channel, timeout);
             },
             pb::arg("start_delay"), pb::arg("width"), pb::arg("channel") = 0, pb::arg("timeout") = 3,
             "Raw acquisition: register write on the pool, frames received here; an (8, T) array.")
        .def("raw_mode_reg",
             [](pb::object self, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle n,
                pb::handle channel) { mode_reg(self, true, start_delay, trig_count, width, n, channel); },
             pb::arg("start_delay"), pb::arg("trig_count"), pb::arg("width"), pb::arg("n"), pb::arg("channel") = 0)
        .def("raw_mode_receive",
             [](pb::object self, pb::handle trig_count, pb::handle width, pb::handle n, pb::handle timeout) {
                 return mode_receive(self, true, trig_count, width, n, timeout);
             },
             pb::arg("trig_count"), pb::arg("width"), pb::arg("n"), pb::arg("timeout") = 3)
        .def("avg_mode_reg",
             [](pb::object self, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle n,
                pb::handle channel) { mode_reg(self, false, start_delay, trig_count, width, n, channel); },
             pb::arg("start_delay"), pb::arg("trig_count"), pb::arg("width"), pb::arg("n"), pb::arg("channel") = 0)
        .def("avg_mode_receive",
             [](pb::object self, pb::handle trig_count, pb::handle width, pb::handle n, pb::handle timeout) {
                 return mode_receive(self, false, trig_count, width, n, timeout);
             },
             pb::arg("trig_count"), pb::arg("width"), pb::arg("n"), pb::arg("timeout") = 3)
        .def("avg_mode",
             [](pb::object self, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle n,
                pb::handle channel, pb::handle timeout) {
                 return combined(self, false, start_delay, trig_count, width, n, channel, timeout);
             },
             pb::arg("start_delay"), pb::arg("trig_count"), pb::arg("width"), pb::arg("n"), pb::arg("channel") = 0,
             pb::arg("timeout") = 3,
             "Average acquisition: register write on the pool, frames received here; a 1-D array.")
        .def("demodulation_mode_reg", &demodulation_mode_reg, pb::arg("start_delay"), pb::arg("M"),
             pb::arg("dmo_settings"), pb::arg("feedback") = 0, pb::arg("channel") = 0, pb::arg("feedback_id") = 0,
             pb::arg("test_feedback") = 0, pb::arg("test_cnt") = 0, pb::arg("readout_delay") = 0,
             "Send one channel's window parameter packet, then its demodulation register packet.")
        .def("_total_pkts_count_to_receive",
             [](pb::handle, pb::handle M, pb::handle dmo_settings) {
                 return tpy::mul(M, pb::int_(wid_count(dmo_settings)));
             },
             pb::arg("M"), pb::arg("dmo_settings"))
        .def("_wid_count", [](pb::handle, pb::handle dmo_settings) { return wid_count(dmo_settings); },
             pb::arg("dmo_settings"), "Windows of non-zero length.");

    // demodulated acquisition, mix tables, feedback
    cls.def("mixer_table", &mixer_table, pb::arg("demod_freq") = pb::none(), pb::arg("demod_phase") = pb::none(),
            pb::arg("window_len") = pb::none(), pb::arg("sampling_rate") = pb::none(),
            "Coefficient table of one frequency (GHz, rad, ns, GS/s; None: the board's value): (I, Q) int64 arrays.")
        .def_static("_generate_mixtable", &generate_mixtable, pb::arg("_mt_list"),
                    "[(I, Q), ...] -> [[[[I0, Q0], [I1, Q1], ...]], ...]: one entry per frequency point.")
        .def("write_mixtable", &write_mixtable, pb::arg("mix_table"), pb::arg("channel") = 0,
             "Upload one channel's mix table: 24 packets per frequency point, all built before the first is sent.")
        .def("write_feedback", &write_feedback, pb::arg("center_i"), pb::arg("center_q"), pb::arg("cos"),
             pb::arg("sin"), pb::arg("dis_value"), pb::arg("channel") = 0,
             "Upload the state discrimination settings (at most 20 entries each) of one channel.")
        .def("demodulation_mode_receive", &demodulation_mode_receive, pb::arg("M"), pb::arg("wid_count"),
             pb::arg("freq_cnt") = 16, pb::arg("channel_cnt") = 8, pb::arg("timeout") = 3,
             "Collect M demodulation frames and decode them: shape (wid_count, freq_cnt, channel_cnt, 2, M).")
        .def("demodulation_mode", &demodulation_mode, pb::arg("mix_table"), pb::arg("start_delays"), pb::arg("M"),
             pb::arg("dmo_settings"), pb::arg("wid_count"), pb::arg("freq_cnt") = 16, pb::arg("channel_cnt") = 6,
             pb::arg("feedback") = 0, pb::arg("feedback_id") = 0, pb::arg("test_feedback") = 0,
             pb::arg("test_cnt") = 0, pb::arg("readout_delay") = 0, pb::arg("timeout") = 3,
             "Configure channels 0..channel_cnt-1 (mix tables, windows, registers; sent on the pool) and "
             "collect the result here.");

    board_attribute<&acqboard::acq_regmap>(cls, "acq_regmap");
    board_attribute<&acqboard::mix_table_generator>(cls, "mix_table_generator");
    board_attribute<&acqboard::readback_generator>(cls, "readback_generator");
    board_attribute<&acqboard::acq_settings>(cls, "acq_settings");
    board_attribute<&acqboard::acq_verdict>(cls, "acq_verdict");
    board_attribute<&acqboard::windowsnumber>(cls, "windowsnumber");
    board_attribute<&acqboard::channelnumber>(cls, "channelnumber");
    board_attribute<&acqboard::snifport>(cls, "snifport");
    board_attribute<&acqboard::sampling_rate>(cls, "sampling_rate");
    board_attribute<&acqboard::period>(cls, "period");
    board_attribute<&acqboard::avg_mode_data>(cls, "_avg_mode_data");
    board_attribute<&acqboard::demo_mode_data>(cls, "_demo_mode_data");
    board_attribute<&acqboard::raw_mode_data>(cls, "_raw_mode_data");
    board_attribute<&acqboard::demod_freq>(cls, "demod_freq");
    board_attribute<&acqboard::demod_phase>(cls, "demod_phase");
    board_attribute<&acqboard::window_len>(cls, "window_len");
    board_attribute<&acqboard::executor>(cls, "executor");
}
