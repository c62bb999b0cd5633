// VeskRegistry_OLD: the 86-byte registry packet of first-generation DC bias
// boards, all eight channels and the board-wide settings in one packet.
//
//     offset   width  field       encoding
//     0..7     8 x 1  MODEBASE+i  run mode of channel i+1 (0 off, 1 trigger, 2 continuous)
//     8        1      READBACK    0 no reply, 1 reply at once, 2 after CYCLES triggers
//     9        1      ADRMEM      memory address (always 0)
//     10       1      DELAY       clock cycles held after each trigger
//     11..34   8 x 3  BIASBASE+3i level code of channel i+1, 24-bit two's complement, LE
//     35..36   2      CYCLES      readback trigger count, 16-bit LE
//     37       1      RESET       1 resets the board
//     38..85   48     -           reserved, zero
//
// Channel indexes are 0..7 here. An index outside 0..7 is refused before
// anything is written (8 and up would land in the board-wide fields); every
// other check is the payload builder's.
#include <tarn/py/generator.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

constexpr long long MODEBASE = 0;
constexpr long long READBACK = 8;
constexpr long long ADRMEM = 9;
constexpr long long DELAY = 10;
constexpr long long BIASBASE = 11;
constexpr long long CYCLES = 35;
constexpr long long RESET = 37;
constexpr long long kLength = 86;
constexpr long long kChannels = 8;

struct VeskRegistry_OLD : tarn::Generator {
    explicit VeskRegistry_OLD(const pb::dict& options) : tarn::Generator(pb::int_(kLength), options) {}
};

long long channel_index(pb::handle ch) {
    auto idx = tpy::as_index(ch);
    if (!idx)
        tpy::raise(PyExc_TypeError,
                   std::string("channel index must be an integer, not ") + Py_TYPE(ch.ptr())->tp_name);
    auto v = tpy::to_i64(*idx);
    if (!v || *v < 0 || *v >= kChannels) tpy::raise(PyExc_AssertionError, "字段超出范围");
    return *v;
}

// The flag, then the payload as it stands (the builder is zeros afterwards).
pb::object take_with_flag(pb::object self, long long offset) {
    self.cast<VeskRegistry_OLD&>().setField(pb::int_(offset), pb::int_(1));
    return self.attr("getPayload")();
}

}  // namespace

PYBIND11_MODULE(veskregs_first, m) {
    m.doc() = "First-generation DC bias registry packet (86 bytes, all channels)";
    tarn::packet_module(m, false, {{"MODEBASE", MODEBASE}, {"READBACK", READBACK}, {"ADRMEM", ADRMEM},
                                   {"DELAY", DELAY}, {"BIASBASE", BIASBASE}, {"CYCLES", CYCLES}, {"RESET", RESET}});
    tarn::packet_class<VeskRegistry_OLD>(
        m, "VeskRegistry_OLD", "VeskRegistry_OLD(**options): the all-channel registry packet; channel indexes 0..7.")
        .def(
            "setMode",
            [](VeskRegistry_OLD& g, pb::handle ch, pb::handle mode) {
                const long long i = channel_index(ch);
                g.setField(pb::int_(MODEBASE + i), mode);
            },
            pb::arg("ch"), pb::arg("mode"), "Run mode of channel index ch (0..7).")
        .def(
            "setBias",
            [](VeskRegistry_OLD& g, pb::handle ch, pb::handle bias) {
                const long long i = channel_index(ch);
                g.setThreeBytes(pb::int_(BIASBASE + 3 * i), bias, pb::str("little"));
            },
            pb::arg("ch"), pb::arg("bias"), "Level code of channel index ch (0..7), 24-bit little-endian.")
        .def(
            "Readback", [](pb::object self) { return take_with_flag(self, READBACK); },
            "Set readback mode 1 and take the packet.")
        .def(
            "reset", [](pb::object self) { return take_with_flag(self, RESET); },
            "Set the reset flag and take the packet.");
}
