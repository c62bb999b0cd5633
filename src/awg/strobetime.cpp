// src.awg.strobetime: the pulse-width and clock-out command block `Strobetime`
// and the decoder of its reply (`phasePulse`). The block itself lives in
// <tarn/py/strobetime.hpp>; this file binds it.
#include <tarn/py/strobetime.hpp>

namespace pb = pybind11;
using tarn::Strobetime;

PYBIND11_MODULE(strobetime, m) {
    m.doc() = "Pulse-width converter command block (58 bytes) and its 113-byte reply decoder";
    // Loading fails without either.
    tarn::packet_module(m, true);
    // Runs the prettytable import when the module loads and exposes PrettyTable as a module
    // attribute, the table type that phasePulse's docstring says it returns.
    m.attr("PrettyTable") = pb::module_::import("prettytable").attr("PrettyTable");

    // Each field table entry becomes a module attribute named by its constant and holding its byte
    // offset: first the plain fields, then the five dividers, then the single divider-enable
    // field.
    for (const auto& f : Strobetime::kPlain) m.attr(f.constant) = f.offset;
    for (const auto& f : Strobetime::kDividers) m.attr(f.constant) = f.offset;
    m.attr(Strobetime::kDivEnable.constant) = Strobetime::kDivEnable.offset;

    tarn::packet_class<Strobetime>(
        m, "Strobetime",
        "Pulse-width converter command block.\n\n"
        "Strobetime(**options): a 58-byte builder; `strobetime(sync_idelay, ...)` returns the\n"
        "filled block, `phasePulse(reply)` decodes the converter's 113-byte reply into a\n"
        "PrettyTable. Only the option `logger` is read.")
        .def(
            "strobetime",
            [](Strobetime& s, pb::object sync_idelay, pb::object cnt, pb::object idelay_width,
               pb::object idelay_download, pb::object trigger_period, pb::object trigger_width,
               pb::object trigger_number, pb::object trigger_start_vid, pb::object sel_trigger_mode,
               pb::object trigger_limited_vid, pb::object odelay, pb::object delay,
               pb::object sel_trigger_source_small, pb::object sel_trigger_channel_small,
               pb::object sel_trigger_source_big, pb::object sel_trigger_channel_big, pb::object freq_Hz,
               pb::object clkout_div_en) {
                // The sixteen plain fields are separate Python arguments with their own defaults
                // but reach the block as one brace list in argument order, so a field added or
                // moved must change the lambda parameters, this list and the pb::arg list
                // together. freq_Hz and clkout_div_en pass separately. With the default 250e6 Hz,
                // each divider of 2500 MHz is 2500e6 / 250e6 = 10, inside the docstring's range
                // 1..1045.
                return s.strobetime(
                    {sync_idelay, cnt, idelay_width, idelay_download, trigger_period, trigger_width,
                     trigger_number, trigger_start_vid, sel_trigger_mode, trigger_limited_vid, odelay,
                     delay, sel_trigger_source_small, sel_trigger_channel_small, sel_trigger_source_big,
                     sel_trigger_channel_big},
                    freq_Hz, clkout_div_en);
            },
            pb::arg("sync_idelay"), pb::arg("cnt") = 10000, pb::arg("idelay_width") = 200,
            pb::arg("idelay_download") = 0, pb::arg("trigger_period") = 0, pb::arg("trigger_width") = 0,
            pb::arg("trigger_number") = 0, pb::arg("trigger_start_vid") = 0, pb::arg("sel_trigger_mode") = 0,
            pb::arg("trigger_limited_vid") = 0, pb::arg("odelay") = 0, pb::arg("delay") = 0,
            pb::arg("sel_trigger_source_small") = 0, pb::arg("sel_trigger_channel_small") = 0,
            pb::arg("sel_trigger_source_big") = 0, pb::arg("sel_trigger_channel_big") = 0,
            pb::arg("freq_Hz") = pb::make_tuple(250e6, 250e6, 250e6, 250e6, 250e6),
            pb::arg("clkout_div_en") = 0,
            "The 58-byte block: the plain fields unconverted, then the five clock\n"
            "frequencies of `freq_Hz` (Hz) as dividers of 2500 MHz (1..1045).")
        .def("phasePulse", &Strobetime::phasePulse, pb::arg("payload"),
             "The 113-byte reply as a PrettyTable of 46 rows; for another length the\n"
             "warning text (also logged on the block's logger).");
}
