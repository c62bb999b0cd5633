// src.awg.dds: the DDS table block `Dds` (962 bytes, up to 120 records of
// phase, frequency and jump table entry). The block lives in
// <tarn/py/dds.hpp>; this file binds it.
#include <tarn/py/dds.hpp>

namespace pb = pybind11;
using tarn::Dds;

// Defines the extension module named dds; with pybind11 this name has to match the built module's
// file name, or the import fails.
PYBIND11_MODULE(dds, m) {
    m.doc() = "DDS table block: up to 120 (entry, frequency, phase) records of one AWG channel";
    // Publishes the four Dds constants under the same names they have in C++, together with the
    // flag true for packet_module.
    tarn::packet_module(m, true, {{"CHANNEL", Dds::CHANNEL}, {"PHASE", Dds::PHASE}, {"DDS", Dds::DDS},
                                  {"ENTRY", Dds::ENTRY}});
    // The constructor lambda moves the srate object into Dds as it stands, with no conversion, so
    // the srate property can later swap it for any Python value.
    tarn::packet_class<Dds>(
        m, "Dds",
        "DDS table block.\n\n"
        "Dds(srate, **options): a 962-byte builder for a board of `srate` samples per second;\n"
        "set_channel(channel), set_params(entry_list, dds_list, dds_phases, rfsoc), then\n"
        "getPayload(). Only the option `logger` is read.")
        .def(pb::init([](pb::object srate, const pb::kwargs& kw) { return new Dds(std::move(srate), kw); }),
             pb::arg("srate"))
        .def("set_channel", &Dds::set_channel, pb::arg("channel"), "The channel number, 2 bytes at offset 0.")
        .def(
            "set_params",
            [](Dds& d, pb::handle entry_list, pb::handle dds_list, pb::handle dds_phases, pb::handle rfsoc) {
                // Only rfsoc is reduced to a bool, by Python truthiness (0, None or an empty list
                // give false); the three list handles go through unconverted.
                d.set_params(entry_list, dds_list, dds_phases, tarn::py::truthy(rfsoc));
            },
            pb::arg("entry_list"), pb::arg("dds_list"), pb::arg("dds_phases"), pb::arg("rfsoc"),
            "One record per frequency of `dds_list` (Hz): entry numbers 0..255 (int), phases\n"
            "0..360 degrees (int). `rfsoc`: frequency words f/srate*2**24, else int(f).")
        .def_property(
            "srate", [](const Dds& d) { return d.srate; }, [](Dds& d, pb::object v) { d.srate = std::move(v); });
}
