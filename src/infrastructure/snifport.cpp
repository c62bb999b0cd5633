// Snifport: the capture transport for the UDP result frames of "v9" ADC
// boards, on Windows (Npcap). A libpcap handler captures on the adapter's
// device; every frame is routed in C++ (no GIL) into the UDP capture task
// registry, keyed by the board's MAC and the UDP length field. The system
// name is read when a transport is built, so a changed name is seen at once.
#include <tarn/py/capture_port.hpp>
#include <tarn/py/payload_consumer.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace cpy = tarn::capture::py;
namespace port = tarn::capture::port;

namespace {

// Used both as the Python class name and as the name handed to split_args, so the two always
// match.
constexpr const char* kClass = "Snifport";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
// Adds nothing to CapturePort and inherits its constructors; the separate final type lets pybind11
// register Snifport as its own class with its own methods.
class Snifport final : public port::CapturePort {
public:
    using port::CapturePort::CapturePort;
};
#pragma GCC diagnostic pop

pb::module_ import(const char* name) { return pb::module_::import(name); }

// Builds the object in a fixed order. The system check comes first, so a non-Windows host raises
// before any interface lookup or capture handler is made. Next come host_mac (the option or None),
// the device name found from the host interface's MAC, the capture handler, a cleared run_flag and
// a new task scheduler. Each port gets its own TaskSchedulerMyri, so ports never share tasks.
Snifport* make_port(pb::handle type, pb::args args, pb::kwargs kwargs) {
    auto o = port::split_args(kClass, args, kwargs);
    auto* p = new Snifport(o.dst.ptr(), o.netif.ptr(), o.options.ptr(), type.ptr());
    try {
        // Read anew for every construction rather than once at module load.
        p->system = port::system_name();
        if (p->system != "windows") port::unsupported_system(p->system);
        p->host_mac = port::option_or_none(o.options, "host_mac");
        pb::object mac = port::host_interface_mac(p->netif);
        pb::object device = import("src.infrastructure.netif").attr("get_device_name")(mac);
        p->capture = import("src.infrastructure.myri_pcap").attr("PcapHandlerMyri")(device, p->host_mac);
        p->run_flag = false;
        p->task_scheduler = import("src.infrastructure.snifjobs").attr("TaskSchedulerMyri")();
    } catch (...) {
        // Python does not yet own the object here, so it must be freed before the error
        // propagates.
        delete p;
        throw;
    }
    return p;
}

// One batch receive; each payload goes to `take` as it comes. The count.
template <class Take>
long receive_batch(Snifport& p, pb::object pkt_type, pb::object batch_size, pb::object timeout, Take&& take) {
    // Both arguments are checked before the key is built, so a wrong type raises before any wait
    // starts.
    cpy::require(tpy::is_exact_int(pkt_type), "pkt_type", "<class 'int'>", pkt_type);
    cpy::require(tpy::is_exact_int(batch_size), "batch_size", "<class 'int'>", batch_size);
    // Pairs the board MAC dst with pkt_type under the UDP layout. This matches how snifjobs keys
    // its tasks: source MAC plus the UDP length field.
    std::string key = cpy::checked_key(tarn::capture::kUdp, p.dst, pkt_type);
    long cnt = cpy::checked_cnt(batch_size);
    auto sched = p.scheduler();
    auto got = port::receive(p, *sched, std::move(key), cnt, port::limit_of(timeout), p.logger, take);
    // A short batch only logs a warning. The shorter count is still returned, so callers must
    // check it.
    if (port::short_of(batch_size, got.count)) port::warn_shortfall(p.logger, batch_size, got.count);
    return got.count;
}

// Collects the payloads in a list and returns (list, count); on a timeout this is for example ([],
// 0).
pb::tuple recv_batch(Snifport& p, pb::object pkt_type, pb::object batch_size, pb::object timeout) {
    cpy::ListBuilder out;
    long count = receive_batch(p, pkt_type, batch_size, timeout, out);
    return pb::make_tuple(out.list(), count);
}

// Same receive path as recv_batch, but each payload goes straight to the capsule's C++ consumer
// and no Python list is built.
long recv_batch_into(Snifport& p, pb::object pkt_type, pb::object batch_size, pb::object timeout,
                     pb::handle consumer) {
    tpy::PayloadConsumer& c = tpy::consumer_from(consumer);
    return receive_batch(p, pkt_type, batch_size, timeout,
                         [&c](const std::uint8_t* data, std::size_t n) { c.take(data, n); });
}

// Calls recv_batch_by_type through the attribute, so a subclass override is used. It asks for one
// payload; an empty result logs a warning and returns None, and otherwise the first payload is
// returned.
pb::object recv_by_type(pb::object self, pb::object type, pb::object timeout) {
    auto& p = self.cast<Snifport&>();
    pb::object got = self.attr("recv_batch_by_type")(type, pb::arg("batch_size") = 1, pb::arg("timeout") = timeout);
    pb::object list = got.cast<pb::sequence>()[0];
    if (pb::len(list) == 0) {
        tpy::log(p.logger, "warning", "recvByType timeout: " + tpy::str(timeout) + "s");
        return pb::none();
    }
    return list[pb::int_(0)];
}

// Extra arguments are accepted and ignored. When frame_for yields no frame, nothing is sent and no
// error is raised.
void send_payload(Snifport& p, pb::object payload, pb::args, pb::kwargs) {
    auto frame = port::frame_for(p, payload);
    if (!frame) return;
    p.handler().attr("send")(*frame);
}

}  // namespace

// Imports the modules that make_port and the base class use when this module loads, so
// construction finds them already loaded.
PYBIND11_MODULE(snifport, m) {
    m.doc() = "Snifport: capture transport for the UDP result frames of v9 ADC boards (Windows).";
    import("src.infrastructure.portbase");
    import("src.infrastructure.netif");
    import("src.infrastructure.snifjobs");
    import("src.infrastructure.myri_pcap");

    pb::class_<Snifport, tarn::PortBase> cls(m, kClass, pb::dynamic_attr(), R"doc(
Snifport(dst, netif, **options): receives the UDP result frames of a board.

dst is the board's MAC (6 bytes), netif the host interface; options host_mac
(the board's MAC text), timeout, logger, log_level. Windows only: elsewhere
the constructor raises SystemError("未适配的操作系统:", <system>). run() opens
the capture and starts a daemon capture thread.
)doc");
    // __enter__ returns the port itself; __exit__ defers to port::exit with the exception triple.
    cls.def("__enter__", [](pb::object self) { return self; })
        .def("__exit__",
             [](Snifport& p, pb::object t, pb::object v, pb::object tb) { return port::exit(p, t, v, tb); },
             pb::arg("exc_type"), pb::arg("exc_val"), pb::arg("exc_tb"));
    tarn::def_port_init(cls, make_port);
    // The bound run gets both the Python object and the C++ object, so the capture thread can work
    // with either.
    cls.def("run", [](pb::object self) { port::run(self, self.cast<Snifport&>()); },
            "Open the capture and start the daemon capture thread.")
        .def("capture_callback", [](Snifport& p) { return port::capture_callback(p); },
             "The frame callback callback(win_pcap, param, header, pkt_data) that feeds the registry.")
        .def("stop", [](Snifport& p) { port::stop(p); })
        .def("recv_batch_by_type", &recv_batch, pb::arg("pkt_type"), pb::arg("batch_size") = 1,
             pb::arg("timeout") = 3,
             "Up to batch_size UDP payloads of length pkt_type from dst, each awaited at most "
             "timeout seconds (None: no limit): (list, count).")
        .def("_recv_batch_into", &recv_batch_into, pb::arg("pkt_type"), pb::arg("batch_size"),
             pb::arg("timeout"), pb::arg("consumer"),
             "recv_batch_by_type handing each payload to a C++ consumer (a capsule, see "
             "tarn/py/payload_consumer.hpp) as it arrives: the count.")
        .def("recv_by_type", &recv_by_type, pb::arg("type"), pb::arg("timeout") = pb::none())
        .def("send", &send_payload, pb::arg("payload"))
        .def("close", [](pb::object self) { self.attr("__exit__")(pb::none(), pb::none(), pb::none()); })
        .def_readwrite("host_mac", &Snifport::host_mac)
        .def_readwrite("run_flag", &Snifport::run_flag)
        .def_readwrite("task_scheduler", &Snifport::task_scheduler)
        .def_property_readonly("_Snifport__capture", [](const Snifport& p) { return p.handler(); });
    port::bind_owed<Snifport>(cls);
}
