// npcapport: the default board link. Command payloads go out as raw 802.3
// frames through a libpcap handler; replies come back through the handler's
// capture loop, which runs on a daemon thread and routes every frame into the
// transport's capture task registry in C++ (no GIL). A receive registers a
// task keyed by the board's MAC (the relay node's in relay mode) and the
// wanted length field, waits for one token per frame, then takes the payloads.
#include <tarn/packet_sink.hpp>

#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include <tarn/py/capture_port.hpp>
#include <tarn/py/payload_consumer.hpp>
#include <tarn/py/pcap_py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace cpy = tarn::capture::py;
namespace port = tarn::capture::port;

namespace {

constexpr const char* kClass = "npcapport";
// RLYF_FLAG (20 bytes) + the inner 14-byte header of a relayed reply.
constexpr long kRelayOverhead = 34;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
// A send-only packet socket for bulk uploads, opened once per transport and
// kept: closing a packet socket waits for the network stack to quiesce, which
// would cost more than a short upload.
struct UploadSocket {
    int fd = -1;
    ~UploadSocket() {
        if (fd >= 0) ::close(fd);
    }
};

class Npcapport final : public port::CapturePort {
public:
    using port::CapturePort::CapturePort;
    std::shared_ptr<UploadSocket> upload_socket;  // made by the first _packet_sink()
};
#pragma GCC diagnostic pop

pb::module_ import(const char* name) { return pb::module_::import(name); }

Npcapport* make_port(pb::handle type, pb::args args, pb::kwargs kwargs) {
    auto o = port::split_args(kClass, args, kwargs);
    auto* p = new Npcapport(o.dst.ptr(), o.netif.ptr(), o.options.ptr(), type.ptr());
    try {
        p->system = port::system_name();
        p->host_mac = port::option_or_none(o.options, "host_mac");
        pb::object mac = port::host_interface_mac(p->netif);
        pb::object Handler = import("src.infrastructure.pcap").attr("PcapHandler");
        if (p->system == "windows") {
            pb::object device = import("src.infrastructure.netif").attr("get_device_name")(mac);
            p->capture = Handler(device, p->host_mac);
        } else if (p->system == "darwin" || p->system == "linux") {
            p->capture = Handler(p->netif, p->host_mac);
        }
        p->run_flag = false;
        p->task_scheduler = import("src.infrastructure.task").attr("TaskScheduler")();
    } catch (...) {
        delete p;
        throw;
    }
    return p;
}

// The failure report of recv_batch_by_type: one line on standard output and
// the same text at error level.
void report(Npcapport& p, const std::string& text) {
    tpy::print(text);
    try {
        tpy::log(p.logger, "error", text);
    } catch (pb::error_already_set&) {
    }
}

// One batch receive. `take(payload, n, relayed)` gets each payload as it
// comes (`relayed`: relay mode was on when the key was formed). Returns the
// count, or nullopt after a failure, which is printed and logged.
template <class Take>
std::optional<long> receive_batch(Npcapport& p, pb::object pkt_type, pb::object batch_size, pb::object timeout,
                                  Take&& take) {
    std::string failure;
    try {
        // key: the board's MAC and the wanted length, or in relay mode the
        // relay node's MAC and the length of the wrapped reply
        pb::object key_mac = p.dst;
        pb::object length = pkt_type;
        const bool relay_at_key = p.transparency.load();
        if (relay_at_key) {
            pb::module_ tr = import("src.infrastructure.transparent");
            pb::object text = tr.attr("MacFromBytes")(p.dst);
            pb::object relay = import("src.infrastructure.config").attr("QueryTransparent")(text);
            key_mac = tr.attr("MacToBytes")(relay);
            PyObject* sum = PyNumber_Add(pkt_type.ptr(), pb::int_(kRelayOverhead).ptr());
            if (!sum) throw pb::error_already_set();
            length = pb::reinterpret_steal<pb::object>(sum);
        }
        std::string key = cpy::checked_key(tarn::capture::kEthernet, key_mac, length);
        long cnt = cpy::checked_cnt(batch_size);
        auto sched = p.scheduler();
        auto got = port::receive(p, *sched, std::move(key), cnt, port::limit_of(timeout), p.logger,
                                 [&](const std::uint8_t* data, std::size_t n) { take(data, n, relay_at_key); });
        return got.count;
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = tpy::str(e.value());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    report(p, failure);
    return std::nullopt;
}

// The end of a batch receive that got `count` payloads into `list`: in relay
// mode Transparent.unpack of it, and the shortfall warned about. Nothing
// after a failure, which is reported.
std::optional<pb::object> finish_batch(Npcapport& p, pb::object list, pb::handle batch_size, long count) {
    try {
        if (p.transparency.load())
            list = import("src.infrastructure.transparent").attr("Transparent").attr("unpack")(list);
        if (port::short_of(batch_size, count)) port::warn_shortfall(p.logger, batch_size, count);
        return list;
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        report(p, tpy::str(e.value()));
    }
    return std::nullopt;
}

pb::object recv_batch(pb::object self, pb::object pkt_type, pb::object batch_size, pb::object timeout) {
    auto& p = self.cast<Npcapport&>();
    cpy::ListBuilder out;
    auto count = receive_batch(p, pkt_type, batch_size, timeout,
                               [&out](const std::uint8_t* data, std::size_t n, bool) { out(data, n); });
    if (!count) return pb::none();
    auto list = finish_batch(p, out.list(), batch_size, *count);
    if (!list) return pb::none();
    return pb::make_tuple(*list, *count);
}

// recv_batch_by_type into a C++ consumer. In relay mode (as the key was
// formed) each payload loses the relay header and the inner 802.3 header, as
// Transparent.unpack cuts them.
pb::object recv_batch_into(pb::object self, pb::object pkt_type, pb::object batch_size, pb::object timeout,
                           pb::handle consumer) {
    auto& p = self.cast<Npcapport&>();
    tpy::PayloadConsumer& c = tpy::consumer_from(consumer);
    auto count = receive_batch(p, pkt_type, batch_size, timeout,
                               [&c](const std::uint8_t* data, std::size_t n, bool relayed) {
                                   if (!relayed) return c.take(data, n);
                                   const std::size_t cut = std::min<std::size_t>(n, kRelayOverhead);
                                   c.take(data + cut, n - cut);
                               });
    if (!count) return pb::none();
    try {
        if (port::short_of(batch_size, *count)) port::warn_shortfall(p.logger, batch_size, *count);
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        report(p, tpy::str(e.value()));
        return pb::none();
    }
    return pb::int_(*count);
}

// The class's own recv_batch_by_type (the function its class holds).
PyObject* g_own_batch = nullptr;

// The one payload recv_by_type returns from the list a batch receive gave, or
// None after the time-out warning.
pb::object first_of(Npcapport& p, pb::handle list, pb::handle timeout) {
    if (pb::len(list) == 0) {
        tpy::log(p.logger, "warning", "recvByType timeout: " + tpy::str(timeout) + "s");
        return pb::none();
    }
    return pb::reinterpret_borrow<pb::object>(list)[pb::int_(0)];
}

[[noreturn]] void cannot_unpack_none() {
    tpy::raise(PyExc_TypeError, "cannot unpack non-iterable NoneType object");
}

// recv_by_type(type, timeout): self.recv_batch_by_type(type, batch_size=1,
// timeout=timeout) taken apart. When that is the class's own (no Python
// subclass or instance attribute replaced it), the batch receive runs here
// in C++, with no call with keywords through Python and no pair made for its
// one payload: a request's reply costs little besides its wait.
pb::object recv_by_type(pb::object self, pb::object type, pb::object timeout) {
    auto& p = self.cast<Npcapport&>();
    static PyObject* name = PyUnicode_InternFromString("recv_batch_by_type");
    if (!name) throw pb::error_already_set();
    PyObject* m = PyObject_GetAttr(self.ptr(), name);
    if (!m) throw pb::error_already_set();
    pb::object method = pb::reinterpret_steal<pb::object>(m);
    if (!(PyMethod_Check(m) && PyMethod_GET_FUNCTION(m) == g_own_batch && PyMethod_GET_SELF(m) == self.ptr())) {
        pb::object got = method(type, pb::arg("batch_size") = 1, pb::arg("timeout") = timeout);
        if (got.is_none()) cannot_unpack_none();
        pb::sequence pair = got.cast<pb::sequence>();
        return first_of(p, pair[0], timeout);
    }
    pb::int_ one(1);
    pb::object first;
    auto count = receive_batch(p, type, one, timeout, [&first](const std::uint8_t* data, std::size_t n, bool) {
        if (!first) first = pb::bytes(reinterpret_cast<const char*>(data), n);
    });
    if (!count) cannot_unpack_none();  // the batch receive printed its failure and gave None
    if (!p.transparency.load() && *count == 1) return first;
    pb::list list;
    if (first) list.append(first);
    auto payloads = finish_batch(p, list, one, *count);
    if (!payloads) cannot_unpack_none();  // reported, and the batch receive gave None
    return first_of(p, *payloads, timeout);
}

pb::object recv_any(Npcapport& p, pb::object pkt_len, pb::object timeout) {
    std::string key = cpy::checked_key(tarn::capture::kEthernet, p.dst, pkt_len);
    auto sched = p.scheduler();
    port::Limit limit;
    if (!timeout.is_none()) {
        double t = PyFloat_AsDouble(timeout.ptr());
        if (t == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
        if (t < 0) tpy::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
        limit.seconds = t;
    }
    pb::object first;
    port::receive(p, *sched, std::move(key), 1, limit, p.logger, [&first](const std::uint8_t* data, std::size_t n) {
        first = pb::bytes(reinterpret_cast<const char*>(data), n);
    });
    if (!first) tpy::raise_bare(import("queue").attr("Empty").ptr());
    return first;
}

// The package's own libpcap handler, as the transport made it: exactly its
// class, with no `send` of its own set on the object. Its send is then taken
// in C++ (same frame, same errors); any other handler gets the frame through
// its Python `send`.
std::shared_ptr<tarn::capture::PcapHandler> own_handler(pb::handle handler) {
    static PyObject* own_type = nullptr;
    static PyObject* send_name = nullptr;
    if (!own_type) own_type = pb::type::of<cpy::PyPcapHandler>().inc_ref().ptr();
    if (!send_name) {
        send_name = PyUnicode_InternFromString("send");
        if (!send_name) throw pb::error_already_set();
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(handler.ptr())) != own_type) return nullptr;
    PyObject* dict = PyObject_GenericGetDict(handler.ptr(), nullptr);
    if (!dict) throw pb::error_already_set();
    int set = PyDict_Contains(dict, send_name);
    Py_DECREF(dict);
    if (set < 0) throw pb::error_already_set();
    if (set) return nullptr;
    return handler.cast<cpy::PyPcapHandler&>().h;
}

// send(payload, *args, **kwargs): the 802.3 frame of a non-empty payload to
// the capture handler; in relay mode wrapped for the relay node first (the
// further arguments go to the relay frame codec).
void send_payload(Npcapport& p, pb::handle payload, pb::handle extra, pb::handle named) {
    auto built = port::frame_bytes(p, payload);
    if (!built) return;
    std::vector<std::uint8_t>& frame = *built;
    auto as_bytes = [&] { return pb::bytes(reinterpret_cast<const char*>(frame.data()), frame.size()); };
    if (!p.transparency.load()) {
        pb::object handler = p.handler();
        if (auto h = own_handler(handler)) {
            try {
                tarn::py::gil_released nogil;
                h->send(frame.data(), frame.size());
            } catch (const tarn::capture::CaptureError& e) {
                cpy::raise_capture(e);
            }
            return;
        }
        handler.attr("send")(as_bytes());
        return;
    }
    pb::list a;
    a.append(p.dst);
    a.append(p.src);
    a.append(as_bytes());
    if (extra)
        for (auto x : extra) a.append(x);
    pb::dict kw = named ? pb::reinterpret_borrow<pb::dict>(named) : pb::dict();
    pb::object out = import("src.infrastructure.transparent").attr("Transparent").attr("pack")(*pb::tuple(a), **kw);
    p.handler().attr("send")(out);
}

// send as a plain fast-call method: the pybind11 dispatcher would build an
// argument tuple and a keyword dict on every call. The further arguments are
// only made into a tuple and a dict in relay mode, where they are used.
PyObject* fast_send(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tpy::c_method([&] {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        const Py_ssize_t named = tpy::keyword_index(kwnames, "payload");
        if (nargs >= 1 && named >= 0) tpy::raise(PyExc_TypeError, "send() got multiple values for argument 'payload'");
        if (nargs == 0 && named < 0) tpy::raise(PyExc_TypeError, "send() missing 1 required positional argument: 'payload'");
        Npcapport& p = pb::cast<Npcapport&>(pb::handle(self));
        pb::handle payload = nargs >= 1 ? args[0] : args[named];
        pb::object extra, kw;
        if (p.transparency.load() && (nargs > 1 || nkw > (named >= 0 ? 1 : 0))) {
            extra = pb::tuple(nargs > 1 ? nargs - 1 : 0);
            for (Py_ssize_t i = 1; i < nargs; ++i)
                PyTuple_SET_ITEM(extra.ptr(), i - 1, pb::handle(args[i]).inc_ref().ptr());
            pb::dict d;
            for (Py_ssize_t i = 0; i < nkw; ++i)
                if (i != named) d[pb::handle(PyTuple_GET_ITEM(kwnames, i))] = pb::handle(args[nargs + i]);
            kw = d;
        }
        send_payload(p, payload, extra, kw);
    });
}

// recv_by_type(type, timeout=None) as a plain fast-call method (one per
// request: the pybind11 dispatcher's keyword matching costs more than the
// receive's own work).
PyObject* fast_recv_by_type(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tpy::c_method([&]() -> PyObject* {
        auto a = tpy::bind_fast<2>("recv_by_type", {"type", "timeout"}, 1, args, nargsf, kwnames);
        pb::object timeout = a[1] ? pb::reinterpret_borrow<pb::object>(a[1]) : pb::none();
        return recv_by_type(pb::reinterpret_borrow<pb::object>(self), pb::reinterpret_borrow<pb::object>(a[0]), timeout)
            .release()
            .ptr();
    });
}

PyMethodDef g_recv_by_type_def = {
    "recv_by_type", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_recv_by_type)),
    METH_FASTCALL | METH_KEYWORDS,
    "recv_by_type($self, type, timeout=None)\n--\n\nOne payload of length type (recv_batch_by_type(type, 1, "
    "timeout)), or None after the warning \"recvByType timeout: {timeout}s\"."};

PyMethodDef g_send_def = {
    "send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_send)), METH_FASTCALL | METH_KEYWORDS,
    "send($self, payload, *args, **kwargs)\n--\n\nThe payload as one 802.3 frame to dst (nothing for an empty "
    "payload); in relay mode wrapped for the relay node, the further arguments going to the relay codec."};

// The send path for bulk uploads without the GIL: the 802.3 frame (wrapped
// for the relay node when relay mode is on as the sink is made). Single
// payloads go to the capture handler; batches are framed in place and go out
// with sendmmsg on a send-only packet socket on the same interface (Linux),
// so a 2048-packet upload costs 64 system calls instead of 2048.
class PcapSink final : public tarn::PacketSink {
public:
    static constexpr std::size_t kRoom = 48;  // relay header (34) + 802.3 header (14)

    PcapSink(pb::object owner, std::shared_ptr<tarn::capture::PcapHandler> h, std::string head,
             std::string relay_head, std::string device, std::shared_ptr<UploadSocket> sock)
        : owner_(std::move(owner)), h_(std::move(h)), head_(std::move(head)), relay_(std::move(relay_head)),
          device_(std::move(device)), sock_(std::move(sock)) {
        if (sock_) fd_ = sock_->fd;
    }

    // The upload socket of `device`, or one whose fd is -1 when none can be had.
    static std::shared_ptr<UploadSocket> open_socket(const std::string& device) {
        auto out = std::make_shared<UploadSocket>();
        const unsigned idx = ::if_nametoindex(device.c_str());
        if (idx == 0) return out;
        int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: sends only
        if (fd < 0) return out;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = static_cast<int>(idx);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
            ::close(fd);
            return out;
        }
        // The system's send buffer stays: it holds the sender back (blocking)
        // well before an interface queue would drop frames.
        out->fd = fd;
        return out;
    }
    std::size_t headroom() const noexcept override { return kRoom; }
    // Bodies go out as the frame's second piece, on the upload socket only.
    bool gathers() const noexcept override { return fd_ >= 0; }

    tarn::SinkResult send(const std::uint8_t* payload, std::size_t n) noexcept override {
        try {
            if (n > 0xFFFF || (!relay_.empty() && head_.size() + 2 + n > 0xFFFF))
                return {false, 0, "'H' format requires 0 <= number <= 65535"};
            frame_.resize(kRoom + n);
            std::memcpy(frame_.data() + kRoom, payload, n);
            const std::size_t head = frame_in_place(frame_.data() + kRoom, n);
            h_->send(frame_.data() + kRoom - head, head + n);
            return {};
        } catch (const tarn::capture::CaptureError& e) {
            return {false, e.code(), e.what()};
        } catch (const std::exception& e) {
            return {false, 0, e.what()};
        }
    }

    tarn::SinkResult send_many(const tarn::SinkPacket* packets, std::size_t count,
                               std::size_t& sent) noexcept override {
        sent = 0;
        if (fd_ < 0) return tarn::PacketSink::send_many(packets, count, sent);
        for (std::size_t i = 0; i < count; ++i)
            if (packets[i].length() > 0xFFFF || (!relay_.empty() && head_.size() + 2 + packets[i].length() > 0xFFFF))
                return {false, 0, "'H' format requires 0 <= number <= 65535"};
        iov_.resize(2 * count);
        msgs_.assign(count, mmsghdr{});
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t head = frame_in_place(packets[i].data, packets[i].length());
            iovec* io = &iov_[2 * i];
            io[0].iov_base = packets[i].data - head;
            io[0].iov_len = head + packets[i].size;
            std::size_t parts = 1;
            if (packets[i].body && packets[i].body_size) {
                io[1].iov_base = const_cast<std::uint8_t*>(packets[i].body);
                io[1].iov_len = packets[i].body_size;
                parts = 2;
            }
            msgs_[i].msg_hdr.msg_iov = io;
            msgs_[i].msg_hdr.msg_iovlen = parts;
        }
        using clock = std::chrono::steady_clock;
        auto deadline = clock::now() + std::chrono::seconds(1);
        auto backoff = std::chrono::microseconds(20);
        while (sent < count) {
            int r = ::sendmmsg(fd_, msgs_.data() + sent, static_cast<unsigned>(count - sent), 0);
            if (r > 0) {
                sent += static_cast<std::size_t>(r);
                deadline = clock::now() + std::chrono::seconds(1);
                backoff = std::chrono::microseconds(20);
                continue;
            }
            const int e = errno;
            if (r < 0 && e == EINTR) continue;
            if ((e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) && clock::now() < deadline) {
                std::this_thread::sleep_for(backoff);
                backoff = std::min(backoff * 2, std::chrono::microseconds(5000));
                continue;
            }
            return {false, e, device_ + ": send: " + std::strerror(e)};
        }
        return {};
    }

private:
    // Writes the framing in front of `payload` (kRoom bytes there are free);
    // returns its length.
    std::size_t frame_in_place(std::uint8_t* payload, std::size_t n) const {
        std::uint8_t* p = payload - (head_.size() + 2);
        std::memcpy(p, head_.data(), head_.size());
        p[head_.size()] = static_cast<std::uint8_t>(n >> 8);
        p[head_.size() + 1] = static_cast<std::uint8_t>(n);
        if (relay_.empty()) return head_.size() + 2;
        const std::size_t inner = head_.size() + 2 + n;
        std::uint8_t* r = p - (relay_.size() + 2);
        std::memcpy(r, relay_.data(), 12);
        r[12] = static_cast<std::uint8_t>(inner >> 8);
        r[13] = static_cast<std::uint8_t>(inner);
        std::memcpy(r + 14, relay_.data() + 12, relay_.size() - 12);
        return head_.size() + 2 + relay_.size() + 2;
    }

    pb::object owner_;
    std::shared_ptr<tarn::capture::PcapHandler> h_;
    std::string head_;   // dst + src
    std::string relay_;  // relay MAC + src, then the 20-byte relay header (length goes between)
    std::string device_;
    std::shared_ptr<UploadSocket> sock_;
    int fd_ = -1;
    std::vector<std::uint8_t> frame_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> msgs_;
};

// A sink when the handler is the package's own libpcap handler; else None
// (the caller then sends through `send`).
pb::object packet_sink(pb::object self) {
    auto& p = self.cast<Npcapport&>();
    pb::object handler = p.handler();
    std::shared_ptr<tarn::capture::PcapHandler> h;
    try {
        h = handler.cast<cpy::PyPcapHandler&>().h;
    } catch (const pb::cast_error&) {
        return pb::none();
    }
    if (!h) return pb::none();
    std::string dst(tarn::portbase_detail::mac_bytes(p.dst));
    std::string src(tarn::portbase_detail::mac_bytes(p.src));
    std::string relay;
    if (p.transparency.load()) {
        // as Transparent.pack(dst, src, frame) wraps it, with no time limit
        pb::module_ tr = import("src.infrastructure.transparent");
        pb::object text = tr.attr("MacFromBytes")(p.dst);
        pb::object relay_mac = tr.attr("MacToBytes")(import("src.infrastructure.config").attr("QueryTransparent")(text));
        pb::bytes flag = tr.attr("Transparent").attr("RLYF_FLAG");
        std::string magic = std::string(flag).substr(0, 8);
        std::string rmac = std::string(pb::bytes(relay_mac)).substr(0, 6);
        rmac.resize(6, '\0');
        relay = rmac + src.substr(0, 6) + magic + std::string(12, '\0');
    }
    std::string device;
    if (PyUnicode_Check(p.netif.ptr())) device = tpy::str(p.netif);
    if (!p.upload_socket) p.upload_socket = PcapSink::open_socket(device);
    auto* sink = new PcapSink(self, std::move(h), dst + src, relay, device, p.upload_socket);
    return pb::capsule(static_cast<tarn::PacketSink*>(sink), tarn::kPacketSinkName, [](PyObject* cap) {
        delete static_cast<tarn::PacketSink*>(PyCapsule_GetPointer(cap, tarn::kPacketSinkName));
    });
}

}  // namespace

PYBIND11_MODULE(npcapport, m) {
    m.doc() = "npcapport: the raw-Ethernet board link over a libpcap capture handler.";
    import("src.infrastructure.portbase");
    // loaded with the transport, as its callers expect them to be
    import("src.infrastructure.netif");
    import("src.infrastructure.transcoding");
    import("src.infrastructure.KestLogHandlers");
    import("src.infrastructure.transparent");
    import("src.infrastructure.task");
    import("src.infrastructure.pcap");
    m.attr("RELAY_OVERHEAD") = kRelayOverhead;

    pb::class_<Npcapport, tarn::PortBase> cls(m, kClass, pb::dynamic_attr(), R"doc(
npcapport(dst, netif, **options): the board link over raw 802.3 frames.

dst is the board's MAC (6 bytes), netif the host interface. Options: host_mac
(the board's MAC text, handed to the capture handler), timeout, logger,
log_level. Nothing is opened until run(), which opens the capture and starts
a daemon capture thread. Receives keep only frames that arrive after they
registered (or within the registry's short backlog window before).
)doc");
    cls.def("__enter__", [](pb::object self) { return self; })
        .def("__exit__",
             [](Npcapport& p, pb::object t, pb::object v, pb::object tb) { return port::exit(p, t, v, tb); },
             pb::arg("exc_type"), pb::arg("exc_val"), pb::arg("exc_tb"));
    tarn::def_port_init(cls, make_port);
    cls.def("run", [](pb::object self) { port::run(self, self.cast<Npcapport&>()); },
            "Open the capture and start the daemon capture thread.")
        .def("stop", [](Npcapport& p) { port::stop(p); })
        .def("capture_callback", [](Npcapport& p) { return port::capture_callback(p); },
             "The frame callback callback(win_pcap, param, header, pkt_data) that feeds the registry.")
        .def("recv_batch_by_type", &recv_batch, pb::arg("pkt_type"), pb::arg("batch_size") = 1,
             pb::arg("timeout") = 3,
             "Up to batch_size payloads of length pkt_type, each awaited at most timeout seconds "
             "(None: no limit): (list, count); None after a failure, which is printed.")
        .def("_recv_batch_into", &recv_batch_into, pb::arg("pkt_type"), pb::arg("batch_size"),
             pb::arg("timeout"), pb::arg("consumer"),
             "recv_batch_by_type handing each payload to a C++ consumer (a capsule, see "
             "tarn/py/payload_consumer.hpp) as it arrives: the count, or None after a failure.")
        .def("close", [](pb::object self) { self.attr("__exit__")(pb::none(), pb::none(), pb::none()); })
        .def("_packet_sink", &packet_sink,
             "The C++ send path for bulk uploads (a capsule; see tarn/packet_sink.hpp), or None.")
        .def("recv_any", &recv_any, pb::arg("pkt_len"), pb::arg("timeout") = 3,
             "One payload of length pkt_len from dst; queue.Empty when the limit runs out.")
        .def_readwrite("host_mac", &Npcapport::host_mac)
        .def_readwrite("run_flag", &Npcapport::run_flag)
        .def_readwrite("task_scheduler", &Npcapport::task_scheduler)
        .def_property_readonly("_npcapport__capture", [](const Npcapport& p) { return p.handler(); });
    port::bind_owed<Npcapport>(cls);
    {
        pb::object own = cls.attr("recv_batch_by_type");  // pybind11 keeps methods as instancemethod
        if (PyInstanceMethod_Check(own.ptr())) own = pb::reinterpret_borrow<pb::object>(PyInstanceMethod_GET_FUNCTION(own.ptr()));
        g_own_batch = own.release().ptr();
    }
    PyObject* send = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &g_send_def);
    if (!send) throw pb::error_already_set();
    cls.attr("send") = pb::reinterpret_steal<pb::object>(send);
    PyObject* recv1 = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &g_recv_by_type_def);
    if (!recv1) throw pb::error_already_set();
    cls.attr("recv_by_type") = pb::reinterpret_steal<pb::object>(recv1);
}
