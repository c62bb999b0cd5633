// ClipSegment: one waveform placed in the SRAM image.
//
// A segment holds its waveform (shared, not copied), the repetitions stored,
// and the SRAM addresses its samples take: ticksPerClock samples per address,
// a partly filled last address counted whole. `name`, `cls` and `addressEnd`
// are taken at construction; getTicks, getContent, getEndAddress and getInfo
// read the waveform as it is at the call.
#include <tarn/py/py.hpp>
#include <tarn/py/wave_py.hpp>

#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace pyw = tarn::wave::pyw;
using tarn::wave::ClipSegmentObj;

namespace {

pb::object g_file_waver, g_function_waver, g_samplecurve;

// addressStart + ceil(ticks / ticksPerClock) - 1, in Python integers.
pb::object end_address(pb::object self) {
    pb::object ticks = self.attr("getTicks")();
    pb::object tpc = self.attr("ticksPerClock");
    pb::object start = self.attr("addressStart");
    pb::object rem = tpy::mod(ticks, tpc);
    pb::object whole = tpy::floor_div(ticks, tpc);
    pb::object end = tpy::add(start, whole);
    if (tpy::eq(rem, pb::int_(0))) end = tpy::sub(end, 1);
    return tpy::to_int(end);
}

pb::object plain_list(pb::handle wave) {
    if (pb::hasattr(wave, "tolist")) return wave.attr("tolist")();
    return pb::list(pb::reinterpret_borrow<pb::object>(wave));
}

}  // namespace

PYBIND11_MODULE(clipsegment, m) {
    m.doc() = "ClipSegment, a waveform placed in the SRAM image";
    pb::module_::import("src.wave.waver");
    g_samplecurve = pb::module_::import("src.wave.samplecurve").attr("Samplecurve");
    // the outside waveform kinds are known to the class lookup from here on
    g_file_waver = pb::module_::import("src.wave.filewaver").attr("FileWaver");
    pb::module_::import("src.wave.numpytxtwaver");
    g_function_waver = pb::module_::import("src.wave.functionwaver").attr("FunctionWaver");
    // the module objects outlive every segment; keep them for the process
    g_samplecurve.inc_ref();
    g_file_waver.inc_ref();
    g_function_waver.inc_ref();

    pb::class_<ClipSegmentObj> cls(m, "ClipSegment", pb::dynamic_attr(),
                                   "A waveform placed at an SRAM address.");
    cls.def(
        "__init__",
        [](pb::detail::value_and_holder& v_h, pb::object addressStart, pb::object waver,
           pb::object cycle, pb::object samplerate, pb::object clock) {
            pb::handle self = pyw::self_of(v_h);
            v_h.value_ptr() = new ClipSegmentObj();
            self.attr("addressStart") = addressStart;
            self.attr("waver") = waver;
            self.attr("cycle") = cycle;
            self.attr("name") = waver.attr("name");
            self.attr("cls") = waver.attr("cls");
            pb::object product = tpy::mul(samplerate, clock);
            self.attr("ticksPerClock") = tpy::builtin("round")(product);
            self.attr("addressEnd") = self.attr("getEndAddress")();
        },
        pb::detail::is_new_style_constructor(), pb::arg("addressStart"), pb::arg("waver"),
        pb::arg("cycle") = 1, pb::arg("samplerate") = 2e9, pb::arg("clock") = 4e-9);

    cls.def("getTicks", [](pb::object self) { return self.attr("waver").attr("getTicks")(self.attr("cycle")); },
            "Samples of the stored repetitions.");
    cls.def("getEndAddress", &end_address, "Last SRAM address the samples take.");
    cls.def(
        "getContent",
        [](pb::object self) {
            pb::object content = self.attr("waver").attr("getContent")(self.attr("cycle"));
            return pb::make_tuple(content, pb::int_(pb::len(content)));
        },
        "(content bytes, byte count) of the stored repetitions.");
    cls.def("getInfo", [](pb::object self) {
        pb::object w = self.attr("waver");
        pb::dict rec;
        rec["class"] = self.attr("cls");
        rec["name"] = self.attr("name");
        rec["addressStart"] = self.attr("addressStart");
        rec["addressEnd"] = self.attr("addressEnd");
        rec["cycle"] = self.attr("cycle");
        if (tpy::is_instance(w, g_file_waver)) {
            rec["datafile"] = w.attr("data_file");
        } else if (tpy::is_instance(w, g_function_waver)) {
            rec["freq"] = w.attr("freq");
            rec["samplerate"] = w.attr("samplerate");
            rec["amplitude"] = w.attr("amplitude");
            rec["phase"] = w.attr("phasePercentage");
            rec["bias"] = w.attr("bias");
        } else if (tpy::is_instance(w, g_samplecurve)) {
            rec["amplitude"] = w.attr("amplitude");
            rec["phase"] = w.attr("phase");
            rec["offset"] = w.attr("offset");
            rec["data"] = plain_list(w.attr("wave"));
        } else {
            tpy::raise(PyExc_NotImplementedError, "无法解析的实例类型," + tpy::str(self.attr("cls")));
        }
        return rec;
    }, "The clip info record of the segment (the SRAM configuration's entry).");
}
