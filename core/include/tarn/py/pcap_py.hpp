// Python face of the libpcap capture handler (tarn/pcap_handler.hpp).
//
//   h = PcapHandler(device, host_mac)   # nothing opened yet
//   h.__enter__()                       # opens the live capture
//   h.run(callback)                     # blocks; callback(win_pcap, param, header, pkt_data)
//   h.send(frame)                       # any thread
//   h.stop(); h.__exit__(None, None, None)
//
// run(callback) has two forms. A frame callback made by a task scheduler
// (TaskScheduler.frame_callback(); anything carrying __tarn_frame_sink__)
// routes every frame in C++ with the GIL released for the whole loop. Any
// other callable is called with the GIL for every frame: win_pcap is the
// handler, param None, header the tuple (timestamp, caplen, len), pkt_data the
// whole frame as bytes. A failure of one frame's callback drops that frame;
// the capture goes on.
#pragma once

#include <pybind11/pybind11.h>

#include <tarn/py/capture_py.hpp>
#include <tarn/pcap_handler.hpp>
#include <tarn/py/py.hpp>

#include <memory>
#include <string>

namespace tarn::capture::py {

namespace pb = pybind11;
namespace tpy = tarn::py;

struct PyPcapHandler {
    std::shared_ptr<PcapHandler> h;
    pb::object device;
    pb::object host_mac;
};

[[noreturn]] inline void raise_capture(const CaptureError& e) {
    if (e.code() != 0) tpy::raise_args(PyExc_OSError, e.code(), pb::str(e.what()));
    tpy::raise(PyExc_OSError, e.what());
}

// Calls a Python callable for every frame, taking the GIL per frame.
class PyCallbackSink final : public FrameSink {
public:
    PyCallbackSink(pb::object cb, pb::object self, std::shared_ptr<PcapHandler> h)
        : cb_(std::move(cb)), self_(std::move(self)), h_(std::move(h)) {}
    ~PyCallbackSink() override {
        if (Py_IsInitialized() && !tarn::py::interpreter_finalizing()) {
            pb::gil_scoped_acquire gil;
            cb_ = pb::object();
            self_ = pb::object();
        } else {
            cb_.release();
            self_.release();
        }
    }
    void on_frame(const std::uint8_t* data, std::size_t n, const FrameInfo& info) noexcept override {
        if (tarn::py::interpreter_finalizing()) {  // the interpreter is going away: end the loop
            h_->stop();
            return;
        }
        pb::gil_scoped_acquire gil;
        try {
            pb::tuple header = pb::make_tuple(double(info.ts_sec) + double(info.ts_usec) * 1e-6,
                                              info.caplen, info.len);
            cb_(self_, pb::none(), header,
                pb::bytes(reinterpret_cast<const char*>(data), static_cast<pb::ssize_t>(n)));
        } catch (...) {
            // a frame the callback cannot take is dropped; the capture goes on
        }
    }

private:
    pb::object cb_, self_;
    std::shared_ptr<PcapHandler> h_;
};

inline void bind_pcap_handler(pb::module_& m, const char* name) {
    using H = PyPcapHandler;
    pb::class_<H>(m, name, pb::dynamic_attr(),
                  "Live capture and injection on one device over libpcap (immediate mode, several "
                  "MiB of buffer, snapshot of the device's MTU, promiscuous, inbound frames only, no filter).")
        .def(pb::init([](pb::object device, pb::object host_mac, int buffer_size, int snaplen,
                         bool promiscuous) {
                 if (!tpy::is_exact_str(device) && !device.is_none())
                     tpy::raise(PyExc_TypeError, "device must be str, not " + tpy::type_str(device));
                 if (buffer_size < 0 || (snaplen != 0 && snaplen < 64))
                     tpy::raise(PyExc_ValueError, "buffer_size must be >= 0 and snaplen 0 (auto) or >= 64");
                 std::string dev = device.is_none() ? std::string() : tpy::utf8_strict(device);
                 CaptureOptions opts;
                 opts.buffer_bytes = buffer_size;
                 opts.snaplen = snaplen;
                 opts.promiscuous = promiscuous;
                 return H{std::make_shared<PcapHandler>(dev, opts), device, host_mac};
             }),
             pb::arg("device"), pb::arg("host_mac") = pb::none(), pb::kw_only(),
             pb::arg("buffer_size") = CaptureOptions{}.buffer_bytes,
             pb::arg("snaplen") = CaptureOptions{}.snaplen,
             pb::arg("promiscuous") = CaptureOptions{}.promiscuous)
        .def_readonly("device", &H::device)
        .def_readonly("host_mac", &H::host_mac)
        .def("__enter__",
             [](pb::object self) {
                 H& s = self.cast<H&>();
                 if (s.device.is_none()) tpy::raise(PyExc_OSError, "no capture device");
                 try {
                     tarn::py::gil_released nogil;
                     s.h->open();
                 } catch (const CaptureError& e) {
                     raise_capture(e);
                 }
                 return self;
             })
        .def(
            "__exit__",
            [](H& s, pb::handle, pb::handle, pb::handle) {
                auto h = s.h;
                h->close([](const std::function<bool()>& done) {
                    tpy::wait_sliced([&](std::chrono::nanoseconds slice) {
                        auto until = std::chrono::steady_clock::now() + slice;
                        while (!done()) {
                            if (std::chrono::steady_clock::now() >= until) return false;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        return true;
                    }, std::nullopt);
                });
            },
            pb::arg("exc_type") = pb::none(), pb::arg("exc_val") = pb::none(),
            pb::arg("exc_tb") = pb::none(),
            "Stop the capture loop, wait for it to end, close the capture.")
        .def(
            "run",
            [](pb::object self, pb::object callback) {
                H& s = self.cast<H&>();
                auto h = s.h;  // the loop shares ownership of the handler
                std::shared_ptr<FrameSink> sink = frame_sink_from(callback);
                if (!sink) {
                    if (!PyCallable_Check(callback.ptr()))
                        tpy::raise(PyExc_TypeError, "callback must be callable, not " +
                                                        tpy::type_str(callback));
                    sink = std::make_shared<PyCallbackSink>(callback, self, h);
                }
                std::uint64_t n = 0;
                try {
                    tarn::py::gil_released nogil;
                    n = h->run(*sink);
                } catch (const CaptureError& e) {
                    raise_capture(e);
                }
                return n;
            },
            pb::arg("callback"),
            "Blocking capture loop: calls callback for every captured frame until stop() or "
            "__exit__(); returns the number of frames delivered.")
        .def("stop", [](H& s) { s.h->stop(); })
        .def(
            "send",
            [](H& s, pb::buffer frame) {
                pb::buffer_info info = frame.request();
                std::string copy(static_cast<const char*>(info.ptr),
                                 static_cast<std::size_t>(info.size * info.itemsize));
                try {
                    tarn::py::gil_released nogil;
                    s.h->send(reinterpret_cast<const std::uint8_t*>(copy.data()), copy.size());
                } catch (const CaptureError& e) {
                    raise_capture(e);
                }
            },
            pb::arg("frame"), "Transmit one complete Ethernet frame.")
        .def("is_open", [](const H& s) { return s.h->is_open(); })
        .def("is_running", [](const H& s) { return s.h->running(); })
        .def("stats", [](const H& s) {
            auto st = s.h->stats();
            pb::dict d;
            d["delivered"] = st.delivered;
            d["led"] = st.led;
            d["leading"] = st.leading;
            d["received"] = st.received;
            d["dropped"] = st.dropped;
            d["if_dropped"] = st.if_dropped;
            return d;
        });
}

}  // namespace tarn::capture::py
