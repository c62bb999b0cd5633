// VeskEditor_OLD: the command editor of first-generation DC bias boards, whose
// eight channels share one 86-byte registry packet and one operation table.
//
// Setters only store; `reg` writes every field of the registry packet, and
// `compile` covers every channel that holds a dynamic sequence (nothing is
// cleared by compiling). Memory packets carry address byte 0.
//
// Setters run behind the channel check (a channel outside 1..channels_count is
// logged at info level and skipped); levels outside -5..+5 V, non-finite
// levels or lengths and sequences with fewer levels than time lengths are
// refused before anything is stored. Time lengths are kept as a shallow copy.
#include <tarn/py/actionlist_py.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/vesk_editor.hpp>

#include <memory>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace vp = tarn::vesk_py;

namespace {

// All nine fields are Python objects. The per-channel containers (modes, outputs, biases,
// dynamic_biases, dynamic_time_lens) are indexed through vp::record_index in the setters, but reg
// indexes them directly with 0..kEditorChannels-1.
struct VeskEditor_OLD {
    pb::object channels_count, modes, outputs, biases, dynamic_biases, dynamic_time_lens;
    pb::object veskregs, opt_table, logger;
};

// The registry module is looked up on every call, and Python returns the already-loaded module
// after the first import, so each field name is resolved at call time from
// src.vesk.veskregs_first.
pb::object regs_constant(const char* name) {
    return pb::module_::import("src.vesk.veskregs_first").attr(name);
}

// The unique_ptr frees the half-built editor if any import, constructor or logger call raises;
// release hands ownership to pybind11 only after every field is set.
VeskEditor_OLD* make_editor(const pb::kwargs& options) {
    auto guard = std::make_unique<VeskEditor_OLD>();
    auto* e = guard.get();
    e->channels_count = pb::int_(vp::kEditorChannels);
    vp::reset_records(*e);
    pb::dict copy = tpy::dict_copy(options);
    // Every caller option, logger and log_level included, reaches VeskRegistry_OLD as a keyword,
    // through a copy of the kwargs.
    e->veskregs = pb::module_::import("src.vesk.veskregs_first").attr("VeskRegistry_OLD")(**copy);
    e->opt_table = pb::module_::import("src.vesk.actionlist").attr("OperationTable")();
    e->logger = vp::editor_logger(options, "src.vesk.veskscript_first");
    return guard.release();
}

// An empty result from check_channel ends the call with nothing stored. The mode value itself is
// stored as given, without checks.
void set_mode(pb::object self, pb::handle ch, pb::handle mode) {
    auto c = vp::check_channel(self, "setMode", ch);
    if (!c) return;
    self.cast<VeskEditor_OLD&>().modes[vp::record_index(*c)] = mode;
}

void set_bias(pb::object self, pb::handle ch, pb::handle bias) {
    auto c = vp::check_channel(self, "setBias", ch);
    if (!c) return;
    // The level is converted before any field is written, so if the conversion raises, neither
    // biases nor modes changes.
    pb::int_ code(vp::checked_level(bias));
    self.cast<VeskEditor_OLD&>().biases[vp::record_index(*c)] = code;
    // The mode is set through the Python attribute, so a subclass override of setMode is honoured
    // and the channel goes through the check a second time.
    self.attr("setMode")(*c, 2);
}

void set_dynamic_bias(pb::object self, pb::handle ch, pb::handle biases, pb::handle time_lens) {
    auto c = vp::check_channel(self, "setDynamicBias", ch);
    if (!c) return;
    // Levels, lengths and their pairing are all checked before the first store, so a refused
    // sequence leaves the channel's old sequence and mode intact.
    pb::list codes = vp::checked_levels(biases);
    pb::object lens = vp::reiterable(time_lens);
    vp::check_pairing(pb::len(codes), vp::checked_lengths(lens));
    // a shallow copy: later changes to the caller's list cannot reach the held sequence
    if (lens.ptr() == time_lens.ptr()) lens = pb::module_::import("copy").attr("copy")(lens);
    auto& e = self.cast<VeskEditor_OLD&>();
    // The index is computed once so that the level list and the length list always land in the
    // same slot.
    const pb::int_ i = vp::record_index(*c);
    e.dynamic_biases[i] = codes;
    e.dynamic_time_lens[i] = lens;
    // Mode 1 is set only after both lists are stored.
    self.attr("setMode")(*c, 1);
}

void set_output(pb::object self, pb::handle ch, pb::handle output) {
    auto c = vp::check_channel(self, "setOutput", ch);
    if (!c) return;
    // The value is stored as given; reg later tests only its truthiness.
    self.cast<VeskEditor_OLD&>().outputs[vp::record_index(*c)] = output;
}

// CYCLES is written with setDoubleBytes, while READBACK and RESET go through setField; all three
// default to 0 in the binding.
void reg_without_compile(VeskEditor_OLD& e, pb::handle readback_mode, pb::handle readback_cycles, pb::handle reset) {
    e.veskregs.attr("setField")(regs_constant("READBACK"), readback_mode);
    e.veskregs.attr("setDoubleBytes")(regs_constant("CYCLES"), readback_cycles);
    e.veskregs.attr("setField")(regs_constant("RESET"), reset);
}

// Writes ADRMEM 0, every channel's mode, every channel's bias, DELAY, and then the readback
// fields, in that order. The registry sees channel numbers 0..kEditorChannels-1.
void reg(VeskEditor_OLD& e, pb::handle delay, pb::handle readback_mode, pb::handle readback_cycles,
         pb::handle reset) {
    pb::object regs = e.veskregs;
    regs.attr("setField")(regs_constant("ADRMEM"), 0);
    for (long long i = 0; i < vp::kEditorChannels; ++i) {
        pb::object on = e.outputs[pb::int_(i)];
        // A channel whose output is falsy gets mode 0 in the packet while its stored mode is kept.
        // For example, outputs[3]=False with modes[3]=2 sends setMode(3, 0), and a later setOutput
        // to a true value restores mode 2 at the next reg.
        regs.attr("setMode")(i, tpy::truthy(on) ? pb::object(e.modes[pb::int_(i)]) : pb::object(pb::int_(0)));
    }
    // Biases are written for every channel, including switched-off ones.
    for (long long i = 0; i < vp::kEditorChannels; ++i) regs.attr("setBias")(i, e.biases[pb::int_(i)]);
    regs.attr("setField")(regs_constant("DELAY"), delay);
    reg_without_compile(e, readback_mode, readback_cycles, reset);
}

}  // namespace

PYBIND11_MODULE(veskscript_first, m) {
    m.doc() = "DC bias command editor of first-generation boards (one registry packet for all channels)";
    // Importing both modules at load time makes an import failure show up when this module is
    // imported, not at the first editor.
    pb::module_::import("src.vesk.actionlist");
    pb::module_::import("src.vesk.veskregs_first");
    m.attr("getLogger") = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");
    m.def("biasEncode", &vp::bias_encode, pb::arg("bias"),
          "Level code of `bias` volts: round((0xFFFFF / 10.0) * bias - 0.000001), halves to even.");

    // Registers the iterator type that memroyContentIter returns.
    vp::bind_memory_iter(m);

    pb::class_<VeskEditor_OLD> cls(m, "VeskEditor_OLD", pb::dynamic_attr(),
                                   "VeskEditor_OLD(**options): settings of one first-generation DC bias board.\n\n"
                                   "Options: logger (default: the \"veskscript\" logger), log_level (default \"INFO\");\n"
                                   "all options also go to the registry packet.");
    cls.def(pb::init(&make_editor));
    tpy::def_fields(cls, {{"channels_count", &VeskEditor_OLD::channels_count},
                          {"modes", &VeskEditor_OLD::modes},
                          {"outputs", &VeskEditor_OLD::outputs},
                          {"biases", &VeskEditor_OLD::biases},
                          {"dynamic_biases", &VeskEditor_OLD::dynamic_biases},
                          {"dynamic_time_lens", &VeskEditor_OLD::dynamic_time_lens},
                          {"veskregs", &VeskEditor_OLD::veskregs},
                          {"opt_table", &VeskEditor_OLD::opt_table},
                          {"logger", &VeskEditor_OLD::logger}});
    // setBias and setDynamicBias reach setMode through this Python name. compile and makeTimeTable
    // receive the Python object, so the vp helpers can read its attributes.
    cls.def("setMode", &set_mode, pb::arg("ch"), pb::arg("mode"), "Store the run mode of channel ch.")
        .def("setBias", &set_bias, pb::arg("ch"), pb::arg("bias"), "Store a static level (volts); mode 2.")
        .def("setDynamicBias", &set_dynamic_bias, pb::arg("ch"), pb::arg("biases"), pb::arg("time_lens"),
             "Store a level sequence (volts) with one time length (ns) per level; mode 1.")
        .def("setOutput", &set_output, pb::arg("ch"), pb::arg("output"), "Store the output switch.")
        .def("reset", [](VeskEditor_OLD& e) { vp::reset_records(e); }, "Every setting back to its start.")
        .def(
            "makeTimeTable", [](pb::object self) { return vp::time_table_dict(vp::time_slots(self)); },
            "The held sequences merged into one time table (nothing is cleared).")
        .def(
            "compile", [](pb::object self) { return vp::compile_into(self); },
            "Compile every held sequence into the operation table; true when a table came out.")
        .def("reg_without_compile", &reg_without_compile, pb::arg("readback_mode") = 0, pb::arg("readback_cycles") = 0,
             pb::arg("reset") = 0, "Write only the readback mode, readback count and reset flag.")
        .def("reg", &reg, pb::arg("delay") = 0, pb::arg("readback_mode") = 0, pb::arg("readback_cycles") = 0,
             pb::arg("reset") = 0, "Write every field of the registry packet (the payload is not taken).")
        .def(
            "getMemroyContent", [](pb::object self) { return self.attr("opt_table").attr("getOptTableBytes")(); },
            "The operation table bytes.")
        .def(
            "memroyContentIter", [](pb::object self) { return vp::MemoryIter(self, false); },
            "Lazy 769-byte memory packets (address byte 0).")
        .def(
            "getRegistryContent", [](VeskEditor_OLD& e) { return e.veskregs.attr("getPayload")(); },
            "The registry packet (86 bytes); the builder starts over.");
}
