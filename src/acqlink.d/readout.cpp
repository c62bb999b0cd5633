// AcqLink's demodulated readouts: `IQ` plans, configures channels 0 to 5
// and hands the receive to the pool, `retry` sends the last configuration
// again, `startcapture` collects; `demodulation` does all of it on the
// calling thread. The planning is plan.cpp's.
//
// - A new `IQ`/`retry` first waits for a receive still running in `f`, so two
//   receives never compete for the same result frames.
// - Every lookup of a channel's configuration happens before the first packet
//   of `IQ`/`retry` leaves, so a missing entry sends nothing.
// - `startcapture` clears `f` only after a collection that succeeded: a failed
//   wait or conversion keeps the result, and a second call fails the same way.
// - From the hand-over of that receive to the pool until it ends, the board
//   holds its drops of stale replies: a request sent meanwhile cannot drop the
//   frames the receive is owed before it begins to read.
#include "acqlink.hpp"

#include <tarn/py/boardcore.hpp>

#include <climits>
#include <memory>
#include <vector>

namespace tarn::acqlink_py {

using namespace pybind11::literals;

namespace {

// The request's own checks, then its plan: a dict of windows per channel, an
// exact int count of triggers within the register's range, an exact int
// window count (one beyond 64 bits is as large as any).
Plan checked_plan(AcqLink& l, pb::handle coefficient, pb::handle trigger_delays, pb::handle shots,
                  pb::handle win_count, bool sync) {
    tpy::require_exact_dict(coefficient, "coefficient");
    tpy::require_exact_int(shots, "shots");
    tpy::require_exact_int(win_count, "win_count");
    check_shots(l, shots);
    const long long wc = tpy::to_i64(win_count).value_or(tpy::compare(win_count, 0, Py_GT) ? LLONG_MAX : 0);
    return plan_readout(l, pb::reinterpret_borrow<pb::dict>(coefficient),
                        pb::reinterpret_borrow<pb::object>(trigger_delays), wc, sync);
}

// Wait until the receive held in `f` (if any) has ended; its outcome is dropped.
void wait_running_receive(AcqLink& l) {
    if (l.f.is_none() || !pb::hasattr(l.f, "done")) return;
    if (tpy::truthy(l.f.attr("done")())) return;
    tpy::module_attr("concurrent.futures", "wait")(pb::make_tuple(l.f));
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
    pb::object fb_table = tpy::first_value(tables);
    pb::object fb_delay = tpy::first_value(delays);
    pb::object fb_windows = tpy::first_value(dmo);
    for (pb::handle ch : channels) {
        plan.push_back({tables.attr("get")(ch, fb_table), delays.attr("get")(ch, fb_delay), dmo.attr("get")(ch, fb_windows)});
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
    pb::object out = tpy::add(re, tpy::mul(im, tpy::steal(PyComplex_FromDoubles(0.0, 1.0))));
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
    return tpy::module_attr("numpy", "concatenate")(columns, "axis"_a = 1);
}

}  // namespace

void bind_readout(Class& cls) {
    cls.def(
            "IQ",
            [](pb::object self, pb::handle coefficient, pb::handle trigger_delays, pb::handle shots,
               pb::handle win_count, pb::handle, pb::handle) {
                auto& l = link_of(self);
                Plan p = checked_plan(l, coefficient, trigger_delays, shots, win_count, false);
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
                auto& l = link_of(self);
                Plan p = checked_plan(l, coefficient, trigger_delays, shots, win_count, true);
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
}

}  // namespace tarn::acqlink_py
