// FeedBack: the ADC state discrimination packet (320 bytes, 20 entries of 16:
// centre I and Q in 4 bytes, cos and sin in 2, discrimination value in 4, all
// big-endian; layout in tarn/adc_packets.hpp).
//
// The entry count is len(center_i); values reach the Generator setters as
// given (ints, or bytes / hex text of the field's width). An entry past the
// twentieth fails the setter's offset check; entries written before a failure
// stay until getPayload() or clear(). A list that ends before center_i does
// fails with IndexError naming it.
#include <tarn/adc_packets.hpp>
#include <tarn/py/generator.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace vd = tarn::adc::verdict;

namespace {

struct FeedBack : tarn::Generator {
    explicit FeedBack(const pb::dict& options) : tarn::Generator(pb::int_(vd::FEEDBACK), options) {}

    void set_feedback(pb::handle center_i, pb::handle center_q, pb::handle cos, pb::handle sin,
                      pb::handle dis_value) {
        const Py_ssize_t n = PyObject_Length(center_i.ptr());
        if (n < 0) throw pb::error_already_set();
        const pb::str big("big");
        // element i of a list; one that ends before center_i does is named
        auto item = [n](pb::handle seq, const char* name, Py_ssize_t i) {
            PyObject* v = PyObject_GetItem(seq.ptr(), pb::int_(i).ptr());
            if (v) return tarn::py::steal(v);
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw pb::error_already_set();
            PyErr_Clear();
            tarn::py::raise(PyExc_IndexError, std::string(name) + " has no entry " + std::to_string(i) +
                                                  " while center_i has " + std::to_string(n) +
                                                  ": each feedback slot takes one entry of every list");
        };
        for (Py_ssize_t i = 0; i < n; ++i) {
            const long long base = static_cast<long long>(i) * vd::ENTRY_LEN;
            setWord(pb::int_(base + vd::CENTER_I), item(center_i, "center_i", i), big);
            setWord(pb::int_(base + vd::CENTER_Q), item(center_q, "center_q", i), big);
            setDoubleBytes(pb::int_(base + vd::COS), item(cos, "cos", i), big);
            setDoubleBytes(pb::int_(base + vd::SIN), item(sin, "sin", i), big);
            setWord(pb::int_(base + vd::DIS_VALUE), item(dis_value, "dis_value", i), big);
        }
    }
};

}  // namespace

PYBIND11_MODULE(acq_verdict, m) {
    m.doc() = "ADC state discrimination (feedback) packet (FeedBack)";
    tarn::packet_module(m, true, {{"FEEDBACK", vd::FEEDBACK}, {"CENTER_I", vd::CENTER_I}, {"CENTER_Q", vd::CENTER_Q},
                                  {"COS", vd::COS}, {"SIN", vd::SIN}, {"DIS_VALUE", vd::DIS_VALUE}});
    tarn::packet_class<FeedBack>(m, "FeedBack",
                                 "State discrimination packet builder (320 bytes, 20 entries).\n\n"
                                 "FeedBack(**options); set_feedback fills one entry per center_i element.")
        .def("set_feedback",
             [](FeedBack& f, pb::handle center_i, pb::handle center_q, pb::handle cos, pb::handle sin,
                pb::handle dis_value) { f.set_feedback(center_i, center_q, cos, sin, dis_value); },
             pb::arg("center_i"), pb::arg("center_q"), pb::arg("cos"), pb::arg("sin"), pb::arg("dis_value"),
             "Entry k from element k of each list: centre I, Q (4 bytes), cos, sin (2), value (4), big-endian.");
}
