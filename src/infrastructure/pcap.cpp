// Capture handler over libpcap: PcapHandler(device, host_mac). The capture
// logic lives in the core (tarn/pcap_handler.hpp); see tarn/pcap_py.hpp for
// the Python face. The board MAC text is kept as `host_mac`; no capture
// filter is built from it (relay replies come from the relay node).
#include <tarn/py/pcap_py.hpp>

PYBIND11_MODULE(pcap, m) {
    m.doc() = "Capture handler over libpcap: PcapHandler";
    tarn::capture::py::bind_pcap_handler(m, "PcapHandler");
    m.attr("HAVE_PCAP") = tarn::capture::have_pcap();
}
