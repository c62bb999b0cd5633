// StreamPort: a TCP text client to port 5080 of the local machine.
//
// Connects at construction, sends text as UTF-8 (all of it), and reads raw
// replies of at most a requested size. Every wait runs with the GIL released
// and answers Ctrl-C; none has a time limit.
#include <tarn/py/py.hpp>
#include <tarn/stream_socket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace net = tarn::net;

namespace {

// Largest single read buffer; a larger size still reads what has arrived.
constexpr std::size_t kMaxRecvChunk = std::size_t(4) << 20;

// ip and port are read only by connect, which runs once from the constructor, so changing them
// later never reconnects.
class StreamPort {
public:
    pb::object timeout = pb::int_(3);
    pb::object ip = pb::str("127.0.0.1");
    pb::object port = pb::int_(5080);

    // exchange(-1) hands the descriptor to close_fd only once, even after an earlier close().
    ~StreamPort() { net::close_fd(fd_.exchange(-1)); }

    void connect() {
        const std::string host = tpy::utf8_strict(pb::str(ip));
        // Any object with __index__ is accepted; e.g. 70000 or -1 raises OverflowError, and 3.0
        // raises TypeError.
        auto p = tpy::as_index(port);
        if (!p) tpy::raise(PyExc_TypeError, "port must be an integer");
        auto pv = tpy::to_i64(*p);
        if (!pv || *pv < 0 || *pv > 65535) tpy::raise(PyExc_OverflowError, "port must be 0-65535.");

        int fd = -1;
        // connect_start can return EINPROGRESS; in that case completion is awaited below by
        // polling for writability.
        if (int err = net::stream_socket(fd)) tpy::raise_errno(err);
        int err = net::connect_start(fd, host, static_cast<std::uint16_t>(*pv));
        if (err == EINPROGRESS) {
            err = 0;
            try {
                // The slice callback returns false to keep waiting and true once the wait is over;
                // err carries the outcome out of the lambda.
                tpy::wait_sliced(
                    [&](std::chrono::nanoseconds slice) {
                        bool ready = false;
                        err = net::wait_ready(fd, POLLOUT, slice, ready);
                        if (err) return true;
                        if (!ready) return false;
                        // Writability only means the attempt has finished, so the socket's own
                        // result decides success or failure.
                        err = net::connect_result(fd);
                        return true;
                    },
                    std::nullopt);
            } catch (...) {
                // If the wait is interrupted, for example by Ctrl-C, the half-open socket is
                // closed before the exception propagates.
                net::close_fd(fd);
                throw;
            }
        }
        if (err) {
            net::close_fd(fd);
            tpy::raise_errno(err);
        }
        // Stored only after success, so a failed connect leaves fd_ at -1 and later calls raise
        // EBADF.
        fd_.store(fd);
    }

    void send(pb::handle payload) {
        if (!PyUnicode_Check(payload.ptr()))
            tpy::raise(PyExc_TypeError, "payload must be str, not " + type_name(payload));
        Py_ssize_t len = 0;
        // len counts UTF-8 bytes, not characters; e.g. "é" sends 2 bytes.
        const char* data = PyUnicode_AsUTF8AndSize(payload.ptr(), &len);
        if (!data) throw pb::error_already_set();  // no UTF-8 form: nothing sent
        // keep the text alive while the GIL is released
        pb::object keep = pb::reinterpret_borrow<pb::object>(payload);
        std::size_t done = 0;
        const std::size_t total = static_cast<std::size_t>(len);
        // Read once, so a close from another thread does not switch this loop to a different
        // descriptor.
        int fd = live_fd();
        while (done < total) {
            int err = 0;
            tpy::wait_sliced(
                [&](std::chrono::nanoseconds slice) {
                    std::size_t n = 0;
                    // Sends may be partial. On EAGAIN the lambda waits for writability and returns
                    // false, so send_some is retried; any other error ends the wait and is raised
                    // below.
                    err = net::send_some(fd, data + done, total - done, n);
                    if (err == EAGAIN) {
                        bool ready = false;
                        err = net::wait_ready(fd, POLLOUT, slice, ready);
                        return err != 0;
                    }
                    done += n;
                    return true;
                },
                std::nullopt);
            if (err) tpy::raise_errno(err);
        }
    }

    pb::bytes recv_resp(pb::handle size) {
        auto idx = tpy::as_index(size);
        if (!idx) tpy::raise(PyExc_TypeError, "size must be an integer, not " + type_name(size));
        auto sv = tpy::to_i64(*idx);
        if (sv && *sv < 0) tpy::raise(PyExc_ValueError, "negative buffersize in recv");
        int fd = live_fd();
        // A size too large for 64 bits, or over 4 MiB, reads at most kMaxRecvChunk; e.g. 10000000
        // gives a 4194304-byte buffer.
        const std::size_t want = !sv ? kMaxRecvChunk
                                     : std::min<std::size_t>(static_cast<std::size_t>(*sv),
                                                             kMaxRecvChunk);
        // A zero size returns b'' without reading, but a closed port has already raised EBADF in
        // live_fd.
        if (want == 0) return pb::bytes("", 0);
        std::string buf(want, '\0');
        std::size_t got = 0;
        int err = 0;
        tpy::wait_sliced(
            [&](std::chrono::nanoseconds slice) {
                // got 0 with no error means the peer closed, which gives b''.
                err = net::recv_some(fd, buf.data(), want, got);
                if (err == EAGAIN) {
                    bool ready = false;
                    err = net::wait_ready(fd, POLLIN, slice, ready);
                    return err != 0;
                }
                return true;
            },
            std::nullopt);
        if (err) tpy::raise_errno(err);
        return pb::bytes(buf.data(), got);
    }

    void close() { net::close_fd(fd_.exchange(-1)); }

private:
    std::atomic<int> fd_{-1};

    // The connected socket; a closed one fails as the OS fails it.
    int live_fd() {
        int fd = fd_.load();
        if (fd < 0) tpy::raise_errno(EBADF);
        return fd;
    }

    static std::string type_name(pb::handle h) {
        return tpy::type_name(h);
    }
};

}  // namespace

PYBIND11_MODULE(streamport, m) {
    m.doc() = "TCP text client to port 5080 of the local machine";

    // __exit__ does not close and returns True, so an exception raised inside a with block is
    // suppressed.
    pb::class_<StreamPort>(m, "StreamPort", pb::dynamic_attr(),
                           "TCP client connected at construction to 127.0.0.1:5080")
        .def("__enter__", [](pb::object self) { return self; })
        .def("__exit__",
             [](StreamPort&, pb::handle, pb::handle, pb::handle) { return true; },
             pb::arg("exc_type"), pb::arg("exc_val"), pb::arg("exc_tb"))
        .def(pb::init([](const pb::kwargs&) {
                 // named options are accepted and ignored
                 auto port = std::make_unique<StreamPort>();
                 // If connect raises, the unique_ptr frees the object and no Python instance is
                 // created.
                 port->connect();
                 return port;
             }),
             "Connect to TCP port 5080 of the local machine")
        .def("send", &StreamPort::send, pb::arg("payload"),
             "Write the whole UTF-8 encoding of the text")
        .def("recv_resp", &StreamPort::recv_resp, pb::arg("size"),
             "One receive of at most size bytes (b'' once the peer has closed)")
        .def("close", &StreamPort::close, "Close the connection")
        .def_readwrite("timeout", &StreamPort::timeout)
        .def_readwrite("ip", &StreamPort::ip)
        .def_readwrite("port", &StreamPort::port);
}
