// ADCReadBack: the ADC board's 56-byte requests (readback, read-data, reset),
// each returned as immutable bytes with the builder zeroed behind it, and the
// request and reply length constants.
#include <tarn/adc_packets.hpp>
#include <tarn/py/adc_bytes_py.hpp>
#include <tarn/py/generator.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace ec = tarn::adc::echo;

namespace {

struct ADCReadBack : tarn::Generator {
    explicit ADCReadBack(const pb::dict& options) : tarn::Generator(pb::int_(ec::READBACK_SEND), options) {}
};

// Fill one field and take the packet through the object, so a subclass's
// getPayload / clear are the ones used.
pb::object request(pb::object self, int key, int value) {
    self.cast<ADCReadBack&>().setField(key, value);
    return self.attr("getPayload")();
}

}  // namespace

PYBIND11_MODULE(acq_echo, m) {
    m.doc() = "ADC readback, read-data and reset requests (ADCReadBack)";
    tarn::packet_module(m, true,
                        {{"READBACK_SEND", ec::READBACK_SEND}, {"READBACK_RECV", ec::READBACK_RECV},
                         {"READBACK_RECV_UDP", ec::READBACK_RECV_UDP}, {"READ", ec::READ},
                         {"READBACK", ec::READBACK}, {"READDATA", ec::READDATA}, {"RESET", ec::RESET}});
    tarn::packet_class<ADCReadBack>(m, "ADCReadBack", "ADC request builder (56 bytes): readback(), readdata(), reset().")
        .def("readback", [](pb::object self) { return request(self, ec::READ, ec::READBACK); },
             "The readback request: 56 zero bytes.")
        .def("readdata", [](pb::object self) { return request(self, ec::READ, ec::READDATA); },
             "The read-data request: byte 1 is 1.")
        .def("reset", [](pb::object self) { return request(self, ec::RESET, 1); },
             "The reset request: byte 0 is 1.")
        .def("parse_readback",
             [](pb::handle, pb::handle payload) {
                 tarn::adc::py::ReplyBytes reply(payload);
                 pb::dict out;
                 out["build"] = pb::int_(tarn::adc::parse_build(reply.data(), reply.size()));
                 return out;
             },
             pb::arg("payload"), "{'build': byte 0 of the reply} (0 for an empty reply).");
}
