// veskboard_first: the board protocol of first-generation DC bias boards,
// whose eight channels share one 86-byte registry packet.
//
// Setters only collect settings in the board's VeskEditor_OLD (`_vesk`);
// nothing reaches the board until `play`, `reg`, `reset` or `readback`. The
// registry packet also carries the reset flag and the readback request.
// `setDynamicBias` refuses a sequence with which the one table of every held
// sequence would not fit the board's memory (tarn::vesk::kMemoryWords), before
// the editor takes it. The readback reply is the 70-byte reply of current boards, decoded as
//
//     byte 0     board version  -> "version": int
//     bytes 1..4 trigger count  -> "count": the 4 bytes as they came
//
// and awaited for 3 s. On the local-service transport the receive is armed
// before the request leaves (that transport keeps no reply that comes
// earlier); elsewhere the request is sent, then received. No log lines.
#include <tarn/py/boardcore.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/refuse.hpp>
#include <tarn/py/vesk_board.hpp>
#include <tarn/vesk.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace vp = tarn::vesk_py;

namespace {

constexpr int kWait = 3;

// The readback trigger count is an unsigned 16-bit field: a negative count
// would reach the board as its two's complement.
void refuse_negative_cycles(pb::handle cycles) {
    tpy::refuse_negative(cycles, "readback_cycles", "the board counts 0 to 65535 triggers");
}

pb::object decode_readback(pb::handle reply) {
    return vp::readback_record(reply, [](const tarn::vesk::Readback& r) {
        pb::dict rec;
        rec["version"] = pb::int_(r.version);
        rec["count"] = pb::bytes(reinterpret_cast<const char*>(r.count_bytes), 4);
        return pb::object(rec);
    });
}

struct veskboard_first : tarn::BoardCore {
    pb::object vesk;  // the VeskEditor_OLD

    veskboard_first(pb::handle host, const pb::dict& options) : tarn::BoardCore(host, options) {
        // the transport this constructor opened goes with a failed editor
        set_up([&] { vesk = pb::module_::import("src.vesk.veskscript_first").attr("VeskEditor_OLD")(**options); });
    }

    void memory() {
        vp::send_memory(*this, vesk, [] {});
    }
    void reg(pb::handle delay, pb::handle mode, pb::handle cycles) {
        refuse_negative_cycles(cycles);
        vesk.attr("reg")(delay, mode, cycles);
        send(vesk.attr("getRegistryContent")());
    }
    void reset() {
        vesk.attr("reg_without_compile")(pb::arg("reset") = 1);
        send(vesk.attr("getRegistryContent")());
    }
    pb::object readback(pb::handle mode, pb::handle cycles) {
        refuse_negative_cycles(cycles);
        vesk.attr("reg_without_compile")(pb::arg("readback_mode") = mode, pb::arg("readback_cycles") = cycles);
        return decode_readback(
            vp::exchange_readback(*this, vesk.attr("getRegistryContent")(), pb::int_(kWait), pb::int_(kWait)));
    }
};

}  // namespace

PYBIND11_MODULE(veskboard_first, m) {
    m.doc() = "Board protocol of first-generation DC bias boards: settings wait for play";
    pb::module_::import("src.infrastructure.boardcore");
    pb::module_::import("src.vesk.veskscript_first");
    m.def("_decode_readback", &decode_readback, pb::arg("reply"),
          "The readback record {\"version\": int, \"count\": 4 bytes} of a 70-byte reply, else None.");

    pb::class_<veskboard_first, tarn::BoardCore>(
        m, "veskboard_first", pb::dynamic_attr(),
        "veskboard_first(host, **options): one first-generation DC bias board.")
        .def(pb::init([](pb::handle host, const pb::kwargs& options) { return new veskboard_first(host, options); }),
             pb::arg("host"))
        .def_property(
            "_vesk", [](const veskboard_first& b) { return b.vesk; },
            [](veskboard_first& b, pb::object v) { b.vesk = std::move(v); })
        .def("memory", &veskboard_first::memory, "Send every memory packet of the editor.")
        .def("reg", &veskboard_first::reg, pb::arg("delay"), pb::arg("readback_mode"), pb::arg("readback_cycles"),
             "Fill the whole registry packet and send it.")
        .def("reset", &veskboard_first::reset, "Send the registry packet with the reset flag.")
        .def("readback", &veskboard_first::readback, pb::arg("readback_mode") = 1, pb::arg("readback_cycles") = 0,
             "Ask for the readback reply (3 s): {\"version\": int, \"count\": bytes} or None.")
        .def(
            "play",
            [](pb::object self, pb::handle delay, pb::handle mode, pb::handle cycles) {
                auto& b = self.cast<veskboard_first&>();
                if (tpy::truthy(b.vesk.attr("compile")())) self.attr("memory")();
                self.attr("reg")(delay, mode, cycles);
            },
            pb::arg("delay") = 0, pb::arg("readback_mode") = 0, pb::arg("readback_cycles") = 0,
            "Compile; memory packets when a table came out; then the registry packet.")
        .def(
            "resetVesk", [](veskboard_first& b) { b.vesk.attr("reset")(); },
            "Every editor setting back to its start; sends nothing.")
        .def(
            "setOutput", [](veskboard_first& b, pb::handle ch, pb::handle on) { b.vesk.attr("setOutput")(ch, on); },
            pb::arg("channel"), pb::arg("output") = true, "Store the output switch.")
        .def(
            "setBias", [](veskboard_first& b, pb::handle ch, pb::handle v) { b.vesk.attr("setBias")(ch, v); },
            pb::arg("channel"), pb::arg("bias") = 0.0, "Store a static level (volts).")
        .def(
            "setDynamicBias",
            [](veskboard_first& b, pb::handle ch, pb::object biases, pb::object lens) {
                b.vesk.attr("setDynamicBias")(ch, biases, vp::fitting_lengths(b.vesk, ch, lens));
            },
            pb::arg("channel"), pb::arg("biases") = pb::tuple(), pb::arg("timeLens") = pb::tuple(),
            "Store a level sequence (volts, ns per level).")
        .def(
            "setRunMode", [](veskboard_first& b, pb::handle ch, pb::handle mode) { b.vesk.attr("setMode")(ch, mode); },
            pb::arg("channel"), pb::arg("mode"), "Store a run mode.");
}
