// src.awg.recurbank: the IIR section block `Recurbank` (14 bytes). The block
// lives in <tarn/py/recurbank.hpp>; this file binds it.
#include <tarn/py/recurbank.hpp>

namespace pb = pybind11;
using tarn::Recurbank;

// Module init for the IIR block: the docstring first, then the four packet constants as module
// attributes, then the class with its two setters.
PYBIND11_MODULE(recurbank, m) {
    m.doc() = "IIR coefficient block: channel and section byte, three signed 32-bit words";
    tarn::packet_module(m, true, {{"SET_PARAM", Recurbank::SET_PARAM}, {"B0_QUAN", Recurbank::B0_QUAN},
                                  {"B1_QUAN", Recurbank::B1_QUAN}, {"A1_QUAN", Recurbank::A1_QUAN}});
    // Per the docstrings, set_param(1, 3) packs 1 | (3 << 2) = 13 into byte 0, and set_coe takes
    // b0, b1 and a1 already scaled to integers, so any quantisation happens in the caller.
    tarn::packet_class<Recurbank>(
        m, "Recurbank",
        "IIR coefficient block.\n\n"
        "Recurbank(**options): a 14-byte builder; set_param(channel, filter_num),\n"
        "set_coe(b0, b1, a1) with already scaled integers, then getPayload(). Only the\n"
        "option `logger` is read.")
        .def("set_param", &Recurbank::set_param, pb::arg("channel"), pb::arg("filter_num"),
             "channel | (filter_num << 2) as one byte at offset 0.")
        .def("set_coe", &Recurbank::set_coe, pb::arg("coe_b0_real"), pb::arg("coe_b1_real"),
             pb::arg("coe_a1_real"), "The three words at offsets 2, 6 and 10.");
}
