// veskboard: the board protocol of current DC bias boards (eight channels).
//
// Every setter hands its setting to the board's VeskEditor (`_vesk`) and plays
// at once: compile, the memory packets when a table came out (each followed by
// "Send memory option to {host}"), then always the registry packet ("Send
// registry option to {host}"). `setDynamicBias` refuses a sequence whose
// operation table would not fit the board's memory (tarn::vesk::kMemoryWords)
// before the editor takes it or builds the table. `reset` sends the 7-byte
// reset packet and `readback` the readback request, then waits for the
// 70-byte reply:
//
//     byte 0     board version  -> "version": decimal text
//     bytes 1..4 trigger count  -> "count": unsigned 32-bit little-endian
//     bytes 5..69               not read
//
// On the local-service transport the receive is armed before the request
// leaves (recv_send_up); elsewhere the request is sent, then received.
// Transport failures on send are logged by BoardCore, never raised.
#include <tarn/py/boardcore.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/refuse.hpp>
#include <tarn/py/vesk_board.hpp>
#include <tarn/vesk.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace vp = tarn::vesk_py;

namespace {

// The readback record of a reply, or None for anything but a 70-byte reply.
pb::object decode_readback(pb::handle reply) {
    return vp::readback_record(reply, [](const tarn::vesk::Readback& r) {
        pb::dict rec;
        rec["version"] = pb::str(std::to_string(r.version));
        rec["count"] = pb::int_(r.count);
        return pb::object(rec);
    });
}

struct veskboard : tarn::BoardCore {
    pb::object vesk;  // the VeskEditor

    veskboard(pb::handle host, const pb::dict& options) : tarn::BoardCore(host, options) {
        // the transport this constructor opened goes with a failed editor
        set_up([&] { vesk = pb::module_::import("src.vesk.veskscript").attr("VeskEditor")(**options); });
    }

    bool info_on() const {
        return tpy::truthy(logger.attr("isEnabledFor")(20));
    }

    void sent_line(const char* what, bool on) {
        if (on) tpy::log(logger, "info", std::string("Send ") + what + " option to " + tpy::str(host));
    }

    void memory() {
        const bool on = info_on();
        vp::send_memory(*this, vesk, [&] { sent_line("memory", on); });
    }
    void reg() {
        send(vesk.attr("getRegistryContent")());
        sent_line("registry", info_on());
    }
    void reset() {
        vesk.attr("veskrestart").attr("setReset")();
        send(vesk.attr("getResetContent")());
        sent_line("reset", info_on());
    }
    pb::object readback(pb::handle mode, pb::handle cycles, pb::handle timeout) {
        tpy::check_timeout(timeout);
        tpy::refuse_negative(cycles, "readback_cycles", "the board counts 0 to 65535 triggers");
        pb::object restart = vesk.attr("veskrestart");
        restart.attr("setReadback")(mode);
        restart.attr("setNumofcycles")(cycles);
        return decode_readback(vp::exchange_readback(*this, vesk.attr("getResetContent")(), pb::int_(3), timeout));
    }
    void play(pb::object self) {
        if (tpy::truthy(vesk.attr("compile")())) self.attr("memory")();
        self.attr("reg")();
    }
};

}  // namespace

PYBIND11_MODULE(veskboard, m) {
    m.doc() = "Board protocol of current DC bias boards: setters play at once; readback of version and count";
    pb::module_::import("src.infrastructure.boardcore");
    pb::module_::import("src.vesk.veskscript");
    m.def("_decode_readback", &decode_readback, pb::arg("reply"),
          "The readback record {\"version\": str, \"count\": int} of a 70-byte reply, else None.");

    pb::class_<veskboard, tarn::BoardCore>(
        m, "veskboard", pb::dynamic_attr(),
        "veskboard(host, **options): one current DC bias board. Options go to BoardCore and the editor.")
        .def(pb::init([](pb::handle host, const pb::kwargs& options) { return new veskboard(host, options); }),
             pb::arg("host"))
        .def_property(
            "_vesk", [](const veskboard& b) { return b.vesk; }, [](veskboard& b, pb::object v) { b.vesk = std::move(v); })
        .def("memory", &veskboard::memory, "Send every memory packet of the editor.")
        .def("reg", &veskboard::reg, "Send the registry packet.")
        .def("reset", &veskboard::reset, "Send the reset packet.")
        .def("readback", &veskboard::readback, pb::arg("readback_mode") = 1, pb::arg("readback_cycles") = 0,
             pb::arg("timeout") = 1, "Ask for the readback reply: {\"version\", \"count\"} or None.")
        .def(
            "play", [](pb::object self) { self.cast<veskboard&>().play(self); },
            "Compile; memory packets when a table came out; then the registry packet.")
        .def(
            "resetVesk", [](pb::object self) { self.attr("reset")(); }, "Send the reset packet.")
        .def(
            "setOutput",
            [](pb::object self, pb::handle ch, pb::handle output) {
                self.cast<veskboard&>().vesk.attr("setOutput")(ch, output);
                self.attr("play")();
            },
            pb::arg("channel"), pb::arg("output") = true, "Output switch, then play.")
        .def(
            "setBias",
            [](pb::object self, pb::handle ch, pb::handle bias) {
                self.cast<veskboard&>().vesk.attr("setBias")(ch, bias);
                self.attr("play")();
            },
            pb::arg("channel"), pb::arg("bias") = 0.0, "Static level in volts (continuous mode), then play.")
        .def(
            "setDynamicBias",
            [](pb::object self, pb::handle ch, pb::object biases, pb::object lens, pb::handle trigger_times) {
                pb::object vesk = self.cast<veskboard&>().vesk;
                pb::object fits = vp::fitting_lengths(vesk, ch, lens);
                vesk.attr("setDynamicBias")(ch, biases, fits, trigger_times);
                self.attr("play")();
            },
            pb::arg("channel"), pb::arg("biases") = pb::tuple(), pb::arg("timeLens") = pb::tuple(),
            pb::arg("trigger_times") = 0, "Level sequence (V, ns per level; trigger mode), then play.")
        .def(
            "setRunMode",
            [](pb::object self, pb::handle ch, pb::handle mode) {
                self.cast<veskboard&>().vesk.attr("setMode")(ch, mode);
                self.attr("play")();
            },
            pb::arg("channel"), pb::arg("mode"), "Run mode (0 off, 1 trigger, 2 continuous), then play.");
}
