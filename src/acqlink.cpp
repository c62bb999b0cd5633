// AcqLink: the user-facing driver of one ADC board.
//
// It owns the board protocol object `acqboard` in `handle`, a logger named
// after the host, the default plot targets (Matplotlib's pyplot) and a pool of
// four workers for background receives. Calls are forwarded to the board with
// the driver's argument checks in front. The module's sources: this file
// binds the class, its connection and the plain board commands;
// acqlink.d/readout.cpp the demodulated readouts (`IQ`, `retry`,
// `startcapture`, `demodulation`), planned by acqlink.d/plan.cpp with the
// core planner (tarn/demod_plan.hpp), which merges the requested windows'
// point ranges into runs; acqlink.d/plots.cpp the three plot families.
//
// `IQ` and `demodulation` refuse, before any trigger delay is converted and
// before anything is sent, a shot count outside 1 to what the register
// holds, windows that cannot give a result (width 0 or less, a last point
// beyond the scan, more than 16 windows in a channel, a coefficient table
// longer than the board holds) and channels the readout never configures
// (keys other than 0 to 5); each channel's windows are read at that
// channel's own seat.
#include "acqlink.d/acqlink.hpp"

#include <tarn/demod_plan.hpp>
#include <tarn/py/readback_open.hpp>

#include <memory>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
using namespace pybind11::literals;
using namespace tarn::acqlink_py;

namespace {

AcqLink* make_link(pb::handle host, const pb::kwargs& kwargs) {
    auto l = std::make_unique<AcqLink>();
    l->host = pb::reinterpret_borrow<pb::object>(host);
    pb::dict options = tpy::dict_copy(kwargs);
    pb::object level = options.contains("log_level") ? pb::object(options["log_level"]) : pb::object(pb::str("INFO"));
    pb::object factory = tpy::module_attr("src.acqlink", "getLogger");
    pb::tuple pair = tpy::unpack(factory("name"_a = host, "log_level"_a = level), 2);
    l->logger = pair[1];
    tpy::check_logger_pair(pair[0], l->logger, tpy::str(host));
    options["logger"] = l->logger;
    l->handle = tpy::module_attr("src.adc.acqboard", "acqboard")(host, **options);
    pb::object plt = tpy::module_attr("src.acqlink", "plt");
    l->avg_fig = l->demo_fig = l->raw_fig = plt;
    l->f = pb::none();
    l->last_iqparams = pb::dict();
    l->executor = tpy::module_attr("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = 4);
    l->ans = new_defaultdict_list();
    l->seat2seat = pb::dict();
    return l.release();
}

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

// A closed board is asked nothing: closing again does nothing more.
void close_link(AcqLink& l) {
    if (!tpy::board_closed(l.handle)) l.handle.attr("readback")();
    l.handle.attr("close")();
}

pb::list amend_channels(AcqLink& l, pb::handle channels) {
    pb::module_ np = pb::module_::import("numpy");
    pb::object arr = np.attr("atleast_1d")(np.attr("array")(channels));
    pb::object limit = l.handle.attr("channelnumber");
    pb::object mask = np.attr("less")(arr, limit);
    return pb::list(arr[mask].attr("tolist")());
}

}  // namespace

TARN_PYBIND11_MODULE(acqlink, m) {
    m.doc() = "ADC driver: one ADC board by host name; raw, average and demodulated readouts, plots";
    pb::module_::import("numpy");
    m.attr("plt") = pb::module_::import("matplotlib.pyplot");
    pb::module_::import("src.adc.acqboard");
    m.attr("getLogger") = tpy::module_attr("src.infrastructure.KestLogHandlers", "getLogger");
    pb::module_::import("concurrent.futures");

    pb::class_<AcqLink> cls(m, "AcqLink", pb::dynamic_attr(),
                            "AcqLink(host, **options): the ADC board configured under `host`.\n\n"
                            "Options travel to the board (demod_freq, sampling_rate, period, netif, timeout,\n"
                            "log_level, ...); `logger` is replaced by the driver's logger named after the host.");
    cls.def(pb::init(&make_link), pb::arg("host"));
    tpy::def_fields(cls, {{"host", &AcqLink::host},
                          {"logger", &AcqLink::logger},
                          {"handle", &AcqLink::handle},
                          {"_avg_fig", &AcqLink::avg_fig},
                          {"_demo_fig", &AcqLink::demo_fig},
                          {"_raw_fig", &AcqLink::raw_fig},
                          {"f", &AcqLink::f},
                          {"last_iqparams", &AcqLink::last_iqparams},
                          {"executor", &AcqLink::executor},
                          {"ans", &AcqLink::ans},
                          {"seat2seat", &AcqLink::seat2seat}});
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

    // board commands, forwarded with the driver's checks
    cls.def(
           "raw_mode",
           [](AcqLink& l, pb::handle start_delay, pb::handle width, pb::handle channel, const pb::kwargs&) {
               tpy::require_exact_int(channel, "channel");
               return l.handle.attr("raw_mode")(start_delay, width, channel);
           },
           pb::arg("start_delay"), pb::arg("width"), pb::arg("channel") = 0)
        .def(
            "raw_mode_reg",
            [](AcqLink& l, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle n,
               pb::handle channel, const pb::kwargs&) {
                tpy::require_exact_int(channel, "channel");
                l.handle.attr("raw_mode_reg")(start_delay, trig_count, width, n, channel);
            },
            pb::arg("start_delay"), pb::arg("trig_count"), pb::arg("width"), pb::arg("n"), pb::arg("channel") = 0)
        .def(
            "raw_mode_receive",
            [](AcqLink& l, pb::handle trig_count, pb::handle width, pb::handle n, const pb::kwargs&) {
                return l.handle.attr("raw_mode_receive")(trig_count, width, n);
            },
            pb::arg("trig_count"), pb::arg("width"), pb::arg("n"))
        .def(
            "avg_mode",
            [](AcqLink& l, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle channel,
               const pb::kwargs&) {
                tpy::require_exact_int(channel, "channel");
                return l.handle.attr("avg_mode")(start_delay, trig_count, width, trig_count, channel);
            },
            pb::arg("start_delay"), pb::arg("trig_count"), pb::arg("width"), pb::arg("channel") = 0)
        .def(
            "avg_mode_reg",
            [](AcqLink& l, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle n,
               pb::handle channel, const pb::kwargs&) {
                tpy::require_exact_int(channel, "channel");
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
            [](AcqLink& l, pb::handle mix_table, pb::handle channel, const pb::kwargs&) {
                tpy::require_exact_int(channel, "channel");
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
            pb::arg("channel") = 0)
        .def(
            "demodulation_mode_reg",
            [](AcqLink& l, pb::handle start_delay, pb::handle M, pb::handle dmo_settings, pb::handle feedback,
               pb::handle channel, pb::handle feedback_id, pb::handle test_feedback, pb::handle test_cnt,
               const pb::kwargs&) {
                tpy::require_exact_int(channel, "channel");
                l.handle.attr("demodulation_mode_reg")(start_delay, M, dmo_settings, feedback, channel, feedback_id,
                                                       test_feedback, test_cnt);
            },
            pb::arg("start_delay"), pb::arg("M"), pb::arg("dmo_settings"), pb::arg("feedback") = 0,
            pb::arg("channel") = 0, pb::arg("feedback_id") = 0, pb::arg("test_feedback") = 0, pb::arg("test_cnt") = 0)
        .def(
            "demodulation_mode_receive",
            [](AcqLink& l, pb::handle M, pb::handle wid_count, pb::handle freq_cnt, const pb::kwargs&) {
                tpy::require_exact_int(freq_cnt, "freq_cnt");
                return l.handle.attr("demodulation_mode_receive")(M, wid_count, freq_cnt);
            },
            pb::arg("M"), pb::arg("wid_count"), pb::arg("freq_cnt") = 16);

    bind_readout(cls);
    bind_plots(cls);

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
