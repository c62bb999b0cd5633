// Planning of AcqLink's demodulated readouts: every window of the request
// is derived and checked (the arithmetic is the core's, tarn/demod_plan.hpp)
// before the caller's trigger delays are converted and before any packet;
// the core planner merges the windows' point ranges into runs, and the plan
// holds what the readout sends and where each window's result is read.
#include "acqlink.hpp"

#include <tarn/demod_plan.hpp>
#include <tarn/py/refuse.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::acqlink_py {

namespace {

namespace dm = tarn::demod;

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
pb::object py_whole(double v) { return tpy::steal(PyLong_FromDouble(v)); }

// Window i of a channel as the readout derives it (tarn/demod_plan.hpp);
// `trigger_delay` (demodulation only) is part of every start. The entries
// are read in the order Delta, phase, t0, weight (end, begin).
WindowIn derive_window(pb::handle win, bool sync, pb::handle trigger_delay, pb::handle handle) {
    pb::object delta = win.attr("get")("Delta");
    if (delta.is_none()) tpy::raise(PyExc_AssertionError, "频率未设置");
    WindowIn w;
    w.freq = dm::frequency_ghz(tpy::to_double(delta));
    w.phase = win.attr("get")("phase", 0);
    w.t0 = tpy::to_double(win.attr("get")("t0"));
    w.range.start = whole(sync ? dm::demod_start(tpy::to_double(trigger_delay), w.t0) : dm::iq_start(w.t0));
    pb::object weight = win.attr("get")("weight");
    const double end = tpy::to_double(weight.attr("end"));
    const double length = dm::window_length(tpy::to_double(weight.attr("begin")), end);
    // the demodulation readout's widths count samples, read anew per window
    const double rate = sync ? tpy::to_double(handle.attr("sampling_rate")) : 1.0;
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
            refuse(c.key, v.window, "window ends at " + tpy::str(tpy::add(py_whole(w->start), py_whole(w->width))) +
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

}  // namespace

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
            c.new_delay = sync ? tpy::mul(td, e9) : tpy::mul(tpy::sub(td, start), e9);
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
                const dm::Turn turn = dm::phase_turn(w.freq, tpy::to_double(c.new_delay), w.t0, tpy::to_double(period));
                if (turn.zero_division) tpy::raise(PyExc_ZeroDivisionError, "float division by zero");
                phase = tpy::add(phase, pb::float_(whole(turn.status, turn.value)));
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
    const bool three = tpy::eq(l.handle.attr("windowsnumber"), pb::int_(3));
    tpy::require_int_range(shots, 1, three ? 0xFFFF : 0xFFFFFFFFLL, "shots",
                           three ? "the triggers of one readout in the three-window layout"
                                 : "the triggers of one readout");
}

}  // namespace tarn::acqlink_py
