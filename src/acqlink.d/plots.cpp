// AcqLink's plots: three families, one per readout mode (raw, average,
// demodulation), each with `<mode>_parse`, `<mode>_draw`, `<mode>_showplot`
// and `<mode>_savefigure`. A family draws on its own target (pyplot unless
// `_raw_fig`, `_avg_fig` or `_demo_fig` names another) and, given no data,
// takes the board's last result of its mode. What the families share is
// bound once, from the table below; each keeps only its selection of the
// result and its way of drawing it.
#include "acqlink.hpp"

#include <string>
#include <tuple>
#include <utility>

namespace tarn::acqlink_py {

using namespace pybind11::literals;

namespace {

struct PlotFamily {
    const char* mode;           // the methods are "<mode>_parse", ...
    const char* result;         // the board attribute holding the last result
    pb::object AcqLink::*fig;   // the driver's target of this family
};

const PlotFamily kRaw{"raw_mode", "_raw_mode_data", &AcqLink::raw_fig};
const PlotFamily kAvg{"avg_mode", "_avg_mode_data", &AcqLink::avg_fig};
const PlotFamily kDemod{"demodulation_mode", "_demo_mode_data", &AcqLink::demo_fig};

// The data given, or the board's last result of the family's mode.
pb::object data_of(const AcqLink& l, const PlotFamily& f, pb::handle data) {
    if (!data.is_none()) return pb::reinterpret_borrow<pb::object>(data);
    return l.handle.attr(f.result);
}

// The figure given, or the family's target (cleared first when drawing anew).
pb::object target_of(const AcqLink& l, const PlotFamily& f, pb::handle fig, bool clear) {
    if (!fig.is_none()) return pb::reinterpret_borrow<pb::object>(fig);
    pb::object target = l.*(f.fig);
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

// One family's methods: savefigure and showplot as every family has them,
// parse and draw from the family's own callables and parameter lists.
template <class Parse, class... ParseArgs, class Draw, class... DrawArgs>
void bind_family(Class& cls, const PlotFamily& f, Parse parse, std::tuple<ParseArgs...> parse_args, Draw draw,
                 std::tuple<DrawArgs...> draw_args) {
    const std::string mode = f.mode;
    const PlotFamily* family = &f;
    cls.def(
        (mode + "_savefigure").c_str(),
        [family](AcqLink& l, pb::handle filename, pb::handle fig, const pb::kwargs& options) {
            tpy::require_exact(filename, &PyUnicode_Type, "filename");
            target_of(l, *family, fig, false).attr("savefig")(filename, **options);
        },
        pb::arg("filename"), pb::arg("fig") = pb::none());
    std::apply([&](auto&&... a) { cls.def((mode + "_parse").c_str(), parse, a...); }, parse_args);
    std::apply([&](auto&&... a) { cls.def((mode + "_draw").c_str(), draw, a...); }, draw_args);
    cls.def(
        (mode + "_showplot").c_str(),
        [family](AcqLink& l, pb::handle fig, const pb::kwargs&) {
            pb::object target = target_of(l, *family, fig, false);
            target.attr("show")();
            return target;
        },
        pb::arg("fig") = pb::none());
}

}  // namespace

void bind_plots(Class& cls) {
    // raw: one curve per channel
    bind_family(
        cls, kRaw,
        [](pb::object self, pb::handle data, pb::handle channel, const pb::kwargs&) {
            return pb::object(data_of(link_of(self), kRaw, data)[channels_of(self, channel)]);
        },
        std::make_tuple(pb::arg("raw_mode_data") = pb::none(), pb::arg("channel") = 0),
        [](pb::object self, pb::handle data, pb::handle fig, pb::handle channel, pb::handle legend_parameters,
           pb::handle show, const pb::kwargs&) {
            auto& l = link_of(self);
            pb::object d = data_of(l, kRaw, data);
            pb::object target = target_of(l, kRaw, fig, true);
            for (pb::handle k : channels_of(self, channel))
                target.attr("plot")(d[k], "label"_a = "channel=" + tpy::str(k));
            return finish_draw(target, legend_parameters, show);
        },
        std::make_tuple(pb::arg("raw_mode_data") = pb::none(), pb::arg("fig") = pb::none(), pb::arg("channel") = 0,
                        pb::arg("legend_parameters") = pb::none(), pb::arg("show") = false));

    // average: the whole result as one plot
    bind_family(
        cls, kAvg, [](AcqLink& l, pb::handle data) { return data_of(l, kAvg, data); },
        std::make_tuple(pb::arg("avg_mode_data") = pb::none()),
        [](AcqLink& l, pb::handle data, pb::handle fig, pb::handle show, const pb::kwargs&) {
            pb::object d = data_of(l, kAvg, data);
            pb::object target = target_of(l, kAvg, fig, true);
            target.attr("plot")(d);
            return finish_draw(target, pb::none(), show);
        },
        std::make_tuple(pb::arg("avg_mode_data") = pb::none(), pb::arg("fig") = pb::none(),
                        pb::arg("show") = false));

    // demodulation: I against Q per window, frequency and channel
    bind_family(
        cls, kDemod,
        [](pb::object self, pb::handle data, pb::handle window, pb::handle freq, pb::handle channel, pb::handle iq,
           const pb::kwargs&) {
            pb::object d = data_of(link_of(self), kDemod, data);
            pb::object components =
                iq.is_none() ? pb::object(pb::make_tuple(0, 1)) : pb::reinterpret_borrow<pb::object>(iq);
            pb::tuple index =
                pb::make_tuple(as_selection(window), as_selection(freq), channels_of(self, channel), components);
            return pb::object(d[index]);
        },
        std::make_tuple(pb::arg("demo_mode_data") = pb::none(), pb::arg("window") = 0, pb::arg("freq") = 0,
                        pb::arg("channel") = 0, pb::arg("IQ") = pb::make_tuple(0, 1)),
        [](pb::object self, pb::handle data, pb::handle fig, pb::handle window, pb::handle freq, pb::handle channel,
           pb::handle legend_parameters, pb::handle show, const pb::kwargs&) {
            auto& l = link_of(self);
            pb::object d = data_of(l, kDemod, data);
            pb::object target = target_of(l, kDemod, fig, true);
            pb::object windows = as_selection(window), freqs = as_selection(freq);
            pb::object chans = channels_of(self, channel);
            for (pb::handle i : windows)
                for (pb::handle j : freqs)
                    for (pb::handle k : chans) {
                        const std::string label =
                            "w=" + tpy::str(i) + ", f=" + tpy::str(j) + ", c=" + tpy::str(k);
                        pb::object parts = pb::list(d[i][j][k]);
                        if (pb::len(parts) != 2)
                            tpy::raise(PyExc_ValueError, label + ": expected the two series I and Q, got " +
                                                             std::to_string(pb::len(parts)));
                        target.attr("scatter")(parts[pb::int_(0)], parts[pb::int_(1)], "label"_a = label);
                    }
            return finish_draw(target, legend_parameters, show);
        },
        std::make_tuple(pb::arg("demo_mode_data") = pb::none(), pb::arg("fig") = pb::none(), pb::arg("window") = 0,
                        pb::arg("freq") = 0, pb::arg("channel") = 0, pb::arg("legend_parameters") = pb::none(),
                        pb::arg("show") = false));
}

}  // namespace tarn::acqlink_py
