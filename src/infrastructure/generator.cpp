// Generator: the fixed-length payload builder every packet class derives from
// (from Python, or from C++ in another module through <tarn/py/generator.hpp>).
#include <tarn/py/generator.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;
using tarn::Generator;

PYBIND11_MODULE(generator, m) {
    m.doc() = "Fixed-length payload builder: fields of 1, 2, 3, 4 or 8 bytes at byte offsets";

    // The converters the setters follow, and the logger factory; loading fails without them.
    pb::module_ tc = pb::module_::import("src.infrastructure.transcoding");
    // Each converter is copied onto this module. A missing name raises AttributeError, and the
    // module then fails to load.
    for (const char* name : {"uto2bLE", "ito2bLE", "uto3bLE", "ito3bLE", "uto4bLE", "ito4bLE", "uto8bLE"})
        m.attr(name) = tc.attr(name);
    pb::object get_logger = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");
    m.attr("getLogger") = get_logger;
    // PackingError is re-exported from transcoding, next to the converters.
    m.attr("PackingError") = tc.attr("PackingError");

    pb::class_<Generator>(m, "Generator", pb::dynamic_attr(),
                          "Fixed-length payload builder.\n\n"
                          "Generator(pkt_len, **options): `payload` is a bytearray of pkt_len zero\n"
                          "bytes; the setters write fields at byte offsets; getPayload() returns the\n"
                          "bytes and starts a new zero buffer. Only the option `logger` is read.")
        .def(pb::init([](pb::handle pkt_len, const pb::kwargs& options) {
                 // The keyword options go in whole. pybind11 owns the new Generator from here on.
                 return new Generator(pkt_len, options);
             }),
             pb::arg("pkt_len"))
        .def("clear", [](Generator& g) { g.clear(); }, "Start a new buffer of pkt_len zero bytes.")
        .def("setField", [](Generator& g, pb::handle key, pb::handle value) { g.setField(key, value); },
             pb::arg("key"), pb::arg("value"), "One byte at `key`: 0..255, 1 byte, or 2 hex digits.")
        .def("setDoubleBytes",
             [](Generator& g, pb::handle key, pb::handle value, pb::handle byteorder) {
                 // byteorder is passed through unconverted, with "little" as the default. The
                 // multi-byte setters all follow the same pattern.
                 g.setDoubleBytes(key, value, byteorder);
             },
             pb::arg("key"), pb::arg("value"), pb::arg("byteorder") = "little")
        .def("setThreeBytes",
             [](Generator& g, pb::handle key, pb::handle value, pb::handle byteorder) {
                 g.setThreeBytes(key, value, byteorder);
             },
             pb::arg("key"), pb::arg("value"), pb::arg("byteorder") = "little")
        .def("setWord",
             [](Generator& g, pb::handle key, pb::handle value, pb::handle byteorder) {
                 g.setWord(key, value, byteorder);
             },
             pb::arg("key"), pb::arg("value"), pb::arg("byteorder") = "little")
        .def("setLongLong",
             [](Generator& g, pb::handle key, pb::handle value, pb::handle byteorder) {
                 g.setLongLong(key, value, byteorder);
             },
             pb::arg("key"), pb::arg("value"), pb::arg("byteorder") = "little")
        .def("getPayload",
             [](pb::object self) {
                 // The bytes are taken before clear runs, so the new zero buffer cannot change
                 // what is returned.
                 pb::bytes out = self.cast<Generator&>().payloadBytes();
                 self.attr("clear")();  // a subclass's clear, when it has one
                 return out;
             },
             "The payload as bytes; the builder then starts a new zero buffer.")
        .def_property(
            "pkt_len", [](const Generator& g) { return g.pkt_len; },
            [](Generator& g, pb::handle v) {
                // A value with no index form raises TypeError. One past 64 bits raises
                // OverflowError; for example, 2**63 fails at to_i64.
                auto idx = tpy::as_index(v);
                if (!idx) tpy::raise(PyExc_TypeError, "pkt_len需要为int类型");
                auto n = tpy::to_i64(*idx);
                if (!n) tpy::raise(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
                // Only the length is stored. The current payload keeps its size until clear or
                // getPayload starts a new buffer of pkt_len zero bytes.
                g.pkt_len = *n;
            })
        .def_property(
            "payload", [](const Generator& g) { return g.payload; },
            [](Generator& g, pb::object v) { g.payload = std::move(v); })
        .def_property(
            "logger", [](const Generator& g) { return g.logger; },
            [](Generator& g, pb::object v) { g.logger = std::move(v); });
}
