// Capture task registry for IEEE 802.3 frames: a task is keyed by the source
// MAC and the 802.3 length field (frame bytes 6..13); its payload is frame
// bytes 14..end. The registry itself lives in the core (tarn/capture.hpp).
#include <tarn/py/capture_py.hpp>

namespace cpy = tarn::capture::py;

PYBIND11_MODULE(task, m) {
    m.doc() = "Capture task registry for 802.3 frames: CaptureTask, TaskScheduler";
    cpy::bind_token_queue(m);
    cpy::bind_registry<0>(m, "CaptureTask", "TaskScheduler", "FrameCallback", tarn::capture::kEthernet);
}
