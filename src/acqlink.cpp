// AcqLink: the user-facing driver of one ADC board.
//
// It owns the board protocol object `acqboard` in `handle`, a logger named
// after the host, the default plot targets (Matplotlib's pyplot) and a pool of
// four workers for background receives. Calls are forwarded to the board with
// the driver's argument checks in front; the demodulated readouts plan their
// hardware windows with the core planner (tarn/demod_plan.hpp), which merges
// the requested windows' point ranges into runs.
//
// Guarantees beyond plain forwarding:
// - `IQ` and `demodulation` refuse, before any trigger delay is converted and
//   before anything is sent, a shot count outside 1 to what the register
//   holds, windows that cannot give a result (width 0 or less, a last point
//   beyond the scan, more than 16 windows in a channel, a coefficient table
//   longer than the board holds) and channels the readout never configures
//   (keys other than 0 to 5).
// - Every lookup of a channel's configuration happens before the first packet
//   of `IQ`/`retry` leaves, so a missing entry sends nothing.
// - Each channel's windows are read at that channel's own seat.
// - A new `IQ`/`retry` first waits for a receive still running in `f`, so two
//   receives never compete for the same result frames.
// - `startcapture` clears `f` only after a collection that succeeded: a failed
//   wait or conversion keeps the result, and a second call fails the same way.
// - From the hand-over of that receive to the pool until it ends, the board
//   holds its drops of stale replies: a request sent meanwhile cannot drop the
//   frames the receive is owed before it begins to read.
#include <tarn/demod_plan.hpp>
#include <tarn/py/boardcore.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/readback_open.hpp>
#include <tarn/py/refuse.hpp>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
using namespace pybind11::literals;

namespace {

namespace dm = tarn::demod;

constexpr long long kReadoutChannels = 6;      // channels 0 to 5 are configured

struct AcqLink {
    pb::object host, logger, handle, avg_fig, demo_fig, raw_fig, f, last_iqparams, executor;
    pb::object ans, seat2seat;
    pb::dict seats;  // channel -> seat per window position of the last IQ
};

pb::object module_attr(const char* module, const char* name) { return pb::module_::import(module).attr(name); }

pb::object none_or(pb::handle v, pb::handle fallback) {
    return v.is_none() ? pb::reinterpret_borrow<pb::object>(fallback) : pb::reinterpret_borrow<pb::object>(v);
}

pb::object new_defaultdict_list() {
    return module_attr("collections", "defaultdict")(pb::reinterpret_borrow<pb::object>((PyObject*)&PyList_Type));
}

pb::object first_value(pb::handle mapping) {
    // list(mapping.values())[0]: IndexError for an empty mapping
    pb::list values(mapping.attr("values")());
    if (pb::len(values) == 0) tpy::raise(PyExc_IndexError, "list index out of range");
    return values[0];
}

pb::object get_or(pb::handle mapping, pb::handle key, pb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

AcqLink* make_link(pb::handle host, const pb::kwargs& kwargs) {
    auto l = std::make_unique<AcqLink>();
    l->host = pb::reinterpret_borrow<pb::object>(host);
    pb::dict options = pb::reinterpret_steal<pb::dict>(PyDict_Copy(kwargs.ptr()));
    pb::object level = options.contains("log_level") ? pb::object(options["log_level"]) : pb::object(pb::str("INFO"));
    pb::object factory = module_attr("src.acqlink", "getLogger");
    pb::tuple pair = tpy::unpack(factory("name"_a = host, "log_level"_a = level), 2);
    l->logger = pair[1];
    tpy::check_logger_pair(pair[0], l->logger, tpy::str(host));
    options["logger"] = l->logger;
    l->handle = module_attr("src.adc.acqboard", "acqboard")(host, **options);
    pb::object plt = module_attr("src.acqlink", "plt");
    l->avg_fig = l->demo_fig = l->raw_fig = plt;
    l->f = pb::none();
    l->last_iqparams = pb::dict();
    l->executor = module_attr("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = 4);
    l->ans = new_defaultdict_list();
    l->seat2seat = pb::dict();
    return l.release();
}

AcqLink& link_of(pb::handle self) { return self.cast<AcqLink&>(); }

// ------------------------------------------------------------ connection

// A silent board: the driver's own close (one more readback), then ConnectionError.
void open_link(pb::object self, pb::handle try_readback, pb::handle retry) {
    auto& l = link_of(self);
    tpy::open_with_readback(l.handle, l.logger, try_readback, retry, [&] { self.attr("close")(); });
}

pb::object readback_link(AcqLink& l) {
    pb::object reply = l.handle.attr("readback")();
    if (reply.is_none())
        tpy::raise(PyExc_TypeError,
                   "no readback reply from " + tpy::str(l.host) + " within the time limit: nothing to decode");
    return l.handle.attr("acq_regmap").attr("parseReadBack")(reply);
}

void close_link(AcqLink& l) {
    l.handle.attr("readback")();
    l.handle.attr("close")();
}

pb::list amend_channels(AcqLink& l, pb::handle channels) {
    pb::module_ np = pb::module_::import("numpy");
    pb::object arr = np.attr("atleast_1d")(np.attr("array")(channels));
    pb::object limit = l.handle.attr("channelnumber");
    pb::object mask = np.attr("less")(arr, limit);
    return pb::list(arr[mask].attr("tolist")());
}

// ------------------------------------------------------------ plots

// An integer becomes a one-element list; any other value is used unchanged.
pb::object as_selection(pb::handle v) {
    if (PyLong_Check(v.ptr())) {
        pb::list one;
        one.append(v);
        return one;
    }
    return pb::reinterpret_borrow<pb::object>(v);
}

pb::object channels_of(pb::object self, pb::handle channel) {
    return self.attr("_amendchannels")(as_selection(channel));
}

pb::object draw_target(pb::handle fig, pb::handle fallback, bool clear) {
    if (!fig.is_none()) return pb::reinterpret_borrow<pb::object>(fig);
    pb::object target = pb::reinterpret_borrow<pb::object>(fallback);
    if (clear) target.attr("clf")();
    return target;
}

pb::object finish_draw(pb::object target, pb::handle legend_parameters, pb::handle show) {
    if (!legend_parameters.is_none()) {
        pb::dict options(pb::reinterpret_borrow<pb::object>(legend_parameters));
        target.attr("legend")(**options);
    }
    if (tpy::truthy(show)) target.attr("show")();
    return target;
}

void save_figure(pb::handle filename, pb::handle fig, pb::handle fallback, const pb::kwargs& options) {
    tpy::require_exact(filename, &PyUnicode_Type, "filename");
    draw_target(fig, fallback, false).attr("savefig")(filename, **options);
}

// ------------------------------------------------------------ planning

struct WindowIn {
    double freq = 0, t0 = 0;  // GHz, s
    pb::object phase;
    dm::Window range;         // start and width in ns, the table's samples per ns
};

struct ChannelIn {
    pb::object key;
    pb::object new_delay;  // converted trigger delay
    std::vector<WindowIn> windows;
};

struct Plan {
    pb::dict mix_table_parameters, dmo_settings, start_delays, seats;
    pb::object ans, seat2seat;
    long long wid_count = 0;
};

pb::object mul(pb::handle a, pb::handle b) {
    PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(r);
}
pb::object add(pb::handle a, pb::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(r);
}
pb::object sub(pb::handle a, pb::handle b) {
    PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(r);
}

// float(v): TypeError for values that are no real number.
double real(pb::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    return d;
}

// A whole number of the core's window arithmetic, or the error Python's
// int() / math.ceil() raise for it.
double whole(dm::Whole status, double value) {
    switch (status) {
        case dm::Whole::ok:
            break;
        case dm::Whole::nan:
            tpy::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        case dm::Whole::infinite:
            tpy::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        case dm::Whole::too_large:
            tpy::raise(PyExc_OverflowError, "int too large to convert to float");
    }
    return value;
}
double whole(const dm::WholeNs& w) { return whole(w.status, w.value); }

// The exact integer a whole double holds.
pb::object py_whole(double v) { return pb::reinterpret_steal<pb::object>(PyLong_FromDouble(v)); }

// Window i of a channel as the readout derives it (tarn/demod_plan.hpp);
// `trigger_delay` (demodulation only) is part of every start. The entries
// are read in the order Delta, phase, t0, weight (end, begin).
WindowIn derive_window(pb::handle win, bool sync, pb::handle trigger_delay, pb::handle handle) {
    pb::object delta = win.attr("get")("Delta");
    if (delta.is_none()) tpy::raise(PyExc_AssertionError, "频率未设置");
    WindowIn w;
    w.freq = dm::frequency_ghz(real(delta));
    w.phase = win.attr("get")("phase", 0);
    w.t0 = real(win.attr("get")("t0"));
    w.range.start = whole(sync ? dm::demod_start(real(trigger_delay), w.t0) : dm::iq_start(w.t0));
    pb::object weight = win.attr("get")("weight");
    const double end = real(weight.attr("end"));
    const double length = dm::window_length(real(weight.attr("begin")), end);
    // the demodulation readout's widths count samples, read anew per window
    const double rate = sync ? real(handle.attr("sampling_rate")) : 1.0;
    w.range.width = whole(dm::window_width(length, rate));
    w.range.table_rate = rate;
    return w;
}

[[noreturn]] void refuse(pb::handle channel, std::size_t i, const std::string& why) {
    tpy::raise(PyExc_ValueError, "channel " + tpy::str(channel) + ", window " + std::to_string(i) + ": " + why);
}

// The windows the readout can give a result for; ValueError otherwise.
std::vector<std::pair<long long, long long>> checked_windows(const ChannelIn& c, long long maxlen) {
    std::vector<dm::Window> ranges;
    for (const WindowIn& w : c.windows) ranges.push_back(w.range);
    const dm::Verdict v = dm::check_windows(ranges, maxlen);
    const dm::Window* w = v.window < ranges.size() ? &ranges[v.window] : nullptr;
    switch (v.refusal) {
        case dm::Refusal::none:
            break;
        case dm::Refusal::too_many:
            tpy::raise(PyExc_ValueError, "channel " + tpy::str(c.key) + ": " + std::to_string(ranges.size()) +
                                             " windows, a result holds 16 frequency points: at most 16 can be read");
        case dm::Refusal::too_short:
            refuse(c.key, v.window, "width " + tpy::str(py_whole(w->width)) + " ns: a window must last at least 1 ns");
        case dm::Refusal::ends_late:
            refuse(c.key, v.window, "window ends at " + tpy::str(add(py_whole(w->start), py_whole(w->width))) +
                                        " ns, after the last point " + std::to_string(maxlen - 2) + " ns");
        case dm::Refusal::starts_early:
            refuse(c.key, v.window, "window start " + tpy::str(py_whole(w->start)) + " ns out of range");
        case dm::Refusal::table_too_long: {
            const std::string pairs = std::isfinite(v.entries) ? tpy::str(py_whole(v.entries)) : "inf";
            refuse(c.key, v.window, "coefficient table of " + pairs + " samples, the board holds 12288");
        }
    }
    std::vector<std::pair<long long, long long>> out;
    for (const dm::Window& r : ranges)
        out.emplace_back(static_cast<long long>(r.start), static_cast<long long>(r.width));
    return out;
}

// Both readouts' planning (`sync`: the demodulation variant).
Plan plan_readout(AcqLink& l, pb::dict coefficient, pb::object trigger_delays, long long win_count, bool sync) {
    const long long maxlen = sync ? dm::kDemodMaxlen : dm::kIqMaxlen;
    for (auto item : coefficient) {
        pb::handle key = item.first;
        auto v = tpy::is_exact_int(key) ? tpy::to_i64(key) : std::nullopt;
        if (!v || *v < 0 || *v >= kReadoutChannels)
            tpy::raise(PyExc_ValueError, "channel " + tpy::utf8(pb::repr(key)) +
                                             ": the readout configures the channels 0 to 5 only");
    }
    Plan p;
    p.ans = new_defaultdict_list();
    p.seat2seat = pb::dict();
    if (!sync) {
        l.ans = p.ans;
        l.seat2seat = p.seat2seat;
    }
    pb::float_ e9(1e9);
    pb::object handle = l.handle;

    // Derive every window first; the first failure ends the derivation and
    // is raised after the channels before it were converted.
    std::vector<ChannelIn> channels;
    std::optional<pb::error_already_set> failure;
    try {
        for (auto item : coefficient) {
            ChannelIn c;
            c.key = pb::reinterpret_borrow<pb::object>(item.first);
            pb::handle desc = item.second;
            pb::object start = sync ? pb::object(pb::float_(0.0))
                                    : pb::object(pb::float_(pb::object(desc.attr("get")("start", 0))));
            pb::object wlist = desc.attr("get")("wList", pb::list());
            const long long n = std::min<long long>(win_count, static_cast<long long>(pb::len(wlist)));
            pb::object td;
            for (long long i = 0; i < n; ++i) {
                if (sync && !td) td = trigger_delays[c.key];
                c.windows.push_back(derive_window(wlist[pb::int_(i)], sync, td, handle));
            }
            if (!td) td = trigger_delays[c.key];
            c.new_delay = sync ? mul(td, e9) : mul(sub(td, start), e9);
            channels.push_back(std::move(c));
        }
    } catch (pb::error_already_set& e) {
        failure.emplace(std::move(e));
    }

    const double rate = pb::cast<double>(handle.attr("sampling_rate"));
    if (!sync)  // the IQ readout's tables take the board's rate, read once
        for (ChannelIn& c : channels)
            for (WindowIn& w : c.windows) w.range.table_rate = rate;
    std::vector<std::vector<std::pair<long long, long long>>> windows;
    for (const ChannelIn& c : channels) windows.push_back(checked_windows(c, maxlen));

    for (const ChannelIn& c : channels) trigger_delays[c.key] = c.new_delay;
    if (failure) throw std::move(*failure);

    // Seats per channel, fillers, the common window count.
    for (std::size_t ci = 0; ci < channels.size(); ++ci) {
        const ChannelIn& c = channels[ci];
        std::vector<long long> starts, widths;
        for (auto& [s, w] : windows[ci]) {
            starts.push_back(s);
            widths.push_back(w);
        }
        auto plan = tarn::demod::plan_runs(starts, widths, maxlen);
        pb::list seat_of;
        for (std::size_t i = 0; i < plan.seat_of.size(); ++i) {
            p.seat2seat[pb::int_(i)] = pb::int_(plan.seat_of[i]);
            seat_of.append(pb::int_(plan.seat_of[i]));
        }
        p.seats[c.key] = seat_of;
        if (plan.seats.empty()) continue;
        tarn::demod::add_fillers(plan.seats, win_count);
        pb::list dmo;
        for (const auto& s : plan.seats) dmo.append(pb::make_tuple(s.delay, s.length));
        p.dmo_settings[c.key] = dmo;
        p.wid_count = std::max<long long>(p.wid_count, static_cast<long long>(plan.seats.size()));
    }
    if (p.dmo_settings.empty())
        tpy::raise(PyExc_ValueError, "no channel has a window to read (win_count " + std::to_string(win_count) +
                                         "): nothing to demodulate");
    p.start_delays = pb::dict(trigger_delays);

    // Mix-table parameters and the bookkeeping of the readout.
    pb::object period = sync ? pb::object() : handle.attr("period");
    for (const ChannelIn& c : channels) {
        const long long n = std::min<long long>(p.wid_count, static_cast<long long>(c.windows.size()));
        if (n == 0) continue;
        pb::list entries;
        pb::list pairs = p.ans[c.key];
        for (long long i = 0; i < n; ++i) {
            const WindowIn& w = c.windows[i];
            pb::object phase = w.phase;
            pb::object rate_now = handle.attr("sampling_rate");
            if (!sync) {
                const dm::Turn turn = dm::phase_turn(w.freq, real(c.new_delay), w.t0, real(period));
                if (turn.zero_division) tpy::raise(PyExc_ZeroDivisionError, "float division by zero");
                phase = add(phase, pb::float_(whole(turn.status, turn.value)));
            }
            pb::float_ freq(w.freq);
            pb::list entry;
            entry.append(freq);
            entry.append(phase);
            entry.append(pb::int_(static_cast<long long>(w.range.width)));
            entry.append(rate_now);
            entries.append(entry);
            pairs.append(pb::make_tuple(pb::int_(i), freq));
        }
        p.mix_table_parameters[c.key] = entries;
    }
    return p;
}

// A readout of `shots` triggers: at least one, and no more than the register
// field holds (16 bits in the three-window layout, else 32), checked before
// the planning converts the caller's trigger delays and before any packet.
void check_shots(AcqLink& l, pb::handle shots) {
    int three = PyObject_RichCompareBool(l.handle.attr("windowsnumber").ptr(), pb::int_(3).ptr(), Py_EQ);
    if (three < 0) throw pb::error_already_set();
    tpy::require_int_range(shots, 1, three ? 0xFFFF : 0xFFFFFFFFLL, "shots",
                           three ? "the triggers of one readout in the three-window layout"
                                 : "the triggers of one readout");
}

// Wait until the receive held in `f` (if any) has ended; its outcome is dropped.
void wait_running_receive(AcqLink& l) {
    if (l.f.is_none() || !pb::hasattr(l.f, "done")) return;
    if (tpy::truthy(l.f.attr("done")())) return;
    module_attr("concurrent.futures", "wait")(pb::make_tuple(l.f));
}

// The board's drops held for as long as the pool holds the receive task.
struct DropHold {
    pb::object board;  // keeps the board alive while its drops are held
    tarn::BoardCore* core;
    ~DropHold() { core->release_drops(); }
};

// executor.submit(demodulation_mode_receive, M=..., wid_count=..., freq_cnt=...)
// with the board's drops held until the task is done with (run or dropped).
pb::object submit_receive(pb::object self, AcqLink& l, pb::handle M, pb::handle wid_count, pb::handle freq_cnt) {
    pb::object receive = self.attr("demodulation_mode_receive");
    pb::object m = pb::reinterpret_borrow<pb::object>(M), w = pb::reinterpret_borrow<pb::object>(wid_count),
               f = pb::reinterpret_borrow<pb::object>(freq_cnt);
    tarn::BoardCore* core = nullptr;
    try {
        core = &l.handle.cast<tarn::BoardCore&>();
    } catch (const pb::cast_error&) {
    }
    if (!core) return l.executor.attr("submit")(receive, "M"_a = m, "wid_count"_a = w, "freq_cnt"_a = f);
    core->hold_drops();
    std::shared_ptr<DropHold> hold(new DropHold{l.handle, core});
    pb::cpp_function task([receive, m, w, f, hold]() -> pb::object {
        return receive("M"_a = m, "wid_count"_a = w, "freq_cnt"_a = f);
    });
    return l.executor.attr("submit")(task);
}

struct ChannelSend {
    pb::object table, delay, windows;
};

// Configure channels 0 .. count-1 from the three mappings (each falling back
// to its own first entry); every lookup is made before the first send.
void send_config(pb::object self, pb::handle tables, pb::handle delays, pb::handle dmo, pb::handle M,
                 pb::handle feedback, pb::handle feedback_id, pb::handle count) {
    pb::object n = pb::reinterpret_borrow<pb::object>(count);
    pb::object channels = pb::module_::import("builtins").attr("range")(n);  // TypeError for None
    std::vector<ChannelSend> plan;
    pb::object fb_table = first_value(tables);
    pb::object fb_delay = first_value(delays);
    pb::object fb_windows = first_value(dmo);
    for (pb::handle ch : channels) {
        plan.push_back({get_or(tables, ch, fb_table), get_or(delays, ch, fb_delay), get_or(dmo, ch, fb_windows)});
    }
    long long ch = 0;
    for (const ChannelSend& s : plan) {
        self.attr("write_mixtable")(s.table, pb::int_(ch));
        self.attr("demodulation_mode_reg")("start_delay"_a = s.delay, "M"_a = M, "dmo_settings"_a = s.windows,
                                           "feedback"_a = feedback, "feedback_id"_a = feedback_id,
                                           "channel"_a = pb::int_(ch));
        ++ch;
    }
}

pb::object to_complex(pb::handle data) {
    pb::object shape = data.attr("shape");
    pb::object n = shape[pb::int_(1)];
    pb::module_ np = pb::module_::import("numpy");
    pb::object re = np.attr("asarray")(data[pb::int_(0)]);
    pb::object im = np.attr("asarray")(data[pb::int_(1)]);
    pb::object out = add(re, mul(im, pb::reinterpret_steal<pb::object>(PyComplex_FromDoubles(0.0, 1.0))));
    return np.attr("asarray")(out, "dtype"_a = np.attr("complex128")).attr("reshape")(n, 1);
}

// One channel's complex values of a demodulation result, one column per
// requested window, read at the channel's own seat of each window.
pb::object collect(pb::object self, pb::handle data, pb::handle pairs, pb::handle seats, pb::handle seat2seat,
                   pb::handle channel, bool as_columns) {
    pb::list columns;
    long long k = 0;
    for (pb::handle pair : pairs) {
        pb::tuple two = tpy::unpack(pair, 2);
        pb::object seat;
        if (!seats.is_none() && k < static_cast<long long>(pb::len(seats)))
            seat = seats[pb::int_(k)];
        else
            seat = seat2seat[pb::int_(k)];
        pb::object block = data[seat][two[0]][channel];
        columns.append(self.attr("toComplex")(block));
        ++k;
    }
    if (!as_columns) return columns;
    if (pb::len(columns) == 0) return pb::none();
    return module_attr("numpy", "concatenate")(columns, "axis"_a = 1);
}

}  // namespace

TARN_PYBIND11_MODULE(acqlink, m) {
    m.doc() = "ADC driver: one ADC board by host name; raw, average and demodulated readouts, plots";
    pb::module_::import("numpy");
    m.attr("plt") = pb::module_::import("matplotlib.pyplot");
    pb::module_::import("src.adc.acqboard");
    m.attr("getLogger") = module_attr("src.infrastructure.KestLogHandlers", "getLogger");
    pb::module_::import("concurrent.futures");

    pb::class_<AcqLink> cls(m, "AcqLink", pb::dynamic_attr(),
                            "AcqLink(host, **options): the ADC board configured under `host`.\n\n"
                            "Options travel to the board (demod_freq, sampling_rate, period, netif, timeout,\n"
                            "log_level, ...); `logger` is replaced by the driver's logger named after the host.");
    cls.def(pb::init(&make_link), pb::arg("host"));
#define TARN_ATTR(name, member)                                                                \
    cls.def_property(                                                                          \
        name, [](const AcqLink& l) { return l.member; },                                       \
        [](AcqLink& l, pb::object v) { l.member = std::move(v); })
    TARN_ATTR("host", host);
    TARN_ATTR("logger", logger);
    TARN_ATTR("handle", handle);
    TARN_ATTR("_avg_fig", avg_fig);
    TARN_ATTR("_demo_fig", demo_fig);
    TARN_ATTR("_raw_fig", raw_fig);
    TARN_ATTR("f", f);
    TARN_ATTR("last_iqparams", last_iqparams);
    TARN_ATTR("executor", executor);
    TARN_ATTR("ans", ans);
    TARN_ATTR("seat2seat", seat2seat);
#undef TARN_ATTR
    cls.def_property_readonly("_seats", [](const AcqLink& l) { return l.seats; });

    // connection
    cls.def("open", &open_link, pb::arg("try_readback") = true, pb::arg("retry") = 3,
            "Check the link with up to `retry` readbacks; ConnectionError (after close) when none is answered.")
        .def("readback", &readback_link, "One readback, decoded into the readback mapping.")
        .def(
            "reset", [](AcqLink& l) { l.handle.attr("reset")(); }, "Send the board's reset request.")
        .def("close", &close_link, "One last readback, then close the board's transport.")
        .def(
            "_amendchannels", [](AcqLink& l, pb::handle channels) { return amend_channels(l, channels); },
            pb::arg("channels"));

    auto need_int = [](pb::handle v, const char* name) { tpy::require_exact_int(v, name); };

    // raw mode
    cls.def(
           "raw_mode_savefigure",
           [](AcqLink& l, pb::handle filename, pb::handle fig, const pb::kwargs& kw) {
               save_figure(filename, fig, l.raw_fig, kw);
           },
           pb::arg("filename"), pb::arg("fig") = pb::none())
        .def(
            "raw_mode_parse",
            [](pb::object self, pb::handle data, pb::handle channel, const pb::kwargs&) {
                auto& l = link_of(self);
                pb::object d = none_or(data, l.handle.attr("_raw_mode_data"));
                return pb::object(d[channels_of(self, channel)]);
            },
            pb::arg("raw_mode_data") = pb::none(), pb::arg("channel") = 0)
        .def(
            "raw_mode_draw",
            [](pb::object self, pb::handle data, pb::handle fig, pb::handle channel, pb::handle legend_parameters,
               pb::handle show, const pb::kwargs&) {
                auto& l = link_of(self);
                pb::object d = none_or(data, l.handle.attr("_raw_mode_data"));
                pb::object target = draw_target(fig, l.raw_fig, true);
                for (pb::handle k : channels_of(self, channel))
                    target.attr("plot")(d[k], "label"_a = "channel=" + tpy::str(k));
                return finish_draw(target, legend_parameters, show);
            },
            pb::arg("raw_mode_data") = pb::none(), pb::arg("fig") = pb::none(), pb::arg("channel") = 0,
            pb::arg("legend_parameters") = pb::none(), pb::arg("show") = false)
        .def(
            "raw_mode_showplot",
            [](AcqLink& l, pb::handle fig, const pb::kwargs&) {
                pb::object target = draw_target(fig, l.raw_fig, false);
                target.attr("show")();
                return target;
            },
            pb::arg("fig") = pb::none())
        .def(
            "raw_mode",
            [need_int](AcqLink& l, pb::handle start_delay, pb::handle width, pb::handle channel, const pb::kwargs&) {
                need_int(channel, "channel");
                return l.handle.attr("raw_mode")(start_delay, width, channel);
            },
            pb::arg("start_delay"), pb::arg("width"), pb::arg("channel") = 0)
        .def(
            "raw_mode_reg",
            [need_int](AcqLink& l, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle n,
                       pb::handle channel, const pb::kwargs&) {
                need_int(channel, "channel");
                l.handle.attr("raw_mode_reg")(start_delay, trig_count, width, n, channel);
            },
            pb::arg("start_delay"), pb::arg("trig_count"), pb::arg("width"), pb::arg("n"), pb::arg("channel") = 0)
        .def(
            "raw_mode_receive",
            [](AcqLink& l, pb::handle trig_count, pb::handle width, pb::handle n, const pb::kwargs&) {
                return l.handle.attr("raw_mode_receive")(trig_count, width, n);
            },
            pb::arg("trig_count"), pb::arg("width"), pb::arg("n"));

    // average mode
    cls.def(
           "avg_mode_savefigure",
           [](AcqLink& l, pb::handle filename, pb::handle fig, const pb::kwargs& kw) {
               save_figure(filename, fig, l.avg_fig, kw);
           },
           pb::arg("filename"), pb::arg("fig") = pb::none())
        .def(
            "avg_mode_parse",
            [](AcqLink& l, pb::handle data) { return none_or(data, l.handle.attr("_avg_mode_data")); },
            pb::arg("avg_mode_data") = pb::none())
        .def(
            "avg_mode_draw",
            [](AcqLink& l, pb::handle data, pb::handle fig, pb::handle show, const pb::kwargs&) {
                pb::object d = none_or(data, l.handle.attr("_avg_mode_data"));
                pb::object target = draw_target(fig, l.avg_fig, true);
                target.attr("plot")(d);
                return finish_draw(target, pb::none(), show);
            },
            pb::arg("avg_mode_data") = pb::none(), pb::arg("fig") = pb::none(), pb::arg("show") = false)
        .def(
            "avg_mode_showplot",
            [](AcqLink& l, pb::handle fig, const pb::kwargs&) {
                pb::object target = draw_target(fig, l.avg_fig, false);
                target.attr("show")();
                return target;
            },
            pb::arg("fig") = pb::none())
        .def(
            "avg_mode",
            [need_int](AcqLink& l, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle channel,
                       const pb::kwargs&) {
                need_int(channel, "channel");
                return l.handle.attr("avg_mode")(start_delay, trig_count, width, trig_count, channel);
            },
            pb::arg("start_delay"), pb::arg("trig_count"), pb::arg("width"), pb::arg("channel") = 0)
        .def(
            "avg_mode_reg",
            [need_int](AcqLink& l, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle n,
                       pb::handle channel, const pb::kwargs&) {
                need_int(channel, "channel");
                l.handle.attr("avg_mode_reg")(start_delay, trig_count, width, n, channel);
            },
            pb::arg("start_delay"), pb::arg("trig_count"), pb::arg("width"), pb::arg("n"), pb::arg("channel") = 0)
        .def(
            "avg_mode_receive",
            [](AcqLink& l, pb::handle trig_count, pb::handle width, pb::handle n, const pb::kwargs&) {
                return l.handle.attr("avg_mode_receive")(trig_count, width, n);
            },
            pb::arg("trig_count"), pb::arg("width"), pb::arg("n"))
        .def(
            "write_mixtable",
            [need_int](AcqLink& l, pb::handle mix_table, pb::handle channel, const pb::kwargs&) {
                need_int(channel, "channel");
                l.handle.attr("write_mixtable")(mix_table, channel);
            },
            pb::arg("mix_table"), pb::arg("channel") = 0)
        .def(
            "write_feedback",
            [](AcqLink& l, pb::handle center_i, pb::handle center_q, pb::handle cos, pb::handle sin,
               pb::handle dis_value, pb::handle channel, const pb::kwargs&) {
                tpy::require_exact_list(center_i, "center_i");
                tpy::require_exact_list(center_q, "center_q");
                tpy::require_exact_list(cos, "cos");
                tpy::require_exact_list(sin, "sin");
                tpy::require_exact_list(dis_value, "dis_value");
                l.handle.attr("write_feedback")(center_i, center_q, cos, sin, dis_value, channel);
            },
            pb::arg("center_i"), pb::arg("center_q"), pb::arg("cos"), pb::arg("sin"), pb::arg("dis_value"),
            pb::arg("channel") = 0);

    // demodulation
    cls.def(
           "demodulation_mode_savefigure",
           [](AcqLink& l, pb::handle filename, pb::handle fig, const pb::kwargs& kw) {
               save_figure(filename, fig, l.demo_fig, kw);
           },
           pb::arg("filename"), pb::arg("fig") = pb::none())
        .def(
            "demodulation_mode_parse",
            [](pb::object self, pb::handle data, pb::handle window, pb::handle freq, pb::handle channel,
               pb::handle iq, const pb::kwargs&) {
                auto& l = link_of(self);
                pb::object d = none_or(data, l.handle.attr("_demo_mode_data"));
                pb::object components = iq.is_none() ? pb::object(pb::make_tuple(0, 1))
                                                     : pb::reinterpret_borrow<pb::object>(iq);
                pb::tuple index =
                    pb::make_tuple(as_selection(window), as_selection(freq), channels_of(self, channel), components);
                return pb::object(d[index]);
            },
            pb::arg("demo_mode_data") = pb::none(), pb::arg("window") = 0, pb::arg("freq") = 0,
            pb::arg("channel") = 0, pb::arg("IQ") = pb::make_tuple(0, 1))
        .def(
            "demodulation_mode_draw",
            [](pb::object self, pb::handle data, pb::handle fig, pb::handle window, pb::handle freq,
               pb::handle channel, pb::handle legend_parameters, pb::handle show, const pb::kwargs&) {
                auto& l = link_of(self);
                pb::object d = none_or(data, l.handle.attr("_demo_mode_data"));
                pb::object target = draw_target(fig, l.demo_fig, true);
                pb::object windows = as_selection(window), freqs = as_selection(freq);
                pb::object chans = channels_of(self, channel);
                for (pb::handle i : windows)
                    for (pb::handle j : freqs)
                        for (pb::handle k : chans) {
                            pb::object element = d[i][j][k];
                            pb::object parts = pb::list(element);
                            if (pb::len(parts) != 2)
                                tpy::raise(PyExc_ValueError, "w=" + tpy::str(i) + ", f=" + tpy::str(j) + ", c=" +
                                                                 tpy::str(k) + ": expected the two series I and Q, got " +
                                                                 std::to_string(pb::len(parts)));
                            target.attr("scatter")(parts[pb::int_(0)], parts[pb::int_(1)],
                                                   "label"_a = "w=" + tpy::str(i) + ", f=" + tpy::str(j) +
                                                               ", c=" + tpy::str(k));
                        }
                return finish_draw(target, legend_parameters, show);
            },
            pb::arg("demo_mode_data") = pb::none(), pb::arg("fig") = pb::none(), pb::arg("window") = 0,
            pb::arg("freq") = 0, pb::arg("channel") = 0, pb::arg("legend_parameters") = pb::none(),
            pb::arg("show") = false)
        .def(
            "demodulation_mode_showplot",
            [](AcqLink& l, pb::handle fig, const pb::kwargs&) {
                pb::object target = draw_target(fig, l.demo_fig, false);
                target.attr("show")();
                return target;
            },
            pb::arg("fig") = pb::none())
        .def(
            "IQ",
            [](pb::object self, pb::handle coefficient, pb::handle trigger_delays, pb::handle shots,
               pb::handle win_count, pb::handle, pb::handle) {
                tpy::require_exact_dict(coefficient, "coefficient");
                tpy::require_exact_int(shots, "shots");
                tpy::require_exact_int(win_count, "win_count");
                auto& l = link_of(self);
                check_shots(l, shots);
                const long long wc = tpy::to_i64(win_count).value_or(pb::int_(0) < pb::reinterpret_borrow<pb::int_>(win_count) ? LLONG_MAX : 0);
                Plan p = plan_readout(l, pb::reinterpret_borrow<pb::dict>(coefficient),
                                      pb::reinterpret_borrow<pb::object>(trigger_delays), wc, false);
                l.seats = p.seats;
                pb::object tables = self.attr("generat_mix_table_list")(p.mix_table_parameters);
                pb::object target = l.last_iqparams;
                target["mix_table"] = tables;
                target["start_delays"] = p.start_delays;
                target["M"] = shots;
                target["dmo_settings"] = p.dmo_settings;
                target["feedback"] = 0;
                target["feedback_id"] = 0;
                target["wid_count"] = pb::int_(p.wid_count);
                target["freq_cnt"] = 16;
                target["channel_cnt"] = kReadoutChannels;
                wait_running_receive(l);
                send_config(self, tables, p.start_delays, p.dmo_settings, shots, pb::int_(0), pb::int_(0),
                            pb::int_(kReadoutChannels));
                l.f = submit_receive(self, l, shots, pb::int_(p.wid_count), pb::int_(16));
            },
            pb::arg("coefficient"), pb::arg("trigger_delays"), pb::arg("shots"), pb::arg("win_count"),
            pb::arg("channel_cnt") = 4, pb::arg("raw_data") = false,
            "Plan, send the windows and tables of channels 0 to 5, start the receive; collect with startcapture.")
        .def(
            "retry",
            [](pb::object self) {
                auto& l = link_of(self);
                pb::object p = l.last_iqparams;
                auto get = [&](const char* key) { return pb::object(p.attr("get")(key)); };
                pb::object tables = get("mix_table"), delays = get("start_delays"), M = get("M"),
                           dmo = get("dmo_settings"), feedback = get("feedback"), feedback_id = get("feedback_id"),
                           wid_count = get("wid_count"), freq_cnt = get("freq_cnt"), count = get("channel_cnt");
                if (count.is_none())
                    tpy::raise(PyExc_TypeError, "no IQ readout to repeat: 'NoneType' object cannot be interpreted as an integer");
                wait_running_receive(l);
                send_config(self, tables, delays, dmo, M, feedback, feedback_id, count);
                l.f = submit_receive(self, l, M, wid_count, freq_cnt);
            },
            "Send the last IQ configuration again and start a new receive.")
        .def(
            "startcapture",
            [](pb::object self, pb::handle channel) {
                auto& l = link_of(self);
                // The pending result is consumed only by a collection that
                // succeeds: a failed wait or conversion leaves it in `f`, and
                // the next call fails the same way.
                pb::object pending = l.f;
                pb::object data = pending.attr("result")();
                pb::object pairs = l.ans.attr("get")(channel, pb::list());
                pb::object seats = l.seats.contains(channel) ? pb::object(l.seats[channel]) : pb::object(pb::none());
                pb::object out = collect(self, data, pairs, seats, l.seat2seat, channel, true);
                if (l.f.is(pending)) l.f = pb::none();
                return out;
            },
            pb::arg("channel") = 0, "Wait for the receive and return the channel's (M, windows) complex matrix.")
        .def(
            "demodulation",
            [](pb::object self, pb::handle coefficient, pb::handle trigger_delays, pb::handle shots,
               pb::handle win_count, pb::handle raw_data) {
                tpy::require_exact_dict(coefficient, "coefficient");
                tpy::require_exact_int(shots, "shots");
                tpy::require_exact_int(win_count, "win_count");
                auto& l = link_of(self);
                check_shots(l, shots);
                const long long wc = tpy::to_i64(win_count).value_or(pb::int_(0) < pb::reinterpret_borrow<pb::int_>(win_count) ? LLONG_MAX : 0);
                Plan p = plan_readout(l, pb::reinterpret_borrow<pb::dict>(coefficient),
                                      pb::reinterpret_borrow<pb::object>(trigger_delays), wc, true);
                pb::object data = self.attr("demodulation_mode")(p.mix_table_parameters, p.start_delays, shots,
                                                                 p.dmo_settings, pb::int_(p.wid_count));
                if (tpy::truthy(raw_data)) return data;
                pb::dict out;
                for (auto item : pb::reinterpret_borrow<pb::dict>(p.ans)) {
                    pb::object seats = p.seats.contains(item.first) ? pb::object(p.seats[item.first]) : pb::object(pb::none());
                    out[item.first] = collect(self, data, item.second, seats, p.seat2seat, item.first, false);
                }
                return pb::object(out);
            },
            pb::arg("coefficient"), pb::arg("trigger_delays"), pb::arg("shots"), pb::arg("win_count"),
            pb::arg("raw_data") = false,
            "One demodulated acquisition on this thread: per channel the complex values of every window.")
        .def_static("toComplex", &to_complex, pb::arg("data"), "I/Q rows (2, N) to an (N, 1) complex column.")
        .def(
            "demodulation_mode",
            [](pb::object self, pb::handle mix_table_parameters, pb::handle start_delays, pb::handle M,
               pb::handle dmo_settings, pb::handle wid_count, pb::handle freq_cnt, pb::handle channel_cnt,
               pb::handle feedback, pb::handle feedback_id, pb::handle test_feedback, pb::handle test_cnt,
               const pb::kwargs&) {
                auto& l = link_of(self);
                auto as_mapping = [](pb::handle v) {
                    if (!PyList_Check(v.ptr())) return pb::reinterpret_borrow<pb::object>(v);
                    pb::dict d;
                    long long k = 0;
                    for (pb::handle e : v) d[pb::int_(k++)] = e;
                    return pb::object(d);
                };
                pb::object delays = as_mapping(start_delays), dmo = as_mapping(dmo_settings);
                pb::object tables = self.attr("generat_mix_table_list")(mix_table_parameters);
                return l.handle.attr("demodulation_mode")(
                    "mix_table"_a = tables, "start_delays"_a = delays, "M"_a = M, "dmo_settings"_a = dmo,
                    "wid_count"_a = wid_count, "freq_cnt"_a = freq_cnt, "channel_cnt"_a = channel_cnt,
                    "feedback"_a = feedback, "feedback_id"_a = feedback_id, "test_feedback"_a = test_feedback,
                    "test_cnt"_a = test_cnt);
            },
            pb::arg("mix_table_parameters"), pb::arg("start_delays"), pb::arg("M"), pb::arg("dmo_settings"),
            pb::arg("wid_count"), pb::arg("freq_cnt") = 16, pb::arg("channel_cnt") = 6, pb::arg("feedback") = 0,
            pb::arg("feedback_id") = 0, pb::arg("test_feedback") = 0, pb::arg("test_cnt") = 0)
        .def(
            "demodulation_mode_reg",
            [need_int](AcqLink& l, pb::handle start_delay, pb::handle M, pb::handle dmo_settings, pb::handle feedback,
                       pb::handle channel, pb::handle feedback_id, pb::handle test_feedback, pb::handle test_cnt,
                       const pb::kwargs&) {
                need_int(channel, "channel");
                l.handle.attr("demodulation_mode_reg")(start_delay, M, dmo_settings, feedback, channel, feedback_id,
                                                       test_feedback, test_cnt);
            },
            pb::arg("start_delay"), pb::arg("M"), pb::arg("dmo_settings"), pb::arg("feedback") = 0,
            pb::arg("channel") = 0, pb::arg("feedback_id") = 0, pb::arg("test_feedback") = 0, pb::arg("test_cnt") = 0)
        .def(
            "demodulation_mode_receive",
            [need_int](AcqLink& l, pb::handle M, pb::handle wid_count, pb::handle freq_cnt, const pb::kwargs&) {
                need_int(freq_cnt, "freq_cnt");
                return l.handle.attr("demodulation_mode_receive")(M, wid_count, freq_cnt);
            },
            pb::arg("M"), pb::arg("wid_count"), pb::arg("freq_cnt") = 16)
        .def(
            "generat_mix_table_list",
            [](AcqLink& l, pb::handle mix_table, const pb::kwargs&) {
                tpy::require_exact_dict(mix_table, "mix_table");
                pb::dict out;
                for (auto item : pb::reinterpret_borrow<pb::dict>(mix_table)) {
                    pb::list tables;
                    for (pb::handle entry : item.second) {
                        pb::tuple e = tpy::unpack(entry, 4);
                        pb::object rate = l.handle.attr("sampling_rate");
                        tables.append(l.handle.attr("mixer_table")(e[0], e[1], e[2], rate));
                    }
                    out[item.first] = l.handle.attr("_generate_mixtable")(tables);
                }
                return out;
            },
            pb::arg("mix_table"));

    // The planner's runs, for tests and benchmarks: (seats, seat per window).
    m.def(
        "_plan_runs",
        [](std::vector<long long> starts, std::vector<long long> widths, long long maxlen, long long win_count) {
            if (starts.size() != widths.size()) tpy::raise(PyExc_ValueError, "starts and widths differ in length");
            tarn::demod::ChannelPlan plan;
            {
                tarn::py::gil_released nogil;
                plan = tarn::demod::plan_runs(starts, widths, maxlen);
                tarn::demod::add_fillers(plan.seats, win_count);
            }
            pb::list seats;
            for (const auto& s : plan.seats) seats.append(pb::make_tuple(s.delay, s.length));
            pb::list seat_of;
            for (long long v : plan.seat_of) seat_of.append(v == tarn::demod::kNoSeat ? pb::object(pb::none()) : pb::object(pb::int_(v)));
            return pb::make_tuple(seats, seat_of);
        },
        pb::arg("starts"), pb::arg("widths"), pb::arg("maxlen"), pb::arg("win_count"));
}
