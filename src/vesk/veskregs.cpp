// VeskRegistry: the 17-byte registry packet of current DC bias boards, one
// channel per packet.
//
//     offset  width  field           encoding
//     0       1      CHANNELBASE     channel number (the editor writes 1..8)
//     1       1      MODEBASE        run mode: 0 off, 1 trigger, 2 continuous
//     2..4    3      BIAS            level code, 24-bit two's complement, LE
//     5..7    3      TRIGGER_TIMES   triggers to play the sequence, 0 = no limit
//     8..16   9      -               reserved, zero
//
// All checks are the payload builder's; this class adds none.
#include <tarn/py/generator.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;

namespace {

constexpr long long CHANNELBASE = 0;
constexpr long long MODEBASE = 1;
constexpr long long BIAS = 2;
constexpr long long TRIGGER_TIMES = 5;
constexpr long long kLength = 17;

struct VeskRegistry : tarn::Generator {
    explicit VeskRegistry(const pb::dict& options) : tarn::Generator(pb::int_(kLength), options) {}
};

}  // namespace

PYBIND11_MODULE(veskregs, m) {
    m.doc() = "DC bias registry packet (17 bytes: channel, mode, level code, trigger count)";
    tarn::packet_module(m, false, {{"CHANNELBASE", CHANNELBASE}, {"MODEBASE", MODEBASE}, {"BIAS", BIAS},
                                   {"TRIGGER_TIMES", TRIGGER_TIMES}});
    tarn::packet_class<VeskRegistry>(m, "VeskRegistry", "VeskRegistry(**options): registry packet of one channel.")
        .def(
            "setChannel", [](VeskRegistry& g, pb::handle ch) { g.setField(pb::int_(CHANNELBASE), ch); },
            pb::arg("ch"), "Channel number, one byte.")
        .def(
            "setMode", [](VeskRegistry& g, pb::handle mode) { g.setField(pb::int_(MODEBASE), mode); },
            pb::arg("mode"), "Run mode: 0 off, 1 trigger, 2 continuous.")
        .def(
            "setBias",
            [](VeskRegistry& g, pb::handle bias) { g.setThreeBytes(pb::int_(BIAS), bias, pb::str("little")); },
            pb::arg("bias"), "Level code, 24-bit little-endian.")
        .def(
            "setTriggerTimes",
            [](VeskRegistry& g, pb::handle n) { g.setThreeBytes(pb::int_(TRIGGER_TIMES), n, pb::str("little")); },
            pb::arg("triggerTimes"), "Number of triggers to play the dynamic sequence; 0 = no limit.");
}
