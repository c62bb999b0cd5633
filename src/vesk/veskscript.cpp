// VeskEditor: the command editor of current DC bias boards. It keeps the
// per-channel settings of one eight-channel board, writes every setting into
// the 17-byte registry packet at once, compiles the pending dynamic level
// sequences into the operation table and cuts it into 769-byte memory packets.
//
// Every setter runs behind the channel check (a channel outside
// 1..channels_count is logged at info level and skipped) and checks all of its
// arguments before its first step, so a refused call changes nothing: records,
// pending sequences, single_channel and packets stay as they were.
//
// biasEncode and the channel check are also offered as free functions.
#include <tarn/py/actionlist_py.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/refuse.hpp>
#include <tarn/py/vesk_editor.hpp>

#include <pybind11/eval.h>

#include <memory>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace vp = tarn::vesk_py;

namespace {

// Keeps the settings of one eight-channel board in per-channel records and writes each accepted
// setting into the registry packet builder. setBias and setDynamicBias end by calling setMode
// through the Python object, so the bound setMode and its checks run each time. Pending sequences
// stay until compile or makeTimeTable turns them into a table and then clears the records. The
// board gets the registry packet from getRegistryContent and the memory packets from
// memroyContentIter, which addresses them with single_channel.
struct VeskEditor {
    pb::object channels_count, single_channel, modes, outputs, biases, dynamic_biases, dynamic_time_lens;
    pb::object veskregs, veskrestart, opt_table, logger;
};

// The guard owns the new editor until the end: if any import or packet constructor below throws,
// the editor is deleted, and only a fully built one reaches pybind, which then owns it.
VeskEditor* make_editor(const pb::kwargs& options) {
    auto* e = new VeskEditor();
    std::unique_ptr<VeskEditor> guard(e);
    e->channels_count = pb::int_(vp::kEditorChannels);
    e->single_channel = pb::int_(1);
    // Puts the records and pending sequences in their start state, as the reset method does.
    vp::reset_records(*e);
    // The same options go to both packet builders, so their settings match the editor's.
    e->veskregs = pb::module_::import("src.vesk.veskregs").attr("VeskRegistry")(**options);
    e->veskrestart = pb::module_::import("src.vesk.veskrestart").attr("VeskReset")(**options);
    e->opt_table = pb::module_::import("src.vesk.actionlist").attr("OperationTable")();
    e->logger = vp::editor_logger(options, "src.vesk.veskscript");
    return guard.release();
}

void set_mode(pb::object self, pb::handle ch, pb::handle mode) {
    // An empty result means the channel was refused and logged, so the setter returns and nothing
    // changes.
    auto c = vp::check_channel(self, "setMode", ch);
    if (!c) return;
    // The mode is checked as a one-byte field before any record is written.
    vp::check_field(1, mode);
    auto& e = self.cast<VeskEditor&>();
    // The registry packet holds one channel, so each setter overwrites the channel byte: the
    // packet carries the last channel set.
    e.modes[vp::record_index(*c)] = mode;
    e.veskregs.attr("setChannel")(*c);
    e.veskregs.attr("setMode")(mode);
}

void set_bias(pb::object self, pb::handle ch, pb::handle bias) {
    auto c = vp::check_channel(self, "setBias", ch);
    if (!c) return;
    // The level is checked and encoded first, so a refused level does not switch the channel to
    // continuous mode.
    pb::int_ code(vp::checked_level(bias));
    // The channel becomes continuous (mode 2) before its level code is stored.
    self.attr("setMode")(*c, 2);
    auto& e = self.cast<VeskEditor&>();
    e.biases[vp::record_index(*c)] = code;
    e.veskregs.attr("setBias")(code);
}

void set_dynamic_bias(pb::object self, pb::handle ch, pb::handle biases, pb::handle time_lens,
                      pb::handle trigger_times) {
    auto c = vp::check_channel(self, "setDynamicBias", ch);
    if (!c) return;
    // All four checks run before the first write, so a refused sequence leaves the records and
    // single_channel as they were.
    pb::list codes = vp::checked_levels(biases);
    pb::object lens = vp::reiterable(time_lens);
    // Each level needs exactly one time length, so the two counts must match.
    vp::check_pairing(pb::len(codes), vp::checked_lengths(lens));
    vp::check_field(3, trigger_times);
    // the three-byte field takes -1 as 16777215 triggers: refused, not wrapped
    tpy::refuse_negative(trigger_times, "trigger_times",
                         "the board plays the sequence for 0 (without limit) to 16777215 triggers");
    auto& e = self.cast<VeskEditor&>();
    const pb::int_ i = vp::record_index(*c);
    // The last channel given a sequence becomes the address byte of every memory packet.
    e.single_channel = *c;
    e.dynamic_biases[i] = codes;
    e.dynamic_time_lens[i] = lens;
    // The registry packet has one trigger-count field, shared by whichever channel was set last.
    e.veskregs.attr("setTriggerTimes")(trigger_times);
    // Mode 1 (trigger) is set last, after the sequence and the trigger count are stored.
    self.attr("setMode")(*c, 1);
}

void set_output(pb::object self, pb::handle ch, pb::handle output) {
    auto c = vp::check_channel(self, "setOutput", ch);
    if (!c) return;
    const bool on = tpy::truthy(output);
    auto& e = self.cast<VeskEditor&>();
    // The value is stored as passed, not as a bool. Only a false value also sets mode 0; turning
    // the output on leaves the mode unchanged.
    e.outputs[vp::record_index(*c)] = output;
    if (!on) self.attr("setMode")(*c, 0);
}

// channelCheck must hand back a real Python function, so that it binds as a
// method when used in a class body; the check itself is the editors' own.
constexpr const char* kChannelCheck = R"(
import functools

def channelCheck(func):
    """Wrap a per-channel setter (self, ch, ...) in the channel check."""
    @functools.wraps(func)
    def wrapper(self, ch, *args, **kwargs):
        if 1 <= ch <= self.channels_count:
            return func(self, ch, *args, **kwargs)
        _log_skip(self, func.__name__, ch)
    return wrapper
)";

}  // namespace

PYBIND11_MODULE(veskscript, m) {
    m.doc() = "DC bias command editor of current boards (registry, reset and memory packets)";
    pb::module_::import("src.vesk.actionlist");
    pb::module_::import("src.vesk.veskregs");
    pb::module_::import("src.vesk.veskrestart");
    // Offered at module level next to the editor, which also takes a logger among its options.
    m.attr("getLogger") = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");

    // Example: bias 1.0 gives 104857.5 - 0.000001 = 104857.499999, which rounds to 104857.
    m.def("biasEncode", &vp::bias_encode, pb::arg("bias"),
          "Level code of `bias` volts: round((0xFFFFF / 10.0) * bias - 0.000001), halves to even.");
    m.def(
        "_log_skip", [](pb::handle self, const std::string& op, pb::handle ch) { vp::log_skip(self, op, ch); },
        pb::arg("editor"), pb::arg("name"), pb::arg("ch"));
    pb::dict ns = m.attr("__dict__");
    // The code runs in this module's namespace, so channelCheck finds _log_skip as a module
    // global.
    pb::exec(kChannelCheck, ns);

    // Registers the iterator type that memroyContentIter returns.
    vp::bind_memory_iter(m);

    pb::class_<VeskEditor> cls(m, "VeskEditor", pb::dynamic_attr(),
                               "VeskEditor(**options): settings of one current DC bias board.\n\n"
                               "Options: logger (default: the \"veskscript\" logger), log_level (default \"INFO\");\n"
                               "all options also go to the registry and reset packets.");
    // make_editor returns an owning raw pointer, which pybind takes over.
    cls.def(pb::init(&make_editor));
    tpy::def_fields(cls, {{"channels_count", &VeskEditor::channels_count},
                          {"single_channel", &VeskEditor::single_channel},
                          {"modes", &VeskEditor::modes},
                          {"outputs", &VeskEditor::outputs},
                          {"biases", &VeskEditor::biases},
                          {"dynamic_biases", &VeskEditor::dynamic_biases},
                          {"dynamic_time_lens", &VeskEditor::dynamic_time_lens},
                          {"veskregs", &VeskEditor::veskregs},
                          {"veskrestart", &VeskEditor::veskrestart},
                          {"opt_table", &VeskEditor::opt_table},
                          {"logger", &VeskEditor::logger}});
    cls.def("setMode", &set_mode, pb::arg("ch"), pb::arg("mode"), "Run mode of channel ch (0 off, 1 trigger, 2 continuous).")
        .def("setBias", &set_bias, pb::arg("ch"), pb::arg("bias"), "Static level in volts; the channel becomes continuous.")
        .def("setDynamicBias", &set_dynamic_bias, pb::arg("ch"), pb::arg("biases"), pb::arg("time_lens"),
             pb::arg("trigger_times") = 0,
             "Level sequence (volts) with one time length (ns) per level; the channel becomes triggered.")
        .def("setOutput", &set_output, pb::arg("ch"), pb::arg("output"), "Output switch; off also sets mode 0.")
        .def("reset", [](VeskEditor& e) { vp::reset_records(e); }, "Records and pending sequences back to their start.")
        .def(
            "makeTimeTable",
            [](pb::object self) {
                // The table is built from the pending sequences before reset clears them; in the
                // other order it would be empty.
                pb::dict table = vp::time_table_dict(vp::time_slots(self));
                self.attr("reset")();
                return table;
            },
            "The pending sequences merged into one time table; clears the records.")
        .def(
            "compile",
            [](pb::object self) {
                // compile_into reads the pending sequences, so they are cleared only after it has
                // run.
                const bool made = vp::compile_into(self);
                self.attr("reset")();
                return made;
            },
            "Compile the pending sequences into the operation table; true when a table came out.")
        .def(
            "getMemroyContent", [](pb::object self) { return self.attr("opt_table").attr("getOptTableBytes")(); },
            "The operation table bytes.")
        .def(
            "memroyContentIter",
            [](pb::object self) { return vp::MemoryIter(self, true); },
            "Lazy 769-byte memory packets (address byte single_channel).")
        .def(
            "getRegistryContent", [](VeskEditor& e) { return e.veskregs.attr("getPayload")(); },
            "The registry packet (17 bytes); the builder starts over.")
        .def(
            "getResetContent", [](VeskEditor& e) { return e.veskrestart.attr("getPayload")(); },
            "The reset packet (7 bytes); the builder starts over.");
}
