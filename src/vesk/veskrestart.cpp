// VeskReset: the 7-byte reset packet of current DC bias boards, which also
// asks the board for its readback reply.
//
//     offset  width  field         encoding
//     0       1      RESET         1 resets the board
//     1..2    2      NUMOFCYCLES   readback trigger count, 16-bit LE
//     3       1      READBACK      0 no reply, 1 reply at once, 2 after NUMOFCYCLES triggers
//     4..6    3      -             reserved, zero
//
// All checks are the payload builder's; this class adds none.
#include <tarn/py/generator.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;

namespace {

constexpr long long RESET = 0;
constexpr long long NUMOFCYCLES = 1;
constexpr long long READBACK = 3;
constexpr long long kLength = 7;

struct VeskReset : tarn::Generator {
    explicit VeskReset(const pb::dict& options) : tarn::Generator(pb::int_(kLength), options) {}
};

}  // namespace

PYBIND11_MODULE(veskrestart, m) {
    m.doc() = "DC bias reset / readback request packet (7 bytes)";
    tarn::packet_module(m, false, {{"RESET", RESET}, {"NUMOFCYCLES", NUMOFCYCLES}, {"READBACK", READBACK}});
    tarn::packet_class<VeskReset>(m, "VeskReset", "VeskReset(**options): reset flag and readback request.")
        .def(
            "setReset", [](VeskReset& g) { g.setField(pb::int_(RESET), pb::int_(1)); }, "Set the reset flag.")
        .def(
            "setNumofcycles",
            [](VeskReset& g, pb::handle n) { g.setDoubleBytes(pb::int_(NUMOFCYCLES), n, pb::str("little")); },
            pb::arg("numofcycles"), "Readback trigger count, 16-bit little-endian.")
        .def(
            "setReadback", [](VeskReset& g, pb::handle mode) { g.setField(pb::int_(READBACK), mode); },
            pb::arg("readback_mode"), "Readback mode: 0 none, 1 at once, 2 after the trigger count.");
}
