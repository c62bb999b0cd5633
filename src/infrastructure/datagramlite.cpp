// DatagramLite: a minimal UDP endpoint. Sends bare datagrams to port 5081 of
// its peer and hands back whatever arrives on its bound address, unfiltered.
#include <tarn/py/py.hpp>
#include <tarn/py/pysock.hpp>
#include <tarn/udp.hpp>

#include <sys/socket.h>

#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

// Largest IPv4 UDP payload; no datagram can be longer.
constexpr std::size_t kMaxUdp = 65535;

// One UDP socket bound at construction. Sends go to (ip, port), with ip resolved lazily, and recv
// blocks until any datagram arrives.
class DatagramLite {
public:
    pb::object timeout = pb::int_(3);
    std::string ip;
    long long port = 5081;
    tarn::UdpSocket sock;

    // send_port is the local port the socket binds to; the peer port is the separate `port` field.
    DatagramLite(pb::object ip_, pb::object send_port, pb::object local_ip) {
        ip = tpy::os_text(ip_);
        long long lport = tpy::port_number(send_port);
        std::string lip = tpy::os_text(local_ip);
        tpy::os_call([&] {
            sock.set_int_option(SOL_SOCKET, SO_BROADCAST, 1);
            sock.set_int_option(SOL_SOCKET, SO_REUSEADDR, 1);
            sock.bind(tarn::resolve_ipv4(lip), static_cast<std::uint16_t>(lport));
        });
    }

    void send(pb::handle payload) {
        // ip can be reassigned from Python, so its text is compared against the cached text and
        // resolved again only when it changes. cached_ forces resolution on the first send.
        if (ip != cached_ip_ || !cached_) {
            cached_addr_ = tpy::os_call([&] { return tarn::resolve_ipv4(ip); });
            cached_ip_ = ip;
            cached_ = true;
        }
        // Python can assign any long long to port, so the range is checked at every send rather
        // than once.
        if (port < 0 || port > 65535) tpy::raise(PyExc_OverflowError, "sendto(): port must be 0-65535.");
        Py_buffer v{};
        if (PyObject_GetBuffer(payload.ptr(), &v, PyBUF_SIMPLE) != 0) throw pb::error_already_set();
        try {
            tpy::os_call([&] {
                // The GIL is dropped only for the sendto itself; the exported buffer keeps the
                // payload's memory alive meanwhile.
                tarn::py::gil_released nogil;
                sock.send_to(v.buf, static_cast<std::size_t>(v.len), cached_addr_,
                             static_cast<std::uint16_t>(port));
            });
        } catch (...) {
            // The buffer is released on the failure path too, before the exception travels on.
            PyBuffer_Release(&v);
            throw;
        }
        PyBuffer_Release(&v);
    }

    pb::tuple recv(pb::handle size) {
        auto idx = tpy::as_index(size);
        if (!idx)
            tpy::raise(PyExc_TypeError, "'" + std::string(Py_TYPE(size.ptr())->tp_name) +
                                            "' object cannot be interpreted as an integer");
        // to_i64 is empty when the value does not fit in 64 bits. Such a size, like any above
        // 65535, is capped: recv(100) reads at most 100 bytes, while recv(10**30) and recv(70000)
        // read at most 65535.
        auto n = tpy::to_i64(*idx);
        if (n && *n < 0) tpy::raise(PyExc_ValueError, "negative buffersize in recv");
        std::size_t max = (!n || static_cast<unsigned long long>(*n) > kMaxUdp) ? kMaxUdp
                                                                                 : static_cast<std::size_t>(*n);
        for (;;) {
            // The wait has no time limit (std::nullopt), so the timeout field plays no part in
            // recv.
            tpy::os_call([&] {
                return tpy::wait_sliced([&](std::chrono::nanoseconds s) { return sock.wait_readable(s); },
                                        std::nullopt);
            });
            // An empty result sends the loop back to waiting, so recv returns only with a datagram
            // in hand.
            auto d = tpy::os_call([&] { return sock.recv(max, true); });
            if (d) {
                pb::bytes b(reinterpret_cast<const char*>(d->data.data()), d->data.size());
                return pb::make_tuple(b, d->data.size());
            }
        }
    }

private:
    std::string cached_ip_;
    in_addr_t cached_addr_ = 0;
    // Marks that cached_addr_ holds a resolved address, independent of what the ip text is.
    bool cached_ = false;
};

}  // namespace

PYBIND11_MODULE(datagramlite, m) {
    m.doc() = "DatagramLite: a minimal UDP endpoint (peer port 5081).";
    pb::class_<DatagramLite>(m, "DatagramLite", pb::dynamic_attr())
        .def("__enter__", [](pb::object self) { return self; })
        .def("__exit__", [](pb::object, pb::object, pb::object, pb::object) { return true; },
             pb::arg("exc_type"), pb::arg("exc_val"), pb::arg("exc_tb"))
        .def(pb::init([](pb::object ip, pb::object send_port, pb::object local_ip, pb::kwargs) {
                 // Extra keyword options are accepted and ignored, as are send's extra arguments
                 // below.
                 return new DatagramLite(ip, send_port, local_ip);
             }),
             pb::arg("ip"), pb::arg("send_port"), pb::arg("local_ip"))
        .def("send", [](DatagramLite& p, pb::object payload, pb::args, pb::kwargs) { p.send(payload); },
             pb::arg("payload"))
        .def("recv", &DatagramLite::recv, pb::arg("size"))
        .def_readwrite("timeout", &DatagramLite::timeout)
        .def_readwrite("ip", &DatagramLite::ip)
        .def_readwrite("port", &DatagramLite::port);
}
