// src.awg.recurbank: the IIR section block `Recurbank` (14 bytes). The block
// lives in <tarn/py/recurbank.hpp>; this file binds it.
#include <tarn/py/recurbank.hpp>

namespace pb = pybind11;
using tarn::Recurbank;

PYBIND11_MODULE(recurbank, m) {
    m.doc() = "IIR coefficient block: channel and section byte, three signed 32-bit words";
    m.attr("Generator") = pb::module_::import("src.infrastructure.generator").attr("Generator");
    m.attr("SET_PARAM") = Recurbank::SET_PARAM;
    m.attr("B0_QUAN") = Recurbank::B0_QUAN;
    m.attr("B1_QUAN") = Recurbank::B1_QUAN;
    m.attr("A1_QUAN") = Recurbank::A1_QUAN;

    pb::class_<Recurbank, tarn::Generator>(
        m, "Recurbank", pb::dynamic_attr(),
        "IIR coefficient block.\n\n"
        "Recurbank(**options): a 14-byte builder; set_param(channel, filter_num),\n"
        "set_coe(b0, b1, a1) with already scaled integers, then getPayload(). Only the\n"
        "option `logger` is read.")
        .def(pb::init([](const pb::kwargs& kw) { return new Recurbank(kw); }))
        .def("set_param", &Recurbank::set_param, pb::arg("channel"), pb::arg("filter_num"),
             "channel | (filter_num << 2) as one byte at offset 0.")
        .def("set_coe", &Recurbank::set_coe, pb::arg("coe_b0_real"), pb::arg("coe_b1_real"),
             pb::arg("coe_a1_real"), "The three words at offsets 2, 6 and 10.");
}
