// Capture task registry for UDP datagrams in IPv4 in Ethernet: a task is keyed
// by the source MAC (frame bytes 6..11) and the UDP length field (bytes 38..39,
// the wanted data length + 8); its payload is frame bytes 42..end. The IPv4
// header is taken to be 20 bytes; nothing else of the frame is examined.
#include <tarn/py/capture_py.hpp>

namespace cpy = tarn::capture::py;

PYBIND11_MODULE(snifjobs, m) {
    m.doc() = "Capture task registry for UDP in IPv4: CaptureTaskMyri, TaskSchedulerMyri";
    cpy::bind_token_queue(m);
    cpy::bind_registry<1>(m, "CaptureTaskMyri", "TaskSchedulerMyri", "FrameCallbackMyri",
                          tarn::capture::kUdp);
}
