// MixTable: one 1026-byte demodulation coefficient (mix table) packet: the
// 2-byte big-endian packet number at PKT_NUM, written by the caller with
// setDoubleBytes(PKT_NUM, number, "big"), and up to 1024 coefficient bytes
// from byte 2 (set_payload).
//
// set_payload takes what a bytearray slice takes (bytes-like objects or an
// iterable of ints 0..255). Content longer than the packet holds is refused,
// so the packet never grows; a refused content leaves the payload unchanged.
#include <tarn/adc_packets.hpp>
#include <tarn/py/generator.hpp>
#include <tarn/py/py.hpp>

#include <cstring>
#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace dc = tarn::adc::demodcoef;

namespace {

struct MixTable : tarn::Generator {
    explicit MixTable(const pb::dict& options) : tarn::Generator(pb::int_(dc::MIX_TABLE_LEN), options) {}

    void set_payload(pb::handle content) {
        PyObject* c = content.ptr();
        // An int would make zeros and text has no bytes: a slice refuses both.
        if (PyLong_Check(c) || PyUnicode_Check(c))
            tpy::raise(PyExc_TypeError, "can assign only bytes, buffers, or iterables of ints in range(0, 256)");
        PyObject* raw = PyByteArray_FromObject(c);
        if (!raw) throw pb::error_already_set();
        pb::object data = pb::reinterpret_steal<pb::object>(raw);
        const Py_ssize_t n = PyByteArray_GET_SIZE(raw);
        if (n > dc::CONTENT_MAX)
            tpy::raise(PyExc_ValueError, "mix table content of " + std::to_string(n) + " bytes exceeds the " +
                                             std::to_string(dc::CONTENT_MAX) + "-byte limit");
        if (PyByteArray_Check(payload.ptr()) && PyByteArray_GET_SIZE(payload.ptr()) >= dc::CONTENT + n) {
            if (n) std::memcpy(PyByteArray_AS_STRING(payload.ptr()) + dc::CONTENT, PyByteArray_AS_STRING(raw),
                               static_cast<std::size_t>(n));
            return;
        }
        // A payload object a subclass put in place: its own slice assignment.
        pb::slice where(dc::CONTENT, dc::CONTENT + n, 1);
        payload[where] = data;
    }
};

}  // namespace

PYBIND11_MODULE(acq_demodcoef, m) {
    m.doc() = "ADC demodulation coefficient (mix table) packet (MixTable)";
    tarn::packet_module(m, true, {{"MIX_TABLE_LEN", dc::MIX_TABLE_LEN}, {"PKT_NUM", dc::PKT_NUM}});
    tarn::packet_class<MixTable>(m, "MixTable",
                                 "Mix table packet builder (1026 bytes).\n\n"
                                 "MixTable(**options); setDoubleBytes(PKT_NUM, number, 'big') writes the\n"
                                 "packet number, set_payload(content) up to 1024 bytes from byte 2.")
        .def("set_payload", [](MixTable& t, pb::handle content) { t.set_payload(content); }, pb::arg("content"),
             "Copy up to 1024 coefficient bytes into the packet from byte 2; other bytes keep their values.");
}
