// Capture handler of the UDP capture transport: the same libpcap handler as
// the module `pcap`, under the name PcapHandlerMyri.
#include <pybind11/pybind11.h>

namespace pb = pybind11;

PYBIND11_MODULE(myri_pcap, m) {
    m.doc() = "Capture handler over libpcap for the UDP capture transport: PcapHandlerMyri";
    pb::object base = pb::module_::import("src.infrastructure.pcap").attr("PcapHandler");
    pb::dict ns;
    ns["__module__"] = pb::str("src.infrastructure.myri_pcap");
    ns["__doc__"] = base.attr("__doc__");
    ns["__qualname__"] = pb::str("PcapHandlerMyri");
    m.attr("PcapHandlerMyri") =
        pb::reinterpret_borrow<pb::object>((PyObject*)&PyType_Type)("PcapHandlerMyri", pb::make_tuple(base), ns);
    m.attr("HAVE_PCAP") = pb::module_::import("src.infrastructure.pcap").attr("HAVE_PCAP");
}
