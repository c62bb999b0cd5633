// src.awg.tapbank: the FIR tap block `Tapbank` (294 bytes, 73 tap slots).
// The block lives in <tarn/py/tapbank.hpp>; this file binds it.
#include <tarn/py/tapbank.hpp>

namespace pb = pybind11;
using tarn::Tapbank;

PYBIND11_MODULE(tapbank, m) {
    m.doc() = "FIR tap block: the channel byte and up to 73 taps of 24 bits (20 fractional)";
    tarn::packet_module(m, true, {{"SET_PARAM", Tapbank::SET_PARAM}, {"COE_ARRAY", Tapbank::COE_ARRAY}});
    tarn::packet_class<Tapbank>(
        m, "Tapbank",
        "FIR tap block.\n\n"
        "Tapbank(**options): a 294-byte builder; set_param(channel), set_coe(taps), then\n"
        "getPayload(). Only the option `logger` is read.")
        .def("set_param", &Tapbank::set_param, pb::arg("channel"), "The channel byte at offset 0.")
        .def("set_coe", &Tapbank::set_coe, pb::arg("coe_array"),
             "Tap i into slot i as round(tap * 2**20), 3 bytes at 2 + 4*i.");
}
