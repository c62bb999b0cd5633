// etherport: the board link over two Linux packet sockets. Frames leave
// through a socket bound to the host interface; replies are read on the
// calling thread from a second, unbound socket (it sees every interface of
// the host) and kept only when they arrived on that interface, come from the
// board and are addressed to the host interface. In relay mode (`transparency`)
// frames go out wrapped for the board's relay node and replies are taken apart
// behind their relay header.
//
// Socket work and the receive loops live in the core (tarn/packet.hpp); this
// file converts arguments, logs and raises.
#include <tarn/packet.hpp>
#include <tarn/py/portbase.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/pysock.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

constexpr const char* kBadRelay = "Received a bad RLYF packet";
constexpr const char* kOtherInterface = "Received a packet not for the specific interface";
constexpr const char* kNotForUs = "Received a packet not for this connection";
constexpr const char* kWrongType = "The received packet has a wrong packet type, continue";
constexpr const char* kCaptured = "The given type packet is captured";
// Receive queue asked for: the unbound socket queues the frames of every
// interface of the host, so a busy neighbour link must not crowd out replies.
constexpr int kRecvQueue = 8 << 20;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
class EtherPort : public tarn::PortBase {
public:
    using tarn::PortBase::PortBase;

    // Opened by the constructor once the base part and the system check have
    // passed; closed sockets stay, so later operations fail with EBADF.
    std::optional<tarn::PacketSocket> sock;      // send: bound to netif
    std::optional<tarn::PacketSocket> recvsock;  // receive: every interface
    int ifindex = 0;
};
#pragma GCC diagnostic pop

// --------------------------------------------------------------- helpers

std::string bytes_text(pb::handle b) {
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

pb::bytes to_bytes(const std::vector<std::uint8_t>& v) {
    return pb::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

// A MAC attribute as the frame tests compare it: bytes as they are.
std::string mac_of(const pb::object& mac, const char* name) {
    if (!PyBytes_Check(mac.ptr()))
        tpy::raise(PyExc_TypeError, std::string(name) + " must be bytes, not " + tpy::type_str(mac));
    return bytes_text(mac);
}

// The first 8 bytes of the relay flag, read from the codec's class now.
std::string relay_magic() {
    pb::object flag = pb::module_::import("src.infrastructure.transparent").attr("Transparent").attr("RLYF_FLAG");
    if (!PyBytes_Check(flag.ptr()))
        tpy::raise(PyExc_TypeError, "RLYF_FLAG must be bytes, not " + tpy::type_str(flag));
    return bytes_text(flag).substr(0, 8);
}

tarn::FrameFilter filter_of(EtherPort& p) {
    tarn::FrameFilter f;
    f.host = mac_of(p.src, "src");
    f.board = mac_of(p.dst, "dst");
    f.ifindex = p.ifindex;
    f.magic = relay_magic();
    f.relay = &p.transparency;
    return f;
}

// The wanted type field: uto2bBE(pkt_type), with its errors.
std::string wanted_field(pb::handle pkt_type) {
    pb::object b = pb::module_::import("src.infrastructure.transcoding").attr("uto2bBE")(pkt_type);
    return bytes_text(b);
}

// The limit in seconds and its text as the caller gave it.
std::pair<double, std::string> limit_of(EtherPort& p, pb::object t) {
    if (t.is_none()) t = p.timeout;
    double s = PyFloat_AsDouble(t.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    if (std::isnan(s)) tpy::raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    return {s, tpy::str(t)};
}

bool wait(EtherPort& p, std::optional<double> limit) {
    return tpy::os_call([&] {
        return tpy::wait_sliced([&](std::chrono::nanoseconds s) { return p.recvsock->wait_readable(s); }, limit);
    });
}

void log_rejected(EtherPort& p, tarn::FrameVerdict v) {
    switch (v) {
        case tarn::FrameVerdict::BadRelay:
            tpy::log(p.logger, "debug", kBadRelay);
            break;
        case tarn::FrameVerdict::OtherInterface:
            tpy::log(p.logger, "debug", kOtherInterface);
            break;
        case tarn::FrameVerdict::NotForUs:
            tpy::log(p.logger, "debug", kNotForUs);
            break;
        case tarn::FrameVerdict::Accepted:
            break;
    }
}

tarn::PacketHooks hooks(EtherPort& p, bool log_wrong_type) {
    tarn::PacketHooks h;
    h.wait = [&p](double limit) {
        return wait(p, std::isinf(limit) ? std::nullopt : std::optional<double>(limit));
    };
    h.rejected = [&p](tarn::FrameVerdict v) { log_rejected(p, v); };
    if (log_wrong_type) h.wrong_type = [&p] { tpy::log(p.logger, "debug", kWrongType); };
    h.taken = [n = 0]() mutable {
        if (++n % 256 == 0 && PyErr_CheckSignals() != 0) throw pb::error_already_set();
    };
    return h;
}

// --------------------------------------------------------------- operations

EtherPort* make_port(pb::handle type, pb::args args, pb::kwargs kwargs) {
    auto bound = tpy::bind_args("__init__", {"dst", "netif"}, args, kwargs);
    auto& vals = bound.values;
    auto& options = bound.options;
    // 1. the base: dst, netif, src, transparency, timeout, logger
    auto port = std::make_unique<EtherPort>(vals[0].ptr(), vals[1].ptr(), options.ptr(), type.ptr());
    // 2. Linux only (the system's name as it is now)
    pb::object system = pb::module_::import("platform").attr("system")().attr("lower")();
    if (tpy::str(system) != "linux")
        tpy::raise_args(PyExc_SystemError, pb::str("未适配的操作系统:"), system);
    // 3./4. send socket bound to netif, receive socket left unbound
    if (!PyUnicode_Check(port->netif.ptr()))
        tpy::raise(PyExc_TypeError, "netif must be str, not " + tpy::type_str(port->netif));
    const std::string name = tpy::utf8_strict(port->netif);
    tpy::os_call([&] {
        port->sock.emplace();
        port->recvsock.emplace();
        port->sock->bind(port->ifindex = tarn::interface_index(name));
        port->recvsock->grow_receive_buffer(kRecvQueue);
    });
    return port.release();
}

void port_send(EtherPort& p, pb::handle payload, pb::args extra, pb::kwargs named) {
    Py_buffer view;
    if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) != 0) throw pb::error_already_set();
    std::vector<std::uint8_t> frame;
    try {
        if (view.len > 0)
            frame = p.build_frame(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    if (frame.empty()) return;  // empty payload: nothing is sent
    pb::object relayed;
    const char* data = reinterpret_cast<const char*>(frame.data());
    std::size_t len = frame.size();
    if (p.transparency.load()) {
        pb::object pack = pb::module_::import("src.infrastructure.transparent").attr("Transparent").attr("pack");
        pb::list call_args;
        call_args.append(p.dst);
        call_args.append(p.src);
        call_args.append(to_bytes(frame));
        for (pb::handle a : extra) call_args.append(a);
        relayed = pack(*pb::tuple(call_args), **named);
        if (!PyBytes_Check(relayed.ptr())) tpy::raise(PyExc_TypeError, "relay frame must be bytes");
        data = PyBytes_AS_STRING(relayed.ptr());
        len = static_cast<std::size_t>(PyBytes_GET_SIZE(relayed.ptr()));
    }
    int err = 0;
    {
        tarn::py::gil_released nogil;
        try {
            p.sock->send(data, len);
        } catch (const tarn::SysError& e) {
            err = e.err;
        }
    }
    if (err) tpy::raise_errno(err);
}

pb::tuple port_recv(EtherPort& p) {
    tarn::FrameFilter filter = filter_of(p);
    for (;;) {
        wait(p, std::nullopt);
        auto f = tpy::os_call([&] { return p.recvsock->recv(tarn::kPacketReadMax, true); });
        if (!f) continue;  // read by another reader meanwhile
        tarn::FrameParts parts = tarn::judge_frame(*f, filter, p.transparency.load());
        if (parts.verdict != tarn::FrameVerdict::Accepted) {
            log_rejected(p, parts.verdict);
            return pb::make_tuple(pb::none(), pb::none());
        }
        tarn::PacketReply r = tarn::reply_of(*f, parts);
        return pb::make_tuple(to_bytes(r.payload), pb::bytes(r.type));
    }
}

pb::object recv_by_type(EtherPort& p, pb::object pkt_type, pb::object timeout) {
    auto [limit, text] = limit_of(p, timeout);
    std::string want = wanted_field(pkt_type);
    tarn::FrameFilter filter = filter_of(p);
    auto h = hooks(p, true);
    auto r = tpy::os_call([&] { return tarn::recv_packet_by_type(*p.recvsock, filter, want, limit, h); });
    if (!r) {
        tpy::log(p.logger, "warning", "recvByType timeout: " + text + "s");
        return pb::none();
    }
    tpy::log(p.logger, "debug", kCaptured);
    return to_bytes(r->payload);
}

pb::tuple recv_batch_by_type(EtherPort& p, pb::object type_len, pb::object batch_size, pb::object timeout) {
    auto idx = tpy::as_index(batch_size);
    if (!idx) tpy::raise(PyExc_TypeError, "batch_size must be an integer, not " + tpy::type_str(batch_size));
    auto n = tpy::to_i64(*idx);
    std::size_t batch = (!n || *n < 1) ? 0 : static_cast<std::size_t>(*n);
    if (!n && PyObject_RichCompareBool(idx->ptr(), pb::int_(0).ptr(), Py_GT) == 1)
        batch = std::numeric_limits<std::size_t>::max();
    auto [limit, text] = limit_of(p, timeout);
    std::string want = wanted_field(type_len);
    tarn::FrameFilter filter = filter_of(p);
    auto h = hooks(p, false);
    tarn::PacketBatch r;
    if (batch > 0)
        r = tpy::os_call([&] { return tarn::recv_packet_batch_by_type(*p.recvsock, filter, want, batch, limit, h); });
    if (r.timed_out) tpy::log(p.logger, "warning", "recvByType timeout: " + text + "s");
    pb::list out(r.got.size());
    for (std::size_t i = 0; i < r.got.size(); ++i) out[i] = to_bytes(r.got[i].payload);
    if (batch > 0 && r.got.size() != batch)
        tpy::log(p.logger, "warning",
                 tpy::str(*idx) + " pkts should be captured, but only " + std::to_string(r.got.size()) +
                     " captured");
    return pb::make_tuple(out, r.got.size());
}

void port_close(EtherPort& p) {
    p.sock->close();
    p.recvsock->close();
}

}  // namespace

PYBIND11_MODULE(etherport, m) {
    m.doc() = "etherport: the board transport over Linux packet sockets.";
    pb::module_::import("src.infrastructure.portbase");
    pb::module_::import("src.infrastructure.transparent");
    pb::module_::import("src.infrastructure.transcoding");
    pb::module_::import("src.infrastructure.netif");

    pb::class_<EtherPort, tarn::PortBase> cls(m, "etherport", pb::dynamic_attr(), R"doc(
Board transport over two Linux packet sockets (root or CAP_NET_RAW).

etherport(dst, netif, **options): dst the board's MAC (6 bytes), netif the
host interface name; options as PortBase (timeout, logger, log_level).

send(payload, *extra, **named): one 802.3 frame on netif; in relay mode
(transparency true) wrapped with Transparent.pack(dst, src, frame, *extra,
**named). An empty payload sends nothing.
recv(): one frame -> (payload, type field) when it came from the board to the
host interface on netif, else (None, None).
recv_by_type(pkt_type, timeout=None) / recv_batch_by_type(type_len,
batch_size, timeout=None): replies picked by their length field; time-outs are
logged, not raised. Frames wait in the receive queue from construction on.
close(): both sockets; later operations raise OSError (EBADF).
)doc");
    cls.def("__enter__", [](pb::object self) { return self; })
        .def("__exit__",
             [](pb::object self, pb::object, pb::object, pb::object) {
                 self.attr("close")();
                 return true;
             },
             pb::arg("exc_type"), pb::arg("exc_val"), pb::arg("exc_tb"));
    tarn::def_port_init(cls, make_port);
    cls.def("send", &port_send, pb::arg("payload"))
        .def("recv", &port_recv)
        .def("recv_by_type", &recv_by_type, pb::arg("pkt_type"), pb::arg("timeout") = pb::none())
        .def("recv_batch_by_type", &recv_batch_by_type, pb::arg("type_len"), pb::arg("batch_size"),
             pb::arg("timeout") = pb::none())
        .def("close", &port_close);
}
