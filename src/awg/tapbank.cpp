// src.awg.tapbank: the FIR tap block `Tapbank` (294 bytes, 73 tap slots).
// The block lives in <tarn/py/tapbank.hpp>; this file binds it.
#include <tarn/py/tapbank.hpp>

namespace pb = pybind11;
using tarn::Tapbank;

PYBIND11_MODULE(tapbank, m) {
    m.doc() = "FIR tap block: the channel byte and up to 73 taps of 24 bits (20 fractional)";
    m.attr("Generator") = pb::module_::import("src.infrastructure.generator").attr("Generator");
    m.attr("SET_PARAM") = Tapbank::SET_PARAM;
    m.attr("COE_ARRAY") = Tapbank::COE_ARRAY;

    pb::class_<Tapbank, tarn::Generator>(
        m, "Tapbank", pb::dynamic_attr(),
        "FIR tap block.\n\n"
        "Tapbank(**options): a 294-byte builder; set_param(channel), set_coe(taps), then\n"
        "getPayload(). Only the option `logger` is read.")
        .def(pb::init([](const pb::kwargs& kw) { return new Tapbank(kw); }))
        .def("set_param", &Tapbank::set_param, pb::arg("channel"), "The channel byte at offset 0.")
        .def("set_coe", &Tapbank::set_coe, pb::arg("coe_array"),
             "Tap i into slot i as round(tap * 2**20), 3 bytes at 2 + 4*i.");
}
