// ADCParameter: the ADC demodulation window parameter packet (800 bytes, 100
// slots of 8 bytes: delay cycles in 4 bytes, length cycles in 2, both
// big-endian; layout in tarn/adc_packets.hpp).
//
// Window times are nanoseconds (int or float) turned into clock cycles by the
// ceiling of their real quotient by the period. Windows are written in order;
// a failing one leaves the earlier slots written until getPayload() or clear().
#include <tarn/adc_packets.hpp>
#include <tarn/py/adc_py.hpp>
#include <tarn/py/generator.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace st = tarn::adc::settings;

namespace {

struct ADCParameter : tarn::Generator {
    ADCParameter(pb::handle pkt_len, const pb::dict& options) : tarn::Generator(pkt_len, options) {}

    void set_dmo_settings(pb::handle dmo_settings, pb::handle period, pb::handle max_windows) {
        PyObject* it = PyObject_GetIter(dmo_settings.ptr());
        if (!it) throw pb::error_already_set();
        pb::object iter = pb::reinterpret_steal<pb::object>(it);
        for (long long i = 0;; ++i) {
            PyObject* item = PyIter_Next(it);
            if (!item) {
                if (PyErr_Occurred()) throw pb::error_already_set();
                return;
            }
            pb::object window = pb::reinterpret_steal<pb::object>(item);
            int stop = PyObject_RichCompareBool(pb::int_(i).ptr(), max_windows.ptr(), Py_GE);
            if (stop < 0) throw pb::error_already_set();
            if (stop) return;  // windows past the limit are not looked at
            pb::tuple pair = tpy::unpack(window, 2);
            const long long delay = tarn::adc::py::ceil_cycles(pair[0], period);
            const long long length = tarn::adc::py::ceil_cycles(pair[1], period);
            const long long slot = i * st::DMO_WINDOW_SETTING_LEN;
            setWord(slot + st::DMO_RDELAY_BASE, delay, false);
            setDoubleBytes(slot + st::DMO_RLENGTH_BASE, length, false);
        }
    }
};

}  // namespace

PYBIND11_MODULE(acq_settings, m) {
    m.doc() = "ADC demodulation window parameter packet (ADCParameter)";
    tarn::packet_module(m, true,
                        {{"DMO_WINDOW_SETTING_LEN", st::DMO_WINDOW_SETTING_LEN},
                         {"DMO_RDELAY_BASE", st::DMO_RDELAY_BASE}, {"DMO_RLENGTH_BASE", st::DMO_RLENGTH_BASE}});
    tarn::packet_class<ADCParameter>(m, "ADCParameter",
                                     "ADC window parameter packet builder (800 bytes, 100 slots).\n\n"
                                     "ADCParameter(pkt_len=800, **options); set_dmo_settings fills it.")
        .def(pb::init([](pb::handle pkt_len, const pb::kwargs& options) { return new ADCParameter(pkt_len, options); }),
             pb::arg("pkt_len") = st::PKT_LEN)
        .def("set_dmo_settings",
             [](ADCParameter& p, pb::handle dmo_settings, pb::handle period, pb::handle max_windows) {
                 p.set_dmo_settings(dmo_settings, period, max_windows);
             },
             pb::arg("dmo_settings"), pb::arg("period") = 4, pb::arg("max_windows") = st::MAX_WINDOWS,
             "Write (delay, length) windows in ns as ceil(t / period) clock cycles, at most max_windows.");
}
