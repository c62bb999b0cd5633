// DatagramPort: the board link over UDP. Every payload goes out as one bare
// datagram to port 10000 of the board; replies are picked by their length and
// accepted only from the board's own address (any sender when the board's
// address is a broadcast address).
//
// Datagrams are read whole, up to the largest a UDP datagram can be. Receives
// read whole batches per system call into buffers the transport keeps (slots
// sized by the wanted length), and each accepted datagram becomes its bytes
// object straight from there (or goes to a C++ consumer: `_recv_batch_into`,
// tarn/py/payload_consumer.hpp). A receive that ends short says how many
// datagrams it passed over for their length, and which lengths they had (a
// warning, and `_passed_over` for the board classes' own failures).
// `_drop_queued(grace)` empties the socket's queue of stale replies before the
// board link sends a request. A receive that ends short leaves the replies it
// still lacks on record (tarn/owed_replies.hpp); the drop first takes those as
// they come, each awaited until the end of that receive's wait plus `grace`,
// so an answer that comes just after its caller gave up is never the next
// request's. The drop never runs while a receive of this transport reads, and
// a receive that comes meanwhile waits for it, so a waiting receive keeps
// every datagram it is owed.
#include <tarn/py/payload_consumer.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/pysock.hpp>
#include <tarn/packet_sink.hpp>
#include <tarn/udp.hpp>

#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

constexpr int kRcvBuf = 1 << 30;
constexpr std::size_t kMaxDatagram = tarn::kMaxDatagram;

// A buffer view of any bytes-like payload, released on scope exit.
struct View {
    Py_buffer v{};
    explicit View(pb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &v, PyBUF_SIMPLE) != 0) throw pb::error_already_set();
    }
    ~View() { PyBuffer_Release(&v); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
};

// The wanted length as Python's `len(d) == type_len` sees it.
std::optional<std::size_t> wanted_length(pb::handle type_len) {
    if (auto i = tpy::as_index(type_len)) {
        auto n = tpy::to_i64(*i);
        if (n && *n >= 0) return static_cast<std::size_t>(*n);
        return std::nullopt;
    }
    if (PyFloat_Check(type_len.ptr())) {
        double d = PyFloat_AS_DOUBLE(type_len.ptr());
        if (d >= 0 && d < 1e18 && std::floor(d) == d) return static_cast<std::size_t>(d);
    }
    return std::nullopt;
}

// A receive's replies not yet taken, left on record as owed when it ends
// (however it ends: its time limit, Ctrl-C, a consumer that raised). A rule
// no datagram can match is owed nothing.
class Owing {
public:
    Owing(tarn::OwedReplies& ledger, const tarn::RecvRule& rule, std::size_t wanted)
        : ledger_(ledger), wanted_(rule.want_len && *rule.want_len <= rule.max_len ? wanted : 0),
          key_(rule.want_len ? tarn::length_key(*rule.want_len) : std::string()) {}
    void took(std::size_t n) { taken_ += n; }
    ~Owing() {
        if (taken_ >= wanted_) return;
        try {
            ledger_.owe(key_, wanted_ - taken_);
        } catch (...) {
        }
    }
    Owing(const Owing&) = delete;
    Owing& operator=(const Owing&) = delete;

private:
    tarn::OwedReplies& ledger_;
    std::size_t wanted_;
    std::string key_;
    std::size_t taken_ = 0;
};

pb::object new_bytes(const tarn::DatagramView& d) {
    return tpy::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data), static_cast<Py_ssize_t>(d.size)));
}

class DatagramPort {
public:
    pb::object logger;
    pb::object timeout;
    std::string ip;
    long long port = 10000;
    tarn::UdpSocket sock;
    tarn::ReceiveGate gate;
    tarn::RecvBufferPool buffers;
    tarn::PassedOver passed_over;          // by the last receive, for its length
    std::optional<std::size_t> passed_want;  // the length that receive wanted
    tarn::OwedReplies owed;                // replies owed to receives that ended short
    std::size_t late_dropped = 0;          // of the last drop, how many were owed

    DatagramPort(pb::handle type, pb::object ip_, pb::object send_port, pb::object local_ip,
                 const pb::kwargs& options) {
        logger = options.contains("logger") ? pb::object(options["logger"]) : pb::none();
        if (logger.is_none()) {
            pb::object level = options.contains("log_level") ? pb::object(options["log_level"])
                                                             : pb::object(pb::str("INFO"));
            pb::object get = pb::module_::import("src.infrastructure.KestLogHandlers").attr("getLogger");
            logger = get(pb::arg("name") = type.attr("__name__"), pb::arg("log_level") = level)[pb::int_(1)];
        }
        timeout = pb::int_(3);
        ip = tpy::os_text(ip_);
        long long lport = tpy::port_number(send_port);
        std::string lip = tpy::os_text(local_ip);
        tpy::os_call([&] {
            sock.set_int_option(SOL_SOCKET, SO_BROADCAST, 1);
            sock.set_int_option(SOL_SOCKET, SO_REUSEADDR, 1);
            sock.set_int_option(SOL_SOCKET, SO_RCVBUF, kRcvBuf);
            sock.bind(tarn::resolve_ipv4(lip), static_cast<std::uint16_t>(lport));
        });
        // Linux reports twice the size it reserves; anything under the request
        // means the kernel capped it (net.core.rmem_max).
        int granted = tpy::os_call([&] { return sock.get_int_option(SOL_SOCKET, SO_RCVBUF); });
        if (granted < kRcvBuf)
            tpy::log(logger, "warning",
                     "Receive buffer of " + std::to_string(granted) + " bytes granted instead of the " +
                         std::to_string(kRcvBuf) +
                         " requested; datagrams beyond it are dropped while no receive runs. "
                         "Raise net.core.rmem_max to allow more.");
    }

    // Destination, resolved once per address text.
    in_addr_t dest() {
        if (ip != cached_ip_ || !cached_) {
            in_addr_t a = tpy::os_call([&] { return tarn::resolve_ipv4(ip); });
            cached_ip_ = ip;
            cached_addr_ = a;
            cached_ = true;
            cached_bcast_ = tarn::is_broadcast_ipv4(a);
        }
        return cached_addr_;
    }

    void send(pb::handle payload) {
        in_addr_t addr = dest();
        if (port < 0 || port > 65535) tpy::raise(PyExc_OverflowError, "sendto(): port must be 0-65535.");
        auto p = static_cast<std::uint16_t>(port);
        if (PyBytes_CheckExact(payload.ptr())) {  // immutable: no buffer export needed
            send_raw(PyBytes_AS_STRING(payload.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr())),
                     addr, p);
            return;
        }
        View v(payload);
        send_raw(v.v.buf, static_cast<std::size_t>(v.v.len), addr, p);
    }

    // One sendto with the GIL released.
    void send_raw(const void* data, std::size_t len, in_addr_t addr, std::uint16_t p) {
        int err = 0;
        {
            tpy::gil_released nogil;
            try {
                sock.send_to(data, len, addr, p);
            } catch (const tarn::SysError& e) {
                err = e.err;
            }
        }
        if (err) tpy::raise_errno(err);
    }

    pb::tuple recv() {
        tpy::gate_entered inside(gate);
        auto bufs = buffers.take();
        bufs->shape(kMaxDatagram, 1);
        wait(std::nullopt);
        for (;;) {
            if (tpy::os_call([&] { return bufs->read(sock, 1); })) {
                const tarn::DatagramView d = bufs->view(0);
                pb::object b = new_bytes(d);
                return pb::make_tuple(b, d.size);
            }
            wait(std::nullopt);
        }
    }

    // Wait for the socket to become readable, GIL released, Ctrl-C answered.
    bool wait(std::optional<double> limit) {
        return tpy::os_call([&] {
            return tpy::wait_sliced([&](std::chrono::nanoseconds s) { return sock.wait_readable(s); },
                                    limit);
        });
    }

    // The limit in seconds and its text as the caller gave it.
    std::pair<double, std::string> limit_of(pb::object t) {
        if (t.is_none()) t = timeout;
        double s = PyFloat_AsDouble(t.ptr());
        if (s == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
        if (std::isnan(s)) tpy::raise(PyExc_ValueError, "Invalid value NaN (not a number)");
        return {s, tpy::str(t)};
    }

    tarn::RecvRule rule_for(pb::handle type_len) {
        tarn::RecvRule r;
        r.want_len = wanted_length(type_len);
        in_addr_t a = dest();
        if (!cached_bcast_) r.peer = a;
        r.max_len = kMaxDatagram;
        return r;
    }

    tarn::RecvHooks hooks(bool log_wrong_length) {
        tarn::RecvHooks h;
        h.wait = [this](double limit) {
            return wait(std::isinf(limit) ? std::nullopt : std::optional<double>(limit));
        };
        h.taken = [n = std::size_t(0)](std::size_t k) mutable {
            const std::size_t before = n;
            n += k;
            if (n / 1024 != before / 1024 && PyErr_CheckSignals() != 0) throw pb::error_already_set();
        };
        h.skipped = [this, log_wrong_length](tarn::Skip why, const tarn::DatagramView& d) {
            if (why == tarn::Skip::WrongLength) {
                passed_over.add(d.full_len);
                if (log_wrong_length)
                    tpy::log(logger, "debug", "The received packet has a wrong packet type, continue");
            } else {
                tpy::log(logger, "debug",
                         "Datagram from " + tarn::ipv4_text(d.from_addr) + ":" +
                             std::to_string(d.from_port) + " is not from the board, passed over");
            }
        };
        return h;
    }

    // A new receive: nothing passed over yet.
    void start_tally(const tarn::RecvRule& rule) {
        passed_over.clear();
        passed_want = rule.want_len;
    }

    // The warning that tells "nothing came" from "the wrong datagrams came".
    void warn_passed_over() {
        if (!passed_over.empty()) tpy::log(logger, "warning", passed_over.text(passed_want));
    }

    pb::object passed_over_note() const {
        if (passed_over.empty()) return pb::none();
        return pb::str(passed_over.text(passed_want));
    }

    // Before a request: the replies owed to receives that ended short taken
    // as they come (each awaited until the end of that receive's wait plus
    // `grace` seconds), then every datagram queued now dropped; nothing while
    // a receive of this transport reads. How many were dropped (late_dropped:
    // how many of them were owed).
    std::size_t drop_queued(pb::handle grace) {
        const auto g = tarn::grace_of(tpy::to_double(grace));
        late_dropped = 0;
        if (sock.closed()) return 0;
        std::optional<in_addr_t> peer;
        if (!owed.empty()) {
            try {
                in_addr_t a = dest();
                if (!cached_bcast_) peer = a;
            } catch (pb::error_already_set&) {
                // an address that does not resolve: the send will say so; any sender settles
            }
        }
        auto r = gate.if_idle([&] {
            return tarn::settle_owed(
                sock, owed, peer, g,
                [](auto&& step) {
                    tpy::gil_released nogil;
                    step();
                },
                [this](double s) { wait(s); });
        });
        if (!r) return 0;
        late_dropped = r->late;
        return r->count;
    }

    pb::object recv_by_type(pb::object type_len, pb::object timeout_) {
        auto [limit, text] = limit_of(timeout_);
        auto rule = rule_for(type_len);
        auto h = hooks(true);
        tpy::gate_entered inside(gate);
        auto bufs = buffers.take();
        start_tally(rule);
        pb::object got;
        Owing owing(owed, rule, 1);
        const bool ok = tpy::os_call([&] {
            return tarn::recv_by_length(sock, *bufs, rule, limit, h, [&](const tarn::DatagramView& d) {
                got = new_bytes(d);
                owing.took(1);
            });
        });
        if (!ok) {
            tpy::log(logger, "warning", "recvByType timeout: " + text + "s");
            warn_passed_over();
            return pb::none();
        }
        tpy::log(logger, "debug", "The given type packet is captured");
        return got;
    }

    // One batch receive; each accepted datagram goes to `take` as it is read.
    // The count taken.
    std::size_t recv_batch(pb::object type_len, pb::object batch_size, pb::object timeout_,
                           const tarn::TakeDatagram& take) {
        auto idx = tpy::as_index(batch_size);
        if (!idx)
            tpy::raise(PyExc_TypeError, "batch_size must be an integer, not " + tpy::type_str(batch_size));
        auto n = tpy::to_i64(*idx);
        std::size_t batch = (!n || *n < 1) ? 0 : static_cast<std::size_t>(*n);
        if (!n && PyObject_RichCompareBool(idx->ptr(), pb::int_(0).ptr(), Py_GT) == 1)
            batch = std::numeric_limits<std::size_t>::max();
        auto [limit, text] = limit_of(timeout_);
        auto rule = rule_for(type_len);
        auto h = hooks(false);
        tpy::gate_entered inside(gate);
        auto bufs = buffers.take();
        start_tally(rule);
        tarn::BatchOutcome r;
        Owing owing(owed, rule, batch);
        const tarn::TakeDatagram counted = [&](const tarn::DatagramView& d) {
            take(d);
            owing.took(1);
        };
        if (batch > 0)
            r = tpy::os_call(
                [&] { return tarn::recv_batch_by_length(sock, *bufs, rule, batch, limit, h, counted); });
        if (r.timed_out) tpy::log(logger, "warning", "recvByType timeout: " + text + "s");
        if (batch > 0 && r.count != batch)
            tpy::log(logger, "warning",
                     tpy::str(batch_size) + " pkts should be captured, but only " + std::to_string(r.count) +
                         " captured");
        if (r.timed_out) warn_passed_over();
        return r.count;
    }

    pb::tuple recv_batch_by_type(pb::object type_len, pb::object batch_size, pb::object timeout_) {
        tpy::ListBuilder out;
        std::size_t n = recv_batch(type_len, batch_size, timeout_,
                                   [&](const tarn::DatagramView& d) { out(d.data, d.size); });
        return pb::make_tuple(out.list(), n);
    }

    std::size_t recv_batch_into(pb::object type_len, pb::object batch_size, pb::object timeout_,
                                pb::handle consumer) {
        tpy::PayloadConsumer& c = tpy::consumer_from(consumer);
        return recv_batch(type_len, batch_size, timeout_,
                          [&](const tarn::DatagramView& d) { c.take(d.data, d.size); });
    }

private:
    std::string cached_ip_;
    in_addr_t cached_addr_ = 0;
    bool cached_ = false;
    bool cached_bcast_ = false;
};

// The send path for bulk uploads without the GIL: one datagram per payload
// to the destination resolved when the sink is made. Holds the transport.
class UdpSink final : public tarn::PacketSink {
public:
    UdpSink(pb::object owner, DatagramPort& port, in_addr_t addr, std::uint16_t p)
        : owner_(std::move(owner)), port_(port), addr_(addr), p_(p) {}
    tarn::SinkResult send(const std::uint8_t* payload, std::size_t n) noexcept override {
        try {
            port_.sock.send_to(payload, n, addr_, p_);
            return {};
        } catch (const tarn::SysError& e) {
            return {false, e.err, std::strerror(e.err)};
        } catch (const std::exception& e) {
            return {false, 0, e.what()};
        }
    }
    bool gathers() const noexcept override { return true; }
    // Whole batches per system call (sendmmsg), each datagram's head and body
    // gathered by the kernel; a failure is reported at the first datagram
    // that did not leave.
    tarn::SinkResult send_many(const tarn::SinkPacket* packets, std::size_t count,
                               std::size_t& sent) noexcept override {
        sent = 0;
        constexpr std::size_t kBatch = 64;
        const std::uint8_t* data[kBatch];
        std::size_t sizes[kBatch];
        const std::uint8_t* bodies[kBatch];
        std::size_t body_sizes[kBatch];
        try {
            while (sent < count) {
                const std::size_t n = std::min(kBatch, count - sent);
                for (std::size_t i = 0; i < n; ++i) {
                    data[i] = packets[sent + i].data;
                    sizes[i] = packets[sent + i].size;
                    bodies[i] = packets[sent + i].body;
                    body_sizes[i] = packets[sent + i].body_size;
                }
                sent += port_.sock.send_many_to(data, sizes, n, addr_, p_, bodies, body_sizes);
            }
            return {};
        } catch (const tarn::SysError& e) {
            return {false, e.err, std::strerror(e.err)};
        } catch (const std::exception& e) {
            return {false, 0, e.what()};
        }
    }

private:
    pb::object owner_;  // released with the capsule, under the GIL
    DatagramPort& port_;
    in_addr_t addr_;
    std::uint16_t p_;
};

pb::object packet_sink(pb::object self) {
    DatagramPort& port = self.cast<DatagramPort&>();
    in_addr_t addr = port.dest();
    if (port.port < 0 || port.port > 65535) tpy::raise(PyExc_OverflowError, "sendto(): port must be 0-65535.");
    auto* sink = new UdpSink(self, port, addr, static_cast<std::uint16_t>(port.port));
    return pb::capsule(static_cast<tarn::PacketSink*>(sink), tarn::kPacketSinkName, [](PyObject* cap) {
        delete static_cast<tarn::PacketSink*>(PyCapsule_GetPointer(cap, tarn::kPacketSinkName));
    });
}

// send(payload, *args, **kwargs) as a plain fast-call method: the pybind11
// dispatcher would build an args tuple and a kwargs dict on every call, which
// costs as much as the datagram itself on loopback.
PyObject* fast_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return tpy::c_method([&] {
        PyObject* payload = nullptr;
        if (nargs >= 1) {
            payload = args[0];
        } else if (const Py_ssize_t named = tpy::keyword_index(kwnames, "payload"); named >= 0) {
            payload = args[nargs + named];
        }
        if (!payload) tpy::raise(PyExc_TypeError, "send() missing 1 required positional argument: 'payload'");
        // The descriptor has checked that self is a DatagramPort (or a subclass),
        // whose C++ object is the instance's one value.
        auto* inst = reinterpret_cast<pb::detail::instance*>(self);
        auto* port = static_cast<DatagramPort*>(inst->get_value_and_holder().value_ptr());
        if (!port) tpy::raise(PyExc_TypeError, "DatagramPort.__init__() has not run");
        port->send(payload);
    });
}

PyMethodDef g_send_def = {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_send)),
                          METH_FASTCALL | METH_KEYWORDS,
                          "send($self, payload, *args, **kwargs)\n--\n\nOne datagram to (ip, port); further "
                          "arguments are ignored."};

DatagramPort* make_port(pb::handle type, pb::args args, pb::kwargs kwargs) {
    auto bound = tpy::bind_args("__init__", {"ip", "send_port", "local_ip"}, args, kwargs);
    auto& vals = bound.values;
    auto& options = bound.options;
    return new DatagramPort(type, vals[0], vals[1], vals[2], options);
}

}  // namespace

PYBIND11_MODULE(datagramport, m) {
    m.doc() = "DatagramPort: the board transport over UDP.";
    pb::class_<DatagramPort> cls(m, "DatagramPort", pb::dynamic_attr());
    tpy::def_named(
        cls, "__init__",
        [](pb::detail::value_and_holder& vh, pb::args a, pb::kwargs k) {
            vh.value_ptr() =
                make_port(reinterpret_cast<PyObject*>(Py_TYPE(reinterpret_cast<PyObject*>(vh.inst))), a, k);
        },
        "self, ip, send_port, local_ip, **options", "", pb::detail::is_new_style_constructor());
    cls.def("__enter__", [](pb::object self) { return self; })
        .def("__exit__", [](pb::object, pb::object, pb::object, pb::object) { return true; },
             pb::arg("exc_type"), pb::arg("exc_val"), pb::arg("exc_tb"))
        .def("recv", &DatagramPort::recv)
        .def("recv_by_type", &DatagramPort::recv_by_type, pb::arg("type_len"),
             pb::arg("timeout") = pb::none())
        .def("recv_batch_by_type", &DatagramPort::recv_batch_by_type, pb::arg("type_len"),
             pb::arg("batch_size"), pb::arg("timeout") = pb::none())
        .def("_recv_batch_into", &DatagramPort::recv_batch_into, pb::arg("type_len"), pb::arg("batch_size"),
             pb::arg("timeout"), pb::arg("consumer"),
             "recv_batch_by_type handing each datagram to a C++ consumer (a capsule, see "
             "tarn/py/payload_consumer.hpp) as it arrives: the count.")
        .def("close", [](DatagramPort& p) { p.sock.close(); })
        .def("_drop_queued", &DatagramPort::drop_queued, pb::arg("grace") = 0.0,
             "Before a request: take the replies owed to receives that ended short as they come (each "
             "awaited until the end of that receive's wait plus `grace` seconds), then drop the datagrams "
             "queued now; nothing while a receive is reading. How many were dropped.")
        .def_readonly("_late_replies", &DatagramPort::late_dropped,
                      "Of the last _drop_queued, how many replies were owed to receives that ended short.")
        .def_property_readonly("_closed", [](const DatagramPort& p) { return p.sock.closed(); },
                               "Whether the socket is closed.")
        .def_property_readonly("_passed_over", &DatagramPort::passed_over_note,
                               "What the last receive passed over for its length (text), or None.")
        .def("_packet_sink", &packet_sink,
             "The C++ send path for bulk uploads (a capsule; see tarn/packet_sink.hpp).")
        .def_readwrite("logger", &DatagramPort::logger)
        .def_readwrite("timeout", &DatagramPort::timeout)
        .def_readwrite("ip", &DatagramPort::ip)
        .def_readwrite("port", &DatagramPort::port);
    PyObject* send = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &g_send_def);
    if (!send) throw pb::error_already_set();
    cls.attr("send") = pb::reinterpret_steal<pb::object>(send);
}
